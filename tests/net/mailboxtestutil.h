// Mailboxes of the import tests on the dovecot peer: a user per test (its
// passwd-file line counts at once), Maildir folders filled with generated
// messages, the manifest of what those messages must become, and the server
// records that point at them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "foundation/classes.h"
#include "net/connections.h"
#include "net/mailclients.h"
#include "net/orvmailimport.h"
#include "net/serverdata.h"
#include "tests/dbservices/dbtestutil.h"
#include "tests/net/mailboxlogin.h"
#include "tests/support/testsupport.h"

namespace mailboxtest {

namespace fs = std::filesystem;

inline std::string ReadBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The peers' state folder of scripts/netpeers.sh.
inline std::string PeersDir() {
    const char* d = std::getenv("ORVEL_NETPEERS_DIR");
    return d && *d ? d : "/tmp/orvel-netpeers";
}

inline void Own(const fs::path& p);

// New dovecot users ("mb<RunTag()>-<n>-<tag>", password "<user>-pw") with empty
// INBOXes, usable when this returns.
// extra: passwd-file extra fields of the users' lines (userdb_...).
inline std::vector<std::string> MailboxUsers(const std::string& tag, int count, const std::string& extra = "") {
    static int n = 0;
    std::vector<std::string> users;
    {
        std::ofstream out(PeersDir() + "/dovecot/users", std::ios::app);
        for (int i = 0; i < count; ++i) {
            std::string user = "mb" + testsupport::RunTag() + "-" + std::to_string(++n) + "-" + tag;
            out << user << ":{PLAIN}" << user << "-pw" << (extra.empty() ? "" : "::::::" + extra) << "\n";
            fs::path md = fs::path(PeersDir()) / "mail" / user / "Maildir";
            // A new user starts with an empty home, whatever a former user of the name left.
            std::error_code ec;
            fs::remove_all(md.parent_path(), ec);
            for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(md / d);
            for (fs::path p = md; p != md.parent_path().parent_path(); p = p.parent_path()) Own(p);
            for (const char* d : {"cur", "new", "tmp"}) Own(md / d);
            users.push_back(user);
        }
    }
    for (int i = 0; i < 300 && !CanLogIn(users.back()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return users;
}
inline std::string MailboxUser(const std::string& tag) { return MailboxUsers(tag, 1).front(); }

inline void Own(const fs::path& p) {
    if (chown(p.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown " + p.string());
}

// Puts files into a folder of the user's Maildir ("INBOX" or a Maildir++
// folder such as "Junk" or "No deseado"), each under its own name.
inline void Deliver(const std::string& user, const std::string& folder, const std::vector<std::string>& files) {
    fs::path home = fs::path(PeersDir()) / "mail" / user;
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

using dbtest::RawConnection;

inline const std::string& MailboxDatabase() {
    static std::string db = [] {
        std::string name = testsupport::CreateFixtureDatabase(
            "net_mailbox", {"dbservices_base.sql", "net_mail.sql", "net_mailbox.sql"});
        testsupport::RunIsql(name,
                             "insert into SERVICIO values ('IMAPT', 'TCP', 'IMAP', 1143, '');\n"
                             "insert into SERVICIO values ('POP3T', 'TCP', 'POP3', 1110, '');\n"
                             "commit;\n");
        return name;
    }();
    return db;
}

inline std::string Quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("''") : std::string(1, c);
    return r + "'";
}

// A server record for a mailbox user; its code.
inline std::string ServerRecord(RawConnection& c, const std::string& service, const std::string& user,
                                const std::string& params = "TLS=S", const std::string& host = "127.0.0.1") {
    static int n = 0;
    std::string code = "MB" + std::to_string(++n);
    c.Exec("insert into SERVIDOR (CODIGO, COD_SERVICIO, USUARIO, CLAVE, PARAMETROS, HOST_IPV4) values (" + Quote(code) +
           ", " + Quote(service) + ", " + Quote(user) + ", " + Quote(user + "-pw") + ", " + Quote(params) + ", " +
           Quote(host) + ")");
    return code;
}

inline void Import(RawConnection& c, const std::string& code) {
    ImportFromPOP3(c.tr.get(), code, 7, nullptr, nullptr);
    ASSERT_FALSE(c.tr->InTransaction());
}

// The rows of a query, columns as text; binary blobs as their bytes.
inline std::vector<std::vector<std::string>> Query(RawConnection& c, const std::string& sql) {
    TIBTransaction t;
    t.SetDefaultDatabase(c.db.get());
    t.StartTransaction();
    TIBSQL q;
    q.SetDatabase(c.db.get());
    q.SetTransaction(&t);
    q.SetSQLText(sql);
    q.ExecQuery();
    std::vector<std::vector<std::string>> out;
    while (!q.Eof()) {
        std::vector<std::string> row;
        for (int i = 0; i < q.FieldCount(); ++i) {
            TIBXSQLVAR& f = q.Fields(i);
            if (f.IsNull()) {
                row.push_back("<null>");
            } else if (f.GetSQLType() == SQL_BLOB && f.GetAsXSQLVAR()->sqlsubtype == 0) {
                TMemoryStream ms;
                f.SaveToStream(ms);
                row.push_back(ms.DataString());
            } else {
                row.push_back(f.GetAsString());
            }
        }
        out.push_back(std::move(row));
        q.Next();
    }
    q.Close();
    t.Commit();
    return out;
}

// The server's stored messages (those matching cond, an "and ..." text).
inline std::string Count(RawConnection& c, const std::string& code, const std::string& cond = "") {
    return c.Scalar("select count(*) from EMAIL_CAB where COD_SERVIDOR = " + Quote(code) + cond);
}

// The server's events with that message.
inline std::string Events(RawConnection& c, const std::string& code, const std::string& msg) {
    return c.Scalar("select count(*) from Z_LOG_CAPTURA where CLAVE = " + Quote(code) + " and MENSAJE = " + Quote(msg));
}

// A service of that name on that port; its code.
inline std::string ServiceRow(RawConnection& c, const std::string& name, int port) {
    static int n = 0;
    std::string code = "SV" + std::to_string(++n);
    c.Exec("insert into SERVICIO values (" + Quote(code) + ", 'TCP', " + Quote(name) + ", " + std::to_string(port) +
           ", '')");
    return code;
}

}  // namespace mailboxtest
