// The mailbox import against hostile or failing servers (the relay of
// tests/net/hostilemail.py before dovecot): a fetch the server spoils fails
// that message only (a read-error row and its event), the others are stored,
// and the next run, against dovecot itself, reads the message whole, once.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/trace.h"
#include "net/connections.h"
#include "net/mailclients.h"
#include "net/serverdata.h"
#include "tests/net/hostilepeer.h"
#include "tests/net/mailboxtestutil.h"

namespace {

using namespace mailboxtest;
using hostiletest::TEnvSetting;
using hostiletest::THostilePeer;

// A message of about size bytes: a few headers and numbered text lines, each
// message its own by n.
std::string BigMessage(int n, size_t size) {
    std::string m = "From: remitente" + std::to_string(n) + "@example.com\r\nTo: buzon@example.com\r\nSubject: Mensaje " +
                    std::to_string(n) + "\r\nMessage-ID: <hostil" + std::to_string(n) +
                    "@orvel.test>\r\nDate: Tue, 5 Mar 2024 10:00:00 +0100\r\n\r\n";
    for (int i = 0; m.size() < size; ++i)
        m += "Mensaje " + std::to_string(n) + ", línea " + std::to_string(i) + " del cuerpo de prueba.\r\n";
    return m;
}

// Messages of about these sizes in the user's INBOX; their texts.
std::vector<std::string> DeliverSized(const std::string& user, const std::vector<size_t>& sizes) {
    testsupport::TempDir dir("mbxhostile");
    std::vector<std::string> texts, files;
    for (int i = 1; i <= static_cast<int>(sizes.size()); ++i) {
        texts.push_back(BigMessage(i, sizes[static_cast<size_t>(i - 1)]));
        files.push_back(dir.File("m" + std::to_string(i) + ".eml"));
        std::ofstream(files.back(), std::ios::binary) << texts.back();
    }
    Deliver(user, "INBOX", files);
    return texts;
}

// After a run through the peer: one read-error row (its MENSAJE holding
// what), recorded once as an event, the other two messages whole; the UID of
// the failed one.
std::string ExpectOneReadError(RawConnection& c, const std::string& code, const std::vector<std::string>& texts,
                               const std::string& what) {
    auto rows = Query(c, "select UID, REMITENTE, MENSAJE from EMAIL_CAB where COD_SERVIDOR = " + Quote(code));
    EXPECT_EQ(rows.size(), 3u);
    std::string failed;
    for (const auto& r : rows) {
        if (r[1] == "<null>") {
            EXPECT_TRUE(failed.empty()) << r[0];
            failed = r[0];
            EXPECT_EQ(r[2].rfind("Error al leer el mensaje ", 0), 0u) << r[2];
            EXPECT_NE(r[2].find(what), std::string::npos) << r[2];
        } else {
            EXPECT_NE(std::find(texts.begin(), texts.end(), r[2]), texts.end()) << r[0];
        }
    }
    EXPECT_FALSE(failed.empty());
    EXPECT_EQ(Events(c, code, "Error al leer el mensaje."), "1");
    return failed;
}

// The next run against dovecot itself: every message whole, in one row each,
// the failed one under its former ID.
void ExpectReadWholeByDovecot(RawConnection& c, const std::string& code, const std::string& service,
                              const std::vector<std::string>& texts, const std::string& failedUid) {
    const std::string id = c.Scalar("select ID from EMAIL_CAB where COD_SERVIDOR = " + Quote(code) +
                                    " and UID = " + Quote(failedUid));
    c.Exec("update SERVIDOR set COD_SERVICIO = " + Quote(service) + " where CODIGO = " + Quote(code));
    Import(c, code);
    auto rows = Query(c, "select ID, UID, MENSAJE from EMAIL_CAB where REMITENTE is not null and COD_SERVIDOR = " +
                             Quote(code) + " order by UID");
    ASSERT_EQ(rows.size(), 3u);
    std::vector<std::string> stored;
    for (const auto& r : rows) {
        stored.push_back(r[2]);
        if (r[1] == failedUid) {
            EXPECT_EQ(r[0], id);
        }
    }
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> expected = texts;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(Count(c, code), "3");
}

// POP3: the server closes the connection in the middle of a RETR, after the
// first bytes of the message (7: "From: r"). The library takes the reply as
// complete; it is a failed fetch, and the next run reads the whole message.
// The import logs in again after the cut (with USER and PASS here), and
// neither its hooks nor the trace see the password.
TEST(HostileMailbox, Pop3MessageCutBeforeItsEndIsFetchedAgain) {
    const std::vector<size_t> cuts = {7, 50000};
    auto users = MailboxUsers("cutpop", static_cast<int>(cuts.size()));
    for (size_t i = 0; i < cuts.size(); ++i) {
        SCOPED_TRACE(cuts[i]);
        const auto texts = DeliverSized(users[i], {100000, 100000, 100000});
        THostilePeer peer({"--user-pass", "pop3", "1110", "cut", "2", std::to_string(cuts[i])});
        RawConnection c(MailboxDatabase());
        const std::string code = ServerRecord(c, ServiceRow(c, "POP3", peer.Port()), users[i], "TLS=N");
        std::string written;
        THookMonitor monitor = [&](TObject*, bool writing, const void* buffer, int len) {
            if (writing && buffer) written.append(static_cast<const char*>(buffer), static_cast<size_t>(len));
        };
        {
            testsupport::TraceCapture cap(tlAll);
            ImportFromPOP3(c.tr.get(), code, 7, nullptr, monitor);
            EXPECT_TRUE(cap.Contains("Reconectar POP3")) << cap.Text();
            EXPECT_FALSE(cap.Contains(users[i] + "-pw"));
        }
        EXPECT_NE(written.find("RETR 3"), std::string::npos) << written;
        EXPECT_EQ(written.find(users[i] + "-pw"), std::string::npos) << written;
        const std::string failed = ExpectOneReadError(c, code, texts, "La conexión se cerró antes del final");
        ExpectReadWholeByDovecot(c, code, "POP3T", texts, failed);
    }
}

// The server drops the connection after an answer: the library finds it
// gone at the next command and logs in again by itself, with USER and PASS.
// The hooks see the length of those lines only.
TEST(HostileMailbox, Pop3LoginAnewByTheLibraryShowsNoPassword) {
    const std::string user = MailboxUser("droppop");
    THostilePeer peer({"--user-pass", "pop3", "1110", "drop-after", "NOOP"});
    TServerData sd("DROP", "127.0.0.1", std::to_string(peer.Port()), qvpTCP, user, user + "-pw", "TLS=N", "POP3",
                   qvxNone, "");
    std::string written;
    sd.OnSocketMonitor = [&](TObject*, bool writing, const void* buffer, int len) {
        if (writing && buffer) written.append(static_cast<const char*>(buffer), static_cast<size_t>(len));
    };
    TPOP3Send pop;
    // The login ends with a NOOP, after which the server goes.
    ASSERT_TRUE(ConnectPOP3(&sd, &pop));
    auto gone = [&] {
        curl_socket_t fd = CURL_SOCKET_BAD;
        curl_easy_getinfo(pop.Handle(), CURLINFO_ACTIVESOCKET, &fd);
        pollfd p{fd, POLLRDHUP, 0};
        return fd != CURL_SOCKET_BAD && poll(&p, 1, 0) > 0;
    };
    for (int i = 0; i < 1000 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(gone());
    written.clear();
    pop.Dialog.clear();
    std::string body;
    EXPECT_TRUE(pop.Command("STAT", body)) << pop.FullResult();
    EXPECT_NE(written.find("STAT"), std::string::npos) << written;
    EXPECT_EQ(written.find(user + "-pw"), std::string::npos) << written;
    EXPECT_EQ(written.find("USER"), std::string::npos) << written;
    // The library did log in again, on a connection of its own.
    bool secondLogin = false;
    for (const auto& l : pop.Dialog) secondLogin = secondLogin || l == ">PASS";
    EXPECT_TRUE(secondLogin);
    pop.Logout();
}

// A fetch answered with a reply that never ends, or with a literal whose size
// cannot be read or is over the message limit: that message's fetch fails,
// the import goes on with the next message over a new connection.
TEST(HostileMailbox, SpoiledFetchFailsThatMessageOnly) {
    struct Case {
        std::vector<std::string> peer;
        bool imap;
        const char* limit;  // ORVEL_MAIL_MAX_MESSAGE for the run through the peer
        const char* what;   // in the read error
    } cases[] = {
        {{"imap", "1143", "literal", "2", "99999999999999999999999"}, true, "",
         "Tamaño de literal no válido: {99999999999999999999999}"},
        {{"imap", "1143", "literal", "2", "1500000000"}, true, "",
         "El mensaje supera el tamaño máximo de 104857600 bytes (ORVEL_MAIL_MAX_MESSAGE): {1500000000}"},
        {{"pop3", "1110", "endless", "2"}, false, "1000000",
         "El mensaje supera el tamaño máximo de 1000000 bytes (ORVEL_MAIL_MAX_MESSAGE)"},
        {{"imap", "1143", "endless-line", "2"}, true, "", "Línea de respuesta demasiado larga"},
    };
    auto users = MailboxUsers("spoil", static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.what);
        const auto texts = DeliverSized(users[i], {5000, 5000, 5000});
        THostilePeer peer(k.peer);
        RawConnection c(MailboxDatabase());
        const std::string code =
            ServerRecord(c, ServiceRow(c, k.imap ? "IMAP" : "POP3", peer.Port()), users[i], "TLS=N");
        std::string failed;
        {
            std::unique_ptr<TEnvSetting> limit;
            if (*k.limit) limit = std::make_unique<TEnvSetting>("ORVEL_MAIL_MAX_MESSAGE", k.limit);
            testsupport::TraceCapture cap(tlTrace);
            Import(c, code);
            EXPECT_TRUE(cap.Contains(k.imap ? "Reconectar IMAP" : "Reconectar POP3")) << cap.Text();
            failed = ExpectOneReadError(c, code, texts, k.what);
        }
        ExpectReadWholeByDovecot(c, code, k.imap ? "IMAPT" : "POP3T", texts, failed);
    }
}

// A message over the limit on a normal server: a read-error row naming the
// limit, the other messages stored; read once the limit allows it.
TEST(HostileMailbox, MessageOverTheLimitIsReadOnceTheLimitAllowsIt) {
    auto users = MailboxUsers("limit", 2);
    for (const char* service : {"IMAPT", "POP3T"}) {
        SCOPED_TRACE(service);
        const std::string& user = users[service[0] == 'I' ? 0 : 1];
        const auto texts = DeliverSized(user, {300000, 5000, 5000});
        RawConnection c(MailboxDatabase());
        const std::string code = ServerRecord(c, service, user, "TLS=N");
        std::string failed;
        {
            TEnvSetting limit("ORVEL_MAIL_MAX_MESSAGE", "200000");
            Import(c, code);
            failed = ExpectOneReadError(c, code, texts,
                                        "El mensaje supera el tamaño máximo de 200000 bytes (ORVEL_MAIL_MAX_MESSAGE)");
        }
        ExpectReadWholeByDovecot(c, code, service, texts, failed);
    }
}

}  // namespace
