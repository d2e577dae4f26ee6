// TThread: the end of Execute, and the moment an abandoned thread's object may
// be freed; work run within a time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/classes.h"

namespace {

// Execute spins until Open is set, so the test decides when the thread ends. A started thread
// whose gate stays shut never finishes.
class TGateThread : public TThread {
public:
    TGateThread() : TThread(true) {}
    std::atomic<bool> Open{false};

protected:
    void Execute() override {
        while (!Open.load()) std::this_thread::yield();
    }
};

bool WaitFor(const std::function<bool()>& condition) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    // The condition is asked once more after the loop, so one that comes true right at the
    // ten-second limit still counts. It must therefore bear repeated calls.
    return condition();
}

TEST(TThread, FinishedThenExited) {
    TGateThread t;
    t.Start();
    // The gate is still shut, so the limited wait has to give up. The unlimited wait below would
    // hang if Open were not set first.
    EXPECT_FALSE(t.WaitFor(1));
    EXPECT_FALSE(t.Finished());
    t.Open = true;
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    EXPECT_TRUE(t.Exited());
}

TEST(TThread, AnAbandonedThreadsObjectIsFreedOnceItExited) {
    auto t = std::make_unique<TGateThread>();
    t->Start();
    // The count covers more than this test's thread, so it is compared with its value before
    // Abandon.
    const int abandoned = AbandonedThreads();
    t->Abandon();
    EXPECT_EQ(AbandonedThreads(), abandoned + 1);
    t->Open = true;
    // Waits for Exited rather than Finished, since that is what permits freeing the object.
    ASSERT_TRUE(WaitFor([&] { return t->Exited(); }));
    EXPECT_TRUE(t->Finished());
    t.reset();  // nothing of it is touched any more (the sanitizer build checks)
}

TEST(RunWithin, WorkThatEndsInTimeAndWorkThatIsLeftRunning) {
    const int abandoned = AbandonedThreads();
    int result = 0;
    EXPECT_TRUE(RunWithin(5000, [&] { result = 42; }));
    EXPECT_EQ(result, 42);
    // An exception thrown by the work reaches the caller, and the thread does not count as
    // abandoned.
    EXPECT_THROW(RunWithin(5000, [] { throw Exception("fallo"); }), Exception);
    EXPECT_EQ(AbandonedThreads(), abandoned);

    // The work owns what it uses: it outlives the call.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto t0 = std::chrono::steady_clock::now();
    // The lambda copies both shared pointers, so the flags live on for the abandoned work. The
    // limit of 100 must take at least 0.1 seconds, yet return well before the gate opens.
    EXPECT_FALSE(RunWithin(100, [gate, ended] {
        while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *ended = true;
    }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(seconds, 0.1);
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(AbandonedThreads(), abandoned + 1);
    *gate = true;
    EXPECT_TRUE(WaitFor([&] { return ended->load(); }));
}

}  // namespace
