// The table-driven tokenizer with the SQL token kinds: token kinds and texts,
// delimiters and escapes, positions, bracket depths and links, searches.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fbclient/orvsqlparser.h"

namespace {

// Runs short SQL texts through the tokenizer and checks what comes out. The parameterized cases
// flatten a token list into kind and text pairs, render them as one string and compare it with the
// rendered expectation. The remaining tests look at single tokens for positions, attributes,
// bracket partners and depths, or drive searches, copies and token kinds directly. Tokens are
// reached through raw pointers into a list, so a test holds the list while it reads them, and the
// copy tests drop a list on purpose to show what survives it.
struct Tok {
    std::string kind;
    std::string token;
};

// A token without a kind is listed as "?", so it shows up as a mismatch in the comparison and not
// as a null dereference.
std::vector<Tok> Tokens(const TOrvTokenList& list) {
    std::vector<Tok> out;
    for (int i = 0; i < list.Count(); ++i) {
        const TOrvToken* t = list.GetToken(i);
        out.push_back({t->TokenType ? t->TokenType->Name : "?", t->Token});
    }
    return out;
}

// The separator follows the last token too, so expected strings written by hand, as in
// AssignCopiesKindsTokensAndLinks, must end in " | ". An empty list renders as an empty string.
std::string Render(const std::vector<Tok>& toks) {
    std::string s;
    for (const auto& t : toks) s += t.kind + ":" + t.token + " | ";
    return s;
}

// The caller owns the list. Assigning a second result to the same variable destroys the first
// list, so its tokens must be fetched again.
std::unique_ptr<TOrvTokenList> Tokenized(const std::string& text) {
    auto list = CreateSQLTokenList();
    list->Tokenize(text);
    return list;
}

struct KindCase {
    // Becomes the last part of the test's name through the lambda below, so it must be unique in
    // the table and use only characters that GoogleTest accepts in names.
    const char* name;
    std::string input;
    std::vector<Tok> expected;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// KindCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class SqlTokenKinds : public ::testing::TestWithParam<KindCase> {};

// Compares kind and text only. Positions, attributes and links are left to the tests further down.
TEST_P(SqlTokenKinds, GivesTheExpectedTokens) {
    const KindCase& c = GetParam();
    auto list = Tokenized(c.input);
    EXPECT_EQ(Render(Tokens(*list)), Render(c.expected)) << c.input;
}

// Bare names and hex literals are expected in upper case, quoted names and strings as written. A
// minus directly before a digit joins the number, so "a-5" gives two tokens, while "a - 5" gives
// three. A block comment loses its delimiters in the token text, but a line comment keeps its "--"
// and its line feed. An unclosed block comment falls back to the operators "/" and "*", and an
// unclosed string becomes UNKNOWN up to the next blank, after which normal reading resumes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlTokenKinds,
    ::testing::Values(
        KindCase{"Empty", "", {}}, KindCase{"BlanksOnly", " \t\r\n ", {}},
        KindCase{"QualifiedName", "select a.b", {{"IDENT", "SELECT"}, {"IDENT", "A"}, {"OP", "."}, {"IDENT", "B"}}},
        KindCase{"QuotedNameKeepsCase", "\"My \"\"x\"\" col\"", {{"IDENT", "My \"x\" col"}}},
        KindCase{"StringWithDoubledQuote", "'it''s'", {{"STRING", "it's"}}},
        KindCase{"HexNumber", "0x1f", {{"HNUMBER", "0X1F"}}}, KindCase{"HexString", "x'ab'", {{"HSTRING", "X'AB'"}}},
        KindCase{"HexStringInExpression",
                 "where c = x'0aF'",
                 {{"IDENT", "WHERE"}, {"IDENT", "C"}, {"OP", "="}, {"HSTRING", "X'0AF'"}}},
        KindCase{"SignedNumberBeforeOperator", "a-5", {{"IDENT", "A"}, {"NUMBER", "-5"}}},
        KindCase{"MinusOperator", "a - 5", {{"IDENT", "A"}, {"OP", "-"}, {"NUMBER", "5"}}},
        KindCase{"Decimals", "1.5 .5 7.", {{"NUMBER", "1.5"}, {"NUMBER", ".5"}, {"NUMBER", "7."}}},
        KindCase{"IdentifierWithDollar", "rdb$database", {{"IDENT", "RDB$DATABASE"}}},
        KindCase{"LineCommentIncludesLineFeed", "a --b\nc", {{"IDENT", "A"}, {"COMMENT", "--b\n"}, {"IDENT", "C"}}},
        // A line comment that runs to the end of the text is still a comment.
        KindCase{"LineCommentAtEndOfText", "a -- where b", {{"IDENT", "A"}, {"COMMENT", "-- where b"}}},
        KindCase{"BlockComment", "a/* x\n y */b", {{"IDENT", "A"}, {"COMMENT", " x\n y "}, {"IDENT", "B"}}},
        KindCase{"UnterminatedBlockCommentIsOperators", "/* a", {{"OP", "/"}, {"OP", "*"}, {"IDENT", "A"}}},
        KindCase{"UnterminatedString", "'abc def", {{"UNKNOWN", "'abc"}, {"IDENT", "DEF"}}},
        KindCase{"UnknownBytes", "$x y", {{"UNKNOWN", "$x"}, {"IDENT", "Y"}}},
        KindCase{"LongestOperatorFirst",
                 "a<>b<=c||d!=e",
                 {{"IDENT", "A"},
                  {"OP", "<>"},
                  {"IDENT", "B"},
                  {"OP", "<="},
                  {"IDENT", "C"},
                  {"OP", "||"},
                  {"IDENT", "D"},
                  {"OP", "!="},
                  {"IDENT", "E"}}},
        KindCase{"CommaAndParameters",
                 "f(:a, ?)",
                 {{"IDENT", "F"}, {"OP", "("}, {"OP", ":"}, {"IDENT", "A"}, {"OP", ","}, {"OP", "?"}, {"OP", ")"}}},
        KindCase{"LoneTildeIsUnknown", "a ~ b", {{"IDENT", "A"}, {"UNKNOWN", "~"}, {"IDENT", "B"}}},
        KindCase{"NonAsciiText", "'año €'", {{"STRING", "año €"}}}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// Value is the exact slice of the input. Token is the same text without its delimiters and with
// each doubled quote reduced to one, so 'x''y' becomes x'y.
TEST(SqlTokenizer, DelimitedTokensKeepRawTextAndDelimiters) {
    auto list = Tokenized("\"a\"\"b\" 'x''y'");
    ASSERT_EQ(list->Count(), 2);
    const TOrvToken* ident = list->GetToken(0);
    EXPECT_EQ(ident->Value, "\"a\"\"b\"");
    EXPECT_EQ(ident->Token, "a\"b");
    EXPECT_EQ(ident->Prefix, "\"");
    EXPECT_EQ(ident->Postfix, "\"");
    const TOrvToken* str = list->GetToken(1);
    EXPECT_EQ(str->Value, "'x''y'");
    EXPECT_EQ(str->Token, "x'y");
    EXPECT_EQ(str->Prefix, "'");
    EXPECT_EQ(str->Postfix, "'");
    EXPECT_EQ(list->GetToken(0)->Prefix + list->GetToken(1)->Prefix, "\"'");
}

TEST(SqlTokenizer, IdentifierAttributes) {
    auto list = Tokenized("select \"SELECT\" foo avg 'FROM'");
    ASSERT_EQ(list->Count(), 5);
    EXPECT_EQ(list->GetToken(0)->Attributes, otaReservedWord | otaKeyword | otaBareWord);
    // A quoted name spelled like a reserved word carries the word bits, but is no bare word.
    EXPECT_EQ(list->GetToken(1)->Attributes, otaReservedWord | otaKeyword);
    // An unquoted name that is no reserved word still gets the bare-word bit, which is what
    // searches use to tell it from quoted text.
    EXPECT_EQ(list->GetToken(2)->Attributes, otaBareWord);
    EXPECT_EQ(list->GetToken(3)->Attributes, otaReservedWord | otaKeyword | otaBareWord);
    // A string literal gets no word bits, even when its content spells FROM.
    EXPECT_EQ(list->GetToken(4)->Attributes, 0u);
}

TEST(SqlTokenizer, PositionsCountBytesRowsAndColumns) {
    auto list = Tokenized("ñ a\n  b\r\nc");
    ASSERT_EQ(list->Count(), 4);
    struct P {
        int row, col, pos;
    };
    // All three numbers start at 1, and columns count bytes like positions do. The "ñ" takes bytes
    // 1 and 2 and the blank byte 3, so "a" is at 4. The line feed is byte 5 and two blanks follow,
    // which puts "b" at byte 8, column 3 of row 2. The pair "\r\n" ends one row, not two, so "c"
    // at byte 11 is in row 3.
    const P expected[] = {{1, 1, 1}, {1, 4, 4}, {2, 3, 8}, {3, 1, 11}};
    for (int i = 0; i < 4; ++i) {
        const TOrvToken* t = list->GetToken(i);
        EXPECT_EQ(t->Row, expected[i].row) << i;
        EXPECT_EQ(t->Col, expected[i].col) << i;
        EXPECT_EQ(t->Pos, expected[i].pos) << i;
    }
    EXPECT_EQ(list->GetToken(0)->TokenType->Name, "UNKNOWN");
    // Both bytes of the character stay in one token and are not split into two unknown ones.
    EXPECT_EQ(list->GetToken(0)->Value, "ñ");
}

TEST(SqlTokenizer, ErrorsCarryThePositionReached) {
    auto list = CreateSQLTokenList();
    try {
        // A single "|" is no operator and is refused, unlike the lone "~" that becomes UNKNOWN.
        // "select a" and the line feed take 9 bytes and the two blanks 2 more, so the error is at
        // byte 12, column 3 of row 2.
        list->Tokenize("select a\n  |b");
        FAIL() << "no error";
    } catch (const EOrvParser& e) {
        EXPECT_STREQ(e.what(), "No matching token found for substring \"|b\"");
        EXPECT_EQ(e.Row, 2);
        EXPECT_EQ(e.Col, 3);
        EXPECT_EQ(e.Pos, 12);
    }
    try {
        list = CreateSQLTokenList();
        list->Tokenize("a !abcdefghijklmnopqrstuvwxyz");
        FAIL() << "no error";
    } catch (const EOrvParser& e) {
        // The quoted excerpt is cut. Of the 27 characters left, 17 are shown and "..." brings the
        // excerpt to 20.
        EXPECT_STREQ(e.what(), "No matching token found for substring \"!abcdefghijklmnop...\"");
    }
}

// depth of each token for the pair "(" = ")"
std::vector<int> Depths(const TOrvTokenList& list) {
    std::vector<int> out;
    // The depth is stored as a level variable whose name is the opening text of the pair.
    for (int i = 0; i < list.Count(); ++i) out.push_back(list.GetToken(i)->LevelVars.GetVarByName("(").AsInteger());
    return out;
}

TEST(SqlTokenizer, BracketDepthsAndLinks) {
    auto list = Tokenized("((a))");
    // A bracket carries the depth of the text around it, on the opening and the closing side
    // alike. Only the tokens between the two are one deeper.
    EXPECT_EQ(Depths(*list), (std::vector<int>{0, 1, 2, 1, 0}));
    EXPECT_EQ(list->GetToken(0)->CloseToken(), list->GetToken(4));
    EXPECT_EQ(list->GetToken(4)->OpenToken(), list->GetToken(0));
    EXPECT_EQ(list->GetToken(1)->CloseToken(), list->GetToken(3));
    EXPECT_EQ(list->GetToken(3)->OpenToken(), list->GetToken(1));
    // Only brackets have partners. The name between them does not point to the bracket around it.
    EXPECT_EQ(list->GetToken(2)->OpenToken(), nullptr);

    list = Tokenized("f(a)(b(c))");
    // Two groups side by side return to depth 0 in between, so tokens 3 and 4, the ")" and "(" in
    // the middle, both read 0.
    EXPECT_EQ(Depths(*list), (std::vector<int>{0, 0, 1, 0, 0, 1, 1, 2, 1, 0}));
    EXPECT_EQ(list->GetToken(3)->OpenToken(), list->GetToken(1));
    EXPECT_EQ(list->GetToken(9)->OpenToken(), list->GetToken(4));
    EXPECT_EQ(list->GetToken(8)->OpenToken(), list->GetToken(6));
}

TEST(SqlTokenizer, UnbalancedBracketsAndBracketsInsideLiterals) {
    auto list = Tokenized(") a ( b");
    // A stray ")" lowers the depth below zero and nothing resets it, so the later "(" is still at
    // -1 and only "b" comes back to 0. Code that filters on depth 0 must expect this for
    // unbalanced text.
    EXPECT_EQ(Depths(*list), (std::vector<int>{-1, -1, -1, 0}));
    EXPECT_EQ(list->GetToken(0)->OpenToken(), nullptr);
    EXPECT_EQ(list->GetToken(2)->CloseToken(), nullptr);

    // A bracket inside a string or a quoted name is no bracket.
    list = Tokenized("( ')' \"(\" )");
    EXPECT_EQ(Depths(*list), (std::vector<int>{0, 1, 1, 0}));
    EXPECT_EQ(list->GetToken(3)->OpenToken(), list->GetToken(0));
}

TEST(SqlTokenizer, SubString) {
    auto list = Tokenized("select  a /* c */ ,\n b from t");
    ASSERT_EQ(list->Count(), 7);
    // Both indexes are inclusive, and the result is the source text between them with its
    // comments, blanks and line feeds, not the tokens put together again.
    EXPECT_EQ(list->SubString(1, 4), "a /* c */ ,\n b");
    // A range that ends before it starts gives an empty string, while an index outside the list
    // throws, as the next checks show.
    EXPECT_EQ(list->SubString(3, 1), "");
    EXPECT_EQ(list->SubString(6, 6), "t");
    EXPECT_THROW(list->SubString(0, list->Count()), EOrvParser);
    try {
        list->SubString(-1, 2);
        FAIL();
    } catch (const EOrvParser& e) {
        EXPECT_STREQ(e.what(), "TOrvTokenList.SubString(-1,2): list index out of bounds!");
    }
}

TEST(SqlTokenizer, FindTokensWithFilterDirectionAndOrder) {
    auto list = Tokenized("select a from (select b from u) group by a union select c from v group by c");
    // Matches only tokens that lie outside all round brackets.
    const TOrvLevelFilter depth0{{"(", Variant(int32_t(0))}};
    // Forward, outside brackets: the outer FROM, not the one in the sub-select.
    TOrvToken* from = list->FindTokens("FROM", depth0, 0, 0, 0);
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->Index(), 2);
    // Without filter the search walks into brackets.
    EXPECT_EQ(list->FindTokens("FROM", {}, 0, 4, 0)->Index(), 6);
    // Backward from the end.
    EXPECT_EQ(list->FindTokens("GROUP,BY", depth0, 0, list->Count() - 1, 1)->Index(), 17);
    // A two-token search needs both tokens.
    EXPECT_EQ(list->FindTokens("GROUP,A", depth0, 0, 0, 0), nullptr);

    TOrvTokenSearchList searches;
    // The searches are added in the order in which the clauses stand in the text.
    searches.Sorted = true;
    searches.Add("SELECT", false);
    searches.Add("FROM", false);
    searches.Add("GROUP,BY", false);
    // The second argument asks for all hits and not just the first. That is why the trace below
    // says [ALL] here, and why the second outer SELECT at index 13 is missing from the SELECT
    // entry.
    searches.Add("UNION", true);
    TOrvToken* first = list->FindTokens(&searches, depth0, 0, 0, 0);
    EXPECT_EQ(first->Index(), 0);
    EXPECT_EQ(searches.GetTraceString(), "SELECT[FIRST]:[0],FROM[FIRST]:[2],GROUP+BY[FIRST]:[9],UNION[ALL]:[12]");
    // Four searches have the indexes 0 to 3, and a search for the first hit holds one token at
    // index 0. Both calls go one past the end.
    EXPECT_THROW(searches.GetSearch(4), EOrvParser);
    EXPECT_THROW(searches.GetSearch(0)->GetTokenFound(1), EOrvParser);
}

TEST(SqlTokenizer, UnorderedSearchListFindsEverySearch) {
    auto list = Tokenized("b a c a");
    TOrvTokenSearchList searches;
    searches.Add("C", false);
    searches.Add("A", true);
    TOrvToken* first = list->FindTokens(&searches, {}, 0, 0, 0);
    // The result is the earliest hit in the text, "a" at 1, although the search for C was added
    // first and has its hit at 2.
    EXPECT_EQ(first->Index(), 1);
    EXPECT_EQ(searches.GetTraceString(), "C[FIRST]:[2],A[ALL]:[1,3]");
}

TEST(SqlTokenizer, FindTokensAttributeMaskAppliesToEveryTokenOfAHit) {
    auto list = Tokenized("'ORDER' BY x order \"BY\" y ORDER BY z");
    // The first pair fails because 'ORDER' is a string, the second because "BY" is quoted. Only
    // the pair at 6 and 7 has the bare-word bit on both tokens.
    TOrvToken* hit = list->FindTokens("ORDER,BY", {}, otaBareWord, 0, 0);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->Index(), 6);
}

TEST(TokenKinds, DelimiterSettersTellLiteralsFromExpressions) {
    TOrvTokenType kind;
    // Plain text is taken literally, so its regex characters are escaped. Text wrapped as a whole
    // in parentheses is an expression, and only the wrapping is removed.
    kind.SetStartPattern("/*");
    EXPECT_EQ(kind.StartPattern(), "/\\*");
    kind.SetEndPattern("($|\\n)");
    EXPECT_EQ(kind.EndPattern(), "$|\\n");
    // An empty expression leaves no start delimiter.
    kind.SetStartPattern("()");
    EXPECT_EQ(kind.StartPattern(), "");
    // Parentheses inside the text do not make it an expression. It has to begin and end with them,
    // so here they are escaped like the dot.
    kind.SetStartPattern("a.b(c)");
    EXPECT_EQ(kind.StartPattern(), "a\\.b\\(c\\)");
    EXPECT_FALSE(kind.IsEmpty());
    kind.Clear();
    EXPECT_TRUE(kind.IsEmpty());
    EXPECT_EQ(kind.GetTraceString(), "TOrvTokenType");
}

TEST(TokenKinds, TraceStrings) {
    auto list = CreateSQLTokenList();
    EXPECT_EQ(list->GetTokenType(0)->GetTraceString(), "COMMENT de \"/\\*\" a \"\\*/\" for \"--[^\\n]*\\n?\"");
    EXPECT_EQ(list->GetTokenType(5)->GetTraceString(), "STRING de \"'\" a \"'\"");
    // The SQL list has six kinds, with the indexes 0 to 5.
    EXPECT_THROW(list->GetTokenType(6), EOrvParser);
    try {
        list->GetTokenType(-1);
    } catch (const EOrvParser& e) { EXPECT_STREQ(e.what(), "List index out of bounds (-1)"); }
}

TEST(TokenKinds, MatchOnItsOwnWithAndWithoutExactFlag) {
    // The escape entry reads as "text=replacement": two quotes stand for one. ccUpper changes
    // Token but leaves Value as it was written.
    TOrvTokenType kind(nullptr, "Q", "'", "'", "''='", "", ccUpper);
    TOrvToken* t = kind.Match("'ab''c' rest", false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Token, "AB'C");
    EXPECT_EQ(t->Value, "'ab''c'");
    // The kind was made without a list, so the tokens it returns have none either.
    EXPECT_EQ(t->GetTokenList(), nullptr);
    // With the exact flag the token must cover the whole text, and " x" is left over here.
    EXPECT_EQ(kind.Match("'ab' x", true), nullptr);
    // Exact: an inner end delimiter does not end the token.
    t = kind.Match("'a'b'", true);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Value, "'a'b'");
    // Without an end delimiter there is no match at all, and Match returns null.
    EXPECT_EQ(kind.Match("'open", false), nullptr);

    TOrvTokenType word(nullptr, "W", "", "", "", "[a-z]+", ccNone);
    EXPECT_NE(word.Match("abc", true), nullptr);
    EXPECT_EQ(word.Match("abc1", true), nullptr);
    EXPECT_EQ(word.Match("abc1", false)->Value, "abc");
    // An explicit "^" still means the current position.
    TOrvTokenType anchored(nullptr, "A", "", "", "", "^[0-9]+", ccNone);
    TOrvTokenList list;
    list.AddTokenType(std::make_unique<TOrvTokenType>(nullptr, "A", "", "", "", "^[0-9]+", ccNone));
    list.AddTokenType(std::make_unique<TOrvTokenType>(nullptr, "W", "", "", "", "[a-z]+", ccNone));
    // Gives "ab", "12", "cd" and "3". The digits in the middle are found although "^" stands
    // before them, because it refers to the place the tokenizer has reached.
    list.Tokenize("ab12cd3");
    EXPECT_EQ(list.Count(), 4);
    // Match does not skip ahead: the digit is there, but not at the start of the text.
    EXPECT_EQ(anchored.Match("x1", false), nullptr);
}

TEST(TokenKinds, LazyModifierMakesFollowingQuantifiersLazy) {
    TOrvTokenType lazy(nullptr, "L", "", "", "", "(?-g)a.*b", ccNone);
    TOrvToken* t = lazy.Match("aXbYb", false);
    ASSERT_NE(t, nullptr);
    // The lazy form stops at the first "b", the greedy one below runs on to the last.
    EXPECT_EQ(t->Value, "aXb");
    TOrvTokenType greedy(nullptr, "G", "", "", "", "a.*b", ccNone);
    EXPECT_EQ(greedy.Match("aXbYb", false)->Value, "aXbYb");
    // The constructor accepts the broken expression, and the error comes from the first Match.
    TOrvTokenType bad(nullptr, "B", "", "", "", "a(", ccNone);
    EXPECT_THROW(bad.Match("a(", false), ERegExpr);
}

TEST(TokenKinds, EscapeWithoutValueTakesTheNextCharacter) {
    // The escape has nothing after "=", so the backslash is dropped and the character behind it is
    // kept. A quote read this way does not end the string.
    TOrvTokenType kind(nullptr, "S", "'", "'", "\\=", "", ccNone);
    TOrvToken* t = kind.Match("'a\\'b\\\\c\\ñ'", false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Token, "a'b\\cñ");
}

TEST(TokenKinds, OperatorKindSortsAndBuildsItsPattern) {
    // Longer operators go first, because a regex alternation takes the first branch that fits and
    // "<" would otherwise cut "<>" short. Operators of equal length keep the given order, and the
    // second "+" is dropped.
    TOrvTokenTypeOps ops(nullptr, "OP", "<,<>,<=,+,+", " \t", ccNone);
    ASSERT_EQ(ops.Ops.Count(), 4);
    EXPECT_EQ(ops.Ops[0], "<>");
    EXPECT_EQ(ops.Ops[1], "<=");
    EXPECT_EQ(ops.Ops[2], "<");
    EXPECT_EQ(ops.Ops[3], "+");
    EXPECT_EQ(ops.OpsPattern[3], "\\+");
    // Whitespace given as plain characters is turned into a repeated character class.
    EXPECT_EQ(ops.Pattern, "([ \t]+)|<>|<=|<|\\+");
    // Changing the list rebuilds the pattern at once. An operator added later goes to the end and
    // is not sorted in by length.
    ops.Ops.Add("**");
    EXPECT_EQ(ops.Pattern, "([ \t]+)|<>|<=|<|\\+|\\*\\*");
    ops.SetWhitespacePattern("(\\s+)");
    EXPECT_EQ(ops.Pattern, "(\\s+)|<>|<=|<|\\+|\\*\\*");
    // Without whitespace its branch goes away together with the "|" behind it. An empty branch
    // left in front would match everywhere.
    ops.SetWhitespacePattern("");
    EXPECT_EQ(ops.Pattern, "<>|<=|<|\\+|\\*\\*");

    auto list = CreateSQLTokenList();
    EXPECT_EQ(list->TokenTypeOps()->Ops.Count(), 34);
    EXPECT_EQ(list->TokenTypeOps()->WhitespacePattern(), "[ \t\n\r]+");
}

TEST(TokenKinds, ReturnedWhitespace) {
    auto list = CreateSQLTokenList();
    // Has to be set before Tokenize. A run of blanks then becomes a single token, and positions
    // are the same as without it.
    list->ReturnWhitespaceTokens = true;
    list->Tokenize("a  b");
    ASSERT_EQ(list->Count(), 3);
    EXPECT_TRUE(list->GetToken(1)->IsWhitespace);
    EXPECT_EQ(list->GetToken(1)->Value, "  ");
    EXPECT_EQ(list->GetToken(2)->Pos, 4);
}

TEST(TokenList, TraceStringsOfTokensAndList) {
    auto list = Tokenized("f('x')");
    EXPECT_EQ(list->GetToken(1)->GetTraceString(), "([idx:1,pos:2,row:1,col:2] (OP) ((:[0]) (CloseToken: )[3])");
    // The raw value in ['x'] is printed for this token, where it differs from the token text, but
    // not for the bracket above.
    EXPECT_EQ(list->GetToken(2)->GetTraceString(), "x[idx:2,pos:3,row:1,col:3] ['x'] (STRING) ((:[1])");
    std::string trace = list->GetTraceString();
    // The call to rfind with position 0 is a prefix test, so only the head of the trace is fixed
    // here.
    EXPECT_EQ(trace.rfind("TOrvTokenList(f('x'))\r\n  Tokens:\r\n    F[idx:0", 0), 0u) << trace;
}

// A token's depths read as the name/value list they stand for, take writes of
// other names, and outlive the list whose level pass made them.
TEST(TokenList, BracketDepthsReadAsAListTakeWritesAndOutliveTheirList) {
    auto list = Tokenized("select (a) from t");
    const TOrvTokenLevels& levels = list->GetToken(2)->LevelVars;
    TOrvVarSL expected;
    expected.SetVarByName("(", Variant(int32_t(1)));
    EXPECT_EQ(levels.Count(), 1);
    EXPECT_EQ(levels[0], "(");
    EXPECT_EQ(levels.Text(), expected.Text());
    EXPECT_EQ(levels.TraceString(), expected.TraceString());
    EXPECT_EQ(levels.Vars().TraceString(), expected.TraceString());
    EXPECT_EQ(levels.GetVar(0).AsInteger(), 1);
    // An unknown name gives an empty value, not depth 0, so the two can be told apart.
    EXPECT_TRUE(levels.GetVarByName("[").IsEmpty());
    EXPECT_TRUE(levels.Matches(&expected));
    // A null filter sets no condition.
    EXPECT_TRUE(levels.Matches(nullptr));

    TOrvToken copy;
    copy.Assign(*list->GetToken(2));
    // Destroys the list while the copied token lives on. The reads below would fail if the depths
    // still referred to the list's memory.
    list.reset();
    EXPECT_EQ(copy.LevelVars.GetVarByName("(").AsInteger(), 1);
    // Writing a second name must leave the depth made by the level pass in place.
    copy.LevelVars.SetVarByName("[", Variant(int32_t(2)));
    EXPECT_EQ(copy.LevelVars.Count(), 2);
    EXPECT_EQ(copy.LevelVars.GetVarByName("(").AsInteger(), 1);
    EXPECT_EQ(copy.LevelVars.GetVarByName("[").AsInteger(), 2);
    TOrvVarSL filter;
    filter.SetVarByName("[", Variant(int32_t(2)));
    // The filter names only "[", so the extra "(" entry in the token does not matter.
    EXPECT_TRUE(copy.LevelVars.Matches(&filter));
    copy.LevelVars.Assign(expected);
    EXPECT_EQ(copy.LevelVars.TraceString(), expected.TraceString());
    copy.LevelVars.Clear();
    EXPECT_TRUE(copy.LevelVars.Empty());
}

// A token set from another list brings its depths along, and a depth filter
// reads them, after that list is gone too.
TEST(TokenList, DepthFilterReadsATokenSetFromAnotherList) {
    auto list = Tokenized("select x from t");
    auto other = Tokenized("(select x from t)");
    // Puts a SELECT of depth 1 into a list whose own tokens are at depth 0. The searches below
    // must use each token's own depth, so SELECT is found only with 1 and FROM only with 0.
    list->SetToken(0, *other->GetToken(1));
    other.reset();
    EXPECT_EQ(list->FindTokens("SELECT", {{"(", Variant(int32_t(0))}}, otaBareWord, 0, 0), nullptr);
    EXPECT_EQ(list->FindTokens("SELECT", {{"(", Variant(int32_t(1))}}, otaBareWord, 0, 0), list->GetToken(0));
    EXPECT_EQ(list->FindTokens("FROM", {{"(", Variant(int32_t(0))}}, otaBareWord, 0, 0), list->GetToken(2));
}

TEST(TokenList, AssignCopiesKindsTokensAndLinks) {
    auto source = Tokenized("select (a) from t");
    TOrvTokenList copy;
    copy.Assign(*source);
    ASSERT_EQ(copy.Count(), source->Count());
    EXPECT_EQ(copy.InputString, source->InputString);
    EXPECT_EQ(copy.TokenTypeCount(), source->TokenTypeCount());
    for (int i = 0; i < copy.Count(); ++i) {
        EXPECT_EQ(copy.GetToken(i)->Token, source->GetToken(i)->Token);
        // The copied tokens must point to kinds that belong to the copy, or they would dangle once
        // the source is gone.
        EXPECT_EQ(copy.GetToken(i)->TokenType->TokenList, &copy);
    }
    EXPECT_EQ(copy.GetToken(3)->OpenToken(), copy.GetToken(1));
    EXPECT_EQ(copy.SubString(1, 3), "(a)");
    // The copy tokenizes like the source.
    TOrvTokenList again;
    again.Assign(*source);
    // Drops the tokens but keeps the kinds, so the list can be used for another text.
    again.ClearTokens();
    again.Tokenize("x'00' \"q\" select");
    EXPECT_EQ(Render(Tokens(again)), "HSTRING:X'00' | IDENT:q | IDENT:SELECT | ");
    EXPECT_EQ(again.GetToken(1)->Attributes, 0u);
    EXPECT_EQ(again.GetToken(2)->Attributes, otaReservedWord | otaKeyword | otaBareWord);
}

TEST(TokenList, ManyUnclosedCommentsStayCheap) {
    // Each "/*" would otherwise rescan the rest of the text.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "/* ";
    auto list = Tokenized(text);
    EXPECT_EQ(list->Count(), 40000);
}

}  // namespace
