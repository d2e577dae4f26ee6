// The run-time library's general facilities that the whole system relies on:
// the exception hierarchy, the date-time value and calendar routines, the one
// process-wide format settings, the settable clock, and text and file helpers.
// Texts are UTF-8 byte strings; positions are 1-based byte positions where a
// routine says so; case changes touch ASCII letters only.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------

// Base of every failure the system raises; carries the text shown to users and
// written to the trace, and the class name reported by ExceptionToText.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }
    virtual const char* ClassName() const noexcept { return "Exception"; }

private:
    std::string message_;
};

#define ORV_DECLARE_EXCEPTION(Name, Base)                                 \
    class Name : public Base {                                            \
    public:                                                               \
        using Base::Base;                                                 \
        const char* ClassName() const noexcept override { return #Name; } \
    }

ORV_DECLARE_EXCEPTION(EConvertError, Exception);
ORV_DECLARE_EXCEPTION(EInOutError, Exception);
ORV_DECLARE_EXCEPTION(EStreamError, Exception);
ORV_DECLARE_EXCEPTION(EFCreateError, EStreamError);
ORV_DECLARE_EXCEPTION(EFOpenError, EStreamError);
ORV_DECLARE_EXCEPTION(EReadError, EStreamError);
ORV_DECLARE_EXCEPTION(EWriteError, EStreamError);
ORV_DECLARE_EXCEPTION(EListError, Exception);
ORV_DECLARE_EXCEPTION(EStringListError, EListError);
ORV_DECLARE_EXCEPTION(EVariantError, Exception);
ORV_DECLARE_EXCEPTION(EOSError, Exception);
ORV_DECLARE_EXCEPTION(EAbort, Exception);
ORV_DECLARE_EXCEPTION(EThread, Exception);

// The message of any exception (the text of an Exception, what() otherwise).
std::string ExceptionMessage(const std::exception& e);
// The class name of any exception (ClassName of an Exception, the demangled
// type name otherwise).
std::string ExceptionClassName(const std::exception& e);

// ---------------------------------------------------------------------------
// Date and time: days since 1899-12-30, the fraction being the time of day.
// ---------------------------------------------------------------------------

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
// Raises EConvertError for an invalid combination.
TDateTime EncodeDate(int year, int month, int day);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec);
// Whole days (the date part) and the time fraction of a value.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);
// Adds months keeping the day of month, limited to the last day of the result month.
TDateTime IncMonth(TDateTime value, int months);
int YearOf(TDateTime value);

// Milliseconds between the Unix epoch and a date-time taken as UTC or local.
TDateTime UnixToDateTime(int64_t unixSeconds);
int64_t DateTimeToUnix(TDateTime value);

// ---------------------------------------------------------------------------
// The clock. Everything that reads "now" or "today" reads it here, so tests can
// set it. Local time.
// ---------------------------------------------------------------------------

TDateTime Now();
TDateTime Today();
// Fix the clock at a value (it then stands still), or let it run from a value
// onwards (it advances with real time), or restore the real clock.
void SetClockFixed(TDateTime value);
void SetClockRunningFrom(TDateTime value);
void ResetClock();
// Monotonic milliseconds, unaffected by the settable clock (for waits and time-outs).
uint64_t GetTickCount64();

// ---------------------------------------------------------------------------
// Format settings: the one process-wide object standing for "the system's"
// formats. Never the C locale.
// ---------------------------------------------------------------------------

struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
    char DateSeparator = '/';
    char TimeSeparator = ':';
    std::string ShortDateFormat = "dd/mm/yyyy";
    std::string LongDateFormat = "dd/mm/yyyy";
    std::string ShortTimeFormat = "hh:nn";
    std::string LongTimeFormat = "hh:nn:ss";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    // Currency amounts written into workbooks carry this symbol and decimals.
    std::string CurrencyString = "€";
    int CurrencyDecimals = 2;
    std::string ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string LongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
    std::string ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::string LongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
};

const TFormatSettings& FormatSettings();

// FormatDateTime with the platform's pattern letters: d dd ddd dddd ddddd dddddd,
// m mm mmm mmmm, yy yyyy, h hh, n nn, s ss, z zzz, am/pm, a/p, ampm, c, t, tt,
// "/" and ":" (separators of the settings), '...' and "..." literals.
std::string FormatDateTime(std::string_view format, TDateTime value);
std::string DateToStr(TDateTime value);
std::string TimeToStr(TDateTime value);
// Date and long time; the time is left out when it is midnight.
std::string DateTimeToStr(TDateTime value);
// d/m/y in the order of the short date format; two-digit years take the
// century window of the platform (50 years).
bool TryStrToDate(std::string_view text, TDateTime& out);
TDateTime StrToDate(std::string_view text);
bool TryStrToTime(std::string_view text, TDateTime& out);
bool TryStrToDateTime(std::string_view text, TDateTime& out);
TDateTime StrToDateTime(std::string_view text);

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

std::string IntToStr(int64_t value);
std::string IntToHex(uint64_t value, int digits);
// Decimal (optionally signed) or "$"/"0x" hexadecimal; blanks around are not accepted.
bool TryStrToInt(std::string_view text, int32_t& out);
bool TryStrToInt64(std::string_view text, int64_t& out);
int32_t StrToInt(std::string_view text);  // EConvertError: "\"x\" is an invalid integer"
int64_t StrToInt64(std::string_view text);
int32_t StrToIntDef(std::string_view text, int32_t def);
int64_t StrToInt64Def(std::string_view text, int64_t def);
bool TryStrToFloat(std::string_view text, double& out);
double StrToFloat(std::string_view text);  // EConvertError: "\"x\" is an invalid float"
double StrToFloatDef(std::string_view text, double def);
// General format with 15 significant digits ("1.5", "1E20", "1.5E-7").
std::string FloatToStr(double value);
// General format with a given precision.
std::string FloatToStrPrec(double value, int precision);
// Fixed notation with a number of decimals ("%.*f" with the decimal separator).
std::string FloatToStrFixed(double value, int decimals);
// The platform's FormatFloat masks: "0", "#", ".", ",", "E+"/"E-", ";" sections, literals.
std::string FormatFloat(std::string_view mask, double value);

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
char UpCase(char c);
// Remove characters up to and including the blank (control characters too).
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
int CompareStr(std::string_view a, std::string_view b);
// ASCII case-insensitive comparison.
int CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s);
bool EndsText(std::string_view suffix, std::string_view s);
bool StartsStr(std::string_view prefix, std::string_view s);
bool EndsStr(std::string_view suffix, std::string_view s);
// 1-based position of sub in s from a 1-based offset; 0 when absent.
size_t Pos(std::string_view sub, std::string_view s, size_t offset = 1);
// 1-based substring, clamped like the platform's Copy.
std::string Copy(std::string_view s, int64_t index, int64_t count);
enum TReplaceFlag : unsigned { rfReplaceAll = 1, rfIgnoreCase = 2 };
std::string StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern, unsigned flags);
std::string StringOfChar(char c, size_t count);
// 'text' with inner quotes doubled.
std::string QuotedStr(std::string_view s);
std::string AnsiQuotedStr(std::string_view s, char quote);
// Removes enclosing quotes and undoubles inner ones when s begins with quote;
// otherwise s unchanged.
std::string AnsiDequotedStr(std::string_view s, char quote);
extern const char* const LineEnding;  // CR LF, the platform's line break in the system's texts
std::string AdjustLineBreaksCRLF(std::string_view s);

// ---------------------------------------------------------------------------
// Files and paths (on this platform the path delimiter is "/")
// ---------------------------------------------------------------------------

constexpr char PathDelim = '/';
std::string IncludeTrailingPathDelimiter(std::string_view path);
std::string ExcludeTrailingPathDelimiter(std::string_view path);
std::string ExtractFileName(std::string_view path);
std::string ExtractFilePath(std::string_view path);  // with the trailing delimiter
std::string ExtractFileDir(std::string_view path);   // without it
std::string ExtractFileExt(std::string_view path);   // with the dot
std::string ChangeFileExt(std::string_view path, std::string_view ext);
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
bool DeleteFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
bool ForceDirectories(const std::string& path);
// Modification time as a local date-time; nullopt when the file does not exist.
std::optional<TDateTime> FileDateTime(const std::string& path);
bool SetFileDateTime(const std::string& path, TDateTime value);
std::string GetTempDir();
// The running executable's full path, folder and name without extension.
std::string ExecutablePath();
std::string ExecutableDir();
std::string ExecutableBaseName();
std::string ReadFileToString(const std::string& path);                   // EFOpenError when unreadable
void WriteStringToFile(const std::string& path, std::string_view data);  // EFCreateError
std::string GetEnvironmentVariable(const std::string& name);
std::string SysErrorMessage(int code);
