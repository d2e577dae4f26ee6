// A relay on loopback before a mail server (IMAP or POP3) that counts the
// client's commands and can break the conversation: cut both connections after
// the n-th command has gone through, or answer a named command itself with NO
// (IMAP) or -ERR (POP3) instead of passing it on. Everything else passes
// unchanged, byte for byte.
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
    TFaultRelay(int upstreamPort, bool imap);
    ~TFaultRelay();
    TFaultRelay(const TFaultRelay&) = delete;
    TFaultRelay& operator=(const TFaultRelay&) = delete;

    int Port() const { return port_; }
    // Cut after the n-th command counted over all connections (0: never);
    // onCut runs first, while the client waits for its answer.
    void CutAfter(int n, std::function<void()> onCut = nullptr);
    // Commands whose text (after the tag over IMAP) begins with this word or
    // words, compared without case, are refused (once each when once is set).
    void Refuse(const std::string& command, bool once = false);
    // The client's command lines so far (tags included).
    std::vector<std::string> Commands() const;

private:
    void Serve();
    void Relay(int client);
    bool Refused(const std::string& line);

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
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace testsupport
