// The SELECT lexer: token numbers and values, the keyword table, and the
// limits of its line buffer and token text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dictionary/parserselect.h"

namespace {

constexpr int kNil = -1;  // token without value

struct Tok {
    int Number;
    std::string Value;  // the TParserVar text; "<nil>" when the value is nil
    bool operator==(const Tok& o) const { return Number == o.Number && Value == o.Value; }
};

std::ostream& operator<<(std::ostream& os, const Tok& t) { return os << "{" << t.Number << ", \"" << t.Value << "\"}"; }

Tok T(int number, std::string value = "<nil>") { return Tok{number, std::move(value)}; }
Tok C(char c) { return Tok{static_cast<unsigned char>(c), "<nil>"}; }

int Kw(const char* word) {
    for (int i = 0; i < SelectKeywordCount; ++i)
        if (std::string(SelectKeywordTable[static_cast<size_t>(i)]) == word) return SelTokFirstKeyword + i;
    ADD_FAILURE() << "no keyword " << word;
    return kNil;
}

// A lexer bound to a parser (for the keyword table and the master list).
class LexerHarness {
public:
    explicit LexerHarness(std::string text) : input_(std::move(text)) {
        parser_ = std::make_unique<TSelectParser>(nullptr, SelectKeywordTable, &lexer_, &input_, &output_);
    }

    // Every token up to and including end of input (0).
    std::vector<Tok> All() {
        std::vector<Tok> out;
        for (int guard = 0; guard < 100000; ++guard) {
            parser_->TokenValue = nullptr;
            const int n = lexer_.Lex();
            std::string value = "<nil>";
            if (n >= SelTokFirstKeyword) {
                if (auto* var = dynamic_cast<TParserVar*>(parser_->TokenValue)) value = var->Text;
            }
            out.push_back(Tok{n, value});
            if (n == 0) break;
        }
        return out;
    }

    TSelectLexer& Lexer() { return lexer_; }
    TSelectParser& Parser() { return *parser_; }

private:
    TSelectLexer lexer_;
    TMemoryStream input_;
    TMemoryStream output_;
    std::unique_ptr<TSelectParser> parser_;
};

std::vector<Tok> Lex(const std::string& text) {
    LexerHarness h(text);
    return h.All();
}

std::string LexError(const std::string& text) {
    LexerHarness h(text);
    try {
        h.All();
    } catch (const Exception& e) { return e.Message(); }
    return "<no error>";
}

}  // namespace

TEST(SelectLexer, KeywordTableHasTheTokenOrder) {
    EXPECT_EQ(SelectKeywordTable.size(), 185u);
    EXPECT_EQ(Kw("ABS"), 257);
    EXPECT_EQ(Kw("CHARACTER"), 286);  // after CHAR_LENGTH
    EXPECT_EQ(Kw("CHARACTER_LENGTH"), 287);
    EXPECT_EQ(Kw("CONCATENATE"), SelTokConcatenate);
    EXPECT_EQ(Kw("FROM"), SelTokFrom);
    EXPECT_EQ(Kw("SELECT"), SelTokSelect);
    EXPECT_EQ(Kw("UPDATE"), 431);  // after USING
    EXPECT_EQ(Kw("YEARDAY"), 441);
}

TEST(SelectLexer, TokensAndValues) {
    struct Case {
        std::string text;
        std::vector<Tok> tokens;
    };
    const std::vector<Case> cases = {
        {"select A.Name, :Param from T",
         {T(SelTokSelect), T(450, "A"), C('.'), T(450, "NAME"), C(','), T(455, "PARAM"), T(SelTokFrom), T(450, "T"),
          T(0)}},
        {":\"Mixed Case\" \"Quoted.Name\"", {T(455, "Mixed Case"), T(450, "Quoted.Name"), T(0)}},
        {"SeLeCt RDB$DATABASE _WIN1252 _1",
         {T(SelTokSelect), T(450, "RDB$DATABASE"), T(SelTokIntroducer), C('_'), T(SelTokNumber), T(0)}},
        {"TYPE \"TYPE\" value \"Value\"", {T(Kw("TYPE")), T(450, "TYPE"), T(Kw("VALUE")), T(450, "Value"), T(0)}},
        {"'It''s' '' \"\"", {T(SelTokString), T(SelTokString), T(450, ""), T(0)}},
        {"a -- note", {T(450, "A"), C('-'), C('-'), T(450, "NOTE"), T(0)}},
        {"12.50E-3 12 .5 1. 1e 7e+",
         {T(SelTokFloatNumber), T(SelTokNumber), C('.'), T(SelTokNumber), T(SelTokNumber), C('.'), T(SelTokNumber),
          T(450, "E"), T(SelTokNumber), T(450, "E"), C('+'), T(0)}},
        {"3e10 4.5e+2", {T(SelTokFloatNumber), T(SelTokFloatNumber), T(0)}},
        {"a!=b a<>b", {T(450, "A"), C('!'), T(SelTokEql), T(450, "B"), T(450, "A"), T(SelTokNeq), T(450, "B"), T(0)}},
        {"= > < <> >= <= !> !< || | CONCATENATE",
         {T(SelTokEql), T(SelTokGtr), T(SelTokLss), T(SelTokNeq), T(SelTokGeq), T(SelTokLeq), T(SelTokNotGtr),
          T(SelTokNotLss), T(SelTokConcatenate), C('|'), T(SelTokConcatenate), T(0)}},
        {"a /* x */ b /* y", {T(450, "A"), T(450, "B"), T(0)}},
        {"a /**/ b */", {T(450, "A"), T(450, "B"), C('*'), C('/'), T(0)}},
        {"1:10 ? [ ] ; $", {T(SelTokNumber), C(':'), T(SelTokNumber), C('?'), C('['), C(']'), C(';'), C('$'), T(0)}},
        {std::string("a\xC3\xA9") + "\x01", {T(450, "A"), T(0xC3), T(0xA9), T(1), T(0)}},
        // An unterminated literal is its quote, then the text read again.
        {"'ab cd", {C('\''), T(450, "AB"), T(450, "CD"), T(0)}},
        {"\"ab", {C('"'), T(450, "AB"), T(0)}},
        // A NUL ends the text.
        {std::string("a b\0c d", 7), {T(450, "A"), T(450, "B"), T(0)}},
        {"", {T(0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Lex(c.text), c.tokens);
    }
}

TEST(SelectLexer, LinesAndLiteralsAcrossLines) {
    // CR LF and LF alike; a literal keeps its LF (its CR is dropped).
    LexerHarness h("select 'a\r\nb'\r\n from\tT\r\n");
    const auto tokens = h.All();
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[1].Number, SelTokString);
    EXPECT_EQ(tokens[3], T(450, "T"));

    LexerHarness q(":\"a\r\nb\" \"c\nd\"");
    EXPECT_EQ(q.All(), (std::vector<Tok>{T(455, "a\nb"), T(450, "c\nd"), T(0)}));
}

TEST(SelectLexer, LineLengthLimit) {
    const std::string ok = "a" + std::string(8189, ' ') + "b";  // 8191 characters
    ASSERT_EQ(ok.size(), 8191u);
    EXPECT_EQ(Lex(ok + "\nc"), (std::vector<Tok>{T(450, "A"), T(450, "B"), T(450, "C"), T(0)}));
    // CR bytes do not count.
    EXPECT_EQ(Lex(ok + "\r\r\n").size(), 3u);

    const std::string tooLong = ok + " ";
    EXPECT_EQ(LexError(tooLong), "LexLib: input string exceeds max_chars (8192)");
    EXPECT_EQ(LexError("a\n" + tooLong + "\n"), "LexLib: input string exceeds max_chars (8192)");
}

TEST(SelectLexer, TokenLengthLimit) {
    // A literal of 254 characters with its quotes passes; 255 fails (the
    // character after the closing quote must be read too).
    const std::string lit254 = "'" + std::string(252, 'x') + "'";
    EXPECT_EQ(Lex(lit254), (std::vector<Tok>{T(SelTokString), T(0)}));
    EXPECT_EQ(LexError("'" + std::string(253, 'x') + "'"), "LexLib: yytext overflow");

    // A name of 254 characters passes, 255 fails.
    const std::string name254(254, 'N');
    EXPECT_EQ(Lex(name254), (std::vector<Tok>{T(450, name254), T(0)}));
    EXPECT_EQ(LexError(std::string(255, 'N')), "LexLib: yytext overflow");
    EXPECT_EQ(LexError(std::string(255, '7')), "LexLib: yytext overflow");

    // A quoted name of 255 characters with its quotes passes: nothing can follow it.
    const std::string inner(253, 'q');
    EXPECT_EQ(Lex("\"" + inner + "\""), (std::vector<Tok>{T(450, inner), T(0)}));
    EXPECT_EQ(LexError("\"" + inner + "q\""), "LexLib: yytext overflow");

    // Comments are skipped a character at a time, whatever their length.
    std::string comment = "/*";
    for (int i = 0; i < 200; ++i) comment += std::string(100, 'c') + "\n";
    EXPECT_EQ(Lex(comment + "*/ a").size(), 2u);
}

TEST(SelectLexer, PushBackIntoAFullBuffer) {
    // A doubled quote at a line's end keeps the literal open into the next
    // line; that line fills the buffer (8191 characters and its LF), and what
    // must go back after a NUL no longer fits.
    std::string next = "x";
    next.push_back('\0');
    next += std::string(8189, 'y');
    ASSERT_EQ(next.size(), 8191u);
    EXPECT_EQ(LexError("'abc''\n" + next), "LexLib: input buffer overflow");
}

TEST(SelectLexer, InitResetsAfterFailure) {
    TSelectLexer lexer;
    TMemoryStream bad(std::string(300, 'a')), good("select"), out;
    TSelectParser parser(nullptr, SelectKeywordTable, &lexer, &bad, &out);
    EXPECT_THROW(lexer.Lex(), Exception);
    lexer.Init(&parser, &good, &out);
    EXPECT_EQ(lexer.Lex(), SelTokSelect);
    EXPECT_EQ(lexer.Lex(), 0);
    EXPECT_EQ(lexer.Lex(), 0);  // stays at the end
}

TEST(SelectLexer, ValuesBelongToTheMasterList) {
    LexerHarness h("a b c \"d\" :e");
    h.All();
    EXPECT_EQ(h.Parser().MasterList.Count(), 5);
    TSelectLexer& lexer = h.Lexer();
    TMemoryStream in("x"), out;
    h.Parser().Reinit(nullptr, SelectKeywordTable, &lexer, &in, &out);
    EXPECT_EQ(h.Parser().MasterList.Count(), 0);
}

TEST(SelectLexer, FatalPrefixesTheMessage) {
    TSelectLexer lexer;
    try {
        lexer.Fatal("boom");
        FAIL();
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "LexLib: boom"); }
}
