// The program with test batch threads in place of the batch execution, for
// the batch-mode supervision tests. The thread's behaviour comes from
// ORVEL_TEST_THREAD (ends:<ms>, stops, ignores, never, sync:<count>); the
// length of one minute of -r and of one second of the stop waits from
// ORVEL_TEST_MINUTE_MS and ORVEL_TEST_SECOND_MS.
#include <cstdlib>
#include <string>

#include "tests/app/batchtestthreads.h"
#include "app/unitorvelservicesapp.h"

int main(int argc, char** argv) {
    using namespace apptest;
    TTestThreadSettings s;
    std::string kind = std::getenv("ORVEL_TEST_THREAD") ? std::getenv("ORVEL_TEST_THREAD") : "ends:200";
    std::string arg;
    if (size_t colon = kind.find(':'); colon != std::string::npos) {
        arg = kind.substr(colon + 1);
        kind.resize(colon);
    }
    if (kind == "ends") {
        s.Kind = TTestThreadKind::EndsAfter;
        if (!arg.empty()) s.DurationMs = std::stoi(arg);
    } else if (kind == "stops") {
        s.Kind = TTestThreadKind::StopsWhenAsked;
    } else if (kind == "ignores") {
        s.Kind = TTestThreadKind::IgnoresUntilDisconnected;
    } else if (kind == "never") {
        s.Kind = TTestThreadKind::NeverStops;
    } else if (kind == "sync") {
        s.Kind = TTestThreadKind::Synchronizes;
        if (!arg.empty()) s.Count = std::stoi(arg);
    }
    RegisterDBExecLoteThreadFactory(TestThreadFactory(s));
    auto unit = [](const char* name, uint64_t def) {
        const char* v = std::getenv(name);
        return v && *v ? std::stoull(v) : def;
    };
    return OrvelServicesMain(argc, argv, [&](TOrvelServices& app) {
        app.SetRunTimeUnitMs(unit("ORVEL_TEST_MINUTE_MS", 60000));
        app.SetStopWaitUnitMs(unit("ORVEL_TEST_SECOND_MS", 1000));
    });
}
