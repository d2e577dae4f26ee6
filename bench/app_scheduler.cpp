// A scheduler pass over 10,000 candidate batches that are not due (planned for
// tomorrow), against fetching the same rows from QV_SEL_LOTES_EJEC with isql-fb.
// Both connect, read every row and disconnect; the pass also checks each
// batch's marker and records its heartbeat.
#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/testsupport.h"
#include "foundation/trace.h"
#include "app/unitorvelserviceslote.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 10000;
constexpr int kRounds = 5;

// Measures on the steady clock, so a change of the system time during a run cannot distort the
// result.
double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
    std::string db = testsupport::CreateFixtureDatabase("bench_sched", {"dbservices_base.sql", "app_scheduler.sql"});
    // Inserts ids 0 to 9999; id 42 gets the code LOT000042. TODAY cast to a timestamp is midnight,
    // so one day more puts each plan at the start of tomorrow. The terminator is switched to ^
    // because the block holds semicolons of its own, and the commit makes the rows visible to the
    // connections measured below.
    testsupport::RunIsql(db,
                         "set term ^ ;\n"
                         "execute block as declare i integer = 0; begin\n"
                         "  while (i < " +
                             std::to_string(kRows) +
                             ") do begin\n"
                             "    insert into TEST_LOTES_EJEC values (:i, 'LOT' || lpad(:i, 6, '0'), 'N',\n"
                             "      dateadd(1 day to cast('TODAY' as timestamp)), null);\n"
                             "    i = i + 1;\n"
                             "  end\n"
                             "end^\n"
                             "set term ; ^\ncommit;");

    TOrvelServicesParams params;
    params.SetExecutablePath("/opt/orvel/orvbenchsched");
    std::string error;
    params.ParseCommandLine({"/opt/orvel/orvbenchsched", "-d", db, "-p", testsupport::FbPassword(), "-i"}, error);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Trace output goes to /dev/null, so writing a log file adds nothing to the measured time.
    SetTraceParams(tlWarning, "/dev/null", "", -1, false, false);

    int started = 0;
    auto pass = [&] {
        // A new object for each pass puts its construction and destruction inside the measured
        // time, and no state held in it reaches the next pass.
        TOrvelServicesLote lote(params);
        // Stands in for launching a process: a batch taken as due would only be counted and
        // reported as started. The counter runs on over the warm-up and all rounds.
        lote.SetProcessStarter([&](const std::string&, const std::vector<std::string>&, const std::string&) {
            ++started;
            return true;
        });
        lote.Execute();
    };
    pass();  // warm-up
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) pass();
    // The mean of the rounds, not the best: 5 rounds in 2.5 s give 0.5 s a pass, printed as 500.0
    // ms and 20000 rows/s.
    double schedulerSeconds = Seconds(t0) / kRounds;

    auto isql = [&] {
        testsupport::RunProcess(
            {"isql-fb", "-q", "-user", testsupport::FbUser(), "-password", testsupport::FbPassword(), db},
            "set heading off;\nselect * from QV_SEL_LOTES_EJEC(null, null, null);\n");
    };
    // An untimed first run, so that both contenders are measured warm.
    isql();
    t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) isql();
    double isqlSeconds = Seconds(t0) / kRounds;

    std::printf("scheduler pass, %d candidates not due: %8.1f ms  (%9.0f rows/s)\n", kRows, schedulerSeconds * 1000,
                kRows / schedulerSeconds);
    std::printf("reference: isql-fb fetching the rows:  %8.1f ms  (%9.0f rows/s)\n", isqlSeconds * 1000,
                kRows / isqlSeconds);
    // Above 1 the scheduler is the faster: 0.2 s for isql against 0.1 s for a pass prints 2.00.
    std::printf("ratio (isql time / scheduler time): %.2f\n", isqlSeconds / schedulerSeconds);
    if (started != 0) std::printf("unexpected: %d batches started\n", started);
    testsupport::DropDatabase(db);
    return 0;
}
