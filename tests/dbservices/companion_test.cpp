#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cstdlib>
#include <unistd.h>

#include <thread>

#include "tests/support/companionstandin.h"
#include "tests/dbservices/dbtestutil.h"
#include "foundation/orvcrypt.h"
#include "dbservices/orvdbutils.h"

using testsupport::TCompanionStandIn;

namespace {

// Points the client at a stand-in (short waits) for the life of the object.
class ClientSettings {
public:
    // The old settings are read before the new ones are set, so the destructor can restore them.
    // One reply wait serves both TestDB and AskOrvelSec, so a test need not know which limit
    // applies.
    explicit ClientSettings(const std::string& port, int replyWaitMs = 2000, int connectMs = 2000) {
        saved_ = GetCompanionServiceSettings();
        TCompanionServiceSettings s;
        s.Port = port;
        s.LockReplyWaitMs = replyWaitMs;
        s.UsersDBReplyWaitMs = replyWaitMs;
        s.ConnectTimeoutMs = connectMs;
        SetCompanionServiceSettings(s);
    }
    ~ClientSettings() { SetCompanionServiceSettings(saved_); }

private:
    TCompanionServiceSettings saved_;
};

TEST(CompanionService, DefaultSettingsAreTheServices) {
    TCompanionServiceSettings s;
    EXPECT_EQ(s.Port, "15000");
    EXPECT_EQ(s.LockReplyWaitMs, 10000);
    EXPECT_EQ(s.UsersDBReplyWaitMs, 3000);
}

TEST(TestDB, RequestBytes) {
    TCompanionStandIn standIn;
    ClientSettings settings(standIn.PortText());
    standIn.SetReply("OK;");
    // The request names the file without its folder, its first three characters and its extension:
    // qvxempresa.fdb becomes empresa. A port is added only when the connection string gives one,
    // and the backslashes and drive letter of a Windows path are handled too.
    struct Case {
        const char* db;
        const char* raw;
    } cases[] = {
        {"localhost:/data/qvxempresa.fdb", "LOCK:empresa\r\n"},
        {"localhost/3051:/data/qvxempresa.fdb", "LOCK:empresa;3051\r\n"},
        {"localhost:C:\\db\\abcempresa.gdb", "LOCK:empresa\r\n"},
        {"localhost:/data/qvxnoext", "LOCK:noext\r\n"},
    };
    for (const auto& c : cases) {
        standIn.ClearRequests();
        EXPECT_EQ(TestDB(c.db, "", ""), 0) << c.db;
        // An assertion and not an expectation, because the first request is indexed right after
        // it.
        ASSERT_TRUE(standIn.WaitForRequests(1, 2000)) << c.db;
        auto reqs = standIn.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].Raw, c.raw) << c.db;
        EXPECT_TRUE(reqs[0].Cipher.empty());
    }
}

TEST(TestDB, UserAndPasswordSendCipherBytes) {
    TCompanionStandIn standIn;
    ClientSettings settings(standIn.PortText());
    standIn.SetReply("OK;");
    // The key has to be set before the call, since the client enciphers with it and the check
    // below deciphers with the same text.
    SetCompanionKeyText("Clave-01");
    dbtest::TraceCapture trace(tlAll);
    EXPECT_EQ(TestDB("localhost:/data/qvxempresa.fdb", "PEPE", "0123456789"), 0);
    ASSERT_TRUE(standIn.WaitForRequests(1, 2000));
    auto req = standIn.Requests().at(0);
    // The 16 counts cipher bytes and not password characters: the ten characters are filled with
    // zeros to 16.
    EXPECT_EQ(req.Line, "LOCK:empresa;PEPE;16");
    ASSERT_EQ(req.Cipher.size(), 16u);
    // The cipher follows the line end directly and has no terminator of its own, so the count in
    // the line is what marks its length.
    EXPECT_EQ(req.Raw, "LOCK:empresa;PEPE;16\r\n" + req.Cipher);
    // The service deciphers the password followed by the zero fill.
    EXPECT_EQ(TCompanionStandIn::DecipherPassword(req.Cipher, CompanionKeyText()),
              std::string("0123456789\0\0\0\0\0\0", 16));
    // The cipher bytes never reach the trace.
    EXPECT_EQ(trace.Text().find(req.Cipher), std::string::npos);
    EXPECT_TRUE(trace.Contains("TestDB enviar string 'LOCK:empresa;PEPE;16'"));

    // A user without password sends no count and no cipher.
    standIn.ClearRequests();
    EXPECT_EQ(TestDB("localhost/3051:/data/qvxempresa.fdb", "PEPE", ""), 0);
    ASSERT_TRUE(standIn.WaitForRequests(1, 2000));
    EXPECT_EQ(standIn.Requests().at(0).Raw, "LOCK:empresa;3051;PEPE\r\n");

    // Without the key setting no password goes out: the question is not asked.
    ::unsetenv(CompanionKeyVariable);
    // Both sources of the key are cleared, the environment variable and the text set above.
    ResetCompanionKeyText();
    standIn.ClearRequests();
    // This reply would give -2, so the result 1 shows that it was never received.
    standIn.SetReply("MTO;");
    EXPECT_EQ(TestDB("localhost:/data/qvxempresa.fdb", "PEPE", "0123456789"), 1);
    EXPECT_TRUE(trace.Contains("TestDB Exception: "));
}

// A reply counts only up to its semicolon. MAL; gives -1, text after LIBRE; is ignored, and MTO
// without a semicolon before the close gives 1 and not -2. An empty or missing answer also gives
// 1.
TEST(TestDB, RepliesMapToResults) {
    TCompanionStandIn standIn;
    // The short wait of 700 ms lets the silent case end well inside the 2500 ms allowed below.
    ClientSettings settings(standIn.PortText(), 700);
    struct Case {
        TCompanionStandIn::TMode mode;
        const char* bytes;
        int expected;
    } cases[] = {
        {TCompanionStandIn::TMode::Reply, "MTO;", -2},
        {TCompanionStandIn::TMode::Reply, "MAL;", -1},
        {TCompanionStandIn::TMode::Reply, ";", 1},
        {TCompanionStandIn::TMode::Reply, "OK;", 0},
        {TCompanionStandIn::TMode::Reply, "LIBRE;trailing", 0},
        {TCompanionStandIn::TMode::Silence, "", 1},
        {TCompanionStandIn::TMode::CloseWithoutReply, "MTO", 1},
        {TCompanionStandIn::TMode::CloseWithoutReply, "", 1},
    };
    for (const auto& c : cases) {
        standIn.SetMode(c.mode, c.bytes);
        uint64_t t0 = GetTickCount64();
        EXPECT_EQ(TestDB("localhost:/data/qvxempresa.fdb", "", ""), c.expected) << c.bytes;
        // Silence waits the reply limit; nothing waits much longer.
        EXPECT_LT(GetTickCount64() - t0, 2500u) << c.bytes;
    }
}

TEST(TestDB, ShortKeyMakesNoConnection) {
    TCompanionStandIn standIn;
    ClientSettings settings(standIn.PortText());
    standIn.SetReply("MTO;");
    // Without its first three characters abcde leaves only de, which is too short to ask about.
    EXPECT_EQ(TestDB("localhost:/data/abcde.fdb", "", ""), 1);
    EXPECT_FALSE(standIn.WaitForRequests(1, 300));
}

TEST(TestDB, NothingListening) {
    std::string freePort;
    {
        // Takes a port and gives it up at the end of the block, which leaves a number where
        // nothing listens.
        TCompanionStandIn gone;
        freePort = gone.PortText();
    }
    ClientSettings settings(freePort);
    dbtest::TraceCapture trace(tlAll);
    EXPECT_EQ(TestDB("localhost:/data/qvxempresa.fdb", "", ""), 1);
    EXPECT_EQ(trace.Count("TestDB: no se puede conectar con el servidor localhost"), 1u);
}

TEST(TestDB, ConnectTimeIsBounded) {
    // A listener whose accept queue is full drops further connection attempts,
    // so a connect hangs as it does towards an unreachable host.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 0), 0);
    // The port was left at zero for the kernel to choose, so it has to be read back before
    // anything can connect.
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // More connections than a backlog of 0 can hold, and non-blocking, so that the test itself
    // does not hang on those left waiting.
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(f);
    }
    // Full once the queue holds more completed handshakes than its backlog; the
    // kernel reports both for a listening socket.
    auto queueFull = [lfd] {
        tcp_info info{};
        socklen_t n = sizeof info;
        return ::getsockopt(lfd, IPPROTO_TCP, TCP_INFO, &info, &n) == 0 && info.tcpi_unacked > info.tcpi_sacked;
    };
    // Handshakes finish in their own time, so the queue is polled, but for ten seconds at most.
    const uint64_t giveUp = GetTickCount64() + 10000;
    while (!queueFull() && GetTickCount64() < giveUp) std::this_thread::yield();
    ASSERT_TRUE(queueFull()) << "the accept queue did not fill";
    // The reply wait is 10 s and the connect limit 500 ms, so a return within 3 s can only come
    // from the connect limit.
    ClientSettings settings(std::to_string(ntohs(addr.sin_port)), 10000, 500);
    uint64_t t0 = GetTickCount64();
    EXPECT_EQ(TestDB("127.0.0.1:/data/qvxempresa.fdb", "", ""), 1);
    uint64_t elapsed = GetTickCount64() - t0;
    // The lower bound rules out a connection refused at once, which would also give 1.
    EXPECT_GE(elapsed, 400u);
    EXPECT_LT(elapsed, 3000u);
    // The fillers stay open until here because they are what keeps the queue full.
    for (int f : fillers) ::close(f);
    ::close(lfd);
}

TEST(AskOrvelSec, Replies) {
    TCompanionStandIn standIn;
    ClientSettings settings(standIn.PortText(), 700);
    // Without a port in the connection string gds_db stands in for it, both in the request and in
    // the returned name. ERROR, silence and a path cut off before its semicolon all leave the name
    // empty.
    struct Case {
        const char* db;
        TCompanionStandIn::TMode mode;
        const char* reply;
        const char* line;
        const char* usersDB;
    } cases[] = {
        {"localhost:/data/a.fdb", TCompanionStandIn::TMode::Reply, "/var/db/users.fdb;", "ORVEL_SEC:gds_db",
         "localhost/gds_db:/var/db/users.fdb"},
        {"localhost/3051:/data/a.fdb", TCompanionStandIn::TMode::Reply, "/u.fdb;", "ORVEL_SEC:3051",
         "localhost/3051:/u.fdb"},
        {"localhost:/data/a.fdb", TCompanionStandIn::TMode::Reply, "ERROR;", "ORVEL_SEC:gds_db", ""},
        {"localhost:/data/a.fdb", TCompanionStandIn::TMode::Silence, "", "ORVEL_SEC:gds_db", ""},
        {"localhost:/data/a.fdb", TCompanionStandIn::TMode::CloseWithoutReply, "/u.fdb", "ORVEL_SEC:gds_db", ""},
    };
    for (const auto& c : cases) {
        standIn.ClearRequests();
        standIn.SetMode(c.mode, c.reply);
        // Filled beforehand, so an empty result shows that the call cleared it.
        std::string usersDB = "x";
        // True means that the service was reached, not that it gave a path, so it holds for the
        // silent case as well.
        EXPECT_TRUE(AskOrvelSec(c.db, usersDB)) << c.reply;
        EXPECT_EQ(usersDB, c.usersDB) << c.reply;
        ASSERT_TRUE(standIn.WaitForRequests(1, 2000));
        EXPECT_EQ(standIn.Requests().at(0).Raw, std::string(c.line) + "\r\n");
    }
}

TEST(AskOrvelSec, NoServiceGivesFalse) {
    std::string freePort;
    {
        TCompanionStandIn gone;
        freePort = gone.PortText();
    }
    ClientSettings settings(freePort);
    std::string usersDB = "x";
    // Only a failed connection gives false, and the name is cleared then too.
    EXPECT_FALSE(AskOrvelSec("localhost:/data/a.fdb", usersDB));
    EXPECT_EQ(usersDB, "");
}

}  // namespace
