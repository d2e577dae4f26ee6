// Trace lines per second, with one writer thread and with eight, as the
// program sets the log up (file, daily check, thread id). Reference: a plain
// write(2) loop of lines of the same length on a file kept open.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/classes.h"
#include "foundation/sysutils.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const std::string kMessage = "...TOrvelServicesLote.EjecutarLote(LOTE_0001): tarea 3 de 7, destinatario 42 OK";

// Lines per second of `threads` writers, each writing `perThread` lines.
template <class WriteLine>
double Run(int threads, int perThread, WriteLine write) {
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) write();
        });
    for (auto& th : pool) th.join();
    return threads * perThread / Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    int total = argc > 1 ? std::atoi(argv[1]) : 200000;
    testsupport::TempDir dir("orvel-bench-trace");
    std::string log = dir.File("bench.log");
    std::string ref = dir.File("reference.log");

    // The reference line: the same head and message as a trace line.
    std::string line =
        fmt::format("{:016X} 2024/03/01 09:15:02.117 (info   , 65001): {}\r\n", GetCurrentThreadId(), kMessage);
    int fd = ::open(ref.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    auto plainWrite = [&] {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    };
    SetTraceParams(tlInfo, log, ".old%", 5, true, true);
    auto traceLine = [] { Trace(tlInfo, kMessage); };

    std::printf("trace benchmark: %d lines per run, %zu bytes a line\n", total, line.size());
    for (int threads : {1, 8}) {
        // One warm-up round each, then the measured one.
        Run(threads, total / threads / 10, traceLine);
        Run(threads, total / threads / 10, plainWrite);
        double traceRate = Run(threads, total / threads, traceLine);
        double refRate = Run(threads, total / threads, plainWrite);
        std::printf("%d thread%s: Trace %.0f lines/s, write(2) on an open file %.0f lines/s, ratio %.3f\n", threads,
                    threads == 1 ? " " : "s", traceRate, refRate, traceRate / refRate);
    }
    ::close(fd);
    SetTraceParams(tlNone, "", "", -1, false, false);
    return 0;
}
