// ExecProgram with real child processes: arguments arrive verbatim (no shell),
// the working folder and folder prefixing, no descriptor reaches the child, the
// child is detached and reaped, and the trace line hides the password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/orvutils.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace {

// Waits up to five seconds for a file that a child writes (it writes a
// temporary name and renames it, so the file appears complete).
std::string WaitForFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        if (FileExists(path)) return ReadFileToString(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the child did not write " << path;
    return {};
}

Variant Args(const std::vector<std::string>& args) {
    std::vector<Variant> v(args.begin(), args.end());
    return Variant::ArrayOf(v);
}

std::string RealPath(const std::string& p) { return std::filesystem::canonical(p).string(); }

// Whether any process of the session is still listed (the session field of
// /proc/<pid>/stat comes four fields after the closing bracket of the name).
bool SessionHasProcesses(const std::string& sid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");  // a process may end meanwhile
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state, ppid, pgrp, session;
        if (fields >> state >> ppid >> pgrp >> session && session == sid && state != "Z") return true;
    }
    return false;
}

// A script for /bin/sh -c whose output file is $0: writes to $0.tmp, then
// renames it.
std::string Script(const std::string& body) { return "{ " + body + "; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0\""; }

}  // namespace

TEST(ExecProgram, ArgumentsArriveVerbatimAndRunNothing) {
    testsupport::TempDir dir("execprog");
    const std::string out = dir.File("args.txt");
    const std::string pwned = dir.File("PWNED");
    const std::vector<std::string> dangerous = {"$(touch " + pwned + ")",
                                                "`touch " + pwned + "`",
                                                "; touch " + pwned,
                                                "| touch " + pwned,
                                                "&& touch " + pwned,
                                                "a b",
                                                "",
                                                "\"q\" \\\"",
                                                "'s'",
                                                "*",
                                                "~",
                                                "$HOME",
                                                "line1\nline2",
                                                "back\\slash\\",
                                                "-p",
                                                "%PATH%"};
    // The child's session comes first: whatever an argument might have started
    // runs in it, so the session's end is the end of everything started.
    std::vector<std::string> params = {"-c", Script("cut -d' ' -f6 /proc/$$/stat; printf '<%s>\\n' \"$@\""), out};
    params.insert(params.end(), dangerous.begin(), dangerous.end());
    ASSERT_TRUE(ExecProgram("/bin/sh", "", Args(params), false, false));
    std::string expected;
    for (const auto& a : dangerous) expected += "<" + a + ">\n";
    const std::string written = WaitForFile(out);
    const size_t firstLine = written.find('\n');
    ASSERT_NE(firstLine, std::string::npos);
    EXPECT_EQ(written.substr(firstLine + 1), expected);
    const std::string sid = written.substr(0, firstLine);
    for (int i = 0; i < 500 && SessionHasProcesses(sid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(SessionHasProcesses(sid)) << "the child's session did not end";
    EXPECT_FALSE(FileExists(pwned)) << "an argument ran a command";
}

TEST(ExecProgram, BatchCommandLineKeepsItsEmptyArgument) {
    testsupport::TempDir dir("execprog");
    const std::string out = dir.File("count.txt");
    ASSERT_TRUE(ExecProgram("/bin/sh", "", Args({"-c", Script("echo $#"), out, "-e", "LOT1|20240301", "-u", ""}), false,
                            false));
    EXPECT_EQ(WaitForFile(out), "4\n");
}

TEST(ExecProgram, WorkingFolderAndFolderPrefixing) {
    testsupport::TempDir dir("execprog");
    // The working folder becomes the child's current folder.
    ASSERT_TRUE(ExecProgram("/bin/sh", dir.Path(), Args({"-c", Script("pwd"), "here.txt"}), false, false));
    EXPECT_EQ(WaitForFile(dir.File("here.txt")), RealPath(dir.Path()) + "\n");

    // A program without folder part is taken from the working folder when
    // prefixing is on, and looked up along PATH when it is off.
    const std::string prog = dir.File("prog.sh");
    WriteStringToFile(prog, "#!/bin/sh\n{ echo ran \"$@\"; } > ran.tmp && mv ran.tmp ran.txt\n");
    ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
    ASSERT_TRUE(ExecProgram("prog.sh", dir.Path(), Args({"x y"}), true, false));
    EXPECT_EQ(WaitForFile(dir.File("ran.txt")), "ran x y\n");
    EXPECT_FALSE(ExecProgram("prog.sh", dir.Path(), Args({}), false, false)) << "not on PATH";
    ASSERT_TRUE(ExecProgram("sh", dir.Path(), Args({"-c", Script("echo path"), "p.txt"}), false, false));
    EXPECT_EQ(WaitForFile(dir.File("p.txt")), "path\n");
}

TEST(ExecProgram, FailedStartsAreReportedByTheResult) {
    testsupport::TempDir dir("execprog");
    const std::string log = dir.File("t.log");
    SetTraceParams(tlTrace, log, ".old%", 0, false, false);
    EXPECT_FALSE(ExecProgram("/nonexistent/program", "", Args({}), false, false));
    EXPECT_FALSE(ExecProgram("/bin/sh", dir.File("no-such-folder"), Args({"-c", "true"}), false, false));
    EXPECT_FALSE(ExecProgram(dir.File("t.log"), "", Args({}), false, false)) << "not executable";
    EXPECT_FALSE(ExecProgram("", "", Args({}), false, false));
    SetTraceParams(tlNone, "", "", -1, false, false);
    const std::string text = ReadFileToString(log);
    EXPECT_NE(text.find("ExecProgram: no se puede arrancar /nonexistent/program: "), std::string::npos) << text;
}

TEST(ExecProgram, ChildInheritsNoDescriptorAndRunsInItsOwnSession) {
    testsupport::TempDir dir("execprog");
    // Descriptors opened without close-on-exec, as a library might leave them.
    const int leaked = ::open(dir.File("keep.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 57), 57);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_EQ(::fcntl(pipeFds[0], F_GETFD) & FD_CLOEXEC, 0);

    const std::string out = dir.File("fds.txt");
    ASSERT_TRUE(ExecProgram("/bin/sh", "",
                            // The shell's own standard streams are read before any
                            // redirection of its own.
                            Args({"-c",
                                  "L=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
                                  "ls /proc/self/fd > \"$0.tmp\"; echo \"$L\" >> \"$0.tmp\"; "
                                  "echo $$ $(cut -d' ' -f6 /proc/$$/stat) >> \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
                                  out}),
                            false, false));
    const std::string text = WaitForFile(out);
    ::close(pipeFds[1]);
    char byte;
    // The write end is closed here; were it open in the child, read would block.
    EXPECT_EQ(::read(pipeFds[0], &byte, 1), 0);
    ::close(pipeFds[0]);
    ::close(57);
    ::close(leaked);

    std::vector<std::string> lines;
    TStringList sl;
    sl.SetText(text);
    for (const auto& it : sl) lines.push_back(it.Str);
    ASSERT_EQ(lines.size(), 8u) << text;
    // ls sees the three standard streams and its own directory handle.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"0", "1", "2", "3"}))
        << text;
    for (int i = 4; i < 7; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], "/dev/null");
    // The shell leads a session of its own.
    const std::string& ids = lines[7];
    const size_t blank = ids.find(' ');
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(ids.substr(0, blank), ids.substr(blank + 1));
    EXPECT_NE(ids.substr(blank + 1), std::to_string(::getsid(0)));

    // Once it has ended the child is reaped: no zombie is left behind.
    const std::string proc = "/proc/" + ids.substr(0, blank);
    for (int i = 0; i < 500 && DirectoryExists(proc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(DirectoryExists(proc)) << "the ended child is still listed (a zombie)";
}

TEST(ExecProgram, TraceLineMasksThePassword) {
    testsupport::TempDir dir("execprog");
    const std::string log = dir.File("t.log");
    SetTraceParams(tlTrace, log, ".old%", 0, false, false);
    EXPECT_TRUE(ExecProgram("/bin/true", dir.Path(),
                            Args({"-d", "db", "-p", "s3cret", "-n", "ftp;u;ftppw;S", "--password=other1"}), false,
                            false));
    SetTraceParams(tlNone, "", "", -1, false, false);
    const std::string text = ReadFileToString(log);
    EXPECT_NE(text.find("ExecProgram(/bin/true, " + dir.Path() + "/, Array: [0, 6]"), std::string::npos) << text;
    EXPECT_NE(text.find("[3]: (String) *****"), std::string::npos) << text;
    EXPECT_NE(text.find("[5]: (String) ftp;u;*****;S"), std::string::npos) << text;
    for (const char* secret : {"s3cret", "ftppw", "other1"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}
