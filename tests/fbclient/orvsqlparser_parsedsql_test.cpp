// The clause model of SQL statements: splitting a SELECT into its clauses, and
// the named WHERE conditions and ORDER BY items that regenerate its text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fbclient/orvsqlparser.h"

namespace {

std::string Text(const TOrvParsedSQLBase* clause) { return clause ? clause->Sql() : "<none>"; }

struct SplitCase {
    // Becomes the end of the test's name, so it may hold letters, digits and underscores and must
    // be unique within its table.
    const char* name;
    std::string sql;
    // Clause texts: WITH, SELECT, FROM, WHERE, GROUP BY, HAVING, PLAN, ORDER BY, ROWS.
    std::vector<std::string> clauses;
    std::vector<std::string> unions;  // texts of the UNION parts
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the struct. Failures then show the case's name instead of a dump of its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SelectSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SelectSplit, FindsTheClauses) {
    const SplitCase& c = GetParam();
    // Errors in the text are raised here as EOrvParser, so a case in this table must be one that
    // parses.
    auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, c.sql);
    TOrvParsedSQLSelect* s = parsed->SelectSql();
    ASSERT_NE(s, nullptr) << c.sql;
    // For a SELECT the general object and the typed one are the same instance.
    EXPECT_EQ(parsed->SqlObject(), s);
    // The order must match the one given at SplitCase::clauses, since the lists are compared
    // position by position.
    std::vector<std::string> got{Text(s->CTE),    Text(s->Select), Text(s->From),    Text(s->Where), Text(s->GroupBy),
                                 Text(s->Having), Text(s->Plan),   Text(s->OrderBy), Text(s->Rows)};
    EXPECT_EQ(got, c.clauses) << c.sql;
    std::vector<std::string> unions;
    for (auto* part : s->Unions) unions.push_back(part->Sql());
    // Each part's text begins with its UNION keyword. The first SELECT is not in the list; its
    // clauses are the ones compared above.
    EXPECT_EQ(unions, c.unions);
    EXPECT_EQ(s->UnionCount(), static_cast<int>(c.unions.size()));
    // Splitting alone does not count as a change.
    EXPECT_FALSE(parsed->Modified());
}

// Must stay equal to what Text() returns for a null clause, because the expected lists use it for
// clauses that are absent.
const std::string N = "<none>";

// Blanks between clauses belong to neither neighbour, but a line comment keeps its line end: "from
// t -- where y\n". Comments before the statement are in no clause. A keyword starts a clause just
// at the outer level and in the usual order, so in "order by a where b = 1" the late WHERE stays
// part of the ORDER BY text. An ORDER BY after a union belongs to the whole statement: "SELECT a
// FROM t UNION ALL SELECT b FROM u ORDER BY 1" has it on the main object, while the part ends at
// "FROM u".
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectSplit,
    ::testing::Values(
        SplitCase{"Minimal", "select 1 from rdb$database", {N, "select 1", "from rdb$database", N, N, N, N, N, N}, {}},
        SplitCase{"AllClauses",
                  "select a, count(*) from t where b = 2 group by a having count(*) > 1 plan (t natural) "
                  "order by a desc rows 1 to 10",
                  {N, "select a, count(*)", "from t", "where b = 2", "group by a", "having count(*) > 1",
                   "plan (t natural)", "order by a desc", "rows 1 to 10"},
                  {}},
        SplitCase{"KeywordsInBracketsDoNotSplit",
                  "select extract(year from d), (select max(x) from u where u.id = t.id order by 1) m, "
                  "substring(s from 2 for 3) from t where x in (select y from v group by y)",
                  {N,
                   "select extract(year from d), (select max(x) from u where u.id = t.id order by 1) m, "
                   "substring(s from 2 for 3)",
                   "from t", "where x in (select y from v group by y)", N, N, N, N, N},
                  {}},
        SplitCase{"NestedBrackets",
                  "select ((a + (b))) from ((t)) where ((c = (1)))",
                  {N, "select ((a + (b)))", "from ((t))", "where ((c = (1)))", N, N, N, N, N},
                  {}},
        // Keywords inside string literals, quoted names and comments are no keywords.
        SplitCase{"KeywordsInLiteralsAndQuotedNames",
                  "select 'FROM' as f, \"WHERE\", \"ORDER\" from t where x = 'ORDER BY' and \"GROUP\" = 1",
                  {N, "select 'FROM' as f, \"WHERE\", \"ORDER\"", "from t", "where x = 'ORDER BY' and \"GROUP\" = 1", N,
                   N, N, N, N},
                  {}},
        SplitCase{"KeywordsInComments",
                  "select a /* from x */ from t -- where y\n where z = 1",
                  {N, "select a /* from x */", "from t -- where y\n", "where z = 1", N, N, N, N, N},
                  {}},
        SplitCase{"LowerAndMixedCase",
                  "Select A From T Order  By A",
                  {N, "Select A", "From T", N, N, N, N, "Order  By A", N},
                  {}},
        SplitCase{"UnionAll",
                  "SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1",
                  {N, "SELECT a", "FROM t", N, N, N, N, "ORDER BY 1", N},
                  {"UNION ALL SELECT b FROM u"}},
        SplitCase{"UnionsWithWhere",
                  "select a from t where a > 1 union select b from u where b < 2 union distinct select c from v",
                  {N, "select a", "from t", "where a > 1", N, N, N, N, N},
                  {"union select b from u where b < 2", "union distinct select c from v"}},
        SplitCase{"With",
                  "with recursive x (n) as (select 1 from rdb$database union all select n + 1 from x where n < 5) "
                  "select n from x where n > 2",
                  {"with recursive x (n) as (select 1 from rdb$database union all select n + 1 from x where n < 5)",
                   "select n", "from x", "where n > 2", N, N, N, N, N},
                  {}},
        SplitCase{"TrailingSemicolonBelongsToLastClause",
                  "select a from t;",
                  {N, "select a", "from t;", N, N, N, N, N, N},
                  {}},
        SplitCase{"LeadingComments",
                  "/* report */ -- header\nselect a from t",
                  {N, "select a", "from t", N, N, N, N, N, N},
                  {}},
        SplitCase{"OutOfOrderKeywordIsNotAClause",
                  "select a from t order by a where b = 1",
                  {N, "select a", "from t", N, N, N, N, "order by a where b = 1", N},
                  {}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(ParsedSql, UnionPartsKnowHowTheyBegan) {
    auto parsed =
        TOrvParsedSQL::CreateFromSql(nullptr, "select a from t union all select b from u union select c from v");
    auto* s = parsed->SelectSql();
    // Three SELECTs joined by two unions: the first is the main object and the other two are its
    // parts.
    ASSERT_EQ(s->UnionCount(), 2);
    // The flags describe how a part was joined to what stands before it. The main SELECT follows
    // nothing, so its flag is false.
    EXPECT_FALSE(s->UnionSelect);
    EXPECT_TRUE(s->Unions[0]->UnionSelect);
    // "union all" sets both flags, while the plain "union" of the second part sets UnionSelect
    // alone.
    EXPECT_TRUE(s->Unions[0]->UnionAll);
    // A part is split into clauses like the main statement; the UNION keyword is not included in
    // its SELECT clause.
    EXPECT_EQ(Text(s->Unions[0]->Select), "select b");
    EXPECT_EQ(Text(s->Unions[0]->From), "from u");
    EXPECT_TRUE(s->Unions[1]->UnionSelect);
    EXPECT_FALSE(s->Unions[1]->UnionAll);
}

struct NotAnalysedCase {
    const char* name;
    std::string sql;
};

void PrintTo(const NotAnalysedCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the parameter type; it gives this table a suite of its own.
class NotAnalysed : public ::testing::TestWithParam<NotAnalysedCase> {};

// Statements that do not begin with SELECT or WITH keep their text and take no
// modifiers; the modifier says so instead of pretending to have applied.
TEST_P(NotAnalysed, RefusesModifiers) {
    auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, GetParam().sql);
    // A null SelectSql() is the sign that the text was not analysed. Callers have to check it
    // before they reach for a clause.
    EXPECT_EQ(parsed->SelectSql(), nullptr);
    // Filled beforehand so that the check below proves that a refusal also empties the output
    // argument and leaves no value of an earlier call in it.
    std::string old = "stale";
    EXPECT_FALSE(parsed->SetModifier(0, "USR", "x = 1", false, old));
    EXPECT_EQ(old, "");
    EXPECT_FALSE(parsed->SetModifier(1, "ORD", "a", true, old));
    EXPECT_FALSE(parsed->Modified());
    // The text comes back character for character, without the tidying of blanks that analysed
    // statements get.
    EXPECT_EQ(parsed->ModSql(), GetParam().sql);
}

// What decides is the first token that is not a comment. An opening bracket, the quoted name
// "SELECT" and the string 'SELECT' are not the keyword, and a text made up of comments has no such
// token. Empty text is accepted as well and raises no error.
INSTANTIATE_TEST_SUITE_P(Cases, NotAnalysed,
                         ::testing::Values(NotAnalysedCase{"Empty", ""},
                                           NotAnalysedCase{"Update", "update t set a = 1 where b = 2"},
                                           NotAnalysedCase{"Procedure", "execute procedure p(1)"},
                                           NotAnalysedCase{"Bracketed", "(select a from t)"},
                                           NotAnalysedCase{"QuotedSelect", "\"SELECT\" a from t"},
                                           NotAnalysedCase{"StringSelect", "'SELECT' a from t"},
                                           NotAnalysedCase{"OnlyComments", "/* select a from t */ -- x"}),
                         [](const ::testing::TestParamInfo<NotAnalysedCase>& info) {
                             // Without this function the tests would be numbered, and a new case
                             // in the middle would rename those after it.
                             return std::string(info.param.name);
                         });

TEST(ParsedSql, EmptyTextHasNoTokens) {
    auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, "");
    EXPECT_EQ(parsed->TokenList()->Count(), 0);
    // With no tokens there is no first index, which is shown as -1, not as 0.
    EXPECT_EQ(parsed->TokenFrom(), -1);
    EXPECT_EQ(parsed->ModSql(), "");
}

TEST(ParsedSql, SplitAndTokenizeErrors) {
    struct Case {
        // A text that must fail, either while it is cut into tokens or while its clauses are
        // looked for.
        std::string sql;
        std::string message;
    };
    // The message quotes the part at fault, not always the whole text: for "select a from t union
    // all" it is just "union all", because the first SELECT is complete. In the WITH case the
    // SELECT inside the brackets does not count as the main one. The last case fails earlier, when
    // no token matches the character "|", so its message has a different form.
    const Case cases[] = {
        {"select a", "TOrvParsedSQLSelect.Analyze error: No select tables found in \"select a\""},
        {"with x as (select 1 from rdb$database) from x",
         "TOrvParsedSQLSelect.Analyze error: No select fields found in \"with x as (select 1 from rdb$database) from "
         "x\""},
        {"select a from t union all", "TOrvParsedSQLSelect.Analyze error: No select fields found in \"union all\""},
        // The FROM inside the string does not count.
        {"select 'from t'", "TOrvParsedSQLSelect.Analyze error: No select tables found in \"select 'from t'\""},
        {"select a from t where b = |", "No matching token found for substring \"|\""},
    };
    for (const Case& c : cases) {
        try {
            // The result is dropped on purpose; reaching the next line means that the expected
            // error did not come.
            TOrvParsedSQL::CreateFromSql(nullptr, c.sql);
            ADD_FAILURE() << "no error for " << c.sql;
        } catch (const EOrvParser& e) { EXPECT_EQ(std::string(e.what()), c.message) << c.sql; }
    }
}

TEST(ParsedSql, UnmodifiedTextIsRegeneratedClauseByClause) {
    const std::string sql = "select a,\n  b  from t  where (x = 1)\norder by a";
    auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, sql);
    // Blanks inside a clause are kept, including the line break after "a,". The gaps between
    // clauses become one space each: the two blanks before "from" and before "where", and the line
    // break before "order by".
    EXPECT_EQ(parsed->ModSql(), "select a,\n  b from t where (x = 1) order by a");
    auto u = TOrvParsedSQL::CreateFromSql(nullptr, "SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1");
    // The final ORDER BY is held by the main object but has to be written after the union part,
    // otherwise the statement would change its meaning.
    EXPECT_EQ(u->ModSql(), "SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1");
}

struct ModStep {
    // 0 stands for a WHERE condition and 1 for an ORDER BY item; other kinds are refused.
    int kind;
    std::string name;
    // An empty value removes the entry of that name; removing a name that is not there is accepted
    // too.
    std::string value;
    // When set, the statement's own clause and the entries under other names give way to this
    // value.
    bool replace;
    // The value this name had before the step, or empty if it had none. It is what a caller needs
    // to undo the step.
    std::string expectedOld;
};

struct ModCase {
    const char* name;
    std::string sql;
    // Applied in this order to one parsed statement, so later steps see the result of earlier
    // ones.
    std::vector<ModStep> steps;
    std::string expected;
    // True by default; a case sets it to false when its steps leave no modifier in force.
    bool modified = true;
};

void PrintTo(const ModCase& c, std::ostream* os) { *os << c.name; }

// Each parameter is a whole sequence of steps, checked step by step and then by its final text.
class Modifiers : public ::testing::TestWithParam<ModCase> {};

TEST_P(Modifiers, RegenerateTheText) {
    const ModCase& c = GetParam();
    auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, c.sql);
    for (const ModStep& st : c.steps) {
        // Set anew for each step, so a value left over from the step before cannot pass for the
        // right answer.
        std::string old = "stale";
        EXPECT_TRUE(parsed->SetModifier(st.kind, st.name, st.value, st.replace, old)) << st.name;
        // In UndoWithTheOldValue the steps p, q, p return "", "p" and "q": setting the returned
        // value again restores the state before a step.
        EXPECT_EQ(old, st.expectedOld) << st.name << "=" << st.value;
    }
    // Modified() tells whether modifiers are in force, not whether the text differs. Replacing
    // with an empty value gives the original text back and still counts as modified, whereas
    // adding and then removing a condition does not.
    EXPECT_EQ(parsed->Modified(), c.modified);
    // Clauses without a modifier keep their wording, and a changed WHERE is written anew in
    // capitals. A clause ending in a line comment gets a line break first, since "from t -- note
    // WHERE (x = 1)" would lose the condition in the comment.
    EXPECT_EQ(parsed->ModSql(), c.expected);
}

// Each added condition gets brackets, and so does the statement's own one, so that an OR inside
// cannot change how they combine. With "where c" and the conditions p and q the result is "WHERE
// (c) AND ((p) AND (q))"; without a WHERE it is "(p) AND (q)". Added sort items follow the
// existing ones after a comma. In a union the condition goes to the first SELECT and the sort item
// to the end of the whole: "ORDER BY 1,2". UNION DISTINCT is written back as plain UNION once the
// text is modified, which means the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, Modifiers,
    ::testing::Values(ModCase{"ConditionWithoutWhere",
                              "select a from t",
                              {{0, "F", "x = 1", false, ""}},
                              "select a from t WHERE (x = 1)"},
                      ModCase{"ConditionWithWhere",
                              "select a from t where b = 2 order by a",
                              {{0, "F", "x = 1", false, ""}},
                              "select a from t WHERE (b = 2) AND ((x = 1)) order by a"},
                      ModCase{"ConditionAndOrderItem",
                              "select a from t where b = 2 order by a",
                              {{0, "F", "x = 1", false, ""}, {1, "O", "c desc", false, ""}},
                              "select a from t WHERE (b = 2) AND ((x = 1)) order by a,c desc"},
                      ModCase{"ReplacedOrderItem",
                              "select a from t where b = 2 order by a",
                              {{0, "F", "x = 1", false, ""}, {1, "O", "c desc", true, ""}},
                              "select a from t WHERE (b = 2) AND ((x = 1)) ORDER BY c desc"},
                      ModCase{"OrderItemWithoutOrderBy",
                              "select a from t where b = 2",
                              {{1, "O", "a", false, ""}},
                              "select a from t where b = 2 ORDER BY a"},
                      ModCase{"TwoConditions",
                              "select a from t",
                              {{0, "A", "p = 1", false, ""}, {0, "B", "q = 2", false, ""}},
                              "select a from t WHERE (p = 1) AND (q = 2)"},
                      ModCase{"TwoConditionsAndExistingWhere",
                              "select a from t where c",
                              {{0, "A", "p", false, ""}, {0, "B", "q", false, ""}},
                              "select a from t WHERE (c) AND ((p) AND (q))"},
                      ModCase{"ConditionBeforeGroupBy",
                              "select a, count(*) from t group by a having count(*) > 1",
                              {{0, "F", "a > 0", false, ""}},
                              "select a, count(*) from t WHERE (a > 0) group by a having count(*) > 1"},
                      ModCase{"ValueChangeKeepsPlace",
                              "select a from t",
                              {{0, "A", "p", false, ""}, {0, "B", "q", false, ""}, {0, "a", "r", false, "p"}},
                              "select a from t WHERE (r) AND (q)"},
                      ModCase{"EmptyValueRemoves",
                              "select a from t",
                              {{0, "A", "p", false, ""}, {0, "B", "q", false, ""}, {0, "A", "", false, "p"}},
                              "select a from t WHERE (q)"},
                      ModCase{"RemovingTheLastConditionRestoresTheText",
                              "select a from t where b = 1",
                              {{0, "A", "p", false, ""}, {0, "A", "", false, "p"}},
                              "select a from t where b = 1",
                              false},
                      ModCase{"RemovingAnUnknownNameChangesNothing",
                              "select a from t",
                              {{0, "A", "", false, ""}},
                              "select a from t",
                              false},
                      // Replace drops the other names and the statement's own condition.
                      ModCase{"ReplaceCondition",
                              "select a from t where b = 1",
                              {{0, "A", "p", false, ""}, {0, "B", "q", true, ""}},
                              "select a from t WHERE (q)"},
                      ModCase{"ReplaceWithEmptyValueStaysModified",
                              "select a from t where b = 1",
                              {{0, "A", "", true, ""}},
                              "select a from t where b = 1",
                              true},
                      ModCase{"UndoWithTheOldValue",
                              "select a from t",
                              {{0, "A", "p", false, ""}, {0, "A", "q", false, "p"}, {0, "A", "p", false, "q"}},
                              "select a from t WHERE (p)"},
                      ModCase{"UnionConditionOnFirstSelectOrderOnWhole",
                              "SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1",
                              {{0, "F", "a > 0", false, ""}, {1, "O", "2", false, ""}},
                              "SELECT a FROM t WHERE (a > 0) UNION ALL SELECT b FROM u ORDER BY 1,2"},
                      ModCase{"UnionDistinctIsWrittenAsUnion",
                              "select a from t union distinct select b from u",
                              {{0, "F", "a > 0", false, ""}},
                              "select a from t WHERE (a > 0) UNION select b from u"},
                      ModCase{"WithStatement",
                              "with x as (select a from t where c = 1) select a from x",
                              {{0, "F", "a > 0", false, ""}},
                              "with x as (select a from t where c = 1) select a from x WHERE (a > 0)"},
                      ModCase{"KeywordInsideStringIsNoClause",
                              "select a from t where s = 'x order by y'",
                              {{1, "O", "a", false, ""}},
                              "select a from t where s = 'x order by y' ORDER BY a"},
                      ModCase{"QuotedNameIsNoClause",
                              "select \"WHERE\" from t",
                              {{0, "F", "x = 1", false, ""}},
                              "select \"WHERE\" from t WHERE (x = 1)"},
                      // A line comment at the very end must not swallow the added text.
                      ModCase{"TrailingLineComment",
                              "select a from t -- note",
                              {{0, "F", "x = 1", false, ""}},
                              "select a from t -- note\n WHERE (x = 1)"},
                      ModCase{"WhereEndingInLineComment",
                              "select a from t where b = 2 -- note",
                              {{0, "F", "x = 1", false, ""}},
                              "select a from t WHERE (b = 2 -- note\n) AND ((x = 1))"},
                      ModCase{"LeadingCommentsKept",
                              "/* report */\n-- header\nselect a from t",
                              {{0, "F", "x = 1", false, ""}},
                              "/* report */\n-- header\nselect a from t WHERE (x = 1)"},
                      ModCase{"NonAsciiValues",
                              "select a from t",
                              {{0, "F", "n = 'año €'", false, ""}},
                              "select a from t WHERE (n = 'año €')"}),
    [](const ::testing::TestParamInfo<ModCase>& info) { return std::string(info.param.name); });

TEST(ParsedSql, UnknownModifierKindChangesNothing) {
    auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, "select a from t");
    std::string old = "stale";
    // An unknown kind is reported through the result and not by an exception. The old value is
    // emptied, and the statement stays as it was.
    EXPECT_FALSE(parsed->SetModifier(2, "X", "y", false, old));
    EXPECT_EQ(old, "");
    EXPECT_FALSE(parsed->Modified());
    EXPECT_EQ(parsed->ModSql(), "select a from t");
}

TEST(ParsedSql, ModifierNamesIgnoreCaseAndListsAreReachable) {
    auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, "select a from t");
    std::string old;
    parsed->SetModifier(0, "Usr", "x = 1", false, old);
    // Differs from the first name in case alone, so it changes that entry instead of adding a
    // second one, and the earlier value comes back in old.
    parsed->SetModifier(0, "USR", "x = 2", false, old);
    EXPECT_EQ(old, "x = 1");
    // The text has no WHERE; this clause object exists because the modifier needed a place to
    // live.
    TOrvParsedSQLWhere* where = parsed->SelectSql()->Where;
    ASSERT_NE(where, nullptr);
    ASSERT_EQ(where->GetModList(0)->Count(), 1);
    // An entry is stored as name, "=" and value. The value may contain "=" itself, so the first
    // one is the separator. The spelling of the first call, "Usr", stays when the value changes.
    EXPECT_EQ((*where->GetModList(0))[0], "Usr=x = 2");
    // For a kind that does not exist the result is null and not an empty list, so it must be
    // checked before use.
    EXPECT_EQ(where->GetModList(2), nullptr);
}

TEST(ParsedSql, DelimiterIsInheritedByTheClauses) {
    auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, "select a from t order by a");
    // A single space is the default between clauses, and ModSql relies on it to join them. The
    // second check shows that a clause carries the same delimiter as the statement that owns it.
    EXPECT_EQ(parsed->SelectSql()->Delimiter, " ");
    EXPECT_EQ(parsed->SelectSql()->Select->Delimiter, " ");
}

TEST(ParsedSql, TraceStrings) {
    auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, "select a from t");
    std::string trace = parsed->TraceString();
    // rfind with position 0 is a test for the beginning of the text: it yields 0 if the trace
    // starts with these two lines. What follows them is left open, so further trace lines do not
    // break the test.
    EXPECT_EQ(trace.rfind("TOrvParsedSQL: select a from t\r\nTokenList: TOrvTokenList(select a from t)", 0), 0u)
        << trace;
    EXPECT_EQ(parsed->SelectSql()->From->TraceString(), "TOrvParsedSQLTabs: from t");
    // A clause has no name at first and is traced by its class name alone. Once named, the name
    // comes first and the class moves into brackets, which tells apart objects of the same class.
    parsed->SelectSql()->From->Name = "From";
    EXPECT_EQ(parsed->SelectSql()->From->TraceString(), "From[TOrvParsedSQLTabs]: from t");
}

TEST(ParsedSql, ClauseConstructionChecksItsRange) {
    auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, "select a from t");
    auto* s = parsed->SelectSql();
    // Remembered so that the end of the test can show that failed constructions leave nothing
    // behind in the owner.
    size_t before = s->Components().size();
    try {
        // The four words of the statement are the tokens 0 to 3, so an end of 4 lies just past the
        // last one and has to be refused.
        TOrvParsedSQLBase::CreateChild<TOrvParsedSQLPlan>(s, parsed->TokenList(), 0, 4);
        FAIL();
    } catch (const EOrvParser& e) {
        EXPECT_STREQ(e.what(), "TOrvParsedSQLBase.Create critical error: aTokenFrom(0) or aTokenTo(4) out of range.");
    }
    try {
        // The range 0 to 1 would be valid for the statement, so the missing token list is the one
        // reason for the error.
        TOrvParsedSQLBase::CreateChild<TOrvParsedSQLPlan>(s, nullptr, 0, 1);
        FAIL();
    } catch (const EOrvParser& e) {
        EXPECT_STREQ(e.what(), "TOrvParsedSQLBase.Create critical error: aTokenList unassigned.");
    }
    // A child that fails while it is being built must not stay registered with its parent, which
    // would otherwise keep a reference to an object that does not exist.
    EXPECT_EQ(s->Components().size(), before);
}

}  // namespace
