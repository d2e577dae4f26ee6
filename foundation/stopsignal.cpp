/*
 * Keeps the process's stop request in one atomic integer, where 0 means none, so loops can poll it
 * without a lock.
 */
#include "foundation/stopsignal.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> g_stopSignal{0};

}  // namespace

void RequestStop(int signalNumber) {
    int none = 0;
    // The exchange succeeds only from 0, so later signals are ignored; 0 is stored as SIGTERM
    // because it would read as no stop.
    g_stopSignal.compare_exchange_strong(none, signalNumber == 0 ? SIGTERM : signalNumber);
}

bool StopRequested() noexcept { return g_stopSignal.load(std::memory_order_relaxed) != 0; }

std::string StopSignalName() {
    switch (g_stopSignal.load()) {
        case 0:
            return {};
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "señal " + std::to_string(g_stopSignal.load());
    }
}

void ClearStopRequest() noexcept { g_stopSignal.store(0); }
