/*
 * Holds one socket descriptor plus a buffer of received bytes, and reports failures through an
 * error number and text instead of exceptions. Connect drops any earlier connection, then tries
 * the resolved addresses in turn under one shared deadline. SendString writes the whole block, and
 * RecvTerminated gathers chunks in the buffer until the terminator shows up, so what follows it is
 * ready for the next call. The descriptor is -1 while there is no connection.
 */
#include "dbservices/tcpblocksocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/sysutils.h"

namespace {

// The comparison comes first because the subtraction is unsigned: with deadline 1000 and now 1200
// it would wrap to a huge wait instead of giving 0.
int64_t RemainingMs(uint64_t deadline) {
    uint64_t now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<int64_t>(deadline - now);
}

}  // namespace

TTCPBlockSocket::~TTCPBlockSocket() { CloseSocket(); }

void TTCPBlockSocket::CloseSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Bytes left over from the old peer must not be taken for an answer on the next connection.
    buffer_.clear();
}

void TTCPBlockSocket::Connect(const std::string& host, const std::string& port, int32_t timeoutMs) {
    CloseSocket();
    lastError_ = 0;
    lastErrorDesc_.clear();
    // A negative limit counts as 0. The clock starts before the name lookup, so time spent
    // resolving is taken from the connection attempts.
    uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        // With EAI_SYSTEM the cause is in errno. Other resolver codes are not errno values, so the
        // number becomes EHOSTUNREACH and only the text keeps the detail.
        lastError_ = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
        lastErrorDesc_ = rc == EAI_SYSTEM ? SysErrorMessage(errno) : gai_strerror(rc);
        return;
    }
    lastError_ = ETIMEDOUT;
    lastErrorDesc_ = "Connection timed out";
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // Non-blocking, so connect returns at once with EINPROGRESS and the poll below can bound
        // the wait.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            lastError_ = errno;
            lastErrorDesc_ = SysErrorMessage(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int n;
                do { n = ::poll(&p, 1, static_cast<int>(RemainingMs(deadline))); } while (n < 0 && errno == EINTR);
                if (n == 0) {
                    err = ETIMEDOUT;
                } else if (n < 0) {
                    err = errno;
                } else {
                    socklen_t len = sizeof(err);
                    // Writable only means the attempt has ended; SO_ERROR tells whether it
                    // succeeded (0) or why it failed.
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
        }
        if (err == 0) {
            // Back to blocking mode; sends and receives use poll for their waits.
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            fd_ = fd;
            lastError_ = 0;
            lastErrorDesc_.clear();
            break;
        }
        ::close(fd);
        // A later address overwrites this, so after a total failure the caller sees the error of
        // the last one tried.
        lastError_ = err;
        lastErrorDesc_ = SysErrorMessage(err);
        if (RemainingMs(deadline) == 0) break;
    }
    ::freeaddrinfo(list);
}

bool TTCPBlockSocket::SendString(std::string_view data) {
    if (fd_ < 0) {
        lastError_ = ENOTCONN;
        lastErrorDesc_ = SysErrorMessage(ENOTCONN);
        return false;
    }
    size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a vanished
        // peer into an EPIPE error instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            lastError_ = errno;
            lastErrorDesc_ = SysErrorMessage(errno);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string TTCPBlockSocket::RecvTerminated(int32_t timeoutMs, char terminator) {
    uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // The buffer is searched before any wait: with "OK;NE" and terminator ';' the call returns
        // "OK" without touching the socket and keeps "NE".
        size_t p = buffer_.find(terminator);
        if (p != std::string::npos) {
            std::string result = buffer_.substr(0, p);
            buffer_.erase(0, p + 1);
            return result;
        }
        if (fd_ < 0) return {};
        int64_t wait = RemainingMs(deadline);
        if (wait == 0) {
            lastError_ = ETIMEDOUT;
            lastErrorDesc_ = "Connection timed out";
            return {};
        }
        pollfd pfd{fd_, POLLIN, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(wait));
        if (n < 0) {
            if (errno == EINTR) continue;
            lastError_ = errno;
            lastErrorDesc_ = SysErrorMessage(errno);
            return {};
        }
        // Going round again lets the deadline check above record the timeout.
        if (n == 0) continue;
        char chunk[512];
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            lastError_ = errno;
            lastErrorDesc_ = SysErrorMessage(errno);
            return {};
        }
        if (got == 0) {
            // The peer closed before the terminator: no answer.
            lastError_ = ECONNRESET;
            lastErrorDesc_ = "Connection closed by peer";
            return {};
        }
        buffer_.append(chunk, static_cast<size_t>(got));
    }
}
