// The scope-exit guard and the variable restorer: the action runs on every
// way out unless released, and a failing action never escapes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/scopeexit.h"

namespace {

TEST(ScopeExit, RunsOnEveryWayOutUnlessReleased) {
    int runs = 0;
    {
        TScopeExit g([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    try {
        TScopeExit g([&] { ++runs; });
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(runs, 2);
    {
        TScopeExit g([&] { ++runs; });
        g.Release();
    }
    EXPECT_EQ(runs, 2);
    // A failing action is dropped, also while another exception unwinds.
    EXPECT_NO_THROW({ TScopeExit g([] { throw std::runtime_error("action"); }); });
    try {
        TScopeExit g([] { throw std::runtime_error("action"); });
        throw std::runtime_error("first");
    } catch (const std::runtime_error& e) { EXPECT_STREQ(e.what(), "first"); }
}

TEST(ScopeExit, RestoreGivesBackTheFormerValue) {
    bool flag = false;
    std::string text = "before";
    try {
        TRestoreOnExit f(flag, true);
        TRestoreOnExit t(text, std::string("during"));
        EXPECT_TRUE(flag);
        EXPECT_EQ(text, "during");
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {}
    EXPECT_FALSE(flag);
    EXPECT_EQ(text, "before");
}

}  // namespace
