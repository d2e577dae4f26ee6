#include "app/uniqueinstanceraw.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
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

// The folder of this user's markers, opened once and checked: a folder of the
// user's own that no one else can write and that is no link, so that no other
// user can claim, block or flood a marker of this user.
class MarkerFolder {
public:
    MarkerFolder() {
        std::string dir = GetEnvironmentVariable(InstanceDirEnvVar);
        if (dir.empty()) {
            std::string home = HomeFolder();
            dir = home.empty() ? "/tmp/orvelservices-" + std::to_string(::geteuid()) : home + "/.orvelservices";
        }
        path_ = ExcludeTrailingPathDelimiter(dir);
        if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST)
            RaiseOS("La carpeta de las marcas de instancia " + path_ + " no se puede crear", errno);
        int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                throw EOSError("La carpeta de las marcas de instancia " + path_ +
                               " no es segura: es un enlace simbólico o no es una carpeta.");
            RaiseOS("La carpeta de las marcas de instancia " + path_ + " no se puede abrir", errno);
        }
        fd_ = fd;
        struct stat st;
        if (::fstat(fd_, &st) != 0) RaiseOS("La carpeta de las marcas de instancia " + path_, errno);
        if (st.st_uid != ::geteuid())
            throw EOSError("La carpeta de las marcas de instancia " + path_ + " no es segura: su dueño es " +
                           std::to_string(st.st_uid) + ", no " + std::to_string(::geteuid()) + ".");
        if (st.st_mode & 077) {
            // A folder of our own that is open to others is closed again.
            if (::fchmod(fd_, 0700) != 0)
                throw EOSError("La carpeta de las marcas de instancia " + path_ +
                               " no es segura: otros usuarios pueden escribir en ella.");
        }
    }
    ~MarkerFolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    MarkerFolder(const MarkerFolder&) = delete;
    MarkerFolder& operator=(const MarkerFolder&) = delete;

    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }

    // The address of a socket in the folder; through the opened folder itself
    // when the folder's path is too long for a socket address.
    sockaddr_un Address(const std::string& fileName, socklen_t& len) const {
        std::string full = path_ + "/" + fileName;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (full.size() >= sizeof addr.sun_path) full = "/proc/self/fd/" + std::to_string(fd_) + "/" + fileName;
        std::memcpy(addr.sun_path, full.data(), std::min(full.size(), sizeof addr.sun_path - 1));
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + full.size() + 1);
        return addr;
    }

private:
    // The user's home folder from the user database (not from the environment,
    // which cron and other starters set as they like); empty when it is not a
    // folder of the user's own.
    static std::string HomeFolder() {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return {};
        struct stat st;
        if (::lstat(pw.pw_dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
        return pw.pw_dir;
    }

    std::string path_;
    int fd_ = -1;
};

// Lives until the very end of the process: the markers' clean-up at exit uses it.
MarkerFolder& Folder() {
    static MarkerFolder* folder = new MarkerFolder();
    return *folder;
}

std::string LockFileName(const std::string& markerName) { return markerName + ".lock"; }
std::string SocketFileName(const std::string& markerName) { return markerName + ".sock"; }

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

    // Locks the marker's file and listens on its socket; false when another
    // process holds the lock. The lock is the claim: the kernel releases it
    // when the process ends, however it ends.
    bool Claim(const std::string& markerName) {
        MarkerFolder& folder = Folder();
        const std::string lockName = LockFileName(markerName);
        int lockFd = -1;
        for (;;) {
            FdGuard lock(::openat(folder.Fd(), lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (lock.get() < 0) RaiseOS("InstanceAlreadyRunning: " + folder.Path() + "/" + lockName, errno);
            int rc;
            while ((rc = ::flock(lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
            if (rc != 0) {
                if (errno == EWOULDBLOCK) return false;
                RaiseOS("InstanceAlreadyRunning: flock " + lockName, errno);
            }
            // A holder that ended removed the file it locked: the lock counts
            // only on the file that still stands under the name.
            struct stat held, named;
            if (::fstat(lock.get(), &held) == 0 &&
                ::fstatat(folder.Fd(), lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                lockFd = lock.release();
                break;
            }
        }
        FdGuard lock(lockFd);
        // Holding the lock, a socket file left by an ended holder may go.
        const std::string sockName = SocketFileName(markerName);
        if (::unlinkat(folder.Fd(), sockName.c_str(), 0) != 0 && errno != ENOENT)
            RaiseOS("InstanceAlreadyRunning: " + folder.Path() + "/" + sockName, errno);
        FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) RaiseOS("InstanceAlreadyRunning: socket", errno);
        socklen_t len;
        sockaddr_un addr = folder.Address(sockName, len);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
            RaiseOS("InstanceAlreadyRunning: bind " + folder.Path() + "/" + sockName, errno);
        if (::listen(fd.get(), 64) != 0) RaiseOS("InstanceAlreadyRunning: listen " + sockName, errno);
        std::lock_guard<std::mutex> guard(mutex_);
        if (wakeFd_ < 0) {
            wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wakeFd_ < 0) RaiseOS("InstanceAlreadyRunning: eventfd", errno);
        }
        markers_.push_back({markerName, fd.release(), lock.release()});
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { Serve(); });
        } else {
            Wake();
        }
        return true;
    }

    // Removes the markers' files for a process that ends without its exit
    // handlers (the lock and the socket themselves go with the process).
    void RemoveFiles() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& m : markers_) {
            ::unlinkat(Folder().Fd(), SocketFileName(m.name).c_str(), 0);
            ::unlinkat(Folder().Fd(), LockFileName(m.name).c_str(), 0);
        }
    }

private:
    struct Marker {
        std::string name;
        int fd;
        int lockFd;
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
        for (auto& m : markers_) {
            // The files go while the lock still says that they are ours.
            ::unlinkat(Folder().Fd(), SocketFileName(m.name).c_str(), 0);
            ::unlinkat(Folder().Fd(), LockFileName(m.name).c_str(), 0);
            ::close(m.fd);
            ::close(m.lockFd);
        }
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
int ConnectMarker(const std::string& markerName) {
    int spare = t_spare.fd;
    t_spare.fd = -1;
    FdGuard fd(spare >= 0 ? spare : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) RaiseOS("InstanceAlreadyRunning: socket", errno);
    socklen_t len;
    sockaddr_un addr = Folder().Address(SocketFileName(markerName), len);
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
        RaiseOS("InstanceAlreadyRunning: connect " + Folder().Path() + "/" + SocketFileName(markerName), err);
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

std::string ShortenedName(const std::string& name, size_t maxBytes) {
    if (name.size() <= maxBytes) return name;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_Digest(name.data(), name.size(), digest, &digestLen, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string tail = "#";
    for (unsigned i = 0; i < 16 && i < digestLen; ++i) {
        tail += hex[digest[i] >> 4];
        tail += hex[digest[i] & 15];
    }
    if (maxBytes <= tail.size()) return tail.substr(0, maxBytes);
    return name.substr(0, maxBytes - tail.size()) + tail;
}

std::string InstanceSocketName(const std::string& serverId) { return ShortenedName(serverId, MaxInstanceSocketName); }

std::string InstanceMarkerFolder() { return Folder().Path(); }

std::string JoinedCommandLine() {
    std::vector<std::string> args = ProcessArguments();
    std::string result;
    for (size_t i = 1; i < args.size(); ++i) result += args[i] + "|";
    return result;
}

void ReleaseInstanceMarkers() noexcept { State().RemoveFiles(); }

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
