// The one adapter over libcurl: an easy handle per client whose debug stream
// feeds the socket hooks (status and data), collects what was sent and
// received and the protocol's reply lines; TLS checks and time-outs are set
// here, once, for every protocol.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "net/blocksocket.h"

struct CurlDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using TCurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using TCurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Time-outs of every connection, in milliseconds: settings
// ORVEL_NET_CONNECT_TIMEOUT and ORVEL_NET_IDLE_TIMEOUT (seconds; 30 and 60 by
// default), so a silent peer cannot hold a batch for long.
int DefaultConnectTimeoutMs();
int DefaultIdleTimeoutMs();
// The largest message the mailbox import reads (bytes): setting
// ORVEL_MAIL_MAX_MESSAGE, 100 MiB by default. Read at every call.
int64_t MaxMailMessageBytes();
// The failure text of a message over that limit.
std::string MessageLimitText(int64_t limit);
// The longest reply line a mail server may send; longer is a protocol error.
constexpr size_t MaxReplyLineBytes = 8 * 1024 * 1024;
// "cacert.pem" beside the executable; empty when there is none.
std::string DefaultCACertFile();

// TLS settings of one connection.
struct TTLSOptions {
    bool Verify = true;       // chain and host name
    std::string CAFile;       // empty: DefaultCACertFile()
    long Version = 0;         // CURL_SSLVERSION_* (0: negotiated)
    long MaxVersion = 0;      // CURL_SSLVERSION_MAX_* (0: the library's)
    std::string CertFile;     // PKCS#12 client certificate file
    std::string CertBlob;     // or its bytes
    std::string KeyPassword;  // of the PKCS#12 data
};

class TCurlClient : public TObject {
public:
    TCurlClient();
    ~TCurlClient() override;
    TCurlClient(const TCurlClient&) = delete;
    TCurlClient& operator=(const TCurlClient&) = delete;
    const char* ClassName() const noexcept override { return "TCurlClient"; }

    CURL* Handle() const { return handle_.get(); }
    TBlockSocket& Sock() { return sock_; }

    int ConnectTimeoutMs;
    int IdleTimeoutMs;
    TTLSOptions TLS;
    // Everything sent and received, collected when set.
    bool CollectData = false;
    std::string SentData;
    std::string ReceivedData;
    // Every piece of data: direction 0 received, 1 sent.
    std::function<void(int direction, const std::string& data)> OnData;
    // Protocol reply lines (control connection) since the last command.
    std::vector<std::string> ReplyLines;
    // Reply lines of the whole transfer, in order, with the command lines
    // (prefixed ">") between them.
    std::vector<std::string> Dialog;

    // Resets the handle's options to this client's defaults (time-outs, TLS,
    // debug stream).
    void Reset();
    // Closes every connection of the handle (the library's goodbye first) and
    // starts a fresh one.
    void Disconnect();
    void ApplyTLS();
    // Runs the transfer; the error is recorded in Sock() and returned.
    CURLcode Perform();
    // The last reply code of the control connection (0 when none).
    int LastReplyCode() const;
    // The reply lines to the last command that begins with prefix.
    std::vector<std::string> RepliesTo(const std::string& prefix) const;
    // Records a failure in Sock(): the OS errno when libcurl reports one, else
    // the result code; a peer's refusal without transport error is 0.
    void SetError(CURLcode code);
    // Sends / receives on a connect-only connection with the idle time-out;
    // both feed the hooks. Raises on failure.
    void SendRaw(const std::string& data);
    // One line (without CR LF); false on time-out, end or a line longer than
    // MaxReplyLineBytes. Costs time linear in the line's length.
    bool RecvLine(std::string& line);
    // Exactly n bytes (an IMAP literal); false on time-out or end.
    bool RecvBytes(size_t n, std::string& out);
    // Records a protocol failure of the peer (the code and the system's text)
    // and closes the connection: nothing more is read from a peer that broke
    // the protocol, and the next step logs in anew.
    void Abandon(CURLcode code, const std::string& description);
    // Whether the peer has closed its side of the connection: a reply the
    // library took as complete when the peer went away may be cut.
    bool PeerClosed();

    // Masks a traced line (Authorization values).
    static std::string MaskLine(const std::string& line);

protected:
    virtual void OnDebug(curl_infotype type, const char* data, size_t size);

private:
    static int DebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* self);
    static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int CloseSocket(void* self, curl_socket_t fd);
    void DoData(bool writing, const char* data, size_t size, bool secret = false);
    bool WaitSocket(bool forWrite);
    // One piece from the connection into recvBuffer_; false on time-out or end.
    bool ReceiveSome();
    void Consume(size_t n);

    TCurlHandle handle_;
    TBlockSocket sock_;
    char errorBuffer_[CURL_ERROR_SIZE];
    long seenOsErrno_ = 0;  // the handle's OS error when the last result was recorded
    std::string lineBuffer_;
    // Received and not taken yet: recvBuffer_ from recvPos_ on.
    std::string recvBuffer_;
    size_t recvPos_ = 0;
    // The library is answering a login challenge of the server: what it
    // sends is a credential.
    bool libraryAuth_ = false;
};
