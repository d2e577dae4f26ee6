/*
 * Relays loopback connections to an upstream port so that a test can watch, refuse, stall or cut
 * them. Serve accepts on one thread and gives each client a worker with its own upstream
 * connection: RelayLines cuts the client's side into CR LF lines and checks them under mu_,
 * RelayBytes copies raw chunks and asks the rule under ruleMu_. The byte workers share frozen_ and
 * cuts_. The byte the destructor writes to the stop pipe is never read, so it stays visible to
 * every thread that polls the pipe.
 */
#include "tests/support/faultrelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testsupport {

namespace {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a vanished peer an error
// return instead of a SIGPIPE that would end the test process.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int ConnectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TFaultRelay::TFaultRelay(int upstreamPort, bool imap) : TFaultRelay(upstreamPort, false, imap) {}

TFaultRelay::TFaultRelay(int upstreamPort) : TFaultRelay(upstreamPort, true, false) {}

TFaultRelay::TFaultRelay(int upstreamPort, bool raw, bool imap) : raw_(raw), imap_(imap), upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
        throw std::runtime_error("TFaultRelay: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe(stop_) != 0) throw std::runtime_error("TFaultRelay: pipe");
    thread_ = std::thread([this] { Serve(); });
}

TFaultRelay::~TFaultRelay() {
    char c = 0;
    if (::write(stop_[1], &c, 1) < 0) {}
    // Serve adds to workers_, so it has to end before the list is walked; the descriptors stay
    // open until no thread polls them.
    if (thread_.joinable()) thread_.join();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

void TFaultRelay::CutAfter(int n, std::function<void()> onCut) {
    std::lock_guard<std::mutex> l(mu_);
    // Compared with the count of all commands recorded, earlier ones included: with 3 recorded, 5
    // cuts after two more, and 3 or less never matches.
    cutAfter_ = n;
    onCut_ = std::move(onCut);
}

void TFaultRelay::Refuse(const std::string& command, bool once) {
    std::lock_guard<std::mutex> l(mu_);
    refuse_.emplace_back(Upper(command), once);
}

std::vector<std::string> TFaultRelay::Commands() const {
    std::lock_guard<std::mutex> l(mu_);
    return commands_;
}

std::string TFaultRelay::DatabaseName(const std::string& path) const {
    return "127.0.0.1/" + std::to_string(port_) + ":" + path;
}

void TFaultRelay::FreezeWhen(std::function<bool(const TTurn&)> rule) {
    std::lock_guard<std::mutex> l(ruleMu_);
    rule_ = std::move(rule);
}

// A worker that holds a turn sees the flag within about 50 ms, its poll time-out, and sends the
// turn first.
void TFaultRelay::Thaw() { frozen_ = false; }

// Ends the byte connections whose workers started under the old value; later ones begin with the
// new value and live on.
void TFaultRelay::Cut() { ++cuts_; }

void TFaultRelay::Serve() {
    while (true) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        const int number = ++accepted_;
        if (raw_)
            workers_.emplace_back([this, c, number] { RelayBytes(c, number); });
        else
            workers_.emplace_back([this, c] { RelayLines(c); });
    }
}

// Call with mu_ held. The match must end at a word border: STORE refuses "a1 store 2" once the tag
// is gone, but not "a1 STORED".
bool TFaultRelay::Refused(const std::string& line) {
    std::string text = line;
    if (imap_) {
        size_t sp = text.find(' ');
        text = sp == std::string::npos ? "" : text.substr(sp + 1);
    }
    text = Upper(text);
    for (auto it = refuse_.begin(); it != refuse_.end(); ++it) {
        if (text.rfind(it->first, 0) == 0 &&
            (text.size() == it->first.size() || text[it->first.size()] == ' ' || text[it->first.size()] == '\r')) {
            if (it->second) refuse_.erase(it);
            return true;
        }
    }
    return false;
}

void TFaultRelay::RelayLines(int client) {
    int server = ConnectLoopback(upstream_);
    // Client bytes not yet closed by CR LF; a command that arrives in pieces waits here until it
    // is whole.
    std::string pending;
    bool open = server >= 0;
    while (open) {
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) continue;
        if (p[2].revents) break;
        char buf[65536];
        if (p[1].revents) {
            ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0 || !WriteAll(client, buf, static_cast<size_t>(n))) break;
        }
        if (p[0].revents) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while (open && (nl = pending.find("\r\n")) != std::string::npos) {
                std::string line = pending.substr(0, nl + 2);
                pending.erase(0, nl + 2);
                std::function<void()> cut;
                bool refused;
                {
                    std::lock_guard<std::mutex> l(mu_);
                    commands_.push_back(line.substr(0, line.size() - 2));
                    refused = Refused(line.substr(0, line.size() - 2));
                    if (cutAfter_ > 0 && static_cast<int>(commands_.size()) == cutAfter_) {
                        // The empty function keeps cut callable when no onCut was given; otherwise
                        // the test below would skip the cut.
                        cut = onCut_ ? onCut_ : [] {};
                    }
                }
                if (refused) {
                    std::string tag = line.substr(0, line.find(' '));
                    std::string answer = imap_ ? tag + " NO refused by the relay\r\n" : "-ERR refused by the relay\r\n";
                    if (!WriteAll(client, answer.data(), answer.size())) open = false;
                } else if (!WriteAll(server, line.data(), line.size())) {
                    open = false;
                }
                // Runs outside mu_, so the callback may call Commands or Refuse. This thread also
                // carries the server's answers, so the one to this line cannot reach the client
                // before the cut.
                if (cut) {
                    cut();
                    open = false;
                }
            }
        }
    }
    if (server >= 0) ::close(server);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
}

void TFaultRelay::RelayBytes(int client, int number) {
    const int cuts = cuts_.load();
    int server = ConnectLoopback(upstream_);
    std::string opening;
    std::string held;  // the turn that froze the relay, passed on when it thaws
    int turns = 0;
    // True at the start so that the client's first chunk is turn 1. Of two chunks before a server
    // answer only the first is put to the rule; the next one after the answer is turn 2.
    bool serverSpoke = true;
    // Asks the rule about a turn (closing: Number 0); true when it froze the relay.
    auto freezes = [&](int turnNumber, const std::string& bytes) {
        // Rule calls from different workers take turns here; the rule must not call FreezeWhen,
        // which takes the same lock.
        std::lock_guard<std::mutex> l(ruleMu_);
        if (!rule_) return false;
        TTurn t;
        t.Connection = number;
        t.Number = turnNumber;
        t.Opening = opening;
        t.Bytes = bytes;
        if (!rule_(t)) return false;
        frozen_ = true;
        return true;
    };
    bool open = server >= 0;
    while (open && cuts_.load() == cuts) {
        // While frozen nothing is read, so nothing flows either way; short
        // waits notice a thaw, a cut and the end of the relay.
        const bool frozen = frozen_.load();
        if (!frozen && !held.empty()) {
            if (!WriteAll(server, held.data(), held.size())) break;
            held.clear();
        }
        pollfd p[3] = {{stop_[0], POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
        // When frozen only the stop pipe is polled: waiting data on the sockets would otherwise
        // end each wait at once and make the loop spin.
        if (::poll(p, frozen ? 1 : 3, 50) < 0) continue;
        if (p[0].revents) break;
        // Another connection's worker may have frozen the relay during the poll; what is ready
        // then stays unread in the socket.
        if (frozen || frozen_.load()) continue;
        char buf[65536];
        if (p[2].revents) {
            ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0 || !WriteAll(client, buf, static_cast<size_t>(n))) break;
            serverSpoke = true;
        }
        if (p[1].revents) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) {
                freezes(0, "");
                break;
            }
            std::string bytes(buf, static_cast<size_t>(n));
            if (opening.empty()) opening = bytes;
            if (serverSpoke) {
                serverSpoke = false;
                if (freezes(++turns, bytes)) {
                    // Kept instead of sent; the top of the loop passes it on before anything newer
                    // is read.
                    held = bytes;
                    continue;
                }
            }
            if (!WriteAll(server, bytes.data(), bytes.size())) open = false;
        }
    }
    if (server >= 0) ::close(server);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
}

}  // namespace testsupport
