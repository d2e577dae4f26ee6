// The tokenizer, its command-script preset and the command-argument routines.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/orvutils.h"

namespace {

// After the kind digit and ":" comes a delimiter name, then "=" and the characters that belong to
// it. Here the blank is both the name and, after the "=", a member, so blanks merge with each
// other. The next constant lacks that second blank: its blank is still a delimiter, but two in a
// row count as two.
const std::string kBlankClass = "\"0: = \t\n\r\"";
const std::string kBlankPlain = "\"0: =\t\n\r\"";

struct Tok {
    std::string text;
    int start;
    // Text and start must both match, so a correct token at a wrong position fails a case.
    bool operator==(const Tok&) const = default;
};

// The test framework finds this operator through the namespace of Tok and prints tokens legibly
// when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Tok& t) { return os << "{\"" << t.text << "\"," << t.start << "}"; }

// The tokenizer stores the 1-based start of a token in the data slot of its list entry; the cast
// brings it back to int.
std::vector<Tok> Toks(const TStringList& l) {
    std::vector<Tok> out;
    for (int i = 0; i < l.Count(); ++i) out.push_back({l[i], static_cast<int>(l.Data(i))});
    return out;
}

std::vector<std::string> Texts(const TStringList& l) {
    std::vector<std::string> out;
    for (const auto& it : l) out.push_back(it.Str);
    return out;
}

struct TokRun {
    std::vector<Tok> tokens;
    std::string rest;
};

// The defaults stand for no limit (-1), both kinds of quotes kept inside tokens (6, with the bits
// of SkipQuotedOrComment) and nothing skipped. Kinds in keep stay part of a token; kinds in skip
// are dropped from it.
TokRun Tokenize(const std::string& text, const std::string& spec, bool upper = false, bool trim = true, int max = -1,
                int keep = 6, int skip = 0, const std::string& stop = "", bool addEmpty = false) {
    TStringList tokens;
    // An entry from before the call shows that the token list is emptied first; it would otherwise
    // lead each result.
    tokens.Add("stale");
    TokRun r;
    TokenizeStr(text, spec, upper, trim, max, tokens, keep, skip, stop, addEmpty, r.rest);
    r.tokens = Toks(tokens);
    return r;
}

}  // namespace

TEST(OrvTokenize, TokenizeStrCases) {
    // The leading digit of a delimiter in the specification decides its use: 0 separates and is
    // dropped, 1 separates and becomes a token itself, 2 ends the run. Several delimiters are
    // joined with ";" outside their quotes.
    struct Case {
        std::string name, text, spec;
        // Folding leaves quoted parts alone and changes ASCII letters only: 'cd' stays and "ñx"
        // becomes "ñX".
        bool upper;
        // When the maximum is reached the run ends and the remainder is handed back: "a b c" with
        // 2 gives two tokens and the rest "c".
        int max, keep, skip;
        // The stop word is itself added as the last token, and the text behind it becomes the
        // rest.
        std::string stop;
        // Decides whether a gap between delimiters is reported. In ",a," the gaps are at 1 and 4,
        // the latter one past the end of the text.
        bool addEmpty;
        std::vector<Tok> tokens;
        std::string rest;
    };
    // The ";" between the two quoted parts joins the specifications; the one inside the second
    // part is the delimiter character.
    const std::string stopSpec = kBlankClass + ";\"2:;\"";
    // A delimiter token carries its name and not the character read: with "1:+=-" a "-" is
    // reported as "+", and "--" merges into one "+" at 6. With ")" in place of ":" the delimiter
    // absorbs the blanks around it, so the "," of "a , b" starts at 2, on the blank before it.
    const std::vector<Case> cases = {
        {"empty text", "", kBlankClass, false, -1, 6, 0, "", true, {}, ""},
        {"blank class merges", "a  b", kBlankClass, false, -1, 6, 0, "", false, {{"a", 1}, {"b", 4}}, ""},
        {"merged blanks give no empty token", "a  b", kBlankClass, false, -1, 6, 0, "", true, {{"a", 1}, {"b", 4}}, ""},
        {"plain class never merges with itself",
         "a  b",
         kBlankPlain,
         false,
         -1,
         6,
         0,
         "",
         true,
         {{"a", 1}, {"", 3}, {"b", 4}},
         ""},
        {"max tokens", "a b c", kBlankClass, false, 2, 6, 0, "", false, {{"a", 1}, {"b", 3}}, "c"},
        {"kind 2 stops after the whole delimiter",
         "a b;c d",
         stopSpec,
         false,
         -1,
         6,
         0,
         "",
         false,
         {{"a", 1}, {"b", 3}},
         "c d"},
        {"stop token", "x stop y z", kBlankClass, false, -1, 6, 0, "stop", false, {{"x", 1}, {"stop", 3}}, "y z"},
        {"dropped comment keeps the pending start",
         "a /* c */ b 'q r'",
         kBlankClass,
         false,
         -1,
         2,
         8,
         "",
         true,
         {{"a", 1}, {"", 3}, {"b", 11}, {"'q r'", 13}},
         ""},
        {"dropped comment, no empty tokens",
         "a /* c */ b",
         kBlankClass,
         false,
         -1,
         2,
         8,
         "",
         false,
         {{"a", 1}, {"b", 11}},
         ""},
        {"kept comment stays inside the token",
         "a/*x y*/b c",
         kBlankClass,
         false,
         -1,
         8,
         0,
         "",
         false,
         {{"a/*x y*/b", 1}, {"c", 11}},
         ""},
        {"quotes not selected are ordinary",
         "'a b'",
         kBlankClass,
         false,
         -1,
         0,
         0,
         "",
         false,
         {{"'a", 1}, {"b'", 4}},
         ""},
        {"upper case folds ordinary characters only",
         "ab 'cd' \"ef\" ñx",
         kBlankClass,
         true,
         -1,
         6,
         0,
         "",
         false,
         {{"AB", 1}, {"'cd'", 4}, {"\"ef\"", 9}, {"ñX", 14}},
         ""},
        {"class c=xyz names its token",
         "a-b+c--d",
         "\"1:+=-\"",
         false,
         -1,
         6,
         0,
         "",
         false,
         {{"a", 1}, {"+", 2}, {"b", 3}, {"+", 4}, {"c", 5}, {"+", 6}, {"d", 8}},
         ""},
        {"a plain name never repeats",
         "a++b",
         "\"1:+=-\"",
         false,
         -1,
         6,
         0,
         "",
         true,
         {{"a", 1}, {"+", 2}, {"", 3}, {"+", 3}, {"b", 4}},
         ""},
        {"leading and trailing delimiters with AddEmpty",
         ",a,",
         "\"0:,\"",
         false,
         -1,
         6,
         0,
         "",
         true,
         {{"", 1}, {"a", 2}, {"", 4}},
         ""},
        {"trim keeps inner blanks", " a b ,c", "\"0:,\"", false, -1, 6, 0, "", false, {{"a b", 1}, {"c", 7}}, ""},
        {"blanks absorbed around a ) delimiter",
         "a , b",
         kBlankClass + ";\"1),\"",
         false,
         -1,
         6,
         0,
         "",
         false,
         {{"a", 1}, {",", 2}, {"b", 5}},
         ""},
    };
    for (const auto& c : cases) {
        TokRun r = Tokenize(c.text, c.spec, c.upper, true, c.max, c.keep, c.skip, c.stop, c.addEmpty);
        EXPECT_EQ(r.tokens, c.tokens) << c.name;
        EXPECT_EQ(r.rest, c.rest) << c.name;
    }
    // Without trimming, the blanks of a non-blank delimiter class stay in tokens.
    EXPECT_EQ(Tokenize(" a ,b", "\"0:,\"", false, false).tokens, (std::vector<Tok>{{" a ", 1}, {"b", 5}}));
}

// The whole specification is parsed before the text. In the third case the "," delimiter is valid
// and the text could be split at it, yet no token appears because the second delimiter is wrong.
// The reported position counts within the faulty delimiter and not from the start of the
// specification.
TEST(OrvTokenize, SpecificationErrorsComeFirst) {
    TStringList tokens;
    std::string rest;
    struct Case {
        std::string spec, message;
    };
    const std::vector<Case> cases = {
        {"\"0x\"", "TokenizeStr: syntax error for parameter '', missing ':' or ')' at position 2 (\"0x\")"},
        {"\"a:,\"", "TokenizeStr: wrong delimiter type for delimiter 'a:,'"},
        {"\"0:,\";\"1\"", "TokenizeStr: syntax error for parameter '', missing ':' or ')' at position 2 (\"1\")"},
        {"x", "TokenizeStr: syntax error for parameter '', missing ':' or ')' at position 2 (x)"},
    };
    for (const auto& c : cases) {
        try {
            TokenizeStr("a,b", c.spec, false, true, -1, tokens, 6, 0, "", false, rest);
            ADD_FAILURE() << c.spec;
        } catch (const Exception& e) { EXPECT_EQ(e.Message(), c.message); }
        // A failed specification leaves no tokens, not even those of an earlier call.
        EXPECT_EQ(tokens.Count(), 0);
    }
    // This failure comes from the text, so it appears while tokens are being added: "a" is
    // complete before the open quote is reached.
    EXPECT_THROW(TokenizeStr("a 'b", kBlankClass, false, true, -1, tokens, 6, 0, "", false, rest), Exception)
        << "an open string passes its error through";
    EXPECT_EQ(Texts(tokens), std::vector<std::string>{"a"}) << "tokens added before the failure stay";
}

// The preset folds to upper case, drops block comments, splits at operators and brackets and
// returns these as tokens. A "--" isn't treated as a comment: it becomes a token, followed by its
// words. The "=" starts at 24 because it absorbs the blank before it, and the last ")" of "f(a)"
// is followed by an empty token at 5.
TEST(OrvTokenize, TokenizeCommandCases) {
    struct Case {
        std::string text, stop;
        std::vector<Tok> tokens;
    };
    const std::vector<Case> cases = {
        {"select x from t where a = 'o''k' -- note",
         "",
         {{"SELECT", 1},
          {"X", 8},
          {"FROM", 10},
          {"T", 15},
          {"WHERE", 17},
          {"A", 23},
          {"=", 24},
          {"'o''k'", 27},
          {"--", 34},
          {"NOTE", 37}}},
        {"f(a)", "", {{"F", 1}, {"(", 2}, {"A", 3}, {")", 4}, {"", 5}}},
        {"x begin y", "BEGIN", {{"X", 1}, {"BEGIN", 3}}},
        // The dropped comment leaves the start recorded after the blank, so the
        // "." delimiter flushes an empty token there.
        {"a /* skip (me) */.b", "", {{"A", 1}, {"", 3}, {".", 18}, {"B", 19}}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        TStringList tokens;
        // A filler value shows whether the positions were written. Without tokens the vector keeps
        // it, so callers must look at the returned count before using the positions.
        std::vector<int> positions = {99};
        const int n = TokenizeCommand(c.text, tokens, positions, true, c.stop);
        // The stop word is compared after folding: "BEGIN" stops at the "begin" of the text, and
        // "y" isn't read.
        EXPECT_EQ(Toks(tokens), c.tokens) << c.text;
        EXPECT_EQ(n, static_cast<int>(c.tokens.size()));
        if (n == 0) {
            EXPECT_EQ(positions, std::vector<int>{99}) << "untouched without tokens";
        } else {
            // The assertion guards the indexing below: both containers need the same length.
            ASSERT_EQ(positions.size(), c.tokens.size());
            for (size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i], c.tokens[i].start);
        }
    }
}

// Tokens are in upper case while GetOriginalString cuts from the source text, so it brings back
// the original spelling and blanks. The indexes are 0-based token indexes, the second one
// exclusive.
TEST(OrvTokenize, OriginalStringAndSearches) {
    const std::string text = "IF f(a, (b)) THEN x";
    TStringList tokens;
    std::vector<int> positions;
    TokenizeCommand(text, tokens, positions, true, "");
    // Adjacent delimiters have an empty token between them.
    ASSERT_EQ(Texts(tokens),
              (std::vector<std::string>{"IF", "F", "(", "A", ",", "", "(", "B", ")", "", ")", "THEN", "X"}));
    // Token 1 starts at 4 and token 11, THEN, at 14, so the cut covers 4 to 13 and ends with the
    // blank. The last argument decides whether that blank is trimmed.
    EXPECT_EQ(GetOriginalString(tokens, text, 1, 11, true), "f(a, (b))");
    EXPECT_EQ(GetOriginalString(tokens, text, 1, 11, false), "f(a, (b)) ");
    // The token count is a valid upper index and means the end of the text.
    EXPECT_EQ(GetOriginalString(tokens, text, 11, tokens.Count(), false), "THEN x");
    EXPECT_EQ(GetOriginalString(tokens, text, 3, 3, false), "");
    EXPECT_EQ(GetOriginalString(tokens, text, 99, 99, false), "") << "equal indexes are never checked";
    // There are 13 tokens, so 14 is out of range as an upper index while 13 was accepted above.
    // Negative values fail on either side.
    for (auto [from, to] : std::vector<std::pair<int, int>>{{13, 12}, {-1, 2}, {0, 14}, {2, -1}}) {
        try {
            GetOriginalString(tokens, text, from, to, false);
            ADD_FAILURE() << from << "/" << to;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "GetOriginalString list index out of bounds (fromIdx:" + std::to_string(from) +
                                       "/toIdx:" + std::to_string(to) + ") for '" + text + "'");
        }
    }
    // The last argument is the index where the search begins. The comparison is case-sensitive, so
    // a lower-case word isn't found among the folded tokens. Not found is -1, since 0 is a valid
    // index.
    EXPECT_EQ(FindTokenIndex(tokens, "(", 0), 2);
    EXPECT_EQ(FindTokenIndex(tokens, "(", 3), 6);
    EXPECT_EQ(FindTokenIndex(tokens, "then", 0), -1);
    // The start must be an opening bracket token: the outer pair is 2 and 10, the inner one 6 and
    // 8, and a start on the ")" at 10 gives -1.
    EXPECT_EQ(FindMatchingBracketToken(tokens, 2), 10);
    EXPECT_EQ(FindMatchingBracketToken(tokens, 6), 8);
    EXPECT_EQ(FindMatchingBracketToken(tokens, 10), -1);
}

// The command position goes in and out. With a command name the result is where the name stands.
// With an empty name, 0 looks for the first bracket and another value must point at a bracket
// itself, which is why position 1 of "x (a)" fails. Arguments are split at commas outside quotes,
// also inside nested brackets: (a,b) becomes "(a" and "b)".
TEST(OrvTokenize, ExtractCommandArgsOnText) {
    struct Case {
        std::string command, text;
        int cmdPosIn;
        bool found;
        std::vector<std::string> args;
        // The end is the position after the closing bracket: in the first case the command is at
        // 11, its ")" at 26 and the end 27. When no bracket follows the name directly, the end is
        // just behind the name, 5 + 4 = 9 in the second case.
        int cmdPos, endPos;
    };
    const std::vector<Case> cases = {
        {":_FE", "where d = :_FE(01/02/2024)", 0, true, {"01/02/2024"}, 11, 27},
        {":_FE", "d = :_FE (1)", 0, true, {}, 5, 9},
        {":_FE", "d = 1", 0, false, {}, 0, -7},
        {"F", "F('a,b', c)", 0, true, {"'a,b'", "c"}, 1, 12},
        {"F", "F()", 0, true, {}, 1, 4},
        {"F", "F(a, , b)", 0, true, {"a", "", "b"}, 1, 10},
        {"F", "F((a,b), c) + 1", 0, true, {"(a", "b)", "c"}, 1, 12},
        {"F", "FOO(x)", 0, true, {"x"}, 1, 7},  // a longer word that begins with the command
        {"F", "F", 0, true, {}, 1, 2},
        {"", "x (a,b) y", 0, true, {"a", "b"}, 3, 8},
        {"", "x (a) (b)", 7, true, {"b"}, 7, 10},
        {"", "x (a)", 1, false, {}, 1, -7},
        {"", "x", 0, false, {}, 0, -7},
    };
    for (const auto& c : cases) {
        TStringList args;
        args.Add("stale");
        // The odd start value proves that the end position isn't written when nothing is found.
        int cmdPos = c.cmdPosIn, endPos = -7;
        EXPECT_EQ(ExtractCommandArgs(c.command, c.text, args, cmdPos, endPos), c.found) << c.text;
        EXPECT_EQ(Texts(args), c.args) << c.text;
        EXPECT_EQ(cmdPos, c.cmdPos) << c.text;
        EXPECT_EQ(endPos, c.endPos) << c.text;
    }
    TStringList args;
    int cmdPos = 0, endPos = 0;
    try {
        // The inner bracket closes but the outer one doesn't, and the error is the one
        // FindMatchingBracket raises.
        ExtractCommandArgs("F", "F(a, (b)", args, cmdPos, endPos);
        ADD_FAILURE();
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "Paréntesis sin cerrar en 'F(a, (b)'"); }
}

// Works on token indexes from 0, but takes the arguments from the source text, so "f(a" gives "a"
// and not "A". Commands match whole tokens: the F in "IF" doesn't count, while the text version
// accepts the beginning of a longer word.
TEST(OrvTokenize, ExtractCommandArgsFromTokens) {
    struct Case {
        std::string command, text;
        // With an empty command this is the index of the bracket, or -1 to search for it. Index 0
        // of "X(a)" is the name itself, so that case finds nothing.
        int cmdIdxIn;
        bool found;
        std::vector<std::string> args;
        // The end is the index after the closing bracket. "X((a))" has empty tokens between
        // adjacent brackets: its last ")" is 7 and the end is 8. A named command that isn't found
        // sets the command index to -1, where the text version leaves 0.
        int cmdIdx, endIdx;
    };
    // Empty brackets give one empty argument here, because an empty token lies between them; the
    // text version gives none for "F()".
    const std::vector<Case> cases = {
        {"", "X()", 1, true, {""}, 1, 4},
        {"", "X(a)", 1, true, {"a"}, 1, 4},
        {"", "X((a))", 1, true, {"(a)"}, 1, 8},
        {"", "X(a)", -1, true, {"a"}, 1, 4},
        {"", "X(a)", 0, false, {}, 0, -7},
        {"F", "IF f(a, 'x,y', (b, c)) THEN", 0, true, {"a", "'x,y'", "(b", "c)"}, 1, 15},
        {"F", "IF x THEN", 0, false, {}, -1, -7},
        {"X", "X y", 0, true, {}, 0, 1},
    };
    for (const auto& c : cases) {
        TStringList tokens, args;
        std::vector<int> positions;
        TokenizeCommand(c.text, tokens, positions, true, "");
        int cmdIdx = c.cmdIdxIn, endIdx = -7;
        EXPECT_EQ(ExtractCommandArgsFromTokens(c.command, tokens, c.text, args, cmdIdx, endIdx), c.found) << c.text;
        EXPECT_EQ(Texts(args), c.args) << c.text;
        EXPECT_EQ(cmdIdx, c.cmdIdx) << c.text;
        EXPECT_EQ(endIdx, c.endIdx) << c.text;
    }
    TStringList tokens, args;
    std::vector<int> positions;
    // The token list ends before a ")" appears, so the error names the command and the source
    // text.
    TokenizeCommand("F(a", tokens, positions, true, "");
    int cmdIdx = 0, endIdx = 0;
    try {
        ExtractCommandArgsFromTokens("F", tokens, "F(a", args, cmdIdx, endIdx);
        ADD_FAILURE();
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "No closing bracket for command F in 'F(a'"); }
}
