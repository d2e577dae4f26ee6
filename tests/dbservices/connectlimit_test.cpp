// The connect time limit of the connection set-up and the run's memory of
// servers that failed on the network, against peers that refuse, that accept
// and never answer, and the real test server.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "dbservices/orvconnection.h"
#include "dbservices/orvconnectlimit.h"
#include "dbservices/orvdb.h"
#include "foundation/stopsignal.h"
#include "tests/dbservices/dbtestutil.h"
#include "tests/support/silentlistener.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measured with the steady clock, so a change of the system time during a test does not disturb
// the limits checked.
double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A loopback port on which nothing listens.
int ClosedPort() { return std::stoi(testsupport::ClosedPort()); }

// The time limit, the remembered failures and the stop request belong to the whole process. They
// are reset before and after each test, or a server that failed in one would be refused without a
// try in the next.
class ConnectLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearNetworkFailures();
        ClearStopRequest();
        // Two seconds keep the test with the silent server short and still leave room to tell a
        // wait from an immediate refusal.
        SetConnectTimeLimit(2);
    }
    void TearDown() override {
        // Zero removes the set value, so later tests fall back to the environment or the default.
        SetConnectTimeLimit(0);
        ClearNetworkFailures();
        ClearStopRequest();
    }
    // Turns the outcome into one text. A call that raises nothing gives "<no error>", so a missing
    // exception shows up as a plain difference between strings.
    static std::string Message(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) { return ExceptionMessage(e); }
        return "<no error>";
    }
};

TEST_F(ConnectLimitTest, SettingAndDefault) {
    SetConnectTimeLimit(0);
    EXPECT_EQ(DefaultConnectTimeout, 15);
    // The default can be checked only where the environment variable is not set, since a value
    // there takes its place.
    if (GetEnvironmentVariable(ConnectTimeoutEnvVar).empty()) { EXPECT_EQ(ConnectTimeLimit(), 15); }
    SetConnectTimeLimit(7);
    EXPECT_EQ(ConnectTimeLimit(), 7);
}

// The memory goes by server and port, not by database: a.fdb fails on the network, and b.fdb on
// the same port is then refused with the first message repeated inside the new one.
TEST_F(ConnectLimitTest, RefusedServerIsRememberedForTheRun) {
    const int port = ClosedPort();
    const std::string name = "127.0.0.1/" + std::to_string(port) + ":/datos/a.fdb";
    const std::string first = Message([&] { CheckServerReachable(name); });
    EXPECT_EQ(first, "No se puede conectar con el servidor 127.0.0.1 (puerto " + std::to_string(port) +
                         "): " + SysErrorMessage(ECONNREFUSED) + ".");
    // Another database of the same server: not tried again.
    const std::string second = Message([&] { CheckServerReachable("127.0.0.1/" + std::to_string(port) + ":/b.fdb"); });
    EXPECT_EQ(second, "El servidor 127.0.0.1 (puerto " + std::to_string(port) +
                          ") ha fallado en la red en esta ejecución; no se intenta de nuevo: " + first);
    // The real server is another server.
    EXPECT_NO_THROW(CheckServerReachable(ConnectionName(dbtest::BaseDatabase())));
}

TEST_F(ConnectLimitTest, ServerThatAcceptsAndNeverAnswersCostsTheLimitOnce) {
    // The listener accepts connections but never replies, so a check of the port alone succeeds
    // and the wait falls on the attach.
    testsupport::TSilentListener silent;
    auto t0 = Clock::now();
    const std::string msg = Message([&] {
        TOrvDB db(silent.DatabaseName("/datos/a.fdb"), "SYSDBA", "", testsupport::FbPassword(), "", true, false);
    });
    const double first = SecondsSince(t0);
    EXPECT_NE(msg, "<no error>");
    // The lower bound shows that the limit of 2 seconds was really waited out. The upper one
    // leaves 3 seconds for a slow machine but would not fit a second full wait on top of such a
    // delay.
    EXPECT_GE(first, 1.5);
    EXPECT_LT(first, 2 + 3.0) << msg;
    const int accepted = silent.Accepted();
    EXPECT_LE(accepted, 2) << "the TCP check and the server-information attach only";

    t0 = Clock::now();
    const std::string again = Message([&] {
        TOrvDB db(silent.DatabaseName("/datos/b.fdb"), "SYSDBA", "", testsupport::FbPassword(), "", true, false);
    });
    EXPECT_LT(SecondsSince(t0), 0.5);
    EXPECT_NE(again.find("ha fallado en la red en esta ejecución; no se intenta de nuevo"), std::string::npos) << again;
    // No new connection reached the listener, so the quick answer came from the memory and not
    // from a faster failure.
    EXPECT_EQ(silent.Accepted(), accepted);
}

// The stop is asked for before the connection is tried, so the call has to notice it at once and
// not after the 2 seconds. The listener sees no connection at all.
TEST_F(ConnectLimitTest, StopAskedEndsTheWait) {
    testsupport::TSilentListener silent;
    RequestStop(SIGTERM);
    auto t0 = Clock::now();
    EXPECT_EQ(Message([&] { CheckServerReachable(silent.DatabaseName("/a.fdb")); }),
              "Conexión con el servidor 127.0.0.1 interrumpida por la señal SIGTERM.");
    EXPECT_LT(SecondsSince(t0), 0.5);
    EXPECT_EQ(silent.Accepted(), 0);
}

}  // namespace
