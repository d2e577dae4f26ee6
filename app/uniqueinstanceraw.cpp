#include "app/uniqueinstanceraw.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace {

constexpr const char* kMarkerPrefix = "tuniqueinstance_";
// Messages are a 32-bit type, a 32-bit length and the text; larger ones are refused.
constexpr uint32_t kMaxMessage = 1u << 20;

// Receives the marker server's events; each writes one trace line.
class TmpLogger {
public:
    void LogMessage() { Trace(tlTrace, "IPC message"); }
    void LogMessageQueued() { Trace(tlError, "IPC message queued"); }
    void LogMessageError(const std::string& text) { Trace(tlError, "IPC message error: " + text); }
    void LogThreadError() { Trace(tlError, "IPC thread error"); }
};

[[noreturn]] void RaiseOS(const std::string& what, int err) {
    throw EOSError(what + " (" + std::to_string(err) + "): " + SysErrorMessage(err));
}

sockaddr_un MakeAddress(const std::string& socketName, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, then the name's bytes (no terminator).
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, socketName.data(), socketName.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
    return addr;
}

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool WriteAllFd(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes, waiting at most timeoutMs for each piece. 1 read,
// 0 end of stream before the first byte, -1 failure or a stream cut short.
int ReadExact(int fd, void* data, size_t size, int timeoutMs) {
    char* p = static_cast<char*>(data);
    size_t got = 0;
    while (got < size) {
        pollfd pfd{fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, timeoutMs);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return -1;
        ssize_t n = ::recv(fd, p + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return got == 0 ? 0 : -1;
        got += static_cast<size_t>(n);
    }
    return 1;
}

// The unit-wide state: the markers this process holds and the one thread that
// serves them. Freed when the process ends, which releases the names.
class GuardState {
public:
    ~GuardState() { Shutdown(); }

    bool Holds(const std::string& socketName) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& m : markers_)
            if (m.name == socketName) return true;
        return false;
    }

    // Binds and listens; false when another process bound the name first.
    bool Claim(const std::string& socketName) {
        FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) RaiseOS("InstanceAlreadyRunning: socket", errno);
        socklen_t len;
        sockaddr_un addr = MakeAddress(socketName, len);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            if (errno == EADDRINUSE) return false;
            RaiseOS("InstanceAlreadyRunning: bind " + socketName, errno);
        }
        if (::listen(fd.get(), 64) != 0) RaiseOS("InstanceAlreadyRunning: listen " + socketName, errno);
        std::lock_guard<std::mutex> lock(mutex_);
        if (wakeFd_ < 0) {
            wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wakeFd_ < 0) RaiseOS("InstanceAlreadyRunning: eventfd", errno);
        }
        markers_.push_back({socketName, fd.release()});
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { Serve(); });
        } else {
            Wake();
        }
        return true;
    }

private:
    struct Marker {
        std::string name;
        int fd;
    };

    void Wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }

    void Shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            if (wakeFd_ >= 0) Wake();
        }
        if (thread_.joinable()) thread_.join();
        for (auto& m : markers_) ::close(m.fd);
        markers_.clear();
        if (wakeFd_ >= 0) ::close(wakeFd_);
        wakeFd_ = -1;
    }

    // One connection: a probe closes at once; a sender writes messages.
    void ServeConnection(int fd) {
        for (;;) {
            unsigned char head[8];
            int r = ReadExact(fd, head, sizeof head, 2000);
            if (r == 0) return;
            if (r < 0) {
                logger_.LogMessageError("mensaje incompleto");
                return;
            }
            uint32_t length;
            std::memcpy(&length, head + 4, sizeof length);
            if (length > kMaxMessage) {
                logger_.LogMessageError("mensaje demasiado largo (" + std::to_string(length) + ")");
                return;
            }
            std::string text(length, '\0');
            if (length > 0 && ReadExact(fd, text.data(), length, 2000) != 1) {
                logger_.LogMessageError("mensaje incompleto");
                return;
            }
            // The text is not acted on; its arrival is only noted.
            logger_.LogMessage();
        }
    }

    void Serve() {
        for (;;) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
                fds.push_back({wakeFd_, POLLIN, 0});
                for (const auto& m : markers_) fds.push_back({m.fd, POLLIN, 0});
            }
            int pr = ::poll(fds.data(), fds.size(), -1);
            if (pr < 0) {
                if (errno == EINTR) continue;
                logger_.LogThreadError();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                for (;;) {
                    int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) {
                        if (errno == EINTR) continue;
                        if (errno != EAGAIN && errno != EWOULDBLOCK) logger_.LogThreadError();
                        break;
                    }
                    ServeConnection(c);
                    ::close(c);
                }
            }
        }
    }

    std::mutex mutex_;
    std::vector<Marker> markers_;
    int wakeFd_ = -1;
    bool stop_ = false;
    std::thread thread_;
    TmpLogger logger_;
};

GuardState& State() {
    static GuardState state;
    return state;
}

// A refused connect leaves a socket unconnected and fit for the next attempt,
// so a thread that asks about many names (the scheduler asks once per
// candidate batch) keeps one socket instead of making one per question.
struct SpareSocket {
    int fd = -1;
    ~SpareSocket() {
        if (fd >= 0) ::close(fd);
    }
};
thread_local SpareSocket t_spare;

// Connects to a marker; the connected socket (owned by the caller) or -1 when
// no process holds the name.
int ConnectMarker(const std::string& socketName) {
    int spare = t_spare.fd;
    t_spare.fd = -1;
    FdGuard fd(spare >= 0 ? spare : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) RaiseOS("InstanceAlreadyRunning: socket", errno);
    socklen_t len;
    sockaddr_un addr = MakeAddress(socketName, len);
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd.release();
        int err = errno;
        if (err == EINTR) continue;
        // A full backlog still means that a server listens under the name.
        if (err == EAGAIN || err == EINPROGRESS) return fd.release();
        if (err == ECONNREFUSED || err == ENOENT) {
            t_spare.fd = fd.release();
            return -1;
        }
        RaiseOS("InstanceAlreadyRunning: connect " + socketName, err);
    }
}

void SendMessage(int fd, int32_t type, const std::string& text) {
    // Back to blocking for the short write of one message.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    unsigned char head[8];
    uint32_t length = static_cast<uint32_t>(text.size());
    std::memcpy(head, &type, sizeof type);
    std::memcpy(head + 4, &length, sizeof length);
    if (!WriteAllFd(fd, head, sizeof head) || !WriteAllFd(fd, text.data(), text.size()))
        RaiseOS("InstanceAlreadyRunning: send", errno ? errno : EPIPE);
}

std::vector<std::string> ProcessArguments() {
    std::vector<std::string> args;
    std::string data;
    try {
        data = ReadFileToString("/proc/self/cmdline");
    } catch (const std::exception&) { return args; }
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        args.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace

std::string InstanceServerId(const std::string& identifier) {
    if (identifier.empty()) return kMarkerPrefix + ExtractFileName(ExecutablePath());
    return kMarkerPrefix + identifier;
}

std::string InstanceSocketName(const std::string& serverId) {
    if (serverId.size() <= MaxInstanceSocketName) return serverId;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_Digest(serverId.data(), serverId.size(), digest, &digestLen, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string tail = "#";
    for (unsigned i = 0; i < 16 && i < digestLen; ++i) {
        tail += hex[digest[i] >> 4];
        tail += hex[digest[i] & 15];
    }
    return serverId.substr(0, MaxInstanceSocketName - tail.size()) + tail;
}

std::string JoinedCommandLine() {
    std::vector<std::string> args = ProcessArguments();
    std::string result;
    for (size_t i = 1; i < args.size(); ++i) result += args[i] + "|";
    return result;
}

bool InstanceHeldByThisProcess(const std::string& identifier) {
    return State().Holds(InstanceSocketName(InstanceServerId(identifier)));
}

bool InstanceAlreadyRunning(const std::string& identifier, bool sendParameters, bool startServer) {
    std::string socketName = InstanceSocketName(InstanceServerId(identifier));
    GuardState& state = State();
    // Our own marker is not another process.
    if (state.Holds(socketName)) return false;
    int fd = ConnectMarker(socketName);
    if (fd >= 0) {
        FdGuard guard(fd);
        if (sendParameters) {
            std::vector<std::string> args = ProcessArguments();
            int32_t count = args.empty() ? 0 : static_cast<int32_t>(args.size() - 1);
            SendMessage(fd, count, JoinedCommandLine());
        }
        return true;
    }
    if (startServer) {
        // The bind is the claim: when another process claimed the name since the
        // probe, it holds it and this process is the second one.
        if (!state.Claim(socketName)) return true;
    }
    return false;
}
