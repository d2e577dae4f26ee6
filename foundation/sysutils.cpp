/*
 * Turns calendar fields into day counts held in a double and back, and supplies byte-wise text
 * helpers and thin wrappers over POSIX file calls. DecodeDate, DecodeTime, DateOf and TimeOf share
 * SplitDateTime, which rounds to the millisecond, so the parts they take from one value agree. A
 * negative value carries its time of day as a magnitude, so EncodeDateTime and IncMonth subtract
 * the time below zero. Now answers from a mode, a base value and a start instant guarded by one
 * mutex, and Today is derived from it. The path helpers work on the text alone, without touching
 * the disk.
 */
#include "foundation/sysutils.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <typeinfo>

const char* const LineEnding = "\r\n";

// ---------------------------------------------------------------------------

std::string ExceptionMessage(const std::exception& e) {
    if (auto* ex = dynamic_cast<const Exception*>(&e)) return ex->Message();
    return e.what();
}

std::string ExceptionClassName(const std::exception& e) {
    if (auto* ex = dynamic_cast<const Exception*>(&e)) return ex->ClassName();
    int status = 0;
    const char* raw = typeid(e).name();
    // The demangler allocates its result with malloc, so it must be released with free, after the
    // copy into name. On failure it returns null, which free accepts, and the raw name is used.
    char* dem = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name = (status == 0 && dem) ? dem : raw;
    std::free(dem);
    return name;
}

// ---------------------------------------------------------------------------
// Calendar

namespace {
// Days from 0001-01-01 (day 1) to 1899-12-30.
constexpr int64_t DateDelta = 693594;

const int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                               {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0)); }

int DaysInMonth(int year, int month) {
    // A month out of range gives 0 days rather than reading outside the table, so a day check
    // against the result fails for it.
    if (month < 1 || month > 12) return 0;
    return kMonthDays[IsLeapYear(year) ? 1 : 0][month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    int64_t days = 0;
    for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
    days += day;
    int64_t y = year - 1;
    // Counts the days of the full years before this one, with a leap day each 4th year, except
    // each 100th, but again each 400th. For 1900-01-01, y is 1899: 693135 + 474 - 18 + 4 = 693595,
    // plus day 1 is 693596, and less DateDelta the result is 2.
    days += y * 365 + y / 4 - y / 100 + y / 400;
    out = static_cast<double>(days - DateDelta);
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime r;
    if (!TryEncodeDate(year, month, day, r))
        throw EConvertError(fmt::format("{}-{}-{} is not a valid date specification", year, month, day));
    return r;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) {
    if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999) {
        // 24:00:00.000 is accepted by the platform as the end of the day.
        if (!(hour == 24 && min == 0 && sec == 0 && msec == 0)) return false;
    }
    // Gives a fraction of a day: 06:00 is 21600000 ms, so 0.25. The accepted 24:00 gives exactly
    // 1.0, which moves a date it is added to on to the next day.
    out = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
    return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
    TDateTime r;
    if (!TryEncodeTime(hour, min, sec, msec, r))
        throw EConvertError(fmt::format("{}:{}:{}.{} is not a valid time specification", hour, min, sec, msec));
    return r;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
    TDateTime d = EncodeDate(year, month, day);
    TDateTime t = EncodeTime(hour, min, sec, msec);
    // Before day 0 the time is taken away, because the fraction is read as a magnitude: day -1 at
    // 06:00 is -1.25, not -0.75.
    return d >= 0 ? d + t : d - t;
}

namespace {
// Split a date-time into whole days since 1899-12-30 and milliseconds of the day,
// rounding to the nearest millisecond the way the platform does.
void SplitDateTime(TDateTime value, int64_t& days, int64_t& msOfDay) {
    // The fraction is measured from the truncated value and made positive, so -1.25 yields day -1
    // and 21600000 ms, matching EncodeDateTime.
    double ms = std::round(std::fabs(value - std::trunc(value)) * MSecsPerDay);
    days = static_cast<int64_t>(std::trunc(value));
    msOfDay = static_cast<int64_t>(ms);
    // Rounding can reach a full 86400000 ms. A value such as 1.9999999999 then becomes day 2 at 0
    // ms, which keeps DecodeTime from returning hour 24.
    if (msOfDay >= static_cast<int64_t>(MSecsPerDay)) {
        msOfDay -= static_cast<int64_t>(MSecsPerDay);
        days += value >= 0 ? 1 : -1;
    }
}
}  // namespace

// Peels off 400-year, 100-year, 4-year and single-year blocks from a zero-based day number, then
// walks the months. For value 2, n is 693595: 4 blocks of 400 years leave 109207, 2 centuries
// leave 36159, 24 four-year blocks leave 1095 and 3 years leave 0, so the year is 1600 + 200 + 96
// + 3 + 1 = 1900, January 1.
void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    int64_t days, ms;
    SplitDateTime(value, days, ms);
    int64_t n = days + DateDelta;  // day number from 0001-01-01 = 1
    // Days before 0001-01-01 have no calendar date here; all three fields become 0, which
    // TryEncodeDate would refuse.
    if (n <= 0) {
        year = month = day = 0;
        return;
    }
    n -= 1;
    int64_t y400 = n / 146097;
    n %= 146097;
    int64_t y100 = n / 36524;
    // A 400-year block is one day longer than four centuries of 36524 days. On its last day, such
    // as 2000-12-31, the division gives 4, and without the cap the date would fall into the next
    // year.
    if (y100 == 4) y100 = 3;
    n -= y100 * 36524;
    int64_t y4 = n / 1461;
    n %= 1461;
    int64_t y1 = n / 365;
    // The same cap for the leap day that ends a four-year block: day 1460 divided by 365 is 4, but
    // still belongs to the fourth year.
    if (y1 == 4) y1 = 3;
    n -= y1 * 365;
    year = static_cast<int>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
    int leap = IsLeapYear(year) ? 1 : 0;
    month = 1;
    while (n >= kMonthDays[leap][month - 1]) {
        n -= kMonthDays[leap][month - 1];
        ++month;
    }
    day = static_cast<int>(n + 1);
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec) {
    int64_t days, ms;
    SplitDateTime(value, days, ms);
    hour = static_cast<int>(ms / 3600000);
    ms %= 3600000;
    min = static_cast<int>(ms / 60000);
    ms %= 60000;
    sec = static_cast<int>(ms / 1000);
    msec = static_cast<int>(ms % 1000);
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec) {
    DecodeDate(value, year, month, day);
    DecodeTime(value, hour, min, sec, msec);
}

TDateTime DateOf(TDateTime value) {
    int64_t days, ms;
    SplitDateTime(value, days, ms);
    return static_cast<double>(days);
}

TDateTime TimeOf(TDateTime value) {
    int64_t days, ms;
    SplitDateTime(value, days, ms);
    return static_cast<double>(ms) / MSecsPerDay;
}

int DayOfWeek(TDateTime value) {
    int64_t days = static_cast<int64_t>(std::trunc(value));
    // 1899-12-30 was a Saturday (7).
    int64_t r = ((days - 1) % 7 + 7) % 7;  // 0 = Sunday when days-1 ... adjust below
    // days = 1 (1899-12-31) is a Sunday.
    return static_cast<int>(r) + 1;
}

TDateTime IncMonth(TDateTime value, int months) {
    int y, m, d;
    DecodeDate(value, y, m, d);
    // Months are counted from year 0 with January as 0, so carries in both directions come out of
    // one division. 2023-01-31 plus 1 is 24277, which is year 2023 and month 2, and the day drops
    // from 31 to 28. A result outside years 1..9999 makes EncodeDate raise EConvertError.
    int total = y * 12 + (m - 1) + months;
    int ny = total / 12;
    int nm = total % 12 + 1;
    int nd = std::min(d, DaysInMonth(ny, nm));
    TDateTime r = EncodeDate(ny, nm, nd);
    TDateTime t = TimeOf(value);
    return r >= 0 ? r + t : r - t;
}

int YearOf(TDateTime value) {
    int y, m, d;
    DecodeDate(value, y, m, d);
    return y;
}

// 25569 is the day number of 1970-01-01. No time zone is applied in either direction, so the
// caller decides whether the value is UTC or local.
TDateTime UnixToDateTime(int64_t unixSeconds) { return 25569.0 + static_cast<double>(unixSeconds) / SecsPerDay; }

// Rounds to the nearest second, since a day fraction is seldom exact in a double and plain
// truncation could lose a second on the way back.
int64_t DateTimeToUnix(TDateTime value) { return static_cast<int64_t>(std::llround((value - 25569.0) * SecsPerDay)); }

// ---------------------------------------------------------------------------
// Clock

namespace {
// Guards the mode, base and start below, which must change together: a reader seeing the new mode
// with an old start would compute a wrong time.
std::mutex g_clockMutex;
enum class ClockMode { Real, Fixed, Running };
ClockMode g_clockMode = ClockMode::Real;
TDateTime g_clockBase = 0;
std::chrono::steady_clock::time_point g_clockStart;

TDateTime RealNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm lt;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &lt);
    TDateTime d = EncodeDate(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    // The system may report second 60 for a leap second, which EncodeTime refuses with an
    // exception, so it is held at 59.
    TDateTime t = EncodeTime(lt.tm_hour, lt.tm_min, std::min(lt.tm_sec, 59), static_cast<int>(tv.tv_usec / 1000));
    return d + t;
}
}  // namespace

TDateTime Now() {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    switch (g_clockMode) {
        case ClockMode::Fixed:
            return g_clockBase;
        case ClockMode::Running: {
            // Elapsed time comes from the monotonic clock, so a change of the system time does not
            // make a running clock jump. After 43200000 ms the result is the base plus 0.5.
            auto elapsed = std::chrono::steady_clock::now() - g_clockStart;
            double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            return g_clockBase + ms / MSecsPerDay;
        }
        case ClockMode::Real:
        default:
            return RealNow();
    }
}

TDateTime Today() { return DateOf(Now()); }

void SetClockFixed(TDateTime value) {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    g_clockMode = ClockMode::Fixed;
    g_clockBase = value;
}

void SetClockRunningFrom(TDateTime value) {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    g_clockMode = ClockMode::Running;
    g_clockBase = value;
    g_clockStart = std::chrono::steady_clock::now();
}

// The base and start may keep their old values, because Real mode reads neither.
void ResetClock() {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    g_clockMode = ClockMode::Real;
}

uint64_t GetTickCount64() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// ---------------------------------------------------------------------------
// Texts

std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative,
// count as blanks and be cut from the ends of a text.
static inline bool IsTrimChar(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsTrimChar(s[b])) ++b;
    while (e > b && IsTrimChar(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string TrimLeft(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && IsTrimChar(s[b])) ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && IsTrimChar(s[e - 1])) --e;
    return std::string(s.substr(0, e));
}

int CompareStr(std::string_view a, std::string_view b) {
    int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Orders by the upper-case bytes compared as unsigned, so "_" (95) sorts after the letters (65 to
// 90) and non-ASCII bytes after both. When one text is a prefix of the other, the shorter comes
// first.
int CompareText(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(UpCase(a[i]));
        unsigned char cb = static_cast<unsigned char>(UpCase(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }

bool StartsText(std::string_view prefix, std::string_view s) {
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view suffix, std::string_view s) {
    return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

// Needs no length check, as substr stops at the end of s and a shorter text then compares unequal.
bool StartsStr(std::string_view prefix, std::string_view s) { return s.substr(0, prefix.size()) == prefix; }

bool EndsStr(std::string_view suffix, std::string_view s) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Offsets and results are 1-based, while find is 0-based: looking for "b" in "abcb" from 3
// searches from index 2, finds index 3 and returns 4. An empty sub or an offset outside the text
// gives 0.
size_t Pos(std::string_view sub, std::string_view s, size_t offset) {
    if (sub.empty() || offset < 1 || offset > s.size()) return 0;
    size_t p = s.find(sub, offset - 1);
    return p == std::string_view::npos ? 0 : p + 1;
}

std::string Copy(std::string_view s, int64_t index, int64_t count) {
    // A start below 1 moves to 1 without shortening the count, so index -2 and count 3 on "hello"
    // give "hel". A count past the end is cut by substr.
    if (index < 1) index = 1;
    if (count <= 0 || index > static_cast<int64_t>(s.size())) return {};
    size_t start = static_cast<size_t>(index - 1);
    return std::string(s.substr(start, static_cast<size_t>(count)));
}

// Searches in a copy, folded to upper case when rfIgnoreCase is set, but takes the kept pieces
// from s, so their case survives. This works because folding leaves each byte at its position.
std::string StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern,
                          unsigned flags) {
    // An empty pattern would match at each position without advancing, and with rfReplaceAll the
    // loop would not end.
    if (oldPattern.empty()) return std::string(s);
    std::string hay = (flags & rfIgnoreCase) ? UpperCase(s) : std::string(s);
    std::string pat = (flags & rfIgnoreCase) ? UpperCase(oldPattern) : std::string(oldPattern);
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t p = hay.find(pat, pos);
        if (p == std::string::npos) break;
        out.append(s.substr(pos, p - pos));
        out.append(newPattern);
        // Continues after the match in the source, so inserted text is not searched again: "aaa"
        // with "aa" replaced by "b" gives "ba".
        pos = p + pat.size();
        if (!(flags & rfReplaceAll)) break;
    }
    out.append(s.substr(pos));
    return out;
}

std::string StringOfChar(char c, size_t count) { return std::string(count, c); }

std::string AnsiQuotedStr(std::string_view s, char quote) {
    std::string out;
    out.reserve(s.size() + 2);
    out += quote;
    for (char c : s) {
        out += c;
        if (c == quote) out += quote;
    }
    out += quote;
    return out;
}

std::string QuotedStr(std::string_view s) { return AnsiQuotedStr(s, '\''); }

std::string AnsiDequotedStr(std::string_view s, char quote) {
    if (s.empty() || s[0] != quote) return std::string(s);
    std::string out;
    size_t i = 1;
    while (i < s.size()) {
        if (s[i] == quote) {
            // Two quotes in a row stand for one, and both are skipped. A single quote ends the
            // text: whatever follows it is dropped, and if it is absent the rest of the input is
            // returned.
            if (i + 1 < s.size() && s[i + 1] == quote) {
                out += quote;
                i += 2;
                continue;
            }
            return out;  // closing quote
        }
        out += s[i++];
    }
    return out;
}

std::string AdjustLineBreaksCRLF(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\r') {
            out += "\r\n";
            // Skips the LF of an existing CR LF pair so that it counts as one break. Text already
            // in this form comes out unchanged, while a lone CR or LF becomes a pair.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Files

std::string IncludeTrailingPathDelimiter(std::string_view path) {
    std::string r(path);
    // An empty path becomes "/", the root, so callers for whom empty means the current folder must
    // test for it first.
    if (r.empty() || r.back() != PathDelim) r += PathDelim;
    return r;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
    std::string r(path);
    if (!r.empty() && r.back() == PathDelim) r.pop_back();
    return r;
}

std::string ExtractFileName(std::string_view path) {
    // Backslash and colon also separate, so names in the Windows form split too: "C:\a\b.txt"
    // gives "b.txt".
    size_t p = path.find_last_of("/\\:");
    return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string ExtractFilePath(std::string_view path) {
    size_t p = path.find_last_of("/\\:");
    return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p + 1));
}

std::string ExtractFileDir(std::string_view path) {
    size_t p = path.find_last_of("/\\:");
    if (p == std::string_view::npos) return {};
    // Drops the delimiter unless that would change the meaning: "/a/b" gives "/a", but "/b" keeps
    // "/" and "C:b" keeps "C:".
    if (p > 0 && path[p] != ':') return std::string(path.substr(0, p));
    return std::string(path.substr(0, p + 1));
}

std::string ExtractFileExt(std::string_view path) {
    // Looking for separators along with the dot keeps a dot in a folder name from counting:
    // "a.b/c" has no extension, since the last match is "/".
    size_t p = path.find_last_of("./\\:");
    if (p == std::string_view::npos || path[p] != '.') return {};
    return std::string(path.substr(p));
}

// The new extension must bring its own dot: "a/b.txt" with ".bak" gives "a/b.bak". An empty one
// just removes the old, as ExecutableBaseName does.
std::string ChangeFileExt(std::string_view path, std::string_view ext) {
    size_t p = path.find_last_of("./\\:");
    std::string base =
        (p != std::string_view::npos && path[p] == '.') ? std::string(path.substr(0, p)) : std::string(path);
    return base + std::string(ext);
}

bool FileExists(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone does not exist here. Anything
    // other than a directory counts as a file, devices and pipes included.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
    // The platform's rename does not replace an existing target.
    if (FileExists(to)) return false;
    // Fails when the two paths are on different file systems, as rename does not copy data.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool ForceDirectories(const std::string& path) {
    std::error_code ec;
    // The error-code form does not throw, and its result is ignored because it is also false when
    // the folder was already there; the check below decides.
    std::filesystem::create_directories(path, ec);
    return DirectoryExists(path);
}

std::optional<TDateTime> FileDateTime(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    struct tm lt;
    time_t secs = st.st_mtim.tv_sec;
    localtime_r(&secs, &lt);
    TDateTime d = EncodeDate(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    TDateTime t =
        EncodeTime(lt.tm_hour, lt.tm_min, std::min(lt.tm_sec, 59), static_cast<int>(st.st_mtim.tv_nsec / 1000000));
    return d + t;
}

bool SetFileDateTime(const std::string& path, TDateTime value) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    struct tm lt {};
    lt.tm_year = y - 1900;
    lt.tm_mon = mo - 1;
    lt.tm_mday = d;
    lt.tm_hour = h;
    lt.tm_min = mi;
    lt.tm_sec = s;
    // Lets mktime work out whether daylight saving applies on that local date; the zero set by the
    // initialiser would declare standard time and shift summer times by an hour.
    lt.tm_isdst = -1;
    time_t secs = mktime(&lt);
    struct timespec ts[2];
    // Sets the access time as well as the modification time, both to the same instant.
    ts[0].tv_sec = ts[1].tv_sec = secs;
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ms) * 1000000L;
    return utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

std::string GetTempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string dir = (t && *t) ? t : "/tmp";
    return IncludeTrailingPathDelimiter(dir);
}

std::string ExecutablePath() {
    char buf[4096];
    // readlink writes no terminating zero, so one byte of the buffer is kept back for the one
    // added below. On failure the path is empty, and so are the folder and base name derived from
    // it.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return buf;
}

std::string ExecutableDir() { return ExtractFilePath(ExecutablePath()); }

std::string ExecutableBaseName() { return ChangeFileExt(ExtractFileName(ExecutablePath()), ""); }

std::string ReadFileToString(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EFOpenError(fmt::format("Unable to open file \"{}\"", path));
    std::ostringstream ss;
    // An empty file inserts nothing and sets the fail bit on ss, which does no harm here: the
    // result is simply an empty string.
    ss << in.rdbuf();
    return ss.str();
}

void WriteStringToFile(const std::string& path, std::string_view data) {
    // Truncation happens at opening, so the former content is already gone if the write then
    // fails.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw EFCreateError(fmt::format("Unable to create file \"{}\"", path));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw EWriteError(fmt::format("Stream write error on \"{}\"", path));
}

std::string GetEnvironmentVariable(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // A variable that is not set and one set to nothing both give an empty text.
    return v ? v : "";
}

std::string SysErrorMessage(int code) {
    char buf[512];
    // This is the GNU form of strerror_r, which may return a fixed text and leave buf unused, so
    // the returned pointer must be read and not the buffer.
    const char* m = strerror_r(code, buf, sizeof(buf));
    return m ? m : "";
}
