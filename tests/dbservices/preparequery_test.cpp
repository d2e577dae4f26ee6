/*
 * Checks how PrepareQuery turns the date macros of a statement into ordinary parameters and fills
 * all parameters on a live query. Each distinct :_FE macro becomes $FE0, $FE1 and so on, holding a
 * date computed from the reference date; :_0 and :_1 take the listed values by position, and other
 * names are looked up in a name=value list. The tests inspect the rewritten text and the parameter
 * values, and some also open the query to see what the server makes of them.
 */
#include <gtest/gtest.h>

#include "tests/dbservices/dbtestutil.h"
#include "dbservices/orvdb.h"
#include "dbservices/orvdbutils.h"

namespace {

class PrepareQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<TOrvDB>(dbtest::BaseDatabase(), "SYSDBA", "", testsupport::FbPassword(), "", true, true);
        q = db->NewROQuery();
    }
    void TearDown() override {
        // Handed back while the pool still exists: the query belongs to db, and q dangles after
        // the reset.
        db->FreeROQuery(q);
        db.reset();
    }
    // Trimmed because the text of a string list ends with a line break.
    std::string SqlText() { return Trim(q->SQL().Text()); }
    std::unique_ptr<TOrvDB> db;
    TIBQuery* q = nullptr;
};

TDateTime D(int y, int m, int d) { return EncodeDate(y, m, d); }

TEST_F(PrepareQueryTest, DateMacrosBecomeDateParameters) {
    const TDateTime ref = EncodeDateTime(2024, 3, 15, 10, 30, 0, 0);
    PrepareQuery(q,
                 "select 1 from RDB$DATABASE where cast(:_FE(01/01/-1) as date) < cast(:_FE(01/01/-1) as date) + 1 "
                 "and cast(:_FE(+1) as date) > cast('2000-01-01' as date)",
                 {}, nullptr, false, ref);
    // Equal macros share one parameter: :_FE(01/01/-1) appears twice and is $FE0 both times, so
    // the next different macro is $FE1.
    EXPECT_EQ(
        SqlText(),
        "select 1 from RDB$DATABASE where cast(:$FE0 as date) < cast(:$FE0 as date) + 1 and cast(:$FE1 as date) > "
        "cast('2000-01-01' as date)");
    // The parts are day/month/year. A plain number replaces the part and a signed one is added to
    // it, so 01/01/-1 from 15 March 2024 is 1 January 2023. The time of day is dropped.
    EXPECT_EQ(q->Params().ByName("$FE0").GetAsDateTime(), D(2023, 1, 1));
    EXPECT_EQ(q->Params().ByName("$FE1").GetAsDateTime(), D(2024, 3, 16));

    // The server computes with the dates it was given.
    PrepareQuery(q,
                 "select cast(:_FE(01/01/-1) as date) as D1, cast(:_FE(-15/+1) as date) as D2, "
                 "cast(:_FE(//+1) as date) as D3, cast(:_0 as integer) + 1 as N from RDB$DATABASE",
                 {Variant(41)}, nullptr, false, ref);
    q->Open();
    EXPECT_EQ(q->FieldByName("D1")->AsDateTime(), D(2023, 1, 1));
    // Days are moved before months: 15 March less 15 days is 29 February, and a month later is 29
    // March. The other order would give 31 March. In D3 the empty parts keep the day and month.
    EXPECT_EQ(q->FieldByName("D2")->AsDateTime(), D(2024, 3, 29));
    EXPECT_EQ(q->FieldByName("D3")->AsDateTime(), D(2025, 3, 15));
    EXPECT_EQ(q->FieldByName("N")->AsInteger(), 42);
    q->Close();
}

TEST_F(PrepareQueryTest, BareMacroIsTheReferenceDate) {
    const TDateTime ref = EncodeDateTime(2024, 3, 15, 10, 30, 0, 0);
    PrepareQuery(q, "select 1 from RDB$DATABASE where cast(:_FE as date) <= cast(:_FE(1) as date) or 1 = 1", {},
                 nullptr, false, ref);
    // The bare macro leaves the later :_FE( macro whole.
    EXPECT_EQ(SqlText(), "select 1 from RDB$DATABASE where cast(:$FE0 as date) <= cast(:$FE1 as date) or 1 = 1");
    EXPECT_EQ(q->Params().ByName("$FE0").GetAsDateTime(), D(2024, 3, 15));
    EXPECT_EQ(q->Params().ByName("$FE1").GetAsDateTime(), D(2024, 3, 1));

    // Reference date 0 stands for now.
    SetClockFixed(EncodeDateTime(2030, 6, 2, 8, 0, 0, 0));
    PrepareQuery(q, "select 1 from RDB$DATABASE where cast(:_FE as date) is not null", {}, nullptr, false, 0);
    // The current date was fixed while preparing, so the clock can be released before the check.
    ResetClock();
    EXPECT_EQ(q->Params().ByName("$FE0").GetAsDateTime(), D(2030, 6, 2));
}

TEST_F(PrepareQueryTest, PositionalAndNamedValues) {
    TStringList named;
    // The key is in capitals and the statement says codLote: names match regardless of case.
    named.Add("CODLOTE=L1");
    PrepareQuery(q, "select 1 from RDB$DATABASE where :_0 = 10 and :_1 = 'A' and cast(:codLote as varchar(10)) = 'L1'",
                 {Variant(10), Variant(std::string("A"))}, &named, false, 0);
    EXPECT_EQ(q->Params().ByName("_0").GetAsLong(), 10);
    EXPECT_EQ(q->Params().ByName("_1").GetAsString(), "A");
    EXPECT_EQ(q->Params().ByName("codLote").GetAsString(), "L1");
    q->Open();
    EXPECT_FALSE(q->Eof());
    q->Close();
}

TEST_F(PrepareQueryTest, MissingValues) {
    const std::string sql = "select 1 from RDB$DATABASE where :_0 = 10 and :_1 = 'A'";
    try {
        PrepareQuery(q, sql, {Variant(10)}, nullptr, false, 0);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "No hay valor para el parametro '_1' en el sql '" + sql + "'");
    }
    // With the check skipped the parameter stays null.
    PrepareQuery(q, sql, {Variant(10)}, nullptr, true, 0);
    EXPECT_TRUE(q->Params().ByName("_1").IsNull());

    const std::string named = "select 1 from RDB$DATABASE where cast(:codLote as varchar(5)) = :_FE(1)";
    try {
        PrepareQuery(q, named, {}, nullptr, false, EncodeDate(2024, 1, 1));
        ADD_FAILURE();
    } catch (const Exception& e) {
        // The quoted statement already contains $FE0, so macros are replaced before missing values
        // are looked for.
        EXPECT_EQ(e.Message(),
                  "No hay valor para el parametro 'CODLOTE' en el sql 'select 1 from RDB$DATABASE where "
                  "cast(:codLote as varchar(5)) = :$FE0'");
    }
    // A macro without its closing parenthesis, or with a part that is not a number, raises an
    // error and is not passed on to the server.
    EXPECT_THROW(PrepareQuery(q, "select 1 from RDB$DATABASE where :_FE(1/1 = 1", {}, nullptr, false, 0), Exception);
    EXPECT_THROW(PrepareQuery(q, "select 1 from RDB$DATABASE where :_FE(x) is null", {}, nullptr, false, 0), Exception);
}

}  // namespace
