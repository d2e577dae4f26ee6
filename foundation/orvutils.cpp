#include "foundation/orvutils.h"

#include <cctype>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

extern char** environ;

namespace {

constexpr char TAB = '\t';
constexpr char LF = '\n';
constexpr char CR = '\r';

bool IsBlank(char c) { return c == ' ' || c == TAB || c == LF || c == CR; }

// Code 0 in a quote set never matches: it stands for "no quote".
bool IsQuoteChar(const TOrvCharSet& quotes, char c) { return c != '\0' && quotes.Has(c); }

// 1-based access; the caller keeps pos within 1..size.
char At(std::string_view s, int pos) { return s[static_cast<size_t>(pos - 1)]; }
int Len(std::string_view s) { return static_cast<int>(s.size()); }

std::string CharText(char c) { return std::string(1, c); }

// Whether a line of this level would be written (so that costly trace texts
// are built only then).
bool TraceWanted(TTraceLevel level) {
    TTraceLevel current = SetTraceLevel(tlIgnore);
    return current != tlNone && level >= current;
}

// The words (CountEmpty false: maximal runs outside Delims) or fields
// (CountEmpty true: every delimiter ends one) of a text.
std::vector<std::string_view> SplitWords(std::string_view text, const TOrvCharSet& delims, bool countEmpty) {
    std::vector<std::string_view> out;
    if (countEmpty) {
        size_t start = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (delims.Has(text[i])) {
                out.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        }
        out.push_back(text.substr(start));
        return out;
    }
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && delims.Has(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !delims.Has(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Words and fields
// ---------------------------------------------------------------------------

bool GetToken(std::string& Text, std::string& Token, const TOrvCharSet& Delims) {
    Token.clear();
    if (Text.empty()) return false;
    size_t i = 0;
    while (i < Text.size() && !Delims.Has(Text[i])) ++i;
    Token = Text.substr(0, i);
    if (i < Text.size())
        Text.erase(0, i + 1);
    else
        Text.clear();
    return true;
}

std::string ExtractWord(std::string_view Text, int N, const TOrvCharSet& Delims, bool CountEmpty) {
    auto words = SplitWords(Text, Delims, CountEmpty);
    if (N < 1 || N > static_cast<int>(words.size())) return {};
    return std::string(words[static_cast<size_t>(N - 1)]);
}

int WordCount(std::string_view Text, const TOrvCharSet& Delims, bool CountEmpty) {
    return static_cast<int>(SplitWords(Text, Delims, CountEmpty).size());
}

int WordPosition(std::string_view Text, std::string_view Word, const TOrvCharSet& Delims) {
    auto words = SplitWords(Text, Delims, false);
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == Word) return static_cast<int>(i) + 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Scanning primitives
// ---------------------------------------------------------------------------

int SkipQuotedOrComment(std::string_view Text, int& Pos, int Kinds) {
    const int L = Len(Text);
    if (Pos < 1 || Pos > L) return 0;
    int p = Pos;
    const char c = At(Text, p);
    if ((Kinds & skSingleQuoted) && c == '\'') {
        // Two quotes in a row inside the string stand for one quote, wherever
        // they stand (also right after another such pair).
        ++p;
        for (;;) {
            if (p > L) throw Exception("String abierto en '" + std::string(Text) + "'");
            if (At(Text, p) == '\'') {
                if (p < L && At(Text, p + 1) == '\'') {
                    p += 2;
                    continue;
                }
                break;
            }
            ++p;
        }
        Pos = p + 1;
        return 1;
    }
    if ((Kinds & skDoubleQuoted) && c == '"') {
        do {
            ++p;
            if (p > L) throw Exception("Quoted string abierto en '" + std::string(Text) + "'");
        } while (At(Text, p) != '"');
        Pos = p + 1;
        return 2;
    }
    if ((Kinds & skBlockComment) && p < L && c == '/' && At(Text, p + 1) == '*') {
        do {
            ++p;
            SkipQuotedOrComment(Text, p, skStrings);
            if (p > L) throw Exception("Bloque de comentario abierto en '" + std::string(Text) + "'");
        } while (!(At(Text, p) == '/' && At(Text, p - 1) == '*'));
        Pos = p + 1;
        return 3;
    }
    if ((Kinds & skLineComment) && p < L && c == '-' && At(Text, p + 1) == '-') {
        do { ++p; } while (p <= L && At(Text, p) != LF);
        if (p <= L) ++p;
        Pos = p;
        return 4;
    }
    return 0;
}

int FindMatchingBracket(std::string_view Text, int Pos, bool SkipBlanks, int Kinds) {
    const int L = Len(Text);
    if (Pos < 1) return 0;
    int p = Pos;
    if (SkipBlanks)
        while (p <= L && IsBlank(At(Text, p))) ++p;
    if (p > L || At(Text, p) != '(') return 0;
    int depth = 0;
    int result = 0;
    while (p <= L) {
        for (;;) {
            int before = p;
            SkipQuotedOrComment(Text, p, Kinds);
            if (p == before) break;
        }
        if (p > L) break;
        const char c = At(Text, p);
        if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        if (depth == 0) {
            result = p;
            break;
        }
        ++p;
    }
    if (depth > 0) throw Exception("Paréntesis sin cerrar en '" + std::string(Text) + "'");
    Trace(tlTrace, "FindMatchingBracket returns " + IntToStr(result) + " for '" + std::string(Text) + "'");
    return result;
}

// ---------------------------------------------------------------------------
// Quoting
// ---------------------------------------------------------------------------

bool IsQuoted(std::string_view Text, char Quote) {
    if (Quote == '\0' || Text.size() < 2) return false;
    if (Text.front() != Quote || Text.back() != Quote) return false;
    const size_t last = Text.size() - 1;
    size_t i = 1;
    while (i < last) {
        if (Text[i] == Quote) {
            if (i + 1 < last && Text[i + 1] == Quote)
                i += 2;
            else
                return false;
        } else {
            ++i;
        }
    }
    return true;
}

std::string QuoteIfNeeded(std::string_view Text, char Quote, std::string_view Trigger) {
    if (Quote == '\0' || IsQuoted(Text, Quote)) return std::string(Text);
    const bool hasQuote = Text.find(Quote) != std::string_view::npos;
    const bool hasTrigger = !Trigger.empty() && Text.find(Trigger) != std::string_view::npos;
    if (!hasQuote && !hasTrigger) return std::string(Text);
    std::string out(1, Quote);
    for (char c : Text) {
        out += c;
        if (c == Quote) out += c;
    }
    out += Quote;
    return out;
}

std::string Dequote(std::string_view Text, const TOrvCharSet& Quotes) {
    if (Text.size() < 2 || !IsQuoteChar(Quotes, Text.front()) || Text.back() != Text.front()) return std::string(Text);
    const char q = Text.front();
    std::string out;
    size_t i = 1;
    while (i < Text.size()) {
        if (Text[i] == q) {
            if (i + 1 < Text.size() && Text[i + 1] == q) {
                out += q;
                i += 2;
                continue;
            }
            break;
        }
        out += Text[i++];
    }
    return out;
}

std::string StripQuotes(std::string_view Text) {
    if (Text.size() >= 2 && Text.front() == Text.back() && (Text.front() == '\'' || Text.front() == '"'))
        return std::string(Text.substr(1, Text.size() - 2));
    return std::string(Text);
}

int QuotedPartEnd(std::string_view Text, const TOrvCharSet& Quotes) {
    if (Quotes.Empty() || Text.empty() || !IsQuoteChar(Quotes, Text.front())) return 0;
    const char q = Text.front();
    size_t i = 1;
    while (i < Text.size()) {
        if (Text[i] == q) {
            if (i + 1 < Text.size() && Text[i + 1] == q) {
                i += 2;
                continue;
            }
            return static_cast<int>(i) + 2;  // 1-based position after the quote
        }
        ++i;
    }
    return 0;
}

namespace {
// 0-based index of the "=" that separates name and value, npos when none.
size_t PairSeparator(std::string_view item, const TOrvCharSet& quotes) {
    int e = QuotedPartEnd(item, quotes);
    if (e > 0) {
        size_t i = static_cast<size_t>(e - 1);
        return (i < item.size() && item[i] == '=') ? i : std::string_view::npos;
    }
    return item.find('=');
}
}  // namespace

std::string NameOfPair(std::string_view Item, const TOrvCharSet& Quotes) {
    size_t sep = PairSeparator(Item, Quotes);
    return Dequote(sep == std::string_view::npos ? Item : Item.substr(0, sep), Quotes);
}

std::string ValueOfPair(std::string_view Item, const TOrvCharSet& Quotes) {
    size_t sep = PairSeparator(Item, Quotes);
    if (sep == std::string_view::npos) return {};
    return Dequote(Item.substr(sep + 1), Quotes);
}

// ---------------------------------------------------------------------------
// Joining and cutting
// ---------------------------------------------------------------------------

std::string JoinTexts(std::string_view A, std::string_view B, std::string_view Sep, char Quote) {
    std::string a(A), b(B);
    if (Quote != '\0') {
        a = QuoteIfNeeded(a, Quote, Sep);
        b = QuoteIfNeeded(b, Quote, Sep);
    }
    if (b.empty()) return a;
    if (a.empty()) return b;
    return a + std::string(Sep) + b;
}

std::string JoinWithSeparator(std::string_view List, std::string_view Item, std::string_view Sep, char Quote) {
    std::string item = Quote != '\0' ? QuoteIfNeeded(Item, Quote, Sep) : std::string(Item);
    if (item.empty()) return std::string(List);
    if (List.empty()) return item;
    return std::string(List) + std::string(Sep) + item;
}

std::string AppendItem(std::string_view List, std::string_view Item, std::string_view Sep, char Quote) {
    return JoinWithSeparator(List, Item, Sep, Quote);
}

std::string TruncateWithSuffix(std::string_view Text, int MaxLen, std::string_view Suffix) {
    if (MaxLen < 0) MaxLen = 0;
    const size_t max = static_cast<size_t>(MaxLen);
    if (Text.size() <= max) return std::string(Text);
    if (Suffix.size() >= max) return std::string(Suffix.substr(0, max));
    return std::string(Text.substr(0, max - Suffix.size())) + std::string(Suffix);
}

std::string CharSetToText(const TOrvCharSet& Chars) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (int c = 0; c < 256; ++c) {
        if (Chars.Has(static_cast<char>(c))) {
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string StringArrayToText(const std::vector<std::string>& Items) {
    std::string joined;
    for (const auto& item : Items) joined = JoinWithSeparator(joined, item, ";", '"');
    return "[" + joined + "]";
}

bool GetTokenS2(std::string& Text, std::string& Token, const std::vector<std::string>& Delims,
                const TOrvCharSet& Quotes) {
    Token.clear();
    if (Text.empty()) return false;
    static const std::vector<std::string> kDefault{";"};
    const std::vector<std::string>& delims = Delims.empty() ? kDefault : Delims;
    auto describe = [&]() {
        return "GetTokenS2(" + TruncateWithSuffix(Text, 20, "...") + "," + StringArrayToText(Delims) + "," +
               CharSetToText(Quotes) + "): ";
    };
    // Length of the delimiter that matches at i, 0 when none does.
    auto matchAt = [&](size_t i) -> size_t {
        for (const auto& d : delims) {
            if (d.empty()) throw Exception(describe() + "delimitador vacío");
            if (Text.compare(i, d.size(), d) == 0) return d.size();
        }
        return 0;
    };
    std::string token;
    size_t i = 0;
    if (IsQuoteChar(Quotes, Text[0])) {
        const char q = Text[0];
        i = 1;
        bool closed = false;
        while (i < Text.size()) {
            if (Text[i] == q) {
                if (i + 1 < Text.size() && Text[i + 1] == q) {
                    token += q;
                    i += 2;
                    continue;
                }
                ++i;
                closed = true;
                break;
            }
            token += Text[i++];
        }
        size_t dl = 0;
        if (closed && i < Text.size()) dl = matchAt(i);
        if (!closed || (i < Text.size() && dl == 0)) throw Exception(describe() + "token sin terminar(" + token + ")");
        Token = std::move(token);
        Text.erase(0, i + dl);
        return true;
    }
    while (i < Text.size()) {
        size_t dl = matchAt(i);
        if (dl > 0) {
            Token = Text.substr(0, i);
            Text.erase(0, i + dl);
            return true;
        }
        ++i;
    }
    Token = std::move(Text);
    Text.clear();
    return true;
}

// ---------------------------------------------------------------------------
// Secrets in traced texts
// ---------------------------------------------------------------------------

const char* const SecretMask = "*****";

namespace {

bool IsNameChar(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '_' || c == '-' ||
           c == '.' || u >= 0x80;
}

const TOrvCharSet& DefaultSecretDelims() {
    static const TOrvCharSet s{';', ',', '&', CR, LF};
    return s;
}
const TOrvCharSet& DefaultSecretQuotes() {
    static const TOrvCharSet s{'\'', '"'};
    return s;
}

}  // namespace

bool IsSecretName(std::string_view Name) {
    std::string u = UpperCase(Name);
    size_t first = u.find_first_not_of("-");
    if (first == std::string::npos) return false;
    u.erase(0, first);
    static const char* const kParts[] = {"PASSWORD", "PASSWD",     "PWD",         "SECRET",      "TOKEN",
                                         "CLAVE",    "CONTRASE",   "CREDENTIAL",  "APIKEY",      "API_KEY",
                                         "API-KEY",  "PRIVATEKEY", "PRIVATE_KEY", "PRIVATE-KEY", "AUTHORIZATION"};
    for (const char* part : kParts)
        if (u.find(part) != std::string::npos) return true;
    // Short words that name a secret only as a whole part of the name.
    size_t start = 0;
    while (start <= u.size()) {
        size_t end = u.find_first_of("_-.", start);
        if (end == std::string::npos) end = u.size();
        std::string_view word(u.data() + start, end - start);
        if (word == "PASS" || word == "PW") return true;
        start = end + 1;
    }
    return false;
}

std::string MaskSecretValues(std::string_view Text, const TOrvCharSet& Delims, const TOrvCharSet& Quotes,
                             char NameValueSep) {
    std::string out;
    out.reserve(Text.size());
    const size_t n = Text.size();
    size_t i = 0;
    auto isHSpace = [](char c) { return c == ' ' || c == TAB; };
    while (i < n) {
        if (!IsNameChar(Text[i]) || Text[i] == NameValueSep) {
            out += Text[i++];
            continue;
        }
        size_t j = i;
        while (j < n && IsNameChar(Text[j]) && Text[j] != NameValueSep) ++j;
        std::string_view name = Text.substr(i, j - i);
        out += name;
        size_t k = j;
        while (k < n && isHSpace(Text[k])) ++k;
        if (k >= n || Text[k] != NameValueSep || !IsSecretName(name)) {
            i = j;
            continue;
        }
        out += Text.substr(j, k + 1 - j);  // blanks and the separator
        size_t m = k + 1;
        while (m < n && isHSpace(Text[m])) ++m;
        out += Text.substr(k + 1, m - (k + 1));
        if (m < n && IsQuoteChar(Quotes, Text[m])) {
            const char q = Text[m];
            size_t e = m + 1;
            bool closed = false;
            while (e < n) {
                if (Text[e] == q) {
                    if (e + 1 < n && Text[e + 1] == q) {
                        e += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                ++e;
            }
            out += q;
            out += SecretMask;
            if (closed) {
                out += q;
                i = e + 1;
            } else {
                i = n;
            }
            continue;
        }
        size_t e = m;
        while (e < n && !Delims.Has(Text[e])) ++e;
        if (e > m) out += SecretMask;
        i = e;
    }
    return out;
}

std::string MaskSecretValues(std::string_view Text, char NameValueSep) {
    return MaskSecretValues(Text, DefaultSecretDelims(), DefaultSecretQuotes(), NameValueSep);
}

std::string MaskFtpPassword(std::string_view FtpText) {
    size_t s1 = FtpText.find(';');
    if (s1 == std::string_view::npos) return std::string(FtpText);
    size_t s2 = FtpText.find(';', s1 + 1);
    if (s2 == std::string_view::npos) return std::string(FtpText);
    size_t last = FtpText.rfind(';');
    // With four or more parts the last one is the passive flag; a ";" inside
    // the password thus stays inside the masked part.
    size_t end = last > s2 ? last : FtpText.size();
    if (end == s2 + 1) return std::string(FtpText);  // empty password: nothing to hide
    return std::string(FtpText.substr(0, s2 + 1)) + SecretMask + std::string(FtpText.substr(end));
}

std::vector<std::string> MaskSecretsInArgs(const std::vector<std::string>& Args) {
    // Unknown: the value of an option this program does not know (a typo such
    // as -P or --pasword may carry a secret); masked unless it reads as an option.
    enum class Pending { None, Password, Ftp, Unknown };
    // The options of this program; -p and -n are the ones whose values hold secrets.
    static const std::string_view kLetters = "hivwdulptsfremnxcyjk";
    static const std::string_view kLongNames[] = {
        "database", "help", "user",    "role",    "temp",   "size",        "from",   "verbose",     "veryverbose",
        "runtime",  "exec", "include", "exclude", "ignore", "defaultdest", "prefix", "sendretries", "retryinterval"};
    std::vector<std::string> out;
    out.reserve(Args.size());
    Pending pending = Pending::None;
    for (const std::string& a : Args) {
        std::string shown;
        bool wholeMasked = false;
        if (pending == Pending::Password || (pending == Pending::Unknown && !(a.size() >= 2 && a[0] == '-'))) {
            shown = SecretMask;
            wholeMasked = true;
        } else if (pending == Pending::Ftp) {
            shown = MaskFtpPassword(a);
        } else {
            shown = a;
        }
        pending = Pending::None;
        // Every argument is also read as an option of its own, even one taken as
        // a value above: over-masking is harmless, a missed secret is not.
        if (a.size() >= 2 && a[0] == '-') {
            const bool dashDash = a[1] == '-';
            std::string body = a.substr(dashDash ? 2 : 1);
            size_t eq = body.find('=');
            std::string name = body.substr(0, eq);
            std::string prefix = a.substr(0, (dashDash ? 2 : 1) + name.size());
            bool handled = false;
            if (SameText(name, "password")) {
                handled = true;
                if (eq == std::string::npos)
                    pending = Pending::Password;
                else if (!wholeMasked)
                    shown = prefix + "=" + SecretMask;
            } else if (SameText(name, "defaultftp")) {
                handled = true;
                if (eq == std::string::npos)
                    pending = Pending::Ftp;
                else if (!wholeMasked)
                    shown = prefix + "=" + MaskFtpPassword(body.substr(eq + 1));
            } else if (dashDash) {
                handled = true;
                bool known = false;
                for (std::string_view n : kLongNames) known = known || name == n;
                if (!known && !name.empty()) {
                    if (eq == std::string::npos)
                        pending = Pending::Unknown;
                    else if (!wholeMasked)
                        shown = prefix + "=" + SecretMask;
                }
            }
            if (!handled) {
                // A short option group. Whatever letter takes a value, a p, an n
                // or an unknown letter anywhere in the group may carry a secret
                // (as in -dp SECRET): the rest of the argument, or the next one.
                for (size_t j = 1; j < a.size(); ++j) {
                    const char ch = a[j];
                    const bool unknown = kLetters.find(ch) == std::string_view::npos;
                    if (ch != 'p' && ch != 'n' && !unknown) continue;
                    if (unknown && !std::isalpha(static_cast<unsigned char>(ch))) break;  // not an option group
                    const bool attached = j + 1 < a.size();
                    if (ch == 'n') {
                        if (!attached)
                            pending = Pending::Ftp;
                        else if (!wholeMasked)
                            shown = a.substr(0, j + 1) + MaskFtpPassword(a.substr(j + 1));
                    } else {
                        if (!attached)
                            pending = ch == 'p' ? Pending::Password : Pending::Unknown;
                        else if (!wholeMasked)
                            shown = a.substr(0, j + 1) + SecretMask;
                    }
                    break;
                }
            }
        }
        if (!wholeMasked) shown = MaskSecretValues(shown);
        out.push_back(std::move(shown));
    }
    return out;
}

Variant MaskSecretsInArgs(const Variant& Params) {
    if (!Params.IsArray() || Params.DimCount() != 1) return Params;
    std::vector<std::string> args;
    const int lo = Params.LowBound(1), hi = Params.HighBound(1);
    for (int i = lo; i <= hi; ++i) args.push_back(Params[i].IsClear() ? std::string() : Params[i].AsString());
    std::vector<std::string> masked = MaskSecretsInArgs(args);
    Variant result = Params;
    for (int i = lo; i <= hi; ++i) {
        const std::string& m = masked[static_cast<size_t>(i - lo)];
        // Only the elements that changed become texts; the rest keep their type.
        if (m != args[static_cast<size_t>(i - lo)]) result[i] = Variant(m);
    }
    return result;
}

// ---------------------------------------------------------------------------
// StringToList
// ---------------------------------------------------------------------------

namespace {
struct UpdateBracket {
    TStringList& list;
    explicit UpdateBracket(TStringList& l) : list(l) { list.BeginUpdate(); }
    ~UpdateBracket() { list.EndUpdate(); }
};
}  // namespace

void StringToList(std::string_view Text, TStringList* List, bool ClearFirst, bool AddAll, const TOrvCharSet& Delims,
                  const TOrvCharSet& Quotes, char NameValueSep, bool TrimBlanks) {
    if (List == nullptr || Text.empty()) return;
    const std::string text(Text);
    const std::string sepText = CharText(NameValueSep);
    const TOrvCharSet maskDelims = Delims | TOrvCharSet{CR, LF};
    if (TraceWanted(tlAll))
        Trace(tlAll, "StringToList(delims: " + CharSetToText(Delims) + ", nombreValorDelim: " + sepText + ", >" +
                         MaskSecretValues(text, maskDelims, Quotes, NameValueSep) + "<");
    if (Quotes.Has('\0') || Delims.Has('\0'))
        throw Exception("StringToList: no se puede usar #0 como delimitador o marcador de strings");
    const TOrvCharSet blanks = TOrvCharSet{TAB, LF, CR, ' '} - Delims - Quotes;
    Trace(tlAll, "Whitespaces: " + CharSetToText(blanks));

    UpdateBracket bracket(*List);
    if (ClearFirst) List->Clear();
    if (List->NameValueSeparator() != NameValueSep) {
        if (List->Count() > 0)
            throw Exception("StringToList: no se puede cambiar el delimitador nombre/valor a " + sepText +
                            " porque ya está en " + CharText(List->NameValueSeparator()));
        List->SetNameValueSeparator(NameValueSep);
    }

    const int L = Len(text);
    std::string name, value;
    bool inValue = false;
    int pos = 1;
    auto skipBlanks = [&]() {
        if (!TrimBlanks) return;
        while (pos <= L && blanks.Has(At(text, pos))) ++pos;
    };
    auto trimTrailing = [&](std::string& s, size_t from) {
        while (s.size() > from && blanks.Has(s.back())) s.pop_back();
    };
    auto storeItem = [&]() {
        std::string item = (inValue && !value.empty()) ? name + sepText + value : name;
        if (item.empty()) return;
        if (AddAll) {
            Trace(tlAll, "Add(" + MaskSecretValues(item, maskDelims, Quotes, NameValueSep) + ")");
            List->Add(item);
        } else if (inValue) {
            Trace(tlAll, "Values[" + name + "] := " +
                             (IsSecretName(name) && !value.empty()
                                  ? std::string(SecretMask)
                                  : MaskSecretValues(value, maskDelims, Quotes, NameValueSep)));
            List->SetValue(name, value);
        } else if (List->IndexOf(item) < 0) {
            Trace(tlAll, "Add(" + MaskSecretValues(item, maskDelims, Quotes, NameValueSep) + ")");
            List->Add(item);
        }
    };
    const bool crBeforeLf = Delims.Has(LF);

    skipBlanks();
    while (pos <= L) {
        std::string& target = inValue ? value : name;
        const char c = At(text, pos);
        if (Quotes.Has(c)) {
            const char q = c;
            ++pos;
            for (;;) {
                if (pos > L)
                    throw Exception("StringToList: Cadena citada sin " + CharText(q) + " de cierre (" + text + ").");
                const char ch = At(text, pos);
                if (ch == q) {
                    if (pos < L && At(text, pos + 1) == q) {
                        target += q;
                        pos += 2;
                        continue;
                    }
                    break;
                }
                target += ch;
                ++pos;
            }
            ++pos;  // the closing quote
            skipBlanks();
            if (crBeforeLf && !Delims.Has(CR) && pos < L && At(text, pos) == CR && At(text, pos + 1) == LF) ++pos;
            if (pos <= L && !Delims.Has(At(text, pos)) && At(text, pos) != NameValueSep)
                throw Exception("StringToList: Cadena citada sin separador detrás (" + text + ").");
        } else {
            const size_t pieceStart = target.size();
            while (pos <= L) {
                const char ch = At(text, pos);
                if (Delims.Has(ch) || (!inValue && ch == NameValueSep)) break;
                if (ch == CR && crBeforeLf && pos < L && At(text, pos + 1) == LF) {
                    ++pos;  // the CR of a CR LF pair is dropped
                    continue;
                }
                target += ch;
                ++pos;
            }
            if (TrimBlanks) trimTrailing(target, pieceStart);
        }
        if (pos <= L) {
            const char ch = At(text, pos);
            if (ch == NameValueSep) {
                if (inValue)
                    throw Exception("StringToList: Cadena errónea nombre" + sepText + "valor¿" + sepText + "valor? (" +
                                    text + ").");
                inValue = true;
                ++pos;
                skipBlanks();
            } else if (Delims.Has(ch)) {
                storeItem();
                name.clear();
                value.clear();
                inValue = false;
                ++pos;
                skipBlanks();
            }
        }
    }
    storeItem();
}

// ---------------------------------------------------------------------------
// Tokenizer
// ---------------------------------------------------------------------------

namespace {

struct TDelimEntry {
    TOrvCharSet Chars;
    char Name = '\0';
    int Kind = 0;
    bool Plain = true;
};

std::vector<TDelimEntry> BuildDelimTable(std::string_view spec) {
    static const TOrvCharSet kBlanks{' ', TAB, LF, CR};
    std::vector<TDelimEntry> table;
    std::string rest(spec);
    while (!rest.empty()) {
        size_t b = rest.find("\";\"");
        // 1-based p: the boundary's first character, or the length of rest.
        size_t p = b == std::string::npos ? rest.size() : b + 1;
        std::string item = p >= 2 ? rest.substr(1, p - 2) : std::string();
        if (item.size() < 2 || (item[1] != ':' && item[1] != ')'))
            throw Exception("TokenizeStr: syntax error for parameter '', missing ':' or ')' at position 2 (" + rest +
                            ")");
        if (item[0] < '0' || item[0] > '9')
            throw Exception("TokenizeStr: wrong delimiter type for delimiter '" + item + "'");
        const int kind = item[0] - '0';
        const bool absorbBlanks = item[1] == ')';
        const std::string chars = item.substr(2);
        if (chars.size() >= 2 && chars.find('=') == 1) {
            TDelimEntry e;
            e.Kind = kind;
            e.Name = chars[0];
            e.Chars = TOrvCharSet::FromString(chars.substr(2));
            e.Plain = !e.Chars.Has(e.Name);
            e.Chars.Include(e.Name);
            if (absorbBlanks) e.Chars = e.Chars | kBlanks;
            table.push_back(e);
        } else {
            for (char c : chars) {
                TDelimEntry e;
                e.Kind = kind;
                e.Name = c;
                e.Chars.Include(c);
                if (absorbBlanks) e.Chars = e.Chars | kBlanks;
                e.Plain = true;
                table.push_back(e);
            }
        }
        const size_t next = chars.size() + 5;  // 0-based start of the next item
        rest = next < rest.size() ? rest.substr(next) : std::string();
    }
    return table;
}

// The entry naming an accumulated set S, optionally extended by the next
// character; nullptr when none does.
const TDelimEntry* Lookup(const std::vector<TDelimEntry>& table, const TOrvCharSet& s, const char* next) {
    TOrvCharSet t = s;
    bool repeated = false;
    if (next) {
        if (s.Has(*next))
            repeated = true;
        else
            t.Include(*next);
    }
    for (const auto& e : table) {
        if (e.Chars.Contains(t)) {
            if (repeated && e.Plain && e.Name == *next) return nullptr;
            return &e;
        }
    }
    return nullptr;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void TokenizeStr(std::string_view Text, std::string_view Spec, bool UpperCase, bool TrimTokens, int MaxTokens,
                 TStringList& Tokens, int KeepKinds, int SkipKinds, std::string_view StopToken, bool AddEmpty,
                 std::string& Rest) {
    Rest = std::string(Text);
    Tokens.Clear();
    const std::vector<TDelimEntry> table = BuildDelimTable(Spec);
    std::string pending;
    int start = -1;
    bool go = true;
    auto flush = [&]() {
        if (TrimTokens) pending = Trim(pending);
        if (AddEmpty || !pending.empty()) Tokens.AddData(pending, start);
        go = !((MaxTokens != -1 && Tokens.Count() >= MaxTokens) || (!StopToken.empty() && StopToken == pending));
        pending.clear();
        start = -1;
    };
    const int L = Len(Text);
    const int mask = KeepKinds | SkipKinds;
    int pos = 1;
    while (go && pos <= L) {
        int e = pos;
        int k = SkipQuotedOrComment(Text, e, mask);
        while (e > pos && pos <= L) {
            if (KeepKinds & (1 << k)) {
                if (start == -1) start = pos;
                pending.append(Text.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(e - pos)));
            }
            pos = e;
            k = SkipQuotedOrComment(Text, e, mask);
        }
        if (pos > L) {
            Rest.clear();
            break;
        }
        const char c = At(Text, pos);
        TOrvCharSet acc{c};
        if (Lookup(table, acc, nullptr) == nullptr) {
            if (start == -1) start = pos;
            pending += UpperCase ? AsciiUpper(c) : c;
        } else {
            const int d = pos;
            if (start == -1) start = pos;
            flush();
            if (go) {
                while (pos < L) {
                    const char next = At(Text, pos + 1);
                    if (Lookup(table, acc, &next) == nullptr) break;
                    ++pos;
                    acc.Include(next);
                }
                const TDelimEntry* entry = Lookup(table, acc, nullptr);
                if (entry != nullptr && entry->Kind == 2) {
                    go = false;
                } else {
                    if (entry != nullptr && entry->Kind == 1) {
                        pending = std::string(1, entry->Name);
                        start = d;
                        flush();
                    }
                    start = pos + 1;
                }
            }
        }
        ++pos;
        Rest = pos <= L ? std::string(Text.substr(static_cast<size_t>(pos - 1))) : std::string();
    }
    if (start != -1) flush();
}

std::string GetOriginalString(const TStringList& Tokens, std::string_view Text, int FromIdx, int ToIdx,
                              bool TrimResult) {
    if (FromIdx == ToIdx) return {};
    const int count = Tokens.Count();
    if (FromIdx < 0 || FromIdx >= count || ToIdx < 0 || ToIdx > count)
        throw Exception("GetOriginalString list index out of bounds (fromIdx:" + IntToStr(FromIdx) +
                        "/toIdx:" + IntToStr(ToIdx) + ") for '" + std::string(Text) + "'");
    const int64_t L = static_cast<int64_t>(Text.size());
    int64_t s = static_cast<int64_t>(Tokens.Data(FromIdx));
    int64_t e = ToIdx == count ? L + 1 : static_cast<int64_t>(Tokens.Data(ToIdx));
    // A list that was not made from this text cannot reach outside it.
    s = std::clamp<int64_t>(s, 1, L + 1);
    e = std::clamp<int64_t>(e, 1, L + 1);
    std::string result =
        e > s ? std::string(Text.substr(static_cast<size_t>(s - 1), static_cast<size_t>(e - s))) : std::string();
    return TrimResult ? Trim(result) : result;
}

int TokenizeCommand(std::string_view Text, TStringList& Tokens, std::vector<int>& Positions, bool UpperCase,
                    std::string_view StopToken) {
    static const std::string kSpec = std::string("\"0: = \t\n\r\";\"1)();,.=\"");
    std::string rest;
    TokenizeStr(Text, kSpec, UpperCase, true, -1, Tokens, skStrings, skBlockComment, StopToken, true, rest);
    const int count = Tokens.Count();
    if (count > 0) {
        Positions.assign(static_cast<size_t>(count), 0);
        for (int i = 0; i < count; ++i) Positions[static_cast<size_t>(i)] = static_cast<int>(Tokens.Data(i));
    }
    return count;
}

int FindMatchingBracketToken(const TStringList& Tokens, int Index) {
    int depth = 0;
    for (int i = (Index < -1 ? 0 : Index + 1); i < Tokens.Count(); ++i) {
        const std::string& t = Tokens[i];
        if (t == "(") {
            ++depth;
        } else if (t == ")") {
            if (depth == 0) return i;
            --depth;
        }
    }
    return -1;
}

int FindTokenIndex(const TStringList& Tokens, std::string_view Token, int Start) {
    for (int i = Start < 0 ? 0 : Start; i < Tokens.Count(); ++i)
        if (Tokens[i] == Token) return i;
    return -1;
}

bool ExtractCommandArgs(std::string_view Command, std::string_view Text, TStringList& Args, int& CmdPos, int& EndPos) {
    Args.Clear();
    const int L = Len(Text);
    int open = 0;
    if (!Command.empty()) {
        CmdPos = static_cast<int>(Pos(Command, Text));
        if (CmdPos == 0) return false;
        for (int i = CmdPos + Len(Command); i <= L; ++i) {
            const char c = At(Text, i);
            if (IsBlank(c)) break;
            if (c == '(') {
                open = i;
                break;
            }
        }
    } else {
        if (CmdPos <= 0) CmdPos = static_cast<int>(Pos("(", Text));
        if (CmdPos < 1 || CmdPos > L || At(Text, CmdPos) != '(') return false;
        open = CmdPos;
    }
    EndPos = CmdPos + Len(Command);
    if (open > 0) {
        const int close = FindMatchingBracket(Text, open, true, skStrings);
        EndPos = close + 1;
        std::string rest;
        std::string_view inner = Text.substr(static_cast<size_t>(open), static_cast<size_t>(close - open - 1));
        TokenizeStr(inner, "\"0:,\"", false, true, -1, Args, skStrings, 0, "", true, rest);
    }
    return true;
}

bool ExtractCommandArgsFromTokens(std::string_view Command, const TStringList& Tokens, std::string_view Text,
                                  TStringList& Args, int& CmdIdx, int& EndIdx) {
    Args.Clear();
    int open;
    if (!Command.empty()) {
        CmdIdx = FindTokenIndex(Tokens, Command, 0);
        open = CmdIdx + 1;
        if (CmdIdx < 0) return false;
    } else {
        if (CmdIdx == -1) CmdIdx = FindTokenIndex(Tokens, "(", 0);
        open = CmdIdx;
        if (open < 0 || open >= Tokens.Count() || Tokens[open] != "(") return false;
    }
    EndIdx = CmdIdx + 1;
    if (open >= 0 && open < Tokens.Count() && Tokens[open] == "(") {
        const int close = FindMatchingBracketToken(Tokens, open);
        if (close < 0)
            throw Exception("No closing bracket for command " + std::string(Command) + " in '" + std::string(Text) +
                            "'");
        EndIdx = close + 1;
        int argStart = open + 1;
        for (int i = open + 1; i <= close; ++i) {
            if (i == close || Tokens[i] == ",") {
                Args.Add(GetOriginalString(Tokens, Text, argStart, i, true));
                argStart = i + 1;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Program variables and parameter substitution
// ---------------------------------------------------------------------------

TStringList& Variables() {
    static TStringList* list = new TStringList();  // lives until the very end of the process
    return *list;
}

std::function<void(const std::string& name)> OnGetVariable;

std::string GetVariable(std::string_view Name) {
    const std::string name = UpperCase(Name);
    if (OnGetVariable) OnGetVariable(name);
    for (const auto& item : Variables()) {
        const size_t eq = item.Str.find('=');
        if (eq != std::string::npos && std::string_view(item.Str).substr(0, eq) == name) return item.Str.substr(eq + 1);
    }
    return {};
}

void ClearVariables() { Variables().Clear(); }

namespace {
bool IsVarNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string IsoOfExpression(const std::string& expression, TDateTime refDate, TDateTime* dateOut = nullptr) {
    TDateTime date = 0;
    std::string iso = ParseFecha(expression, date, "FE", refDate);
    if (dateOut) *dateOut = date;
    return iso;
}

// The "(...)" expression after a date form: from the "(" that the trimmed text
// after the form begins with up to and including the first ")"; empty when the
// text does not begin with "(". asWritten receives the span from the end of
// the form on (blanks included).
bool DateFormExpression(std::string_view after, std::string& expression, std::string& asWritten) {
    expression.clear();
    asWritten.clear();
    size_t first = 0;
    while (first < after.size() && static_cast<unsigned char>(after[first]) <= ' ') ++first;
    if (first >= after.size() || after[first] != '(') return true;
    size_t close = after.find(')', first);
    if (close == std::string_view::npos) return false;
    asWritten = std::string(after.substr(0, close + 1));
    expression = std::string(after.substr(first, close + 1 - first));
    return true;
}

[[noreturn]] void RaiseMissingParen(std::string_view text) {
    throw Exception("Falta el ')' para una variable de tipo FE: '" + std::string(text) + "'");
}

std::string PlainText(const Variant& v) {
    if (v.IsClear()) return {};
    return v.AsString();
}
}  // namespace

std::string ExpandVariables(std::string_view Text) {
    std::string result, name, expression;
    bool inVar = false, inDate = false;
    for (char c : Text) {
        if (inDate) {
            if (c == ')') {
                result += IsoOfExpression("FE(" + expression + ")", Now());
                inDate = false;
            } else {
                expression += c;
            }
        } else if (c == '@') {
            if (inVar) throw Exception("Error de sintaxis en el variable " + std::string(Text));
            inVar = true;
            name.clear();
        } else if (inVar) {
            if (IsVarNameChar(c)) {
                name += c;
            } else {
                if (name == "FECHA_ACTUAL" && c == '(') {
                    inDate = true;
                    expression.clear();
                } else {
                    result += GetVariable(name);
                }
                inVar = false;
            }
        } else {
            result += c;
        }
    }
    if (inVar) result += GetVariable(name);
    return result;
}

Variant ParamRefValue(std::string_view Text, const Variant& Params, std::string_view Prefix) {
    const std::string t = Trim(Text);
    const std::string prefix(Prefix);
    if (Params.IsArray() && Params.DimCount() == 1) {
        for (int n = Params.HighBound(1); n >= Params.LowBound(1); --n)
            if (t.find(prefix + "_" + IntToStr(n)) != std::string::npos) return Params[n];
    }
    const std::string form = prefix + "_FE";
    const size_t at = t.find(form);
    if (at != std::string::npos) {
        std::string expression, asWritten;
        if (!DateFormExpression(std::string_view(t).substr(at + form.size()), expression, asWritten))
            RaiseMissingParen(Text);
        TDateTime date = 0;
        IsoOfExpression("FE" + expression, Now(), &date);
        return Variant::FromDate(date);
    }
    return Variant();
}

std::string SubstituteParams(std::string_view Text, const Variant& Params, const TStringList* NameValues,
                             TDateTime RefDate) {
    if (RefDate == 0) RefDate = Now();
    std::string t = Trim(Text);
    if (Params.IsArray() && Params.DimCount() == 1) {
        for (int n = Params.HighBound(1); n >= Params.LowBound(1); --n) {
            const std::string form = "%_" + IntToStr(n);
            if (t.find(form) == std::string::npos) continue;
            const Variant& element = Params[n];
            Trace(tlTrace, "Sustituir %_" + IntToStr(n) + " por '" + VariantToText(element, false) + "' en '" +
                               MaskSecretValues(t) + "'");
            t = StringReplace(t, form, PlainText(element), rfReplaceAll);
        }
    }
    for (size_t at = t.find("%_FE"); at != std::string::npos; at = t.find("%_FE")) {
        std::string expression, asWritten;
        if (!DateFormExpression(std::string_view(t).substr(at + 4), expression, asWritten)) RaiseMissingParen(Text);
        const std::string iso = IsoOfExpression("FE" + Trim(expression), RefDate);
        Trace(tlTrace, "Sustituir %_FE" + asWritten + " por '" + iso + "' en '" + MaskSecretValues(t) + "'");
        t = StringReplace(t, "%_FE" + asWritten, iso, rfReplaceAll);
    }
    if (NameValues != nullptr) {
        static const TOrvCharSet kNoQuotes;
        // Secret values already put into the text must not show in later lines.
        std::vector<std::string> inserted;
        auto traced = [&](const std::string& text) {
            std::string out = MaskSecretValues(text);
            for (const auto& secret : inserted) out = StringReplace(out, secret, SecretMask, rfReplaceAll);
            return out;
        };
        for (const auto& item : *NameValues) {
            const size_t eq = item.Str.find('=');
            // An entry without a name would turn every "%_" into its value.
            if (eq == std::string::npos || eq == 0) continue;
            const std::string name = item.Str.substr(0, eq);
            const std::string form = "%_" + name;
            if (t.find(form) == std::string::npos) continue;
            const std::string value = ValueOfPair(item.Str, kNoQuotes);
            const bool secret = IsSecretName(name);
            Trace(tlTrace, "Sustituir %_" + name + " por '" + (secret ? std::string(SecretMask) : value) + "' en '" +
                               traced(t) + "'");
            if (secret && !value.empty()) inserted.push_back(value);
            t = StringReplace(t, form, value, rfReplaceAll);
        }
    }
    return t;
}

// ---------------------------------------------------------------------------
// Starting a program
// ---------------------------------------------------------------------------

namespace {
struct SpawnFileActions {
    posix_spawn_file_actions_t fa;
    SpawnFileActions() { posix_spawn_file_actions_init(&fa); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
}  // namespace

bool ExecProgram(std::string Program, std::string WorkingFolder, const Variant& Params, bool FolderPrefix,
                 bool /*HiddenWindow: no windows here*/) {
    if (!WorkingFolder.empty()) WorkingFolder = IncludeTrailingPathDelimiter(WorkingFolder);
    if (FolderPrefix && ExtractFileName(Program) == Program) Program = WorkingFolder + Program;
    Trace(tlTrace, "ExecProgram(" + Program + ", " + WorkingFolder + ", " +
                       VariantToText(MaskSecretsInArgs(Params), false) + ")");

    std::vector<std::string> args;
    args.push_back(Program);
    if (Params.IsArray() && Params.DimCount() == 1)
        for (int i = Params.LowBound(1); i <= Params.HighBound(1); ++i) args.push_back(PlainText(Params[i]));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto fail = [&](int code) {
        Trace(tlError, "ExecProgram: no se puede arrancar " + Program + ": " + SysErrorMessage(code) + " (" +
                           IntToStr(code) + ")");
        return false;
    };
    if (Program.empty()) return fail(ENOENT);

    SpawnFileActions actions;
    // The child gets its own standard streams and none of our descriptors.
    int rc = posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
    if (rc == 0 && !WorkingFolder.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions.fa, WorkingFolder.c_str());
    if (rc != 0) return fail(rc);

    SpawnAttr attr;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr.attr, &none);
    posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    // Its own session: it outlives us and no signal of our terminal reaches it.
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const bool hasFolder = Program.find('/') != std::string::npos;
    rc = hasFolder ? posix_spawn(&pid, Program.c_str(), &actions.fa, &attr.attr, argv.data(), environ)
                   : posix_spawnp(&pid, Program.c_str(), &actions.fa, &attr.attr, argv.data(), environ);
    if (rc != 0) return fail(rc);
    // Nobody waits for the child; reap it when it ends so that it leaves no zombie.
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
    } catch (const std::exception& e) {
        Trace(tlWarning, std::string("ExecProgram: sin hilo para recoger el proceso: ") + e.what());
    }
    return true;
}
