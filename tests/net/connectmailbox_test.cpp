/*
 * Logs in to a local dovecot over IMAP and POP3 and judges the result twice: by what the client
 * object reports and by the login lines dovecot writes. Mailbox builds the account data,
 * ConnectIMAP or ConnectPOP3 turns it into a live session on the given client, and further
 * commands then run on that session. The server log is shared and keeps growing, so a test either
 * notes the count of matching lines beforehand or uses a user name of its own. Trace captures are
 * opened before connecting, so that the login itself can be searched for passwords and tokens.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/trace.h"
#include "net/connections.h"
#include "net/mailclients.h"
#include "net/orveloauth2.h"
#include "net/serverdata.h"
#include "tests/net/netpeers.h"
#include "tests/support/testsupport.h"

namespace {

using namespace netpeers;

// The ports may be an empty string, in which case connecting fills in a default; the last POP3
// test relies on that.
std::unique_ptr<TServerData> Mailbox(const std::string& ports, const std::string& params, const std::string& user,
                                     const std::string& pw) {
    return std::make_unique<TServerData>("MBOX", "127.0.0.1", ports, qvpTCP, user, pw, params, "IMAP", qvxNone, "");
}

// The search resumes one byte after the start of a hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// dovecot writes its log through a process of its own: the line of a login
// that has happened may come a moment later.
size_t LoginLines(const std::string& what, size_t expected) {
    // Polls for up to 250 * 20 ms = 5 s and returns the last count seen, even if it falls short or
    // overshoots. Callers compare it for equality, so one login too many fails as well as a
    // missing one. An expected count of 0 is met at the first look, without waiting.
    size_t n = 0;
    for (int i = 0; i < 250; ++i) {
        n = Count(Log("dovecot.log"), what);
        if (n >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return n;
}

TEST(ConnectIMAP, PasswordLoginThenCommandsOnTheSameConnection) {
    for (const char* ports : {"1143", "1993"}) {
        SCOPED_TRACE(ports);
        // Earlier logins of the same user are already in the log, so the check further down is
        // relative to this count.
        size_t before = Count(Log("dovecot.log"), "imap-login: Info: Login: user=<luis>");
        testsupport::TraceCapture cap(tlAll);
        auto sd = Mailbox(ports, std::string(ports) == "1993" ? "SSL=S" : "TLS=S", "luis", "luis-pw");
        TVIMAPSend imap;
        ASSERT_TRUE(ConnectIMAP(sd.get(), &imap));
        EXPECT_TRUE(imap.AuthDone);
        EXPECT_TRUE(imap.FindCap("IMAP4rev1"));
        EXPECT_EQ(imap.Command("SELECT INBOX"), "OK");
        bool exists = false;
        // SELECT answers with untagged lines before its "OK"; they are looked up here, ahead of
        // the next command.
        for (const auto& l : imap.Lines) exists = exists || l == "* 1 EXISTS";
        EXPECT_TRUE(exists);
        EXPECT_EQ(imap.Command("NOOP"), "OK");
        imap.Logout();
        // Exactly one more login shows that SELECT and NOOP ran on the connection ConnectIMAP
        // opened. A reconnect would give before + 2.
        EXPECT_EQ(LoginLines("imap-login: Info: Login: user=<luis>", before + 1), before + 1);
        EXPECT_EQ(cap.Text().find("luis-pw"), std::string::npos);
        // Proves that the capture saw the login. Without it, the missing password above could just
        // mean an empty trace.
        EXPECT_NE(cap.Text().find("TVIMAPSend.Login..."), std::string::npos);
    }
    // For IMAP a wrong password makes the connect call itself return false, unlike ConnectSMTP,
    // which returns true and leaves AuthDone unset.
    auto bad = Mailbox("1143", "TLS=S", "luis", "wrong");
    TVIMAPSend imap;
    EXPECT_FALSE(ConnectIMAP(bad.get(), &imap));
    // Sent as it stands, this user name would end the login line and put a command of its own on
    // the next one. It is refused with an exception, not with a false result.
    auto crlf = Mailbox("1143", "TLS=S", "luis\r\nA1 LOGOUT", "x");
    TVIMAPSend i2;
    EXPECT_THROW(ConnectIMAP(crlf.get(), &i2), Exception);
}

TEST(ConnectIMAP, XOAuth2ValidStaleAndRefusedTokens) {
    // control is extra JSON for the token server, logins the number of login lines expected for
    // the user, and refreshed whether the stored token data must have changed.
    struct Case {
        const char* name;
        bool validToken;
        std::string control;
        bool ok;
        size_t logins;
        bool refreshed;
    } cases[] = {
        {"valid", true, "", true, 1, false},
        {"stale", false, R"("drop_refresh": true)", true, 1, true},
        {"refused", false, R"("refuse_new": true)", false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh id per case gives fresh user and token names, so the log can be counted from
        // zero here.
        std::string cid = UniqueClient(std::string("imap-") + c.name);
        std::string user = "u-" + cid, at = "at-" + cid, rt = "rt-" + cid;
        // The refresh token is granted in the three cases, the access token just in "valid". In
        // "stale" the first token is therefore unknown to the server and the login has to pass
        // through a refresh.
        Control(cid, "\"grant_refresh\": {\"" + rt + "\": \"" + user + "\"}" +
                         (c.validToken ? ", \"grant\": {\"" + at + "\": \"" + user + "\"}" : std::string()) +
                         (c.control.empty() ? "" : ", " + c.control));
        testsupport::TraceCapture cap(tlAll);
        auto sd = Mailbox("1143", "TLS=S", user, "");
        sd->SetOAuth2(StandInClient(
            R"({"access_token":")" + at + R"(","token_type":"Bearer","refresh_token":")" + rt + R"("})", cid));
        std::vector<std::string> debug;
        sd->OAuth2()->DebugOut = [&](TVDebugLevel, const std::string& m) { debug.push_back(m); };
        TVIMAPSend imap;
        EXPECT_EQ(ConnectIMAP(sd.get(), &imap), c.ok);
        EXPECT_EQ(LoginLines("Login: user=<" + user + ">, method=XOAUTH2", c.logins), c.logins);
        EXPECT_EQ(sd->OAuth2()->Modified, c.refreshed);
        if (c.ok) {
            EXPECT_EQ(imap.Command("SELECT INBOX"), "OK");
            imap.Logout();
        }
        if (c.refreshed) { EXPECT_EQ(sd->OAuth2()->GetRefreshToken(), rt); }
        // Trace and DebugOut are two separate outlets, so both are searched.
        std::string all = cap.Text();
        for (auto& d : debug) all += d + "\n";
        // Read after connecting, so it is the refreshed token if there was a refresh. The Base64
        // entry below is the XOAUTH2 answer holding that token, which a search for the plain token
        // would miss.
        std::string now = sd->OAuth2()->GetAccessTokenFromJson();
        for (const std::string& secret : {at, rt, std::string(ClientSecret), now,
                                          Base64Encode("user=" + user + "\x01" + "auth=Bearer " + now + "\x01\x01")})
            EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

// "T" switches STARTTLS on for SMTP only; dovecot's login line tells whether
// the session ran over TLS.
TEST(ConnectPOP3, StartTlsSwitchValues) {
    struct Case {
        const char* params;
        bool tls;
    } cases[] = {{"TLS=S", true}, {"TLS=1", true}, {"", true}, {"TLS=T", false}, {"TLS=N", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        std::string log = Log("dovecot.log");
        // Despite its name this counts tito's logins with and without TLS: the text searched for
        // stops at "mpid=", before the place where the line mentions TLS.
        size_t withTls =
            Count(log, "pop3-login: Info: Login: user=<tito>, method=PLAIN, rip=127.0.0.1, lip=127.0.0.1, mpid=");
        auto sd = Mailbox("1110", c.params, "tito", "tito-pw");
        TPOP3Send pop;
        ASSERT_TRUE(ConnectPOP3(sd.get(), &pop));
        pop.Logout();
        LoginLines("pop3-login: Info: Login: user=<tito>", 1);
        bool sawTls = false;
        for (int i = 0; i < 250; ++i) {
            std::string now = Log("dovecot.log");
            if (Count(now, "pop3-login: Info: Login: user=<tito>, method=PLAIN, rip=127.0.0.1, lip=127.0.0.1, mpid=") >
                withTls) {
                // The log only gains text at its end, so what lies past the old length is new. The
                // first login line found there belongs to this case.
                std::string tail = now.substr(log.size());
                size_t p = tail.find("pop3-login: Info: Login: user=<tito>");
                std::string line = tail.substr(p, tail.find('\n', p) - p);
                sawTls = line.find(", TLS,") != std::string::npos;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(sawTls, c.tls);
    }
}

TEST(ConnectPOP3, LoginThenListOnTheSameConnection) {
    for (const char* ports : {"1110", "1995"}) {
        SCOPED_TRACE(ports);
        size_t before = Count(Log("dovecot.log"), "pop3-login: Info: Login: user=<pepa>");
        auto sd = Mailbox(ports, std::string(ports) == "1995" ? "SSL=S" : "TLS=S", "pepa", "pepa-pw");
        TPOP3Send pop;
        ASSERT_TRUE(ConnectPOP3(sd.get(), &pop));
        std::string body;
        ASSERT_TRUE(pop.Command("LIST", body));
        // rfind with position 0 tests the beginning of the text: the body must open with the entry
        // of message 1.
        EXPECT_EQ(body.rfind("1 ", 0), 0u) << body;
        ASSERT_TRUE(pop.Command("RETR 1", body));
        EXPECT_NE(body.find("Subject: uno"), std::string::npos);
        pop.Logout();
        EXPECT_EQ(LoginLines("pop3-login: Info: Login: user=<pepa>", before + 1), before + 1);
    }
    auto bad = Mailbox("1110", "TLS=S", "pepa", "wrong");
    TPOP3Send pop;
    EXPECT_FALSE(ConnectPOP3(bad.get(), &pop));
    // With no port given, SSL=S selects 995 and writes it back to ServerPorts, even though the
    // connection then fails.
    auto empty = Mailbox("", "SSL=S", "pepa", "pepa-pw");
    empty->ServerNames = "127.0.0.1";
    TPOP3Send p2;
    p2.ConnectTimeoutMs = 2000;
    EXPECT_FALSE(ConnectPOP3(empty.get(), &p2));
    EXPECT_EQ(empty->ServerPorts, "995");
}

}  // namespace
