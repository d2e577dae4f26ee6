/*
 * Runs a Python SMTP peer as a child process and learns about it through files in a temporary
 * directory: ports, log and mail. The constructor waits for the ports file; the queries read the
 * log and the mail folder afresh at each call, so their results grow while the peer works. stdin_
 * holds the write end of the child's input, and closing it asks the peer to end.
 */
#include "tests/support/smtpauthpeer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "foundation/sysutils.h"

extern char** environ;

namespace testsupport {

namespace {

std::vector<std::string> Lines(const std::string& file) {
    std::vector<std::string> r;
    if (!FileExists(file)) return r;
    std::istringstream in(ReadFileToString(file));
    for (std::string l; std::getline(in, l);) r.push_back(l);
    return r;
}

}  // namespace

TSmtpAuthPeer::TSmtpAuthPeer(const std::string& certDir) : dir_("smtpauthpeer") {
    int in[2];
    // On an early return ports_ stays empty, so Port answers 0 for each listener.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    const std::string script = SourceDir() + "/tests/net/smtpauthpeer.py";
    const std::string log = dir_.File("peer.out");
    std::vector<std::string> argv = {"/usr/bin/python3", script, dir_.Path(), certDir + "/ca.pem",
                                     certDir + "/localhost.both.pem"};
    std::vector<char*> args;
    // These pointers lead into argv, which must stay unchanged until the spawn is done.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 leaves the copy open across exec, while both pipe ends close there; a write end left in
    // the child would hide the end of input.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc != 0) {
        pid_ = -1;
        close(in[1]);
        return;
    }
    stdin_ = in[1];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!FileExists(dir_.File("ports")) && std::chrono::steady_clock::now() < until) {
        // A peer that died early is reaped here; -1 keeps the destructor from waiting for it
        // again.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const std::string& l : Lines(dir_.File("ports"))) {
        const size_t sp = l.find(' ');
        if (sp != std::string::npos) ports_[l.substr(0, sp)] = std::stoi(l.substr(sp + 1));
    }
}

TSmtpAuthPeer::~TSmtpAuthPeer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
        // It ends when its input closes; a peer stuck in a write gets a push.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                // Waits without WNOHANG, since the killed child still has to be reaped.
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

int TSmtpAuthPeer::Port(const std::string& listener) const {
    auto it = ports_.find(listener);
    return it == ports_.end() ? 0 : it->second;
}

std::vector<std::string> TSmtpAuthPeer::Log() const { return Lines(dir_.File("log")); }

int TSmtpAuthPeer::Connections(const std::string& listener) const {
    const std::vector<std::string> log = Log();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
        // The space after the name keeps one listener from matching a longer name; " CONNECT" is 8
        // characters.
        return l.rfind(listener + " ", 0) == 0 && l.size() > 8 && l.compare(l.size() - 8, 8, " CONNECT") == 0;
    }));
}

std::vector<std::string> TSmtpAuthPeer::Commands(const std::string& listener, int after) const {
    std::vector<std::string> r;
    for (const std::string& l : Log()) {
        if (l.rfind(listener + " ", 0) != 0) continue;
        const std::string rest = l.substr(listener.size() + 1);
        const size_t sp = rest.find(' ');
        // With after = 1, "login 1 QUIT" is skipped and "login 2 QUIT" gives "QUIT".
        if (sp == std::string::npos || std::stoi(rest.substr(0, sp)) <= after) continue;
        r.push_back(rest.substr(sp + 1));
    }
    return r;
}

std::vector<std::string> TSmtpAuthPeer::Messages() const {
    std::vector<std::string> files;
    const std::string mail = dir_.File("mail");
    if (std::filesystem::is_directory(mail))
        for (const auto& e : std::filesystem::directory_iterator(mail))
            if (e.path().extension() == ".eml") files.push_back(e.path().string());
    // Directory order is unspecified, so the file names decide the order of the messages.
    std::sort(files.begin(), files.end());
    std::vector<std::string> r;
    for (const auto& f : files) r.push_back(ReadFileToString(f));
    return r;
}

}  // namespace testsupport
