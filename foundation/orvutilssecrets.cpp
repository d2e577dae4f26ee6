// The masking of secrets in traced command lines and parameter texts.
#include "foundation/orvutils.h"

#include "foundation/orvutilsimpl.h"

using namespace orvutilsimpl;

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
