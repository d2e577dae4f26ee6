// Differential test of the SQL tokenizer: every SELECT text of the test tree
// (string literals of the test sources, statements of the fixture scripts)
// is tokenized by the tokenizer and by its former implementation
// (orvsqlreference.h); every token, its place, kind, attributes, bracket depth
// and bracket partner must agree, and so must a refusal. The clause split
// works on these tokens alone, so equal tokens give equal clauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fbclient/orvsqltoken.h"
#include "tests/fbclient/orvsqlreference.h"
#include "tests/support/testsupport.h"

namespace {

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
    std::string current;
    bool open = false;  // a literal was read and may continue
    size_t i = 0;
    while (i < src.size()) {
        char c = src[i];
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            while (i < src.size() && src[i] != '\n') ++i;
            continue;
        }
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
        if (open && !(c == ' ' || c == '\n' || c == '\t' || c == '\r')) {
            out.push_back(current);
            current.clear();
            open = false;
        }
        ++i;
    }
    if (open) out.push_back(current);
    return out;
}

bool IsSelectText(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    std::string head = text.substr(b, 7);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return head.rfind("select ", 0) == 0 || head.rfind("with ", 0) == 0 || head.rfind("select\n", 0) == 0;
}

std::vector<std::string> SelectTextsOfTheTestTree() {
    std::set<std::string> texts;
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
            for (std::string stmt; std::getline(in, stmt, ';');)
                if (IsSelectText(stmt)) texts.insert(stmt);
        }
    }
    return {texts.begin(), texts.end()};
}

template <class List>
std::string Describe(const List& list) {
    std::string out;
    for (int i = 0; i < list.Count(); ++i) {
        const auto* t = list.GetToken(i);
        out += std::to_string(i) + " " + (t->TokenType ? t->TokenType->Name : std::string("-")) + " [" + t->Value +
               "] [" + t->Token + "] [" + t->Prefix + "] [" + t->Postfix + "] " + std::to_string(t->Row) + ":" +
               std::to_string(t->Col) + ":" + std::to_string(t->Pos) + " ws" + std::to_string(t->IsWhitespace) + " a" +
               std::to_string(t->Attributes) + " {" + t->LevelVars.Text() + "} open" +
               std::to_string(t->OpenToken() ? t->OpenToken()->Index() : -1) + " close" +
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

TEST(SqlTokenizerDifferential, EverySelectTextOfTheTestTree) {
    const std::vector<std::string> texts = SelectTextsOfTheTestTree();
    ASSERT_GT(texts.size(), 100u) << "the test tree's SELECT texts were not found";
    size_t tokens = 0;
    for (const std::string& text : texts) {
        const std::string expected = Tokens([] { return orvsqlref::CreateSQLTokenList(); }, text);
        const std::string actual = Tokens([] { return CreateSQLTokenList(); }, text);
        EXPECT_EQ(actual, expected) << text;
        tokens += static_cast<size_t>(std::count(actual.begin(), actual.end(), '\n'));
    }
    EXPECT_GT(tokens, 1000u);
}

}  // namespace
