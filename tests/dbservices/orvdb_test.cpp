/*
 * Exercises TOrvDB and the functions around it on the fixture databases: opening and closing, the
 * pools of query and SQL objects, the read-write and read-only transactions, and the values read
 * from a database. Tests that write rows look at them afterwards through a separate connection,
 * which sees only committed work. The base database is shared by the tests, so those that commit
 * rows use IDs of their own in T_TRABAJO and delete them at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/dbservices/dbtestutil.h"
#include "tests/support/faultrelay.h"
#include "tests/support/firebirdturns.h"
#include "foundation/scopeexit.h"
#include "dbservices/orvconnectlimit.h"
#include "dbservices/orvdb.h"
#include "dbservices/orvdbutils.h"

namespace {

using dbtest::BaseDatabase;
using dbtest::NoConexionDatabase;
using testsupport::FbPassword;

// Cuts after the first colon, so "localhost:/data/a.fdb" gives "/data/a.fdb". Without a colon find
// returns npos, npos + 1 wraps to 0 and the name comes back whole.
std::string PathOf(const std::string& db) { return db.substr(db.find(':') + 1); }

// The literal true makes the constructor connect at once; the tests that pass false there start
// with a closed object.
std::unique_ptr<TOrvDB> OpenBase(const std::string& app = "", bool snapshot = true) {
    return std::make_unique<TOrvDB>(BaseDatabase(), "SYSDBA", "", FbPassword(), app, true, snapshot);
}

// Runs one statement in the given transaction and returns the first column of the first row, or ""
// without a row. A transaction that was already running is left running, so a test can insert
// through it and decide later between commit and rollback.
std::string Scalar(TIBTransaction* tr, const std::string& sql) {
    TIBSQL q;
    q.SetDatabase(tr->DefaultDatabase());
    q.SetTransaction(tr);
    // Noted before the start, because afterwards InTransaction is true in both cases and the
    // commit below could not tell whose transaction it is.
    bool started = !tr->InTransaction();
    if (started) tr->StartTransaction();
    q.SetSQLText(sql);
    q.ExecQuery();
    std::string r = q.FieldCount() > 0 && !q.Eof() ? q.Fields(0).GetAsString() : "";
    q.Close();
    if (started) tr->Commit();
    return r;
}

// MON$ATTACHMENTS covers the database the watcher is attached to, which is the base database. The
// watcher's own attachment may be part of the number, so compare two counts instead of reading one
// as absolute.
int AttachmentsTo(const std::string& db) {
    dbtest::RawConnection watcher(BaseDatabase());
    return std::stoi(
        watcher.Scalar("select count(*) from MON$ATTACHMENTS where MON$REMOTE_PROCESS is not null and "
                       "upper(MON$ATTACHMENT_NAME) = upper('" +
                       PathOf(db) + "')"));
}

// Every object here is built with open set to false, so invented paths and passwords will do: the
// names are worked out at construction, without a connection.
TEST(TOrvDB, ClosedObjectAndNames) {
    TOrvDB a("localhost:/data/a.fdb", "SYSDBA", "", "pw", "", false, false);
    EXPECT_EQ(a.ConnectionID(), -1);
    // No count can be negative, so a sum of 0 shows each pool empty. After an open the read-write
    // query pool starts at 1 instead.
    EXPECT_EQ(a.RWQueryCount() + a.ROQueryCount() + a.RWSqlCount() + a.ROSqlCount() + a.RWQueryTrCount(), 0);
    EXPECT_EQ(a.DBFullName(), "localhost/gds_db:/data/a.fdb");
    EXPECT_FALSE(a.IsConnected());
    // A name with "localhost:" is on this machine but has asked for a network protocol, so it is
    // local without preferring the local protocol. The bare path further down does prefer it.
    EXPECT_TRUE(a.DBIsLocal());
    EXPECT_FALSE(a.ProtocolPreferLocal());
    try {
        a.DefaultRWQuery();
        ADD_FAILURE();
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "Internal error"); }
    a.SetUserPwd("other");
    EXPECT_EQ(a.UserPwd(), "other");
    EXPECT_EQ(a.Connection(), nullptr);

    TOrvDB local("/data/a.fdb", "SYSDBA", "", "pw", "", false, false);
    EXPECT_EQ(local.DBFullName(), "localhost/gds_db:/data/a.fdb");
    EXPECT_TRUE(local.ProtocolPreferLocal());
    EXPECT_FALSE(local.ProtocolUseLocal());
    // With this library size the bare path stays "/data/a.fdb", while the same path became
    // "localhost/gds_db:/data/a.fdb" just above. The setting reaches beyond one object, so it is
    // put back right after the construction; the checks that follow the reset show that the
    // outcome is settled in the constructor.
    SetIBClientLibrarySizeForTest(3000000);
    TOrvDB embedded("/data/a.fdb", "SYSDBA", "", "pw", "", false, false);
    SetIBClientLibrarySizeForTest(-1);
    EXPECT_EQ(embedded.DBFullName(), "/data/a.fdb");
    EXPECT_TRUE(embedded.ProtocolUseLocal());
    TOrvDB service("srv/3051:C:\\db\\a.fdb", "SYSDBA", "", "pw", "", false, false);
    EXPECT_EQ(service.DBFullName(), "srv/3051:C:\\db\\a.fdb");
    EXPECT_EQ(service.ServerName(), "srv");
    EXPECT_EQ(service.ServiceName(), "3051");
    EXPECT_EQ(service.DBFolder(), "C:\\db");
    EXPECT_EQ(service.DBFile(), "a.fdb");
}

TEST(TOrvDB, ConnectionIDFollowsTheAttachment) {
    auto db = OpenBase();
    int64_t id = db->ConnectionID();
    EXPECT_GT(id, 0);
    EXPECT_EQ(Scalar(db->ROTransaction(), "select CURRENT_CONNECTION from RDB$DATABASE"), std::to_string(id));
    // Neither opening the object nor asking for its ID may leave a transaction running; the one
    // Scalar started has been committed by Scalar.
    EXPECT_FALSE(db->ROTransaction()->InTransaction());
    EXPECT_FALSE(db->RWTransaction()->InTransaction());
    TIBQuery* q = db->DefaultROQuery();
    TIBSQL* s = db->DefaultRWSql();
    db->CloseDB();
    EXPECT_EQ(db->ConnectionID(), -1);
    db->OpenDB();
    // A reopened object is a new attachment to the server and gets a new ID, so the old one must
    // not be kept across a close.
    EXPECT_NE(db->ConnectionID(), id);
    EXPECT_EQ(Scalar(db->ROTransaction(), "select CURRENT_CONNECTION from RDB$DATABASE"),
              std::to_string(db->ConnectionID()));
    // The pooled objects outlive the connection: pointers taken before CloseDB still name the
    // default objects after OpenDB.
    EXPECT_EQ(db->DefaultROQuery(), q);
    EXPECT_EQ(db->DefaultRWSql(), s);
    // The result tells whether the object was open beforehand, not whether it is open now: false
    // below means that the call had to open it.
    EXPECT_TRUE(db->EnsureOpen());
    db->Close();
    EXPECT_FALSE(db->EnsureOpen());
    EXPECT_TRUE(db->IsConnected());
}

TEST(TOrvDB, ApplicationNameIsRecorded) {
    auto batch = OpenBase("QVPDF");
    auto task = OpenBase("");
    // Reading from a second connection proves that the open committed the row itself; a row
    // pending in a transaction of batch would not be visible here.
    dbtest::RawConnection check(BaseDatabase());
    EXPECT_EQ(check.Scalar("select COD_APLICACION from Z_CONEXION where ID_CONEXION = " +
                           std::to_string(batch->ConnectionID())),
              "QVPDF");
    EXPECT_EQ(
        check.Scalar("select count(*) from Z_CONEXION where ID_CONEXION = " + std::to_string(task->ConnectionID())),
        "0");
    // A database without Z_SET_CONEXION opens all the same.
    TOrvDB other(NoConexionDatabase(), "SYSDBA", "", FbPassword(), "QVPDF", true, true);
    EXPECT_GT(other.ConnectionID(), 0);
}

TEST(TOrvDB, CloseRollsBackUncommittedWork) {
    auto db = OpenBase();
    TIBSQL* s = db->DefaultRWSql();
    s->SetSQLText("insert into T_TRABAJO (ID, TEXTO) values (101, 'kept')");
    s->ExecQuery();
    db->RWTransaction()->Commit();
    // Asked for again on purpose: handing out the default object starts the read-write
    // transaction, which the commit above has ended.
    s = db->DefaultRWSql();
    s->SetSQLText("insert into T_TRABAJO (ID, TEXTO) values (102, 'lost')");
    s->ExecQuery();
    // The capture begins after both inserts, so the warning has to come from the close, which
    // finds row 102 uncommitted.
    dbtest::TraceCapture trace(tlWarning);
    db->CloseDB();
    EXPECT_TRUE(
        trace.Contains("Rollback of RWTransaction. Probably you are using AUTOCOMMIT OFF and has forgotten to "
                       "put a COMMIT at the end."));
    dbtest::RawConnection check(BaseDatabase());
    EXPECT_EQ(check.Scalar("select list(TEXTO) from T_TRABAJO where ID in (101, 102)"), "kept");
    // Row 101 really was committed to the shared database and would make a repeated insert of the
    // same ID collide or linger in later counts.
    check.Exec("delete from T_TRABAJO where ID in (101, 102)");
}

TEST(TOrvDB, PoolsHandOutAndTakeBackSlots) {
    auto db = OpenBase();
    // The default query takes slot 0, so the queries handed out next land in slots 1 and 2 and the
    // count becomes 3.
    EXPECT_EQ(db->RWQueryCount(), 1);
    TIBQuery* q1 = db->NewRWQuery();
    TIBQuery* q2 = db->NewRWQuery();
    EXPECT_EQ(db->GetRWQuery(1), q1);
    EXPECT_EQ(db->GetRWQuery(2), q2);
    EXPECT_EQ(q1->Transaction(), db->RWTransaction());
    EXPECT_EQ(q1->Database(), db->Connection());
    EXPECT_TRUE(db->RWTransaction()->InTransaction());  // started for the query's use
    // Handing a query back empties its slot but does not shrink the pool: the count stays 3, the
    // other slots keep their index, and the next new query goes into slot 1.
    db->FreeRWQuery(q1);
    EXPECT_EQ(db->RWQueryCount(), 3);
    TIBQuery* q3 = db->NewRWQuery();
    EXPECT_EQ(db->GetRWQuery(1), q3);
    EXPECT_EQ(db->RWQueryCount(), 3);

    // Takes the call as a lambda, so that a call that returns normally is reported as a failure
    // just like a wrong message.
    auto expectError = [](const std::function<void()>& f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "no error, expected " << text;
        } catch (const Exception& e) { EXPECT_EQ(e.Message(), text); }
    };
    // The message names SetRWQuery although FreeRWQuery was called: the slot of the default query
    // refuses to be emptied.
    expectError([&] { db->FreeRWQuery(db->DefaultRWQuery()); }, "Index out of bounds in TOrvDB.SetRWQuery");
    TIBQuery* def = db->DefaultRWQuery();
    // FreeDBComponent takes the pointer by reference and nulls it after a free. A refused free has
    // to leave both the pointer and the object as they were, which the comparison below checks.
    expectError([&] { FreeDBComponent(def); }, "You are not allowed to free the default rw query");
    EXPECT_EQ(db->DefaultRWQuery(), def);
    TIBQuery* defRO = db->DefaultROQuery();
    expectError([&] { FreeDBComponent(defRO); }, "You are not allowed to free the default ro query");
    TIBSQL* defSql = db->DefaultRWSql();
    expectError([&] { FreeDBComponent(defSql); }, "You are not allowed to free the default rw sql");
    // The pools are separate: q2 sits in the read-write pool, so the read-only pool does not find
    // it.
    expectError([&] { db->FreeROQuery(q2); }, "FreeROQuery: The query seems not to belong to the array");
    // An index equal to the count is valid and appends a slot, so the first index out of range is
    // one further: 4 when the pool has 3 slots.
    expectError([&] { db->GetRWQuery(db->RWQueryCount() + 1); }, "Index out of bounds in TOrvDB.GetRWQuery");
    expectError([&] { db->GetRWQuery(-1); }, "Index out of bounds in TOrvDB.GetRWQuery");
    expectError([&] { db->GetROSql(-1); }, "Index out of bounds in TOrvDB.GetROSql");
    // The index is the appending one, and a slot can only be appended together with an object.
    expectError([&] { db->SetRWQuery(db->RWQueryCount(), nullptr); }, "Cannot add an empty rw query");
    expectError([&] { db->SetROQuery(db->ROQueryCount(), nullptr); }, "Cannot add an empty query");
    // Storing the object a slot already holds must not free it, although storing a different one
    // frees the old.
    db->SetRWQuery(2, q2);
    EXPECT_EQ(db->GetRWQuery(2), q2);
    // Index 3 in a pool of 3 slots: a query is made and appended, and the count goes to 4.
    TIBQuery* appended = db->GetRWQuery(db->RWQueryCount());
    EXPECT_EQ(db->RWQueryCount(), 4);
    // Freeing a pooled query (not a default one) empties its slot.
    FreeDBComponent(appended);
    EXPECT_EQ(appended, nullptr);
    EXPECT_EQ(db->RWQueryCount(), 4);
    EXPECT_NE(db->NewRWQuery(), nullptr);
    TIBQuery* ro = db->NewROQuery();
    EXPECT_EQ(ro->Transaction(), db->ROTransaction());
    db->FreeROQuery(ro);
    TIBSQL* sql = db->GetRWSql(1);
    EXPECT_EQ(sql->Transaction(), db->RWTransaction());
    // Asking for the read-write objects above started this transaction; ending it here leaves
    // nothing for the close to roll back.
    db->RWTransaction()->Rollback();
}

// A query that notes when it is freed.
class TNotedQuery : public TOrvQuery {
public:
    TNotedQuery(TOrvDB* db, int& freed) : TOrvQuery(db, nullptr), freed_(freed) {}
    ~TNotedQuery() override { ++freed_; }

private:
    // A reference to the test's counter, raised by the destructor. The counter therefore has to
    // outlive every pool that may hold such a query, which is why the test declares it outside the
    // block of the TOrvDB.
    int& freed_;
};

TEST(TOrvDB, PoolsOwnTheirObjects) {
    int freed = 0;
    {
        auto db = OpenBase();
        // Handed in: the pool takes it over; replacing it frees it.
        db->SetRWQuery(1, new TNotedQuery(db.get(), freed));
        // The first call appended slot 1 to a pool that held only the default query; this one
        // replaces its content, and the replaced query is the first to be freed.
        db->SetRWQuery(1, new TNotedQuery(db.get(), freed));
        EXPECT_EQ(freed, 1);
        // Freed by the caller through the in/out form: the slot empties.
        TIBQuery* q = db->GetRWQuery(1);
        FreeDBComponent(q);
        EXPECT_EQ(q, nullptr);
        EXPECT_EQ(freed, 2);
        EXPECT_NE(db->GetRWQuery(1), nullptr);  // a new one in the emptied slot
        // Destroyed directly: its slot forgets it and nothing is freed twice.
        db->SetROQuery(1, new TNotedQuery(db.get(), freed));
        delete db->GetROQuery(1);
        EXPECT_EQ(freed, 3);
        EXPECT_NE(db->GetROQuery(1), nullptr);
        // Left in a slot: freed with the object.
        db->SetRWQuery(db->RWQueryCount(), new TNotedQuery(db.get(), freed));
        db->RWTransaction()->Rollback();
    }
    // One each for the replaced query, the one given to FreeDBComponent, the one deleted directly
    // and the one left in its slot. A higher count would mean a double free, a lower one a leak.
    EXPECT_EQ(freed, 4);
}

TEST(TOrvDB, OwnTransactionQueriesCommitOnlyWhatTheCallerCommits) {
    auto db = OpenBase();
    TIBTransaction* tr = nullptr;
    // A null pointer asks for a new transaction, which comes back started through the reference.
    // When the pointer is set, as with mine below, that transaction is used as it is, and handing
    // the query back does not end it.
    TIBQuery* q = db->NewRWQueryTr(tr);
    ASSERT_NE(tr, nullptr);
    EXPECT_TRUE(tr->InTransaction());
    EXPECT_EQ(q->Transaction(), tr);
    Scalar(tr, "insert into T_TRABAJO (ID, TEXTO) values (201, 'commit')");
    tr->Commit();
    // Needed because Scalar commits whatever it starts: without this line row 202 would be
    // inserted in a transaction of Scalar's own and kept, instead of being rolled back by
    // FreeRWQueryTr.
    tr->StartTransaction();
    Scalar(tr, "insert into T_TRABAJO (ID, TEXTO) values (202, 'open')");
    dbtest::TraceCapture trace(tlWarning);
    db->FreeRWQueryTr(q);
    EXPECT_TRUE(trace.Contains("Rollback RWTransaction"));
    dbtest::RawConnection check(BaseDatabase());
    EXPECT_EQ(check.Scalar("select list(TEXTO) from T_TRABAJO where ID in (201, 202)"), "commit");

    // A transaction of the caller's stays open and the caller's.
    TIBTransaction* mine = db->RWTransaction();
    mine->StartTransaction();
    TIBQuery* q2 = db->NewRWQueryTr(mine);
    EXPECT_EQ(mine, db->RWTransaction());
    db->FreeRWQueryTr(q2);
    EXPECT_TRUE(mine->InTransaction());
    mine->Rollback();
    try {
        // The default query did not come from NewRWQueryTr, so it is refused here even though the
        // object knows it.
        db->FreeRWQueryTr(db->DefaultRWQuery());
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "FreeRWQueryTr: The query seems not to belong to the array");
    }
    // Evaluating DefaultRWQuery() for the refused call started the read-write transaction once
    // more, after mine had been rolled back.
    db->RWTransaction()->Rollback();
    try {
        TIBTransaction* none = nullptr;
        TOrvQueryObj bad(nullptr, none, true, false);
        ADD_FAILURE();
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "TOrvQueryObj.Create: aCon not assigned"); }
    // A query not handed back before close: its open work is not committed by the disconnect.
    TIBTransaction* tr3 = nullptr;
    db->NewRWQueryTr(tr3);
    Scalar(tr3, "insert into T_TRABAJO (ID, TEXTO) values (203, 'left')");
    db->CloseDB();
    EXPECT_EQ(check.Scalar("select count(*) from T_TRABAJO where ID = 203"), "0");
    check.Exec("delete from T_TRABAJO where ID in (201, 202, 203)");
}

// Compares the number of attachments before and after, since a login that fails halfway could
// leave one behind on the server.
TEST(TOrvDB, FailedLoginLeavesNoAttachment) {
    int before = AttachmentsTo(BaseDatabase());
    // The object is never completed, so its destructor does not run: whatever the constructor had
    // built by then must be released during the throw itself.
    EXPECT_THROW(TOrvDB(BaseDatabase(), "SYSDBA", "", "wrong-password", "QVPDF", true, true), EIBError);
    EXPECT_EQ(AttachmentsTo(BaseDatabase()), before);
    TIBDatabase* db = nullptr;
    TIBTransaction* tr = nullptr;
    TIBQuery* q = nullptr;
    EXPECT_THROW(CreateDBComponents(BaseDatabase(), "SYSDBA", "", "wrong", db, tr, q, true, true, false, "X"),
                 EIBError);
    // After a failure the three output pointers are still null, so the caller has nothing to free
    // and cannot mistake a half-made object for a usable one.
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(tr, nullptr);
    EXPECT_EQ(q, nullptr);
}

// An open whose server stops answering after the attach keeps the lock of
// the connections. Once the waits for it are limited, another open gives up
// after the limit, and an object that holds nothing of a server closes at once.
TEST(TOrvDB, LimitedLockWaitsEndWhileAnOpenHangs) {
    // The opener connects through the relay, and this object recognises the turn at which to
    // freeze it: the first one after the attach to this database, when the connection exists but
    // the open has not returned.
    testsupport::TFirebirdTurns turns(PathOf(BaseDatabase()));
    // Atomic, as it is set off this thread while the loop below polls it; the same holds for
    // openFailed.
    std::atomic<bool> froze{false};
    testsupport::TFaultRelay relay(3050);
    relay.FreezeWhen([&](const testsupport::TFaultRelay::TTurn& t) {
        const bool freeze = turns.Attachment(t) > 0 && turns.FirstAfterAttach(t);
        if (freeze) froze = true;
        return freeze;
    });
    std::atomic<bool> openFailed{false};
    std::thread opener([&] {
        try {
            TOrvDB hung(relay.DatabaseName(PathOf(BaseDatabase())), "SYSDBA", "", FbPassword(), "", true, false);
        } catch (const std::exception&) { openFailed = true; }
    });
    // The server goes on every way out: the hung open fails and lets the lock go.
    TScopeExit release([&] {
        relay.Cut();
        relay.Thaw();
        opener.join();
        LimitOrvDBLockWaits(0);
    });
    // Waits at most 500 times 20 ms, about 10 seconds, and leaves the verdict to the assertion.
    for (int i = 0; i < 500 && !froze; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(froze);

    // Given in milliseconds; the message of the timeout shows the same limit as 0.3 seconds.
    LimitOrvDBLockWaits(300);
    EXPECT_EQ(OrvDBLockWaitLimit(), 300);
    auto t0 = std::chrono::steady_clock::now();
    // Captures t0 by reference, so assigning t0 again further down restarts the measurement.
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    // Built closed, so the wait for the lock falls into OpenDB inside the try and not into the
    // constructor.
    TOrvDB other(BaseDatabase(), "SYSDBA", "", FbPassword(), "", false, false);
    try {
        other.OpenDB();
        ADD_FAILURE() << "the open did not wait for the lock";
    } catch (const EOrvDBLockTimeout& e) {
        EXPECT_EQ(e.Message(),
                  "Otra hebra tiene ocupada la apertura y el cierre de conexiones desde hace más de 0.3 segundos.");
    }
    // The lower bound shows that the open waited out the whole limit; the upper one that it gave
    // up instead of waiting for the hung open.
    EXPECT_GE(seconds(), 0.3);
    EXPECT_LT(seconds(), 3.0);
    EXPECT_FALSE(other.IsConnected());
    t0 = std::chrono::steady_clock::now();
    other.Close();
    // Shorter than the 0.3 seconds of the limit while the lock is still taken, so the close cannot
    // have waited for it.
    EXPECT_LT(seconds(), 0.2);

    // The server goes: the hung open fails and lets the lock go.
    relay.Cut();
    for (int i = 0; i < 500 && !openFailed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(openFailed);
    // The object that timed out stays usable: once the lock is free, the same OpenDB succeeds with
    // the limit still set.
    other.OpenDB();
    EXPECT_TRUE(other.IsConnected());
}

TEST(TOrvDB, CreateFromTakesTheOthersServerAndCredentials) {
    TOrvDB other("localhost:" + PathOf(BaseDatabase()), "SYSDBA", "", FbPassword(), "", false, false);
    // Only the file name is passed, and the empty user and password are filled from other, which
    // need not be open. The folder comes from other as well, so both fixture databases have to lie
    // in the same one.
    auto db = TOrvDB::CreateFrom(&other, NoConexionDatabase().substr(NoConexionDatabase().rfind('/') + 1), "", "", "",
                                 "", true, false);
    EXPECT_EQ(db->UserName(), "SYSDBA");
    EXPECT_EQ(db->UserPwd(), FbPassword());
    EXPECT_EQ(db->DBFullName(), "localhost/gds_db:" + PathOf(NoConexionDatabase()));
    EXPECT_GT(db->ConnectionID(), 0);
}

TEST(TOrvDB, CreateFromDatabase) {
    TIBDatabase* con = nullptr;
    TIBTransaction* tr = nullptr;
    TIBQuery* q = nullptr;
    CreateDBComponents(BaseDatabase(), "SYSDBA", "", FbPassword(), con, tr, q, false, true, true, "");
    // Only the connection and the transaction are handed to the TOrvDB below.
    FreeDBComponent(q);
    {
        auto db = TOrvDB::CreateFromDatabase(con, nullptr, tr, "");
        // No argument mentions a snapshot or a user, so both are read back from the connection and
        // the transaction that were handed in.
        EXPECT_TRUE(db->SnapshotTrans);
        EXPECT_EQ(db->UserName(), "SYSDBA");
        EXPECT_EQ(db->RWTransaction(), tr);
        // The null argument stands for a transaction the caller does not supply; the object
        // provides it.
        EXPECT_NE(db->ROTransaction(), nullptr);
        EXPECT_GT(db->ConnectionID(), 0);
    }
    // The connection and the given transaction stay the caller's.
    FreeDBComponent(tr);
    FreeDBComponent(con);
}

TEST(TOrvDB, InformationProperties) {
    auto db = OpenBase();
    EXPECT_EQ(db->DatabaseRevision(), 153);
    EXPECT_EQ(db->InstalationName(), "INST01");
    EXPECT_EQ(db->InstalationGroup(), "GRUPO01");
    EXPECT_EQ(db->EmpNombre(), "Compania Orvel S.L.");
    EXPECT_EQ(db->EmpNombreCorto(), "Orvel");
    EXPECT_EQ(db->GetGrantStrategy(), gsAtEnd);
    EXPECT_EQ(db->GetInstallationValue("CLAVE_GRUPO").AsString(), "GRUPO01");
    EXPECT_EQ(db->GetInstallationValue("NOM_EMP_CORTO").AsString(), "Orvel");
    EXPECT_EQ(db->GetInstallationValue("CLAVE_INST").AsString(), "INST01");
    // Keys are compared with their case, and an unknown key gives an empty value, not an error.
    EXPECT_TRUE(db->GetInstallationValue("clave_grupo").IsEmpty());
    EXPECT_EQ(db->DBType(), DBTYPE_FB);
    EXPECT_EQ(db->DBMayorVer(), 3);
    EXPECT_EQ(db->DBSO(), "Linux");
    EXPECT_TRUE(EndsStr("security3.fdb", db->SecurityDB()));
    int32_t pageSize = 0, pages = 0;
    ASSERT_TRUE(ReadDBSize(db->Connection(), pageSize, pages));
    // Widened before multiplying, because the product passes the 32-bit range at 2 GiB: 8192 bytes
    // times 262144 pages is already 2147483648.
    EXPECT_EQ(db->DBSize(), static_cast<int64_t>(pageSize) * pages);
    EXPECT_GE(db->DBConnectedUsers().Count(), 1);
    bool fw = db->DBForcedWrites();
    EXPECT_EQ(fw, GetForcedWrites(db->ROTransaction()));
    EXPECT_FALSE(db->ROTransaction()->InTransaction());

    TOrvDB bare(NoConexionDatabase(), "SYSDBA", "", FbPassword(), "", true, false);
    // On this database the readers answer with fixed defaults instead of raising: revision -2, an
    // empty name and gsNone.
    EXPECT_EQ(bare.DatabaseRevision(), -2);
    EXPECT_EQ(bare.EmpNombre(), "");
    EXPECT_EQ(bare.GetGrantStrategy(), gsNone);
    EXPECT_TRUE(bare.GetInstallationValue("CLAVE_GRUPO").IsString());
    // The reads open a closed object and close it again.
    TOrvDB closed(BaseDatabase(), "SYSDBA", "", FbPassword(), "", false, false);
    closed.OpenDB();
    closed.CloseDB();
    EXPECT_EQ(closed.DatabaseRevision(), 153);
    EXPECT_FALSE(closed.IsConnected());
    EXPECT_EQ(closed.DBSize(), db->DBSize());
    EXPECT_FALSE(closed.IsConnected());
    // A size that cannot be read is a failure, not a size.
    TOrvDB refused(BaseDatabase(), "SYSDBA", "", "wrong-password", "", false, false);
    // The constructor did not connect, so the wrong password first matters when DBSize tries to
    // open the object.
    EXPECT_THROW(refused.DBSize(), Exception);
}

TEST(TOrvDB, ReadersKeepTheCallersCursorAndTransaction) {
    auto db = OpenBase();
    TIBSQL* cursor = db->DefaultROSql();  // starts the read-only transaction
    cursor->SetSQLText("select I from P_SELECCION(5)");
    // The cursor stays on its first row while the readers run. If a reader used this same SQL
    // object or ended the read-only transaction, the row would be lost; reaching 2 after Next
    // shows that neither happened.
    cursor->ExecQuery();
    EXPECT_EQ(cursor->Fields(0).GetAsLong(), 1);
    EXPECT_EQ(db->DatabaseRevision(), 153);
    EXPECT_EQ(db->EmpNombreCorto(), "Orvel");
    EXPECT_TRUE(db->ROTransaction()->InTransaction());
    ASSERT_TRUE(cursor->Open());
    cursor->Next();
    EXPECT_EQ(cursor->Fields(0).GetAsLong(), 2);
    cursor->Close();
    db->ROTransaction()->Commit();
}

TEST(CreateDBComponents, ParametersAndTransactions) {
    TIBDatabase* db = nullptr;
    TIBTransaction* tr = nullptr;
    TIBQuery* q = nullptr;
    // The result is false here, where the transaction is new, and true in the second call, which
    // is given one already started.
    EXPECT_FALSE(CreateDBComponents(PathOf(BaseDatabase()), "SYSDBA", "RDB$ADMIN", FbPassword(), db, tr, q, false,
                                    false, true, ""));
    EXPECT_EQ(db->DatabaseName(), "localhost/gds_db:" + PathOf(BaseDatabase()));
    EXPECT_EQ(db->Params().Text(), "user_name=SYSDBA\r\npassword=" + FbPassword() +
                                       "\r\nsql_role_name=RDB$ADMIN\r\nlc_ctype=WIN1252\r\nconnect_timeout=" +
                                       std::to_string(ConnectTimeLimit()) + "\r\n");
    EXPECT_EQ(tr->Params().Text(), "read\r\nnowait\r\nconcurrency\r\n");
    EXPECT_FALSE(tr->InTransaction());
    EXPECT_TRUE(db->Connected());
    EXPECT_EQ(db->DefaultTransaction(), tr);
    EXPECT_EQ(q->Database(), db);
    EXPECT_EQ(q->Transaction(), tr);
    tr->StartTransaction();
    TIBQuery* q2 = nullptr;
    // The connection data may be empty because db is already connected and is reused; only the
    // query is new.
    EXPECT_TRUE(CreateDBComponents("", "", "", "", db, tr, q2, true, true, false, ""));
    // Queries go first, then the transaction, then the connection, so nothing is freed while
    // something still refers to it.
    FreeDBComponent(q2);
    FreeDBComponent(q);
    FreeDBComponent(tr);  // rolls back
    EXPECT_EQ(tr, nullptr);
    FreeDBComponent(tr);  // nothing
    TIBTransaction* rw = nullptr;
    TIBQuery* q3 = nullptr;
    // A null transaction on the existing connection: a second one is made, this time with the
    // read-committed parameters and already started.
    CreateDBComponents("", "", "", "", db, rw, q3, true, true, false, "");
    EXPECT_EQ(rw->Params().Text(), "nowait\r\nrec_version\r\nread_committed\r\n");
    EXPECT_TRUE(rw->InTransaction());
    FreeDBComponent(q3);
    FreeDBComponent(rw);
    FreeDBComponent(db);

    TStringList old;
    // The last two numbers are the server version, which decides about lc_ctype: 2.1 goes without
    // it and 2.5 gets it, but DBTYPE_IB at 7.5 does not. The list is refilled by each call, so the
    // count is back to 2 at the end.
    BuildConnectionParams(old, "U", "", "P", DBTYPE_FB, 2, 1);
    EXPECT_EQ(old.Text(), "user_name=U\r\npassword=P\r\n");
    BuildConnectionParams(old, "U", "", "P", DBTYPE_FB, 2, 5);
    EXPECT_EQ(old[old.Count() - 1], "lc_ctype=WIN1252");
    BuildConnectionParams(old, "U", "", "P", DBTYPE_IB, 7, 5);
    EXPECT_EQ(old.Count(), 2);
}

}  // namespace

namespace {

TEST(TOrvDB, DescriptionsOfPooledObjects) {
    auto db = OpenBase();
    // The pool hands out TIBQuery pointers; the description belongs to the derived class, hence
    // the cast and the check for null.
    auto* q = dynamic_cast<TOrvQuery*>(db->NewROQuery());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->OrvDB(), db.get());
    q->SetSQLText("select I, CUADRADO from P_SELECCION(:N)");
    // Before it is opened the query has nothing but its SQL to show. The line break comes from the
    // string list that holds the text.
    EXPECT_EQ(q->Description(), "select I, CUADRADO from P_SELECCION(:N)\r\n");
    q->Prepare();
    q->ParamByName("N").SetAsLong(3);
    q->Open();
    // Once open, the text lists parameters and fields with their values and ends with the SQL.
    std::string d = q->Description();
    EXPECT_NE(d.find("Parameters:\r\n  N="), std::string::npos) << d;
    EXPECT_NE(d.find("Fields:\r\n  I="), std::string::npos) << d;
    EXPECT_NE(d.find("  CUADRADO="), std::string::npos) << d;
    EXPECT_TRUE(EndsStr("select I, CUADRADO from P_SELECCION(:N)\r\n", d)) << d;
    q->Close();
    db->FreeROQuery(q);

    auto* s = dynamic_cast<TOrvSql*>(db->GetROSql(1));
    ASSERT_NE(s, nullptr);
    s->SetSQLText("select I from P_SELECCION(:N)");
    s->Prepare();
    s->ParamByName("N").SetAsLong(2);
    s->ExecQuery();
    d = s->Description();
    EXPECT_NE(d.find("Parameters:\r\n  N="), std::string::npos) << d;
    EXPECT_NE(d.find("Fields:\r\n  I="), std::string::npos) << d;
    s->Close();
    db->ROTransaction()->Commit();
}

}  // namespace
