// The exclusivity wait: which running exclusive batch makes this one wait.
#include <gtest/gtest.h>

#include <signal.h>

#include "foundation/orvutilsbase.h"
#include "tests/app/apptestutil.h"
#include "tests/batch/batchtestutil.h"

namespace {

using namespace batchtest;
using testsupport::RunIsql;

// otherRow is text because it is pasted into the insert; an empty string leaves the row out. trace
// may be null when the case has no line of its own to look for.
struct WaitCase {
    const char* title;
    bool ownRow;           // this batch has a batch-level result row (id 100)
    bool otherRunning;     // the exclusive batch's marker is held
    const char* otherRow;  // its batch-level row id, or "" for none
    bool waits;
    const char* trace;  // the line that says why
};

TEST(ExclusivityWait, FiveCases) {
    // This batch's row is 100 and the lower ID goes first: 90 makes it wait, 110 does not. A
    // running LB without a row also makes it wait. In the last case LB has the older row but no
    // running process, so a leftover row alone does not block. Without a row of its own, LA skips
    // the check even though LB runs.
    const WaitCase cases[] = {
        {"no own row never waits", false, true, "", false, nullptr},
        {"other without row", true, true, "", true, "El lote LB ya está corriendo, tenemos que esperar..."},
        {"other older", true, true, "90", true, "El lote LB tiene preferencia (90), tenemos que esperar..."},
        {"other newer", true, true, "110", false,
         "El lote LB también está corriendo y esperando, pero va detrás de nosotros"},
        {"other not running", true, false, "90", false, nullptr},
    };
    for (const auto& c : cases) {
        const std::string db = DB();
        ResetBatchTables(db);
        RunIsql(db, std::string("insert into QV_LOTE (CODIGO) values ('LA');"
                                "insert into QV_LOTE_EXCLUSIVO values ('LA', 'LB');") +
                        (c.ownRow ? "insert into QV_RESULTADO (ID, COD_LOTE) values (100, 'LA');" : "") +
                        (std::string(c.otherRow).empty() ? std::string()
                                                         : "insert into QV_RESULTADO (ID, COD_LOTE) values (" +
                                                               std::string(c.otherRow) + ", 'LB');") +
                        "commit;");
        auto params = BatchParams(db, "LA", "20240301");
        // The marker name has to be built exactly as the batch builds it, from the instance name,
        // the database alias and the batch code. With any other name the holder would go unnoticed
        // and the waiting cases would not wait.
        const std::string marker = params->InstanceBaseName() + "_" + DatabaseAlias(db, true) + "_LB";
        std::unique_ptr<apptest::ChildProcess> holder;
        if (c.otherRunning) {
            holder = std::make_unique<apptest::ChildProcess>(
                std::vector<std::string>{apptest::ToolPath("app_instance"), "hold", marker});
            // The thread may start only once the marker is really held; otherwise it could check
            // too early and find LB not running.
            ASSERT_TRUE(holder->WaitForLine("held", 5000)) << c.title;
        }
        testsupport::TraceCapture trace(tlTrace);
        auto rec = std::make_shared<TRecording>();
        TDBExecLoteThread thread(*params, std::make_unique<TRecordingDelivery>(rec));
        // Must be set before Start. The usual step between two checks is 20 seconds, far too long
        // for these cases.
        thread.SetWaitStepMs(50);
        thread.Start();
        if (c.waits) {
            // It waits while the other runs, and goes on once the other has ended.
            ASSERT_TRUE(apptest::WaitUntil(
                [&] { return trace.Contains("...lotes concurrentes funcionando, esperar..."); }, 10000))
                << c.title;
            EXPECT_FALSE(thread.Finished()) << c.title;
            // SIGKILL gives the holder no chance to tidy up, so this also shows that the end of
            // the process is enough to release the marker.
            holder->Kill(SIGKILL);
            holder->Wait();
        }
        // In the case of the newer row the holder is still alive here, so the thread has to finish
        // while LB keeps running.
        thread.WaitFor();
        EXPECT_FALSE(thread.RunFailed()) << c.title;
        if (c.trace != nullptr) { EXPECT_TRUE(trace.Contains(c.trace)) << c.title; }
        EXPECT_EQ(trace.Contains("...lotes concurrentes funcionando, esperar..."), c.waits) << c.title;
        // Cases that waited log this line too, once the holder is gone. It is absent only where
        // there is no own row, because the check is then left out.
        EXPECT_EQ(trace.Contains("...ningún lote concurrente funcionando, continuamos..."), c.ownRow) << c.title;
    }
}

// Terminating a waiting batch must cut its sleep short and must not count as a failed run.
TEST(ExclusivityWait, EndsEarlyWhenTerminated) {
    const std::string db = DB();
    ResetBatchTables(db);
    RunIsql(db,
            "insert into QV_LOTE (CODIGO) values ('LA'); insert into QV_LOTE_EXCLUSIVO values ('LA', 'LB');"
            "insert into QV_RESULTADO (ID, COD_LOTE) values (100, 'LA'); commit;");
    auto params = BatchParams(db, "LA", "20240301");
    apptest::ChildProcess holder({apptest::ToolPath("app_instance"), "hold",
                                  params->InstanceBaseName() + "_" + DatabaseAlias(db, true) + "_LB"});
    ASSERT_TRUE(holder.WaitForLine("held", 5000));
    testsupport::TraceCapture trace(tlTrace);
    auto rec = std::make_shared<TRecording>();
    TDBExecLoteThread thread(*params, std::make_unique<TRecordingDelivery>(rec));
    thread.Start();  // the full 20-second step
    // Terminate is called only after the trace shows that the wait has begun; earlier it would
    // test a stop before the check instead of during it.
    ASSERT_TRUE(apptest::WaitUntil([&] { return trace.Contains("ya está corriendo, tenemos que esperar"); }, 10000));
    thread.Terminate();
    // Five seconds is well below the 20-second step, so this passes only if the sleep is
    // interrupted and not slept out.
    EXPECT_TRUE(thread.WaitFor(5000));
    EXPECT_FALSE(thread.RunFailed());
    // The batch-level row is still there with no result, and no other row was added: the run ended
    // before it did any work.
    EXPECT_EQ(Query(db, "select ID, RESULTADO from QV_RESULTADO"), (Rows{{"100", "<null>"}}));
}

}  // namespace
