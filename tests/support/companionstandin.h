// A stand-in for the companion service that runs beside a database server:
// it listens on a TCP port, takes one request per connection (a line ending
// in CR LF, followed for a lock request with a password by the cipher bytes
// whose count the line names), records what it received, and answers what the
// test told it. Usable in-process from tests and as the program
// companion_standin (tests/tools).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TCompanionStandIn {
public:
    enum class TMode {
        Reply,              // send the reply bytes, then close
        Silence,            // send nothing and keep the connection until the client goes
        CloseWithoutReply,  // send the reply bytes (normally without ";"), then close
    };

    struct TRequest {
        std::string Line;    // the request line without CR LF
        std::string Cipher;  // the cipher bytes after the line (lock requests with a password)
        std::string Raw;     // every byte received on the connection
    };

    // Listens on 127.0.0.1 at the port (0: a free port chosen by the system).
    explicit TCompanionStandIn(uint16_t port = 0);
    ~TCompanionStandIn();
    TCompanionStandIn(const TCompanionStandIn&) = delete;
    TCompanionStandIn& operator=(const TCompanionStandIn&) = delete;

    uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }

    void SetReply(const std::string& bytes) { SetMode(TMode::Reply, bytes); }
    void SetSilence() { SetMode(TMode::Silence, ""); }
    void SetCloseWithoutReply(const std::string& bytes) { SetMode(TMode::CloseWithoutReply, bytes); }
    void SetMode(TMode mode, const std::string& bytes);

    std::vector<TRequest> Requests() const;
    void ClearRequests();
    // Waits until at least n requests were recorded; false on time-out.
    bool WaitForRequests(size_t n, int timeoutMs) const;

    // What the service does with the cipher bytes: Blowfish ECB deciphering
    // with the MD4 digest of the key text, halves as little-endian words.
    static std::string DecipherPassword(const std::string& cipher, const std::string& keyText);

private:
    void Serve();
    void Handle(int fd);

    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    TMode mode_ = TMode::Reply;
    std::string reply_ = "OK;";
    std::vector<TRequest> requests_;
};

}  // namespace testsupport
