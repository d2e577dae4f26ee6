// A relay on loopback before a server, for tests that break a conversation.
//
// Before a mail server (IMAP or POP3) it counts the client's commands and can
// cut both connections after the n-th command has gone through, or answer a
// named command itself with NO (IMAP) or -ERR (POP3) instead of passing it on.
//
// Before any other server (the byte relay) it passes the bytes as they come
// and can freeze: from then on it holds every byte of every connection, those
// accepted later too, while the connections stay open (a stalled link, a hung
// server host). A rule picks the moment: it sees each client turn (the bytes a
// client sends after the server's last answer) before that turn goes on.
//
// Everything else passes unchanged, byte for byte.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TFaultRelay {
public:
    // A relay before the mail server on upstreamPort.
    TFaultRelay(int upstreamPort, bool imap);
    // A byte relay before the server on upstreamPort.
    explicit TFaultRelay(int upstreamPort);
    ~TFaultRelay();
    TFaultRelay(const TFaultRelay&) = delete;
    TFaultRelay& operator=(const TFaultRelay&) = delete;

    int Port() const { return port_; }
    // A database name that reaches the file at path through this relay.
    std::string DatabaseName(const std::string& path) const;

    // Mail relay: cut after the n-th command counted over all connections (0:
    // never); onCut runs first, while the client waits for its answer.
    void CutAfter(int n, std::function<void()> onCut = nullptr);
    // Commands whose text (after the tag over IMAP) begins with this word or
    // words, compared without case, are refused (once each when once is set).
    void Refuse(const std::string& command, bool once = false);
    // The client's command lines so far (tags included).
    std::vector<std::string> Commands() const;

    // Byte relay: one client turn.
    struct TTurn {
        int Connection = 0;   // 1 for the first connection accepted
        int Number = 0;       // 1 for the client's first turn; 0 when the client closes
        std::string Opening;  // the client's first bytes on this connection
        std::string Bytes;    // the first bytes of this turn (empty when closing)
    };
    // The rule is asked, one call at a time, at each client turn and when a
    // client closes; when it answers true the relay freezes, holding that turn.
    void FreezeWhen(std::function<bool(const TTurn&)> rule);
    // Passes the held bytes on and lets everything flow again.
    void Thaw();
    // Closes every connection (the clients see the server go).
    void Cut();

private:
    TFaultRelay(int upstreamPort, bool raw, bool imap);
    void Serve();
    void RelayLines(int client);
    void RelayBytes(int client, int number);
    bool Refused(const std::string& line);

    bool raw_;
    bool imap_;
    int upstream_;
    int listen_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::vector<std::string> commands_;
    int cutAfter_ = 0;
    std::function<void()> onCut_;
    std::vector<std::pair<std::string, bool>> refuse_;
    std::mutex ruleMu_;
    std::function<bool(const TTurn&)> rule_;
    std::atomic<bool> frozen_{false};
    std::atomic<int> cuts_{0};
    int accepted_ = 0;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace testsupport
