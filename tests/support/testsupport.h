// Helpers shared by the tests: scratch folders, names of things the peers keep,
// the local Firebird test server's settings, and fixture databases built from
// the scripts in tests/fixtures.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with its contents
// when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "orvel");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sends the trace to a scratch file at a level for the life of the object
// (without day handling) and switches tracing off again at its end.
class TraceCapture {
public:
    explicit TraceCapture(int level = 1 /* tlAll */);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    std::string Text() const;
    bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
    size_t Count(const std::string& s) const;
    const std::string& FileName() const { return file_; }

private:
    TempDir dir_;
    std::string file_;
};

// Names of things the peers keep. The Firebird server, the mail, mailbox and
// file peers and the instance markers outlive a test process, and process ids
// come round again within one run: a name built from the process id alone
// meets what an earlier process of the same id left there (a message that an
// address's count then sees, a file or folder that already exists, a user, a
// database, a marker). So every name a test gives to such a thing (database
// files and users, mailbox users, e-mail addresses and subjects, message ids,
// FTP files and folders, OAuth clients, instance and program names) carries
// RunTag(), or the helper that hands it out empties it first; never
// std::to_string(getpid()) alone.
//   testsupport::RunName("orvsched")     -> "orvsched_4711_k3f9q2xa"
//   "t-" + testsupport::RunTag() + "-" + name + "@test.local"
// RunTag() is digits, lower-case letters and "_": fit for a file name, a
// mailbox user, an e-mail local part and an unquoted Firebird identifier
// (which Firebird takes in upper case).
// Rows inside a fixture database of this process need neither: the database
// is new (see TestDatabasePath).
//
// Eight lower-case letters and digits drawn at random once per process.
const std::string& RunToken();
// "<process id>_<RunToken()>": differs between the processes of one run and
// from every process of an earlier run.
std::string RunTag();
// base + "_" + RunTag().
std::string RunName(const std::string& base);

// Settings of the test server (environment variables with the defaults that
// scripts/firebird.sh uses).
std::string FbPassword();     // ORVEL_FB_PASSWORD, "masterkey"
std::string FbUser();         // "SYSDBA"
std::string FbHost();         // "localhost"
std::string FbDatabaseDir();  // ORVEL_FB_DBDIR, "/tmp/orvel-fbtest"

// Full path of a test database file of this process: RunName(name) + ".fdb"
// in FbDatabaseDir().
std::string TestDatabasePath(const std::string& name);
// "localhost:" + path.
std::string TestDatabaseName(const std::string& path);

// Creates (or re-creates) a database and runs the named fixture scripts of
// tests/fixtures on it, in order, through isql-fb. Returns the connection
// string ("localhost:/path"). Dialect 3, character set WIN1252 unless given.
std::string CreateFixtureDatabase(const std::string& name, const std::vector<std::string>& fixtureScripts,
                                  int dialect = 3, const std::string& charset = "WIN1252");
// Runs an SQL script text against a database through isql-fb; returns its
// output. Fails the calling test when isql-fb reports an error.
std::string RunIsql(const std::string& database, const std::string& script);
// Drops a test database (ignores errors).
void DropDatabase(const std::string& database);

// Runs a program with arguments, without a shell; returns its exit code and
// captured standard output (and standard error when mergeStderr).
struct ProcessResult {
    int ExitCode = -1;
    std::string Output;
};
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "", bool mergeStderr = true,
                         const std::vector<std::string>& extraEnv = {});

std::string SourceDir();
std::string BinaryDir();

// A port of 127.0.0.1 on which nothing listens (one the system just gave out).
std::string ClosedPort();

// A text of exactly n characters (UTF-8) made by repeating the pattern: the
// value that fills a column of n characters.
std::string FullText(const std::string& pattern, size_t n);

}  // namespace testsupport
