/*
 * Evaluates report expressions given as text. Calc trims the text and asks Parse for a tree; Parse
 * takes it from cache_ or builds it with Lexer and Parser, and Eval walks it, asking ev_ for names
 * and for functions it does not handle itself. Function arguments stay raw text in the tree and go
 * back through Calc when a built-in function needs them, so IF evaluates only the branch it
 * returns. The free functions match brackets, split arguments and count UTF-8 characters.
 */
#include "report/lrpars.h"

#include <cmath>
#include <cstdint>

#include "foundation/sysutils.h"
#include "report/lrformat.h"
#include "report/lrutils.h"

// Eval handles leaves and prefix operators in its first switch and treats anything left over as
// binary, reading both L and R. A new operator without a case there must therefore have two
// children.
enum class TfrOp {
    Num,
    Str,
    Bool,
    Name,
    Func,
    Array,
    Neg,
    Not,
    Int,
    Frac,
    Round,
    StrOf,
    Mul,
    Div,
    Mod,
    And,
    Or,
    Add,
    Sub,
    Eq,
    Ne,
    Lt,
    Gt,
    Le,
    Ge
};

// Literals use Value; names use Text and Bracketed. Func and Array keep their name in Text and
// unparsed source in Args, where an Array has exactly one entry, its index. Prefix operators fill
// L alone and binary operators fill both L and R.
struct TfrExprNode {
    TfrOp Op = TfrOp::Num;
    Variant Value;
    std::string Text;  // name or function
    bool Bracketed = false;
    std::vector<std::string> Args;
    std::unique_ptr<TfrExprNode> L, R;
};

namespace {

[[noreturn]] void SyntaxError(std::string_view expr, const std::string& what) {
    // The quoted expression is cut to 200 bytes to keep the message short.
    throw EfrPrepareError("expression error in \"" + std::string(expr.substr(0, 200)) + "\": " + what);
}

// Bytes from 0x80 up count as letters, so UTF-8 names pass without being decoded. The unsigned
// parameter matters: isalpha and isalnum are undefined for negative values.
bool IsIdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IsIdentChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '#' || c >= 0x80; }

// Keeps one token of lookahead: tok_ is the current token and p_ already stands behind it. The
// source is held as a view and must outlive the lexer.
class Lexer {
public:
    enum Kind { End, Number, String, Name, Ident, Punct };
    struct Token {
        Kind K = End;
        std::string Text;
        Variant Value;
        size_t Pos = 0;
    };

    explicit Lexer(std::string_view s) : s_(s) { Advance(); }
    const Token& Peek() const { return tok_; }
    Token Take() {
        Token t = tok_;
        Advance();
        return t;
    }
    std::string_view Source() const { return s_; }
    size_t Offset() const { return p_; }
    // Raw function arguments right after an identifier.
    bool TakeArgs(std::vector<std::string>& args) {
        if (tok_.K != Punct || tok_.Text != "(") return false;
        // Arguments are cut from the source and not from tokens. Scanning starts just behind the
        // "(", then p_ jumps past the matching ")" and Advance reloads the lookahead from there.
        size_t end = frSplitArgs(s_, tok_.Pos + 1, args);
        if (end == std::string_view::npos) SyntaxError(s_, "unbalanced brackets");
        p_ = end;
        Advance();
        return true;
    }

private:
    void Advance() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n')) ++p_;
        tok_ = Token();
        tok_.Pos = p_;
        // A ";" ends the expression like the end of the text, and whatever follows it is not
        // looked at.
        if (p_ >= s_.size() || s_[p_] == ';') {
            tok_.K = End;
            return;
        }
        unsigned char c = static_cast<unsigned char>(s_[p_]);
        if (std::isdigit(c)) {
            size_t b = p_;
            while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
            bool frac = false;
            // The point belongs to the number only if a digit follows. Exponents are not read:
            // "1e5" is the number 1 followed by the name E5, which the parser refuses.
            if (p_ + 1 < s_.size() && s_[p_] == '.' && std::isdigit(static_cast<unsigned char>(s_[p_ + 1]))) {
                frac = true;
                ++p_;
                while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
            }
            std::string num(s_.substr(b, p_ - b));
            int64_t iv;
            tok_.K = Number;
            // Up to 17 digits fit an int64 and stay exact integers; longer numbers and fractions
            // become doubles.
            if (!frac && num.size() < 18 && TryStrToInt64(num, iv))
                tok_.Value = iv;
            else
                tok_.Value = std::strtod(num.c_str(), nullptr);
            return;
        }
        if (c == '\'') {
            std::string v;
            ++p_;
            for (;;) {
                if (p_ >= s_.size()) SyntaxError(s_, "unterminated string");
                if (s_[p_] == '\'') {
                    // A doubled quote stands for one quote character: 'it''s' gives it's.
                    if (p_ + 1 < s_.size() && s_[p_ + 1] == '\'') {
                        v += '\'';
                        p_ += 2;
                        continue;
                    }
                    ++p_;
                    break;
                }
                v += s_[p_++];
            }
            tok_.K = String;
            tok_.Value = v;
            return;
        }
        if (c == '[') {
            // The name runs to the matching bracket, so "[a[1]]" yields the text "a[1]".
            size_t e = frMatchBracket(s_, p_);
            if (e == std::string_view::npos) SyntaxError(s_, "unbalanced [");
            tok_.K = Name;
            tok_.Text = std::string(s_.substr(p_ + 1, e - p_ - 1));
            p_ = e + 1;
            return;
        }
        if (IsIdentStart(c) || c == '"') {
            size_t b = p_;
            while (p_ < s_.size()) {
                unsigned char d = static_cast<unsigned char>(s_[p_]);
                // A part in double quotes may hold characters a name otherwise cannot, such as
                // blanks. Its quotes and case are kept: Data."My Field" becomes DATA."My Field".
                if (d == '"') {
                    size_t q = s_.find('"', p_ + 1);
                    if (q == std::string_view::npos) SyntaxError(s_, "unterminated name");
                    p_ = q + 1;
                } else if (IsIdentChar(d)) {
                    ++p_;
                } else {
                    break;
                }
            }
            tok_.K = Ident;
            tok_.Text = frUpperName(s_.substr(b, p_ - b));
            return;
        }
        // Tried before the single characters; otherwise "<=" would be read as "<" and then "=".
        static const char* two[] = {"<>", "<=", ">="};
        for (const char* t : two)
            if (s_.substr(p_, 2) == t) {
                tok_.K = Punct;
                tok_.Text = t;
                p_ += 2;
                return;
            }
        if (std::string_view("+-*/=<>(),").find(static_cast<char>(c)) != std::string_view::npos) {
            tok_.K = Punct;
            tok_.Text = std::string(1, static_cast<char>(c));
            ++p_;
            return;
        }
        SyntaxError(s_, std::string("unexpected character '") + static_cast<char>(c) + "'");
    }

    std::string_view s_;
    size_t p_ = 0;
    Token tok_;
};

using NodePtr = std::unique_ptr<TfrExprNode>;

NodePtr MakeNode(TfrOp op) {
    auto n = std::make_unique<TfrExprNode>();
    n->Op = op;
    return n;
}

// Recursive descent from the loosest operators to the tightest: comparisons, then + and -, then *
// / MOD AND OR, then the prefix operators. AND and OR bind tighter than "=", so "a = 1 AND b = 2"
// groups as ((a = (1 AND b)) = 2), and comparisons joined by them need their own brackets.
class Parser {
public:
    explicit Parser(std::string_view s) : lx_(s) {}
    NodePtr ParseAll() {
        NodePtr n = Comparison();
        // Leftover tokens are an error, so "1 2" is refused and not cut down to 1.
        if (lx_.Peek().K != Lexer::End) SyntaxError(lx_.Source(), "unexpected \"" + lx_.Peek().Text + "\"");
        return n;
    }

private:
    // Limits recursion on deeply nested text. One pair of round brackets costs three levels, since
    // Comparison, Unary and Primary each hold a guard; one prefix operator costs one.
    struct DepthGuard {
        explicit DepthGuard(Parser& p) : p_(p) {
            if (++p_.depth_ > TfrParser::MaxDepth) SyntaxError(p_.lx_.Source(), "nested too deeply");
        }
        ~DepthGuard() { --p_.depth_; }
        Parser& p_;
    };

    bool IsPunct(const char* t) const { return lx_.Peek().K == Lexer::Punct && lx_.Peek().Text == t; }
    bool IsWord(const char* t) const { return lx_.Peek().K == Lexer::Ident && lx_.Peek().Text == t; }

    NodePtr Binary(TfrOp op, NodePtr l, NodePtr r) {
        NodePtr n = MakeNode(op);
        n->L = std::move(l);
        n->R = std::move(r);
        return n;
    }

    NodePtr Comparison() {
        DepthGuard g(*this);
        NodePtr l = Sum();
        for (;;) {
            TfrOp op;
            if (IsPunct("="))
                op = TfrOp::Eq;
            else if (IsPunct("<>"))
                op = TfrOp::Ne;
            else if (IsPunct("<"))
                op = TfrOp::Lt;
            else if (IsPunct(">"))
                op = TfrOp::Gt;
            else if (IsPunct("<="))
                op = TfrOp::Le;
            else if (IsPunct(">="))
                op = TfrOp::Ge;
            else
                return l;
            lx_.Take();
            // The tree so far becomes the left operand, which groups to the left: "3 > 2 > 1" is
            // (3 > 2) > 1, that is 1 > 1, and gives 0.
            l = Binary(op, std::move(l), Sum());
        }
    }
    NodePtr Sum() {
        NodePtr l = Term();
        for (;;) {
            TfrOp op;
            if (IsPunct("+"))
                op = TfrOp::Add;
            else if (IsPunct("-"))
                op = TfrOp::Sub;
            else
                return l;
            lx_.Take();
            // Grouping to the left matters for subtraction: "10 - 4 - 3" is 3 and not 9.
            l = Binary(op, std::move(l), Term());
        }
    }
    NodePtr Term() {
        NodePtr l = Unary();
        for (;;) {
            TfrOp op;
            if (IsPunct("*"))
                op = TfrOp::Mul;
            else if (IsPunct("/"))
                op = TfrOp::Div;
            else if (IsWord("MOD"))
                op = TfrOp::Mod;
            else if (IsWord("AND"))
                op = TfrOp::And;
            else if (IsWord("OR"))
                op = TfrOp::Or;
            else
                return l;
            lx_.Take();
            l = Binary(op, std::move(l), Unary());
        }
    }
    NodePtr Unary() {
        DepthGuard g(*this);
        TfrOp op;
        if (IsPunct("-"))
            op = TfrOp::Neg;
        else if (IsPunct("+")) {
            // A leading plus adds no node and converts nothing, so text behind it stays text.
            lx_.Take();
            return Unary();
        } else if (IsWord("NOT"))
            op = TfrOp::Not;
        else if (IsWord("INT"))
            op = TfrOp::Int;
        else if (IsWord("FRAC"))
            op = TfrOp::Frac;
        else if (IsWord("ROUND"))
            op = TfrOp::Round;
        else if (IsWord("STR"))
            op = TfrOp::StrOf;
        else
            return Primary();
        lx_.Take();
        NodePtr n = MakeNode(op);
        // A prefix operator takes just the next operand: "ROUND a / b" rounds a and then divides,
        // and "NOT a = b" compares NOT a with b. Prefixes can follow one another, as in "NOT INT
        // x".
        n->L = Unary();
        return n;
    }
    NodePtr Primary() {
        DepthGuard g(*this);
        // A reference to the lexer's current token. After Take it shows the next one, so its kind
        // must be read before the token is taken.
        const Lexer::Token& t = lx_.Peek();
        switch (t.K) {
            case Lexer::Number:
            case Lexer::String: {
                NodePtr n = MakeNode(t.K == Lexer::Number ? TfrOp::Num : TfrOp::Str);
                n->Value = lx_.Take().Value;
                return n;
            }
            case Lexer::Name: {
                NodePtr n = MakeNode(TfrOp::Name);
                n->Text = lx_.Take().Text;
                n->Bracketed = true;
                return n;
            }
            case Lexer::Ident: {
                std::string name = lx_.Take().Text;
                if (name == "TRUE" || name == "FALSE") {
                    NodePtr n = MakeNode(TfrOp::Bool);
                    n->Value = name == "TRUE";
                    return n;
                }
                static const char* reserved[] = {"MOD", "AND", "OR", "NOT", "INT", "FRAC", "ROUND", "STR"};
                // Keeps an operator with a missing operand from passing as a variable: "1 + MOD"
                // is an error and not a name lookup.
                for (const char* r : reserved)
                    if (name == r) SyntaxError(lx_.Source(), "operand expected before " + name);
                std::vector<std::string> args;
                // What follows the name decides its meaning: "(" makes a call, a bracketed part an
                // array element, anything else a plain name.
                if (lx_.TakeArgs(args)) {
                    NodePtr n = MakeNode(TfrOp::Func);
                    n->Text = name;
                    n->Args = std::move(args);
                    return n;
                }
                if (lx_.Peek().K == Lexer::Name) {
                    // name[i]: an array element.
                    NodePtr n = MakeNode(TfrOp::Array);
                    n->Text = name;
                    n->Args.push_back(lx_.Take().Text);
                    return n;
                }
                NodePtr n = MakeNode(TfrOp::Name);
                n->Text = name;
                return n;
            }
            case Lexer::Punct:
                if (t.Text == "(") {
                    lx_.Take();
                    NodePtr n = Comparison();
                    if (!IsPunct(")")) SyntaxError(lx_.Source(), "\")\" expected");
                    lx_.Take();
                    return n;
                }
                SyntaxError(lx_.Source(), "unexpected \"" + t.Text + "\"");
            case Lexer::End:
                SyntaxError(lx_.Source(), "operand expected");
        }
        SyntaxError(lx_.Source(), "operand expected");
    }

    Lexer lx_;
    int depth_ = 0;
};

// Removes rounding noise next to whole numbers. (0.1 + 0.7) * 10 gives 7.999999999999999 in
// binary, which INT would cut to 7; snapped first, it is 8.
double Snap(double x) {
    double r = std::nearbyint(x);
    return std::fabs(x - r) < 1e-10 ? r : x;
}

// Null and unassigned count as the integer 0 here, so adding null to 5 keeps an integer result.
// Booleans are left out and go through the double path.
bool BothIntegers(const Variant& a, const Variant& b) {
    return (a.IsOrdinal() || a.IsClear()) && (b.IsOrdinal() || b.IsClear()) && !a.IsBoolean() && !b.IsBoolean();
}

double Num(const Variant& v) {
    double x = 0;
    if (v.IsClear()) return 0;
    if (frToNumber(v, x)) return x;
    // Text that is not a number, the empty string included, raises an error instead of counting as
    // zero.
    if (v.IsString()) throw EfrPrepareError("\"" + v.StringRef() + "\" is not a number");
    return 0;
}

int64_t IntOf(const Variant& v) {
    if (v.IsOrdinal() || v.IsBoolean()) return v.AsInt64();
    double x = Snap(Num(v));
    // The limit lies just below 2^63, so the cast cannot overflow. Written as a negated test it
    // also catches NaN, and both cases give 0.
    if (!(std::fabs(x) < 9.2e18)) return 0;
    return static_cast<int64_t>(std::trunc(x));
}

}  // namespace

TfrParser::~TfrParser() = default;

// `open` is the index of a "[". The result is the index of its partner, for "[a[1]]" from 0 that
// is 5, or npos when it is not closed.
size_t frMatchBracket(std::string_view text, size_t open) {
    int depth = 0;
    TfrQuoteScan quotes;
    for (size_t i = open; i < text.size(); ++i) {
        char c = text[i];
        // Quotes count only inside the brackets.
        if (quotes.Inside(c) || (depth > 0 && quotes.Opens(c))) continue;
        if (c == '[') {
            ++depth;
        } else if (c == ']') {
            if (--depth == 0) return i;
        }
    }
    return std::string_view::npos;
}

// `start` is the position just after the "(", and the result is the one just after its ")". "f(a,
// g(b, c))" from 2 adds "a" and "g(b, c)" and returns 13. Arguments are appended to what `args`
// already holds, and some may have been added even when the result is npos.
size_t frSplitArgs(std::string_view text, size_t start, std::vector<std::string>& args) {
    int depth = 0;
    TfrQuoteScan quotes;
    size_t argStart = start;
    bool any = false;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (quotes.Inside(c) || quotes.Opens(c)) continue;
        if (c == '(' || c == '[') {
            ++depth;
        } else if ((c == ')' || c == ']') && depth > 0) {
            --depth;
        } else if (c == ')' || (c == ',' && depth == 0)) {
            std::string a = Trim(text.substr(argStart, i - argStart));
            // "f()" has no arguments, but an empty place beside a comma counts: "f(a,)" gives "a"
            // and an empty one.
            if (!a.empty() || c == ',' || any) args.push_back(a);
            any = true;
            argStart = i + 1;
            if (c == ')') return i + 1;
        }
    }
    return std::string_view::npos;
}

// Gives names one spelling for lookups. Parts in double quotes keep their case, and the quotes
// stay in the result.
std::string frUpperName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool quoted = false;
    for (char c : name) {
        if (c == '"') quoted = !quoted;
        out += quoted ? c : UpCase(c);
    }
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once.
size_t frUtf8Length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

namespace {
// Byte offset after the given number of characters. It stops at the end of the text, so a count
// that is too large gives the size and the result can go straight into substr.
size_t Utf8Offset(std::string_view s, int64_t chars) {
    size_t i = 0;
    while (i < s.size() && chars > 0) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --chars;
    }
    return i;
}
}  // namespace

std::string frUtf8Copy(std::string_view s, int64_t start, int64_t count) {
    // Positions start at 1. A smaller start moves to 1 without shortening the count, so start 0
    // with count 2 still gives the first two characters.
    if (start < 1) start = 1;
    if (count <= 0) return {};
    size_t b = Utf8Offset(s, start - 1);
    size_t e = b + Utf8Offset(s.substr(b), count);
    return std::string(s.substr(b, e - b));
}

int64_t frUtf8Pos(std::string_view sub, std::string_view s) {
    size_t p = s.find(sub);
    if (p == std::string_view::npos || sub.empty()) return 0;
    // Turns the byte position into a character position: "llo" in "héllo" is found at byte 3,
    // behind two characters, and gives 3. No match and an empty search text both give 0.
    return static_cast<int64_t>(frUtf8Length(s.substr(0, p))) + 1;
}

// Only blanks around the name are dropped; a blank inside it is refused unless it is quoted, so "a
// + b" fails. `name` may be null and is written only on success.
bool TfrParser::IsPlainName(std::string_view expr, std::string* name) {
    std::string_view t = expr;
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.empty() || !(IsIdentStart(static_cast<unsigned char>(t[0])) || t[0] == '"')) return false;
    bool quoted = false;
    for (char c : t) {
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && !IsIdentChar(static_cast<unsigned char>(c))) return false;
    }
    if (quoted) return false;
    if (name) *name = frUpperName(t);
    return true;
}

// Text without a number is false here, whereas BoolPair in the formatting code treats such text as
// true.
bool TfrParser::IsTrue(const Variant& v) {
    if (v.IsClear()) return false;
    if (v.IsBoolean()) return v.AsBoolean();
    double x;
    if (frToNumber(v, x)) return x != 0;
    return false;
}

Variant TfrParser::Add(const Variant& a, const Variant& b) {
    // One text operand is enough to join both as text: '5' + 3 gives "53", while '5' - 3 converts
    // and gives 2.
    if (a.IsString() || b.IsString()) return Variant(a.AsString() + b.AsString());
    int64_t r;
    // A sum that overflows int64 is recomputed in doubles, losing precision instead of wrapping
    // around.
    if (BothIntegers(a, b) && !__builtin_add_overflow(IntOf(a), IntOf(b), &r)) return Variant(r);
    return Variant(Num(a) + Num(b));
}

Variant TfrParser::Compare(const Variant& a, const Variant& b, int op) {
    int c;
    double x, y;
    // Two texts compare as text even if both hold numbers, so '10' < '9' is true; text against a
    // number compares by value, so '10' < 9 is false. Null equals the empty string but is not
    // equal to 0.
    if (a.IsString() && b.IsString())
        c = CompareStr(a.StringRef(), b.StringRef());
    else if (frToNumber(a, x) && frToNumber(b, y))
        c = x < y ? -1 : (x > y ? 1 : 0);
    else if (a.IsClear() || b.IsClear())
        c = CompareStr(a.IsClear() ? "" : frValueText(a), b.IsClear() ? "" : frValueText(b));
    else
        c = CompareStr(a.AsString(), b.AsString());
    bool r = false;
    switch (op) {
        case 0:
            r = c == 0;
            break;
        case 1:
            r = c != 0;
            break;
        case 2:
            r = c < 0;
            break;
        case 3:
            r = c > 0;
            break;
        case 4:
            r = c <= 0;
            break;
        case 5:
            r = c >= 0;
            break;
    }
    // The result is the integer 1 or 0 and not a boolean, which Eval allows for in NOT, AND and
    // OR.
    return Variant(r ? 1 : 0);
}

std::shared_ptr<const TfrExprNode> TfrParser::Parse(std::string_view expr) {
    if (expr.size() > MaxExpressionLength) throw EfrPrepareError("expression too long");
    std::string key(expr);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    // Emptying the cache bounds its memory. Trees still being evaluated survive because their
    // callers hold a shared_ptr.
    if (cache_.size() > 4096) cache_.clear();
    // A syntax error leaves before the tree is stored, so a bad expression is parsed again and
    // raises each time.
    std::shared_ptr<const TfrExprNode> n = Parser(expr).ParseAll();
    cache_.emplace(std::move(key), n);
    return n;
}

Variant TfrParser::Calc(std::string_view expr) {
    struct Guard {
        explicit Guard(int& d) : d_(d) {
            if (++d_ > MaxDepth) {
                // The destructor does not run when the constructor throws, so the count is taken
                // back by hand. Otherwise each such failure would leave depth_ one too high for
                // later calls.
                --d_;
                throw EfrPrepareError("expressions nested too deeply");
            }
        }
        ~Guard() { --d_; }
        int& d_;
    } g(depth_);
    std::string_view t = expr;
    while (!t.empty() && (t.back() == ' ' || t.back() == ';')) t.remove_suffix(1);
    if (Trim(t).empty()) return Variant();
    // Held here: a nested evaluation may clear the cache.
    std::shared_ptr<const TfrExprNode> n = Parse(t);
    return Eval(*n);
}

Variant TfrParser::Eval(const TfrExprNode& n) {
    switch (n.Op) {
        case TfrOp::Num:
        case TfrOp::Str:
        case TfrOp::Bool:
            return n.Value;
        case TfrOp::Name:
            return ev_.GetValue(n.Text, n.Bracketed);
        case TfrOp::Array: {
            Variant r;
            // The index is passed as source text and is not evaluated here. If the call is not
            // handled, the element is unassigned.
            std::vector<std::string> args{n.Text, n.Args[0]};
            if (!ev_.CallFunction("GETARRAY", args, r)) return Variant();
            return r;
        }
        case TfrOp::Func: {
            const auto& a = n.Args;
            // Evaluates an argument on demand, and again on each further call. A missing argument
            // is unassigned.
            auto arg = [&](size_t i) { return i < a.size() ? Calc(a[i]) : Variant(); };
            if (n.Text == "IF") {
                if (a.size() < 2) throw EfrPrepareError("IF needs a condition and a value");
                // The other branch is never evaluated, so its errors and calls do not happen.
                // Without a third argument a false condition gives unassigned.
                return IsTrue(arg(0)) ? arg(1) : arg(2);
            }
            if (n.Text == "COPY") {
                Variant s = arg(0);
                // A missing count becomes 0, so COPY with two arguments returns an empty string.
                return Variant(frUtf8Copy(s.AsString(), IntOf(arg(1)), IntOf(arg(2))));
            }
            if (n.Text == "STRTODATE" || n.Text == "STRTOTIME") {
                std::string s = arg(0).AsString();
                TDateTime d;
                bool ok = n.Text == "STRTODATE" ? TryStrToDate(s, d) : TryStrToTime(s, d);
                if (!ok)
                    throw EfrPrepareError("\"" + s + "\" is not a valid " + (n.Text == "STRTODATE" ? "date" : "time"));
                return Variant::FromDate(d);
            }
            // The limit applies to functions passed on to ev_; the built-in ones above ignore
            // surplus arguments.
            if (a.size() > 3) throw EfrPrepareError("function " + n.Text + " takes at most three arguments");
            Variant r;
            if (ev_.CallFunction(n.Text, a, r)) return r;
            // A function that ev_ does not handle gives an unassigned value and no error.
            return Variant();
        }
        case TfrOp::Neg: {
            Variant v = Eval(*n.L);
            // INT64_MIN has no positive counterpart in int64, so it is negated as a double.
            if (v.IsOrdinal() && !v.IsBoolean() && v.AsInt64() != INT64_MIN) return Variant(-v.AsInt64());
            return Variant(-Num(v));
        }
        case TfrOp::Not: {
            Variant v = Eval(*n.L);
            if (v.IsBoolean()) return Variant(!v.AsBoolean());
            int64_t i = IntOf(v);
            // Comparisons give 1 and 0; NOT of those must stay a truth value.
            if (i == 0 || i == 1) return Variant(static_cast<int64_t>(1 - i));
            // Other integers are inverted bit by bit: NOT 5 is -6, which still counts as true.
            return Variant(~i);
        }
        case TfrOp::Int:
            return Variant(std::trunc(Snap(Num(Eval(*n.L)))));
        case TfrOp::Frac: {
            double x = Snap(Num(Eval(*n.L)));
            return Variant(x - std::trunc(x));
        }
        case TfrOp::Round: {
            // In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5
            // gives 4. Results too large for int64 stay doubles.
            double r = std::nearbyint(Num(Eval(*n.L)));
            if (std::fabs(r) < 9.2e18) return Variant(static_cast<int64_t>(r));
            return Variant(r);
        }
        case TfrOp::StrOf:
            return Variant(frValueText(Eval(*n.L)));
        default:
            break;
    }
    // Both sides are evaluated before the operator is looked at. AND and OR do not stop early, so
    // a function on the right is called even when the left side is false.
    Variant a = Eval(*n.L);
    Variant b = Eval(*n.R);
    switch (n.Op) {
        case TfrOp::Add:
            return Add(a, b);
        case TfrOp::Sub: {
            int64_t r;
            if (BothIntegers(a, b) && !__builtin_sub_overflow(IntOf(a), IntOf(b), &r)) return Variant(r);
            return Variant(Num(a) - Num(b));
        }
        case TfrOp::Mul: {
            int64_t r;
            if (BothIntegers(a, b) && !__builtin_mul_overflow(IntOf(a), IntOf(b), &r)) return Variant(r);
            return Variant(Num(a) * Num(b));
        }
        case TfrOp::Div: {
            double d = Num(b);
            // Division by zero gives 0 and does not raise. Otherwise the result is a double even
            // for two integers, so 7 / 2 is 3.5.
            if (d == 0) return Variant(0);
            return Variant(Num(a) / d);
        }
        case TfrOp::Mod: {
            int64_t d = IntOf(b);
            // The remainder by -1 is 0 for all integers, and INT64_MIN % -1 would overflow in C++,
            // so it is answered without dividing. In other cases the sign follows the left side:
            // -7 MOD 3 is -1.
            if (d == 0 || (d == -1)) return Variant(static_cast<int64_t>(0));
            return Variant(IntOf(a) % d);
        }
        case TfrOp::And:
            // Two booleans combine logically; any other pair combines bit by bit as integers. The
            // 1 and 0 of comparisons work as expected, but 4 AND 1 is 0 although both count as
            // true.
            if (a.IsBoolean() && b.IsBoolean()) return Variant(a.AsBoolean() && b.AsBoolean());
            return Variant(IntOf(a) & IntOf(b));
        case TfrOp::Or:
            if (a.IsBoolean() && b.IsBoolean()) return Variant(a.AsBoolean() || b.AsBoolean());
            return Variant(IntOf(a) | IntOf(b));
        case TfrOp::Eq:
            return Compare(a, b, 0);
        case TfrOp::Ne:
            return Compare(a, b, 1);
        case TfrOp::Lt:
            return Compare(a, b, 2);
        case TfrOp::Gt:
            return Compare(a, b, 3);
        case TfrOp::Le:
            return Compare(a, b, 4);
        case TfrOp::Ge:
            return Compare(a, b, 5);
        default:
            throw EfrPrepareError("bad expression");
    }
}
