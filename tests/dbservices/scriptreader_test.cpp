/*
 * Feeds SQL scripts from memory to ParseInput and checks the statements it splits off, their line
 * numbers, its errors and the code page it reports. One call yields one statement. The stream
 * position, the terminator and the line counter live with the caller and pass from call to call,
 * so a script must be read with the same variables from start to end. An empty statement marks the
 * end of the script.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/classes.h"
#include "tests/dbservices/dbtestutil.h"
#include "dbservices/orvdbutils.h"

namespace {

// The three vectors run in parallel: index i describes the same statement in each, because ReadAll
// appends to them together.
struct Read {
    std::vector<std::string> stmts;
    std::vector<int> lines;
    std::vector<char> terms;  // the terminator after each statement
};

Read ReadAll(const std::string& script) {
    TMemoryStream s(script);
    Read r;
    char term = ';';
    int lineNo = 0;
    // The bound keeps a reader that never reports the end from hanging the test run. It also means
    // that a script of more than 100 statements would be cut off here.
    for (int guard = 0; guard < 100; ++guard) {
        // Set anew in each round, so that a call which failed to report a line would show as -1
        // instead of repeating the line before.
        int stmtLine = -1;
        std::string stmt;
        ParseInput(s, term, lineNo, stmtLine, 0, 65535, stmt);
        if (stmt.empty()) break;
        r.stmts.push_back(stmt);
        r.lines.push_back(stmtLine);
        // Taken after the call, so it is the terminator that ended this statement: a SET TERM in
        // front of it has been processed within the same call.
        r.terms.push_back(term);
    }
    return r;
}

struct ScriptCase {
    const char* title;
    std::string script;
    std::vector<std::string> expected;
};

// A terminator splits only outside strings, quoted names, comments and IF or FOREACH blocks. In a
// block, the semicolons between BEGIN and its matching END belong to the statement, through
// nesting and an ELSE branch. SET TERM is consumed and never returned. COMMIT WORK on a line
// without a terminator ends whatever is pending and comes back as COMMIT; with a terminator it is
// an ordinary statement and keeps its text. A leading block comment is dropped, a leading line
// comment stays.
TEST(ParseInput, TableOfScripts) {
    const ScriptCase cases[] = {
        {"two statements",
         "select 1 from rdb$database; select 2 from rdb$database;",
         {"select 1 from rdb$database", "select 2 from rdb$database"}},
        {"terminator inside a string",
         "insert into t values ('a;b');\nselect 1 from x;",
         {"insert into t values ('a;b')", "select 1 from x"}},
        {"double-quoted name with terminator", "select \"A;B\" from t;", {"select \"A;B\" from t"}},
        {"doubled quotes", "select 'it''s;' from t;", {"select 'it''s;' from t"}},
        {"terminator inside a block comment", "select 1 /* a; b */ from t;", {"select 1 /* a; b */ from t"}},
        {"terminator inside a line comment", "select 1 -- a; b\nfrom t;", {"select 1 -- a; b\nfrom t"}},
        {"leading block comment dropped", "/* head; */ select 1 from t;", {"select 1 from t"}},
        {"leading line comment kept", "-- head\nselect 1 from t;", {"-- head\nselect 1 from t"}},
        {"SET TERM around a procedure",
         "SET TERM ^ ;\ncreate procedure p as begin exit; end^\nSET TERM ; ^\nselect 1 from t;",
         {"create procedure p as begin exit; end", "select 1 from t"}},
        {"FOREACH block kept whole",
         "FOREACH select a from t into :x DO BEGIN update t set b = 1; END;\nselect 2 from t;",
         {"FOREACH select a from t into :x DO BEGIN update t set b = 1; END", "select 2 from t"}},
        {"COMMIT WORK line without terminator",
         "insert into t values (1);\nCOMMIT WORK\nselect 1 from t;",
         {"insert into t values (1)", "COMMIT", "select 1 from t"}},
        {"COMMIT WORK with terminator", "COMMIT WORK;\nselect 1 from t;", {"COMMIT WORK", "select 1 from t"}},
        {"unterminated statement before COMMIT WORK is kept",
         "insert into t values (1)\nCOMMIT WORK\nselect 1 from t;",
         {"insert into t values (1)", "COMMIT", "select 1 from t"}},
        {"last statement without terminator",
         "select 1 from t;\n  select 2 from t  \n",
         {"select 1 from t", "select 2 from t"}},
        {"blanks, comments and terminators only", " ;; /* x */ \n ; ", {}},
        {"CR LF line ends", "select 1\r\nfrom t;\r\nCOMMIT WORK\r\n", {"select 1\r\nfrom t", "COMMIT"}},
        {"FOREACH after a leading line comment",
         "-- rows\nFOREACH (select a from t) DO BEGIN update t set b = 1; END;\nselect 2 from t;",
         {"-- rows\nFOREACH (select a from t) DO BEGIN update t set b = 1; END", "select 2 from t"}},
        {"IF block kept whole",
         "IF (1 = 1) THEN BEGIN update t set b = 1; delete from u; END;\nselect 2 from t;",
         {"IF (1 = 1) THEN BEGIN update t set b = 1; delete from u; END", "select 2 from t"}},
        {"IF with ELSE kept whole",
         "IF ('a' < 'b') THEN BEGIN update t set b = 1; END ELSE BEGIN update t set b = 2; END;\nselect 2 from t;",
         {"IF ('a' < 'b') THEN BEGIN update t set b = 1; END ELSE BEGIN update t set b = 2; END", "select 2 from t"}},
        {"IF bracket without blank, after comments",
         "/* c */ -- d\nif(1 = 1) then begin x; end;",
         {"-- d\nif(1 = 1) then begin x; end"}},
        {"IF nested in both blocks and in a FOREACH",
         "IF (1 = 1) THEN BEGIN IF (2 = 2) THEN BEGIN a; END ELSE BEGIN b; END; c; END ELSE BEGIN "
         "FOREACH (select 1 from t) DO BEGIN IF (3 = 3) THEN BEGIN d; END; e; END; f; END;\nlast;",
         {"IF (1 = 1) THEN BEGIN IF (2 = 2) THEN BEGIN a; END ELSE BEGIN b; END; c; END ELSE BEGIN "
          "FOREACH (select 1 from t) DO BEGIN IF (3 = 3) THEN BEGIN d; END; e; END; f; END",
          "last"}},
        {"FOREACH nested in a FOREACH, then a statement",
         "FOREACH (select 1 from t) DO BEGIN FOREACH (select 2 from t) DO BEGIN a; END; b; END; c;",
         {"FOREACH (select 1 from t) DO BEGIN FOREACH (select 2 from t) DO BEGIN a; END; b; END", "c"}},
    };
    for (const auto& c : cases) {
        Read r = ReadAll(c.script);
        // Comparing whole vectors also catches an extra, missing or misplaced statement, and the
        // title tells which script failed.
        EXPECT_EQ(r.stmts, c.expected) << c.title;
    }
}

TEST(ParseInput, SetTermChangesTheTerminatorBetweenCalls) {
    Read r = ReadAll("SET TERM ^ ;\nselect 1 from t^\nSET TERM ; ^\nselect 2 from t;");
    // Stops the test on a wrong count, since the indexing below would otherwise read past the end
    // of the vector.
    ASSERT_EQ(r.stmts.size(), 2u);
    EXPECT_EQ(r.terms[0], '^');
    EXPECT_EQ(r.terms[1], ';');
}

TEST(ParseInput, LineNumbers) {
    // The line of a statement is the number of line feeds before its first character.
    Read r = ReadAll("\n\nselect 1 from t;\nselect\n2 from t;\n\n-- c\nselect 3 from t;");
    ASSERT_EQ(r.stmts.size(), 3u);
    // Lines count from zero. Two line feeds precede the first statement, three the second and six
    // the third. The third starts at its line comment, which is kept as part of the text, and not
    // at the select one line further down.
    EXPECT_EQ(r.lines, (std::vector<int>{2, 3, 6}));

    // The script reader hands the COMMIT back on its own line.
    Read c = ReadAll("insert into t values (1)\n\nCOMMIT WORK\nselect 1 from t;");
    ASSERT_EQ(c.stmts.size(), 3u);
    // The insert has no terminator and is ended by the COMMIT WORK line. That line is then
    // returned by the next call, with its own number 2 rather than the insert's 0.
    EXPECT_EQ(c.lines, (std::vector<int>{0, 2, 3}));
}

struct ErrorCase {
    std::string script;
    std::string message;
};

// An unclosed comment or string is an error and not a last statement, and the message names the
// kind of quote that is missing. SET TERM takes a single character, so ^^ is refused. Its message
// counts lines from zero as well: two line feeds come before it.
TEST(ParseInput, Errors) {
    const ErrorCase cases[] = {
        {"select 1 /* open", "Parser error: Comment not closed."},
        {"/* open at the start", "Parser error: Comment not closed."},
        {"select 'open", "Parser error: String (') not closed."},
        {"select \"open", "Parser error: String (\") not closed."},
        {"select 1 from t;\n\nSET TERM ^^ ;", "Linea 2: Error en el comando SET TERM"},
    };
    for (const auto& c : cases) {
        TMemoryStream s(c.script);
        char term = ';';
        int lineNo = 0, stmtLine = 0;
        std::string stmt;
        // Stays empty when nothing is thrown, and then the comparison below fails, so a missing
        // error is noticed too.
        std::string message;
        try {
            // Several calls are needed because an error may lie behind valid statements: in the
            // SET TERM case the first call returns the select and only the second one fails.
            for (int i = 0; i < 5; ++i) ParseInput(s, term, lineNo, stmtLine, 0, 65535, stmt);
        } catch (const Exception& e) { message = e.Message(); }
        EXPECT_EQ(message, c.message) << c.script;
    }
}

TEST(ParseInput, CodePageMark) {
    dbtest::TraceCapture trace(tlTrace);
    TMemoryStream s("select 1 from t;");
    char term = ';';
    int lineNo = 0, stmtLine = 0;
    std::string stmt;
    // The last argument is optional, as ReadAll shows by leaving it out. Starting from 0 makes
    // sure that the value checked was written by the call.
    uint16_t cp = 0;
    ParseInput(s, term, lineNo, stmtLine, 0, 1252, stmt, &cp);
    EXPECT_EQ(stmt, "select 1 from t");
    EXPECT_EQ(cp, 1252);
    EXPECT_TRUE(trace.Contains("...ParseInput (devuelve CP 1252):"));
    // The first stream has been read to its end, so the second check needs a new one. Here 65535
    // goes in and 65001, UTF-8, is reported, while 1252 above came back unchanged.
    TMemoryStream s2("select 1 from t;");
    ParseInput(s2, term, lineNo, stmtLine, 0, 65535, stmt, &cp);
    EXPECT_EQ(cp, 65001);
}

}  // namespace
