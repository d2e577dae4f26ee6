/*
 * Connects to local SMTP servers through ConnectSMTP and checks the client's flags, the recorded
 * dialog and the servers' logs. The port picks the behaviour under test: 2525 offers STARTTLS,
 * 2526 does not, 2465 speaks TLS from the start and 2599 stays silent. Smtp describes the account,
 * ConnectSMTP opens and authenticates the session, and mail commands follow in the order MailFrom,
 * MailTo, MailData. Logs outlast a single test, so lookups use a unique subject or user, or begin
 * at a length noted earlier.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "net/connections.h"
#include "net/mailclients.h"
#include "net/orveloauth2.h"
#include "net/serverdata.h"
#include "tests/net/netpeers.h"
#include "tests/support/testsupport.h"

namespace {

using namespace netpeers;

std::unique_ptr<TServerData> Smtp(const std::string& hosts, const std::string& ports, const std::string& params,
                                  const std::string& user = "", const std::string& pw = "") {
    return std::make_unique<TServerData>("SMTP1", hosts, ports, qvpTCP, user, pw, params, "SMTP", qvxNone, "");
}

// Hits may overlap, since the search moves on by one byte; with no hit the result is 0.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(ConnectSMTP, StartTlsThenPlainLoginOnTheSameConnectionLater) {
    auto sd = Smtp("127.0.0.1", "2525", "TLS=S", "ana", "ana-pw");
    TVSMTPSend smtp;
    // Kept on the heap so that the capture can end in mid-test. Its text has to be copied out
    // before the reset.
    auto cap = std::make_unique<testsupport::TraceCapture>(tlAll);
    ASSERT_TRUE(ConnectSMTP(sd.get(), &smtp));
    std::string t = cap->Text();
    cap.reset();
    EXPECT_EQ(t.find("ana-pw"), std::string::npos);
    // AUTH PLAIN sends NUL, user, NUL, password in Base64. The length is given as 1 + 3 + 1 + 6 =
    // 11 because a C string would end at the first NUL.
    EXPECT_EQ(t.find(Base64Encode(std::string("\0ana\0ana-pw", 11))), std::string::npos);
    EXPECT_NE(t.find("##### Connect: "), std::string::npos);
    EXPECT_NE(t.find("<< 250-STARTTLS"), std::string::npos);
    EXPECT_NE(t.find(" bytes"), std::string::npos);
    EXPECT_TRUE(smtp.AuthDone);
    EXPECT_TRUE(smtp.ESMTP);
    EXPECT_TRUE(smtp.SizeFlag);
    EXPECT_EQ(smtp.MaxSize, 33554432);
    // Dialog entries begin with a direction mark, ">" for what the client sent. Index 0 is thus
    // the client's first command and index 1 what follows it. The count compares whole entries, so
    // "AUTH PLAIN" must stand there without its credentials.
    std::vector<std::string> said;
    for (const auto& l : smtp.Dialog)
        if (l[0] == '>') said.push_back(l.substr(1));
    ASSERT_GE(said.size(), 4u);
    EXPECT_EQ(said[1], "STARTTLS");
    EXPECT_EQ(std::count(said.begin(), said.end(), "AUTH PLAIN"), 1);
    // The logged-in connection serves the next command: no new greeting.
    smtp.Dialog.clear();
    EXPECT_EQ(smtp.Command("NOOP"), 250);
    ASSERT_FALSE(smtp.Dialog.empty());
    EXPECT_EQ(smtp.Dialog.front(), ">NOOP");
    // One entry for the command and one for its reply.
    EXPECT_EQ(smtp.Dialog.size(), 2u);
}

// What the mail sending does after the login: a message on the same connection.
TEST(ConnectSMTP, MessageOnTheLoggedInConnection) {
    auto sd = Smtp("127.0.0.1", "2525", "TLS=S", "ana", "ana-pw");
    TVSMTPSend smtp;
    ASSERT_TRUE(ConnectSMTP(sd.get(), &smtp));
    ASSERT_TRUE(smtp.AuthDone);
    // The run tag makes the subject unique, so the search in the server's mail file finds this
    // message and no other.
    std::string subject = "reuse " + testsupport::RunTag();
    std::string message = "From: a@example.com\r\nTo: b@example.com\r\nSubject: " + subject + "\r\n\r\nhola\r\n";
    smtp.Dialog.clear();
    ASSERT_TRUE(smtp.MailFrom("a@example.com", static_cast<int64_t>(message.size()), false))
        << smtp.Sock().LastErrorDesc;
    ASSERT_TRUE(smtp.MailTo("b@example.com"));
    ASSERT_TRUE(smtp.MailData(message));
    EXPECT_EQ(smtp.ResultCode(), 250);
    ASSERT_FALSE(smtp.Dialog.empty());
    // Dialog was cleared after the login, so MAIL FROM in front means that no greeting or login
    // was repeated.
    EXPECT_EQ(smtp.Dialog.front(), ">MAIL FROM:<a@example.com>");
    smtp.Logout();
    EXPECT_NE(Log("smtp-2525.mail").find("Subject: " + subject), std::string::npos);
}

// The message data goes out with its dots doubled, in pieces of the
// library's upload buffer (one trace line each at tlAll), whatever falls on
// a piece's edge.
TEST(ConnectSMTP, MessageDataGoesOutInPiecesOfTheUploadBuffer) {
    constexpr size_t kPiece = 64 * 1024;
    const std::string subject = "pieces " + testsupport::RunTag();
    // The leading dot is doubled too, which moves everything after it one byte further in the sent
    // text than in message.
    std::string message = ".From: a@example.com\r\nSubject: " + subject + "\r\n\r\n";
    // A doubled dot as the last byte of the first piece, one as the first of
    // the third, a line of one dot at the end.
    auto filler = [](size_t n, char c) {  // lines the server takes
        // Returns exactly n bytes: lines of 76 + 2 bytes, then an unfinished line with the rest.
        // For n = 200 that is two lines (156 bytes) and 44 characters.
        std::string f;
        while (f.size() + 78 <= n) f += std::string(76, c) + "\r\n";
        return f + std::string(n - f.size(), c);
    };
    // The text so far ends at kPiece - 5, or kPiece - 4 once the leading dot is doubled. CR and LF
    // then take kPiece - 4 and kPiece - 3, the two dots kPiece - 2 and kPiece - 1, and "a" opens
    // the second piece.
    message += filler(kPiece - 5 - message.size(), 'x') + "\r\n.a";
    // After "a" at kPiece the filler runs to 2 * kPiece - 4. CR and LF follow, so the pair of dots
    // lies at 2 * kPiece - 1 and 2 * kPiece, one on either side of the edge.
    message += filler(kPiece - 4, 'y') + "\r\n.b\r\n.";
    std::string stuffed;
    // Builds the expected bytes separately from the client: a dot is put before a line that starts
    // with one, and the last line gets the line end it lacks. The closing "." thus becomes "..",
    // and the terminator follows on its own line.
    for (size_t from = 0;;) {
        const size_t end = message.find("\r\n", from);
        const std::string line = message.substr(from, end == std::string::npos ? std::string::npos : end - from);
        stuffed += (line.rfind(".", 0) == 0 ? "." : "") + line + "\r\n";
        if (end == std::string::npos) break;
        from = end + 2;
    }
    stuffed += ".\r\n";
    // If the lengths above are changed, the dots leave the piece edges and the test would pass
    // without probing them. These two assertions stop it first.
    ASSERT_EQ(stuffed.substr(kPiece - 3, 4), "\n..a");
    ASSERT_EQ(stuffed.substr(2 * kPiece - 1, 3), "..b");

    auto sd = Smtp("127.0.0.1", "2525", "TLS=S", "ana", "ana-pw");
    TVSMTPSend smtp;
    ASSERT_TRUE(ConnectSMTP(sd.get(), &smtp));
    ASSERT_TRUE(smtp.MailFrom("a@example.com", static_cast<int64_t>(message.size()), false));
    ASSERT_TRUE(smtp.MailTo("b@example.com"));
    std::vector<std::string> writes;
    // Set after MailFrom and MailTo, so the list starts at DATA. The lambda refers to a local
    // vector, which is why the callback is cleared again before the session ends.
    smtp.OnData = [&writes](int direction, const std::string& data) {
        if (direction == 1) writes.push_back(data);
    };
    ASSERT_TRUE(smtp.MailData(message));
    smtp.OnData = nullptr;
    smtp.Logout();
    // DATA, two full pieces and a rest of 11 bytes: ".b", "..", and ".", with their line ends,
    // where the first dot is the second half of a doubled one.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0], "DATA\r\n");
    EXPECT_EQ(writes[1], stuffed.substr(0, kPiece));
    EXPECT_EQ(writes[2], stuffed.substr(kPiece, kPiece));
    EXPECT_EQ(writes[3], stuffed.substr(2 * kPiece));
    EXPECT_NE(Log("smtp-2525.mail").find("Subject: " + subject), std::string::npos);
}

// The hosts are tried in turn for one port before the next port: 2524 on both, then the unknown
// name, then 2525 on .2 and at last on .1. The unknown port name adds no line of this kind, hence
// three failures, and the repeated 2525 is not reached. Code 111 is "connection refused" on Linux.
TEST(ConnectSMTP, HostsAndPortsInOrderUntilOneAnswers) {
    testsupport::TraceCapture cap(tlWarning);
    auto sd = Smtp("127.0.0.2;127.0.0.1", "2524;smtp-unknown;2525;2525", "TLS=S");
    TVSMTPSend smtp;
    ASSERT_TRUE(ConnectSMTP(sd.get(), &smtp));
    std::string t = cap.Text();
    size_t a = t.find("No se puede conectar con 127.0.0.2 en el puerto 2524 (111): ");
    size_t b = t.find("No se puede conectar con 127.0.0.1 en el puerto 2524 (111): ");
    size_t c = t.find("No se puede conectar con 127.0.0.2 en el puerto 2525 (111): ");
    ASSERT_NE(a, std::string::npos) << t;
    ASSERT_NE(b, std::string::npos) << t;
    ASSERT_NE(c, std::string::npos) << t;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(Count(t, "No se puede conectar"), 3u);
    EXPECT_EQ(smtp.TargetHost, "127.0.0.1");
}

// An empty port list is filled in from the switches, 465 for SSL=S and 25 for TLS=N. ServerPorts
// keeps the value although the connection fails.
TEST(ConnectSMTP, DefaultPortsAndTlsSwitches) {
    auto sd = Smtp("127.0.0.1", "", "SSL=S");
    TVSMTPSend smtp;
    smtp.ConnectTimeoutMs = 2000;
    EXPECT_FALSE(ConnectSMTP(sd.get(), &smtp));
    EXPECT_EQ(sd->ServerPorts, "465");
    auto plain = Smtp("127.0.0.1", "", "TLS=N");
    EXPECT_FALSE(ConnectSMTP(plain.get(), &smtp));
    EXPECT_EQ(plain->ServerPorts, "25");

    auto implicit = Smtp("127.0.0.1", "2465", "SSL=S", "ana", "ana-pw");
    TVSMTPSend s2;
    ASSERT_TRUE(ConnectSMTP(implicit.get(), &s2));
    EXPECT_TRUE(s2.AuthDone);

    auto v12 = Smtp("127.0.0.1", "2525", "TLS=V1_2", "ana", "ana-pw");
    TVSMTPSend s3;
    ASSERT_TRUE(ConnectSMTP(v12.get(), &s3));
    EXPECT_EQ(s3.TLS.Version, CURL_SSLVERSION_TLSv1_2);

    auto bad = Smtp("127.0.0.1", "2525", "TLS=V3");
    TVSMTPSend s4;
    // FAIL returns from the test without throwing, so the handler below cannot swallow it.
    try {
        ConnectSMTP(bad.get(), &s4);
        FAIL();
    } catch (const Exception& e) { EXPECT_STREQ(e.what(), "Versión TLS desconocida: V3"); }
}

// Both attempts of a round go to the same port with the same login, so VERIFICAR_CERT=N alone
// makes the difference.
TEST(ConnectSMTP, CertificatesAreCheckedUnlessSwitchedOff) {
    for (int port : {SmtpOtherName, SmtpSelfSigned}) {
        auto sd = Smtp("127.0.0.1", std::to_string(port), "TLS=S", "ana", "ana-pw");
        TVSMTPSend smtp;
        EXPECT_FALSE(ConnectSMTP(sd.get(), &smtp)) << port;
        EXPECT_NE(smtp.Sock().LastError, 0);
        auto relaxed = Smtp("127.0.0.1", std::to_string(port), "TLS=S;VERIFICAR_CERT=N", "ana", "ana-pw");
        TVSMTPSend s2;
        EXPECT_TRUE(ConnectSMTP(relaxed.get(), &s2)) << port;
        EXPECT_TRUE(s2.AuthDone);
    }
}

TEST(ConnectSMTP, CredentialsNeverGoToAServerWithoutStartTls) {
    // What lies beyond this length in the log comes from the connection made next.
    size_t before = Log("smtp-2526.log").size();
    // With credentials and no TLS switch, STARTTLS becomes a requirement: the connection is given
    // up before an AUTH line is sent.
    auto sd = Smtp("127.0.0.1", "2526", "", "ana", "ana-pw");
    TVSMTPSend smtp;
    EXPECT_FALSE(ConnectSMTP(sd.get(), &smtp));
    EXPECT_EQ(Log("smtp-2526.log").substr(before).find("AUTH"), std::string::npos);
    // Without credentials STARTTLS stays "when offered".
    auto anon = Smtp("127.0.0.1", "2526", "TLS=S");
    TVSMTPSend s2;
    EXPECT_TRUE(ConnectSMTP(anon.get(), &s2));
    EXPECT_FALSE(s2.AuthDone);
    // Switched off explicitly, the login goes in the clear.
    auto clear = Smtp("127.0.0.1", "2526", "TLS=N", "ana", "ana-pw");
    TVSMTPSend s3;
    EXPECT_TRUE(ConnectSMTP(clear.get(), &s3));
    EXPECT_TRUE(s3.AuthDone);
}

TEST(ConnectSMTP, SilentPeerEndsByTheIdleTimeOut) {
    // The client reads the variable in its constructor, in seconds, and keeps milliseconds: "1"
    // becomes 1000. It has to be set before the object exists, and is removed at once so that
    // later clients keep their default.
    setenv("ORVEL_NET_IDLE_TIMEOUT", "1", 1);
    TVSMTPSend smtp;
    unsetenv("ORVEL_NET_IDLE_TIMEOUT");
    EXPECT_EQ(smtp.IdleTimeoutMs, 1000);
    auto sd = Smtp("127.0.0.1", "2599", "");
    EXPECT_FALSE(ConnectSMTP(sd.get(), &smtp));
    EXPECT_EQ(smtp.Sock().LastError, CURLE_OPERATION_TIMEDOUT);
}

TEST(ConnectSMTP, LineBreaksInCredentialsAreRefused) {
    auto sd = Smtp("127.0.0.1", "2525", "TLS=S", "ana\r\nRCPT TO:<x@y>", "pw");
    TVSMTPSend smtp;
    EXPECT_THROW(ConnectSMTP(sd.get(), &smtp), Exception);
    // The explicit length 3 keeps the NUL and the "w"; built from the plain literal, the password
    // would be just "p" and pass the check.
    auto pw = Smtp("127.0.0.1", "2525", "TLS=S", "ana", std::string("p\0w", 3));
    try {
        ConnectSMTP(pw.get(), &smtp);
        FAIL();
    } catch (const Exception& e) { EXPECT_STREQ(e.what(), "Valor no permitido (contiene CR, LF o NUL) en contraseña"); }
}

TEST(ConnectSMTP, WrongPasswordLeavesTheClientUnauthenticated) {
    auto sd = Smtp("127.0.0.1", "2525", "TLS=S", "ana", "wrong");
    TVSMTPSend smtp;
    // True means here that a session exists, not that the login worked. Callers have to look at
    // AuthDone as well.
    EXPECT_TRUE(ConnectSMTP(sd.get(), &smtp));
    EXPECT_FALSE(smtp.AuthDone);
}

// authLines counts the XOAUTH2 attempts the server sees. It is 2 when the first token is rejected
// and a refreshed one is tried, whether or not the second attempt succeeds.
struct XOAuthCase {
    const char* name;
    bool validToken;
    std::string control;
    bool authDone;
    size_t authLines;
    bool refreshed;
};

TEST(ConnectSMTP, XOAuth2ValidStaleAndRefusedTokens) {
    const XOAuthCase cases[] = {
        {"valid", true, "", true, 1, false},
        {"stale", false, R"("drop_refresh": true)", true, 2, true},
        {"refused", false, R"("refuse_new": true)", false, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cid = UniqueClient(c.name);
        std::string user = "u-" + cid, at = "at-" + cid, rt = "rt-" + cid;
        Control(cid, "\"grant_refresh\": {\"" + rt + "\": \"" + user + "\"}" +
                         (c.validToken ? ", \"grant\": {\"" + at + "\": \"" + user + "\"}" : std::string()) +
                         (c.control.empty() ? "" : ", " + c.control));
        testsupport::TraceCapture cap(tlAll);
        auto sd = Smtp("127.0.0.1", "2525", "TLS=S", user, "");
        sd->SetOAuth2(StandInClient(
            R"({"access_token":")" + at + R"(","token_type":"Bearer","refresh_token":")" + rt + R"("})", cid));
        TVSMTPSend smtp;
        // Holds for "refused" too: the session stays open and AuthDone carries the outcome.
        ASSERT_TRUE(ConnectSMTP(sd.get(), &smtp));
        EXPECT_EQ(smtp.Auth, sd->OAuth2());
        EXPECT_EQ(smtp.AuthDone, c.authDone);
        // The line end in the search text closes the user name, so a longer name with the same
        // beginning is not counted.
        EXPECT_EQ(Count(Log("smtp-2525.log"), "XOAUTH2 user=" + user + "\n"), c.authLines);
        EXPECT_EQ(sd->OAuth2()->Modified, c.refreshed);
        if (c.refreshed) {
            // The refresh answer had no refresh token (or a refused one): the stored one stays.
            EXPECT_EQ(sd->OAuth2()->GetRefreshToken(), rt);
            EXPECT_NE(sd->OAuth2()->GetAccessTokenFromJson(), at);
        }
        std::string t = cap.Text();
        // Taken after the connection, so that a token obtained by the refresh is also looked for
        // in the trace.
        std::string now = sd->OAuth2()->GetAccessTokenFromJson();
        for (const std::string& secret : {at, rt, std::string(ClientSecret), now,
                                          Base64Encode("user=" + user + "\x01" + "auth=Bearer " + now + "\x01\x01")})
            EXPECT_EQ(t.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
