/*
 * Wraps one libcurl easy handle and turns its callbacks into socket status, data hooks and a
 * record of the dialogue with the server. Perform runs a whole transfer, during which the debug
 * stream fills ReplyLines and Dialog. On a connect-only connection SendRaw, RecvLine and RecvBytes
 * move the bytes themselves, and what arrives ahead of the caller waits in recvBuffer_. Both ways
 * record failures in sock_. Reset and Disconnect put the options back to the defaults, so options
 * of a particular transfer must be set after them.
 */
#include "net/curlclient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <regex>

#include "foundation/sysutils.h"

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

// The static is built once, even when several threads arrive together, and cleaned up when the
// program exits.
void EnsureGlobal() { static CurlGlobal g; }

int EnvSeconds(const char* name, int def) {
    const char* v = std::getenv(name);
    if (!v || !*v) return def;
    int n = StrToIntDef(v, -1);
    // Zero, negative and unreadable values give the default, so the setting cannot switch a
    // time-out off.
    return n > 0 ? n : def;
}

}  // namespace

int DefaultConnectTimeoutMs() { return EnvSeconds("ORVEL_NET_CONNECT_TIMEOUT", 30) * 1000; }
int DefaultIdleTimeoutMs() { return EnvSeconds("ORVEL_NET_IDLE_TIMEOUT", 60) * 1000; }

int64_t MaxMailMessageBytes() {
    // 104857600 bytes, also used when the setting is zero, negative or not a number.
    const int64_t def = 100 * 1024 * 1024;
    const char* v = std::getenv("ORVEL_MAIL_MAX_MESSAGE");
    if (!v || !*v) return def;
    int64_t n = StrToInt64Def(v, -1);
    return n > 0 ? n : def;
}

std::string MessageLimitText(int64_t limit) {
    return "El mensaje supera el tamaño máximo de " + std::to_string(limit) + " bytes (ORVEL_MAIL_MAX_MESSAGE)";
}

std::string DefaultCACertFile() {
    std::string f = IncludeTrailingPathDelimiter(ExtractFileDir(ExecutablePath())) + "cacert.pem";
    return FileExists(f) ? f : std::string();
}

TCurlClient::TCurlClient() : ConnectTimeoutMs(DefaultConnectTimeoutMs()), IdleTimeoutMs(DefaultIdleTimeoutMs()) {
    // Global set-up has to come before the first easy handle is made.
    EnsureGlobal();
    handle_.reset(curl_easy_init());
    if (!handle_) throw Exception("No se puede crear el cliente de red (curl_easy_init).");
    errorBuffer_[0] = 0;
    Reset();
}

// The handle goes first: closing its connections reports to the socket hooks,
// which must still be there.
TCurlClient::~TCurlClient() { handle_.reset(); }

void TCurlClient::Reset() {
    CURL* h = handle_.get();
    // Clears the options but keeps live connections, so a logged-in session survives a Reset.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
    // Keeps libcurl from using signals for its time-outs, which a program with several threads
    // needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl calls the debug function only in verbose mode; without this the hooks, ReplyLines
    // and Dialog would get nothing from a transfer.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &TCurlClient::DebugCallback);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &TCurlClient::OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &TCurlClient::CloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeoutMs));
    // A peer that sends nothing for the idle time ends the transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up to whole seconds: 1500 ms gives 2, and 1 ms gives 1 rather than 0, which would
    // turn the check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((IdleTimeoutMs + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>((IdleTimeoutMs + 999) / 1000));
    // Other schemes that libcurl may support, such as file, are refused, also in a redirect.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps,smtp,smtps,imap,imaps,pop3,pop3s");
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    // The curl tool's receive buffer: large bodies arrive in fewer pieces.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 102400L);
    ApplyTLS();
}

// The new handle is made before the old one is freed, and freeing it closes its connections. What
// belonged to the old connection (unread bytes, the last OS error, a login under way) is cleared
// so that it cannot be mistaken for the new one's.
void TCurlClient::Disconnect() {
    handle_.reset(curl_easy_init());
    if (!handle_) throw Exception("No se puede crear el cliente de red (curl_easy_init).");
    seenOsErrno_ = 0;
    recvBuffer_.clear();
    recvPos_ = 0;
    libraryAuth_ = false;
    Reset();
}

void TCurlClient::ApplyTLS() {
    CURL* h = handle_.get();
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, TLS.Verify ? 1L : 0L);
    // 2 makes libcurl match the certificate with the host name; 0 skips that check.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, TLS.Verify ? 2L : 0L);
    std::string ca = TLS.CAFile.empty() ? DefaultCACertFile() : TLS.CAFile;
    // With no file given and none beside the executable, libcurl's own certificate store stays in
    // use.
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // One option carries both limits, the minimum in the low bits and the maximum from bit 16 up.
    // TLS 1.2 as minimum with the default maximum is 6 | 65536 = 65542.
    if (TLS.Version || TLS.MaxVersion)
        curl_easy_setopt(h, CURLOPT_SSLVERSION,
                         (TLS.Version ? TLS.Version : static_cast<long>(CURL_SSLVERSION_DEFAULT)) |
                             (TLS.MaxVersion ? TLS.MaxVersion : static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT)));
    if (!TLS.CertFile.empty() || !TLS.CertBlob.empty()) {
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "P12");
        // When both are given, the file wins over the bytes.
        if (!TLS.CertFile.empty()) {
            curl_easy_setopt(h, CURLOPT_SSLCERT, TLS.CertFile.c_str());
        } else {
            // CURL_BLOB_COPY has libcurl take its own copy, so CertBlob may change afterwards.
            curl_blob blob{const_cast<char*>(TLS.CertBlob.data()), TLS.CertBlob.size(), CURL_BLOB_COPY};
            curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &blob);
        }
        curl_easy_setopt(h, CURLOPT_KEYPASSWD, TLS.KeyPassword.c_str());
    }
}

CURLcode TCurlClient::Perform() {
    // Emptied first, because libcurl may fail without writing a text and an older one would then
    // be reported.
    errorBuffer_[0] = 0;
    sock_.ResetLastError();
    CURLcode rc = curl_easy_perform(handle_.get());
    SetError(rc);
    return rc;
}

void TCurlClient::SetError(CURLcode code) {
    // The handle keeps the OS error of an earlier failure (a refused port, an
    // address of the host that did not answer) through later transfers: it
    // belongs to this failure only when it is new, or when this failure is
    // itself a refused or unreachable connection.
    long osErrno = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_OS_ERRNO, &osErrno);
    // After a refused port (111 on Linux), a later time-out may still show 111. It equals
    // seenOsErrno_ and the code is not CURLE_COULDNT_CONNECT, so LastError becomes 28, the
    // time-out's own code.
    const bool freshErrno = osErrno != 0 && (osErrno != seenOsErrno_ || code == CURLE_COULDNT_CONNECT);
    // Noted after a success too, so that an old value still on the handle is not taken as new next
    // time.
    seenOsErrno_ = osErrno;
    if (code == CURLE_OK) {
        sock_.ResetLastError();
        return;
    }
    std::string desc = errorBuffer_[0] ? std::string(errorBuffer_) : std::string(curl_easy_strerror(code));
    if (freshErrno) {
        sock_.LastError = static_cast<int>(osErrno);
    } else if (LastReplyCode() >= 400 &&
               (code == CURLE_LOGIN_DENIED || code == CURLE_REMOTE_ACCESS_DENIED || code == CURLE_UPLOAD_FAILED ||
                code == CURLE_QUOTE_ERROR || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
                code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_REMOTE_FILE_NOT_FOUND ||
                code == CURLE_FTP_COULDNT_RETR_FILE || code == CURLE_USE_SSL_FAILED)) {
        // The server answered and said no: a 535 reply with CURLE_LOGIN_DENIED gives 0.
        // LastErrorDesc is still filled, so LastError alone does not tell success from refusal.
        sock_.LastError = 0;
    } else {
        sock_.LastError = static_cast<int>(code);
    }
    sock_.LastErrorDesc = desc;
    sock_.DoStatus(HR_Error, IntToStr(sock_.LastError) + ": " + desc);
}

// Searches from the newest line back for one that begins with three digits, so "250-SIZE" gives
// 250. Replies without such codes, as in IMAP and POP3 or an HTTP status line, give 0.
int TCurlClient::LastReplyCode() const {
    for (auto it = ReplyLines.rbegin(); it != ReplyLines.rend(); ++it) {
        const std::string& l = *it;
        if (l.size() >= 3 && isdigit(static_cast<unsigned char>(l[0])) && isdigit(static_cast<unsigned char>(l[1])) &&
            isdigit(static_cast<unsigned char>(l[2])))
            return std::stoi(l.substr(0, 3));
    }
    return 0;
}

std::vector<std::string> TCurlClient::RepliesTo(const std::string& prefix) const {
    std::vector<std::string> result;
    bool in = false;
    for (const std::string& l : Dialog) {
        if (!l.empty() && l[0] == '>') {
            in = UpperCase(l.substr(1, prefix.size())) == UpperCase(prefix);
            // A repeated command drops the replies to the earlier one, while a different command
            // only stops the collecting.
            if (in) result.clear();
        } else if (in) {
            result.push_back(l);
        }
    }
    return result;
}

std::string TCurlClient::MaskLine(const std::string& line) {
    // The header name and the scheme stay readable: "Authorization: Bearer abc" becomes
    // "Authorization: Bearer *****".
    static const std::regex auth(R"re((Authorization:\s*\S+\s+)[^\r\n]*)re", std::regex::icase);
    return std::regex_replace(line, auth, "$1*****");
}

void TCurlClient::DoData(bool writing, const char* data, size_t size, bool secret) {
    // Secret data goes neither to SentData nor to OnData; the monitor gets a null pointer with the
    // size.
    if (secret) {
        // Its length only, as for the client's own login.
        sock_.DoMonitor(writing, nullptr, static_cast<int>(size));
        return;
    }
    if (CollectData) (writing ? SentData : ReceivedData).append(data, size);
    if (OnData) OnData(writing ? 1 : 0, std::string(data, size));
    sock_.DoMonitor(writing, data, static_cast<int>(size));
}

namespace {

// The first word of a command line, upper-cased.
std::string CommandWord(const std::string& line) {
    size_t end = line.find_first_of(" \r\n");
    return UpperCase(line.substr(0, end));
}

// Login commands the library sends: USER, PASS and APOP (POP3, FTP), ACCT
// (FTP), AUTH (POP3, SMTP, FTP's TLS request is no secret but is harmless to
// hide), AUTHENTICATE and LOGIN (IMAP).
bool IsLoginCommand(const std::string& word) {
    for (const char* w : {"USER", "PASS", "APOP", "ACCT", "AUTH", "AUTHENTICATE", "LOGIN"})
        if (word == w) return true;
    return false;
}

// A server's challenge within a login: "+ ..." (POP3, IMAP) or 334 (SMTP).
bool IsChallenge(const std::string& line) { return line == "+" || line.rfind("+ ", 0) == 0 || line.rfind("334", 0) == 0; }

}  // namespace

void TCurlClient::OnDebug(curl_infotype type, const char* data, size_t size) {
    switch (type) {
        case CURLINFO_TEXT: {
            std::string t(data, size);
            if (t.rfind("Connected to ", 0) == 0) {
                while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
                // Drops the 13 characters of "Connected to ", leaving the host part of libcurl's
                // message.
                sock_.DoStatus(HR_Connect, t.substr(13));
            }
            break;
        }
        case CURLINFO_HEADER_IN: {
            DoData(false, data, size);
            // A piece may hold several lines or end inside one; the unfinished rest waits here for
            // the next piece.
            lineBuffer_.append(data, size);
            size_t nl;
            while ((nl = lineBuffer_.find('\n')) != std::string::npos) {
                std::string line = lineBuffer_.substr(0, nl);
                lineBuffer_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // The first reply that is not a challenge ends the login exchange, so later
                // commands are shown again.
                if (libraryAuth_ && !IsChallenge(line)) libraryAuth_ = false;
                ReplyLines.push_back(line);
                Dialog.push_back(line);
            }
            break;
        }
        case CURLINFO_HEADER_OUT: {
            std::string cmd(data, size);
            // The library logs in again by itself when it finds its connection
            // gone, outside the client's login: its login lines, and its
            // answers to the server's challenges, are credentials whenever
            // they come.
            const std::string word = CommandWord(cmd);
            // Tested before the flag is set, as the flag concerns the lines that follow. AUTH
            // LOGIN sets it, the answers to each 334 are secret because of it, and a 235 reply
            // clears it.
            const bool secret = libraryAuth_ || IsLoginCommand(word);
            if (word == "AUTH" || word == "AUTHENTICATE") libraryAuth_ = true;
            DoData(true, data, size, secret);
            size_t sp = cmd.find(' ');
            // A mechanism name is no secret; what follows it is.
            if (sp != std::string::npos && !(secret && word != "AUTH" && word != "AUTHENTICATE"))
                sp = cmd.find(' ', sp + 1);
            // PASS x is kept as PASS, AUTH PLAIN abc as AUTH PLAIN, and other commands keep their
            // first two words.
            cmd = cmd.substr(0, sp);
            while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
            // An answer to a challenge has no command word that could be shown, so Dialog gets a
            // bare ">" for it.
            if (secret && !IsLoginCommand(word)) cmd.clear();
            // From here ReplyLines holds only the replies to this command, which is what
            // LastReplyCode reads. Dialog keeps growing.
            ReplyLines.clear();
            lineBuffer_.clear();
            Dialog.push_back(">" + cmd);
            break;
        }
        case CURLINFO_DATA_IN:
            DoData(false, data, size);
            break;
        case CURLINFO_DATA_OUT:
            DoData(true, data, size);
            break;
        default:
            break;
    }
}

// libcurl needs a plain function; self is the address Reset registered, which is one reason why a
// client must not be copied.
int TCurlClient::DebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    static_cast<TCurlClient*>(self)->OnDebug(type, data, size);
    return 0;
}

// May run more than once in a transfer, since libcurl can try several addresses of a host. A
// failed socket is returned as it is, for libcurl to handle.
curl_socket_t TCurlClient::OpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
    auto* c = static_cast<TCurlClient*>(self);
    if (fd != CURL_SOCKET_BAD) c->sock_.DoStatus(HR_SocketCreate, address->family == AF_INET6 ? "IPv6" : "IPv4");
    return fd;
}

int TCurlClient::CloseSocket(void* self, curl_socket_t fd) {
    static_cast<TCurlClient*>(self)->sock_.DoStatus(HR_SocketClose, "");
    // This callback replaces libcurl's own closing, so the descriptor would leak without the call.
    return close(fd);
}

bool TCurlClient::WaitSocket(bool forWrite) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(handle_.get(), CURLINFO_ACTIVESOCKET, &fd);
    if (fd == CURL_SOCKET_BAD) return false;
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    // An error or a hang-up on the socket also counts as ready; the next send or receive then
    // reports it.
    return poll(&p, 1, IdleTimeoutMs) > 0;
}

void TCurlClient::SendRaw(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        size_t n = 0;
        CURLcode rc = curl_easy_send(handle_.get(), data.data() + off, data.size() - off, &n);
        // The socket is non-blocking, so a full send buffer is no failure. Each wait gets the
        // whole idle time again.
        if (rc == CURLE_AGAIN) {
            if (!WaitSocket(true)) {
                SetError(CURLE_OPERATION_TIMEDOUT);
                throw Exception("Tiempo de espera agotado al enviar al servidor");
            }
            continue;
        }
        if (rc != CURLE_OK) {
            SetError(rc);
            throw Exception("Error al enviar al servidor: " + sock_.LastErrorDesc);
        }
        off += n;
    }
    // The hooks see the data once, after all of it has gone out; a failed send shows them none of
    // it.
    DoData(true, data.data(), data.size());
}

bool TCurlClient::ReceiveSome() {
    char buf[16384];
    while (true) {
        size_t n = 0;
        CURLcode rc = curl_easy_recv(handle_.get(), buf, sizeof buf, &n);
        if (rc == CURLE_AGAIN) {
            if (!WaitSocket(false)) {
                SetError(CURLE_OPERATION_TIMEDOUT);
                return false;
            }
            continue;
        }
        // No error but no bytes means that the peer has closed; it is recorded as
        // CURLE_GOT_NOTHING.
        if (rc != CURLE_OK || n == 0) {
            SetError(rc == CURLE_OK ? CURLE_GOT_NOTHING : rc);
            return false;
        }
        DoData(false, buf, n);
        recvBuffer_.append(buf, n);
        return true;
    }
}

// Taken bytes are dropped once they are most of the buffer: each byte is
// moved a bounded number of times.
void TCurlClient::Consume(size_t n) {
    recvPos_ += n;
    if (recvPos_ >= recvBuffer_.size()) {
        recvBuffer_.clear();
        recvPos_ = 0;
    } else if (recvPos_ > 65536 && recvPos_ > recvBuffer_.size() / 2) {
        // With 200000 bytes held, a position of 70000 is past 65536 but not past half, so nothing
        // moves; from 100001 on, the taken part is cut off.
        recvBuffer_.erase(0, recvPos_);
        recvPos_ = 0;
    }
}

bool TCurlClient::RecvBytes(size_t n, std::string& out) {
    // Straight into out: the literal is held once.
    const size_t buffered = std::min(n, recvBuffer_.size() - recvPos_);
    out.assign(recvBuffer_, recvPos_, buffered);
    Consume(buffered);
    // Sized in full at once, so n should be limited by the caller. After a false return out still
    // has n bytes, with zeros where nothing arrived, and must not be used.
    out.resize(n);
    size_t got = buffered;
    while (got < n) {
        size_t piece = 0;
        // Asks for no more than is missing, up to 1 MiB a call, so whatever follows the n bytes
        // stays in the connection for the next read.
        CURLcode rc = curl_easy_recv(handle_.get(), out.data() + got, std::min<size_t>(n - got, 1 << 20), &piece);
        if (rc == CURLE_AGAIN) {
            if (!WaitSocket(false)) {
                SetError(CURLE_OPERATION_TIMEDOUT);
                return false;
            }
            continue;
        }
        if (rc != CURLE_OK || piece == 0) {
            SetError(rc == CURLE_OK ? CURLE_GOT_NOTHING : rc);
            return false;
        }
        DoData(false, out.data() + got, piece);
        got += piece;
    }
    return true;
}

bool TCurlClient::RecvLine(std::string& line) {
    // Only what arrived since the last look is searched for the line's end.
    size_t scanned = recvPos_;
    while (true) {
        size_t nl = recvBuffer_.find('\n', scanned);
        if (nl != std::string::npos) {
            // For "OK" with CR LF at position 0, nl is 3 and end is 2, and four bytes are
            // consumed. The first test keeps an empty line from looking at a byte already taken.
            size_t end = nl > recvPos_ && recvBuffer_[nl - 1] == '\r' ? nl - 1 : nl;
            line.assign(recvBuffer_, recvPos_, end - recvPos_);
            Consume(nl + 1 - recvPos_);
            return true;
        }
        scanned = recvBuffer_.size();
        // Counts only the bytes waiting without a line feed; over 8388608 the connection is given
        // up and its buffer emptied.
        if (scanned - recvPos_ > MaxReplyLineBytes) {
            Abandon(CURLE_WEIRD_SERVER_REPLY, "Línea de respuesta demasiado larga (más de " +
                                                  std::to_string(MaxReplyLineBytes) + " bytes)");
            return false;
        }
        if (!ReceiveSome()) return false;
    }
}

// Fills in the error directly, since libcurl reported none, and does so before Disconnect replaces
// the handle.
void TCurlClient::Abandon(CURLcode code, const std::string& description) {
    sock_.LastError = static_cast<int>(code);
    sock_.LastErrorDesc = description;
    sock_.DoStatus(HR_Error, IntToStr(sock_.LastError) + ": " + description);
    Disconnect();
}

bool TCurlClient::PeerClosed() {
    curl_socket_t fd = CURL_SOCKET_BAD;
    // Without an active socket the peer counts as gone.
    if (curl_easy_getinfo(handle_.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return true;
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    // Looks without waiting or reading, so waiting data stays in place. Data alone gives false;
    // only a hang-up, a closed sending side or an error gives true.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
