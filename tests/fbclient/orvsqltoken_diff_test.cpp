// Differential test of the SQL tokenizer: every SELECT text of the test tree
// (string literals of the test sources, statements of the fixture scripts)
// is tokenized by the tokenizer and by its former implementation
// (orvsqlreference.h); every token, its place, kind, attributes, bracket depth
// and bracket partner must agree, and so must a refusal. The clause split
// works on these tokens alone; it is compared too, over the tokens of the
// table-driven path (the SQL kinds' patterns), which the SQL scanner replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fbclient/orvsqlparser.h"
#include "fbclient/orvsqltoken.h"
#include "tests/fbclient/orvsqlreference.h"
#include "tests/support/testsupport.h"

namespace {

// Gathers SELECT texts from the sources and scripts below the tests directory and sends each one
// through several tokenizers whose results must be equal. Every path is passed in as a factory, so
// each run starts with a fresh list, and its outcome is flattened into one string that holds
// tokens, search hits or clauses. An exception becomes a string as well, so a refusal is compared
// like any other result. The tests over the tree first check that enough texts were found, since
// an empty collection would let them pass without comparing anything.
std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The string literals of a C++ source, adjacent ones joined, simple escapes
// read.
std::vector<std::string> Literals(const std::string& src) {
    std::vector<std::string> out;
    // Collects across several literals and is emptied only when one is finished, which is how "a"
    // "b" becomes ab.
    std::string current;
    bool open = false;  // a literal was read and may continue
    size_t i = 0;
    while (i < src.size()) {
        char c = src[i];
        // Skipped without closing an open literal, so literals with a line comment between them
        // still join.
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            while (i < src.size() && src[i] != '\n') ++i;
            continue;
        }
        // Has to be skipped as a unit, because the character literal '"' would otherwise open a
        // string and swallow the code behind it.
        if (c == '\'') {  // a character literal
            i += src.compare(i, 3, "'\\''") == 0 ? 4 : 1;
            while (i < src.size() && src[i] != '\'') i += src[i] == '\\' ? 2 : 1;
            ++i;
            continue;
        }
        if (c == '"') {
            ++i;
            while (i < src.size() && src[i] != '"') {
                if (src[i] == '\\' && i + 1 < src.size()) {
                    char e = src[i + 1];
                    // Only \n, \t and \r are translated. Any other escape gives the character
                    // after the backslash, which is right for \" and \\.
                    current += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                    i += 2;
                } else {
                    current += src[i++];
                }
            }
            ++i;
            open = true;
            continue;
        }
        // Blanks and line breaks keep the literal open, and any other character ends it.
        if (open && !(c == ' ' || c == '\n' || c == '\t' || c == '\r')) {
            out.push_back(current);
            current.clear();
            open = false;
        }
        ++i;
    }
    // Catches a literal that is the last thing in the source, with no further character to end it.
    if (open) out.push_back(current);
    return out;
}

bool IsSelectText(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    // Seven characters are just enough for "select " with its blank. The blank or line feed is
    // part of the test, so a text starting with "selected" is not taken.
    std::string head = text.substr(b, 7);
    // The cast is needed because tolower is undefined for negative values, which bytes of
    // non-ASCII text can have where char is signed.
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return head.rfind("select ", 0) == 0 || head.rfind("with ", 0) == 0 || head.rfind("select\n", 0) == 0;
}

std::vector<std::string> SelectTextsOfTheTestTree() {
    // The set removes duplicates and fixes the order of the texts, so a run does not depend on the
    // order in which the directory is walked.
    std::set<std::string> texts;
    // ORVEL_SOURCE_DIR must be defined by the build as a string literal with the path of the
    // source tree.
    const std::filesystem::path root = std::filesystem::path(ORVEL_SOURCE_DIR) / "tests";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        const std::string src = ReadAll(entry.path());
        if (ext == ".cpp" || ext == ".h") {
            for (auto& l : Literals(src))
                if (IsSelectText(l)) texts.insert(l);
        } else if (ext == ".sql") {
            std::stringstream in(src);
            // Cuts at each semicolon, wherever it stands. A piece need not be a valid statement,
            // since the tests only ask that both sides treat it alike.
            for (std::string stmt; std::getline(in, stmt, ';');)
                if (IsSelectText(stmt)) texts.insert(stmt);
        }
    }
    return {texts.begin(), texts.end()};
}

// A template, because the reference has list and token types of its own. Each token gives one
// entry that ends in a line feed.
template <class List>
std::string Describe(const List& list) {
    std::string out;
    for (int i = 0; i < list.Count(); ++i) {
        const auto* t = list.GetToken(i);
        // Partners are written as indexes, with -1 for none, because the pointers of two lists can
        // never be equal.
        out += std::to_string(i) + " " + (t->TokenType ? t->TokenType->Name : std::string("-")) + " [" + t->Value +
               "] [" + t->Token + "] [" + t->Prefix + "] [" + t->Postfix + "] " + std::to_string(t->Row) + ":" +
               std::to_string(t->Col) + ":" + std::to_string(t->Pos) + " ws" + std::to_string(t->IsWhitespace) + " a" +
               std::to_string(t->Attributes) + " {" + t->LevelVars.Text() + "|" + t->LevelVars.TraceString() +
               "} open" + std::to_string(t->OpenToken() ? t->OpenToken()->Index() : -1) + " close" +
               std::to_string(t->CloseToken() ? t->CloseToken()->Index() : -1) + "\n";
    }
    return out;
}

template <class Make>
std::string Tokens(Make make, const std::string& text) {
    auto list = make();
    try {
        list->Tokenize(text);
    } catch (const std::exception& e) { return std::string("refused: ") + e.what(); }
    return Describe(*list);
}

// The hits of a set of token searches, as the clause split and other callers
// make them: sorted or not, forward and backward, with and without a depth
// filter (an integer, other numbers, a name the list does not have).
template <class SearchList, class Make>
std::string Searches(Make make, const std::string& text) {
    auto list = make();
    try {
        list->Tokenize(text);
    } catch (const std::exception& e) { return std::string("refused: ") + e.what(); }
    // This is -1 for a text without tokens. It is still passed on as a start index, and both sides
    // must answer that in the same way.
    const int last = list->Count() - 1;
    struct Case {
        bool sorted;
        TOrvLevelFilter filter;
        uint32_t attributes;
        int start;
        // 0 searches forward and 1 backward, so the cases with 1 start at or near the end of the
        // list.
        int direction;
        int stop;
    };
    // The int64_t and double filters check that the type of the number is handled alike on both
    // sides. The plain SQL list has no "[" depth, but ManyBracketPairs adds that pair, and there
    // the same case compares real depths. The last case names "(" twice with different values.
    const Case cases[] = {
        {true, {{"(", Variant(int32_t(0))}}, otaBareWord, 0, 0, -1},
        {false, {{"(", Variant(int32_t(0))}}, otaBareWord, 0, 0, last / 2},
        {false, {{"(", Variant(int32_t(1))}}, 0, last, 1, -1},
        {true, {}, 0, 1, 0, -1},
        {false, {{"(", Variant(int64_t(0))}}, otaBareWord, 0, 0, -1},
        {false, {{"(", Variant(1.0)}}, 0, 0, 0, -1},
        {false, {{"[", Variant(int32_t(0))}}, 0, 0, 0, -1},
        {false, {{"(", Variant(int32_t(0))}, {"(", Variant(int32_t(1))}}, 0, last, 1, 0},
    };
    std::string out;
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SearchList searches;
        searches.Sorted = c.sorted;
        // The first case is the clause split's own search; the others add
        // brackets and a word found many times.
        for (const char* words : {"WITH", "SELECT", "FROM", "WHERE", "GROUP,BY", "HAVING", "PLAN"})
            searches.Add(words, false);
        searches.Add("UNION", true);
        searches.Add("ORDER,BY", false);
        searches.Add("ROWS", false);
        // Brackets and AND are left out of the first case so that it stays the search the clause
        // split makes.
        if (n > 0) {
            searches.Add("(", true);
            searches.Add(")", true);
            searches.Add("AND", true);
        }
        // Caught per case, so one refusal is recorded in its place and the remaining cases still
        // run.
        try {
            const auto* first = list->FindTokens(&searches, c.filter, c.attributes, c.start, c.direction, c.stop);
            out += "first " + std::to_string(first ? first->Index() : -1) + ":";
            for (int i = 0; i < searches.GetCount(); ++i) {
                out += " [";
                // Hits are written as token indexes, grouped by search in the order the searches
                // were added. An empty group shows a search that found nothing.
                for (const auto* t : searches.GetSearch(i)->TokensFound) out += std::to_string(t->Index()) + " ";
                out += "]";
            }
        } catch (const std::exception& e) { out += std::string("refused: ") + e.what(); }
        // Also covers the search by text, which takes no search list: the last bare FROM, going
        // backward from the end.
        const auto* word = list->FindTokens("FROM", {}, otaBareWord, last, 1);
        out += " FROM " + std::to_string(word ? word->Index() : -1) + "\n";
    }
    return out;
}

// A copy of the SQL token list: the same kinds, read by their patterns.
std::unique_ptr<TOrvTokenList> PatternSQLTokenList() {
    auto sql = CreateSQLTokenList();
    auto copy = std::make_unique<TOrvTokenList>();
    // The source list is destroyed when this function returns, so the copy has to own its kinds
    // and must not refer to those of the source.
    copy->Assign(*sql);
    return copy;
}

void DescribeClauses(const TOrvParsedSQLBase& p, int depth, std::string& out) {
    // Indents by two blanks per level, so two trees that hold the same clauses under different
    // parents still differ as text.
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + p.ClassName() + " " + std::to_string(p.TokenFrom()) +
           ".." + std::to_string(p.TokenTo()) + " [" + p.Sql() + "]\n";
    for (const auto& c : p.Components()) DescribeClauses(*c, depth + 1, out);
}

// The clause split of CreateFromSql.
std::string Clauses(const std::string& text) {
    try {
        auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, text);
        std::string out = parsed->ModSql() + "\n";
        // For a text that is no SELECT there is no tree, and the result is the ModSql line alone.
        // PatternClauses returns the text itself in that case, so ModSql must give it back
        // unchanged.
        if (parsed->SelectSql()) DescribeClauses(*parsed->SelectSql(), 0, out);
        return out;
    } catch (const std::exception& e) { return std::string("refused: ") + e.what(); }
}

// The same split over the tokens of the pattern path, as CreateFromSql does it.
std::string PatternClauses(const std::string& text) {
    try {
        TOrvParsedSQL holder(nullptr);  // owns the clauses
        auto list = PatternSQLTokenList();
        list->Tokenize(text);
        if (list->Count() == 0) return text + "\n";
        TOrvToken* last = list->GetToken(list->Count() - 1);
        if (last->TokenType && last->TokenType->Name == "COMMENT" && last->Value.rfind("--", 0) == 0 &&
            last->Value.back() != '\n') {
            // The input and both texts of the token must grow together, or slices taken from
            // InputString would no longer agree with the last token.
            list->InputString += '\n';
            last->Value += '\n';
            last->Token += '\n';
        }
        int k = 0;
        // Steps over leading comments, so that k is the index of the first token that counts. It
        // equals Count when the text holds nothing but comments.
        while (k < list->Count() &&
               (list->GetToken(k)->IsWhitespace || list->GetToken(k)->TokenType->Name == "COMMENT"))
            ++k;
        const TOrvToken* first = k < list->Count() ? list->GetToken(k) : nullptr;
        // A quoted "select" has no bare-word bit and does not start a statement. Comparing with
        // upper case is enough, because bare words are stored that way.
        if (!first || !(first->Attributes & otaBareWord) || (first->Token != "WITH" && first->Token != "SELECT"))
            return text + "\n";
        // The clause covers the tokens from k to the last one, both included, and belongs to the
        // holder.
        auto* select = TOrvParsedSQLBase::CreateChild<TOrvParsedSQLSelect>(&holder, list.get(), k, list->Count() - 1);
        std::string out = (k > 0 ? list->InputString.substr(0, static_cast<size_t>(first->Pos - 1)) : std::string()) +
                          select->ModSql() + "\n";
        DescribeClauses(*select, 0, out);
        return out;
    } catch (const std::exception& e) { return std::string("refused: ") + e.what(); }
}

// Texts with the odd cases, beside those of the test tree.
const char* const kOddTexts[] = {
    "select \"Quoted \"\"name\"\"\", \"select\", \"from\" from \"T\"\"x\" where \"WHERE\" = 1",
    "select 'it''s', '''', '', 'a''''b' from t where s = 'o''neil'",
    "select a -- a line comment, from x\nfrom t -- trailing",
    "select a /* from t where */ from t /* order by */ order by 1",
    "/* leading */ -- and another\n select a from t",
    "select ((a+(b*(c-d))), f(g(h(1)))) from t where (x in (select y from (select z from u)))",
    "select a from t where id = :id and name = :\"Name\" and x = :p1",
    "select a from t where id = ? and name = ? and v between ? and ?",
    "select 1e5, 1.5E-3, -2.5e+10, .5, 5., 0x1F, x'ab', X'0F', 0x, x'zz', +.7, -x from t",
    "select 'unterminated from t",
    "select \"unterminated from t",
    "select a from t /* unterminated",
    "select a||b, a<>b, a!=b, a~=b, a^=b, a>=b, a<=b, a!>b, a~>b, a^>b, a!<b, a~<b, a^<b from t",
    "select a ! b, a | b, ~x, @y, #z, `q`, $d, _u, caf\xc3\xa9 from t",
    "with c as (select a from t) select * from c union all select b from u order by 1 rows 10",
    "select a from t group by a having count(*) > 1 plan (t natural) union select b from u",
    "select a from t where x = 1 --",
    "select a\r\nfrom\tt\r\nwhere b = 'x\ny'",
    "select a from t where b = 'caf\xc3\xa9' and \"\xc3\x91\" = 1",
    "select (a from t",
    "select a) from t",
    "select a from t;",
    "select a from t where b = 'x' \"",
    "",
    "   ",
};

TEST(SqlTokenizerDifferential, OddTexts) {
    for (const char* text : kOddTexts) {
        // The reference result is the expectation for both the scanner and the pattern path, so a
        // failure shows which of the two went astray.
        const std::string expected = Tokens([] { return orvsqlref::CreateSQLTokenList(); }, text);
        EXPECT_EQ(Tokens([] { return CreateSQLTokenList(); }, text), expected) << text;
        EXPECT_EQ(Tokens([] { return PatternSQLTokenList(); }, text), expected) << text;
        EXPECT_EQ(Clauses(text), PatternClauses(text)) << text;
    }
}

// More bracket pairs than a token holds in place, one opening text in two
// pairs, a pair whose close opens another: depths and links as before.
TEST(SqlTokenizerDifferential, ManyBracketPairs) {
    // Each entry is the opening text, "=" and the closing text. "<=>" therefore means "<" closed
    // by ">", and "||=;" means "||" closed by ";".
    const char* const pairs[] = {"[=]", "{=}", "<=>", "||=;", "(=]", "?=:"};
    // The pairs must be added before Tokenize runs, because depths and partners are worked out
    // there. The lambda is generic since the two list types differ, and it takes the list over and
    // hands it back.
    auto withPairs = [&](auto list) {
        for (const char* p : pairs) list->LevelTokens.Add(p);
        return list;
    };
    const char* const texts[] = {
        "select ([{<a>}]) || b; c ? d : e from t",
        "select a[1], {b}, (c], <d> from t where x < y and y > z",
        "select (((a)) from t ] ] ) ; ; ||",
    };
    for (const char* text : texts) {
        const std::string expected = Tokens([&] { return withPairs(orvsqlref::CreateSQLTokenList()); }, text);
        EXPECT_EQ(Tokens([&] { return withPairs(CreateSQLTokenList()); }, text), expected) << text;
        EXPECT_EQ(
            Searches<TOrvTokenSearchList>([&] { return withPairs(CreateSQLTokenList()); }, text),
            Searches<orvsqlref::TOrvTokenSearchList>([&] { return withPairs(orvsqlref::CreateSQLTokenList()); }, text))
            << text;
    }
}

TEST(SqlTokenizerDifferential, ClausesOfEverySelectTextOfTheTestTree) {
    const std::vector<std::string> texts = SelectTextsOfTheTestTree();
    // Stops the test when the tree was not found or the literal reader broke, where the loop would
    // have next to nothing to compare.
    ASSERT_GT(texts.size(), 100u) << "the test tree's SELECT texts were not found";
    size_t split = 0;
    for (const std::string& text : texts) {
        const std::string actual = Clauses(text);
        EXPECT_EQ(actual, PatternClauses(text)) << text;
        // Counts the texts whose result shows this class name, which DescribeClauses writes for a
        // clause of that type. Two paths that refused or skipped every text would agree as well,
        // and the check after the loop rules that out.
        if (actual.find("TOrvParsedSQLTabs") != std::string::npos) ++split;
    }
    EXPECT_GT(split, 100u);
}

TEST(SqlTokenizerDifferential, SearchesOverEverySelectTextOfTheTestTree) {
    std::vector<std::string> texts = SelectTextsOfTheTestTree();
    ASSERT_GT(texts.size(), 100u) << "the test tree's SELECT texts were not found";
    // Added after the size check, so the odd texts cannot make up for missing ones from the tree.
    texts.insert(texts.end(), std::begin(kOddTexts), std::end(kOddTexts));
    for (const std::string& text : texts) {
        const std::string expected =
            Searches<orvsqlref::TOrvTokenSearchList>([] { return orvsqlref::CreateSQLTokenList(); }, text);
        EXPECT_EQ(Searches<TOrvTokenSearchList>([] { return CreateSQLTokenList(); }, text), expected) << text;
    }
}

TEST(SqlTokenizerDifferential, EverySelectTextOfTheTestTree) {
    const std::vector<std::string> texts = SelectTextsOfTheTestTree();
    ASSERT_GT(texts.size(), 100u) << "the test tree's SELECT texts were not found";
    size_t tokens = 0;
    for (const std::string& text : texts) {
        const std::string expected = Tokens([] { return orvsqlref::CreateSQLTokenList(); }, text);
        const std::string actual = Tokens([] { return CreateSQLTokenList(); }, text);
        EXPECT_EQ(actual, expected) << text;
        // A rough count: a token that contains a line feed counts more than once. It only serves
        // to show that a good amount of text was really tokenized and not refused.
        tokens += static_cast<size_t>(std::count(actual.begin(), actual.end(), '\n'));
    }
    EXPECT_GT(tokens, 1000u);
}

}  // namespace
