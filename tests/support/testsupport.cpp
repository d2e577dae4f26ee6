/*
 * Gives tests a temporary directory, a captured trace, names of their own, and child processes
 * with their output. Databases are built on top of these: CreateFixtureDatabase composes a path
 * from the run's tag, records it, and feeds SQL to isql-fb through RunProcess. The record is
 * shared by the process; DropDatabase takes entries out, and an exit handler drops what is left.
 * Failures of isql-fb are reported as gtest failures that do not stop the test, except when
 * dropping, where they are ignored.
 */
#include "tests/support/testsupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/codepage.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* p = ::mkdtemp(buf.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on file system errors, which a destructor must not let
    // out.
    fs::remove_all(path_, ec);
}

TraceCapture::TraceCapture(int level) : dir_("orvtrace"), file_(dir_.File("trace.log")) {
    SetTraceParams(static_cast<TTraceLevel>(level), file_, ".old%", -1, false, false);
    SetTraceLevel(static_cast<TTraceLevel>(level));
}

TraceCapture::~TraceCapture() {
    // The trace has to let go of the file name before dir_ is destroyed after this body and takes
    // the folder with it.
    SetTraceLevel(tlNone);
    SetTraceParams(tlNone, "", ".old%", 5, false, false);
}

std::string TraceCapture::Text() const { return FileExists(file_) ? ReadFileToString(file_) : std::string(); }

size_t TraceCapture::Count(const std::string& s) const {
    std::string t = Text();
    size_t n = 0;
    // Advancing by one counts overlapping hits too: "aa" occurs twice in "aaa".
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
}

static std::string Env(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : def;
}

std::string FbPassword() { return Env("ORVEL_FB_PASSWORD", "masterkey"); }
std::string FbUser() { return "SYSDBA"; }
std::string FbHost() { return "localhost"; }
std::string FbDatabaseDir() { return Env("ORVEL_FB_DBDIR", "/tmp/orvel-fbtest"); }
std::string SourceDir() { return ORVEL_SOURCE_DIR; }

// Appends whole patterns, then cuts: "ab" with n = 5 grows to 6 characters and ends as "ababa".
// The pattern must not be empty when n is above 0, or the loop would not end.
std::string FullText(const std::string& pattern, size_t n) {
    std::string s;
    while (Utf8Length(s) < n) s += pattern;
    return std::string(Utf8TruncateChars(s, n));
}
std::string BinaryDir() { return ORVEL_BINARY_DIR; }

const std::string& RunToken() {
    static const std::string token = [] {
        static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::random_device rd;
        // sizeof counts the closing zero: 37 - 2 = 35 is the index of the last digit, z.
        std::uniform_int_distribution<size_t> pick(0, sizeof digits - 2);
        std::string t;
        for (int i = 0; i < 8; ++i) t += digits[pick(rd)];
        return t;
    }();
    return token;
}

// Binds to port 0 so the system picks a free port, and closes the socket without ever listening on
// it.
std::string ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return std::to_string(ntohs(a.sin_port));
}

std::string RunTag() { return std::to_string(::getpid()) + "_" + RunToken(); }

// In process 4242 "mail" becomes "mail_4242_" and the eight token characters.
std::string RunName(const std::string& base) { return base + "_" + RunTag(); }

std::string TestDatabasePath(const std::string& name) { return FbDatabaseDir() + "/" + RunName(name) + ".fdb"; }

std::string TestDatabaseName(const std::string& path) { return FbHost() + ":" + path; }

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input, bool mergeStderr,
                         const std::vector<std::string>& extraEnv) {
    ProcessResult res;
    int inPipe[2], outPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0) return res;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    if (mergeStderr) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
    // Without this the child would keep its own input's write end open and never see the end of
    // its input.
    posix_spawn_file_actions_addclose(&fa, inPipe[1]);
    posix_spawn_file_actions_addclose(&fa, outPipe[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    for (const auto& e : extraEnv) envStore.push_back(e);
    std::vector<char*> envp;
    // A second loop, since growing envStore in the first could move the strings and leave the
    // pointers dangling.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(inPipe[0]);
    // The parent's copy of the output's write end must go, or the read loop below would never
    // reach the end.
    close(outPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        res.Output = std::string("spawn failed: ") + std::strerror(rc);
        return res;
    }
    // Feed the input, then read everything.
    size_t off = 0;
    while (off < input.size()) {
        ssize_t n = write(inPipe[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    close(inPipe[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(outPipe[0], buf, sizeof buf)) > 0) res.Output.append(buf, static_cast<size_t>(n));
    close(outPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus its number, as shells do: SIGKILL (9) becomes 137.
    res.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

std::string RunIsql(const std::string& database, const std::string& script) {
    ProcessResult r =
        RunProcess({"isql-fb", "-q", "-b", "-user", FbUser(), "-password", FbPassword(), database}, script + "\n");
    EXPECT_EQ(r.ExitCode, 0) << "isql-fb failed on " << database << ":\n" << r.Output;
    return r.Output;
}

namespace {

// No -b and no look at the exit code: a database that cannot be dropped is left without a word.
void RunDrop(const std::string& database) {
    RunProcess({"isql-fb", "-q", "-user", FbUser(), "-password", FbPassword(), database}, "drop database;\n");
}

// The databases this process made, dropped when it ends: each test runs in a
// process of its own, and one database left behind per test fills the disk.
// Never destroyed, so holders that drop their own at exit may come in any order.
class TCreatedDatabases {
public:
    void DropAll() noexcept {
        // A forked child that ends must not drop its parent's databases.
        if (getpid() != owner_) return;
        for (const auto& [db, path] : dbs_) {
            try {
                std::error_code ec;
                if (fs::exists(path, ec)) RunDrop(db);
            } catch (...) {
                // Best effort at exit: a database still attached stays.
            }
        }
        dbs_.clear();
    }
    void Add(const std::string& db, const std::string& path) { dbs_[db] = path; }
    void Remove(const std::string& db) { dbs_.erase(db); }

private:
    pid_t owner_ = getpid();
    std::map<std::string, std::string> dbs_;
};

TCreatedDatabases& CreatedDatabases() {
    static TCreatedDatabases* const created = [] {
        auto* c = new TCreatedDatabases;
        // Registered once, at the first use. The handler calls CreatedDatabases again, which by
        // then returns the finished object.
        std::atexit([] { CreatedDatabases().DropAll(); });
        return c;
    }();
    return *created;
}

}  // namespace

void DropDatabase(const std::string& database) {
    RunDrop(database);
    CreatedDatabases().Remove(database);
}

std::string CreateFixtureDatabase(const std::string& name, const std::vector<std::string>& fixtureScripts, int dialect,
                                  const std::string& charset) {
    std::string path = TestDatabasePath(name);
    std::string db = TestDatabaseName(path);
    std::error_code ec;
    // Creating a database over an existing file would fail, so a leftover goes first.
    if (fs::exists(path, ec)) DropDatabase(db);
    // Recorded before isql-fb runs, so that a database whose creation or fixtures fail is dropped
    // at exit too; DropAll passes over paths without a file.
    CreatedDatabases().Add(db, path);
    std::ostringstream create;
    create << "set sql dialect " << dialect << ";\n"
           << "create database '" << db << "' user '" << FbUser() << "' password '" << FbPassword()
           << "' page_size 8192 default character set " << charset << ";\ncommit;\n";
    ProcessResult r = RunProcess({"isql-fb", "-q", "-b"}, create.str());
    if (r.ExitCode != 0) {
        ADD_FAILURE() << "cannot create " << db << ":\n" << r.Output;
        // The name is returned even so; the recorded failure, not the result, tells that the
        // database is missing.
        return db;
    }
    for (const auto& script : fixtureScripts) {
        std::string file = SourceDir() + "/tests/fixtures/" + script;
        std::ifstream in(file);
        if (!in) {
            ADD_FAILURE() << "missing fixture script " << file;
            continue;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        RunIsql(db, ss.str());
    }
    return db;
}

}  // namespace testsupport
