/*
 * Each protocol client here builds on the same shape: Configure resets the libcurl handle and sets
 * URL, TLS and credentials, the method adds its own options, and Perform runs the transfer, so the
 * order Configure, options, Perform matters throughout. SMTP and IMAP use libcurl just to connect;
 * after that they write commands and read replies on the raw connection, choosing a login from the
 * capabilities the server announced. POP3 and FTP express their commands as libcurl transfers
 * instead. Login comes first in all four, since it clears Dialog and the state left by an earlier
 * session.
 */
#include "net/mailclients.h"

#include <glib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/orvutils.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/orveloauth2.h"
#include "net/serverdata.h"

namespace {

// Sets LoginPhase for the life of the object.
class TLoginPhase {
public:
    explicit TLoginPhase(TBlockSocket& s) : s_(s) { s_.LoginPhase = true; }
    // The destructor clears the flag on every way out of a Login, early returns and exceptions
    // included.
    ~TLoginPhase() { s_.LoginPhase = false; }
    // A copy would clear the flag when it died, while the original login was still running.
    TLoginPhase(const TLoginPhase&) = delete;
    TLoginPhase& operator=(const TLoginPhase&) = delete;

private:
    TBlockSocket& s_;
};

std::string XOAuth2InitialResponse(const std::string& user, const std::string& token) {
    // The literal is split after \x01 because a hex escape takes as many hex digits as follow:
    // joined to "auth", it would swallow the "a".
    return Base64Encode("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

// Gives the three-digit code that begins a reply line, so "250-SIZE 1000" gives 250, or 0 when the
// line is shorter or begins otherwise. Callers rely on 0 never being a real code.
int ReplyCodeOf(const std::string& line) {
    // The length test must come first because it guards the three index reads. The casts matter
    // too: isdigit is undefined for the negative values a plain char can hold.
    if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) ||
        !isdigit(static_cast<unsigned char>(line[1])) || !isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    return std::stoi(line.substr(0, 3));
}

// Makes an IMAP quoted string by putting a backslash before quotes and backslashes: a"b becomes
// "a\"b". Line breaks pass through unchanged, so the caller has to check the value first.
std::string ImapQuote(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') r += '\\';
        r += c;
    }
    return r + "\"";
}

}  // namespace

// Joins ReplyLines with a line ending after each one, the last included; with no reply the result
// is empty.
std::string TNetClient::FullResult() const {
    std::string r;
    for (const auto& l : ReplyLines) r += l + "\r\n";
    return r;
}

std::string TNetClient::BaseUrl() const {
    std::string host = TargetHost;
    // An IPv6 address needs brackets, or its colons would run into the port: "::1" with port 25
    // becomes "[::1]:25". A host already in brackets is left alone.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return std::string(FullSSL ? TLSScheme() : PlainScheme()) + "://" + host + ":" + TargetPort;
}

// Options set on the handle before this call are lost to the reset, so callers add theirs
// afterwards.
void TNetClient::Configure(const std::string& path, bool withCredentials) {
    Reset();
    CURL* h = Handle();
    std::string url = BaseUrl() + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // With implicit TLS there is nothing to upgrade. Otherwise RequireTLS wins over AutoTLS: ALL
    // makes the connection fail without TLS, while TRY carries on in plain text.
    if (!FullSSL && (AutoTLS || RequireTLS))
        curl_easy_setopt(h, CURLOPT_USE_SSL,
                         RequireTLS ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
    if (withCredentials) {
        curl_easy_setopt(h, CURLOPT_USERNAME, UserName.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, Password.c_str());
        // Sends the first SASL response together with the authentication command, which saves a
        // round trip.
        curl_easy_setopt(h, CURLOPT_SASL_IR, 1L);
    }
    // Remembered for ApplyLoginOptions, which must present the same credentials again for libcurl
    // to reuse the logged-in connection.
    withCredentials_ = withCredentials;
}

void TNetClient::ApplyLoginOptions() { Configure("", withCredentials_); }

void TNetClient::Logout() {
    Disconnect();
    withCredentials_ = false;
}

// ---------------------------------------------------------------------------
// SMTP
// ---------------------------------------------------------------------------

// The connect phase is the library's (greeting, EHLO or HELO, STARTTLS with
// the certificate checks, EHLO again); the login and the message are ours, on
// that same connection, so that the mechanism is chosen from what this
// connection offers and a refusal costs no connection.
bool TVSMTPSend::Connect() {
    // No credentials are given, so libcurl stops short of logging in and leaves that to Login.
    Configure("", false);
    curl_easy_setopt(Handle(), CURLOPT_CONNECT_ONLY, 1L);
    // Connect also runs in the middle of a login, from Authenticate, so everything known about the
    // previous connection is dropped before the new attempt. If Perform fails, alive_ stays false.
    refused_ = false;
    alive_ = false;
    resultCode_ = 0;
    ESMTPcap.Clear();
    if (Perform() != CURLE_OK) return false;
    alive_ = true;
    const std::vector<std::string> ehlo = RepliesTo("EHLO");
    // A server that refused EHLO and was greeted with HELO ends up here with ESMTP false and an
    // empty capability list.
    ESMTP = !ehlo.empty() && ReplyCodeOf(ehlo.back()) / 100 == 2;
    // The first line of the reply is the server's greeting, so capabilities start at index 1. Four
    // characters of code and separator are cut: "250-SIZE 1000" is stored as "SIZE 1000".
    if (ESMTP)
        for (size_t i = 1; i < ehlo.size(); ++i) ESMTPcap.Add(ehlo[i].size() > 4 ? ehlo[i].substr(4) : "");
    return true;
}

// True means that the connection is up, not that the user was accepted: AuthDone tells that. It
// stays false when no credentials are set, when no known mechanism is offered, or when the ones
// tried were refused.
bool TVSMTPSend::Login() {
    TLoginPhase phase(Sock());
    ESMTP = true;
    AuthDone = false;
    SizeFlag = false;
    MaxSize = 0;
    Dialog.clear();
    if (!Connect()) return false;
    if (!UserName.empty() || !Password.empty()) {
        std::string auth;
        // The standard "AUTH " line is preferred, and the older "AUTH=" spelling is searched for
        // when there is none. The line is copied because a reconnection during the attempts
        // rebuilds ESMTPcap.
        for (int i = 0; i < ESMTPcap.Count() && auth.empty(); ++i)
            if (UpperCase(ESMTPcap[i]).rfind("AUTH ", 0) == 0) auth = UpperCase(ESMTPcap[i]);
        for (int i = 0; i < ESMTPcap.Count() && auth.empty(); ++i)
            if (UpperCase(ESMTPcap[i]).rfind("AUTH=", 0) == 0) auth = UpperCase(ESMTPcap[i]);
        if (!auth.empty()) {
            // XOAUTH2 goes first, then the password mechanisms in the order of the list; once one
            // succeeds the rest are skipped.
            if (auth.find("XOAUTH2") != std::string::npos) AuthDone = AuthXOAuth2();
            for (const char* mech : {"CRAM-MD5", "PLAIN", "LOGIN"})
                if (!AuthDone && auth.find(mech) != std::string::npos) AuthDone = TryMechanism(mech);
        }
        // A connection lost during the login (and not regained) is no login.
        if (!alive_) return false;
    }
    // Read after authentication so that the values come from the connection in use, which may be a
    // second one. "SIZE 1000" sets MaxSize to 1000; a bare "SIZE" sets the flag and leaves MaxSize
    // at 0, meaning no stated limit.
    for (int i = 0; i < ESMTPcap.Count(); ++i) {
        std::string u = UpperCase(ESMTPcap[i]);
        if (u.rfind("SIZE", 0) == 0) {
            SizeFlag = true;
            MaxSize = StrToIntDef(Trim(u.substr(4)), 0);
        }
    }
    return true;
}

namespace {

// Answers a CRAM-MD5 challenge: the decoded challenge is hashed with HMAC-MD5 under the password,
// and the user name, a space and the digest in lower-case hex go back in Base64. The password
// itself is not sent.
std::string CramMD5Answer(const std::string& user, const std::string& password, const std::string& challenge) {
    gsize n = 0;
    // GLib allocates the decoded bytes, so they must be released with g_free rather than delete.
    std::unique_ptr<guchar, decltype(&g_free)> raw(g_base64_decode(challenge.c_str(), &n), &g_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()), raw.get(), n, md, &len);
    static const char* const hex = "0123456789abcdef";
    std::string digest;
    for (unsigned int i = 0; i < len; ++i) {
        // High half of the byte first: 0xA7 gives "a" and then "7".
        digest += hex[md[i] >> 4];
        digest += hex[md[i] & 15];
    }
    return Base64Encode(user + " " + digest);
}

}  // namespace

bool TVSMTPSend::TryMechanism(const std::string& mech) {
    // The separators are char values because a "\0" literal would count as an empty string and
    // vanish. The part before the first NUL, the authorization identity, is left empty.
    if (mech == "PLAIN") return Authenticate("AUTH PLAIN " + Base64Encode('\0' + UserName + '\0' + Password)) == 235;
    // The user name travels with the command, so the one challenge expected is for the password. A
    // further challenge is declined, and Converse then sends the empty answer.
    if (mech == "LOGIN") {
        bool asked = false;
        return Authenticate("AUTH LOGIN " + Base64Encode(UserName), [&](const std::string&, std::string& a) {
                   if (asked) return false;
                   asked = true;
                   a = Base64Encode(Password);
                   return true;
               }) == 235;
    }
    bool asked = false;
    return Authenticate("AUTH CRAM-MD5", [&](const std::string& challenge, std::string& a) {
               if (asked) return false;
               asked = true;
               a = CramMD5Answer(UserName, Password, challenge);
               return true;
           }) == 235;
}

// Runs one exchange and returns its final code, 235 being success. If CRAM-MD5 gets 535 and the
// server hangs up, the next mechanism finds 0 or 421 with refused_ set, reconnects and is sent
// again. Connect clears refused_, and there is one retry per call, so this can't loop. A
// connection that drops before a refusal is not retried.
int TVSMTPSend::Authenticate(const std::string& command,
                             const std::function<bool(const std::string&, std::string&)>& answer) {
    int code = Converse(command, answer);
    // Some servers close the connection after refusing a mechanism: the next
    // mechanism gets a connection of its own.
    if ((code == 0 || code == 421) && refused_) {
        Disconnect();
        if (!Connect()) return 0;
        code = Converse(command, answer);
    }
    // 0 means that no valid reply came, which is a failed connection and not a refusal.
    if (code != 235 && code != 0) refused_ = true;
    return code;
}

int TVSMTPSend::Converse(const std::string& command,
                         const std::function<bool(const std::string&, std::string&)>& answer) {
    int code = Command(command);
    while (code == 334) {
        // A challenge past the answers (such as an error report to a refused
        // XOAUTH2 token) gets the empty answer, which ends the exchange.
        std::string a;
        // Cutting three characters is within bounds because ReadReply returned 334 from this very
        // line. "334 abc" leaves "abc".
        const std::string challenge = ReplyLines.empty() ? "" : Trim(ReplyLines.back().substr(3));
        // Clears whatever a declining callback may have left in the answer.
        if (!answer || !answer(challenge, a)) a.clear();
        // Dialog gets the mask in place of the answer, which may carry the password or something
        // derived from it.
        Dialog.push_back(a.empty() ? std::string(">") : std::string(">") + SecretMask);
        if (!Send(a + "\r\n")) return 0;
        code = ReadReply();
    }
    return code;
}

int TVSMTPSend::SendXOAuth2(const std::string& token) {
    return Authenticate("AUTH XOAUTH2 " + XOAuth2InitialResponse(UserName, token));
}

// Tries the current token and, on anything but 235, blanks it, asks for another and tries once
// more. A connection failure (code 0) takes the same path. Without a client or a token it returns
// false and Login goes on to the password mechanisms.
bool TVSMTPSend::AuthXOAuth2() {
    if (!Auth) return false;
    std::string token = Auth->GetAccessToken();
    if (token.empty()) return false;
    int code = SendXOAuth2(token);
    if (code != 235) {
        Auth->DoDebug(vdlTrace, "Refrescar access token");
        Auth->SetAccessToken("");
        token = Auth->GetAccessToken();
        if (!token.empty()) code = SendXOAuth2(token);
    }
    return code == 235;
}

// Ends the use of a connection whose replies can't be followed: with alive_ false, Logout skips
// QUIT. The error is then published through the socket as "number: text", as a status event.
void TVSMTPSend::ProtocolError(CURLcode code, const std::string& description) {
    alive_ = false;
    Sock().LastError = static_cast<int>(code);
    Sock().LastErrorDesc = description;
    Sock().DoStatus(HR_Error, IntToStr(Sock().LastError) + ": " + description);
}

int TVSMTPSend::Command(const std::string& line) {
    // Cleared before sending, so that a failed send doesn't leave the previous command's reply
    // looking like this one's.
    ReplyLines.clear();
    resultCode_ = 0;
    // As the library records its own commands: the verb and its first word.
    size_t sp = line.find(' ');
    // Cutting at the second space keeps credentials out of Dialog: "AUTH PLAIN xyz" is recorded as
    // ">AUTH PLAIN". A line with fewer spaces is recorded whole.
    if (sp != std::string::npos) sp = line.find(' ', sp + 1);
    Dialog.push_back(">" + line.substr(0, sp));
    if (!Send(line + "\r\n")) return 0;
    return ReadReply();
}

// Turns the exception into a result and marks the connection dead, so callers can simply stop.
bool TVSMTPSend::Send(const std::string& data) {
    try {
        SendRaw(data);
        return true;
    } catch (const Exception&) {
        // The socket's error says why.
        alive_ = false;
        return false;
    }
}

// The lines of one reply (up to the one without "-" after its code); until
// its first line comes, ReplyLines keeps the reply before it.
int TVSMTPSend::ReadReply() {
    constexpr size_t kMaxReplyBytes = 300 * 1024;
    std::vector<std::string> lines;
    size_t bytes = 0;
    std::string line;
    while (RecvLine(line)) {
        // Two more bytes per line stand for its line ending. The total is tested before the line
        // is stored, so a server that never finishes its reply can't grow the list beyond the
        // limit.
        bytes += line.size() + 2;
        if (bytes > kMaxReplyBytes) {
            // The library's own limit and number for the replies it reads.
            ProtocolError(CURLE_RECV_ERROR,
                          "Respuesta del servidor demasiado larga (más de " + IntToStr(kMaxReplyBytes) + " bytes)");
            return 0;
        }
        Dialog.push_back(line);
        lines.push_back(line);
        const int code = ReplyCodeOf(line);
        if (code == 0) {
            // The lines so far, the malformed one included, stay available to FullResult.
            ReplyLines = lines;
            ProtocolError(CURLE_WEIRD_SERVER_REPLY, "Respuesta no válida del servidor: " + line.substr(0, 64));
            return 0;
        }
        // "250-SIZE" continues the reply; "250 OK" and a bare "250" end it. The length test
        // protects the read of line[3].
        if (line.size() == 3 || line[3] != '-') {
            ReplyLines = std::move(lines);
            resultCode_ = code;
            return code;
        }
    }
    alive_ = false;
    return 0;
}

// A connection that failed is only closed: a stalled server would hold the
// QUIT for the whole idle time.
void TVSMTPSend::Logout() {
    if (alive_) Command("QUIT");
    alive_ = false;
    TNetClient::Logout();
}

// Adds parameters just where the server announced them, for example "MAIL FROM:<a@b> SIZE=1200
// SMTPUTF8". If SMTPUTF8 is wanted but not announced, the command goes out without it and the
// server's reply decides.
bool TVSMTPSend::MailFrom(const std::string& address, int64_t size, bool internationalised) {
    std::string line = "MAIL FROM:<" + address + ">";
    if (SizeFlag && size > 0) line += " SIZE=" + std::to_string(size);
    if (internationalised)
        for (int i = 0; i < ESMTPcap.Count(); ++i)
            if (SameText(Trim(ESMTPcap[i]), "SMTPUTF8")) line += " SMTPUTF8";
    return Command(line) / 100 == 2;
}

bool TVSMTPSend::MailTo(const std::string& address) { return Command("RCPT TO:<" + address + ">") / 100 == 2; }

// After 354 the server takes everything as message text until the final dot line, so no other
// command may be sent before that end. True means that the server accepted the complete message.
bool TVSMTPSend::MailData(const std::string& message) {
    if (Command("DATA") != 354) return false;
    // A dot that begins a line is doubled; the end is a line of one dot. The
    // text goes out in pieces of the library's upload buffer, as its transfers
    // went, each made when it is due: no second copy of the whole message,
    // whose fresh pages cost more than the copying.
    constexpr size_t kPiece = 64 * 1024;
    std::string piece;
    piece.reserve(kPiece);
    // Gathers text in piece and sends it whenever it is exactly full; the rest waits for the last
    // send. With 70,000 bytes, 65,536 go out and 4,464 stay.
    auto put = [&](std::string_view text) {
        while (!text.empty()) {
            const size_t n = std::min(text.size(), kPiece - piece.size());
            piece.append(text.substr(0, n));
            text.remove_prefix(n);
            if (piece.size() == kPiece) {
                if (!Send(piece)) return false;
                piece.clear();
            }
        }
        return true;
    };
    const std::string_view all(message);
    // The first line has no line ending before it, so the search below would miss its dot.
    bool sent = all.empty() || all[0] != '.' || put(".");
    size_t from = 0;
    // Each round copies up to and including the dot and then adds another: "a\r\n.b" goes out as
    // "a\r\n..b". The search resumes after the original dot.
    for (size_t at; sent && (at = all.find("\r\n.", from)) != std::string_view::npos; from = at + 3)
        sent = put(all.substr(from, at + 3 - from)) && put(".");
    // A message that already ends its last line needs just the dot line; an added line break would
    // leave an extra blank line. The last part is skipped when the text filled its pieces exactly.
    sent = sent && put(all.substr(from)) && put(EndsStr("\r\n", all) ? ".\r\n" : "\r\n.\r\n") &&
           (piece.empty() || Send(piece));
    return sent && ReadReply() / 100 == 2;
}

// ---------------------------------------------------------------------------
// IMAP
// ---------------------------------------------------------------------------

bool TVIMAPSend::FindCap(const std::string& cap) const {
    // Compares whole items without regard to case, so a capability with a value must be asked for
    // in full, as "AUTH=XOAUTH2".
    for (int i = 0; i < IMAPcap.Count(); ++i)
        if (UpperCase(IMAPcap[i]) == UpperCase(cap)) return true;
    return false;
}

// Unlike the SMTP command, this one lets a failed send throw. An empty result means that receiving
// ended before the tagged reply.
std::string TVIMAPSend::Command(const std::string& command) {
    Lines.clear();
    LastTagged.clear();
    std::string tag = "ORV" + std::to_string(++tag_);
    SendRaw(tag + " " + command + "\r\n");
    std::string line;
    while (RecvLine(line)) {
        // The space after the tag keeps ORV1 from matching a reply to ORV10. "ORV7 NO denied"
        // returns "NO".
        if (line.rfind(tag + " ", 0) == 0) {
            LastTagged = line;
            std::string rest = line.substr(tag.size() + 1);
            std::string word = rest.substr(0, rest.find(' '));
            return UpperCase(word);
        }
        Lines.push_back(line);
        // A challenge to an initial response that was refused: the empty
        // answer ends the exchange, the server then sends the tagged NO.
        if (line.rfind("+", 0) == 0) SendRaw("\r\n");
    }
    return "";
}

bool TVIMAPSend::Login() {
    TLoginPhase phase(Sock());
    Trace(tlTrace, "TVIMAPSend.Login...");
    SelectedFolder.clear();
    SelectedCount = SelectedRecent = SelectedUIDvalidity = 0;
    AuthDone = false;
    IMAPcap.Clear();
    Dialog.clear();
    Trace(tlTrace, "...connect...");
    Configure("/", false);
    curl_easy_setopt(Handle(), CURLOPT_CONNECT_ONLY, 1L);
    if (Perform() != CURLE_OK) return false;
    Trace(tlTrace, "...connected...");
    for (const std::string& l : Dialog)
        if (UpperCase(l).rfind("* PREAUTH", 0) == 0) AuthDone = true;
    // Searched from the end because the server may list its capabilities again after STARTTLS, and
    // the latest list is the one that holds. The prefix is 13 characters long.
    for (auto it = Dialog.rbegin(); it != Dialog.rend(); ++it) {
        if (UpperCase(*it).rfind("* CAPABILITY ", 0) == 0) {
            std::string rest = it->substr(13), item;
            while (GetToken(rest, item, TOrvCharSet{' '}))
                if (!item.empty()) IMAPcap.Add(item);
            break;
        }
    }
    if (!FindCap("IMAP4rev1")) return false;
    bool ok;
    // Without an OAuth 2.0 client a password is all there is: a server that
    // also offers XOAUTH2 still gets the LOGIN.
    if (FindCap("AUTH=XOAUTH2") && Auth) {
        ok = AuthOAuth2();
    } else {
        // Checked before the command is built, since ImapQuote does nothing about line breaks.
        CheckProtocolValue("usuario", UserName);
        CheckProtocolValue("contraseña", Password, true);
        ok = Command("LOGIN " + ImapQuote(UserName) + " " + ImapQuote(Password)) == "OK";
    }
    if (ok) AuthDone = true;
    return ok;
}

// Returns the server's result word. The trace gets the mask instead of the token.
std::string TVIMAPSend::SendXOAuth2(const std::string& token) {
    std::string ir = XOAuth2InitialResponse(UserName, token);
    std::string word = Command("AUTHENTICATE XOAUTH2 " + ir);
    if (Auth) Auth->DoDebug(vdlTrace, std::string("AUTHENTICATE XOAUTH2 ") + SecretMask + ": >" + word + "<");
    return word;
}

bool TVIMAPSend::AuthOAuth2() {
    if (!Auth) return false;
    CheckProtocolValue("usuario", UserName);
    std::string token = Auth->GetAccessToken();
    Auth->DoDebug(vdlTrace, std::string("TVIMAPSend.AuthOAuth2(") + SecretMask + ")...");
    std::string word;
    if (!token.empty()) {
        word = SendXOAuth2(token);
        // Just a NO leads to a new token and a second try; BAD or a lost connection would not be
        // cured by one.
        if (word == "NO") {
            Auth->DoDebug(vdlTrace, "Refrescar access token");
            Auth->SetAccessToken("");
            token = Auth->GetAccessToken();
            if (!token.empty()) word = SendXOAuth2(token);
        }
    }
    return word == "OK";
}

// A failed LOGOUT must not prevent the base class from closing the connection, hence the catch.
void TVIMAPSend::Logout() {
    try {
        if (Handle()) Command("LOGOUT");
    } catch (const std::exception&) {
        // The connection is gone already; nothing is left to close politely.
    }
    TNetClient::Logout();
}

// ---------------------------------------------------------------------------
// POP3
// ---------------------------------------------------------------------------

bool TPOP3Send::Login() {
    TLoginPhase phase(Sock());
    Dialog.clear();
    // Credentials are used if either field is filled. The login happens inside the transfer, so
    // the NOOP's result is the login's result.
    Configure("/", !UserName.empty() || !Password.empty());
    // NOOP without a body: a bare no-body transfer would leave a LIST unread.
    curl_easy_setopt(Handle(), CURLOPT_CUSTOMREQUEST, "NOOP");
    curl_easy_setopt(Handle(), CURLOPT_NOBODY, 1L);
    return Perform() == CURLE_OK;
}

// libcurl takes a return value other than the byte count as a write failure and stops the
// transfer.
static size_t AppendToString(char* data, size_t size, size_t n, void* userp) {
    static_cast<std::string*>(userp)->append(data, size * n);
    return size * n;
}

namespace {

// The body of a multi-line reply, up to the largest message the import takes.
struct TBoundedBody {
    std::string* Body;
    size_t Limit;
    bool Over = false;
};

// Refuses a block that would pass the limit, and returning 0 makes libcurl abort. With a limit of
// 100 and 90 bytes held, 10 more are taken but 20 are not. Over records why the transfer stopped.
size_t AppendBounded(char* data, size_t size, size_t n, void* userp) {
    auto* b = static_cast<TBoundedBody*>(userp);
    if (b->Body->size() + size * n > b->Limit) {
        b->Over = true;
        return 0;
    }
    b->Body->append(data, size * n);
    return size * n;
}

}  // namespace

// The caller must have configured the handle and emptied body, because the bytes already in it
// count towards the limit.
bool TPOP3Send::Transfer(std::string& body, bool multi) {
    const int64_t limit = MaxMailMessageBytes();
    TBoundedBody sink{&body, static_cast<size_t>(limit)};
    curl_easy_setopt(Handle(), CURLOPT_WRITEFUNCTION, &AppendBounded);
    curl_easy_setopt(Handle(), CURLOPT_WRITEDATA, &sink);
    if (!multi) curl_easy_setopt(Handle(), CURLOPT_NOBODY, 1L);
    const CURLcode rc = Perform();
    // Tested before rc, which would show a mere write error. The partial body is dropped and its
    // memory given back.
    if (sink.Over) {
        body.clear();
        body.shrink_to_fit();
        Abandon(CURLE_FILESIZE_EXCEEDED, MessageLimitText(limit));
        return false;
    }
    // The library ends a multi-line reply at the server's "." line, and also
    // when the server closes the connection before it: the reply is cut.
    if (rc == CURLE_OK && multi && PeerClosed()) {
        Abandon(CURLE_PARTIAL_FILE, "La conexión se cerró antes del final de la respuesta (falta la línea \".\")");
        return false;
    }
    return rc == CURLE_OK;
}

bool TPOP3Send::Command(const std::string& command, std::string& body) {
    CheckProtocolValue("comando POP3", command);
    body.clear();
    // Must precede the custom request, which the reset in Configure would otherwise discard.
    ApplyLoginOptions();
    curl_easy_setopt(Handle(), CURLOPT_CUSTOMREQUEST, command.c_str());
    std::string u = UpperCase(command);
    // LIST and UIDL have a multi-line reply just when they stand alone; "LIST 3" gets a single
    // line. RETR and TOP match with their arguments.
    bool multi = u == "LIST" || u == "UIDL" || u.rfind("RETR", 0) == 0 || u.rfind("TOP", 0) == 0;
    return Transfer(body, multi);
}

bool TPOP3Send::Retrieve(int number, std::string& body) {
    body.clear();
    Configure("/" + std::to_string(number), withCredentials_);
    return Transfer(body, true);
}

// ---------------------------------------------------------------------------
// FTP
// ---------------------------------------------------------------------------

bool TFTPSend::Login() {
    TLoginPhase phase(Sock());
    Dialog.clear();
    // A new session starts in the server's login directory, so the previous one no longer applies.
    dir_.clear();
    Configure("/", true);
    curl_easy_setopt(Handle(), CURLOPT_NOBODY, 1L);
    return Perform() == CURLE_OK;
}

// Builds the URL path from dir_ and name, escaping each part by itself so that the slashes stay
// separators. "/pub" and "a b.txt" give "/%2F/pub/a%20b.txt": the leading %2F makes the path
// absolute, where a plain one would start from the login directory.
std::string TFTPSend::PathUrl(const std::string& name) const {
    // With no name the path ends in a slash, which tells libcurl that it is a directory and not a
    // file.
    std::string path = dir_.empty() ? name : (name.empty() ? dir_ + "/" : dir_ + "/" + name);
    std::string out;
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!first) out += "/";
        if (first && part.empty() && slash == 0) {
            out += "%2F";
        } else {
            char* esc = curl_easy_escape(Handle(), part.c_str(), static_cast<int>(part.size()));
            out += esc ? esc : "";
            // Strings from curl_easy_escape have to be released with curl_free.
            curl_free(esc);
        }
        first = false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return "/" + out;
}

bool TFTPSend::ChangeWorkingDir(const std::string& dir) {
    CheckProtocolValue("carpeta", dir);
    std::string old = dir_;
    // Set before the attempt because PathUrl reads dir_, and put back if the server refuses.
    // Trailing slashes are trimmed, "/pub//" to "/pub", but the root "/" is kept.
    dir_ = dir;
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    Configure(PathUrl(""), true);
    curl_easy_setopt(Handle(), CURLOPT_NOBODY, 1L);
    if (Perform() != CURLE_OK) {
        dir_ = old;
        return false;
    }
    return true;
}

int64_t TFTPSend::FileSize(const std::string& name) {
    CheckProtocolValue("fichero", name);
    Configure(PathUrl(name), true);
    curl_easy_setopt(Handle(), CURLOPT_NOBODY, 1L);
    // The result is ignored on purpose: the reply to SIZE decides. "213 1200" returns 1200, and a
    // missing reply or another code returns -1.
    Perform();
    std::vector<std::string> reply = RepliesTo("SIZE");
    if (reply.empty() || reply.back().rfind("213", 0) != 0) return -1;
    return StrToIntDef(Trim(reply.back().substr(3)), 0);
}

namespace {
// The text is borrowed and must outlive the transfer; off counts the bytes already handed over.
struct UploadSource {
    const std::string* data;
    size_t off = 0;
};
// Hands over as much as fits and moves on. For 100,000 bytes and a 65,536-byte buffer it gives
// 65,536, then 34,464, then 0, which means the end.
size_t ReadUpload(char* buffer, size_t size, size_t n, void* userp) {
    auto* s = static_cast<UploadSource*>(userp);
    size_t len = std::min(size * n, s->data->size() - s->off);
    memcpy(buffer, s->data->data() + s->off, len);
    s->off += len;
    return len;
}
}  // namespace

bool TFTPSend::StoreFile(const std::string& name, const std::string& data) {
    CheckProtocolValue("fichero", name);
    Configure(PathUrl(name), true);
    // The handle keeps a pointer to this local, which is valid because Perform finishes before the
    // method returns.
    UploadSource src{&data};
    curl_easy_setopt(Handle(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(Handle(), CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(Handle(), CURLOPT_READDATA, &src);
    curl_easy_setopt(Handle(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
    return Perform() == CURLE_OK;
}

// Unlike the POP3 transfer, this sets no size limit. After a failure, data may hold the part that
// arrived.
bool TFTPSend::RetrieveFile(const std::string& name, std::string& data) {
    CheckProtocolValue("fichero", name);
    data.clear();
    Configure(PathUrl(name), true);
    curl_easy_setopt(Handle(), CURLOPT_WRITEFUNCTION, &AppendToString);
    curl_easy_setopt(Handle(), CURLOPT_WRITEDATA, &data);
    return Perform() == CURLE_OK;
}
