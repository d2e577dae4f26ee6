// The statement against the server: parameters (repeated, quoted, unnamed,
// in comments, EXECUTE BLOCK, the null type of "? IS NULL", Boolean), result
// naming, cursor rules, statement types, row counts and plans as the server
// gives them, EXECUTE PROCEDURE with and without output, server errors with
// their SQL codes, 64-bit generators and attachment ids, DB keys, batches and
// the parsed copy with its named modifiers.
#include "tests/fbclient/ibtestutil.h"
#include "foundation/codepage.h"
#include "fbclient/orvsqlparser.h"

using namespace ibtest;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Runs TIBSQL statements against a live server, on the fixture database that TypesDb() builds once
// per program. SetUp opens a fresh connection and starts its transaction, the tests make their
// statements through c_->Sql, and TearDown rolls the transaction back, so rows written by one test
// do not reach the next. Statements made on c_ within a test share that transaction and see each
// other's uncommitted rows. Many tests skip Prepare and let the first use of the parameters, or
// ExecQuery, do it. An open cursor has to be closed before its statement can run again.
class Statement : public testing::Test {
protected:
    // Builds the database before the first test; later TypesDb() calls just get the stored
    // connection string back.
    static void SetUpTestSuite() { TypesDb(); }
    void SetUp() override {
        c_ = std::make_unique<Conn>(TypesDb());
        c_->Start();
    }
    void TearDown() override {
        // The rollback has to come before the reset, which destroys the transaction and then the
        // database. A test may have ended the transaction itself, hence the check.
        if (c_->Tr->Active()) c_->Tr->Rollback();
        c_.reset();
    }
    // Expects a query with one numeric column, such as a count. The Close at the end lets a test
    // call it again on the same statement with other parameter values.
    int Count(TIBSQL& q) {
        q.ExecQuery();
        int n = q.Fields(0).GetAsLong();
        q.Close();
        return n;
    }
    std::unique_ptr<Conn> c_;
};

TEST_F(Statement, RepeatedAndQuotedParameters) {
    // The marker is written once as :A and once as :a. Both become parameters of their own, in
    // text order, and both are named in upper case.
    auto q = c_->Sql("select count(*) from T_ROWS where ID = :A or ID + 0 = :a");
    EXPECT_EQ(q->Params().Count(), 2);
    EXPECT_EQ(q->Params()[0].Name(), "A");
    EXPECT_EQ(q->Params()[1].Name(), "A");
    // Setting by name reaches each parameter of that name: index 1 also reads 2, so the condition
    // becomes ID = 2 or ID + 0 = 2 and finds one row.
    q->ParamByName("a").SetAsLong(2);
    EXPECT_EQ(q->Params()[1].GetAsLong(), 2);
    EXPECT_EQ(Count(*q), 1);
    auto m = c_->Sql(
        "select count(*) from T_ROWS where ID = :\"Mixed Name\" -- it's :not a parameter\n"
        "  and NAME <> ':x' /* :nor 'this */");
    // Just the quoted name counts as a marker. The colons in the line comment, the string and the
    // block comment are skipped, and the lone apostrophes in the comments must not open a string
    // that would hide the rest.
    EXPECT_EQ(m->Params().Count(), 1);
    m->ParamByName("mixed name").SetAsLong(3);
    EXPECT_EQ(Count(*m), 1);
    EXPECT_EQ(ErrorOf([&] { m->ParamByName("nope"); }), "Field \"nope\" not found");
    EXPECT_EQ(ErrorOf([&] { m->Params()[1]; }), "XSQLDA index out of range");
    // An unnamed marker is refused, unless names are generated or checking is off.
    auto u = c_->Sql("select count(*) from T_ROWS where ID = ?");
    EXPECT_THAT(ErrorOf([&] { u->Prepare(); }), HasSubstr("Parameter name expected"));
    u->GenerateParamNames = true;
    // Generated names are numbered from 0. The lookup works after the refused Prepare because the
    // statement is prepared again with the new setting.
    u->ParamByName("IBXParam0").SetAsLong(4);
    EXPECT_EQ(Count(*u), 1);
    auto off = c_->Sql("select count(*) from T_ROWS where NAME = ':x?'");
    off->ParamCheck = false;
    EXPECT_EQ(Count(*off), 0);
    // With ParamCheck off the text goes to the server exactly as it was assigned.
    EXPECT_EQ(off->ProcessedSQL().Text(), off->SQL().Text());
}

TEST_F(Statement, ExecuteBlockKeepsItsVariables) {
    auto q = c_->Sql(
        "execute block (P integer = :P) returns (R integer)\nas\ndeclare X integer;\n"
        "begin X = :P; R = :X * 2; suspend; end");
    // The names after colons in the body are the block's own variables. The marker in the header
    // is the single parameter, so 21 goes in through P and comes back doubled as 42.
    ASSERT_EQ(q->Params().Count(), 1);
    q->ParamByName("P").SetAsLong(21);
    q->ExecQuery();
    EXPECT_EQ(q->FieldByName("R").GetAsLong(), 42);
}

TEST_F(Statement, NullTypeAndBooleanParameters) {
    auto q = c_->Sql("select count(*) from T_ROWS where ID between 1 and 5 and (:P is null or ID = :P)");
    // One name gives two parameters of different types: the one in ":P is null" has no column to
    // take a type from, the other is compared with ID. ParamByName has to fill both consistently.
    ASSERT_EQ(q->Params().Count(), 2);
    EXPECT_TRUE(q->Params()[0].GetIsNullable());
    // With null the first test holds for the five rows. With 3 it fails, and ID = 3 leaves one
    // row.
    q->ParamByName("P").Clear();
    EXPECT_EQ(Count(*q), 5);
    q->ParamByName("P").SetAsLong(3);
    EXPECT_EQ(Count(*q), 1);
    // Text given to the integer comparison is converted, so "4" finds the row with ID 4.
    q->ParamByName("P").SetAsString("4");
    EXPECT_EQ(Count(*q), 1);
    auto t = c_->Sql("select count(*) from T_ROWS where ID between 1 and 5 and (:N is null or NAME = :N)");
    // The same pattern against a text column: "two" matches one row, and a null variant switches
    // the filter off again, giving 5.
    t->ParamByName("N").SetAsString("two");
    EXPECT_EQ(Count(*t), 1);
    t->ParamByName("N").SetAsVariant(Variant::Null());
    EXPECT_EQ(Count(*t), 5);
    // Boolean parameters keep their type.
    c_->Exec("insert into T_TYPES (ID, C_BOOL) values (2001, true)");
    c_->Exec("insert into T_TYPES (ID, C_BOOL) values (2002, false)");
    auto b = c_->Sql("select count(*) from T_TYPES where ID in (2001, 2002) and C_BOOL = :B");
    EXPECT_EQ(b->Params()[0].GetSQLType(), SQL_BOOLEAN);
    // One row is true and the other false, so each value must count exactly 1. A value lost on the
    // way to the server would show as 0.
    b->ParamByName("B").SetAsBoolean(true);
    EXPECT_EQ(b->Params()[0].GetSQLType(), SQL_BOOLEAN);
    EXPECT_EQ(Count(*b), 1);
    b->ParamByName("B").SetAsVariant(Variant(false));
    EXPECT_EQ(Count(*b), 1);
    b->ParamByName("B").SetAsString("TRUE");
    EXPECT_EQ(Count(*b), 1);
}

TEST_F(Statement, ResultNames) {
    // The alias has 31 characters, so a number cannot simply be appended to the second use. The
    // name is cut to 30 characters first and "1" is added, which keeps the length at 31.
    const std::string alias(31, 'A');
    auto q = c_->Sql("select ID, ID, NAME as " + alias + ", NAME as " + alias +
                     ", ID as \"lower\" from T_ROWS where ID = 1");
    q->ExecQuery();
    ASSERT_EQ(q->FieldCount(), 5);
    EXPECT_EQ(q->Fields(0).Name(), "ID");
    EXPECT_EQ(q->Fields(1).Name(), "ID1");
    EXPECT_EQ(q->Fields(2).Name(), alias);
    EXPECT_EQ(q->Fields(3).Name(), std::string(30, 'A') + "1");
    // Name() is in upper case even for a quoted alias, while AliasName() keeps the spelling of the
    // query.
    EXPECT_EQ(q->Fields(4).Name(), "LOWER");
    // Lookups ignore case. FindField answers a missing name with null, whereas FieldByName raises
    // an error.
    EXPECT_EQ(q->GetFieldIndex("id1"), 1);
    EXPECT_EQ(q->FieldByName("Id").Index(), 0);
    EXPECT_EQ(q->FindField("missing"), nullptr);
    EXPECT_EQ(q->Fields(4).AliasName(), "lower");
    EXPECT_EQ(q->Fields(0).RelationName(), "T_ROWS");
    EXPECT_EQ(q->UniqueRelationName(), "T_ROWS");
    EXPECT_EQ(ErrorOf([&] { q->Fields(5); }), "Field \"5\" not found");
    EXPECT_EQ(ErrorOf([&] { q->FieldByName("NOPE"); }), "Field \"NOPE\" not found");
    auto j = c_->Sql("select r.ID, t.ID from T_ROWS r join T_TYPES t on t.ID = r.ID");
    j->Prepare();
    // The columns come from two relations, so there is no unique name and the result is empty.
    EXPECT_EQ(j->UniqueRelationName(), "");
}

TEST_F(Statement, CursorRules) {
    auto q = c_->Sql("select ID from T_ROWS where ID between 1 and 5 order by ID");
    EXPECT_EQ(ErrorOf([&] { q->Next(); }), "IBSQL Closed");
    q->ExecQuery();
    EXPECT_TRUE(q->Open());
    EXPECT_EQ(q->Fields(0).GetAsLong(), 1);
    // Neither running nor preparing is allowed while the cursor is open; both fail and leave it on
    // its row, as the count below shows.
    EXPECT_EQ(ErrorOf([&] { q->ExecQuery(); }), "IBSQL Open");
    EXPECT_EQ(ErrorOf([&] { q->Prepare(); }), "IBSQL Open");
    // Starts at 1 because ExecQuery has already fetched the first row; four successful Next calls
    // bring it to 5.
    int n = 1;
    while (q->Next()) ++n;
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(q->Eof());
    // Calling Next again at the end is harmless and returns null once more.
    EXPECT_EQ(q->Next(), nullptr);
    q->Close();
    EXPECT_TRUE(q->Eof());
    // Without going to the first row on execute.
    q->GoToFirstRecordOnExecute = false;
    q->ExecQuery();
    // The cursor now stands before the first row, so the first Next delivers ID 1 instead of ID 2.
    EXPECT_TRUE(q->Bof());
    ASSERT_NE(q->Next(), nullptr);
    EXPECT_EQ(q->Fields(0).GetAsLong(), 1);
    q->Close();
    // An empty result is at its end at once.
    auto e = c_->Sql("select ID from T_ROWS where ID < 0");
    e->ExecQuery();
    EXPECT_TRUE(e->Eof());
    // Changing the text unprepares; the text must not be empty.
    int changing = 0, changed = 0;
    q->OnSQLChanging = [&](TObject*) { ++changing; };
    q->OnSQLChanged = [&](TObject*) { ++changed; };
    // Close ends the cursor but keeps the statement prepared; it takes the new text below to undo
    // that.
    EXPECT_TRUE(q->Prepared());
    // A text of blanks is accepted here and fires each event once. It is refused later, by
    // Prepare.
    q->SetSQLText("  ");
    EXPECT_FALSE(q->Prepared());
    EXPECT_EQ(changing, 1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(ErrorOf([&] { q->Prepare(); }), "Empty query");
    q->SetSQLText("  ");  // the same text: no change
    EXPECT_EQ(changed, 1);
    // Statements the component refuses.
    auto st = c_->Sql("set transaction");
    // SET TRANSACTION is refused while preparing, and the statement must not be left half
    // prepared.
    EXPECT_EQ(ErrorOf([&] { st->Prepare(); }), "Not permitted");
    EXPECT_FALSE(st->Prepared());
    // A cursor left open when the statement goes is closed and dropped.
    {
        auto left = c_->Sql("select ID from T_ROWS");
        left->ExecQuery();
    }
    // A statement needs a bound, open connection and an active transaction.
    TIBSQL unbound;
    unbound.SetSQLText("select 1 from rdb$database");
    // The checks run in a fixed order: database assigned, database open, transaction assigned,
    // transaction active. Each step below satisfies one more of them, so the next error shows.
    EXPECT_EQ(ErrorOf([&] { unbound.Prepare(); }), "Database not assigned");
    auto closed = NewDatabase(TypesDb());
    unbound.SetDatabase(closed.get());
    EXPECT_EQ(ErrorOf([&] { unbound.Prepare(); }), "Cannot perform operation -- DB is not open");
    // A connection without a default transaction gives none.
    auto open = NewDatabase(TypesDb());
    open->Open();
    unbound.SetDatabase(open.get());
    EXPECT_EQ(ErrorOf([&] { unbound.Prepare(); }), "Transaction not assigned");
    TIBTransaction idle;
    idle.SetDefaultDatabase(open.get());
    unbound.SetTransaction(&idle);
    EXPECT_EQ(ErrorOf([&] { unbound.Prepare(); }), "Transaction is not active");
}

TEST_F(Statement, TypesRowsAffectedAndPlan) {
    struct Case {
        std::string sql;
        TIBSQLTypes type;
        // The expected RowsAffected, where -1 means that no count applies. An update or delete
        // that finds nothing gives 0 instead.
        int rows;
        bool hasPlan;
    };
    const Case cases[] = {
        {"select ID from T_ROWS where ID = 1", SQLSelect, -1, true},
        {"update T_ROWS set NAME = NAME where ID between 1 and 3", SQLUpdate, 3, true},
        {"delete from T_ROWS where ID = 999", SQLDelete, 0, true},
        {"insert into T_ROWS (ID, NAME) values (300, 'new')", SQLInsert, 1, false},
        {"select ID from T_ROWS where ID = 1 for update", SQLSelectForUpdate, -1, true},
        {"execute procedure P_OUT(1)", SQLExecProcedure, -1, false},
        {"set generator GEN_BIG to 5000000000", SQLSetGenerator, -1, false},
        {"create table T_DDL (A integer)", SQLDDL, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        auto q = c_->Sql(c.sql);
        q->Prepare();
        EXPECT_EQ(q->SQLType(), c.type);
        // A plain select leaves a cursor open and needs the Close. The FOR UPDATE select is
        // prepared but not run; the remaining kinds are executed without a cursor to close here.
        if (c.type == SQLSelect) {
            q->ExecQuery();
            q->Close();
        } else if (c.type != SQLSelectForUpdate) {
            q->ExecQuery();
        }
        // DDL is left out of the row check, so the -1 in its table line is not compared.
        if (c.type != SQLDDL) { EXPECT_EQ(q->RowsAffected(), c.rows); }
        EXPECT_EQ(!q->Plan().empty(), c.hasPlan);
    }
    // The plan is the one the server reports to isql.
    auto q = c_->Sql("select NAME from T_ROWS where ID = 2");
    q->Prepare();
    std::string plan = q->Plan();
    EXPECT_THAT(plan, StartsWith("PLAN (T_ROWS INDEX ("));
    // With planonly on, isql prints the plan without running the query. Its output holds other
    // text too, hence the substring match.
    std::string isql = testsupport::RunIsql(TypesDb(), "set planonly on;\nselect NAME from T_ROWS where ID = 2;");
    EXPECT_THAT(isql, HasSubstr(plan));
}

TEST_F(Statement, FailedFetchMarksTheStatement) {
    // The order decides where it fails: ID 1 gives 10 / -2 and ID 2 gives 10 / -1, while ID 3
    // divides by zero. ExecQuery fetches the first row, the first Next the second, and the next
    // call raises the error.
    auto q = c_->Sql("select 10 / (ID - 3) from T_ROWS where ID between 1 and 5 order by ID");
    q->ExecQuery();
    EXPECT_NE(q->Next(), nullptr);
    try {
        q->Next();
        ADD_FAILURE() << "division by zero not reported";
    } catch (const EIBInterBaseError& e) { EXPECT_THAT(e.Message(), HasSubstr("divide by zero")); }
    // After a failed fetch the cursor counts as closed, and neither a row count nor a plan is
    // given although the statement had been prepared.
    EXPECT_FALSE(q->Open());
    EXPECT_EQ(q->RowsAffected(), -1);
    EXPECT_EQ(q->Plan(), "");
    // Preparing again clears the mark.
    q->FreeHandle();
    q->Prepare();
    EXPECT_FALSE(q->Plan().empty());
}

TEST_F(Statement, ExecuteProcedure) {
    auto q = c_->Sql("execute procedure P_OUT(:A)");
    q->ParamByName("A").SetAsLong(21);
    q->ExecQuery();
    // The output values are presented as a result of one row: open and not at its end until Next
    // is called, which returns null.
    EXPECT_TRUE(q->Open());
    EXPECT_FALSE(q->Eof());
    EXPECT_EQ(q->FieldCount(), 2);
    EXPECT_EQ(q->FieldByName("B").GetAsLong(), 42);
    EXPECT_EQ(q->FieldByName("C").GetAsString(), "x21");
    EXPECT_EQ(q->Next(), nullptr);
    EXPECT_TRUE(q->Eof());
    q->Close();
    auto p = c_->Sql("execute procedure P_NOOUT(:A)");
    p->ParamByName("A").SetAsLong(310);
    p->ExecQuery();
    // Without output columns there is nothing to open, so the statement is at its end straight
    // after running.
    EXPECT_FALSE(p->Open());
    EXPECT_TRUE(p->Eof());
    EXPECT_EQ(p->FieldCount(), 0);
    // The row written by the procedure is not committed yet; Scalar sees it because it uses the
    // same transaction.
    EXPECT_EQ(c_->Scalar("select NAME from T_ROWS where ID = 310"), "proc");
}

// A singleton SELECT gives its row like a cursor would, none at the end, and
// runs again after a Close; a second row is the server's error.
TEST_F(Statement, SingletonSelect) {
    auto q = c_->Sql("select ID, NAME from T_ROWS where ID = :ID");
    q->Singleton = true;
    // The second round shows that the statement can run again even after a run that found no row.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        q->ParamByName("ID").SetAsLong(2);
        q->ExecQuery();
        EXPECT_TRUE(q->Open());
        ASSERT_FALSE(q->Eof());
        EXPECT_EQ(q->FieldByName("NAME").GetAsString(), "two");
        EXPECT_EQ(q->Next(), nullptr);
        EXPECT_TRUE(q->Eof());
        q->Close();
        q->ParamByName("ID").SetAsLong(-5);
        q->ExecQuery();
        EXPECT_TRUE(q->Eof());
        EXPECT_EQ(q->Next(), nullptr);
        q->Close();
    }
    auto two = c_->Sql("select ID from T_ROWS where ID in (1, 2)");
    two->Singleton = true;
    // The error comes from ExecQuery itself, not from a later Next, and no cursor remains open.
    EXPECT_THROW(two->ExecQuery(), EIBInterBaseError);
    EXPECT_FALSE(two->Open());
}

TEST_F(Statement, UniqueViolationCarriesSqlCode) {
    c_->Exec("insert into T_UNIQUE (ID, CODE) values (1, 'A')");
    auto q = c_->Sql("insert into T_UNIQUE (ID, CODE) values (:ID, :CODE)");
    q->ParamByName("ID").SetAsLong(2);
    q->ParamByName("CODE").SetAsString("A");
    try {
        q->ExecQuery();
        ADD_FAILURE() << "duplicate accepted";
    } catch (const EIBInterBaseError& e) {
        EXPECT_EQ(e.SQLCode(), -803);
        // The violated constraint can be recognised in several ways: by SQL code, by the server's
        // error code, by SQLSTATE and by its name in the message.
        EXPECT_EQ(e.IBErrorCode(), isc_unique_key_violation);
        EXPECT_EQ(e.SQLState(), "23000");
        EXPECT_THAT(e.Message(), HasSubstr("UQ_T_UNIQUE_CODE"));
        EXPECT_STREQ(e.ClassName(), "EIBInterBaseError");
    }
    // The statement stays usable.
    q->ParamByName("ID").SetAsLong(2);
    q->ParamByName("CODE").SetAsString("B");
    q->ExecQuery();
    // The failed insert undid just itself; the transaction is still active and accepts the next
    // row.
    EXPECT_EQ(q->RowsAffected(), 1);
    auto bad = c_->Sql("select NO_SUCH_COLUMN from T_ROWS");
    try {
        // An unknown column is already reported while preparing, so nothing has to be executed.
        bad->Prepare();
        ADD_FAILURE();
    } catch (const EIBInterBaseError& e) {
        EXPECT_EQ(e.SQLCode(), -206);
        EXPECT_THAT(e.Message(), HasSubstr("NO_SUCH_COLUMN"));
        EXPECT_FALSE(bad->Prepared());
    }
}

TEST_F(Statement, SixtyFourBitValues) {
    auto g = c_->Sql("select gen_id(GEN_BIG, 1) from rdb$database");
    g->ExecQuery();
    int64_t v = g->Fields(0).GetAsInt64();
    // The value lies above 2147483647, the largest 32-bit integer. GetAsInt64 and the text form
    // carry it whole, while GetAsLong has to raise an error instead of cutting it.
    EXPECT_GT(v, 5000000000LL);
    EXPECT_EQ(g->Fields(0).GetAsString(), std::to_string(v));
    EXPECT_THROW(g->Fields(0).GetAsLong(), EIBClientError);
    g->Close();
    auto id = c_->Sql("select current_connection from rdb$database");
    id->ExecQuery();
    EXPECT_EQ(id->Fields(0).GetAsInt64(), c_->Db->AttachmentID());
}

TEST_F(Statement, DbKeyParameterNeverOverruns) {
    auto k = c_->Sql("select rdb$db_key, ID from T_ROWS where ID = 2");
    k->ExecQuery();
    ASSERT_EQ(k->Fields(0).Size(), 8);
    // Copied with an explicit length because the key is binary and may contain zero bytes, and
    // taken before the cursor is closed.
    std::string raw(static_cast<const char*>(k->Fields(0).GetAsPointer()), 8);
    // The key as a text of the system code page (the connection converts it back).
    std::string key = CodePageToUtf8(raw, 1252);
    k->Close();
    auto q = c_->Sql("select ID from T_ROWS where rdb$db_key = :K");
    ASSERT_EQ(q->Params()[0].Size(), 8);
    q->ParamByName("K").SetAsString(key);
    q->ExecQuery();
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->Fields(0).GetAsLong(), 2);
    q->Close();
    // A longer text is refused; the key stays as it was.
    EXPECT_EQ(ErrorOf([&] { q->ParamByName("K").SetAsString(key + std::string(40, 'x')); }),
              "Text of " + std::to_string(Utf8ToCodePage(key, 1252).size() + 40) +
                  " bytes for \"K\" is longer than the 8 bytes of the parameter");
    EXPECT_EQ(q->Params()[0].Size(), 8);
    // Run again without setting the parameter: finding ID 2 proves that the refused text did not
    // overwrite part of the key.
    q->ExecQuery();
    EXPECT_EQ(q->Fields(0).GetAsLong(), 2);
    q->Close();
    // No length is passed with the pointer, so the buffer must hold at least the 8 bytes of the
    // parameter.
    q->ParamByName("K").SetAsPointer(raw.data());
    q->ExecQuery();
    EXPECT_EQ(q->Fields(0).GetAsLong(), 2);
}

TEST_F(Statement, Batches) {
    // Supplies three rows, 400 to 402. ReadParameters fills the parameters and returns true for
    // each row, and false ends the batch without another insert.
    struct Input : TIBBatchInput {
        int row = 0;
        void ReadyFile() override {}
        bool ReadParameters() override {
            if (row == 3) return false;
            Columns->Vars(0).SetAsLong(400 + row);
            Columns->Vars(1).SetAsString("batch " + std::to_string(row));
            ++row;
            return true;
        }
    } in;
    auto ins = c_->Sql("insert into T_ROWS (ID, NAME) values (:ID, :NAME)");
    ins->BatchInput(in);
    struct Output : TIBBatchOutput {
        std::vector<std::string> rows;
        bool ready = false;
        void ReadyFile() override { ready = true; }
        bool WriteColumns() override {
            rows.push_back(Columns->Vars(0).GetAsString());
            // The first row returns true and the second false, so "batch 2" is not asked for
            // although the query would deliver it.
            return rows.size() < 2;  // decline after two rows
        }
    } out;
    auto sel = c_->Sql("select NAME from T_ROWS where ID between 400 and 402 order by ID");
    sel->BatchOutput(out);
    EXPECT_TRUE(out.ready);
    EXPECT_EQ(out.rows, (std::vector<std::string>{"batch 0", "batch 1"}));
    // Stopping early must still close the cursor.
    EXPECT_FALSE(sel->Open());
}

TEST_F(Statement, ParsedCopyWithNamedModifiers) {
    auto q = c_->Sql("select ID, NAME from T_ROWS where ID between 1 and 5 order by ID");
    TOrvParsedSQL* p = q->GetParsedSQL();
    ASSERT_NE(p, nullptr);
    // The copy is made on the first call and returned again afterwards, so modifiers set on it
    // persist.
    EXPECT_EQ(q->GetParsedSQL(), p);
    std::string old;
    // Kind 0 is a WHERE condition and is added to the existing one. Kind 1 is an ORDER BY item,
    // and with replace set it takes the place of "order by ID".
    ASSERT_TRUE(p->SetModifier(0, "only_low", "ID <= 2", false, old));
    ASSERT_TRUE(p->SetModifier(1, "by_name", "NAME desc", true, old));
    ASSERT_TRUE(p->Modified());
    q->ExecQuery();
    std::vector<std::string> names;
    for (; !q->Eof(); q->Next()) names.push_back(q->FieldByName("NAME").GetAsString());
    q->Close();
    // IDs 1 and 2 pass the added condition, and NAME in descending order puts "two" before "one".
    EXPECT_EQ(names, (std::vector<std::string>{"two", "one"})) << q->ProcessedSQL().Text();
    // Removing the condition and re-preparing brings the other rows back.
    ASSERT_TRUE(p->SetModifier(0, "only_low", "", false, old));
    EXPECT_EQ(old, "ID <= 2");
    // The handle still belongs to the text with the condition; freeing it makes ExecQuery prepare
    // the changed one.
    q->FreeHandle();
    q->ExecQuery();
    int n = 0;
    for (; !q->Eof(); q->Next()) ++n;
    q->Close();
    EXPECT_EQ(n, 5);
    // Re-assigning the same text keeps the copy; another text drops it.
    q->SetSQL(TStringList(q->SQL()));
    // ParsedSQL() returns the present copy or null and does not create one, unlike GetParsedSQL().
    EXPECT_EQ(q->ParsedSQL(), p);
    q->SetSQLText("select ID from T_ROWS where ID = 1");
    EXPECT_EQ(q->ParsedSQL(), nullptr);
    q->ExecQuery();
    EXPECT_EQ(q->Fields(0).GetAsLong(), 1);
    q->Close();
    // A text the parser rejects leaves no copy behind.
    q->SetSQLText("select ID");
    // The text has no FROM, so the parser raises its error before a copy is stored.
    EXPECT_THROW(q->GetParsedSQL(), EOrvParser);
    EXPECT_EQ(q->ParsedSQL(), nullptr);
}

}  // namespace
