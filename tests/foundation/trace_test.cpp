// The process-wide trace log: line format, levels, daily files with numbered
// old copies, concurrent writers, and the faults it must survive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/classes.h"
#include "foundation/sysutils.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace {

const std::string kNewFile = "New trace file opened, codepage: 65001\r\n";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));  // an unterminated line shows as such
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

std::string Slurp(const std::string& path) { return FileExists(path) ? ReadFileToString(path) : std::string(); }

// Redirects a standard descriptor into a file for the life of the object.
class CapturedFd {
public:
    CapturedFd(int fd, const std::string& file) : fd_(fd), file_(file) {
        fflush(nullptr);
        saved_ = ::dup(fd);
        int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(f, fd);
        ::close(f);
    }
    ~CapturedFd() { Restore(); }
    std::string Restore() {
        if (saved_ >= 0) {
            fflush(nullptr);
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
        return Slurp(file_);
    }

private:
    int fd_;
    std::string file_;
    int saved_ = -1;
};

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = dir_.File("orvelservicespdf.log");
        SetClockFixed(EncodeDateTime(2024, 3, 1, 9, 15, 2, 117));
    }
    void TearDown() override {
        SetTraceParams(tlNone, "", "", -1, false, false);
        ResetClock();
    }
    // The program's own settings: ".old%", five copies, file date and thread id on.
    void Setup(TTraceLevel level = tlAll, int keep = 5, bool dateCheck = true, bool threadId = true,
               const std::string& suffix = ".old%") {
        SetTraceParams(level, log_, suffix, keep, dateCheck, threadId);
    }
    // Files written by the test carry the real time; this dates the log as of
    // the test's clock, so that a new start counts as the same day.
    void Touch() {
        if (FileExists(log_)) { ASSERT_TRUE(SetFileDateTime(log_, Now())); }
    }
    void WriteFileDated(const std::string& path, const std::string& content, TDateTime when) {
        WriteStringToFile(path, content);
        ASSERT_TRUE(SetFileDateTime(path, when));
    }

    testsupport::TempDir dir_{"orvel-trace"};
    std::string log_;
};

TEST_F(TraceTest, LineFormatWithAndWithoutThreadId) {
    Setup(tlAll, 5, true, true);
    ASSERT_TRUE(Trace(tlWarning, "text"));
    std::string expectedHead = fmt::format("{:016X} ", GetCurrentThreadId());
    EXPECT_EQ(Slurp(log_), kNewFile + expectedHead + "2024/03/01 09:15:02.117 (warning, 65001): text\r\n");

    // Thread id off: the line begins with the date. A code page 1252 message is
    // written byte for byte and its head shows the code page in five digits.
    Touch();
    Setup(tlAll, 5, true, false);
    ASSERT_TRUE(Trace(tlError,
                      "Pe\xF1"
                      "a",
                      1252));
    std::vector<std::string> lines = Lines(Slurp(log_));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2],
              "2024/03/01 09:15:02.117 (error  , 01252): Pe\xF1"
              "a");
}

TEST_F(TraceTest, LevelNamesArePaddedToSeven) {
    const char* english[7] = {"ignore ", "all    ", "trace  ", "info   ", "warning", "error  ", "none   "};
    const char* spanish[7] = {"ignorar", "todos  ", "trace  ", "info   ", "aviso  ", "error  ", "none   "};
    Setup(tlIgnore, 5, true, false);
    for (int l = tlIgnore; l <= tlNone; ++l) {
        EXPECT_STREQ(TraceLevelNames[l], english[l]);
        EXPECT_STREQ(TraceLevelNamesEs[l], spanish[l]);
        ASSERT_TRUE(Trace(static_cast<TTraceLevel>(l), "m"));
    }
    std::vector<std::string> lines = Lines(Slurp(log_));
    ASSERT_EQ(lines.size(), 8u);
    for (int l = tlIgnore; l <= tlNone; ++l)
        EXPECT_EQ(lines[static_cast<size_t>(l) + 1], fmt::format("2024/03/01 09:15:02.117 ({}, 65001): m", english[l]));
}

TEST_F(TraceTest, LevelFilter) {
    // Before any set-up nothing is written and no file appears.
    for (int l = tlIgnore; l <= tlNone; ++l) EXPECT_FALSE(Trace(static_cast<TTraceLevel>(l), "dropped"));
    EXPECT_FALSE(FileExists(log_));
    struct Case {
        TTraceLevel set, msg;
        bool written;
    } cases[] = {
        {tlWarning, tlInfo, false}, {tlWarning, tlWarning, true}, {tlWarning, tlError, true},
        {tlWarning, tlNone, true},  {tlIgnore, tlIgnore, true},   {tlIgnore, tlAll, true},
        {tlAll, tlIgnore, false},   {tlError, tlWarning, false},  {tlNone, tlNone, false},
        {tlNone, tlError, false},
    };
    for (const Case& c : cases) {
        Touch();
        Setup(c.set);
        std::string before = Slurp(log_);
        EXPECT_EQ(Trace(c.msg, "x"), c.written) << c.set << "/" << c.msg;
        EXPECT_EQ(Slurp(log_).size() > before.size(), c.written) << c.set << "/" << c.msg;
    }
}

TEST_F(TraceTest, SetTraceLevelQueriesWithIgnore) {
    Setup(tlWarning);
    EXPECT_EQ(SetTraceLevel(tlIgnore), tlWarning);
    EXPECT_EQ(SetTraceLevel(tlIgnore), tlWarning);  // tlIgnore only asks
    EXPECT_EQ(SetTraceLevel(tlInfo), tlWarning);    // returns the level in force, then sets
    EXPECT_EQ(SetTraceLevel(tlIgnore), tlInfo);
    EXPECT_TRUE(Trace(tlInfo, "now written"));
}

TEST_F(TraceTest, SameDayStartAppendsToTheFile) {
    WriteFileDated(log_, "earlier line\r\n", EncodeDateTime(2024, 3, 1, 7, 0, 0, 0));
    Setup();
    ASSERT_TRUE(Trace(tlWarning, "later"));
    std::vector<std::string> lines = Lines(Slurp(log_));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_NE(lines[1].find("(warning, 65001): later"), std::string::npos);
    EXPECT_FALSE(FileExists(log_ + ".old0"));
}

TEST_F(TraceTest, StartJudgesTheFileByItsOwnDate) {
    WriteFileDated(log_, "yesterday\r\n", EncodeDateTime(2024, 2, 29, 23, 59, 0, 0));
    Setup();
    ASSERT_TRUE(Trace(tlWarning, "today"));
    EXPECT_EQ(Slurp(log_ + ".old0"), "yesterday\r\n");
    std::vector<std::string> lines = Lines(Slurp(log_));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\r\n", kNewFile);

    // Without the date check every start begins a new file: the file of today
    // moves to the first free number.
    Setup(tlAll, 5, false, true);
    ASSERT_TRUE(Trace(tlWarning, "restart"));
    EXPECT_NE(Slurp(log_ + ".old1").find("today"), std::string::npos);
    EXPECT_EQ(Lines(Slurp(log_)).size(), 2u);
}

TEST_F(TraceTest, RotationReplacesTheOldestCopy) {
    struct Case {
        int dayOf[5];  // day of February of .old0 .. .old4
        int replaced;
    } cases[] = {
        {{20, 21, 10, 22, 23}, 2},
        {{20, 15, 21, 15, 22}, 1},  // equal dates: the lower number goes
        {{9, 10, 11, 12, 13}, 0},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 5; ++i)
            WriteFileDated(log_ + ".old" + std::to_string(i), "copy" + std::to_string(i),
                           EncodeDateTime(2024, 2, c.dayOf[i], 12, 0, 0, 0));
        WriteFileDated(log_, "previous day", EncodeDateTime(2024, 2, 29, 12, 0, 0, 0));
        Setup();
        ASSERT_TRUE(Trace(tlWarning, "new day"));
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(Slurp(log_ + ".old" + std::to_string(i)),
                      i == c.replaced ? std::string("previous day") : "copy" + std::to_string(i))
                << "copy " << i;
        EXPECT_FALSE(FileExists(log_ + ".old5"));
    }
}

TEST_F(TraceTest, SuffixWithoutPercentGetsTheNumberAtItsEnd) {
    WriteFileDated(log_, "old", EncodeDateTime(2024, 2, 1, 0, 0, 0, 0));
    Setup(tlAll, 5, true, true, ".bak");
    ASSERT_TRUE(Trace(tlWarning, "x"));
    EXPECT_EQ(Slurp(log_ + ".bak0"), "old");
}

TEST_F(TraceTest, DayChangeWhileRunning) {
    Setup();
    ASSERT_TRUE(Trace(tlWarning, "first day"));
    SetClockFixed(EncodeDateTime(2024, 3, 2, 0, 0, 1, 0));
    ASSERT_TRUE(Trace(tlWarning, "second day"));
    EXPECT_NE(Slurp(log_ + ".old0").find("first day"), std::string::npos);
    std::vector<std::string> lines = Lines(Slurp(log_));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\r\n", kNewFile);
    EXPECT_NE(lines[1].find("2024/03/02 00:00:01.000 (warning, 65001): second day"), std::string::npos);
}

TEST_F(TraceTest, KeepCountZeroAndNegative) {
    // Zero: at a day change the file starts anew and no copy remains.
    Setup(tlAll, 0);
    ASSERT_TRUE(Trace(tlWarning, "day one"));
    SetClockFixed(EncodeDateTime(2024, 3, 2, 8, 0, 0, 0));
    ASSERT_TRUE(Trace(tlWarning, "day two"));
    EXPECT_EQ(Slurp(log_).find("day one"), std::string::npos);
    EXPECT_NE(Slurp(log_).find("day two"), std::string::npos);
    EXPECT_FALSE(FileExists(log_ + ".old0"));

    // Negative: no day handling at all after the first line.
    SetClockFixed(EncodeDateTime(2024, 3, 5, 8, 0, 0, 0));
    Setup(tlAll, -1);
    ASSERT_TRUE(Trace(tlWarning, "day five"));
    SetClockFixed(EncodeDateTime(2024, 3, 6, 8, 0, 0, 0));
    ASSERT_TRUE(Trace(tlWarning, "day six"));
    std::vector<std::string> lines = Lines(Slurp(log_));
    ASSERT_EQ(lines.size(), 3u);  // the first line of the run started the file
    EXPECT_EQ(lines[0] + "\r\n", kNewFile);
    EXPECT_FALSE(FileExists(log_ + ".old0"));
}

TEST_F(TraceTest, EmptyFileNameWritesToStandardOutput) {
    CapturedFd out(STDOUT_FILENO, dir_.File("stdout.txt"));
    SetTraceParams(tlAll, "", ".old%", 5, true, false);
    ASSERT_TRUE(Trace(tlInfo, "to stdout"));
    std::string captured = out.Restore();
    EXPECT_EQ(captured, "2024/03/01 09:15:02.117 (info   , 65001): to stdout\r\n");
}

TEST_F(TraceTest, EightThreadsLoseAndInterleaveNoLine) {
    Setup(tlAll, 5, true, true);
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Lines of very different lengths make a torn write visible.
            std::string pad(static_cast<size_t>(t) * 97 % 700, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) Trace(tlInfo, fmt::format("t{} n{} {}", t, i, pad));
        });
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = Lines(Slurp(log_));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));
    const std::string head = " 2024/03/01 09:15:02.117 (info   , 65001): t";
    std::set<std::pair<int, int>> seen;
    std::vector<int> next(kThreads, 0);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        // <16 hex digits><head><thread> n<number> <padding>
        ASSERT_GT(l.size(), 16 + head.size() + 4) << l;
        ASSERT_EQ(l.find_first_not_of("0123456789ABCDEF"), 16u) << l;
        ASSERT_EQ(l.compare(16, head.size(), head), 0) << l;
        size_t at = 16 + head.size();
        int t = l[at] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads && l.compare(at + 1, 2, " n") == 0) << l;
        size_t blank = l.find(' ', at + 3);
        ASSERT_NE(blank, std::string::npos) << l;
        int n = std::stoi(l.substr(at + 3, blank - at - 3));
        EXPECT_EQ(l.substr(blank + 1), std::string(static_cast<size_t>(t) * 97 % 700, static_cast<char>('a' + t)));
        EXPECT_EQ(n, next[static_cast<size_t>(t)]) << "thread " << t << " out of order";
        next[static_cast<size_t>(t)] = n + 1;
        seen.insert({t, n});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(TraceTest, RemovedFileIsRecreated) {
    Setup();
    ASSERT_TRUE(Trace(tlWarning, "before"));
    ASSERT_TRUE(DeleteFile(log_));
    EXPECT_TRUE(Trace(tlWarning, "after removal"));
    std::string content = Slurp(log_);
    EXPECT_NE(content.find("(warning, 65001): after removal\r\n"), std::string::npos);
}

TEST_F(TraceTest, FailedRenameAtRotationKeepsAppending) {
    // The copy's name lies in a folder that does not exist: the rename fails.
    WriteFileDated(log_, "yesterday's lines\r\n", EncodeDateTime(2024, 2, 29, 10, 0, 0, 0));
    Setup(tlAll, 5, true, true, "/missing/old%");
    ASSERT_TRUE(Trace(tlWarning, "at start-up"));
    std::string content = Slurp(log_);
    EXPECT_EQ(content.rfind("yesterday's lines\r\n", 0), 0u) << content;
    EXPECT_NE(content.find("at start-up"), std::string::npos);

    // All copies are folders that cannot be deleted: the day change keeps the
    // file and its lines as well.
    Touch();
    Setup(tlAll, 2, true, true, ".old%");
    ASSERT_TRUE(Trace(tlWarning, "same day"));
    for (int i = 0; i < 2; ++i) {
        std::string d = log_ + ".old" + std::to_string(i);
        ASSERT_TRUE(ForceDirectories(d + "/inside"));
    }
    SetClockFixed(EncodeDateTime(2024, 3, 2, 9, 0, 0, 0));
    ASSERT_TRUE(Trace(tlWarning, "next day"));
    content = Slurp(log_);
    EXPECT_NE(content.find("yesterday's lines"), std::string::npos);
    EXPECT_NE(content.find("same day"), std::string::npos);
    EXPECT_NE(content.find("next day"), std::string::npos);
}

TEST_F(TraceTest, UnwritableFileSendsTheLineToStandardError) {
    // The file's folder does not exist: it can be neither created nor opened.
    log_ = dir_.File("missing/orvelservicespdf.log");
    CapturedFd err(STDERR_FILENO, dir_.File("stderr.txt"));
    Setup(tlAll, 5, true, false);
    bool written = false;
    EXPECT_NO_THROW(written = Trace(tlError, "nowhere to go"));
    std::string captured = err.Restore();
    EXPECT_TRUE(written);
    EXPECT_NE(captured.find("2024/03/01 09:15:02.117 (error  , 65001): nowhere to go\r\n"), std::string::npos)
        << captured;

    // "." with a channel never bound: the line still reaches standard error.
    SetTraceParams(tlAll, ".", "", 5, false, false);
    CapturedFd err2(STDERR_FILENO, dir_.File("stderr2.txt"));
    EXPECT_NO_THROW(Trace(tlError, "unbound channel"));
    EXPECT_NE(err2.Restore().find("unbound channel"), std::string::npos);
}

TEST_F(TraceTest, SymbolicLinkAtTheTracePathIsNotFollowed) {
    // A link to a file of another owner, dated today (so the start appends), and
    // a link to a file that does not exist yet (so the start would create it).
    const std::string target = dir_.File("victim.conf");
    WriteFileDated(target, "secret=1\n", Now());
    const std::string missing = dir_.File("created-by-trace");
    for (const std::string& pointsTo : {target, missing}) {
        SCOPED_TRACE(pointsTo);
        ::unlink(log_.c_str());
        ASSERT_EQ(::symlink(pointsTo.c_str(), log_.c_str()), 0);
        CapturedFd err(STDERR_FILENO, dir_.File("stderr.txt"));
        Setup(tlAll, -1, true, false);
        EXPECT_TRUE(Trace(tlWarning, "first line"));
        EXPECT_TRUE(Trace(tlWarning, "second line"));
        std::string captured = err.Restore();
        EXPECT_EQ(Slurp(target), "secret=1\n");
        EXPECT_FALSE(FileExists(missing));
        // Why, once; then the lines themselves.
        const std::string why = "No se puede escribir el fichero de traza " + log_ +
                                ": es un enlace simbólico, que no se sigue; la traza sigue en la salida de error.\n";
        EXPECT_EQ(captured.find(why), 0u) << captured;
        EXPECT_EQ(captured.find(why, 1), std::string::npos) << captured;
        EXPECT_NE(captured.find("(warning, 65001): first line\r\n"), std::string::npos) << captured;
        EXPECT_NE(captured.find("(warning, 65001): second line\r\n"), std::string::npos) << captured;
    }
}

TEST_F(TraceTest, UnwritableFileSaysWhyOncePerSetUp) {
    log_ = dir_.File(std::string(300, 'x') + ".log");
    for (int setUp = 0; setUp < 2; ++setUp) {
        CapturedFd err(STDERR_FILENO, dir_.File("stderr.txt"));
        Setup(tlAll, 5, true, false);
        Trace(tlError, "uno");
        Trace(tlError, "dos");
        std::string captured = err.Restore();
        const std::string why =
            "No se puede escribir el fichero de traza " + log_ + ": el nombre es demasiado largo; la traza sigue";
        EXPECT_EQ(captured.find(why), 0u) << captured;
        EXPECT_EQ(captured.find(why, 1), std::string::npos) << captured;
        EXPECT_NE(captured.find("dos\r\n"), std::string::npos);
    }
}

TEST_F(TraceTest, RotateTraceFilesFillsTheFirstFreeNumber) {
    WriteStringToFile(log_, "current");
    WriteStringToFile(log_ + ".old0", "zero");
    EXPECT_TRUE(RotateTraceFiles(log_, ".old%", 5));
    EXPECT_FALSE(FileExists(log_));
    EXPECT_EQ(Slurp(log_ + ".old1"), "current");
    // Nothing to do for a file that does not exist.
    EXPECT_TRUE(RotateTraceFiles(log_, ".old%", 5));
    EXPECT_FALSE(FileExists(log_ + ".old2"));
}

}  // namespace
