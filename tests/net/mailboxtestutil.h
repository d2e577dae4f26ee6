// Mailboxes of the import tests on the dovecot peer: a user per test (its
// passwd-file line counts at once), Maildir folders filled with generated
// messages, the manifest of what those messages must become, and the server
// records that point at them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/net/netpeers.h"
#include "tests/support/testsupport.h"

namespace mailboxtest {

namespace fs = std::filesystem;

inline std::string ReadBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A new dovecot user ("<tag>-<pid>", password "<user>-pw") with an empty INBOX.
inline std::string MailboxUser(const std::string& tag) {
    static int n = 0;
    std::string user = "mb" + std::to_string(getpid()) + "-" + std::to_string(++n) + "-" + tag;
    std::ofstream(netpeers::Dir() + "/dovecot/users", std::ios::app) << user << ":{PLAIN}" << user << "-pw\n";
    fs::path md = fs::path(netpeers::Dir()) / "mail" / user / "Maildir";
    for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(md / d);
    return user;
}

inline void Own(const fs::path& p) {
    if (chown(p.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown " + p.string());
}

// Puts files into a folder of the user's Maildir ("INBOX" or a Maildir++
// folder such as "Junk" or "No deseado"), each under its own name.
inline void Deliver(const std::string& user, const std::string& folder, const std::vector<std::string>& files) {
    fs::path home = fs::path(netpeers::Dir()) / "mail" / user;
    fs::path md = home / "Maildir";
    if (folder != "INBOX") {
        md /= "." + folder;
        for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(md / d);
        std::ofstream(md / "maildirfolder");
        Own(md / "maildirfolder");
    }
    for (const auto& f : files) {
        fs::path to = md / "new" / fs::path(f).filename();
        fs::copy_file(f, to, fs::copy_options::overwrite_existing);
        Own(to);
    }
    for (fs::path p = md; p != home.parent_path(); p = p.parent_path()) {
        Own(p);
        for (const char* d : {"cur", "new", "tmp"})
            if (fs::exists(p / d)) Own(p / d);
    }
}

// Runs the generator: count messages (or the edge cases) in dir; the manifest.
inline nlohmann::json Generate(const std::string& dir, int count, bool edge = false) {
    fs::create_directories(dir);
    std::string cmd = "/usr/bin/python3 " + testsupport::SourceDir() + "/tests/net/mailgen.py " + dir + " " +
                      std::to_string(count) + (edge ? " --edge" : "");
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mailgen.py failed");
    return nlohmann::json::parse(ReadBytes(dir + "/manifest.json"));
}

}  // namespace mailboxtest
