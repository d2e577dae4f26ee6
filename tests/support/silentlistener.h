// A TCP listener on loopback that accepts every connection and never answers:
// the peer of a server that takes connections and then hangs.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Accepts on a thread of its own and keeps the sockets without reading them, so clients connect
// and then wait in vain. Only that thread touches accepted_ until the destructor has joined it;
// tests read the atomic count_ instead.
class TSilentListener {
public:
    TSilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        // Port 0 asked the system for a free port; this reads back which one it gave.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::pipe2(stop_, O_CLOEXEC);
        // Started last, because Serve polls fd_ and stop_ from its first step.
        thread_ = std::thread([this] { Serve(); });
    }
    ~TSilentListener() {
        char c = 'x';
        [[maybe_unused]] ssize_t n = ::write(stop_[1], &c, 1);
        // The byte written above ends Serve's poll. Joining before the closes keeps the thread
        // from polling closed descriptors or adding to accepted_ during the walk.
        thread_.join();
        for (int c2 : accepted_) ::close(c2);
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    TSilentListener(const TSilentListener&) = delete;
    TSilentListener& operator=(const TSilentListener&) = delete;

    int Port() const { return port_; }
    // Connections accepted so far.
    int Accepted() const { return count_.load(); }
    // A database name on this listener.
    std::string DatabaseName(const std::string& path) const {
        return "127.0.0.1/" + std::to_string(port_) + ":" + path;
    }

private:
    void Serve() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            // Checked before the listener, so a stop wins over connections still waiting.
            if (p[1].revents) return;
            if (p[0].revents & POLLIN) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    accepted_.push_back(c);  // held open, never read or answered
                    ++count_;
                }
            }
        }
    }

    int fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::atomic<int> count_{0};
    std::vector<int> accepted_;
    std::thread thread_;
};

}  // namespace testsupport
