/*
 * Compiles a small script into a tree of statements and runs that tree against a host object.
 * TfrScript::Compile strips comments and lets Compiler cut the text into blocks, conditions,
 * assignments and calls, while the expressions inside them stay plain text. Run walks the tree
 * with Exec and passes each expression to the host's Calc when its statement is reached.
 * Structural mistakes therefore surface at compile time, but a mistake inside an expression can
 * surface only during the run, after earlier statements have taken effect.
 */
#include "report/lrintrp.h"

#include <cctype>

#include "report/lrpars.h"
#include "report/lrutils.h"

// Expr holds the condition of an If, the value of an Assign or the whole text of a Call; Target is
// set for Assign alone. The Body of an If has exactly two entries, the second null without an
// else, and Exec indexes both without checking the size.
struct TfrStatement {
    enum Kind { Block, If, Assign, Call } K = Call;
    std::string Target, Expr;
    std::vector<std::unique_ptr<TfrStatement>> Body;  // block; if: [then, else]
};

namespace {

// Bounds the recursion of Statement and, through the finished tree, of Exec. An "else if" chain
// uses up one level per link.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxScript = 256 * 1024;

// Comments run to the end of the line ("//" and "{").
std::string StripComments(std::string_view s) {
    std::string out;
    TfrQuoteScan quotes;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Quoted text is copied unchanged, so "//" or "{" inside a string does not start a
        // comment.
        if (quotes.Inside(c) || quotes.Opens(c)) {
            out += c;
            continue;
        }
        if ((c == '/' && i + 1 < s.size() && s[i + 1] == '/') || c == '{') {
            while (i < s.size() && s[i] != '\n') ++i;
            // One blank replaces the comment and its line end, which keeps the words on both sides
            // apart.
            out += ' ';
            continue;
        }
        // Line ends and tabs become blanks because Compiler::Skip steps over blanks alone.
        out += c == '\r' || c == '\n' || c == '\t' ? ' ' : c;
    }
    return out;
}

// A single forward pass over the stripped text with p_ as its cursor. Each parsing step leaves p_
// just behind what it consumed and never goes back. The object name and page serve only the error
// messages.
class Compiler {
public:
    Compiler(std::string text, std::string object, int page)
        : s_(std::move(text)), object_(std::move(object)), page_(page) {}

    std::vector<std::unique_ptr<TfrStatement>> All() {
        std::vector<std::unique_ptr<TfrStatement>> out;
        for (;;) {
            Skip();
            if (p_ >= s_.size()) break;
            // Statement leaves the ";" behind it unread, so separators and empty statements are
            // dropped here.
            if (Peek(";")) {
                ++p_;
                continue;
            }
            out.push_back(Statement(0));
        }
        return out;
    }

private:
    [[noreturn]] void Error(const std::string& what) {
        throw EfrPrepareError("script error in object " + object_ + " (page " + std::to_string(page_) + "): " + what);
    }
    [[noreturn]] void Unsupported(const std::string& what) {
        throw EfrPrepareError(frUnsupportedText(what, object_, page_));
    }
    void Skip() {
        while (p_ < s_.size() && s_[p_] == ' ') ++p_;
    }
    bool Peek(const char* t) const { return s_.compare(p_, std::char_traits<char>::length(t), t) == 0; }
    static bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
    bool PeekWord(const char* w) const {
        size_t n = std::char_traits<char>::length(w);
        if (p_ + n > s_.size()) return false;
        if (!SameText(std::string_view(s_).substr(p_, n), w)) return false;
        // The word must be bounded on both sides: neither "Append" nor "EndValue" counts as "end".
        if (p_ > 0 && WordChar(s_[p_ - 1])) return false;
        return p_ + n == s_.size() || !WordChar(s_[p_ + n]);
    }
    bool TakeWord(const char* w) {
        Skip();
        if (!PeekWord(w)) return false;
        p_ += std::char_traits<char>::length(w);
        return true;
    }
    // Text up to one of the stop words or ";" at bracket depth 0.
    std::string ExprUntil(std::initializer_list<const char*> stops) {
        // The stop itself is not consumed. From "x > 1 then y := 2" this returns "x > 1" and
        // leaves p_ on "then". If no stop is found the rest of the text is returned, and the
        // caller has to check for the word it needs.
        Skip();
        size_t b = p_;
        int depth = 0;
        TfrQuoteScan quotes;
        for (; p_ < s_.size(); ++p_) {
            char c = s_[p_];
            if (quotes.Inside(c) || quotes.Opens(c)) continue;
            if (c == '(' || c == '[') ++depth;
            // A closing bracket without a partner leaves the depth at 0, so later stop words are
            // still seen.
            if ((c == ')' || c == ']') && depth > 0) --depth;
            if (depth) continue;
            if (c == ';') break;
            bool stop = false;
            for (const char* w : stops)
                if (PeekWord(w)) stop = true;
            if (stop) break;
        }
        return Trim(std::string_view(s_).substr(b, p_ - b));
    }

    std::unique_ptr<TfrStatement> Statement(int depth) {
        if (depth > kMaxDepth) Error("statements nested too deeply");
        Skip();
        auto st = std::make_unique<TfrStatement>();
        // Tested before anything else, but only at the start of a statement; the same words inside
        // an expression are left alone.
        for (const char* w : {"while", "repeat", "for", "goto", "until", "do"})
            if (PeekWord(w)) Unsupported(std::string("script statement \"") + w + "\"");
        if (TakeWord("begin")) {
            st->K = TfrStatement::Block;
            for (;;) {
                Skip();
                if (p_ >= s_.size()) Error("\"end\" expected");
                if (Peek(";")) {
                    ++p_;
                    continue;
                }
                if (TakeWord("end")) break;
                st->Body.push_back(Statement(depth + 1));
            }
            return st;
        }
        if (TakeWord("if")) {
            st->K = TfrStatement::If;
            st->Expr = ExprUntil({"then"});
            if (!TakeWord("then")) Error("\"then\" expected");
            if (st->Expr.empty()) Error("condition expected");
            st->Body.push_back(Statement(depth + 1));
            Skip();
            // The inner statement has already taken any else that follows it, so an else belongs
            // to the nearest if. A ";" before else ends the if, and the else then fails as
            // "statement expected".
            if (TakeWord("else"))
                st->Body.push_back(Statement(depth + 1));
            else
                st->Body.push_back(nullptr);
            return st;
        }
        // A numeric label "10:" belongs to goto.
        size_t q = p_;
        while (q < s_.size() && std::isdigit(static_cast<unsigned char>(s_[q]))) ++q;
        if (q > p_ && q < s_.size() && s_[q] == ':' && (q + 1 >= s_.size() || s_[q + 1] != '='))
            Unsupported("script label");
        // The last statement before "end" or "else" needs no ";".
        std::string text = ExprUntil({"else", "end"});
        size_t as = std::string::npos;
        {
            TfrQuoteScan quotes;
            int d = 0;
            for (size_t i = 0; i + 1 < text.size(); ++i) {
                char c = text[i];
                if (quotes.Inside(c) || quotes.Opens(c)) continue;
                if (c == '(' || c == '[') ++d;
                if ((c == ')' || c == ']') && d > 0) --d;
                // Only the first ":=" outside quotes and brackets splits the statement.
                // "Memo1.Text := 'a:=b'" gives the target "Memo1.Text" and the value "'a:=b'".
                if (!d && c == ':' && text[i + 1] == '=') {
                    as = i;
                    break;
                }
            }
        }
        if (as != std::string::npos) {
            st->K = TfrStatement::Assign;
            st->Target = Trim(text.substr(0, as));
            st->Expr = Trim(text.substr(as + 2));
            if (st->Target.empty() || st->Expr.empty()) Error("bad assignment \"" + text + "\"");
        } else {
            // Reached for a stray "else" or "end", where ExprUntil stops at once. Raising here
            // also keeps the loop in All from standing still.
            if (text.empty()) Error("statement expected");
            st->K = TfrStatement::Call;
            st->Expr = text;
        }
        return st;
    }

    std::string s_;
    std::string object_;
    int page_;
    size_t p_ = 0;
};

void Exec(const TfrStatement& st, TfrScriptHost& host) {
    switch (st.K) {
        case TfrStatement::Block:
            for (const auto& s : st.Body) Exec(*s, host);
            break;
        case TfrStatement::If: {
            // Only the chosen branch runs. A condition that is null or text without a number
            // counts as false.
            const TfrStatement* branch = TfrParser::IsTrue(host.Calc(st.Expr)) ? st.Body[0].get() : st.Body[1].get();
            if (branch) Exec(*branch, host);
            break;
        }
        case TfrStatement::Assign:
            host.Assign(st.Target, host.Calc(st.Expr));
            break;
        case TfrStatement::Call:
            // A call is evaluated like any expression and its result is dropped.
            host.Calc(st.Expr);
            break;
    }
}

}  // namespace

// These members are defined here and not in the header because destroying the unique_ptr elements
// needs the complete TfrStatement.
TfrScript::TfrScript() = default;
TfrScript::~TfrScript() = default;
TfrScript::TfrScript(TfrScript&&) noexcept = default;
TfrScript& TfrScript::operator=(TfrScript&&) noexcept = default;

TfrScript TfrScript::Compile(std::string_view text, const std::string& object, int page) {
    TfrScript s;
    // Blank text yields a script without statements, for which Empty is true and Run does nothing.
    if (Trim(text).empty()) return s;
    if (text.size() > kMaxScript) throw EfrPrepareError("script of object " + object + " is too long");
    s.stmts_ = Compiler(StripComments(text), object, page).All();
    return s;
}

void TfrScript::Run(TfrScriptHost& host) const {
    for (const auto& s : stmts_) Exec(*s, host);
}
