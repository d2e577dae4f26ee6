/*
 * Bounds the time spent reaching a Firebird server before the client library attaches, and keeps a
 * process-wide map of servers that failed, so that later attempts raise at once.
 * CheckServerReachable turns a connection name into a key, host and port, looks the key up in the
 * map and then makes a TCP connect of its own; a failure is stored and raised. NoteNetworkFailure
 * lets a caller add a failure met elsewhere, for instance in the attach itself. The map has its
 * own mutex, which is not held during the connect, so one slow server does not block checks of the
 * others.
 */
#include "dbservices/orvconnectlimit.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "dbservices/orvdbutils.h"
#include "dbservices/orvserverinfo.h"
#include "foundation/classes.h"
#include "foundation/stopsignal.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace {

// The environment variable is read once, on the first call; later changes go through
// SetConnectTimeLimit. Only a whole number from 1 to 3600 with nothing after it is taken: "20"
// gives 20, while "20s", "0" and "4000" fall back to the default.
std::atomic<int>& Limit() {
    static std::atomic<int> limit{[] {
        const char* v = std::getenv(ConnectTimeoutEnvVar);
        if (v && *v) {
            char* end = nullptr;
            long n = std::strtol(v, &end, 10);
            if (end && *end == '\0' && n > 0 && n <= 3600) return static_cast<int>(n);
        }
        return DefaultConnectTimeout;
    }()};
    return limit;
}

struct TFailures {
    std::mutex lock;
    std::map<std::string, std::string> byServer;  // server key -> reason
};

TFailures& Failures() {
    static TFailures f;
    return f;
}

// The server, host and port of a connection name; false when the name is
// attached without the network.
bool ServerOf(const std::string& connName, std::string& key, std::string& host, std::string& port) {
    std::string server, service, folder, fileName, path;
    bool local = SplitDBName(connName, server, service, folder, fileName, path);
    if (local && IsEmbeddedClient()) return false;
    key = server + "/" + service;
    host = server;
    // An IPv6 address stands in brackets in a connection name but getaddrinfo wants it bare:
    // "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = service;
    // The empty service and the two usual Firebird names are settled here, so they need no entry
    // in the machine's services table.
    if (port.empty() || port == "gds_db" || port == "fb") {
        port = "3050";
    } else if (port.find_first_not_of("0123456789") != std::string::npos) {
        servent* se = ::getservbyname(port.c_str(), "tcp");
        if (!se) return false;  // a service name only the client library knows: it decides alone
        // s_port is in network byte order and must be turned round before it is written as decimal
        // text.
        port = std::to_string(ntohs(static_cast<uint16_t>(se->s_port)));
    }
    return true;
}

// Closes the socket on each way out of a loop turn, the exception of RaiseStopped included. Not
// copyable, since two guards would close the same descriptor twice.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void RaiseStopped(const std::string& host) {
    throw Exception("Conexión con el servidor " + host + " interrumpida por la señal " + StopSignalName() + ".");
}

// One TCP connect to any address of host:port before the deadline. Empty on
// success, else the reason.
std::string TcpConnect(const std::string& host, const std::string& port, int limitSeconds) {
    using Clock = std::chrono::steady_clock;
    // One deadline serves all the addresses of the host: with a limit of 15, a first address that
    // uses up 10 seconds leaves 5 for the next. The name lookup counts against it too.
    const auto deadline = Clock::now() + std::chrono::seconds(limitSeconds);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) return std::string("no se encuentra el servidor (") + ::gai_strerror(rc) + ")";
    std::string why;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be
        // bounded by poll.
        FdGuard fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (fd.get() < 0) {
            why = SysErrorMessage(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                // Time-out is the presumed outcome: it stands when the loop ends for lack of time
                // and is overwritten when poll fails or reports the socket.
                err = ETIMEDOUT;
                // Waits in short slices, so that a stop is honoured within them.
                for (;;) {
                    // The address list has no owner that frees it by itself, so it is freed before
                    // the exception leaves.
                    if (StopRequested()) {
                        ::freeaddrinfo(list);
                        RaiseStopped(host);
                    }
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                    if (left <= 0) break;
                    pollfd p{fd.get(), POLLOUT, 0};
                    int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
                    // EINTR is not a failure: the next turn looks at the stop flag and the time
                    // left again.
                    if (pr < 0 && errno != EINTR) {
                        err = errno;
                        break;
                    }
                    if (pr > 0) {
                        socklen_t len = sizeof err;
                        // A writable socket only means that the attempt has ended; SO_ERROR tells
                        // how, with 0 for a connection made.
                        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                        break;
                    }
                }
            }
        }
        if (err == 0) {
            ::freeaddrinfo(list);
            return {};
        }
        why = err == ETIMEDOUT ? "no contesta en " + std::to_string(limitSeconds) + " segundos" : SysErrorMessage(err);
        // The next address is tried only while time is left; the reason returned is that of the
        // last address tried.
        if (Clock::now() >= deadline) break;
    }
    ::freeaddrinfo(list);
    return why;
}

}  // namespace

int ConnectTimeLimit() { return Limit().load(std::memory_order_relaxed); }

void SetConnectTimeLimit(int seconds) { Limit().store(seconds > 0 ? seconds : DefaultConnectTimeout); }

void CheckServerReachable(const std::string& connName, bool connectFirst) {
    std::string key, host, port;
    if (!ServerOf(connName, key, host, port)) return;
    {
        std::lock_guard<std::mutex> lock(Failures().lock);
        auto it = Failures().byServer.find(key);
        if (it != Failures().byServer.end())
            throw Exception("El servidor " + host + " (puerto " + port +
                            ") ha fallado en la red en esta ejecución; no se intenta de nuevo: " + it->second);
    }
    if (StopRequested()) RaiseStopped(host);
    if (!connectFirst) return;
    std::string why = TcpConnect(host, port, ConnectTimeLimit());
    if (why.empty()) return;
    const std::string msg = "No se puede conectar con el servidor " + host + " (puerto " + port + "): " + why + ".";
    // NoteNetworkFailure takes the same non-recursive mutex, so it must be called after the block
    // above has let go of it.
    NoteNetworkFailure(connName, msg);
    throw Exception(msg);
}

void NoteNetworkFailure(const std::string& connName, const std::string& why) {
    std::string key, host, port;
    if (!ServerOf(connName, key, host, port)) return;
    std::lock_guard<std::mutex> lock(Failures().lock);
    // emplace keeps an entry already there, so the first reason noted for a server is the one
    // reported later.
    Failures().byServer.emplace(key, why);
}

bool IsNetworkErrorCode(int64_t code) {
    switch (code) {
        case 335544721:  // isc_network_error: unable to complete network request to host
        case 335544722:  // isc_net_connect_err
        case 335544723:  // isc_net_connect_listen_err
        case 335544726:  // isc_net_read_err
        case 335544727:  // isc_net_write_err
        case 335544741:  // isc_lost_db_connection
        case 335544648:  // isc_conn_lost
        case 335544421:  // isc_connect_reject: also what an attach's connect_timeout ends with
            return true;
        default:
            return false;
    }
}

void ClearNetworkFailures() {
    std::lock_guard<std::mutex> lock(Failures().lock);
    Failures().byServer.clear();
}

bool CloseWithinConnectLimit(const std::string& dbName, std::function<void()> close) {
    const int limit = ConnectTimeLimit();
    // RunWithin takes milliseconds. After a false result the close may still be running, so
    // whatever it captures must live on without the caller's frame.
    if (RunWithin(static_cast<uint64_t>(limit) * 1000, std::move(close))) return true;
    Trace(tlError, "...el cierre de la conexión con la bd " + dbName + " no termina en " + std::to_string(limit) +
                       " segundos: se abandona.");
    return false;
}
