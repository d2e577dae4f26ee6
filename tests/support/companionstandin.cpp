/*
 * Plays a small TCP service on the loopback address for tests. A thread of its own accepts one
 * connection at a time, reads a request line and, after some LOCK: lines, a cipher block, records
 * the request, and then sends the bytes set by the test or stays silent. The test's thread and the
 * serving thread share the mode, the reply and the request list under one mutex, and a condition
 * variable announces new requests. A stop flag and a pipe end the thread. The macro has to come
 * before the OpenSSL headers, where it turns off the deprecation warnings for MD4 and Blowfish.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tests/support/companionstandin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <openssl/blowfish.h>
#include <openssl/md4.h>

namespace testsupport {

namespace {

// Taken from the steady clock, so a change of the system time cannot stretch or cut a deadline.
uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Reads what arrives within waitMs into raw; false when the peer closed.
bool ReadSome(int fd, std::string& raw, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, waitMs);
    // A timeout or an interrupted poll is not a close: raw stays as it was and the callers go on
    // under their own deadlines.
    if (n <= 0) return true;
    char buf[512];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    // 0 means that the peer closed and a negative value an error; both end the reading.
    if (got <= 0) return false;
    raw.append(buf, static_cast<size_t>(got));
    return true;
}

// An empty string is refused, so the conversion to a number that follows always has a digit to
// read.
bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// With port 0 the system picks a free port. A step that throws first closes the socket already
// opened, since the destructor does not run for an object whose constructor failed.
TCompanionStandIn::TCompanionStandIn(uint16_t port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("stand-in: socket failed");
    // Allows binding a fixed port again while closed connections of an earlier run still linger on
    // it.
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("stand-in: cannot listen on port " + std::to_string(port) + ": " +
                                 std::strerror(errno));
    }
    // Asks for the address actually bound, which is the only way to learn the port when 0 was
    // given.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wakeFd_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("stand-in: pipe failed");
    }
    // Started last, when the socket and the pipe it uses are ready. The socket already listens, so
    // a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { Serve(); });
}

TCompanionStandIn::~TCompanionStandIn() {
    // Set before the byte is written, so the thread finds the flag when it wakes. The descriptors
    // are closed only after the join, as the thread uses them until then.
    stop_ = true;
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_[1], &c, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
    ::close(wakeFd_[0]);
    ::close(wakeFd_[1]);
}

// Mode and bytes change together under the lock. A request that has already been recorded is still
// answered with the earlier pair.
void TCompanionStandIn::SetMode(TMode mode, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    reply_ = bytes;
}

// Returns a copy, because the serving thread may add to the list at any time.
std::vector<TCompanionStandIn::TRequest> TCompanionStandIn::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TCompanionStandIn::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// Counts what has been recorded since the last ClearRequests. It returns true at once when n are
// already there, and false when the time runs out first.
bool TCompanionStandIn::WaitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

void TCompanionStandIn::Serve() {
    while (!stop_) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        // Waits without a time limit, so only a connection or the wake pipe gets the thread out of
        // here.
        if (::poll(p, 2, -1) < 0) continue;
        // The byte is never read from the pipe, so the pipe stays readable and wakes both this
        // poll and the one in the silent mode.
        if (p[1].revents != 0) break;
        if ((p[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // One request per connection, served one after the other as the
        // service does.
        Handle(fd);
        ::close(fd);
    }
}

void TCompanionStandIn::Handle(int fd) {
    TRequest req;
    // Five seconds for the whole line, read in slices of 50 ms so that a stop is noticed soon.
    uint64_t deadline = NowMs() + 5000;
    bool open = true;
    size_t eol;
    while ((eol = req.Raw.find("\r\n")) == std::string::npos && open && NowMs() < deadline && !stop_)
        open = ReadSome(fd, req.Raw, 50);
    if (eol != std::string::npos) {
        req.Line = req.Raw.substr(0, eol);
        // A lock request with user and password names the cipher length last.
        if (req.Line.rfind("LOCK:", 0) == 0) {
            std::vector<std::string> fields;
            std::string rest = req.Line.substr(5);
            size_t start = 0;
            for (;;) {
                size_t semi = rest.find(';', start);
                // A piece between two semicolons is kept even when it is empty, so the number of
                // fields is the number of semicolons plus one.
                fields.push_back(rest.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
                if (semi == std::string::npos) break;
                start = semi + 1;
            }
            if (fields.size() >= 3 && AllDigits(fields.back())) {
                size_t n = std::stoul(fields.back());
                // Blowfish works on blocks of 8 bytes, so a length such as 0 or 12 is not taken as
                // a cipher and Cipher stays empty.
                if (n > 0 && n % 8 == 0) {
                    uint64_t cipherDeadline = NowMs() + 2000;
                    // Part of the cipher may have arrived together with the line. For
                    // "LOCK:a;b;16" eol is 11, the cipher starts at 13, and reading goes on until
                    // 29 bytes are there. If time runs out, Cipher holds the shorter part.
                    while (req.Raw.size() < eol + 2 + n && open && NowMs() < cipherDeadline && !stop_)
                        open = ReadSome(fd, req.Raw, 50);
                    req.Cipher = req.Raw.substr(eol + 2, n);
                }
            }
        }
    } else {
        // No line end came in time or before the close, so whatever arrived is recorded as the
        // line.
        req.Line = req.Raw;
    }
    TMode mode;
    std::string reply;
    {
        // Copied under the same lock that records the request, so that the slow network work below
        // runs without holding it.
        std::lock_guard<std::mutex> lock(mutex_);
        mode = mode_;
        reply = reply_;
        requests_.push_back(req);
    }
    // Comes before the reply, so WaitForRequests may return while the client is still waiting for
    // its answer.
    cv_.notify_all();
    if (mode == TMode::Silence) {
        // Hold the connection until the client gives up or the stand-in stops.
        std::string ignored;
        while (open && !stop_) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
            if (::poll(p, 2, 100) > 0) {
                if (p[1].revents != 0) break;
                // The poll has already waited, hence 0 here. What the client sends is thrown away;
                // the read is there to notice the close.
                open = ReadSome(fd, ignored, 0);
            }
        }
        return;
    }
    size_t sent = 0;
    while (sent < reply.size()) {
        // A send may take only part of the bytes, so the loop continues from there. MSG_NOSIGNAL
        // turns a vanished client into an error return instead of a signal that would end the test
        // process.
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read before the connection goes.
    std::string ignored;
    // At most one second, and less when the client closes first.
    uint64_t lingerEnd = NowMs() + 1000;
    while (open && NowMs() < lingerEnd && !stop_) open = ReadSome(fd, ignored, 50);
}

// The key is the 16-byte MD4 digest of the key text, and each block of 8 bytes is deciphered
// independently of the others. An incomplete last block is ignored, so 20 bytes give 16, and
// padding is not removed.
std::string TCompanionStandIn::DecipherPassword(const std::string& cipher, const std::string& keyText) {
    unsigned char digest[MD4_DIGEST_LENGTH];
    MD4(reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size(), digest);
    BF_KEY key;
    BF_set_key(&key, MD4_DIGEST_LENGTH, digest);
    std::string out;
    for (size_t i = 0; i + 8 <= cipher.size(); i += 8) {
        const auto* b = reinterpret_cast<const unsigned char*>(cipher.data() + i);
        BF_LONG data[2];
        // Blocks are taken as two words with the low byte first: 01 02 03 04 becomes 0x04030201.
        // The top byte is widened before the shift, because from 0x80 up it would reach the sign
        // bit of an int.
        data[0] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<BF_LONG>(b[3]) << 24);
        data[1] = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<BF_LONG>(b[7]) << 24);
        BF_decrypt(data, &key);
        // Writes the words back in the same low-byte-first order.
        for (int h = 0; h < 2; ++h)
            for (int k = 0; k < 4; ++k) out += static_cast<char>((data[h] >> (8 * k)) & 0xFF);
    }
    return out;
}

}  // namespace testsupport
