// The single-instance guard, within this process and against other processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "tests/app/apptestutil.h"
#include "foundation/sysutils.h"
#include "app/uniqueinstanceraw.h"

namespace {

using apptest::ChildProcess;
using apptest::ToolPath;

std::string UniqueName(const std::string& tag) { return testsupport::RunName("guardtest_" + tag); }

std::string SocketPath(const std::string& identifier) {
    return InstanceMarkerFolder() + "/" + InstanceSocketName(InstanceServerId(identifier)) + ".sock";
}

// Whether the kernel lists a bound socket of that marker name.
bool MarkerListed(const std::string& identifier) {
    std::string table = apptest::ReadFile("/proc/net/unix");
    return table.find(" " + SocketPath(identifier) + "\n") != std::string::npos;
}

// A program run as the user nobody.
std::vector<std::string> AsNobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return argv;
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

TEST(UniqueInstance, TheMarkersFolderIsTheUsersOwn) {
    InstanceAlreadyRunning(UniqueName("folder"), false, false);
    struct stat st;
    ASSERT_EQ(::lstat(InstanceMarkerFolder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder that is a link, or that belongs to another user, is refused.
    testsupport::TempDir dir("orvguard");
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string link = dir.File("link"), foreign = dir.File("foreign");
    ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.File("real").c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    for (const auto& [folder, reason] : {std::pair<std::string, std::string>{link, "es un enlace simbólico"},
                                         std::pair<std::string, std::string>{foreign, "su dueño es 65534"}}) {
        testsupport::ProcessResult r =
            testsupport::RunProcess({ToolPath("app_instance"), "hold", UniqueName("bad")}, "", true,
                                    {std::string(InstanceDirEnvVar) + "=" + folder});
        EXPECT_EQ(r.ExitCode, 3) << r.Output;
        EXPECT_NE(r.Output.find("La carpeta de las marcas de instancia " + folder + " no es segura: " + reason),
                  std::string::npos)
            << r.Output;
    }
    // A folder of our own that others may write is closed to them.
    const std::string open = dir.File("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    testsupport::ProcessResult r = testsupport::RunProcess({ToolPath("app_instance"), "probe", UniqueName("open")}, "",
                                                           true, {std::string(InstanceDirEnvVar) + "=" + open});
    EXPECT_EQ(r.Output, "free\n");
    ASSERT_EQ(::stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UniqueInstance, AnotherUserCanNeitherClaimNorFloodAMarker) {
    const std::string name = UniqueName("squat");
    // The user nobody binds the marker's old abstract name and tries our socket.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX); s.bind('\\0'+sys.argv[1]); s.listen(5)\n"
        "print('bound', flush=True)\n"
        "ok=0\n"
        "for i in range(500):\n"
        "    c=socket.socket(socket.AF_UNIX)\n"
        "    try:\n"
        "        c.connect(sys.argv[2]); c.send(b'x'); ok+=1\n"
        "    except OSError: pass\n"
        "    c.close()\n"
        "print('reached', ok, flush=True)\n"
        "sys.stdin.read()\n";
    ChildProcess holder({ToolPath("app_instance"), "hold", name});
    ASSERT_TRUE(holder.WaitForLine("held", 5000));
    ChildProcess squatter(AsNobody({"/usr/bin/python3", "-c", script, InstanceServerId(name), SocketPath(name)}));
    ASSERT_TRUE(squatter.WaitForLine("bound", 5000));
    std::string reached;
    ASSERT_TRUE(squatter.WaitForLine("reached", 10000, &reached));
    EXPECT_EQ(reached, "reached 0");
    // The holder still answers, and the first line it writes is our own message:
    // none of the squatter's connections reached it.
    testsupport::ProcessResult sent = testsupport::RunProcess({ToolPath("app_instance"), "send", name, "extra"});
    EXPECT_EQ(sent.Output, "running\n");
    std::string line;
    ASSERT_TRUE(holder.ReadLine(line, 5000));
    EXPECT_NE(line.find("(trace  , 65001): IPC message"), std::string::npos) << line;

    // A name squatted under its old abstract name is free for us.
    const std::string other = UniqueName("squat2");
    ChildProcess squatter2(AsNobody({"/usr/bin/python3", "-c", script, InstanceServerId(other), "/nonexistent"}));
    ASSERT_TRUE(squatter2.WaitForLine("bound", 5000));
    EXPECT_FALSE(InstanceAlreadyRunning(other, false, false));
    EXPECT_EQ(Probe(other), "free");
    ChildProcess claimant({ToolPath("app_instance"), "hold", other});
    EXPECT_TRUE(claimant.WaitForLine("held", 5000));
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
