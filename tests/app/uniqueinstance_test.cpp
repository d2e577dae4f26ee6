// The single-instance guard, within this process and against other processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "tests/app/apptestutil.h"
#include "foundation/sysutils.h"
#include "app/uniqueinstanceraw.h"

namespace {

using apptest::ChildProcess;
using apptest::ToolPath;

std::string UniqueName(const std::string& tag) { return "guardtest_" + tag + "_" + std::to_string(::getpid()); }

// Whether the kernel lists an abstract socket of that marker name.
bool MarkerListed(const std::string& identifier) {
    std::string table = apptest::ReadFile("/proc/net/unix");
    return table.find("@" + InstanceSocketName(InstanceServerId(identifier)) + "\n") != std::string::npos;
}

std::string Probe(const std::string& name) {
    testsupport::ProcessResult r = testsupport::RunProcess({ToolPath("app_instance"), "probe", name});
    return apptest::Lines(r.Output).empty() ? "" : apptest::Lines(r.Output)[0];
}

TEST(UniqueInstance, Names) {
    EXPECT_EQ(InstanceServerId("orvelservicespdf_ventas_LOT7"), "tuniqueinstance_orvelservicespdf_ventas_LOT7");
    EXPECT_EQ(InstanceServerId(""), "tuniqueinstance_" + ExtractFileName(ExecutablePath()));

    std::string shortName = InstanceServerId("x");
    EXPECT_EQ(InstanceSocketName(shortName), shortName);
    std::string fits = std::string(MaxInstanceSocketName, 'a');
    EXPECT_EQ(InstanceSocketName(fits), fits);
    std::string longA = InstanceServerId(std::string(150, 'b') + "_A");
    std::string longB = InstanceServerId(std::string(150, 'b') + "_B");
    EXPECT_EQ(InstanceSocketName(longA).size(), MaxInstanceSocketName);
    EXPECT_EQ(InstanceSocketName(longA), InstanceSocketName(longA));
    EXPECT_NE(InstanceSocketName(longA), InstanceSocketName(longB));
    EXPECT_EQ(InstanceSocketName(longA).substr(0, 40), longA.substr(0, 40));
}

TEST(UniqueInstance, QueryLeavesNothingBehind) {
    std::string name = UniqueName("query");
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(InstanceAlreadyRunning(name, false, false));
    EXPECT_FALSE(MarkerListed(name));
    EXPECT_FALSE(InstanceHeldByThisProcess(name));
    EXPECT_EQ(Probe(name), "free");
}

TEST(UniqueInstance, ClaimInThisProcess) {
    std::string name = UniqueName("claim");
    EXPECT_FALSE(InstanceAlreadyRunning(name, false, true));
    EXPECT_TRUE(InstanceHeldByThisProcess(name));
    EXPECT_TRUE(MarkerListed(name));
    // Our own marker is no other process; asking again keeps it.
    EXPECT_FALSE(InstanceAlreadyRunning(name, false, true));
    EXPECT_FALSE(InstanceAlreadyRunning(name, false, false));
    EXPECT_EQ(Probe(name), "running");
    // Another process cannot claim it.
    testsupport::ProcessResult r = testsupport::RunProcess({ToolPath("app_instance"), "hold", name});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Output, "taken\n");
    // An over-long name works the same way.
    std::string longName = UniqueName(std::string(120, 'z'));
    EXPECT_FALSE(InstanceAlreadyRunning(longName, false, true));
    EXPECT_EQ(Probe(longName), "running");
}

TEST(UniqueInstance, HeldByAnotherProcessUntilKilled) {
    std::string name = UniqueName("other");
    // A refused question leaves its socket for the next one, which must still see the holder.
    EXPECT_FALSE(InstanceAlreadyRunning(name, false, false));
    ChildProcess holder({ToolPath("app_instance"), "hold", name});
    ASSERT_TRUE(holder.WaitForLine("held", 5000));
    EXPECT_TRUE(InstanceAlreadyRunning(name, false, false));
    // Asking with the claim switched on neither claims nor fails.
    EXPECT_TRUE(InstanceAlreadyRunning(name, false, true));
    EXPECT_FALSE(InstanceHeldByThisProcess(name));

    // A message reaches the holder's trace; a probe leaves no line there.
    EXPECT_EQ(Probe(name), "running");
    testsupport::ProcessResult sent = testsupport::RunProcess({ToolPath("app_instance"), "send", name, "extra"});
    EXPECT_EQ(sent.Output, "running\n");
    std::string line;
    ASSERT_TRUE(holder.ReadLine(line, 5000));
    EXPECT_NE(line.find("(trace  , 65001): IPC message"), std::string::npos) << line;
    EXPECT_FALSE(holder.ReadLine(line, 300)) << line;

    // SIGKILL: the kernel releases the name at once.
    holder.Kill(SIGKILL);
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    EXPECT_FALSE(InstanceAlreadyRunning(name, false, false));
    EXPECT_FALSE(MarkerListed(name));
    ChildProcess next({ToolPath("app_instance"), "hold", name});
    EXPECT_TRUE(next.WaitForLine("held", 5000));
}

TEST(UniqueInstance, SimultaneousClaimantsOneWins) {
    std::string name = UniqueName("race");
    std::vector<std::unique_ptr<ChildProcess>> claimants;
    for (int i = 0; i < 8; ++i)
        claimants.push_back(
            std::make_unique<ChildProcess>(std::vector<std::string>{ToolPath("app_instance"), "hold", name}));
    int held = 0, taken = 0;
    for (auto& c : claimants) {
        std::string line;
        ASSERT_TRUE(c->ReadLine(line, 5000));
        if (line == "held") ++held;
        if (line == "taken") ++taken;
    }
    EXPECT_EQ(held, 1);
    EXPECT_EQ(taken, 7);
}

}  // namespace
