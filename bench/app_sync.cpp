// Latency of a main-thread synchronisation request as batch mode serves them:
// a worker thread hands small steps to the main thread with TThread::Synchronize
// while the main thread runs the supervision loop (serve, wait up to 500 ms,
// poll). Reference: the same loop serving only once per 500 ms sleep.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundation/classes.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double meanUs = 0, p50Us = 0, p99Us = 0, maxUs = 0;
};

Result Summarise(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    Result r;
    for (double v : us) r.meanUs += v;
    r.meanUs /= static_cast<double>(us.size());
    r.p50Us = us[us.size() / 2];
    r.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    r.maxUs = us.back();
    return r;
}

class Requester : public TThread {
public:
    Requester(int count, int pauseUs) : TThread(true), count_(count), pauseUs_(pauseUs) {}
    std::vector<double> latencies;
    std::atomic<bool> done{false};

protected:
    void Execute() override {
        latencies.reserve(count_);
        for (int i = 0; i < count_; ++i) {
            auto t0 = Clock::now();
            TThread::Synchronize([] {});
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (pauseUs_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs_));
        }
        done = true;
    }

private:
    int count_;
    int pauseUs_;
};

Result Run(bool wakeOnRequest, int count, int pauseUs) {
    Requester worker(count, pauseUs);
    worker.Start();
    while (!worker.done) {
        if (wakeOnRequest) {
            CheckSynchronize(500);
        } else {
            CheckSynchronize(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    worker.WaitFor();
    return Summarise(worker.latencies);
}

void Print(const char* name, const Result& r) {
    std::printf("%-34s mean %10.1f us  p50 %10.1f us  p99 %10.1f us  max %10.1f us\n", name, r.meanUs, r.p50Us, r.p99Us,
                r.maxUs);
}

}  // namespace

int main() {
    // Requests spaced out like the report steps of a batch (the main loop idles
    // between them), and back to back.
    Result spaced = Run(true, 2000, 200);
    Result burst = Run(true, 20000, 0);
    Result reference = Run(false, 12, 137000);
    Print("wake on request, spaced (2000)", spaced);
    Print("wake on request, back to back", burst);
    Print("reference: serve every 500 ms (12)", reference);
    std::printf("ratio (reference mean / spaced mean): %.0f\n", reference.meanUs / spaced.meanUs);
    return 0;
}
