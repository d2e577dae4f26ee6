// The connection and the transaction against the test server: code page and
// its trace, login, roles, dialects, the trace never showing a password,
// transaction ends and their notifications, two-database transactions, and
// what destruction does with open work.
#include <unistd.h>

#include "tests/fbclient/ibtestutil.h"
#include "foundation/trace.h"

using namespace ibtest;
using testing::HasSubstr;
using testing::Not;

namespace {

using testsupport::TraceCapture;

// The object is never opened, so the code page has to follow each edit of Params by itself. The
// steps build on one another: every expectation rests on the state the previous edit left behind.
TEST(IBDatabase, CodePageFollowsLcCtypeAndIsTraced) {
    TraceCapture trace;
    TIBDatabase db;
    db.SetDatabaseName("D");
    EXPECT_EQ(db.CodePage(), 1252);
    db.Params().Add("user_name=X");
    EXPECT_EQ(db.CodePage(), 1252);
    db.Params().Add("lc_ctype=WIN1252");
    EXPECT_EQ(db.CodePage(), 1252);
    db.Params().SetValue("lc_ctype", "none");
    EXPECT_EQ(db.CodePage(), IBCodePageNone);
    // With no code page both directions hand the bytes through: the lone byte F1 stays as it is
    // although it is not valid UTF-8, and the two-byte ñ is not shortened to F1.
    EXPECT_EQ(db.ConvertText("\xf1", TIBConvertDirection::ToSys), "\xf1");
    EXPECT_EQ(db.ConvertText("ñ", TIBConvertDirection::FromSys), "ñ");
    db.Params().SetValue("lc_ctype", "ISO8859_1");
    EXPECT_EQ(db.CodePage(), 28591);
    // A character set missing from the table: the line stays, the code page does not change.
    std::string err = ErrorOf([&] { db.Params().SetValue("lc_ctype", "UTF8"); });
    EXPECT_EQ(err, "El CodePage UTF8 no está definido en orvclasses.");
    EXPECT_EQ(db.Params().Values("lc_ctype"), "UTF8");
    EXPECT_EQ(db.CodePage(), 28591);
    std::string t = trace.Text();
    EXPECT_THAT(t, HasSubstr("TIBDatabase.CheckCodePage(D, lc_ctype=\"\"): Change client codepage to 1252"));
    EXPECT_THAT(t, HasSubstr("TIBDatabase.CheckCodePage(D, lc_ctype=\"WIN1252\"): Change client codepage to 1252"));
    // The value was set in lower case, but the trace shows the character set name in upper case.
    EXPECT_THAT(t, HasSubstr("TIBDatabase.CheckCodePage(D, lc_ctype=\"NONE\"): Change client codepage to 65535"));
    // Conversions of a 1252 connection.
    db.Params().SetValue("lc_ctype", "WIN1252");
    // The euro sign tells the two code pages apart: 1252 has it at byte 80, while 28591, in force
    // until the line above, has no euro at all.
    EXPECT_EQ(db.ConvertText("ñá€", TIBConvertDirection::FromSys), "\xf1\xe1\x80");
    EXPECT_EQ(db.ConvertText("\xf1\xe1\x80", TIBConvertDirection::ToSys), "ñá€");
    EXPECT_EQ(db.ConvertText("", TIBConvertDirection::ToSys), "");
}

// One object goes through open, refused edits, close and two failed opens. Params carries over
// from phase to phase, so a changed line affects everything after it.
TEST(IBDatabase, ConnectCloseAndFrozenSettings) {
    auto db = NewDatabase(TypesDb());
    EXPECT_EQ(ErrorOf([&] {
                  TIBDatabase d;
                  // The login prompt is off so that the login refusal, which has a message of its
                  // own, cannot be the error seen here.
                  d.SetLoginPrompt(false);
                  d.Open();
              }),
              "Database name is missing");
    int before = 0, after = 0;
    db->BeforeConnect = [&](TObject*) { ++before; };
    db->AfterConnect = [&](TObject*) { ++after; };
    db->Open();
    EXPECT_TRUE(db->Connected());
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(db->DBSQLDialect(), 3);
    EXPECT_EQ(ErrorOf([&] { db->Params().Add("lc_messages=x"); }), "Cannot perform operation -- DB is currently open");
    // Still three lines: an edit refused because the connection is open leaves nothing in the
    // list, unlike the unknown character set, whose line stays.
    EXPECT_EQ(db->Params().Count(), 3);
    EXPECT_EQ(ErrorOf([&] { db->SetDatabaseName("other"); }), "Cannot perform operation -- DB is currently open");
    EXPECT_EQ(ErrorOf([&] { db->SetSQLDialect(0); }), "SQL Dialect Invalid");
    EXPECT_GT(db->AttachmentID(), 0);
    db->Close();
    EXPECT_FALSE(db->Connected());
    // The database's dialect is known only while connected. After Close the value falls back to 1,
    // although the same database answered 3 above.
    EXPECT_EQ(db->DBSQLDialect(), 1);
    EXPECT_EQ(ErrorOf([&] { db->ForceClose(); }), "Cannot perform operation -- DB is not open");
    // The server's refusal carries its message and SQL code.
    db->Params().SetValue("password", "wrong-password");
    // A plain try block instead of ErrorOf, because the SQL code is needed besides the message.
    try {
        db->Open();
        ADD_FAILURE() << "connected with a wrong password";
    } catch (const EIBInterBaseError& e) {
        EXPECT_EQ(e.SQLCode(), -902);
        EXPECT_THAT(e.Message(), HasSubstr("password"));
        EXPECT_FALSE(db->Connected());
    }
    // An over-long user name raises before anything reaches the server.
    db->Params().SetValue("user_name", std::string(300, 'u'));
    // Params still holds the wrong password. Getting the length message and not the server's
    // refusal shows that the parameter block is checked before the attach.
    EXPECT_EQ(ErrorOf([&] { db->Open(); }), "DPB Constant (isc_dpb_user_name) value is longer than 255 bytes");
    EXPECT_FALSE(db->Connected());
}

// The capture begins before the connection exists and is read after its destruction, so it covers
// everything the object traces in its life, the failed attach included.
TEST(IBDatabase, PasswordNeverReachesTheTrace) {
    TraceCapture trace;
    const std::string password = testsupport::FbPassword();
    {
        auto db = NewDatabase(TypesDb());
        db->Open();
        db->Close();
        // A failing attach traces too: still no password.
        db->Params().SetValue("password", "Wr0ngSecretPw");
        EXPECT_THROW(db->Open(), EIBInterBaseError);
    }
    std::string t = trace.Text();
    // This positive check comes first for a reason: on an empty trace the two negative checks
    // below would pass without proving anything.
    EXPECT_THAT(t, HasSubstr("TIBDatabase.Connect(" + TypesDb() + ") params: user_name=SYSDBA, password=*****"));
    EXPECT_THAT(t, Not(HasSubstr("password=" + password)));
    EXPECT_THAT(t, Not(HasSubstr("Wr0ngSecretPw")));
}

TEST(IBDatabase, LoginStep) {
    // LoginPrompt left on without a handler: refused before the server is asked.
    auto db = NewDatabase("localhost:/nonexistent/never.fdb");
    db->SetLoginPrompt(true);
    // The path does not exist, so a request that got as far as the server would bring back a
    // different error than the login message.
    EXPECT_EQ(ErrorOf([&] { db->Open(); }), "El dialogo de login de ibexpress está desactivado.");
    // A handler supplies the credentials; the password line moves out of Params.
    auto db2 = std::make_unique<TIBDatabase>();
    db2->SetDatabaseName(TypesDb());
    db2->Params().Add("lc_ctype=WIN1252");
    int calls = 0;
    // The handler puts the password in front and the user name at the end. After Open only the
    // password line is gone from Params; the user name stays readable there.
    db2->OnLogin = [&](TIBDatabase* sender, TStringList& params) {
        ++calls;
        EXPECT_EQ(sender, db2.get());
        params.Insert(0, "password=" + testsupport::FbPassword());
        params.Add("user_name=" + testsupport::FbUser());
    };
    db2->Open();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(db2->Connected());
    EXPECT_EQ(db2->Params().IndexOfName("password"), -1);
    EXPECT_EQ(db2->Params().Values("user_name"), testsupport::FbUser());
    db2->Close();
    db2->Open();  // the hidden password is sent again
    EXPECT_TRUE(db2->Connected());
}

TEST(IBDatabase, AdminRoles) {
    // The first field is what goes into the parameter line, the second what the server must
    // report. The trailing exclamation mark and the lower-case spelling both have to end up as
    // plain RDB$ADMIN.
    struct Case {
        const char* role;
        const char* currentRole;
    };
    const Case cases[] = {{"RDB$ADMIN!", "RDB$ADMIN"}, {"RDB$ADMIN", "RDB$ADMIN"}, {"rdb$admin", "RDB$ADMIN"}};
    for (const Case& c : cases) {
        // The probe keeps its attachment for the whole pass and so is part of both counts. With
        // only the probe connected the first count is 1 and the second must be 2; an auxiliary
        // attachment left open would make it 3. The sum holds only while no other client connects
        // or leaves in between.
        Conn probe(TypesDb());
        std::string others = probe.Scalar("select count(*) from MON$ATTACHMENTS where MON$SYSTEM_FLAG = 0");
        probe.Tr->Commit();
        auto db = NewDatabase(TypesDb());
        db->Params().Add(std::string("isc_dpb_sql_role_name=") + c.role);
        TIBTransaction tr;
        tr.SetDefaultDatabase(db.get());
        db->Open();
        tr.StartTransaction();
        TIBSQL q;
        q.SetDatabase(db.get());
        q.SetSQLText(
            "select current_role, (select count(*) from MON$ATTACHMENTS where MON$SYSTEM_FLAG = 0) "
            "from rdb$database");
        q.ExecQuery();
        EXPECT_EQ(q.Fields(0).GetAsString(), c.currentRole) << c.role;
        // The auxiliary attachment without role is gone once the main one is up.
        EXPECT_EQ(q.Fields(1).GetAsLong(), StrToInt(others) + 1) << c.role;
    }
}

// Connecting lowers the client dialect to that of the database and warns once. The reads and
// writes after that share one transaction, whose final rollback takes the inserted row 2 away
// again.
TEST(IBDatabase, Dialect1Database) {
    auto db = NewDatabase(Dialect1Db());
    int warnings = 0;
    db->OnDialectDowngradeWarning = [&](TObject*) { ++warnings; };
    db->Open();
    EXPECT_EQ(db->DBSQLDialect(), 1);
    EXPECT_EQ(db->SQLDialect(), 1);
    EXPECT_EQ(warnings, 1);
    // Once connected to a dialect 1 database, the client dialect cannot be raised to 3.
    EXPECT_EQ(ErrorOf([&] { db->SetSQLDialect(3); }), "SQL Dialect Invalid");
    TIBTransaction tr;
    tr.SetDefaultDatabase(db.get());
    tr.StartTransaction();
    TIBSQL q;
    q.SetDatabase(db.get());
    q.SetSQLText("select AMOUNT, SMALLAMOUNT, WHEN_AT from T_D1 where ID = 1");
    q.ExecQuery();
    // NUMERIC(15,2) is a double here; NUMERIC(9,2) a scaled integer; DATE a timestamp.
    EXPECT_EQ(q.Fields(0).GetSQLType(), SQL_DOUBLE);
    EXPECT_EQ(q.Fields(0).GetAsString(), "12.34");
    // Currency is an integer counting ten-thousandths: 12.34 becomes 123400, and 5.5 below becomes
    // 55000.
    EXPECT_EQ(q.Fields(0).GetAsCurrency(), 123400);
    EXPECT_EQ(q.Fields(1).GetAsString(), "5.5");
    EXPECT_EQ(q.Fields(1).GetAsCurrency(), 55000);
    EXPECT_EQ(q.Fields(2).GetSQLType(), SQL_TIMESTAMP);
    EXPECT_EQ(q.Fields(2).GetAsString(), "15/06/2020 08:30:00");
    q.Close();
    // Writes in dialect 1: currency and dates go as double and timestamp.
    TIBSQL ins;
    ins.SetDatabase(db.get());
    ins.SetSQLText("insert into T_D1 (ID, AMOUNT, SMALLAMOUNT, WHEN_AT) values (:ID, :A, :S, :W)");
    ins.ParamByName("ID").SetAsLong(2);
    // In ten-thousandths this is -9.8765, two decimals more than the column declares.
    ins.ParamByName("A").SetAsCurrency(-98765);
    // The dialect decides the parameter's type at the assignment; it can be read before the
    // statement has run.
    EXPECT_EQ(ins.ParamByName("A").GetSQLType(), SQL_DOUBLE);
    ins.ParamByName("S").SetAsString("7.25");
    ins.ParamByName("W").SetAsDate(EncodeDateTime(2021, 3, 4, 5, 6, 7, 0));
    EXPECT_EQ(ins.ParamByName("W").GetSQLType(), SQL_TIMESTAMP);
    ins.ExecQuery();
    q.SetSQLText("select AMOUNT, SMALLAMOUNT, WHEN_AT from T_D1 where ID = 2");
    q.ExecQuery();
    // All four decimals come back, because the double behind the column is not rounded to the
    // declared scale of 2.
    EXPECT_EQ(q.Fields(0).GetAsString(), "-9.8765");
    EXPECT_EQ(q.Fields(1).GetAsString(), "7.25");
    EXPECT_EQ(q.Fields(2).GetAsString(), "04/03/2021 05:06:07");
    tr.Rollback();
}

// Nothing connects here: the links between connections, transactions and statements can be made
// and undone on closed objects. The locals are destroyed in reverse order, so the statements and
// transactions go before the connection.
TEST(IBDatabase, ListsAndDefaults) {
    TIBDatabase db;
    TIBTransaction t1, t2;
    EXPECT_EQ(db.FindDefaultTransaction(), nullptr);  // the internal one is skipped
    t1.SetDefaultDatabase(&db);
    EXPECT_EQ(db.FindDefaultTransaction(), &t1);
    // The explicit default wins over t1, which was listed earlier. The call also enters each side
    // in the other's list, so t2 counts one database and adding it again answers -1.
    db.SetDefaultTransaction(&t2);
    EXPECT_EQ(db.FindDefaultTransaction(), &t2);
    EXPECT_EQ(t2.FindDefaultDatabase(), &db);
    EXPECT_EQ(t2.DatabaseCount(), 1);
    EXPECT_EQ(db.AddTransaction(&t2), -1);
    // A statement bound to the connection takes its default transaction.
    TIBSQL q;
    q.SetDatabase(&db);
    EXPECT_EQ(q.Transaction(), &t2);
    // A statement bound to a transaction takes its default database.
    TIBSQL q2;
    q2.SetTransaction(&t1);
    EXPECT_EQ(q2.Database(), &db);
    // A transaction gaining a default database hands it to unbound statements.
    TIBTransaction t3;
    TIBSQL q3;
    q3.SetTransaction(&t3);
    EXPECT_EQ(q3.Database(), nullptr);
    t3.SetDefaultDatabase(&db);
    EXPECT_EQ(q3.Database(), &db);
    // Removing a transaction leaves a hole that the next one reuses.
    int i1 = db.FindTransaction(&t1);
    db.RemoveTransaction(i1);
    // The slot becomes null and the list does not close up, so the indexes of other transactions
    // stay valid, and code that walks the list must expect null entries. Removal also clears the
    // default database on the side of t1.
    EXPECT_EQ(db.Transactions(i1), nullptr);
    EXPECT_EQ(t1.DefaultDatabase(), nullptr);
    TIBTransaction t4;
    EXPECT_EQ(db.AddTransaction(&t4), i1);
    EXPECT_EQ(t4.FindDatabase(&db), 0);  // listed on both sides
    // A transaction that goes first leaves no entry behind.
    auto t5 = std::make_unique<TIBTransaction>();
    int i5 = db.AddTransaction(t5.get());
    // The index is used right below, so a refused add, which gives -1, has to stop the test here.
    ASSERT_GE(i5, 0);
    EXPECT_EQ(db.Transactions(i5), t5.get());
    t5.reset();
    EXPECT_EQ(db.Transactions(i5), nullptr);
    EXPECT_EQ(ErrorOf([&] { db.GetDataSet(0); }), "Invalid Index to DataSets");
    EXPECT_EQ(ErrorOf([&] { db.SetIdleTimer(-1); }), "Timeout values cannot be negative");
    EXPECT_EQ(ErrorOf([&] { t4.SetIdleTimer(-1); }), "Timeout values cannot be negative");
}

// The connection is destroyed under an open cursor and an active transaction, and both objects
// outlive it. They must end up closed and unbound, with no pointer to the freed connection, and
// later calls must raise ordinary errors.
TEST(IBDatabase, FreeingTheConnectionUnbindsStatements) {
    auto db = NewDatabase(TypesDb());
    TIBTransaction tr;
    tr.SetDefaultDatabase(db.get());
    TIBSQL q;
    q.SetDatabase(db.get());
    int freed = 0;
    // The sender is the statement's own Base object, not the connection being freed.
    q.Base()->DatabaseFree = [&](TObject* sender) {
        ++freed;
        EXPECT_EQ(sender, q.Base());
    };
    db->Open();
    tr.StartTransaction();
    q.SetSQLText("select ID from T_ROWS");
    q.ExecQuery();
    db.reset();
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(q.Database(), nullptr);
    // The transaction object still exists. The statement had received it through the connection,
    // as its default transaction, and loses it together with the connection.
    EXPECT_EQ(q.Transaction(), nullptr);
    EXPECT_FALSE(q.Open());
    EXPECT_FALSE(q.Prepared());
    EXPECT_EQ(tr.DefaultDatabase(), nullptr);
    EXPECT_FALSE(tr.Active());
    // Converting text needs the code page of a connection, so an unbound statement raises and does
    // not return the text unconverted.
    EXPECT_EQ(ErrorOf([&] { q.Base()->ConvertFromSys("x"); }),
              "ConvertFromSys: El componente TIBSQL no tiene base de datos asignado.");
    EXPECT_EQ(ErrorOf([&] { q.Base()->ConvertToSys("x"); }),
              "ConvertToSys: El componente TIBSQL no tiene base de datos asignado.");
    EXPECT_EQ(ErrorOf([&] { q.Prepare(); }), "Database not assigned");
}

// ---------------------------------------------------------------------------
// Transactions

int CountRows(const std::string& db, const std::string& table, const std::string& where) {
    // A new connection for each count sees only what others have committed. That makes the result
    // proof of a commit or a rollback, which a count inside the tested transaction could not give.
    Conn c(db);
    return StrToInt(c.Scalar("select count(*) from " + table + " where " + where));
}

// Conn supplies an open connection whose transaction is not started yet, so the four ending calls
// are first tried on an idle transaction.
TEST(IBTransaction, StartAndEndRules) {
    Conn c(TypesDb());
    TIBTransaction& tr = *c.Tr;
    EXPECT_EQ(ErrorOf([&] { tr.Commit(); }), "Transaction is not active");
    EXPECT_EQ(ErrorOf([&] { tr.CommitRetaining(); }), "Transaction is not active");
    EXPECT_EQ(ErrorOf([&] { tr.Rollback(); }), "Transaction is not active");
    EXPECT_EQ(ErrorOf([&] { tr.RollbackRetaining(); }), "Transaction is not active");
    // SetActive names a wanted state and accepts that it is already reached, whereas
    // StartTransaction and Commit raise in the same situation.
    tr.SetActive(false);  // nothing to do
    tr.SetActive(true);
    EXPECT_TRUE(tr.InTransaction());
    tr.SetActive(true);  // already active: nothing more
    EXPECT_EQ(ErrorOf([&] { tr.StartTransaction(); }), "Transaction is active");
    EXPECT_EQ(ErrorOf([&] { tr.Params().Add("read"); }), "Transaction is active");
    EXPECT_EQ(tr.Params().Count(), 0);
    tr.Commit();
    EXPECT_FALSE(tr.Active());
    TIBTransaction lonely;
    EXPECT_EQ(ErrorOf([&] { lonely.StartTransaction(); }), "No databases are listed in transaction component");
    auto closed = NewDatabase(TypesDb());
    // The second precondition: with a database listed, the start still fails as long as that
    // database is closed, and with a different message.
    lonely.SetDefaultDatabase(closed.get());
    EXPECT_EQ(ErrorOf([&] { lonely.StartTransaction(); }), "Cannot perform operation -- DB is not open");
    // A parameter block that does not build leaves the transaction startable later.
    tr.Params().Add("serializable");
    EXPECT_EQ(ErrorOf([&] { tr.StartTransaction(); }), "TPB Constant () is unknown");
    EXPECT_FALSE(tr.Active());
    tr.Params().Clear();
    tr.Params().Add("read");
    tr.Params().Add("read_committed");
    tr.Params().Add("rec_version");
    tr.Params().Add("nowait");
    tr.StartTransaction();
    try {
        // The insert runs in the transaction started just above, and so under its read-only
        // parameters.
        c.Exec("insert into T_ROWS (ID, NAME) values (900, 'ro')");
        ADD_FAILURE() << "a read-only transaction wrote";
    } catch (const EIBInterBaseError& e) { EXPECT_THAT(e.Message(), HasSubstr("read-only")); }
    // A refused statement does not end the transaction. It is still active here, otherwise
    // Rollback would raise.
    tr.Rollback();
}

TEST(IBTransaction, CommitRollbackAndRetaining) {
    Conn c(TypesDb());
    TIBTransaction& tr = *c.Tr;
    // Active := False rolls back.
    c.Exec("insert into T_ROWS (ID, NAME) values (100, 'rolled back')");
    tr.SetActive(false);
    EXPECT_EQ(CountRows(TypesDb(), "T_ROWS", "ID = 100"), 0);
    // CommitRetaining keeps the transaction and the cursor.
    c.Start();
    c.Exec("insert into T_ROWS (ID, NAME) values (101, 'kept')");
    auto q = c.Sql("select ID from T_ROWS order by ID");
    q->ExecQuery();
    int ends = 0;
    q->Base()->AfterTransactionEnd = [&](TObject*) { ++ends; };
    tr.CommitRetaining();
    EXPECT_TRUE(tr.Active());
    EXPECT_TRUE(q->Open());
    EXPECT_NE(q->Next(), nullptr);
    // A retaining commit is no end of the transaction for its statements, so the handler has not
    // been called.
    EXPECT_EQ(ends, 0);
    // The count comes from another connection, so the row really was committed although the
    // transaction goes on.
    EXPECT_EQ(CountRows(TypesDb(), "T_ROWS", "ID = 101"), 1);
    // RollbackRetaining undoes later work and stays active.
    c.Exec("delete from T_ROWS where ID = 101");
    tr.RollbackRetaining();
    EXPECT_TRUE(tr.Active());
    EXPECT_TRUE(q->Open());
    // Commit closes the bound cursors first, then tells the statements.
    c.Exec("delete from T_ROWS where ID = 101");
    tr.Commit();
    EXPECT_FALSE(tr.Active());
    EXPECT_FALSE(q->Open());
    // One call in all: neither of the two retaining ends above added to it.
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(CountRows(TypesDb(), "T_ROWS", "ID = 101"), 0);
}

TEST(IBTransaction, EndFromAHandlerOfTheEndDoesNothingMore) {
    Conn c(TypesDb());
    c.Start();
    c.Exec("insert into T_ROWS (ID, NAME) values (110, 'nested')");
    // This statement is never executed. Being bound to the transaction is enough to be told about
    // its end.
    auto q = c.Sql("select 1 from rdb$database");
    int calls = 0;
    q->Base()->BeforeTransactionEnd = [&](TObject*) {
        ++calls;
        c.Tr->Commit();  // the outer commit is already running
    };
    c.Tr->Commit();
    // Had the inner Commit started an end of its own, the handler would have been entered again
    // and the count would be higher than 1.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(c.Tr->Active());
    EXPECT_EQ(CountRows(TypesDb(), "T_ROWS", "ID = 110"), 1);
    Conn d(TypesDb());
    d.Exec("delete from T_ROWS where ID = 110");
    // The explicit Commit is needed for the clean-up to last, since freeing the connection would
    // roll the delete back.
    d.Tr->Commit();
}

TEST(IBTransaction, FreeingNeverCommitsButAnExplicitCloseEndsByTheDefaultAction) {
    // Freeing an active transaction rolls its work back, whatever its default action.
    {
        Conn c(TypesDb());
        // The freeing case proves something only if the default action is commit, so the test
        // stops if that ever changes.
        ASSERT_EQ(c.Tr->DefaultAction(), TACommit);
        c.Exec("insert into T_ROWS (ID, NAME) values (120, 'freed')");
        c.Tr.reset();
        // Freeing the transaction ends its work but leaves the connection open.
        EXPECT_TRUE(c.Db->Connected());
    }
    EXPECT_EQ(CountRows(TypesDb(), "T_ROWS", "ID = 120"), 0);
    // Freeing the connection of an active transaction rolls it back as well.
    {
        Conn c(TypesDb());
        c.Exec("insert into T_ROWS (ID, NAME) values (121, 'undone')");
        c.Db.reset();
        EXPECT_FALSE(c.Tr->Active());
    }
    EXPECT_EQ(CountRows(TypesDb(), "T_ROWS", "ID = 121"), 0);
    // A close that an exception's unwinding brings about rolls back too.
    try {
        Conn c(TypesDb());
        c.Exec("insert into T_ROWS (ID, NAME) values (122, 'unwound')");
        // The guard is declared after the connection, so unwinding runs its destructor first,
        // while the connection is still alive. It makes the same Close call as the explicit case
        // below; the only difference is the exception in flight.
        struct CloseOnUnwind {
            TIBDatabase* db;
            ~CloseOnUnwind() { db->Close(); }
        } guard{c.Db.get()};
        throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(CountRows(TypesDb(), "T_ROWS", "ID = 122"), 0);
    // An explicit close ends the work by the default action: commit here.
    {
        Conn c(TypesDb());
        c.Exec("insert into T_ROWS (ID, NAME) values (123, 'closed')");
        c.Db->Close();
        EXPECT_FALSE(c.Tr->Active());
    }
    EXPECT_EQ(CountRows(TypesDb(), "T_ROWS", "ID = 123"), 1);
    {
        // Row 123 really was committed, so it must be deleted here, or the next run would find it
        // already there.
        Conn c(TypesDb());
        c.Exec("delete from T_ROWS where ID = 123");
        c.Tr->Commit();
    }
    EXPECT_EQ(CountRows(TypesDb(), "T_ROWS", "ID = 123"), 0);
}

TEST(IBTransaction, TwoDatabases) {
    auto db1 = NewDatabase(TypesDb());
    auto db2 = NewDatabase(SecondDb());
    db1->Open();
    db2->Open();
    TIBTransaction tr;
    tr.SetDefaultDatabase(db1.get());
    tr.AddDatabase(db2.get());
    EXPECT_EQ(tr.DatabaseCount(), 2);
    TIBSQL a, b;
    a.SetDatabase(db1.get());
    // Both statements are put on the shared transaction explicitly and do not depend on the
    // default that binding to a connection would pick.
    a.SetTransaction(&tr);
    b.SetDatabase(db2.get());
    b.SetTransaction(&tr);
    a.SetSQLText("insert into T_ROWS (ID, NAME) values (130, 'first')");
    b.SetSQLText("insert into T_SECOND (ID, NAME) values (130, 'second')");
    // The rollback pass runs first and leaves row 130 absent, so the second pass can insert it
    // with the same statements. The committed rows are then there for the deletes below.
    for (bool commit : {false, true}) {
        tr.StartTransaction();
        a.ExecQuery();
        b.ExecQuery();
        if (commit)
            tr.Commit();
        else
            tr.Rollback();
        // One expected value serves both databases, because the end of the transaction must take
        // effect in both or in neither.
        int expected = commit ? 1 : 0;
        EXPECT_EQ(CountRows(TypesDb(), "T_ROWS", "ID = 130"), expected);
        EXPECT_EQ(CountRows(SecondDb(), "T_SECOND", "ID = 130"), expected);
    }
    // Closing the second connection ends the shared transaction first.
    tr.StartTransaction();
    a.SetSQLText("delete from T_ROWS where ID = 130");
    b.SetSQLText("delete from T_SECOND where ID = 130");
    a.ExecQuery();
    b.ExecQuery();
    // Only db2 closes, yet the default action, commit, ends the transaction for both databases, so
    // the delete in T_ROWS becomes permanent as well.
    db2->Close();
    EXPECT_FALSE(tr.Active());
    EXPECT_EQ(CountRows(TypesDb(), "T_ROWS", "ID = 130"), 0);
    EXPECT_EQ(CountRows(SecondDb(), "T_SECOND", "ID = 130"), 0);
}

// ---------------------------------------------------------------------------
// The client library

TEST(IBLibrary, MissingLibraryIsReported) {
    // The test runs its own executable a second time, and this variable sends the child into the
    // branch below. A separate process is needed because the parent loads the real library itself.
    if (std::getenv("ORVEL_FBCLIENT_CHILD")) {
        // The child: the library named by ORVEL_FBCLIENT_LIB does not exist.
        EXPECT_FALSE(TryLoadFbClient());
        EXPECT_EQ(ErrorOf([] { TIBDatabase db; }), SFirebirdLibraryNotFound);
        EXPECT_EQ(ErrorOf([] { TIBTransaction tr; }), SFirebirdLibraryNotFound);
        EXPECT_EQ(ErrorOf([] { TIBSQL q; }), SFirebirdLibraryNotFound);
        // ErrorOf compares only the text; this line pins down the exception type too.
        EXPECT_THROW(TIBDatabase(), EIBClientError);
        return;
    }
    EXPECT_TRUE(TryLoadFbClient());
    // The filter repeats the name of this very test and has to be changed along with it.
    testsupport::ProcessResult r =
        testsupport::RunProcess({ExecutablePath(), "--gtest_filter=IBLibrary.MissingLibraryIsReported"}, "", true,
                                {"ORVEL_FBCLIENT_CHILD=1", "ORVEL_FBCLIENT_LIB=/nonexistent/libfbclient.so.2"});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    // A filter that matches nothing also exits with 0, so the output must show that one test
    // really ran.
    EXPECT_THAT(r.Output, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
