/*
 * Serves a single browser request on its own thread and keeps the authorization code found in its
 * address. The constructor opens the socket and starts the thread; Execute waits for a connection,
 * stores the code, sends a page, marks itself done and ends. The code and the done flag are shared
 * with other threads under one lock, and the code is stored before done is set, so a caller that
 * sees done can read the final code.
 */
#include "net/consentlistener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "foundation/trace.h"

namespace {

// Reads one line (up to LF, CR LF removed) within timeoutMs; false on time-out,
// end or error.
bool ReadLine(int fd, std::string& line, int timeoutMs) {
    line.clear();
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char c;
        // One byte at a time, so nothing after the line feed is taken and the next call starts at
        // the next line.
        ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0) return false;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line += c;
        if (line.size() > 65536) return false;
    }
}

void SendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a browser that
        // has already gone into an error return; otherwise SIGPIPE could end the process.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

}  // namespace

THTTPServerThread::THTTPServerThread(int port) : TThread(true), port_(port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ >= 0) {
        linger lg{1, 0};  // the 10 ms linger of the original rounds to 0 s here
        setsockopt(listener_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        // Lets the port be bound again while connections of an earlier listener are still in
        // TIME_WAIT.
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 4) == 0)
            listening_ = true;
        else
            Trace(tlWarning, "THTTPServerThread: no se puede escuchar en el puerto " + std::to_string(port));
    }
    // Started last: Execute reads listener_ and listening_ without the lock, so both must be final
    // by now. After a bind failure the thread still runs, idling until it is told to stop.
    Start();
}

// The thread must be over before the socket is closed, as it may still be polling that descriptor.
// An idle thread notices within about a second.
THTTPServerThread::~THTTPServerThread() {
    SetDone(true);
    Terminate();
    WaitFor();
    if (listener_ >= 0) close(listener_);
}

void THTTPServerThread::SetDone(bool value) {
    std::unique_lock l(lock_);
    done_ = value;
}

bool THTTPServerThread::GetDone() {
    std::shared_lock l(lock_);
    return done_;
}

void THTTPServerThread::SetAuthCode(const std::string& code) {
    std::unique_lock l(lock_);
    if (code != authCode_) authCode_ = code;
}

std::string THTTPServerThread::GetAuthCode() {
    std::shared_lock l(lock_);
    return authCode_;
}

bool THTTPServerThread::Listening() { return listening_; }

std::string THTTPServerThread::ReplyPage(bool withCode) {
    std::string msg = withCode ? "La aplicación ahora tiene acceso.<br><br>Puede cerrar el explorador."
                               : "Algo no ha funcionado.<br><br>La aplicación NO tiene acceso.<br><br>Puede cerrar "
                                 "el explorador.";
    return "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
           "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\r\n<html><center><h1>" +
           msg + "</h1></center></html>\r\n";
}

// The length is in bytes, as Content-length requires, not in characters.
std::string THTTPServerThread::ReplyHeader(size_t pageLength) {
    char date[64];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &local);
    return "HTTP/1.0 200\r\nContent-type: Text/Html\r\nContent-length: " + std::to_string(pageLength) +
           "\r\nConnection: close\r\nDate: " + date + "\r\nServer: Synapse\r\n\r\n";
}

void THTTPServerThread::Execute() {
    while (!Terminated()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (GetDone()) {
            Terminate();
            continue;
        }
        if (!listening_) continue;
        pollfd p{listener_, POLLIN, 0};
        // The wait is limited to one second so that a stop request is noticed even when no browser
        // comes.
        if (poll(&p, 1, 1000) <= 0 || Terminated()) continue;
        int client = accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        std::string requestLine, header;
        ReadLine(client, requestLine, 1000);
        // The headers are read and dropped: closing a socket with unread input can reset the
        // connection and lose the page.
        while (ReadLine(client, header, 1000) && !header.empty()) {}
        std::string uri;
        // For "GET /?code=abc&state=x HTTP/1.1" the spaces enclose "/?code=abc&state=x".
        size_t sp1 = requestLine.find(' ');
        if (sp1 != std::string::npos) {
            size_t sp2 = requestLine.find(' ', sp1 + 1);
            uri = requestLine.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
        }
        SetAuthCode("");
        size_t c = uri.find("code=");
        if (c != std::string::npos) {
            // Skips the five characters of "code=" and stops at the next ampersand, giving abc in
            // that example. The code is kept as it stands in the address, without
            // percent-decoding.
            size_t start = c + 5;
            size_t amp = uri.find('&', start);
            SetAuthCode(uri.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
        }
        std::string page = ReplyPage(!GetAuthCode().empty());
        SendAll(client, ReplyHeader(page.size()));
        SendAll(client, page);
        close(client);
        // One request ends the thread, whether or not it brought a code.
        SetDone(true);
        Terminate();
    }
}
