// Sending through an SMTP peer of this test alone that counts its connections
// (tests/net/smtpauthpeer.py): how many connections each kind of login costs,
// what the peer was told on them, and what arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/connections.h"
#include "net/mailclients.h"
#include "net/orveloauth2.h"
#include "net/orvsendemail.h"
#include "net/serverdata.h"
#include "tests/net/netpeers.h"
#include "tests/support/silentlistener.h"
#include "tests/support/smtpauthpeer.h"
#include "tests/support/testsupport.h"

namespace {

using Strings = std::vector<std::string>;

// The failure test spells this address out inside the expected text of its MAIL FROM case, so both
// must change together.
constexpr const char* kSender = "remitente@orvel.es";

// The peer starts on the first call and is then shared by the tests here. Its connection and
// message counts keep growing, which is why a test notes them before sending and compares
// differences.
testsupport::TSmtpAuthPeer& Peer() {
    static testsupport::TSmtpAuthPeer peer(netpeers::Dir() + "/certs");
    return peer;
}

// The port is text because it may name several ports joined by semicolons, as the failure test
// does with a refused port followed by a silent one.
std::unique_ptr<TServerData> Server(const std::string& port, const std::string& params, const std::string& user,
                                    const std::string& pw, const std::string& host = "127.0.0.1") {
    return std::make_unique<TServerData>("SMTPCOUNT", host, port, qvpTCP, user, pw, params, "SMTP", qvxNone, "");
}

// A message whose text has a line of one dot and whose attachment spans
// several pieces of the transfer.
TEmailEnvelope Message(const std::string& to) {
    std::string pdf = "%PDF-1.4\n";
    // 131 is odd, so 256 consecutive values of i give each byte value once: 0, 131, 6 and so on.
    // The attachment therefore holds zero bytes, CR, LF and bytes above 127, which a text-minded
    // transfer would damage.
    for (int i = 0; i < 150000; ++i) pdf += static_cast<char>((i * 131) % 256);
    TMemoryStream att(pdf);
    // The list points at a stream that dies when this function returns, so the envelope must be
    // fully built by then.
    TEmailStreamList list{{"factura.pdf", &att}};
    TEmailEnvelope env;
    std::string error;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not
    // compile in a function that returns an envelope. The lines "." and ".." in the text are there
    // because SMTP ends a message at a line of one dot.
    EXPECT_TRUE(PrepareEmailSMTP(error, env, "", "", kSender, to, "", "", "Factura", "Hola\r\n.\r\n..\r\nfin", "", "",
                                 "", &list, "", 1, 0, true, "", nullptr))
        << error;
    return env;
}

// The peer's commands without the EHLO argument (the client's own name).
Strings Said(const std::string& listener, int after) {
    Strings r;
    // rfind with position 0 is a prefix test: "EHLO somehost" becomes "EHLO", while other commands
    // are kept whole.
    for (std::string c : Peer().Commands(listener, after)) r.push_back(c.rfind("EHLO ", 0) == 0 ? "EHLO" : c);
    return r;
}

// Valid registers the access token as granted. Stale and Refused leave it out, so the first
// XOAUTH2 fails and a refresh follows; after it Stale is accepted, while Refused fails again and
// has to fall back on the password.
enum class TOAuth { None, Valid, Stale, Refused };

// An empty recipient asks the test to generate one. When a case takes two connections, the login
// list holds the dialogue of both, one after the other.
struct TLoginCase {
    const char* name;
    const char* listener;
    std::string params, user, pw;
    TOAuth oauth;
    int connections;
    Strings login;  // what the peer is told before MAIL FROM, every connection
    std::string to = "";
    std::string mailOptions = "";  // after SIZE
};

// Sends one message per case and checks three things: how many connections the peer gained, the
// exact commands given on them, and the message that arrived.
TEST(SmtpConnections, OneConnectionPerMessageUnlessTheServerDropsARefusal) {
    ASSERT_NE(Peer().Port("starttls"), 0) << "the counting SMTP peer did not start";
    const Strings tls = {"CONNECT", "EHLO", "STARTTLS", "EHLO"};
    // The first list is taken by value, so extending it leaves the shared STARTTLS opening
    // untouched for the next case.
    auto with = [](Strings a, const Strings& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const TLoginCase cases[] = {
        {"plain record, TLS=N", "plain", "TLS=N", "", "", TOAuth::None, 1, {"CONNECT", "EHLO"}},
        {"plain record, STARTTLS offered", "starttls", "", "", "", TOAuth::None, 1, tls},
        {"STARTTLS + PLAIN", "starttls", "TLS=S", "ana", "ana-pw", TOAuth::None, 1, with(tls, {"AUTH PLAIN"})},
        {"STARTTLS + LOGIN", "login", "", "ana", "ana-pw", TOAuth::None, 1, with(tls, {"AUTH LOGIN"})},
        {"STARTTLS + CRAM-MD5 first", "cram", "", "ana", "ana-pw", TOAuth::None, 1, with(tls, {"AUTH CRAM-MD5"})},
        {"CRAM-MD5 refused, PLAIN on the same connection", "cram", "", "luis", "luis-pw", TOAuth::None, 1,
         with(tls, {"AUTH CRAM-MD5", "AUTH PLAIN"})},
        {"CRAM-MD5 refused and the connection dropped, PLAIN on a new one", "dropping", "", "luis", "luis-pw",
         TOAuth::None, 2, with(with(tls, {"AUTH CRAM-MD5", "DROP"}), with(tls, {"AUTH PLAIN"}))},
        {"XOAUTH2", "starttls", "", "", "", TOAuth::Valid, 1, with(tls, {"AUTH XOAUTH2"})},
        {"XOAUTH2 refused, refreshed, accepted", "starttls", "", "", "", TOAuth::Stale, 1,
         with(tls, {"AUTH XOAUTH2", "AUTH XOAUTH2"})},
        {"XOAUTH2 refused twice, PLAIN next", "starttls", "", "ana", "ana-pw", TOAuth::Refused, 1,
         with(tls, {"AUTH XOAUTH2", "AUTH XOAUTH2", "AUTH PLAIN"})},
        {"internationalised recipient", "starttls", "", "ana", "ana-pw", TOAuth::None, 1, with(tls, {"AUTH PLAIN"}),
         "jos\xC3\xA9@correo-\xC3\xB1"
         "and\xC3\xBA.es",
         " SMTPUTF8"},
    };
    int n = 0;
    for (const TLoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter moves only for cases without a recipient of their own, so the generated
        // addresses run para-1, para-2 and so on without repeats.
        const std::string to = c.to.empty() ? "para-" + std::to_string(++n) + "@test.local" : c.to;
        auto server = Server(Peer().PortText(c.listener), c.params, c.user, c.pw);
        if (c.oauth != TOAuth::None) {
            // The tokens are built from this client id, which ties them to the case they were made
            // for.
            const std::string cid = netpeers::UniqueClient("count");
            // A case with a user keeps it for the token too, because the refused case must later
            // log in as ana with her password.
            const std::string user = c.user.empty() ? "u-" + cid : c.user, at = "at-" + cid, rt = "rt-" + cid;
            std::string fields = "\"grant_refresh\": {\"" + rt + "\": \"" + user + "\"}";
            if (c.oauth == TOAuth::Valid) fields += ", \"grant\": {\"" + at + "\": \"" + user + "\"}";
            if (c.oauth == TOAuth::Stale) fields += ", \"drop_refresh\": true";
            if (c.oauth == TOAuth::Refused) fields += ", \"refuse_new\": true";
            netpeers::Control(cid, fields);
            // Two of the OAuth cases build the server with an empty user, so the name the token
            // was granted to has to be set here.
            server->UserName = user;
            server->SetOAuth2(netpeers::StandInClient(
                R"({"access_token":")" + at + R"(","token_type":"Bearer","refresh_token":")" + rt + R"("})", cid));
        }
        // Both counts are taken just before sending. The connection count also tells Said where to
        // start reading, so commands from earlier cases on the same listener stay out.
        const int before = Peer().Connections(c.listener);
        const size_t received = Peer().Messages().size();
        const TEmailEnvelope env = Message(to);
        std::string error;
        ASSERT_TRUE(SendPreparedEmail(error, server.get(), env)) << error;
        EXPECT_EQ(Peer().Connections(c.listener) - before, c.connections);
        // The whole list is compared, so an additional command or a second attempt at MAIL FROM
        // fails the case. SIZE must equal the length of the built message.
        EXPECT_EQ(Said(c.listener, before), with(c.login, {"MAIL FROM:<" + std::string(kSender) + "> SIZE=" +
                                                               std::to_string(env.Message.size()) + c.mailOptions,
                                                           "RCPT TO:<" + to + ">", "DATA", "QUIT"}));
        // One refresh for a refused token.
        EXPECT_EQ(server->OAuth2() && server->OAuth2()->Modified,
                  c.oauth == TOAuth::Stale || c.oauth == TOAuth::Refused);
        // The bytes as built, the envelope as before.
        const Strings messages = Peer().Messages();
        // Fatal, because back() would otherwise compare the message of an earlier case.
        ASSERT_EQ(messages.size(), received + 1);
        EXPECT_EQ(messages.back(), "X-MailFrom: " + std::string(kSender) +
                                       " SIZE=" + std::to_string(env.Message.size()) + c.mailOptions +
                                       "\r\nX-RcptTo: " + to + "\r\n" + env.Message);
    }
}

// The login must leave a readable dialogue for the user, with the answers masked, and a trace in
// which the password cannot be found.
TEST(SmtpConnections, LoginDialogShowsTheRefusedStepWhileTheTraceKeepsTheSecrets) {
    ASSERT_NE(Peer().Port("cram"), 0) << "the counting SMTP peer did not start";
    struct TDialogCase {
        const char* listener;
        std::string user, pw;
        Strings dialog;  // from the first AUTH on
    } const cases[] = {
        {"cram",
         "luis",
         "luis-pw",
         {">AUTH CRAM-MD5", "334 *", ">*****", "535 5.7.8 Authentication credentials invalid", ">AUTH PLAIN",
          "235 2.7.0 Authentication successful"}},
        {"login", "ana", "ana-pw", {">AUTH LOGIN", "334 *", ">*****", "235 2.7.0 Authentication successful"}},
    };
    for (const TDialogCase& c : cases) {
        SCOPED_TRACE(c.listener);
        auto server = Server(Peer().PortText(c.listener), "", c.user, c.pw);
        TVSMTPSend smtp;
        // Capturing starts before the connection is made and ends as soon as the text has been
        // copied, so the checks below work on this login alone.
        auto trace = std::make_unique<testsupport::TraceCapture>(tlAll);
        ASSERT_TRUE(ConnectSMTP(server.get(), &smtp));
        const std::string t = trace->Text();
        trace.reset();
        EXPECT_TRUE(smtp.AuthDone);
        // The challenges are the server's (CRAM-MD5's changes every time).
        Strings dialog;
        // Copying starts at the first AUTH entry, which leaves out the greeting and the STARTTLS
        // steps. If there was no AUTH, the list stays empty and the comparison fails.
        for (auto it = std::find(smtp.Dialog.begin(), smtp.Dialog.end(), c.dialog.front()); it != smtp.Dialog.end();
             ++it)
            dialog.push_back(it->rfind("334 ", 0) == 0 ? "334 *" : *it);
        EXPECT_EQ(dialog, c.dialog);
        // The password is searched for as typed, in base64 as AUTH LOGIN sends it, and in the NUL
        // user NUL password form of AUTH PLAIN.
        for (const std::string& secret : {c.pw, Base64Encode(c.pw), Base64Encode('\0' + c.user + '\0' + c.pw)})
            EXPECT_EQ(t.find(secret), std::string::npos) << secret;
        // An empty trace would pass the search above, so this and the next check prove that the
        // exchange was really captured.
        EXPECT_NE(t.find(" bytes"), std::string::npos) << t;
        EXPECT_NE(t.find("<< 235 2.7.0"), std::string::npos) << t;
        smtp.Logout();
    }
}

// The default head is the one for a failed connection; the case that fails later, at MAIL FROM,
// brings its own.
struct TFailureCase {
    const char* name;
    std::string ports;
    std::string code;         // the number the text gives
    std::string description;  // a piece of the description
    std::string head = "No se puede conectar con el servidor 127.0.0.1";
};

// Each text is that of the last port's failure, whatever an earlier port gave.
TEST(SmtpConnections, FailureTextsGiveTheNumberAndDescriptionOfTheActualFailure) {
    ASSERT_NE(Peer().Port("toolong"), 0) << "the counting SMTP peer did not start";
    // Shortens the idle wait so that the silent server does not hold up the test. It is set before
    // the first send and removed at the end.
    setenv("ORVEL_NET_IDLE_TIMEOUT", "1", 1);
    testsupport::TSilentListener silent;
    const std::string closed = testsupport::ClosedPort(), quiet = std::to_string(silent.Port()),
                      tooLong = Peer().PortText("toolong");
    const TFailureCase cases[] = {
        {"refused connection", closed, "111", "Couldn't connect to server"},
        {"silent server", quiet, "28", "timeout"},
        {"silent server after a refused port", closed + ";" + quiet, "28", "timeout"},
        {"reply line that never ends", tooLong, "56", "Too large"},
        {"reply line that never ends after a refused port", closed + ";" + tooLong, "56", "Too large"},
        {"reply to MAIL FROM that never ends", Peer().PortText("flood"), "56",
         "Respuesta del servidor demasiado larga (m\xC3\xA1s de 307200 bytes)",
         "Fallo de env\xC3\xADo para el remitente remitente@orvel.es\r\nSMTP error:  (Code 0)"},
    };
    for (const TFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = Server(c.ports, "TLS=N", "", "");
        std::string error;
        EXPECT_FALSE(SendPreparedEmail(error, server.get(), Message("fallo@test.local")));
        const std::string head = c.head + "\r\nSocket error: ";
        ASSERT_EQ(error.rfind(head, 0), 0u) << error;
        // The last " (Code " is wanted: the head of the MAIL FROM case already contains "(Code
        // 0)", and a forward search would stop there.
        const size_t open = error.rfind(" (Code ");
        ASSERT_NE(open, std::string::npos) << error;
        // " (Code " is 7 characters long, so the number starts at open + 7 and runs up to the
        // bracket: " (Code 111)" gives "111".
        EXPECT_EQ(error.substr(open + 7, error.find(')', open) - open - 7), c.code) << error;
        EXPECT_NE(error.substr(head.size(), open - head.size()).find(c.description), std::string::npos) << error;
        // The cases with two ports expect 1 as well: moving on to the next port is not counted as
        // another attempt.
        EXPECT_TRUE(EndsStr("\r\nIntentos: 1", error)) << error;
    }
    unsetenv("ORVEL_NET_IDLE_TIMEOUT");
}

}  // namespace
