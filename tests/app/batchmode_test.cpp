// Batch mode: the supervision loop and the forced stop of a batch thread, with
// test threads in place of the batch execution.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "tests/app/apptestdb.h"
#include "tests/app/apptestutil.h"
#include "foundation/orvutilsbase.h"
#include "tests/app/batchtestthreads.h"
#include "tests/support/faultrelay.h"
#include "tests/support/firebirdturns.h"
#include "tests/support/testsupport.h"
#include "app/unitorvelservicesapp.h"
#include "dbservices/orvconnectlimit.h"

namespace {

using apptest::Query;
using apptest::QueryOne;
using apptest::TTestLoteThread;
using apptest::TTestThreadKind;
using apptest::TTestThreadSettings;
using testsupport::RunIsql;

// The database is created at the first call and then shared by the tests of this program, so tests
// that use QV_RESULTADO must empty it first.
const std::string& DB() {
    static std::string db =
        testsupport::CreateFixtureDatabase("app_batch", {"dbservices_base.sql", "app_scheduler.sql"});
    return db;
}

// An application object in batch mode for the code; its program lives in a
// scratch folder, where its trace file goes.
struct BatchApp {
    // Declared before app, so the folder object exists before the application and is destroyed
    // after it.
    testsupport::TempDir dir{"orvbatch"};
    std::string exe;
    TOrvelServices app;
    std::string code;
    std::string db;

    // The extra arguments go after the fixed ones, so a test can add options such as -r or -p
    // without rebuilding the command line.
    explicit BatchApp(const std::string& c, std::vector<std::string> extra = {}, std::string database = DB())
        : code(c), db(std::move(database)) {
        exe = dir.File("orvbatchtest");
        app.Params().SetExecutablePath(exe);
        std::vector<std::string> args = {exe, "-d", db, "-e", code + "|20240301", "-w"};
        args.insert(args.end(), extra.begin(), extra.end());
        app.SetArguments(args);
        app.SetStopWaitUnitMs(200);
        // One unit of run time lasts a second here, so -r 1 ends the run after about a second,
        // although the recorded message still speaks of minutes.
        app.SetRunTimeUnitMs(1000);
    }
    // The factory and the trace settings are global and would carry over into the next test. This
    // body runs before the members are destroyed, so tracing is switched off while the folder
    // object still exists.
    ~BatchApp() {
        RegisterDBExecLoteThreadFactory(nullptr);
        SetTraceParams(tlNone, "", ".old%", 5, false, false);
    }
    // Must match the name the application builds from program, database alias and lot code,
    // because tests that call Run() read the log from here.
    std::string LogFile() const { return dir.File("orvbatchtest_" + DatabaseAlias(db, true) + "_" + code + ".log"); }
    std::vector<std::string> Log() const { return apptest::Lines(apptest::ReadFile(LogFile())); }
    bool LogHas(const std::string& text) const { return apptest::ReadFile(LogFile()).find(text) != std::string::npos; }
    // Prepares the parse (and the trace) without running.
    void ParseOnly() {
        std::string error;
        // ASSERT_TRUE needs a function returning void, and it leaves only this helper, not the
        // test that called it.
        ASSERT_TRUE(app.Params().ParseCommandLine(app.Arguments(), error));
        ASSERT_EQ(error, "");
        // Tests that call StopBatchThread directly skip Run(), so the trace is directed to the log
        // file here.
        SetTraceParams(tlAll, LogFile(), ".old%", 5, true, true);
    }
};

// Index of the first log line containing text, -1 when none.
int LineOf(const std::vector<std::string>& log, const std::string& text) {
    // The first match wins, so a text that may occur several times must be counted in another way.
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

TEST(StopBatchThread, ThreadThatStopsInTime) {
    BatchApp b("STOP1");
    b.ParseOnly();
    TTestThreadSettings s;
    s.Kind = TTestThreadKind::StopsWhenAsked;
    std::unique_ptr<TDBExecLoteThreadBase> thread = std::make_unique<TTestLoteThread>(s);
    thread->Start();
    // The stop takes the pointer by reference and leaves it null, whether the thread was freed or,
    // as in a later test, given up.
    b.app.StopBatchThread(thread, 5);
    EXPECT_EQ(thread, nullptr);
    EXPECT_FALSE(b.app.AbandonedThread());
    EXPECT_TRUE(b.LogHas("...forzar parada de la hebra que ejecuta el lote STOP1..."));
    EXPECT_FALSE(b.LogHas("hebra liberada"));
    EXPECT_FALSE(b.LogHas("NO se puede parar"));

    // A thread that has already ended is only freed.
    s.Kind = TTestThreadKind::EndsAfter;
    s.DurationMs = 0;
    thread = std::make_unique<TTestLoteThread>(s);
    thread->Start();
    // Without this wait the stop could meet a thread still running and log a forced stop.
    ASSERT_TRUE(apptest::WaitUntil([&] { return !thread->IsRunning(); }, 5000));
    b.app.StopBatchThread(thread, 5);
    EXPECT_EQ(thread, nullptr);
    // The log still holds the line of the first stop, so a count of exactly one shows that the
    // second stop added none.
    int forced = 0;
    for (const auto& line : b.Log()) forced += line.find("forzar parada") != std::string::npos;
    EXPECT_EQ(forced, 1);
}

TEST(StopBatchThread, ThreadThatStopsOnlyWhenItsAttachmentIsDeleted) {
    // The removal connects with the run's credentials.
    BatchApp b("IGNORE1", {"-p", testsupport::FbPassword()});
    b.ParseOnly();
    TTestThreadSettings s;
    s.Kind = TTestThreadKind::IgnoresUntilDisconnected;
    s.DBName = DB();
    s.User = testsupport::FbUser();
    s.Password = testsupport::FbPassword();
    auto owned = std::make_unique<TTestLoteThread>(s);
    // The pointer to the derived class is kept to read AttachmentSeen once ownership has moved to
    // the base pointer. It must not be used after the stop, which frees the object.
    TTestLoteThread* t = owned.get();
    std::unique_ptr<TDBExecLoteThreadBase> thread = std::move(owned);
    thread->Start();
    // A value of zero or more shows that the thread has its connection; stopping earlier would
    // leave no attachment to delete.
    ASSERT_TRUE(apptest::WaitUntil([&] { return t->AttachmentSeen >= 0; }, 10000));
    const std::string id = std::to_string(t->AttachmentSeen.load());
    // Proves the attachment is there beforehand; otherwise the zero expected at the end would
    // prove nothing.
    EXPECT_EQ(QueryOne(DB(), "select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID = " + id), "1");
    b.app.StopBatchThread(thread, 5);
    EXPECT_EQ(thread, nullptr);
    EXPECT_TRUE(b.LogHas("...forzar parada de la hebra que ejecuta el lote IGNORE1..."));
    EXPECT_TRUE(b.LogHas("...hebra liberada."));
    EXPECT_FALSE(b.LogHas("NO se puede parar"));
    EXPECT_EQ(QueryOne(DB(), "select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID = " + id), "0");
}

TEST(StopBatchThread, ThreadThatNeverStopsIsLeftUnfreed) {
    BatchApp b("NEVER1");
    b.ParseOnly();
    TTestThreadSettings s;
    s.Kind = TTestThreadKind::NeverStops;
    auto owned = std::make_unique<TTestLoteThread>(s);
    TTestLoteThread* t = owned.get();
    std::unique_ptr<TDBExecLoteThreadBase> thread = std::move(owned);
    thread->Start();
    b.app.StopBatchThread(thread, 2);
    // Here null does not mean freed: the object lives on because its thread is still running, and
    // t remains the way to reach it.
    EXPECT_EQ(thread, nullptr);
    EXPECT_TRUE(b.app.AbandonedThread());
    EXPECT_TRUE(b.LogHas("...NO se puede parar, no se libera la hebra."));
    EXPECT_FALSE(b.LogHas("hebra liberada"));
    // Let it go and take it down ourselves.
    apptest::NeverStoppingReleased() = true;
    // The thread must have finished before its object is deleted below.
    ASSERT_TRUE(apptest::WaitUntil([&] { return t->Exited(); }, 5000));
    t->MarkAbandoned();
    delete t;
    // The flag is shared by the whole process, so it is put back for later threads of this kind.
    apptest::NeverStoppingReleased() = false;
}

TEST(BatchMode, RunsUntilTheThreadEnds) {
    BatchApp b("RUN1");
    TTestThreadSettings s;
    s.Kind = TTestThreadKind::EndsAfter;
    s.DurationMs = 1200;
    RegisterDBExecLoteThreadFactory(apptest::TestThreadFactory(s));
    EXPECT_EQ(b.app.Run(), 0);
    auto log = b.Log();
    const std::string db = DB();
    int start = LineOf(log, "(warning, 65001): ***** Starting orvbatchtest version 1.0.21997.0 *****");
    int cmd = LineOf(log, "(warning, 65001):   Línea de comando:" + b.exe + " -d " + db + " -e RUN1|20240301 -w");
    int inst = LineOf(log, "(warning, 65001):   Instancia:orvbatchtest_" + DatabaseAlias(DB(), true) + "_RUN1");
    int exec = LineOf(log, "(info   , 65001): Ejecutar el lote RUN1 en la bd " + db + "...");
    int done = LineOf(log, "(info   , 65001): ...lote RUN1 en la bd " + db + " ejecutado.");
    int end = LineOf(log, "(warning, 65001): ***** orvbatchtest terminado *****");
    // A missing line has index -1. Checking the first index against 0 and each later one against
    // its predecessor therefore proves both that all six lines exist and that they come in this
    // order.
    EXPECT_GE(start, 0);
    EXPECT_LT(start, cmd);
    EXPECT_LT(cmd, inst);
    EXPECT_LT(inst, exec);
    EXPECT_LT(exec, done);
    EXPECT_LT(done, end);
    EXPECT_EQ(LineOf(log, "forzar parada"), -1);
}

TEST(BatchMode, ThreadThatFailsWithoutClearingItsFlagEndsTheWait) {
    BatchApp b("FAIL1");
    TTestThreadSettings s;
    s.Kind = TTestThreadKind::FailsOnItsWayOut;
    RegisterDBExecLoteThreadFactory(apptest::TestThreadFactory(s));
    // The failure inside the thread does not change the outcome: the run returns 0 and logs the
    // normal closing line, with no forced stop.
    EXPECT_EQ(b.app.Run(), 0);
    EXPECT_TRUE(b.LogHas("...lote FAIL1 en la bd " + DB() + " ejecutado."));
    EXPECT_FALSE(b.LogHas("forzar parada"));
}

TEST(BatchMode, ServesSynchronisationRequestsAsTheyCome) {
    BatchApp b("SYNC1");
    TTestThreadSettings s;
    s.Kind = TTestThreadKind::Synchronizes;
    s.Count = 100;
    RegisterDBExecLoteThreadFactory(apptest::TestThreadFactory(s));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(b.app.Run(), 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(s.Served->load(), 100);
    // Equal to the total, so each of the 100 requests was served on the main thread and none on
    // the batch thread.
    EXPECT_EQ(s.ServedOnMain->load(), 100);
    // One request per 500 ms poll would need 50 s; served as they come it takes moments.
    EXPECT_LT(seconds, 10.0);
    EXPECT_TRUE(b.LogHas("...lote SYNC1 en la bd " + DB() + " ejecutado."));
}

// Runs batch mode, which the deadline ends, with a thread that stops when
// asked; the seconds it took.
double RunToTheDeadline(BatchApp& b) {
    TTestThreadSettings s;
    s.Kind = TTestThreadKind::StopsWhenAsked;
    RegisterDBExecLoteThreadFactory(apptest::TestThreadFactory(s));
    auto started = std::chrono::steady_clock::now();
    // A run ended by the deadline returns 1, unlike the 0 of a run whose thread ends by itself.
    EXPECT_EQ(b.app.Run(), 1);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

TEST(BatchMode, DeadlineStopsTheThreadAndRecordsTheResult) {
    // One row already has a result and the other is open. The final query expects only the open
    // one to become ERROR, and relies on ID growing in the order of insertion.
    RunIsql(DB(),
            "delete from QV_RESULTADO; insert into QV_RESULTADO (COD_LOTE, RESULTADO) values ('DEAD1', 'OK');"
            "insert into QV_RESULTADO (COD_LOTE) values ('DEAD1'); commit;");
    BatchApp b("DEAD1", {"-r", "1", "-p", testsupport::FbPassword()});
    EXPECT_GE(RunToTheDeadline(b), 1.0);
    auto log = b.Log();
    EXPECT_GE(LineOf(log, "...forzar parada de la hebra que ejecuta el lote DEAD1..."), 0);
    // The closing line of a normal run must be missing, since the thread was stopped and did not
    // finish its lot.
    EXPECT_EQ(LineOf(log, "...lote DEAD1 en la bd"), -1);
    EXPECT_GE(LineOf(log, "***** orvbatchtest terminado *****"), 0);
    EXPECT_EQ(Query(DB(), "select RESULTADO, DESCRIPCION from QV_RESULTADO where COD_LOTE = 'DEAD1' order by ID"),
              (std::vector<std::vector<std::string>>{
                  {"OK", "<null>"},
                  {"ERROR", "El lote DEAD1 se ha parado al superar su tiempo máximo de ejecución (1 minutos)."}}));
}

// The deadline's result row goes over a connection of its own. A server that
// takes that connection and then stops answering holds the end of the run for
// a bounded time only: the row is left for the scheduler's rule of hung runs.
TEST(BatchMode, ResultRowOfAServerThatStopsAnsweringIsLeftOpen) {
    RunIsql(DB(), "delete from QV_RESULTADO; insert into QV_RESULTADO (COD_LOTE) values ('DEAD2'); commit;");
    // Drops the host before the first colon, so that the relay can put its own address in front of
    // the path. Without a colon, npos + 1 wraps to 0 and the whole name is kept.
    const std::string path = DB().substr(DB().find(':') + 1);
    // Declared before the relay because the relay's condition refers to it and must not outlive
    // it.
    testsupport::TFirebirdTurns turns(path);
    testsupport::TFaultRelay relay(3050);
    // Freezes at the first request after an attach, so the connection itself succeeds and the
    // silence starts only when work is sent over it.
    relay.FreezeWhen([&](const testsupport::TFaultRelay::TTurn& t) {
        return turns.Attachment(t) > 0 && turns.FirstAfterAttach(t);
    });
    // A process-wide limit of one second, set before the run so that its connections use it, and
    // put back to 0 below.
    SetConnectTimeLimit(1);
    BatchApp b("DEAD2", {"-r", "1", "-p", testsupport::FbPassword()}, relay.DatabaseName(path));
    // One second of run time, then the lock wait and three connect limits.
    EXPECT_LT(RunToTheDeadline(b), 1 + 5 + 3 + 3.0);
    EXPECT_TRUE(b.LogHas("...el resultado del lote DEAD2 queda abierto para la regla de los lotes colgados: la base "
                         "de datos no contesta en 8 segundos."));
    // The server goes: the connection left behind fails and lets the lock go.
    relay.Cut();
    relay.Thaw();
    SetConnectTimeLimit(0);
    EXPECT_EQ(QueryOne(DB(), "select coalesce(RESULTADO, 'abierto') from QV_RESULTADO where COD_LOTE = 'DEAD2'"),
              "abierto");
}

}  // namespace
