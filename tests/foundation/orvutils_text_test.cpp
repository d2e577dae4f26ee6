// Text scanning, quoting, name=value and list helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/orvutils.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace {

const TOrvCharSet kSemi{';'};
// An empty set passed as the quotes argument makes quote characters ordinary text: with it the
// pair 'n'='v' keeps its quotes on both sides.
const TOrvCharSet kNone;

// Copies just the text of the entries, in list order. Comparing whole vectors checks order and
// count as well as content.
std::vector<std::string> Lines(const TStringList& l) {
    std::vector<std::string> out;
    for (const auto& it : l) out.push_back(it.Str);
    return out;
}

using testsupport::TraceCapture;

}  // namespace

// GetToken consumes its first argument: a call moves the text before the next delimiter into the
// token and removes both from the source. It returns false once the source is empty. So "a;b;"
// ends after "b", because nothing is left behind the last ";", while ";x" first gives an empty
// token. An empty token is therefore no sign of the end; the return value is.
TEST(OrvUtilsWords, GetTokenWalksEveryFieldButTheOneAfterATrailingDelimiter) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"a;b", {"a", "b"}},      {";x", {"", "x"}}, {"a;b;", {"a", "b"}},
        {"a;;b", {"a", "", "b"}}, {"", {}},          {"abc", {"abc"}},
    };
    // The text is copied because GetToken eats it, and the intact case text is still needed for
    // the failure message.
    for (const auto& c : cases) {
        std::string text = c.text, token;
        std::vector<std::string> got;
        while (GetToken(text, token, kSemi)) got.push_back(token);
        EXPECT_EQ(got, c.tokens) << c.text;
        EXPECT_TRUE(text.empty());
        EXPECT_TRUE(token.empty()) << "the last call leaves the token empty";
    }
    // A single call shows the intermediate state: "a;b" gives "a", and the delimiter goes with it,
    // leaving "b" and not ";b".
    std::string text = "a;b", token;
    ASSERT_TRUE(GetToken(text, token, kSemi));
    EXPECT_EQ(token, "a");
    EXPECT_EQ(text, "b");
}

// With countEmpty the number of words is the number of delimiters plus one, so ";a;;b;" with four
// ";" has five words and the empty text has one. Without it runs of delimiters merge and those at
// the ends vanish, leaving two words and none. WordCount and ExtractWord must agree on this for
// callers that loop up to the count.
TEST(OrvUtilsWords, CountExtractAndPositionSplitAlike) {
    struct Case {
        std::string text;
        bool countEmpty;
        int count;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {";a;;b;", false, 2, {"a", "b"}},
        {";a;;b;", true, 5, {"", "a", "", "b", ""}},
        {"", false, 0, {}},
        {"", true, 1, {""}},
        {"a;;b", true, 3, {"a", "", "b"}},
        {";a", true, 2, {"", "a"}},
        {";;;", false, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WordCount(c.text, kSemi, c.countEmpty), c.count) << c.text;
        // Words are numbered from 1 and the expected vector from 0, hence the i + 1.
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(ExtractWord(c.text, i + 1, kSemi, c.countEmpty), c.words[static_cast<size_t>(i)]) << c.text;
        // An index on either side of the range 1 to count gives an empty string and no exception.
        // With countEmpty that result looks the same as a word that is really empty.
        EXPECT_EQ(ExtractWord(c.text, 0, kSemi, c.countEmpty), "");
        EXPECT_EQ(ExtractWord(c.text, c.count + 1, kSemi, c.countEmpty), "");
    }
    // The same index names different words in the two modes: in "a;;b" the second word is the gap
    // when empty words count, and "b" when they don't.
    EXPECT_EQ(ExtractWord("a;;b", 2, kSemi, true), "");
    EXPECT_EQ(ExtractWord("a;;b", 2, kSemi, false), "b");
    const TOrvCharSet comma{','};
    // WordPosition gives the 1-based number of the first match, 1 for the "X" that occurs twice.
    // The comparison is case-sensitive, and 0 means not found.
    EXPECT_EQ(WordPosition("X,Y,X", "X", comma), 1);
    EXPECT_EQ(WordPosition("X,Y,X", "Y", comma), 2);
    EXPECT_EQ(WordPosition("X,Y,X", "x", comma), 0);
    EXPECT_EQ(WordPosition(",,X", "", comma), 0) << "empty words are never counted";
}

TEST(OrvUtilsScan, SkipQuotedOrCommentCases) {
    // Positions are 1-based. The kinds argument is a sum of bits: 2 selects '...', 4 selects
    // "...", 8 block comments and 16 "--" comments, so 6 means both quotes and 30 all four. The
    // results number the same elements 1, 2, 3 and 4, and 0 means that no selected element starts
    // at the position.
    struct Case {
        std::string text;
        int pos, kinds, result, posAfter;
    };
    const std::string blockWithQuotedEnd = "/* 'a*/' */x";
    const std::vector<Case> cases = {
        {"'a''b' c", 1, 2, 1, 7},   {"'a''b' c", 1, 4, 0, 1},
        {"''", 1, 2, 1, 3},         {"''''x", 1, 2, 1, 5},  // the string of one quote
        {"'x''''y' z", 1, 2, 1, 9},                         // two doubled quotes in a row stay inside
        {"\"a'b\" c", 1, 6, 2, 6},  {blockWithQuotedEnd, 1, 8, 3, 12},
        {"/*/x", 1, 8, 3, 4},  // the "*" of the opening pair closes it
        {"-- note", 1, 16, 4, 8},   {"--a\nb", 1, 16, 4, 5},
        {"-", 1, 16, 0, 1},  // both opening characters are needed
        {"/", 1, 8, 0, 1},          {"x'a'", 2, 2, 1, 5},
        {"x'a'", 5, 30, 0, 5},  // beyond the text
        {"'a'", 1, 0, 0, 1},    // nothing selected
    };
    for (const auto& c : cases) {
        // The position goes in as the start and comes back as the first character after the
        // element. For "'a''b' c" the closing quote is at 6, so it becomes 7. With result 0 it
        // stays where it was. A "--" comment takes its line feed along: "--a\nb" ends at 5, on the
        // "b".
        int pos = c.pos;
        EXPECT_EQ(SkipQuotedOrComment(c.text, pos, c.kinds), c.result) << c.text;
        EXPECT_EQ(pos, c.posAfter) << c.text;
    }
    // Ties the expected position 12 to the literal: 1-based 12 is index 11.
    EXPECT_EQ(blockWithQuotedEnd[11], 'x');
}

TEST(OrvUtilsScan, OpenElementsRaiseWithTheWholeText) {
    struct Case {
        std::string text;
        int kinds;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"'abc", 2, "String abierto en ''abc'"},          {"'a''", 2, "String abierto en ''a'''"},
        {"\"abc", 4, "Quoted string abierto en '\"abc'"}, {"/* x", 8, "Bloque de comentario abierto en '/* x'"},
        {"/* 'x */", 8, "String abierto en '/* 'x */'"},
    };
    for (const auto& c : cases) {
        int pos = 1;
        try {
            SkipQuotedOrComment(c.text, pos, c.kinds);
            // ADD_FAILURE records the missing exception without leaving the loop, so the remaining
            // cases still run.
            ADD_FAILURE() << "no failure for " << c.text;
        } catch (const Exception& e) { EXPECT_EQ(e.Message(), c.message); }
    }
}

// The arguments after the text are the start position, whether blanks before the bracket may be
// skipped, and the kinds of quoted or comment text to pass over, with the same bits as
// SkipQuotedOrComment. The result is the 1-based position of the closing bracket, or 0 when no
// bracket opens at the start.
TEST(OrvUtilsScan, FindMatchingBracket) {
    const std::string f = "f (a, ')', (b))";
    // The start is the blank at 2. With skipping allowed the search moves on to the "(" at 3,
    // passes the quoted ")" at 8 and the nested pair at 12 and 14, and ends at 15. The next line
    // forbids skipping and gets 0.
    EXPECT_EQ(FindMatchingBracket(f, 2, true, 6), 15);
    EXPECT_EQ(FindMatchingBracket(f, 2, false, 6), 0);
    EXPECT_EQ(FindMatchingBracket(f, 3, false, 0), 8) << "without string kinds the quoted ) counts";
    // Kind 8 hides the ")" at 7 inside the comment, so the match is the last character, 13.
    EXPECT_EQ(FindMatchingBracket("(a /* ) */ b)", 1, false, 8), 13);
    EXPECT_EQ(FindMatchingBracket("()", 1, false, 6), 2);
    // A start beyond the text gives 0 like a start on another character; neither raises.
    EXPECT_EQ(FindMatchingBracket("(", 5, true, 6), 0);
    EXPECT_EQ(FindMatchingBracket("x", 1, true, 6), 0);
    try {
        // A bracket that opens but isn't closed is an error, unlike a missing one: here the single
        // ")" closes the inner pair and the outer one stays open.
        FindMatchingBracket("((a)", 1, false, 6);
        ADD_FAILURE();
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "Paréntesis sin cerrar en '((a)'"); }
    EXPECT_THROW(FindMatchingBracket("(')", 1, false, 6), Exception) << "an open string inside";
}

// The result is traced along with the text it was found in, and a call that finds no opening
// bracket writes no such line.
TEST(OrvUtilsScan, FindMatchingBracketTracesItsResult) {
    TraceCapture trace(tlTrace);
    FindMatchingBracket("(x)", 1, false, 6);
    EXPECT_NE(trace.Text().find("FindMatchingBracket returns 3 for '(x)'"), std::string::npos);
    FindMatchingBracket("y", 1, false, 6);
    // The text 'y' occurs in the second call alone, so the line left by the first call can't
    // disturb this search.
    EXPECT_EQ(trace.Text().find("for 'y'"), std::string::npos) << "no line without a bracket";
}

TEST(OrvUtilsQuoting, QuoteTestsAndChanges) {
    // Quoted means that the outer quotes match and that quotes between them come in pairs. Hence
    // two and four quotes pass, while three fail because one is left over inside. A single quote
    // can't be both opening and closing.
    EXPECT_TRUE(IsQuoted("''", '\''));
    EXPECT_TRUE(IsQuoted("''''", '\''));
    EXPECT_FALSE(IsQuoted("'''", '\''));
    EXPECT_TRUE(IsQuoted("'it''s'", '\''));
    EXPECT_FALSE(IsQuoted("'a'b'", '\''));
    EXPECT_FALSE(IsQuoted("'", '\''));
    // The length is given because a literal with code 0 would otherwise end at its first
    // character. Code 0 stands for "no quote", so even a text made of it isn't quoted.
    EXPECT_FALSE(IsQuoted(std::string("\0\0", 2), '\0'));

    // The trigger holds the characters that make quoting necessary. The quote character itself has
    // the same effect: "it's" contains no ";" and still becomes 'it''s'. A text that is already
    // properly quoted stays as it is, and quote code 0 or an empty trigger leaves "a;b" alone.
    struct Q {
        std::string text;
        char quote;
        std::string trigger, result;
    };
    const std::vector<Q> quotes = {
        {"ab", '\'', ";", "ab"},   {"a;b", '\'', ";", "'a;b'"}, {"it's", '\'', ";", "'it''s'"},
        {"'x'", '\'', ";", "'x'"}, {"a;b", '\0', ";", "a;b"},   {"a;b", '\'', "", "a;b"},
    };
    for (const auto& q : quotes) EXPECT_EQ(QuoteIfNeeded(q.text, q.quote, q.trigger), q.result) << q.text;

    const TOrvCharSet sq{'\''};
    // Dequote reads up to the first quote that isn't doubled and drops what follows, so 'ab'cd'
    // gives "ab". A text without its closing quote, or with a quote outside the set, comes back
    // unchanged.
    EXPECT_EQ(Dequote("'it''s'", sq), "it's");
    EXPECT_EQ(Dequote("'ab'cd'", sq), "ab");
    EXPECT_EQ(Dequote("'ab\"", sq), "'ab\"");
    EXPECT_EQ(Dequote("\"ab\"", sq), "\"ab\"");
    EXPECT_EQ(Dequote("'ab'", TOrvCharSet{'\0'}), "'ab'");

    // StripQuotes takes off just the outer pair, and both ends must carry the same quote. Doubled
    // quotes inside stay doubled, where Dequote would turn a''b into a'b.
    EXPECT_EQ(StripQuotes("'a''b'"), "a''b");
    EXPECT_EQ(StripQuotes("\"x\""), "x");
    EXPECT_EQ(StripQuotes("'x\""), "'x\"");
    EXPECT_EQ(StripQuotes("'"), "'");

    // The result is the 1-based position after the closing quote: in 'ab'=c the quote closes at 4,
    // so 5 is the "=". A text that doesn't begin with a quote of the set, or doesn't close it,
    // gives 0.
    EXPECT_EQ(QuotedPartEnd("'ab'=c", sq), 5);
    EXPECT_EQ(QuotedPartEnd("'a''b'", sq), 7);
    EXPECT_EQ(QuotedPartEnd("'ab", sq), 0);
    EXPECT_EQ(QuotedPartEnd("ab", sq), 0);
    EXPECT_EQ(QuotedPartEnd("'ab'", kNone), 0);
}

// The split is at the first "=" outside a leading quoted part, so "user=x=y" has the value "x=y".
// Without a separator the whole item is the name and the value is empty. Quotes of the given set
// are removed from the name and the value after the split; other quotes stay.
TEST(OrvUtilsPairs, NameAndValueOfPair) {
    struct Case {
        std::string item;
        TOrvCharSet quotes;
        std::string name, value;
    };
    const TOrvCharSet dq{'"'};
    const std::vector<Case> cases = {
        {"user=x=y", kNone, "user", "x=y"},
        {"flag", kNone, "flag", ""},
        {"\"a=b\"=v", dq, "a=b", "v"},
        {"\"a=b\"x=v", dq, "\"a=b\"x=v", ""},  // the quoted part must be followed by "="
        {"=v", kNone, "", "v"},
        {"'n'='v'", kNone, "'n'", "'v'"},
        {"a=\"v w\"", dq, "a", "v w"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameOfPair(c.item, c.quotes), c.name) << c.item;
        EXPECT_EQ(ValueOfPair(c.item, c.quotes), c.value) << c.item;
    }
}

TEST(OrvUtilsJoin, JoinTruncateAndRenderings) {
    // The separator goes only between two texts that aren't empty, so a list can be built up from
    // an empty string without a leading separator.
    EXPECT_EQ(JoinWithSeparator("a", "", ";", '\0'), "a");
    EXPECT_EQ(JoinWithSeparator("", "b", ";", '\0'), "b");
    EXPECT_EQ(JoinWithSeparator("a", "b;c", ";", '"'), "a;\"b;c\"");
    EXPECT_EQ(JoinWithSeparator("x;y", "b", ";", '"'), "x;y;b") << "the list itself is never quoted";
    EXPECT_EQ(AppendItem("a", "b", "\r\n"), "a\r\nb");
    EXPECT_EQ(JoinTexts("", "", ",", '\0'), "");
    // JoinTexts treats both sides as items and quotes either one if it contains the separator.
    // JoinWithSeparator quotes just the second, since its first argument is a list already.
    EXPECT_EQ(JoinTexts("a;b", "c", ";", '\''), "'a;b';c");
    EXPECT_EQ(JoinTexts("a", "", ";", '\0'), "a");

    // The suffix counts towards the maximum: 5 minus 3 leaves room for "ab". When the maximum is
    // smaller than the suffix, the suffix itself is cut, and a negative maximum gives an empty
    // text.
    EXPECT_EQ(TruncateWithSuffix("abcdefghij", 5, "..."), "ab...");
    EXPECT_EQ(TruncateWithSuffix("abcdefghij", 2, "..."), "..");
    EXPECT_EQ(TruncateWithSuffix("abcdefghij", 10, "..."), "abcdefghij");
    EXPECT_EQ(TruncateWithSuffix("abcdefghij", 60, "..."), "abcdefghij");
    EXPECT_EQ(TruncateWithSuffix("abc", -1, "..."), "");

    // Counted in characters, whatever bytes they take.
    const struct {
        const char* Text;
        int Max;
        const char* Suffix;
        const char* Result;
    } cut[] = {
        {"ñáÇñáÇñáÇñ", 10, "...", "ñáÇñáÇñáÇñ"},   // as long as the room: whole
        {"ñáÇñáÇñáÇñá", 10, "...", "ñáÇñáÇñ..."},  // one over
        {"€“”€“”€“”€", 10, "...", "€“”€“”€“”€"},  {"€“”€“”€“”€“", 10, "...", "€“”€“”€..."},
        {"abcdefghij", 2, "€“”", "€“"},
    };
    // The second text has 11 characters for a room of 10, so 7 are kept and the three dots fill
    // the rest. Counting bytes would already cut the first text, whose 10 characters take 20 bytes
    // in UTF-8. The last case shows that the suffix is cut at a character too.
    for (const auto& k : cut) EXPECT_EQ(TruncateWithSuffix(k.Text, k.Max, k.Suffix), k.Result) << k.Text;

    EXPECT_EQ(CharSetToText(TOrvCharSet{',', ';'}), "2C3B");
    EXPECT_EQ(CharSetToText(kNone), "");
    // Members are written in ascending order of their unsigned code, two hex digits each. As a
    // signed char, \xff would sort before 0 and give "FF00".
    EXPECT_EQ(CharSetToText(TOrvCharSet{'\xff', '\0'}), "00FF");
    // The entries are joined with ";", so the entry ";" needs quotes and "," doesn't. The empty
    // entry adds neither text nor separator.
    EXPECT_EQ(StringArrayToText({";", ",", ""}), "[\";\";,]");
    EXPECT_EQ(StringArrayToText({}), "[]");
}

// Delimiters here are whole strings: with "\r\n" in the list a lone "\r" stays in the token. A
// quoted token is returned without its quotes and with doubled quotes reduced, and delimiters
// inside it don't cut. As with GetToken, a trailing delimiter yields no further token.
TEST(OrvUtilsGetTokenS2, CutsAtMultiCharacterDelimiters) {
    struct Case {
        std::string text;
        std::vector<std::string> delims;
        TOrvCharSet quotes;
        std::vector<std::string> tokens;
    };
    const std::vector<std::string> recip = {";", ",", "\r\n"};
    const TOrvCharSet dq{'"'};
    const std::vector<Case> cases = {
        {"a,b;c", recip, kNone, {"a", "b", "c"}},
        {"\"x;y\";z", recip, dq, {"x;y", "z"}},
        {"a\r\nb\rc", recip, kNone, {"a", "b\rc"}},
        {"\"a\"\"b\"", recip, dq, {"a\"b"}},
        {"a;;b", {}, kNone, {"a", "", "b"}},  // no delimiters: ";"
        {"a--b-c", {"--", "-"}, kNone, {"a", "b", "c"}},
        {"a-b", {"-", "--"}, kNone, {"a", "b"}},
        {"\"x\"", recip, TOrvCharSet{'\0'}, {"\"x\""}},  // code 0 is no quote
        {"a,", recip, kNone, {"a"}},
    };
    for (const auto& c : cases) {
        std::string text = c.text, token;
        std::vector<std::string> got;
        while (GetTokenS2(text, token, c.delims, c.quotes)) got.push_back(token);
        EXPECT_EQ(got, c.tokens) << c.text;
    }
}

// The message repeats the call: the text cut to 20 characters with "..." included, the delimiters
// as StringArrayToText writes them, and the quote set in hex, 22 for the double quote. The token
// read so far follows in full. A quoted token must end at a delimiter or at the end of the text,
// so "a"b;c fails on the "b".
TEST(OrvUtilsGetTokenS2, FailuresLeaveTheTextUnchanged) {
    const std::vector<std::string> recip = {";", ","};
    struct Case {
        std::string text;
        std::vector<std::string> delims;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"\"abc", recip, "GetTokenS2(\"abc,[\";\";,],22): token sin terminar(abc)"},
        {"\"a\"b;c", recip, "GetTokenS2(\"a\"b;c,[\";\";,],22): token sin terminar(a)"},
        {"ab", {";", ""}, "GetTokenS2(ab,[\";\"],22): delimitador vacío"},
        {"\"abcdefghijklmnopqrstuvwxyz", recip,
         "GetTokenS2(\"abcdefghijklmnop...,[\";\";,],22): token sin terminar(abcdefghijklmnopqrstuvwxyz)"},
    };
    for (const auto& c : cases) {
        std::string text = c.text, token;
        try {
            GetTokenS2(text, token, c.delims, TOrvCharSet{'"'});
            ADD_FAILURE() << c.text;
        } catch (const Exception& e) { EXPECT_EQ(e.Message(), c.message); }
        // The source must not be half consumed when the call fails, so that the caller still holds
        // the complete text.
        EXPECT_EQ(text, c.text);
    }
}

// Without addAll an entry is stored by name: "a=1;a=2" leaves the last value, "a=" removes the
// entry, and a bare word that is present already isn't repeated. With addAll the pieces are
// appended in order, duplicates included, and "a=" is kept as "a".
TEST(OrvUtilsStringToList, TableOfTexts) {
    const TOrvCharSet delims{' ', ',', ';'};
    const TOrvCharSet quotes{'"', '\''};
    struct Case {
        std::vector<std::string> before;
        std::string text;
        bool addAll;
        bool trim;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {{}, "a=1;b='x y';c", false, false, {"a=1", "b=x y", "c"}},
        {{}, "a=1;a=2", false, false, {"a=2"}},
        {{"a=1"}, "a=", false, false, {}},
        {{"a=1"}, "a=;a", false, false, {"a"}},
        {{}, "a=1;a=2", true, false, {"a=1", "a=2"}},
        {{}, "a=", true, false, {"a"}},
        {{}, "x;x;y", false, false, {"x", "y"}},
        {{}, "x;x", true, false, {"x", "x"}},
        {{}, "'it''s'=\"q\"", true, false, {"it's=q"}},
        {{}, "a=b=c", true, false, {"a=b=c"}},  // "=" inside a value is ordinary
        {{}, "a=x'y", true, false, {"a=x'y"}},  // so are quotes inside an unquoted piece
        {{}, ";;a;;", true, false, {"a"}},
        {{}, "  a  =  1 ", true, false, {"a", "1"}},  // blanks are delimiters here
        {{"z"}, "b", false, false, {"z", "b"}},
    };
    for (const auto& c : cases) {
        TStringList list;
        for (const auto& l : c.before) list.Add(l);
        // The false after the list pointer keeps the entries that are there already; the cases
        // with a "before" list depend on it.
        StringToList(c.text, &list, false, c.addAll, delims, quotes, '=', c.trim);
        EXPECT_EQ(Lines(list), c.after) << c.text;
    }
    // Line delimiters with blanks kept inside values, trimmed with TrimBlanks.
    const TOrvCharSet lines{'\n', ',', ';'};
    // The carriage return is no delimiter in this set, yet it doesn't reach the stored values.
    // With trimming, "host = srv " becomes "host=srv"; without it the blanks around "=" and at the
    // end remain.
    TStringList list;
    StringToList("host = srv \r\nname=\"a b\" \r\nx=1\r\n", &list, true, true, lines, quotes, '=', true);
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"host=srv", "name=a b", "x=1"}));
    // The true after the list pointer empties the list first, so the three entries of the previous
    // call are gone.
    StringToList("host = srv \r\nx=\"1\"\r\n", &list, true, true, lines, quotes, '=', false);
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"host = srv ", "x=1"}));
    // The calls that open and close a list update must balance, or the list would stay in its
    // updating state.
    EXPECT_EQ(list.UpdateCount(), 0);
}

TEST(OrvUtilsStringToList, Failures) {
    const TOrvCharSet delims{' ', ',', ';'};
    const TOrvCharSet quotes{'"', '\''};
    struct Case {
        std::string text;
        std::string message;
        std::vector<std::string> kept;
    };
    // A quoted value must be followed by a delimiter or the end. A second "=" after it is an
    // error, while "a=b=c" without quotes is a plain value. In the second case k=1 is complete
    // before the open quote is met, so it stays in the list.
    const std::vector<Case> cases = {
        {"a='x'y", "StringToList: Cadena citada sin separador detrás (a='x'y).", {}},
        {"k=1;a='x", "StringToList: Cadena citada sin ' de cierre (k=1;a='x).", {"k=1"}},
        {"a='1'=2", "StringToList: Cadena errónea nombre=valor¿=valor? (a='1'=2).", {}},
    };
    for (const auto& c : cases) {
        TStringList list;
        try {
            StringToList(c.text, &list, true, true, delims, quotes, '=', false);
            ADD_FAILURE() << c.text;
        } catch (const Exception& e) { EXPECT_EQ(e.Message(), c.message); }
        EXPECT_EQ(Lines(list), c.kept) << "entries stored before the failure stay";
        EXPECT_EQ(list.UpdateCount(), 0) << "the update bracket is closed";
    }
    // A list that holds entries with another name/value separator is refused, since switching it
    // would make "a:1" stop being a pair. An empty list is switched to the requested separator.
    TStringList colon;
    colon.SetNameValueSeparator(':');
    colon.Add("a:1");
    try {
        StringToList("b=2", &colon, false, true, delims, quotes, '=', false);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "StringToList: no se puede cambiar el delimitador nombre/valor a = porque ya está en :");
    }
    TStringList empty;
    empty.SetNameValueSeparator(':');
    StringToList("b=2", &empty, false, true, delims, quotes, '=', false);
    EXPECT_EQ(empty.NameValueSeparator(), '=');
    EXPECT_EQ(empty.Values("b"), "2");
    // A set that holds only code 0 is refused both as delimiters and as quotes. A null list is
    // accepted without an exception.
    EXPECT_THROW(StringToList("a", &empty, false, true, TOrvCharSet{'\0'}, quotes, '=', false), Exception);
    EXPECT_THROW(StringToList("a", &empty, false, true, delims, TOrvCharSet{'\0'}, '=', false), Exception);
    EXPECT_NO_THROW(StringToList("a", nullptr, false, true, delims, quotes, '=', false));
}

// Masking affects the trace alone: the list receives the real values. The mask replaces the value
// between its quotes, so the traced text keeps its form, and it applies to the argument line as
// well as to the entries stored one by one.
TEST(OrvUtilsStringToList, TracesArgumentsWithSecretsMasked) {
    TraceCapture trace;
    const TOrvCharSet delims{' ', ',', ';'};
    const TOrvCharSet quotes{'"', '\''};
    TStringList list;
    StringToList("client_id=abc;Client_Secret='s3 cr;et';password=hunter2", &list, true, false, delims, quotes, '=',
                 false);
    StringToList("user=u,pwd=p4ss", &list, false, true, delims, quotes, '=', false);
    EXPECT_EQ(list.Values("Client_Secret"), "s3 cr;et");
    EXPECT_EQ(list.Values("password"), "hunter2");
    const std::string log = trace.Text();
    EXPECT_NE(log.find("StringToList(delims: 202C3B, nombreValorDelim: =, >client_id=abc;Client_Secret='*****';"
                       "password=*****<"),
              std::string::npos)
        << log;
    // Without addAll the entries are traced as Values[name] assignments; the second call uses
    // addAll and traces Add instead. Both forms must mask.
    EXPECT_NE(log.find("Values[client_id] := abc"), std::string::npos);
    EXPECT_NE(log.find("Values[Client_Secret] := *****"), std::string::npos);
    EXPECT_NE(log.find("Add(pwd=*****)"), std::string::npos);
    EXPECT_NE(log.find("Whitespaces: 090A0D"), std::string::npos);
    // Searches the complete log for the raw values. "s3 cr" is the part before the ";" inside the
    // quoted secret, so it would also be found if the value were split there.
    for (const char* secret : {"s3 cr", "hunter2", "p4ss"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
