// Named-parameter pre-processing: markers become "?", strings and comments
// (block and line comments) are left alone, EXECUTE BLOCK bodies keep their
// variables, and malformed texts raise the parse errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fbclient/ibsql.h"

namespace {

// One row of the table: a statement, the text it must turn into, and the names in the order they
// appear. A name used twice is listed twice, so names matches the "?" markers of the result by
// position.
struct Case {
    const char* what;
    std::string sql;
    std::string processed;
    std::vector<std::string> names;
};

TEST(ParamPreprocess, Table) {
    // The blank before the bracket in the EXECUTE BLOCK rows matters. With "block (P" the ":P" in
    // the body stays and P is listed once; with "block(P" the body's ":P" also becomes "?" and P
    // is listed twice.
    const Case cases[] = {
        {"same name twice",
         "select * from T where A = :A and B = :A",
         "select * from T where A = ? and B = ?",
         {"A", "A"}},
        {"name chars", "x = :a_1$b, y=:Z9)", "x = ?, y=?)", {"a_1$b", "Z9"}},
        {"question mark with name", "x = ?p", "x = ?", {"p"}},
        {"quoted name", "x = :\"Mixed Name.x\" + 1", "x = ? + 1", {"Mixed Name.x"}},
        {"colon in string", "select ':no' from T where A = :yes", "select ':no' from T where A = ?", {"yes"}},
        {"doubled quote in string", "select 'it''s :no' , :p", "select 'it''s :no' , ?", {"p"}},
        {"quoted identifier", "select \"A:B\" from T where X=:x", "select \"A:B\" from T where X=?", {"x"}},
        {"block comment", "select /* :no 'x */ :p", "select /* :no 'x */ ?", {"p"}},
        {"line comment with apostrophe",
         "select 1 -- it's :no\nfrom T where A = :p",
         "select 1 -- it's :no\nfrom T where A = ?",
         {"p"}},
        {"line comment at the end", "select :p -- don't", "select ? -- don't", {"p"}},
        {"line comment with CR", "select 1 --:x\r where :y", "select 1 --:x\r where ?", {"y"}},
        {"minus is not a comment", "select 5 - :a - -1", "select 5 - ? - -1", {"a"}},
        {"string ends the text", "select 'abc'", "select 'abc'", {}},
        {"execute block",
         "execute block (P integer = :P) returns (R integer) as begin R = :P; suspend; end",
         "execute block (P integer = ?) returns (R integer) as begin R = :P; suspend; end",
         {"P"}},
        {"execute block lower case, newlines",
         "EXECUTE\nblock (P integer = :P)\nAS\ndeclare X integer; begin X = :P; end",
         "EXECUTE\nblock (P integer = ?)\nAS\ndeclare X integer; begin X = :P; end",
         {"P"}},
        {"execute block with bracket after BLOCK",
         "execute block(P integer = :P) as begin x = :P; end",
         "execute block(P integer = ?) as begin x = ?; end",
         {"P", "P"}},
        {"other statements keep recognising",
         "update T set A = :a where B as :b",
         "update T set A = ? where B as ?",
         {"a", "b"}},
    };
    for (const Case& c : cases) {
        // Fresh for each row, so the comparison sees the names of this text alone.
        std::vector<std::string> names;
        EXPECT_EQ(IBPreprocessSQL(c.sql, false, names), c.processed) << c.what;
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST(ParamPreprocess, Errors) {
    // The whole message is compared: the heading, two line ends, then the detail of the row.
    const std::string prefix = std::string("SQL Parse Error:") + LineEnding + LineEnding;
    struct ErrCase {
        std::string sql;
        std::string detail;
    };
    const ErrCase cases[] = {
        {"select ? from T", "Parameter name expected"},
        {"select : from T", "Parameter name expected"},
        {"select * from T where A = :", "Parameter name expected"},
        {"select 'abc", "EOF in string detected"},
        {"select '", "EOF in string detected"},
        {"select \"abc", "EOF in string detected"},
        {"select :\"open name", "EOF in string detected"},
        {"select /* open", "EOF in comment detected"},
        {"select /*", "EOF in comment detected"},
    };
    for (const ErrCase& c : cases) {
        std::vector<std::string> names;
        try {
            IBPreprocessSQL(c.sql, false, names);
            // Without this line, a text that raises nothing would pass unnoticed.
            ADD_FAILURE() << "no error for " << c.sql;
        } catch (const EIBClientError& e) { EXPECT_EQ(e.Message(), prefix + c.detail) << c.sql; }
    }
}

// With true as second argument, a "?" without a name is called IBXParam plus a number from 0.
// Named markers do not use up a number: ":b" stands third, yet the last "?" is IBXParam2, not
// IBXParam3.
TEST(ParamPreprocess, GeneratedNames) {
    std::vector<std::string> names;
    EXPECT_EQ(IBPreprocessSQL("insert into T values (?, ? ,:b, ?)", true, names), "insert into T values (?, ? ,?, ?)");
    EXPECT_EQ(names, (std::vector<std::string>{"IBXParam0", "IBXParam1", "b", "IBXParam2"}));
}

}  // namespace
