/*
 * Keeps credentials and OAuth2 settings, obtains access tokens over HTTP and builds the
 * authorization header from them. GetHeader asks GetAccessToken, which takes the token from the
 * stored JSON or calls RefreshAccessToken; when the provider answers invalid_grant, that can go on
 * to NewAccessToken, which gets the user's consent in a browser and exchanges the resulting code.
 * The answer is kept twice, parsed in tokenJson_ and formatted in tokenJsonStr_, and its members
 * are found through configurable dotted paths. SetOAuth2Type loads a provider's defaults over the
 * current URLs, scopes and paths, so individual settings must follow it. Failures go through
 * SetError, which throws or records the message depending on RaiseEx.
 */
#include "net/orveloauth2.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <regex>
#include <thread>

#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/consentlistener.h"
#include "net/orvinet.h"

namespace {

// A variable that is set but empty counts as unset and gives def.
std::string Env(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : def;
}

// Case-insensitive replacement of every occurrence (ASCII folding).
std::string ReplaceNoCase(std::string text, const std::string& what, const std::string& by) {
    // An empty search text matches at every position without advancing, so the loop would never
    // end.
    if (what.empty()) return text;
    std::string upperWhat = UpperCase(what);
    std::string result;
    size_t pos = 0;
    // The upper-case copy serves only for searching. Its offsets are used on the original text,
    // which works because ASCII folding keeps the length, and text outside the matches keeps its
    // case.
    std::string upperText = UpperCase(text);
    while (true) {
        size_t p = upperText.find(upperWhat, pos);
        if (p == std::string::npos) break;
        result.append(text, pos, p - pos);
        result += by;
        // Continues behind the match in the source text, so an inserted value that itself contains
        // the macro is not expanded again.
        pos = p + what.size();
    }
    result.append(text, pos, std::string::npos);
    return result;
}

std::string OpenSSLErrorText() {
    // Takes the oldest entry off OpenSSL's error queue, so a second call reports the next error or
    // nothing.
    unsigned long e = ERR_get_error();
    if (!e) return "";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Parameters of TVAuth are split on ItemDelims, where a space can be part of a value. Scopes and
// the OAuth2 request parameters use ListDelims, where a space separates entries.
const TOrvCharSet ItemDelims{'\n', ',', ';'};
const TOrvCharSet ListDelims{' ', ',', ';'};
const TOrvCharSet ItemQuotes{'"', '\''};

std::string HexUpper(const std::string& bytes) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative
    // index into hex.
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// The PKCE verifier is added to the general list of secret names, because whoever holds it
// together with the code can redeem the code.
bool IsMaskedName(const std::string& name) { return IsSecretName(name) || LowerCase(name) == "code_verifier"; }

// Values of secret JSON members and form fields.
std::string MaskStructured(const std::string& text) {
    // Matches a quoted name with a quoted string value and steps over escapes, so an escaped quote
    // does not end the value early. Numbers, objects and arrays are not matched.
    static const std::regex member(R"re("([^"\\]+)"\s*:\s*"((?:[^"\\]|\\.)*)")re");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), member);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        if (!IsMaskedName(m[1].str())) continue;
        size_t vpos = static_cast<size_t>(m.position(2));
        // Copies up to the value, writes the mask and resumes behind the value, so the name and
        // both quotes stay readable in the log.
        out.append(text, last, vpos - last);
        out += SecretMask;
        last = vpos + static_cast<size_t>(m.length(2));
    }
    out.append(text, last, std::string::npos);
    // name=value fields of a form body or query
    static const std::regex field(R"re((^|[&?;\s])([A-Za-z_][A-Za-z0-9_.-]*)=([^&;\s]*))re");
    // The second pass reads the result of the first, so a text that mixes JSON and form fields has
    // both kinds masked.
    std::string res;
    last = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), field); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        if (!IsMaskedName(m[2].str()) || m.length(3) == 0) continue;
        size_t vpos = static_cast<size_t>(m.position(3));
        res.append(out, last, vpos - last);
        res += SecretMask;
        last = vpos + static_cast<size_t>(m.length(3));
    }
    res.append(out, last, std::string::npos);
    return res;
}

// The value at the key's position in a name table, or the error "what (text)".
template <class E, size_t N>
E NamedValue(const char* const (&names)[N], const std::string& key, const std::string& text, const char* what) {
    // The index found becomes the enum value, so each name table has to follow the order of its
    // enum: "JWT" at index 3 of StrToAuthType's table gives the value 3.
    for (size_t i = 0; i < N; ++i)
        if (key == names[i]) return static_cast<E>(i);
    throw Exception(std::string(what) + " (" + text + ")");
}

}  // namespace

TOAuth2ProviderHosts OAuth2ProviderHosts() {
    // The environment is read on every call. SetOAuth2Type builds its URLs from these hosts, so a
    // changed variable has no effect on URLs that are already set.
    TOAuth2ProviderHosts h;
    h.GoogleAccounts = Env("ORVEL_OAUTH_GOOGLE_ACCOUNTS_HOST", "accounts.google.com");
    h.GoogleApi = Env("ORVEL_OAUTH_GOOGLE_API_HOST", "www.googleapis.com");
    h.GoogleMail = Env("ORVEL_OAUTH_GOOGLE_MAIL_HOST", "mail.google.com");
    h.MsLogin = Env("ORVEL_OAUTH_MS_LOGIN_HOST", "login.microsoftonline.com");
    h.MsMail = Env("ORVEL_OAUTH_MS_MAIL_HOST", "outlook.office.com");
    h.TargaSso = Env("ORVEL_OAUTH_TARGA_SSO_HOST", "sso.targatelematics.com");
    h.DocuwareLogin = Env("ORVEL_OAUTH_DOCUWARE_LOGIN_HOST", "login-emea.docuware.cloud");
    h.DocuwareOrganisation = Env("ORVEL_OAUTH_DOCUWARE_ORGANISATION", "00000000-0000-0000-0000-000000000000");
    return h;
}

// ---------------------------------------------------------------------------
// Plain routines
// ---------------------------------------------------------------------------

TVAuthType StrToAuthType(const std::string& text) {
    // Compared as written, so "basic" is refused here, while StrToTokenType accepts any case. The
    // empty text gives the value 0, which SetOAuth2Type relies on for providers without a special
    // client authentication.
    static const char* const names[] = {"", "BASIC", "CERT", "JWT", "OAUTH2"};
    return NamedValue<TVAuthType>(names, text, text, "Tipo de autenticación desconocido");
}

TVOAuth2Type StrToOAuth2Type(const std::string& text) {
    static const char* const names[] = {"", "GOOGLE", "MS", "TARGA", "DOCUWARE"};
    return NamedValue<TVOAuth2Type>(names, text, text, "Tipo de autenticación desconocido");
}

TVTokenType StrToTokenType(const std::string& text) {
    // The text can come from a provider's answer, where both "Bearer" and "bearer" occur; both are
    // folded to "BEARER", index 2. The error message quotes the text as it came.
    static const char* const names[] = {"", "BASIC", "BEARER"};
    return NamedValue<TVTokenType>(names, UpperCase(text), text, "Tipo de autenticación desconocido");
}

TVCodeChallengeMethod StrToCodeChallengeMethod(const std::string& text) {
    static const char* const names[] = {"", "S256", "PLAIN"};
    return NamedValue<TVCodeChallengeMethod>(names, UpperCase(text), text, "Método code challenge desconocido");
}

// Follows one object member per dotted part, and gives null when a member is missing or a value on
// the way is not an object. With {"error":"invalid_grant"} the path "error.code" reaches a string
// after the first part and ends in null, which lets ErrorFromResponse tell the two error layouts
// apart.
static const TJsonObject* FindJsonPath(const TJsonObject& json, const std::string& path) {
    const TJsonObject* node = &json;
    std::string rest = path, part;
    while (GetToken(rest, part, TOrvCharSet{'.'})) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(part);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

// An empty path, a missing member and a JSON null all give the empty text, so callers cannot tell
// them apart. Strings come without quotes, other values as their JSON text: the number 401 gives
// "401".
std::string GetJsonPathValue(const TJsonObject& json, const std::string& path) {
    if (path.empty()) return "";
    const TJsonObject* node = FindJsonPath(json, path);
    if (!node || node->is_null()) return "";
    if (node->is_string()) return node->get<std::string>();
    return node->dump();
}

std::unique_ptr<TJsonObject> StrToJsonObject(const std::string& text) {
    TJsonObject parsed;
    // Parser errors are turned into Exception, the type the rest of this code throws.
    try {
        parsed = TJsonObject::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw Exception("Can not convert string to json (" + ShortenForLog(text) + "): " + e.what());
    }
    // Valid JSON such as [1] is refused too, because the callers look up members by name.
    if (!parsed.is_object()) throw Exception("Can not convert string to json (" + ShortenForLog(text) + ")");
    return std::make_unique<TJsonObject>(std::move(parsed));
}

// Counts bytes: 100 bytes pass unchanged, 101 come out as 103 with the dots.
std::string ShortenForLog(const std::string& text) { return text.size() <= 100 ? text : text.substr(0, 100) + "..."; }

// An empty alphabet means raw random bytes, which is how NewAccessToken makes its verifier. A
// length of zero or less gives the empty text.
std::string RandomString(int16_t length, const std::string& alphabet) {
    std::string result;
    if (length <= 0) return result;
    result.reserve(static_cast<size_t>(length));
    unsigned char buf[64];
    size_t n = alphabet.size();
    // Draws above the largest multiple of the alphabet's size are thrown away,
    // so every character is equally likely.
    unsigned limit = n ? 256u - (256u % static_cast<unsigned>(n)) : 256u;
    // With 62 characters, limit is 256 - 8 = 248: draws from 248 to 255 are dropped, and each
    // character keeps exactly 4 of the 248 values. Dropped draws can use up the buffer, so the
    // loop refills it until the length is reached.
    while (result.size() < static_cast<size_t>(length)) {
        // A failing generator ends in an exception, since the unfilled buffer must not pass for
        // random data.
        if (RAND_bytes(buf, sizeof buf) != 1) throw Exception("RandomString: RAND_bytes " + OpenSSLErrorText());
        for (unsigned char b : buf) {
            if (result.size() >= static_cast<size_t>(length)) break;
            if (!n) {
                result += static_cast<char>(b);
            } else if (b < limit) {
                result += alphabet[b % n];
            }
        }
    }
    return result;
}

// Gives the 32 raw digest bytes, or 64 upper-case hex digits with asHex.
std::string Sha256(const std::string& text, bool asHex) {
    std::string version = OpenSSL_version(OPENSSL_VERSION);
    // This lambda always throws, so the steps after a failed check never run with a null context
    // or digest.
    auto fail = [&](const std::string& step) { throw Exception("[" + version + "] " + step + OpenSSLErrorText()); };
    // The deleter frees the context on the exception paths as well.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) fail("Sha256 EVP_MD_CTX_create: ");
    const EVP_MD* md = EVP_get_digestbyname("SHA256");
    if (!md) fail("Sha256 EVP_get_digestbyname: ");
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) fail("Sha256 EVP_DigestInit_ex: ");
    if (EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1) fail("Sha256 EVP_DigestUpdate: ");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len == 0)
        fail("Sha256 EVP_DigestSignFinal get buffer size (" + std::to_string(len) + "): ");
    std::string raw(reinterpret_cast<char*>(digest), len);
    std::string hex = HexUpper(raw);
    // The input is masked because it can be the PKCE verifier. The digest of that verifier is sent
    // openly as the S256 challenge.
    Trace(tlAll, std::string("Sha265(") + SecretMask + "): \"" + hex + "\"");
    return asHex ? hex : raw;
}

// Swaps the two characters that have a meaning in URLs and drops the padding, as PKCE requires. 32
// bytes give 44 Base64 characters with one '=', so 43 remain.
std::string Base64UrlEncode(const std::string& bytes) {
    std::string s = Base64Encode(bytes);
    for (char& c : s) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// Encodes a single value, not a whole URL, since ':', '/', '&' and '=' are escaped too. A space
// becomes %20 rather than '+', and every byte of a multi-byte UTF-8 character is escaped by
// itself. '%' is also escaped, so encoding twice changes the value.
std::string UrlElementEncode(const std::string& text) {
    static const std::string special = "\"#%&+/:;<=>?@[\\]^`{|}";
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || special.find(ch) != std::string::npos) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Leaves '+' as it is and copies a broken escape literally: "%41" gives "A", while "%4" or "%zz"
// stay unchanged.
std::string UrlElementDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits are checked first because stoi would throw on "zz" and read "4z" as 4.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// TVAuth
// ---------------------------------------------------------------------------

TVAuth::TVAuth(TComponent* owner) : TComponent(owner) { TVAuth::Clear(); }

TVAuth::~TVAuth() = default;

// Drops the callbacks and RaiseEx together with the credentials, so they have to be set again
// after a Clear.
void TVAuth::Clear() {
    authType_ = vatCustom;
    authSubType_ = vstNone;
    tokenType_ = vttNone;
    UserName.clear();
    Password.clear();
    LastErrorMessage.clear();
    paramsList_.Clear();
    DebugOut = nullptr;
    WaitFunc = nullptr;
    OnReplaceMacros = nullptr;
    Modified = false;
    RaiseEx = false;
}

void TVAuth::SetAuthType(TVAuthType value) {
    // A change of type wipes the object through Clear, so the type has to be set before the user
    // name, password and callbacks.
    if (value != authType_) Clear();
    authType_ = value;
}

// Logs before it may throw, so the message reaches DebugOut either way. LastErrorMessage is filled
// only when RaiseEx is off.
void TVAuth::SetError(const std::string& message) {
    DoDebug(vdlError, message);
    if (RaiseEx) throw Exception(message);
    LastErrorMessage = message;
}

void TVAuth::DoDebug(TVDebugLevel level, const std::string& msg) {
    if (DebugOut) DebugOut(level, msg);
}

std::string TVAuth::ReplaceMacros(const std::string& text, bool urlEncode) {
    std::string t = ReplaceNoCase(text, "{USER_NAME}", UserName);
    t = ReplaceNoCase(t, "{UserName}", UserName);
    t = ReplaceNoCase(t, "{PASSWORD}", Password);
    t = ReplaceNoCase(t, "{Password}", Password);
    // The callback takes over the encoding as well: it gets the urlEncode flag, and its result is
    // returned without further escaping.
    if (OnReplaceMacros) return OnReplaceMacros(t, urlEncode);
    return urlEncode ? UrlElementEncode(t) : t;
}

void TVAuth::SetParams(const std::string& text) {
    StringToList(text, &paramsList_, true, true, ItemDelims, ItemQuotes, '=', false);
}

void TVAuth::AddParams(const std::string& text) {
    StringToList(text, &paramsList_, false, false, ItemDelims, ItemQuotes, '=', false);
}

// Turns "name=value" lines into a query fragment with macros expanded and the values encoded:
// "prompt=select account" gives "&prompt=select%20account". The leading '&' lets the result be
// appended directly to a query. Names are written as they stand.
std::string TVAuth::ParamText(const TStringList& list) {
    std::string result;
    for (int i = 0; i < list.Count(); ++i) {
        std::string line = Trim(list[i]);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        // A line without '=', or one that starts with it, has no name and is encoded whole.
        std::string name = eq == std::string::npos ? "" : line.substr(0, eq);
        std::string value = name.empty() ? line : Trim(line.substr(eq + 1));
        result += "&";
        if (!name.empty()) result += name + "=";
        result += ReplaceMacros(value, true);
    }
    return result;
}

std::string TVAuth::GetParams() { return ParamText(paramsList_); }

void TVAuth::AssignTo(TVAuth& dest) const {
    dest.Codigo = Codigo;
    dest.Nombre = Nombre;
    dest.Descripcion = Descripcion;
    // Has to precede the other settings: when the types differ, SetAuthType clears dest.
    dest.SetAuthType(authType_);
    dest.SetAuthSubType(authSubType_);
    dest.UserName = UserName;
    dest.Password = Password;
    dest.cert_.Assign(cert_);
    // The cast is needed because GetTokenType is not const: the version in TVOAuth2 also stores
    // the type it finds in the token JSON.
    dest.tokenType_ = const_cast<TVAuth*>(this)->GetTokenType();
    dest.DebugOut = DebugOut;
    dest.WaitFunc = WaitFunc;
    dest.paramsList_.Assign(paramsList_);
    dest.Modified = Modified;
    dest.RaiseEx = RaiseEx;
    dest.LastErrorMessage = LastErrorMessage;
}

TVAuthCert::TVAuthCert(TComponent* owner) : TVAuth(owner) { TVAuthCert::Clear(); }

void TVAuthCert::Clear() {
    TVAuth::Clear();
    // The base Clear has just set vatCustom, so the type is put back after it. SetAuthType would
    // see a different type and call Clear again from inside Clear.
    StoreAuthType(vatCert);
}

// ---------------------------------------------------------------------------
// TVOAuth2
// ---------------------------------------------------------------------------

TVOAuth2::TVOAuth2(TComponent* owner) : TVAuth(owner) { TVOAuth2::Clear(); }

TVOAuth2::~TVOAuth2() = default;

void TVOAuth2::Clear() {
    TVAuth::Clear();
    StoreAuthType(vatOAuth2);
    oauth2Type_ = votCustom;
    OAuth2Nombre.clear();
    OAuth2Descripcion.clear();
    TenantId.clear();
    ClientId.clear();
    ClientSecret.clear();
    UrlAuth.clear();
    UrlToken.clear();
    redirectUri_.clear();
    tokenJsonStr_.clear();
    // Without these paths no answer can be read; SetOAuth2Type fills in most of them, and both
    // token requests check the ones they depend on.
    for (std::string* p : {&AccessTokenPath, &RefreshTokenPath, &TokenTypePath, &AuthCodePath, &ScopePath, &ErrorPath,
                           &ErrorDescPath, &ErrorUriPath, &ErrorCodePath, &ErrorMessagePath})
        p->clear();
    AuthAuthType = vatCustom;
    CodeChallengeMethod = vccmNone;
    ListenPort = 0;
    scopeList_.Clear();
    authParamsList_.Clear();
    tokenParamsList_.Clear();
    OpenWithExplorer = nullptr;
    OnSaveJson = nullptr;
    tokenJson_.reset();
}

void TVOAuth2::SetOAuth2Type(TVOAuth2Type value) {
    // Setting the current type again does nothing, so edited URLs, scopes and paths are kept.
    if (value == oauth2Type_) return;
    TOAuth2ProviderHosts h = OAuth2ProviderHosts();
    struct Row {
        std::string urlAuth, urlToken;
        std::vector<std::string> scopes;
        TVCodeChallengeMethod ccm;
        // Two of these have a double use. refreshPath names the refresh token's JSON member and is
        // also sent as the grant_type of a refresh; authCodePath is sent as the grant_type of the
        // code exchange.
        std::string refreshPath, authCodePath, authAuthType;
    };
    Row row;
    switch (value) {
        case votCustom:
            row = {"", "", {}, vccmNone, "refresh_token", "authorization_code", ""};
            break;
        case votGoogle:
            row = {"https://" + h.GoogleAccounts + "/o/oauth2/v2/auth",
                   "https://" + h.GoogleApi + "/oauth2/v4/token",
                   {"email", "profile", "https://" + h.GoogleMail + "/"},
                   vccmS256,
                   "refresh_token",
                   "authorization_code",
                   ""};
            break;
        case votOffice365:
            // The macro stays in the stored URL and is expanded by GetUrlAuth and GetUrlToken on
            // use, so TenantId may be set after the type.
            row = {"https://" + h.MsLogin + "/{TenantId}/oauth2/v2.0/authorize",
                   "https://" + h.MsLogin + "/{TenantId}/oauth2/v2.0/token",
                   {"openid", "profile", "offline_access", "https://" + h.MsMail + "/SMTP.Send",
                    "https://" + h.MsMail + "/POP.AccessAsUser.All", "https://" + h.MsMail + "/IMAP.AccessAsUser.All"},
                   vccmPlain,
                   "refresh_token",
                   "authorization_code",
                   ""};
            break;
        // The grant is client_credentials, with the client's id and secret sent as basic
        // authentication. There is no authorization URL, so NewAccessToken stops with an error for
        // this type.
        case votTarga:
            row = {"",
                   "https://" + h.TargaSso + "/auth/realms/platform-api/protocol/openid-connect/token",
                   {},
                   vccmNone,
                   "client_credentials",
                   "authorization_code",
                   "BASIC"};
            break;
        // With an empty refresh path, RefreshAccessToken gets past its checks only for the subtype
        // vstUserCred, which sends a user name and password.
        case votDocuware:
            row = {"",
                   "https://" + h.DocuwareLogin + "/" + h.DocuwareOrganisation + "/connect/token",
                   {"docuware.platform"},
                   vccmNone,
                   "",
                   "",
                   ""};
            break;
    }
    UrlAuth = row.urlAuth;
    UrlToken = row.urlToken;
    scopeList_.Clear();
    for (const auto& s : row.scopes) scopeList_.Add(s);
    CodeChallengeMethod = row.ccm;
    AccessTokenPath = "access_token";
    RefreshTokenPath = row.refreshPath;
    TokenTypePath = "token_type";
    AuthCodePath = row.authCodePath;
    ErrorPath = "error";
    ErrorDescPath = "error_description";
    ErrorUriPath = "error_uri";
    // Both error layouts are configured: a nested object with code and message, and the flat pair
    // error and error_description. ErrorFromResponse tries the nested one first.
    ErrorCodePath = "error.code";
    ErrorMessagePath = "error.message";
    AuthAuthType = StrToAuthType(row.authAuthType);
    oauth2Type_ = value;
}

void TVOAuth2::SetOAuth2Codigo(const std::string& text) {
    if (text == oauth2Codigo_) return;
    // An unknown code throws here, before anything is stored, so the old code and settings remain.
    SetOAuth2Type(StrToOAuth2Type(text));
    oauth2Codigo_ = text;
}

std::string TVOAuth2::ReplaceMacros(const std::string& text, bool urlEncode) {
    std::string t = text;
    t = ReplaceNoCase(t, "{USER_NAME}", UserName);
    t = ReplaceNoCase(t, "{UserName}", UserName);
    t = ReplaceNoCase(t, "{TENANT_ID}", TenantId);
    t = ReplaceNoCase(t, "{TenantId}", TenantId);
    t = ReplaceNoCase(t, "{CLIENT_ID}", ClientId);
    t = ReplaceNoCase(t, "{ClientId}", ClientId);
    t = ReplaceNoCase(t, "{CLIENT_SECRET}", ClientSecret);
    t = ReplaceNoCase(t, "{ClientSecret}", ClientSecret);
    if (OnReplaceMacros) return OnReplaceMacros(t, urlEncode);
    return urlEncode ? UrlElementEncode(t) : t;
}

// The URLs are expanded without encoding, because escaping would destroy their ':' and '/'.
std::string TVOAuth2::GetUrlAuth() { return ReplaceMacros(UrlAuth, false); }
std::string TVOAuth2::GetUrlToken() { return ReplaceMacros(UrlToken, false); }

std::string TVOAuth2::JsonValue(const std::string& path) const {
    if (!tokenJson_) return "";
    return GetJsonPathValue(*tokenJson_, path);
}

// Text that is not a JSON object throws before either copy of the token data changes.
void TVOAuth2::SetTokenJsonStr(const std::string& text) {
    if (text == tokenJsonStr_) return;
    std::unique_ptr<TJsonObject> parsed = StrToJsonObject(text);
    std::string formatted = parsed->dump(2);
    // Compares in the formatted form as well, so the same content with other spacing does not set
    // Modified.
    if (formatted == tokenJsonStr_) return;
    tokenJson_ = std::move(parsed);
    tokenJsonStr_ = formatted;
    Modified = true;
}

// Needs an existing tokenJson_; SetAccessToken and SetRefreshToken check for it before they get
// here through SetJsonValue.
void TVOAuth2::Reformat() {
    tokenJsonStr_ = tokenJson_->dump(2);
    Modified = true;
}

// Walks the path through existing members and replaces the value in place when the whole path is
// there. A plain name that is missing is added at the top level.
void TVOAuth2::SetJsonValue(const std::string& path, const std::string& value) {
    TJsonObject* node = tokenJson_.get();
    std::string rest = path, part;
    bool found = !path.empty();
    while (found && GetToken(rest, part, TOrvCharSet{'.'})) {
        if (!node->is_object() || node->find(part) == node->end()) {
            found = false;
            break;
        }
        // The member was found just above, so operator[] only reaches it and does not insert a
        // null.
        node = &(*node)[part];
    }
    if (found)
        *node = value;
    else
        (*tokenJson_)[path] = value;
    Reformat();
}

std::string TVOAuth2::GetAccessTokenFromJson() { return JsonValue(AccessTokenPath); }
std::string TVOAuth2::GetRefreshTokenFromJson() { return JsonValue(RefreshTokenPath); }
std::string TVOAuth2::GetTokenScope() { return JsonValue(ScopePath); }

// A stored token is returned without any request; only an empty one leads to a refresh. To force a
// renewal, call RefreshAccessToken directly or blank the token with SetAccessToken first.
std::string TVOAuth2::GetAccessToken() {
    std::string token = GetAccessTokenFromJson();
    if (token.empty()) RefreshAccessToken(token);
    return token;
}

void TVOAuth2::SetAccessToken(const std::string& value) {
    if (!tokenJson_) {
        // Logged through DoDebug rather than SetError, so this never throws, even with RaiseEx. An
        // empty value without JSON is ignored silently.
        if (!value.empty()) DoDebug(vdlError, "Can not set access token, TokenJson not initialized.");
        return;
    }
    SetJsonValue(AccessTokenPath, value);
}

void TVOAuth2::SetRefreshToken(const std::string& value) {
    if (!tokenJson_) {
        if (!value.empty()) DoDebug(vdlError, "Can not set refresh token, TokenJson not initialized.");
        return;
    }
    SetJsonValue(RefreshTokenPath, value);
}

// The type named in the token JSON wins over the stored one and replaces it; without one, the
// stored type counts. A name that StrToTokenType does not know throws.
TVTokenType TVOAuth2::GetTokenType() {
    std::string t = JsonValue(TokenTypePath);
    if (!t.empty()) SetStoredTokenType(StrToTokenType(t));
    return TVAuth::GetTokenType();
}

std::string TVOAuth2::GetHeader() {
    // The token comes first because fetching it can replace the JSON from which GetTokenType then
    // reads the type.
    std::string token = GetAccessToken();
    if (token.empty()) {
        Trace(tlWarning, "TVOAuth2.GetHeader: no se puede refrescar el AccessToken");
        return "";
    }
    TVTokenType t = GetTokenType();
    if (t == vttNone) {
        Trace(tlWarning, "TVOAuth2.GetHeader: TokenType no puesto");
        return "";
    }
    return std::string(t == vttBasic ? "Basic" : "Bearer") + " " + token;
}

void TVOAuth2::SetRedirectUri(const std::string& text) {
    if (text == redirectUri_) return;
    // The default for an address that names no port, whatever its scheme.
    ListenPort = 80;
    size_t c = text.find(':');
    if (c != std::string::npos) {
        std::string after = text.substr(c + 1);
        size_t c2 = after.find(':');
        if (c2 != std::string::npos) {
            std::string digits;
            for (size_t i = c2 + 1; i < after.size() && isdigit(static_cast<unsigned char>(after[i])); ++i)
                digits += after[i];
            // Five digits at most keep stoi from overflowing. The port is stored with its 16-bit
            // pattern: 40000 becomes -25536, and the cast to uint16_t in GetRedirectUri turns it
            // back into 40000.
            if (!digits.empty() && digits.size() <= 5)
                ListenPort = static_cast<int16_t>(static_cast<uint16_t>(std::stoi(digits)));
        }
    }
    redirectUri_ = text;
}

std::string TVOAuth2::GetRedirectUri() {
    if (!redirectUri_.empty()) return redirectUri_;
    // The field is 16-bit signed: ports above 32767 are read back unsigned.
    uint16_t port = static_cast<uint16_t>(ListenPort);
    return "http://localhost" + (port >= 1 ? ":" + std::to_string(port) : std::string()) + "/";
}

void TVOAuth2::SetScope(const std::string& text) {
    StringToList(text, &scopeList_, true, true, ListDelims, ItemQuotes, '=', false);
}

// OAuth2 separates scopes by spaces, so the commas of the list text are replaced: "email,profile"
// becomes "email profile".
std::string TVOAuth2::GetScope() {
    std::string s = scopeList_.CommaText();
    for (char& c : s)
        if (c == ',') c = ' ';
    return s;
}

void TVOAuth2::SetAuthParams(const std::string& text) {
    StringToList(text, &authParamsList_, true, true, ListDelims, ItemQuotes, '=', false);
}

void TVOAuth2::SetTokenParams(const std::string& text) {
    StringToList(text, &tokenParamsList_, true, true, ListDelims, ItemQuotes, '=', false);
}

void TVOAuth2::AssignTo(TVAuth& dest) const {
    TVAuth::AssignTo(dest);
    auto* d = dynamic_cast<TVOAuth2*>(&dest);
    // A destination of another class keeps just the part copied by TVAuth::AssignTo.
    if (!d) return;
    auto* self = const_cast<TVOAuth2*>(this);
    // Must come before the copies below, because it writes the provider's defaults over URLs,
    // scopes, paths and the challenge method.
    d->SetOAuth2Type(oauth2Type_);
    d->OAuth2Nombre = OAuth2Nombre;
    d->OAuth2Descripcion = OAuth2Descripcion;
    d->TenantId = TenantId;
    d->ClientId = ClientId;
    d->ClientSecret = ClientSecret;
    d->AuthAuthType = AuthAuthType;
    // The copy receives the URLs with their macros already expanded, so changing its TenantId
    // later does not alter them.
    d->UrlAuth = self->GetUrlAuth();
    d->UrlToken = self->GetUrlToken();
    d->scopeList_.Assign(scopeList_);
    d->authParamsList_.Assign(authParamsList_);
    d->tokenParamsList_.Assign(tokenParamsList_);
    d->CodeChallengeMethod = CodeChallengeMethod;
    d->ListenPort = ListenPort;
    // An empty address is left out: GetRedirectUri would return the one built from the port, and
    // the copy would then hold it as if it had been set.
    if (!redirectUri_.empty()) d->SetRedirectUri(self->GetRedirectUri());
    d->OpenWithExplorer = OpenWithExplorer;
    if (!tokenJsonStr_.empty()) d->SetTokenJsonStr(tokenJsonStr_);
    d->AccessTokenPath = AccessTokenPath;
    d->RefreshTokenPath = RefreshTokenPath;
    d->TokenTypePath = TokenTypePath;
    d->AuthCodePath = AuthCodePath;
    d->ScopePath = ScopePath;
    d->ErrorPath = ErrorPath;
    d->ErrorDescPath = ErrorDescPath;
    d->ErrorUriPath = ErrorUriPath;
    d->ErrorCodePath = ErrorCodePath;
    d->ErrorMessagePath = ErrorMessagePath;
    d->OnSaveJson = OnSaveJson;
}

std::string TVOAuth2::Mask(const std::string& text) const {
    std::string t = text;
    // Covers the secrets known at this moment, so verifier_ has to be still set when an answer is
    // masked.
    std::vector<std::string> secrets = {JsonValue(AccessTokenPath), JsonValue(RefreshTokenPath), ClientSecret, Password,
                                        verifier_};
    for (const std::string& s : secrets) {
        // An empty secret would match everywhere, and one or two characters would blank out
        // ordinary text.
        if (s.size() < 3) continue;
        // A secret can show up as it is, percent-encoded in a form body or Base64-encoded.
        for (const std::string& form : {s, UrlElementEncode(s), Base64Encode(s)}) {
            for (size_t p = t.find(form); p != std::string::npos; p = t.find(form, p + 1))
                t.replace(p, form.size(), SecretMask);
        }
    }
    // Tokens that have just arrived are not among the stored secrets yet; they are caught here by
    // their member names.
    return MaskStructured(t);
}

// Gives an empty text when the answer reports no error. {"error":{"code":401,"message":"x"}} gives
// "401" with the description "x"; {"error":"invalid_grant"} has no nested code and is read through
// ErrorPath.
static std::string ErrorFromResponse(const TJsonObject& json, TVOAuth2& o, std::string& description) {
    std::string error = o.ErrorCodePath.empty() ? "" : GetJsonPathValue(json, o.ErrorCodePath);
    if (!error.empty()) {
        description = o.ErrorMessagePath.empty() ? "" : GetJsonPathValue(json, o.ErrorMessagePath);
        return error;
    }
    error = o.ErrorPath.empty() ? "" : GetJsonPathValue(json, o.ErrorPath);
    if (!error.empty()) description = o.ErrorDescPath.empty() ? "" : GetJsonPathValue(json, o.ErrorDescPath);
    return error;
}

bool TVOAuth2::RefreshAccessToken(std::string& token) {
    token.clear();
    DoDebug(vdlInfo, "RefreshAccessToken...");
    LastErrorMessage.clear();
    std::string urlToken = GetUrlToken();
    // The comma operator lets one statement report and return false; with RaiseEx set, SetError
    // throws and the return is never reached.
    if (urlToken.empty()) return SetError("RefreshAccessToken: Token URL not set."), false;
    if (ClientId.empty()) return SetError("RefreshAccessToken: ClientId not set."), false;
    // A login with the user's own credentials sends neither the client secret nor a refresh grant,
    // so these two settings may be empty for vstUserCred.
    if (AuthSubType() != vstUserCred) {
        if (ClientSecret.empty()) return SetError("RefreshAccessToken: ClientSecret not set."), false;
        if (RefreshTokenPath.empty()) return SetError("RefreshAccessToken: RefreshTokenPath not set."), false;
    }
    if (AccessTokenPath.empty()) return SetError("RefreshAccessToken: AccessTokenPath not set."), false;
    if (ErrorPath.empty() && ErrorCodePath.empty())
        return SetError("RefreshAccessToken: ErrorPath and ErrorCodePath not set."), false;

    std::string error, description, user, password;
    std::string refreshToken = GetRefreshTokenFromJson();
    std::string body;
    if (AuthSubType() == vstUserCred) {
        body = "grant_type=password&scope=" + UrlElementEncode(GetScope()) +
               "&client_id=" + UrlElementEncode(ClientId) + "&username=" + UrlElementEncode(UserName) +
               "&password=" + UrlElementEncode(Password);
    } else {
        // With basic authentication the client's id and secret go to PostURL as user and password
        // and are kept out of the body.
        if (AuthAuthType == vatBasic) {
            user = ClientId;
            password = ClientSecret;
        } else {
            body = "client_id=" + UrlElementEncode(ClientId) + "&client_secret=" + UrlElementEncode(ClientSecret);
        }
        // A missing refresh token is no error, since a grant such as client_credentials does
        // without one.
        if (!refreshToken.empty()) body = JoinTexts(body, "refresh_token=" + UrlElementEncode(refreshToken), "&", 0);
        // RefreshTokenPath serves as the grant name here: "refresh_token" for most providers,
        // "client_credentials" where the grant needs no refresh token.
        body = JoinTexts(body, "grant_type=" + UrlElementEncode(RefreshTokenPath), "&", 0);
        std::string extra = GetTokenParams();
        if (!extra.empty()) body = JoinTexts(body, extra, "&", 0);
    }
    TMemoryStream response;
    if (!PostURL(urlToken, body, &response, user, password, this)) {
        SetError("RefreshAccessToken: Error al conectar con la url \"" + urlToken + "\"");
        return false;
    }
    std::string text = response.DataString();
    DoDebug(vdlInfo, "JSON received: " + Mask(text));
    std::unique_ptr<TJsonObject> json = StrToJsonObject(text);
    error = ErrorFromResponse(*json, *this, description);
    if (!error.empty()) {
        // Only logged at this point, because a new consent may still resolve an invalid_grant;
        // SetError follows at the end if no token was obtained.
        DoDebug(vdlError, "RefreshAccessToken error: " + error + " - " + description);
    } else {
        token = GetJsonPathValue(*json, AccessTokenPath);
        if (!token.empty()) {
            // A provider that keeps the refresh token valid may leave it out of
            // its answer: the stored one must survive, or the next refresh fails.
            if (!refreshToken.empty() && GetJsonPathValue(*json, RefreshTokenPath).empty() &&
                RefreshTokenPath.find('.') == std::string::npos) {
                (*json)[RefreshTokenPath] = refreshToken;
                // The text is rebuilt because SetTokenJsonStr takes text and would otherwise store
                // the answer without the kept refresh token.
                text = json->dump(2);
            }
            SetTokenJsonStr(text);
            // Passes on the formatted JSON that was just stored, including a refresh token carried
            // over from before.
            if (OnSaveJson) OnSaveJson(tokenJsonStr_);
            DoDebug(vdlInfo, "RefreshAccessToken: " + std::string(SecretMask));
        }
    }
    // invalid_grant means that the refresh token has expired, was revoked or does not fit the
    // client, so asking the user again is the remedy. Other errors and other subtypes go straight
    // to the failure below.
    if (token.empty() && error == "invalid_grant" && AuthSubType() == vstNone) NewAccessToken(token);
    if (token.empty()) {
        if (!error.empty())
            SetError("RefreshAccessToken: " + error + " - " + description);
        else
            SetError("RefreshAccessToken: Esperando afirmación OAuth2 del usuario");
    }
    return !token.empty();
}

// Runs the authorization code flow: opens the provider's page in a browser, waits for the redirect
// to a local port and exchanges the code for tokens. It blocks the caller while the user decides.
bool TVOAuth2::NewAccessToken(std::string& token) {
    token.clear();
    DoDebug(vdlInfo, "NewAccessToken(get user consent)...");
    LastErrorMessage.clear();
    if (Trim(scopeList_.Text()).empty()) return SetError("NewAccessToken: Scope list not set."), false;
    std::string urlAuth = GetUrlAuth(), urlToken = GetUrlToken();
    if (urlAuth.empty()) return SetError("NewAccessToken: Authorization URL not set."), false;
    if (urlToken.empty()) return SetError("NewAccessToken: Token URL not set."), false;
    if (ClientId.empty()) return SetError("NewAccessToken: ClientId not set."), false;
    if (ClientSecret.empty()) return SetError("NewAccessToken: ClientSecret not set."), false;
    if (AuthCodePath.empty()) return SetError("NewAccessToken: AuthCodePath not set."), false;
    if (ErrorPath.empty() && ErrorCodePath.empty())
        return SetError("NewAccessToken: ErrorPath and ErrorCodePath not set."), false;
    if (!OpenWithExplorer) return SetError("NewAccessToken: Can not open explorer (OpenWithExplorer unset)."), false;

    std::string pkce;
    // A verifier belongs to a single consent, so one left from an earlier attempt is dropped
    // first.
    verifier_.clear();
    if (CodeChallengeMethod != vccmNone) {
        // 32 random bytes give a verifier of 43 characters, the shortest length PKCE allows.
        std::string bytes = RandomString(32, "");
        verifier_ = Base64UrlEncode(bytes);
        DoDebug(vdlTrace, std::string("codeVerifier not encoded: ") + SecretMask);
        DoDebug(vdlTrace, std::string("codeVerifier: ") + SecretMask);
        std::string challenge;
        if (CodeChallengeMethod == vccmS256) {
            // The challenge is made from the raw digest; encoding its hex text would give a value
            // the provider does not accept.
            std::string digest = Sha256(verifier_, false);
            DoDebug(vdlTrace, "codeChallenge not encoded: " + HexUpper(digest));
            challenge = Base64UrlEncode(digest);
        } else {
            challenge = verifier_;
        }
        // With the plain method the challenge is the verifier itself, so it is masked; an S256
        // digest may be shown.
        DoDebug(vdlTrace, "codeChallenge: " + (CodeChallengeMethod == vccmPlain ? std::string(SecretMask) : challenge));
        pkce = "&code_challenge=" + challenge +
               "&code_challenge_method=" + (CodeChallengeMethod == vccmS256 ? "S256" : "plain");
    }
    // The redirect address has to be the same here and in the exchange below, or the provider
    // refuses the code. ListenPort and the redirect setting must therefore not change during the
    // wait.
    std::string query = "response_type=code&client_id=" + UrlElementEncode(ClientId) +
                        "&redirect_uri=" + UrlElementEncode(GetRedirectUri()) +
                        "&scope=" + UrlElementEncode(GetScope()) + pkce + GetAuthParams();
    std::string code;
    {
        // Created before the browser opens, so that a quick redirect finds the listener. The block
        // destroys it before the code is exchanged.
        THTTPServerThread listener(static_cast<uint16_t>(ListenPort));
        OpenWithExplorer(urlAuth + "?" + query);
        int elapsed = 0;
        bool goOn = true;
        while (goOn && !listener.GetDone()) {
            // With a WaitFunc, the loop has no pause or time limit of its own: the function sets
            // the pace and cancels by returning false. Without one, it polls every 100 ms and
            // gives up after 120000 ms, which is 1200 rounds.
            if (WaitFunc) {
                goOn = WaitFunc();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                elapsed += 100;
                goOn = elapsed < 120000;
            }
        }
        // Asked once more, because the redirect may arrive just as the wait ends; otherwise the
        // listener is told to finish.
        if (listener.GetDone())
            code = listener.GetAuthCode();
        else
            listener.SetDone(true);
    }
    if (code.empty()) {
        // Each way out after the wait clears the verifier, so it does not outlive the attempt.
        verifier_.clear();
        return SetError("Esperando afirmación OAuth2 del usuario"), false;
    }
    DoDebug(vdlTrace, "Get new refresh token");
    // The code arrives percent-encoded in the redirect: decoded here, it is
    // encoded exactly once in the body.
    std::string body = "code=" + UrlElementEncode(UrlElementDecode(code)) + "&client_id=" + UrlElementEncode(ClientId) +
                       "&client_secret=" + UrlElementEncode(ClientSecret) +
                       "&redirect_uri=" + UrlElementEncode(GetRedirectUri()) +
                       "&grant_type=" + UrlElementEncode(AuthCodePath) +
                       (verifier_.empty() ? std::string() : "&code_verifier=" + verifier_) + GetTokenParams();
    TMemoryStream response;
    int status = 0;
    bool exchanged = PostForm(urlToken, body, &response, status, this);
    std::string text = response.DataString();
    // Masked while verifier_ is still set, since Mask looks for its value and the next line clears
    // it.
    std::string masked = Mask(text);
    verifier_.clear();
    if (!exchanged) return SetError("NewAccessToken: Error al conectar con la url \"" + urlToken + "\""), false;
    DoDebug(vdlInfo, "JSON received: " + masked);
    if (text.empty()) return false;
    std::unique_ptr<TJsonObject> json = StrToJsonObject(text);
    std::string description;
    std::string error = ErrorFromResponse(*json, *this, description);
    if (!error.empty()) return SetError("NewAccessToken: " + error + " - " + description), false;
    token = GetJsonPathValue(*json, AccessTokenPath);
    std::string refresh = GetJsonPathValue(*json, RefreshTokenPath);
    // The answer is stored only when it holds both tokens, because later renewals through
    // RefreshAccessToken depend on the refresh token.
    if (!token.empty() && !refresh.empty()) {
        SetTokenJsonStr(text);
        DoDebug(vdlInfo, std::string("NewAccessToken: ") + SecretMask);
    } else {
        SetError("NewAccessToken: Respuesta sin identificador de acceso o refresco (" + masked + ")");
    }
    return !token.empty();
}
