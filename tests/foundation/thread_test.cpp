// TThread: the end of Execute, and the moment an abandoned thread's object may
// be freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/classes.h"

namespace {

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
    return condition();
}

TEST(TThread, FinishedThenExited) {
    TGateThread t;
    t.Start();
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
    t->Abandon();
    t->Open = true;
    ASSERT_TRUE(WaitFor([&] { return t->Exited(); }));
    EXPECT_TRUE(t->Finished());
    t.reset();  // nothing of it is touched any more (the sanitizer build checks)
}

}  // namespace
