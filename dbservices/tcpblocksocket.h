// A small blocking TCP client: connect within a time limit, send bytes, and
// receive up to a terminator within a time limit. The companion-service client
// speaks through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TTCPBlockSocket {
public:
    TTCPBlockSocket() = default;
    ~TTCPBlockSocket();
    TTCPBlockSocket(const TTCPBlockSocket&) = delete;
    TTCPBlockSocket& operator=(const TTCPBlockSocket&) = delete;

    // Resolves host and connects to the first address that answers within
    // timeoutMs (for all addresses together). LastError is 0 on success.
    void Connect(const std::string& host, const std::string& port, int32_t timeoutMs);
    int LastError() const { return lastError_; }
    std::string LastErrorDesc() const { return lastErrorDesc_; }
    // Sends all bytes unchanged; false (and LastError set) when the peer is gone.
    bool SendString(std::string_view data);
    // The bytes before the first terminator; empty when the wait passes or the
    // connection ends before the terminator arrives. Bytes after the
    // terminator stay buffered for the next call.
    std::string RecvTerminated(int32_t timeoutMs, char terminator);
    void CloseSocket();
    bool Connected() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    int lastError_ = 0;
    std::string lastErrorDesc_;
    std::string buffer_;
};
