// The SELECT grammar: which texts it accepts, the tree it builds from them,
// its stack limit and its debug trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dictionary/dictestutil.h"

namespace {

// Each test gets a new ParserHarness, so no tree or parser state passes from one test to the next,
// while one Connection serves the whole suite. The harness is given a raw pointer to that
// connection's transaction. It is a member of the fixture object, so it is destroyed after each
// test, well before TearDownTestSuite deletes the connection.
class SelectParserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { connection_ = new dictest::Connection(); }
    static void TearDownTestSuite() {
        delete connection_;
        connection_ = nullptr;
    }
    void SetUp() override { harness_ = std::make_unique<dictest::ParserHarness>(connection_->Tr.get()); }

    // Static because SetUpTestSuite runs before any fixture object exists, and each test builds a
    // new fixture object.
    static dictest::Connection* connection_;
    std::unique_ptr<dictest::ParserHarness> harness_;
};

dictest::Connection* SelectParserTest::connection_ = nullptr;

// Steps from a parsed expression to the query that holds the SELECT and FROM lists. For a UNION
// that query is the first branch, as UnionKeepsTheFirstQuery checks. It works just as well on the
// expression inside a WITH item or a derived table, which is how the tests below descend into
// nested queries.
TQuerySpec* Spec(TSelectExpr* e) {
    EXPECT_NE(e, nullptr);
    EXPECT_NE(e->QuerySpec, nullptr);
    return e->QuerySpec;
}

// The list hands out base object pointers, so the cast doubles as a check on the node's kind: a
// null entry or a node of another type both end as nullptr and fail the expectation.
TSelectItem* Item(TQuerySpec* q, int i) {
    auto* item = dynamic_cast<TSelectItem*>(q->SelectList->Items(i));
    EXPECT_NE(item, nullptr);
    return item;
}

// The index counts tables in text order across the whole FROM clause, because joins are flattened
// into one list (see JoinsAndDerivedTables).
TTablePrimary* From(TQuerySpec* q, int i) {
    auto* table = dynamic_cast<TTablePrimary*>(q->FromList->Items(i));
    EXPECT_NE(table, nullptr);
    return table;
}

// Turns the column behind an item into text that one EXPECT_EQ can compare. An item without a
// column, such as a literal or a sum, gives "<nil>"; a qualified column gives "T.A", an
// unqualified one just "A".
std::string Column(TSelectItem* item) {
    if (item->Value == nullptr) return "<nil>";
    return item->Value->AliasTableName.empty() ? item->Value->ColumnName
                                               : item->Value->AliasTableName + "." + item->Value->ColumnName;
}

}  // namespace

// Compares only the message that Check returns, so a case here proves that a text is accepted or
// refused and says nothing of the tree. The shape of the tree is checked by the tests that follow.
TEST_F(SelectParserTest, AcceptsAndRejects) {
    // Default-constructed, since Check returns no message for a text it accepts.
    const std::string ok;
    const std::string syntax = "syntax error";
    struct Case {
        const char* text;
        std::string expected;
    };
    // Many neighbours differ in a single detail, which pins the rule down from both sides. FIRST
    // 10 SKIP 5 passes and SKIP 5 FIRST 10 fails; a parameter after FIRST needs parentheses,
    // though SKIP takes a bare question mark; p3(1) passes and p3() fails; a parenthesised join
    // passes and a parenthesised single table fails. When the grammar changes, add both the form
    // that should pass and its nearest refused neighbour.
    const std::vector<Case> cases = {
        // statements
        {"SELECT * FROM T", ok},
        {"select A, B as X, C Y from T1 A1, T2", ok},
        {"select a from t;", ok},
        {"select a from t; select b from u", syntax},
        {"", syntax},
        {";", syntax},
        {"select a from t union select b from u union all select c from v union distinct select d from w", ok},
        {"select a from t order by 1 desc nulls last, b asc nulls first rows 1 to 10", ok},
        {"select a from t rows 5", ok},
        {"select first 10 skip 5 distinct a from t", ok},
        {"select first (1+1) skip ? all a from t", ok},
        {"select first :n a from t", syntax},
        {"select first (:n) a from t", ok},
        {"select skip 5 first 10 a from t", syntax},
        {"select a from t for update of a, b with lock", ok},
        {"select a from t for update", ok},
        {"select a from t with lock", ok},
        {"select from t", syntax},
        {"select a", syntax},
        {"select a, from t", syntax},
        {"select a b c from t", syntax},
        // names
        {"select * from date", syntax},
        {"select * from \"DATE\"", ok},
        {"select \"Value\", \"TYPE\" from t", ok},
        {"select type from t", syntax},
        {"select t.db_key, db_key, t.rdb$db_key from rdb$database t", ok},
        {"select value from t", ok},
        // WITH
        {"with x as (select a from t), y (c1, c2) as (select a, b from u) select * from x join y on x.a = y.c1", ok},
        {"with recursive r (n) as (select 1 from rdb$database union all select n + 1 from r where n < 5) select n "
         "from r",
         ok},
        {"with x as select a from t select * from x", syntax},
        // joins and derived tables
        {"select * from a join b on a.k = b.k left join c using (k)", ok},
        {"select * from a inner join b on a.k = b.k right outer join c on c.k = b.k full join d on 1 = 1", ok},
        {"select * from a left outer join b on a.k = b.k cross join c natural join d natural left join e", ok},
        {"select * from a join b join c on b.k = c.k on a.k = b.k", ok},
        {"select * from (a join b on a.k = b.k)", ok},
        {"select * from (a)", syntax},
        {"select * from a join b", syntax},
        {"select * from (select x from t) as d (y), (select 1 from rdb$database) e, (select 2 from rdb$database)", ok},
        {"select * from (with w as (select a from t) select a from w) d", ok},
        {"select * from p(1, :v, b) q, p2 as r, p3()", syntax},
        {"select * from p(1, :v, b) q, p2 as r, p3(1)", ok},
        // clauses
        {"select a, count(*) from t where a > 0 group by a having count(*) > 1 order by 2", ok},
        {"select a from t plan (t natural)", ok},
        {"select a from t plan join (t index (ix1, ix2), u order pk index (ix3))", ok},
        {"select a from t plan sort merge (sort (t natural), u natural)", ok},
        {"select a from t plan (t u natural)", ok},
        // values
        {"SELECT -A, +B, (C), (SELECT MAX(X) FROM U) FROM T", ok},
        {"SELECT A+B, A||B, A COLLATE PT_BR, CAST(A AS VARCHAR(10)), COUNT(*), 1, 'x', ?, :V FROM T", ok},
        {"select a concatenate b, a - b * c / d, -(-a) from t", ok},
        {"select a[1, 2], t.a[3] from t", ok},
        {"SELECT T.* FROM T", ok},
        {"SELECT T.*, U.* FROM T, U", ok},
        {"select 1.5, 2e10, 12.50E-3, date '2024-01-31', time '10:00', timestamp '2024-01-31 10:00', _WIN1252 'x' "
         "from t",
         ok},
        {"select null, user, current_user, current_role, current_connection, current_transaction, gdscode, "
         "sqlcode, row_count from t",
         ok},
        {"select current_date, current_time, current_time(0), current_timestamp, current_timestamp(3) from t", ok},
        {"SELECT NEXT VALUE FOR G, GEN_ID(G, 1) FROM RDB$DATABASE", ok},
        {"select next value g from rdb$database", syntax},
        // functions
        {"select count(*), count(a), count(all a), count(distinct a), sum(a), sum(distinct a), avg(all a), "
         "min(a), max(distinct a), list(a), list(distinct a, ','), list(a, ?), list(a, :sep) from t",
         ok},
        {"select count(distinct *) from t", syntax},
        {"select extract(year from a), extract(weekday from a), bit_length(a), char_length(a), "
         "character_length(a), octet_length(a) from t",
         ok},
        {"select substring(a from 2), substring(a from 2 for 3), upper(a), lower(a) from t", ok},
        {"select trim(a), trim(both from a), trim(leading 'x' from a), trim('x' from a), trim(trailing from a) "
         "from t",
         ok},
        {"SELECT PI() FROM RDB$DATABASE", ok},
        {"SELECT LEFT(A, 2), RIGHT(A, 2), abs(a), mod(a, 2), round(a, 2, 3), rand(), lpad(a, 10, '0'), "
         "hash(a), gen_uuid() FROM T",
         ok},
        {"select dateadd(a day to b), dateadd(month, 1, b), datediff(day from a to b), datediff(hour, a, b) from t",
         ok},
        {"select overlay(a placing b from 2 for 3), overlay(a placing b from 2), POSITION(A IN B) from t", ok},
        {"select position(a, b) from t", syntax},
        {"SELECT F(A, 1), G() FROM T", ok},
        // CAST and data types
        {"select cast(a as integer), cast(a as int), cast(a as bigint), cast(a as smallint), cast(a as date), "
         "cast(a as time), cast(a as timestamp) from t",
         ok},
        {"select cast(a as numeric), cast(a as numeric(10)), cast(a as decimal(10, 2)), cast(a as dec(5, -1)), "
         "cast(a as float), cast(a as float(20)), cast(a as long float), cast(a as real), "
         "cast(a as double precision) from t",
         ok},
        {"select cast(a as char), cast(a as char(10)), cast(a as character(10) character set win1252), "
         "cast(a as varchar(10)), cast(a as char varying(5)), cast(a as character varying(5)) from t",
         ok},
        {"select cast(a as nchar(3)), cast(a as national character(3)), cast(a as national char varying(3)) "
         "from t",
         ok},
        {"SELECT CAST(A AS TYPE OF D), CAST(A AS D), CAST(A AS INTEGER[1:10]), CAST(A AS CHAR(2)[-1:1, 3]) FROM T", ok},
        {"SELECT CAST(A AS BLOB SUB_TYPE TEXT SEGMENT SIZE 80 CHARACTER SET UTF8), cast(a as blob), "
         "cast(a as blob sub_type -1), cast(a as blob(80)), cast(a as blob(80, 1)), cast(a as blob(, 1)) FROM T",
         ok},
        {"select cast(a as varchar) from t", syntax},
        {"select cast(a, integer) from t", syntax},
        // CASE and its abbreviations
        {"select case a when 1 then 'x' when 2 then 'y' else 'z' end, case when a > 1 then 1 end from t", ok},
        {"select case a when 1 then 2 end, case when a is null then 1 else 2 end from t", ok},
        {"select nullif(a, 1), iif(a > 1 and b < 2, 1, 2), coalesce(a, b, c), decode(a, 1, 'x', 2, 'y'), "
         "decode(a, 1, 'x', 'z') from t",
         ok},
        {"select case a end from t", syntax},
        {"select coalesce(a) from t", syntax},
        // search conditions, every predicate kind
        {"select a from t where a = 1 and b < 2 and c > 3 and d >= 4 and e <= 5 and f !> 6 and g !< 7 and h <> 8", ok},
        {"select a from t where a = all (select b from u) and a <> all (select b from u) and a !< all (select b "
         "from u)",
         ok},
        {"SELECT A FROM T WHERE X = ANY (SELECT Y FROM U)", syntax},
        {"select a from t where a is distinct from b or a is not distinct from b", ok},
        {"select a from t where a between 1 and 2 and a not between b + 1 and c * 2", ok},
        {"select a from t where a like 'x%' or a not like 'y%' or a like 'z' escape '\\' or a not like 'w' escape "
         "'!'",
         ok},
        {"select a from t where a in (1, 2, 3) and a not in (select b from u) and a in ((select b from u))", ok},
        {"select a from t where a is null and b is not null", ok},
        {"select a from t where exists (select 1 from u) and not exists (select 1 from u where u.k = t.k)", ok},
        {"select a from t where singular (select 1 from u)", ok},
        {"select a from t where a containing 'x' and a not containing 'y'", ok},
        {"select a from t where a starting 'x' or a starting with 'y' or a not starting 'z' or a not starting with "
         "'w'",
         ok},
        {"select a from t where inserting or updating or deleting", ok},
        {"select a from t where not a = 1 or b = 2 and c = 3", ok},
        {"select a from t where (a = 1 or b = 2) and ((c = 3))", ok},
        {"select a from t where (a) = 1 and (select max(b) from u) > 0", ok},
        {"select a from t where a", syntax},
        {"select a from t where a = ", syntax},
        {"select a from t where a != 1", syntax},
        {"select a from t where a between 1", syntax},
        {"select a from t where a in ()", syntax},
        {"select a from t -- comment\n where b = 1", syntax},
        {"select a /* comment */ from t /* trailing", ok},
        // lexical leftovers the grammar has no use for
        {"select a from t where a = 'unterminated", syntax},
        {"select $a from t", syntax},
    };
    for (const auto& c : cases) {
        // Puts the SQL text into the failure message; without it a mismatch would show two
        // messages and not which of the cases produced them.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(harness_->Check(c.text), c.expected);
    }
    // A NUL ends the text.
    EXPECT_EQ(harness_->Check(std::string("select a from t\0 where garbage ((", 33)), ok);
}

TEST_F(SelectParserTest, StarAndSelectList) {
    TQuerySpec* q = Spec(harness_->Parse("SELECT * FROM T"));
    // A bare star is stored as a missing list, not as an item. Code that walks SelectList has to
    // test for nullptr first, and must read it as "all columns", not as "no columns".
    EXPECT_EQ(q->SelectList, nullptr);
    // ASSERT and not EXPECT, because the next line indexes the list and must not run on an empty
    // one.
    ASSERT_EQ(q->FromList->Count(), 1);
    TTablePrimary* t = From(q, 0);
    EXPECT_EQ(t->TableName, "T");
    EXPECT_EQ(t->CorrelationName, "");
    // These two null pointers are what marks an ordinary table: a procedure call with arguments
    // has a ProcParamList, and a derived table has a SelectExpr.
    EXPECT_EQ(t->ProcParamList, nullptr);
    EXPECT_EQ(t->SelectExpr, nullptr);

    // The next Parse frees the tree before it (see ReinitFreesThePreviousTree), so q is fetched
    // again here and t must not be used past this point.
    q = Spec(harness_->Parse("select A, B as X, C Y, \"MixEd\" from T1 A1, T2"));
    ASSERT_EQ(q->SelectList->Count(), 4);
    EXPECT_EQ(Column(Item(q, 0)), "A");
    EXPECT_EQ(Item(q, 0)->AliasName, "");
    EXPECT_EQ(Column(Item(q, 1)), "B");
    EXPECT_EQ(Item(q, 1)->AliasName, "X");
    EXPECT_EQ(Column(Item(q, 2)), "C");
    EXPECT_EQ(Item(q, 2)->AliasName, "Y");
    // A quoted name keeps its mixed case and loses its quotes.
    EXPECT_EQ(Column(Item(q, 3)), "MixEd");
    ASSERT_EQ(q->FromList->Count(), 2);
    EXPECT_EQ(From(q, 0)->TableName, "T1");
    EXPECT_EQ(From(q, 0)->CorrelationName, "A1");
    EXPECT_EQ(From(q, 1)->TableName, "T2");

    // Eight items that differ in whether a single column can be found behind them, which decides
    // whether Value is set.
    q = Spec(harness_->Parse("SELECT T.*, -A, +B, (C), (SELECT MAX(X) FROM U), A+B, 'x', :V FROM T"));
    ASSERT_EQ(q->SelectList->Count(), 8);
    EXPECT_EQ(Item(q, 0)->Value->AliasTableName, "T");
    // Unlike the bare star, T.* is an item of the list: the qualifier is kept and the column name
    // stays empty. That empty name is how the two can be told from a plain column.
    EXPECT_EQ(Item(q, 0)->Value->ColumnName, "");
    // A sign or a pair of parentheses does not hide the column: -A, +B and (C) give the same Value
    // as A, B and C would.
    EXPECT_EQ(Column(Item(q, 1)), "A");
    EXPECT_EQ(Column(Item(q, 2)), "B");
    EXPECT_EQ(Column(Item(q, 3)), "C");
    // The subquery, the sum, the literal and the parameter have no column of their own. They still
    // take a place in the list, so an item's index stays equal to its position in the SELECT list.
    for (int i = 4; i < 8; ++i) EXPECT_EQ(Item(q, i)->Value, nullptr) << i;
}

TEST_F(SelectParserTest, UnionKeepsTheFirstQuery) {
    TQuerySpec* q = Spec(harness_->Parse("SELECT A FROM T UNION SELECT B FROM U ORDER BY 1"));
    ASSERT_EQ(q->SelectList->Count(), 1);
    EXPECT_EQ(Column(Item(q, 0)), "A");
    // One entry shows that U, the table of the second branch, was not merged into the list of the
    // first.
    ASSERT_EQ(q->FromList->Count(), 1);
    EXPECT_EQ(From(q, 0)->TableName, "T");
}

// Runs the same text with and without RECURSIVE and expects the same tree, so the keyword changes
// nothing that is checked here.
TEST_F(SelectParserTest, WithList) {
    for (const char* prefix : {"WITH", "WITH RECURSIVE"}) {
        SCOPED_TRACE(prefix);
        TSelectExpr* e = harness_->Parse(std::string(prefix) +
                                         " X AS (SELECT A FROM T), Y (C1, C2) AS (SELECT A, B FROM U) SELECT * FROM Y");
        ASSERT_NE(e->WithList, nullptr);
        ASSERT_EQ(e->WithList->Count(), 2);
        auto* x = dynamic_cast<TWithItem*>(e->WithList->Items(0));
        auto* y = dynamic_cast<TWithItem*>(e->WithList->Items(1));
        // Both casts are checked before either pointer is used; the rest of the body relies on
        // them.
        ASSERT_TRUE(x && y);
        EXPECT_EQ(x->AliasName, "X");
        // An item written without a column list has a null list, not an empty one.
        EXPECT_EQ(x->DerivedColumnList, nullptr);
        ASSERT_NE(x->SelectExpr, nullptr);
        // Each WITH item carries a complete expression of its own, so the same helpers open it as
        // open the outer query.
        EXPECT_EQ(From(Spec(x->SelectExpr), 0)->TableName, "T");
        EXPECT_EQ(y->AliasName, "Y");
        ASSERT_NE(y->DerivedColumnList, nullptr);
        ASSERT_EQ(y->DerivedColumnList->Count(), 2);
        auto* c2 = dynamic_cast<TSelectItem*>(y->DerivedColumnList->Items(1));
        ASSERT_NE(c2, nullptr);
        // Names in a WITH column list reuse TSelectItem: the name sits in AliasName and there is
        // no value behind it. Code that handles select items must therefore not take a null Value
        // here for an expression.
        EXPECT_EQ(c2->Value, nullptr);
        EXPECT_EQ(c2->AliasName, "C2");
        // Tables of the WITH items are not in the outer FROM list.
        ASSERT_EQ(Spec(e)->FromList->Count(), 1);
        EXPECT_EQ(From(Spec(e), 0)->TableName, "Y");
    }
}

// Checks that FROM becomes one flat list in text order. Join kinds, ON conditions and USING
// columns leave no entries in it, and only a derived table opens a further level.
TEST_F(SelectParserTest, JoinsAndDerivedTables) {
    // Three tables come from the first join chain and two from the part after the comma, so the
    // list has 3 + 2 = 5 entries and does not show where the comma stood.
    TQuerySpec* q = Spec(harness_->Parse("SELECT * FROM A JOIN B ON A.K = B.K LEFT JOIN C USING (K), D CROSS JOIN E"));
    ASSERT_EQ(q->FromList->Count(), 5);
    const char* names[] = {"A", "B", "C", "D", "E"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(From(q, i)->TableName, names[i]);

    q = Spec(harness_->Parse("SELECT * FROM (A JOIN B ON A.K = B.K)"));
    // Parentheses around a join add no level: A and B are listed as if written without them.
    ASSERT_EQ(q->FromList->Count(), 2);
    EXPECT_EQ(From(q, 0)->TableName, "A");
    EXPECT_EQ(From(q, 1)->TableName, "B");

    // The first ON closes the inner join of B and C, the second the outer join with A. The tables
    // still come out as A, B, C, because the order follows the text and not the nesting.
    q = Spec(harness_->Parse("SELECT * FROM A JOIN B JOIN C ON B.K = C.K ON A.K = B.K"));
    ASSERT_EQ(q->FromList->Count(), 3);
    EXPECT_EQ(From(q, 2)->TableName, "C");

    q = Spec(harness_->Parse("SELECT * FROM (SELECT X FROM T) AS D (Y)"));
    ASSERT_EQ(q->FromList->Count(), 1);
    TTablePrimary* d = From(q, 0);
    ASSERT_NE(d->SelectExpr, nullptr);
    // T can be reached only through the derived table's own expression; the outer list holds the
    // single entry D.
    EXPECT_EQ(From(Spec(d->SelectExpr), 0)->TableName, "T");
    // A derived table has no table name. Its alias is in CorrelationName, so an empty TableName
    // together with a set SelectExpr identifies it.
    EXPECT_EQ(d->TableName, "");
    EXPECT_EQ(d->CorrelationName, "D");
    ASSERT_NE(d->ColumnList, nullptr);
    EXPECT_EQ(d->ColumnList->Count(), 1);
}

// The argument list has one entry for each argument, null where the argument is neither a
// variable, a column nor a subquery. Keeping those nulls matters: the index is what ties an
// argument to its parameter.
TEST_F(SelectParserTest, ProcedureArguments) {
    TQuerySpec* q = Spec(harness_->Parse("SELECT * FROM P(1, :V, B, (SELECT X FROM U), A + B, T.C) Q"));
    TTablePrimary* p = From(q, 0);
    EXPECT_EQ(p->TableName, "P");
    EXPECT_EQ(p->CorrelationName, "Q");
    ASSERT_NE(p->ProcParamList, nullptr);
    ASSERT_EQ(p->ProcParamList->Count(), 6);
    // The literal 1 holds its place as nullptr; dropping it would move :V to index 0.
    EXPECT_EQ(p->ProcParamList->Items(0), nullptr);
    auto* v = dynamic_cast<TVariable*>(p->ProcParamList->Items(1));
    ASSERT_NE(v, nullptr);
    // The name is stored without its colon.
    EXPECT_EQ(v->VariableName, "V");
    auto* b = dynamic_cast<TColumnName*>(p->ProcParamList->Items(2));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ColumnName, "B");
    EXPECT_NE(dynamic_cast<TSelectExpr*>(p->ProcParamList->Items(3)), nullptr);
    // A + B names two columns and so has no single object to offer; like the literal it is a null
    // entry.
    EXPECT_EQ(p->ProcParamList->Items(4), nullptr);
    auto* c = dynamic_cast<TColumnName*>(p->ProcParamList->Items(5));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->AliasTableName, "T");

    q = Spec(harness_->Parse("SELECT * FROM P"));
    // Without parentheses there is no list at all, which differs from a list of null entries.
    EXPECT_EQ(From(q, 0)->ProcParamList, nullptr);
}

// Checks the last depth that fits and the first that does not, so a change in how many states a
// parenthesis takes, or in the rules around it, shows up here.
TEST_F(SelectParserTest, NestingLimit) {
    // 1017 parentheses fill the 1024 states of the stack; one more overflows.
    auto nested = [](int n) {
        std::string text = "select ";
        // A line break follows each 1000th parenthesis. For n = 5000 that is after indexes 999,
        // 1999, 2999, 3999 and 4999, and the same on the closing side, so no line comes near the
        // 8192 characters at which the lexer gives up and the stack limit is what gets tested.
        for (int i = 0; i < n; ++i) text += i % 1000 == 999 ? "(\n" : "(";
        text += "a";
        for (int i = 0; i < n; ++i) text += i % 1000 == 999 ? ")\n" : ")";
        return text + " from t";
    };
    EXPECT_EQ(harness_->Check(nested(1017)), "");
    EXPECT_EQ(harness_->Check(nested(1018)), "yyparse stack overflow");
    // Far beyond the limit the message is the same as for one parenthesis too many.
    EXPECT_EQ(harness_->Check(nested(5000)), "yyparse stack overflow");
    // The parser is usable again afterwards.
    EXPECT_EQ(harness_->Check("select a from t"), "");
}

TEST_F(SelectParserTest, ReinitFreesThePreviousTree) {
    harness_->Parse("select a, b, c from t, u, v where x in (select y from w)");
    // Taken as a number before the next Parse, since that call changes the master list.
    const int built = harness_->Parser().MasterList.Count();
    // A lower bound, not the exact count, so the test does not depend on how many helper objects a
    // rule creates.
    EXPECT_GT(built, 10);
    harness_->Parse("select a from t");
    // The second text is much smaller. If the first tree were still held, the count would have
    // grown past built instead of falling below it.
    EXPECT_LT(harness_->Parser().MasterList.Count(), built);
    // A failed parse keeps its objects until the next text, and the root of
    // the failed text is not offered.
    EXPECT_EQ(harness_->Check("select a, b from t where ("), "syntax error");
    EXPECT_GT(harness_->Parser().MasterList.Count(), 0);
    // With the root null, a caller cannot pick up a half-built tree, although the objects of the
    // failed text are still in the master list.
    EXPECT_EQ(harness_->Parser().SelectExpr, nullptr);
}

// A lexer error reaches the caller with its own message and is not turned into "syntax error". The
// first text has a single name of 300 letters, the second is valid SQL followed by 9000 spaces, so
// length alone makes them fail.
TEST_F(SelectParserTest, LexerFailuresPassThrough) {
    EXPECT_EQ(harness_->Check("select " + std::string(300, 'a') + " from t"), "LexLib: yytext overflow");
    EXPECT_EQ(harness_->Check("select a from t\n" + std::string(9000, ' ')),
              "LexLib: input string exceeds max_chars (8192)");
}

TEST_F(SelectParserTest, DebugTraceLabels) {
    // Set up before the flag goes on and kept until after the second text, so that it sees both
    // what the flag lets through and what it holds back.
    dictest::TraceCapture capture(tlTrace);
    // The flag is a global, not part of the harness. Left on, it would make later tests write
    // trace lines too.
    ParserSelectDebug = true;
    harness_->Check("select a from t where a is distinct from b and a = 1");
    ParserSelectDebug = false;
    harness_->Check("select b from u");
    const std::string text = capture.Text();
    // Gives the position of a label's first appearance, or npos. The prefix is part of the search,
    // so a label is found only at the start of a parser trace message.
    const auto at = [&](const char* label) { return text.find(std::string("ParserSelect: ") + label); };
    EXPECT_NE(at("value.column_name"), std::string::npos);
    EXPECT_NE(at("comparison_predicate.KW_EQL"), std::string::npos);
    EXPECT_NE(at("search_condition.KW_AND"), std::string::npos);
    EXPECT_NE(at("select_expr"), std::string::npos);
    // The parser works bottom-up: the rule for a column is completed, and traced, before the query
    // that contains it.
    EXPECT_LT(at("value.column_name"), at("query_spec"));
    // The text does use IS DISTINCT FROM, yet this label is expected to be absent. The trace is
    // not a full list of the rules applied.
    EXPECT_EQ(at("predicate.distinct_predicate"), std::string::npos);
    // Off again: the second text wrote nothing.
    EXPECT_EQ(text.find("ParserSelect: ", text.rfind("select_expr") + 1), std::string::npos);
}
