#include "foundation/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "foundation/classes.h"
#include "foundation/sysutils.h"

const char* const TraceLevelNames[7] = {"ignore ", "all    ", "trace  ", "info   ", "warning", "error  ", "none   "};
const char* const TraceLevelNamesEs[7] = {"ignorar", "todos  ", "trace  ", "info   ", "aviso  ", "error  ", "none   "};

namespace {

struct TraceState {
    std::atomic<int> level{tlNone};
    std::string fileName;
    std::string suffix;
    int32_t keepCount = -1;
    bool fileDateCheck = false;
    bool threadIdPrefix = false;
    bool firstUseDone = false;
    std::string currentDay;
    // What the channel is bound to: unbound, standard output or a file name.
    enum class Binding { None, StdOut, File } binding = Binding::None;
    std::string boundFile;
    // Whether the reason the file cannot be written was told on standard error
    // (once per set-up, not once per line).
    bool failureTold = false;
    std::mutex lock;
};

TraceState& State() {
    static TraceState* s = new TraceState();  // lives until the very end of the process
    return *s;
}

std::string DayText(TDateTime dt) {
    int y, m, d;
    DecodeDate(dt, y, m, d);
    return fmt::format("{:04d}{:02d}{:02d}", y, m, d);
}

bool WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

constexpr const char* kNewFileLine = "New trace file opened, codepage: ";

// Creates the bound file anew with its first line. False when the file cannot
// be created.
bool StartNewFile(TraceState& st) {
    // Never through a symbolic link: one planted at the trace path would have the
    // program create or truncate whatever file it points to.
    int fd = ::open(st.boundFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::string line = fmt::format("{}{}\r\n", kNewFileLine, DefaultSystemCodePage);
    WriteAll(fd, line.data(), line.size());  // a failure here only loses this line
    ::close(fd);
    return true;
}

// One line on standard error with the reason the trace file cannot be written.
void TellTraceFailure(const std::string& fileName, int err) {
    std::string why = err == ELOOP          ? std::string("es un enlace simbólico, que no se sigue")
                      : err == ENAMETOOLONG ? std::string("el nombre es demasiado largo")
                                            : SysErrorMessage(err);
    std::string text = "No se puede escribir el fichero de traza " + fileName + ": " + why +
                       "; la traza sigue en la salida de error.\n";
    WriteAll(STDERR_FILENO, text.data(), text.size());
}

void BindFile(TraceState& st) {
    st.binding = TraceState::Binding::File;
    st.boundFile = st.fileName;
}

// The day check before every line (inside the lock).
void OpenTraceFile(TraceState& st) {
    std::string today = DayText(Now());
    if (!st.firstUseDone) {
        st.firstUseDone = true;
        st.currentDay = today;
        if (st.fileName == ".") return;
        if (st.fileName.empty()) {
            st.binding = TraceState::Binding::StdOut;
            return;
        }
        std::string fileDay;
        if (st.fileDateCheck) {
            if (auto dt = FileDateTime(st.fileName)) fileDay = DayText(*dt);
        }
        bool rotatedOrFresh = true;
        if (today != fileDay && st.keepCount > 0)
            rotatedOrFresh = RotateTraceFiles(st.fileName, st.suffix, st.keepCount);
        BindFile(st);
        // When the old file could not be moved aside it is kept and appended to,
        // so that the earlier lines are not lost.
        if (today != fileDay && (rotatedOrFresh || !FileExists(st.fileName))) StartNewFile(st);
        return;
    }
    if (st.fileName.empty() || st.fileName == "." || st.keepCount < 0) return;
    if (today == st.currentDay) return;
    st.currentDay = today;
    bool rotated = true;
    if (st.keepCount > 0) rotated = RotateTraceFiles(st.fileName, st.suffix, st.keepCount);
    BindFile(st);
    if (rotated || !FileExists(st.fileName)) StartNewFile(st);
}

}  // namespace

void SetTraceParams(TTraceLevel level, const std::string& fileName, const std::string& rotationSuffix,
                    int32_t keepCount, bool fileDateCheck, bool threadIdPrefix) {
    TraceState& st = State();
    std::lock_guard<std::mutex> guard(st.lock);
    st.level.store(level);
    st.fileName = fileName;
    st.suffix = rotationSuffix;
    st.keepCount = keepCount;
    st.fileDateCheck = fileDateCheck;
    st.threadIdPrefix = threadIdPrefix;
    st.firstUseDone = false;
    st.failureTold = false;
}

TTraceLevel SetTraceLevel(TTraceLevel level) {
    TraceState& st = State();
    TTraceLevel old = static_cast<TTraceLevel>(st.level.load());
    if (level != tlIgnore) {
        std::lock_guard<std::mutex> guard(st.lock);
        st.level.store(level);
    }
    return old;
}

bool TraceWanted(TTraceLevel level) {
    const int current = State().level.load(std::memory_order_relaxed);
    return current != tlNone && static_cast<int>(level) >= current;
}

bool Trace(TTraceLevel level, std::string_view msg, uint16_t codePage) {
    TraceState& st = State();
    int current = st.level.load(std::memory_order_relaxed);
    if (current == tlNone || static_cast<int>(level) < current) return false;
    if (level < tlIgnore || level > tlNone) level = tlNone;
    try {
        int y, mo, d, h, mi, s, ms;
        DecodeDateTime(Now(), y, mo, d, h, mi, s, ms);
        std::string line;
        line.reserve(64 + msg.size());
        if (st.threadIdPrefix) line += fmt::format("{:016X} ", GetCurrentThreadId());
        fmt::format_to(std::back_inserter(line), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:03d} ({}, {:05d}): ", y,
                       mo, d, h, mi, s, ms, TraceLevelNames[level], codePage);
        line.append(msg);
        line += "\r\n";

        std::lock_guard<std::mutex> guard(st.lock);
        OpenTraceFile(st);
        bool written = false;
        switch (st.binding) {
            case TraceState::Binding::StdOut:
                written = WriteAll(STDOUT_FILENO, line.data(), line.size());
                break;
            case TraceState::Binding::File: {
                // Opened and closed around every line, so other processes may read,
                // copy or remove the file; a removed file is created again.
                int fd = ::open(st.boundFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
                int err = 0;
                if (fd >= 0) {
                    written = WriteAll(fd, line.data(), line.size());
                    if (!written) err = errno;
                    if (::close(fd) != 0 && written) {
                        written = false;
                        err = errno;
                    }
                } else {
                    err = errno;
                }
                if (!written && !st.failureTold) {
                    st.failureTold = true;
                    TellTraceFailure(st.boundFile, err);
                }
                break;
            }
            case TraceState::Binding::None:
                break;
        }
        if (!written) WriteAll(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
        // Tracing never raises.
    }
    return true;
}

bool RotateTraceFiles(const std::string& fileName, const std::string& suffix, int32_t keepCount) {
    if (keepCount <= 0 || !FileExists(fileName)) return true;
    std::string pattern = fileName + suffix;
    if (pattern.find('%') == std::string::npos) pattern += '%';
    size_t pct = pattern.find('%');
    std::string oldest;
    TDateTime oldestDate = 0;
    for (int32_t n = 0; n < keepCount; ++n) {
        std::string candidate = pattern.substr(0, pct) + std::to_string(n) + pattern.substr(pct + 1);
        auto dt = FileDateTime(candidate);
        if (!dt) return ::rename(fileName.c_str(), candidate.c_str()) == 0;
        if (oldest.empty() || *dt < oldestDate) {
            oldest = candidate;
            oldestDate = *dt;
        }
    }
    if (::unlink(oldest.c_str()) != 0) return false;
    return ::rename(fileName.c_str(), oldest.c_str()) == 0;
}
