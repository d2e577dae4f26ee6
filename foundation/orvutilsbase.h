// Plain routines of the base units: operating-system and diagnostic helpers,
// dates, stream compression on a worker thread, the Spanish tax identifier
// check, and small text conversions (database alias, case, SYLK, ASCII
// folding, hexadecimal dumps). None keeps state; any thread may call them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/classes.h"
#include "foundation/sysutils.h"
#include "foundation/orvzlib.h"
#include "foundation/variant.h"

// ---------------------------------------------------------------------------
// Operating-system and diagnostic helpers
// ---------------------------------------------------------------------------

// Raises Exception with: msg + " (" + errno + ")" [+ ": " + the system's text].
[[noreturn]] void RaiseLastOSErrorMsg(const std::string& msg);
// Same, for an error code the caller saved.
[[noreturn]] void RaiseOSErrorMsg(const std::string& msg, int code);

// Diagnostic rendering of a variant for trace lines.
std::string VariantToText(const Variant& value, bool withoutTypePrefix);

// True when text is a 32-bit signed whole number; never raises.
bool IsInteger(std::string_view text);

// The version of a file: for a shared library, the version its real file name
// carries (libfbclient.so.3.0.11 -> "3.0.11", following symbolic links).
// Empty, with a warning in the trace, when the file has none.
std::string GetFileVers(const std::string& fileName);

// The number before the first "_" of the file's name; -1 when there is none.
int32_t FileNamePrefixNumber(const std::string& fileName);

// A new stream on a file or on "std_output", "std_error", "std_input" (any
// case); nullptr for an empty name. Writing creates or empties the file.
// Raises the stream errors of TFileStream.
std::unique_ptr<TStream> OpenFileStream(const std::string& name, bool forWriting);

// Full file name of a loaded module (a handle of dlopen, or the address of
// anything inside it); empty for nullptr or when it cannot be found.
std::string ModuleFileName(const void* moduleHandle);

// Joins two folders with delimiter (0 means "\"), converting the other kind of
// slash when the delimiter is "/" or "\", with one delimiter between them.
void JoinFolders(const std::string& first, const std::string& second, char delimiter, std::string& result);
std::string JoinFolders(const std::string& first, const std::string& second, char delimiter = 0);

// Writes text (UTF-8) converted to the code page; a short write raises EWriteError.
void WriteStringToStream(TStream& stream, std::string_view text, uint16_t codePage);

// "ERROR: " + message + CR LF + "Clase: " + class + CR LF (when e is given),
// then "Stacktrace:" + CR LF and the frames of the calling stack.
std::string ExceptionToText(const std::exception* e);
std::string ExceptionToText(const std::exception& e);

// The thread whose work does nothing.
class TDummyThread : public TThread {
public:
    // Started once fully built, so that the thread never sees a half-made object.
    TDummyThread() : TThread(true) { Start(); }

protected:
    void Execute() override {}
};

// Starts a TDummyThread, waits for its end and frees it.
void StartDummyThread();

// ---------------------------------------------------------------------------
// Dates
// ---------------------------------------------------------------------------

// 1900-01-01 00:00 (the value 2.0): the missing date throughout the system.
TDateTime NullDate();
// "yyyy-mm-dd", with " hh:nn:ss" when there is a time and ".zzz" for milliseconds.
std::string DateTimeToISO(TDateTime value);
// Reads dateText by a format of the letters d m y h n s z with literal
// separators; fields the format does not name take today's date and zero time.
// Raises Exception "StringToDateTime: el formato <f> y la fecha <t> no coinciden.".
TDateTime StringToDateTime(const std::string& dateText, const std::string& format);
// "d/m/yy", "d.m.yy" or "yyyymmdd", optionally followed by "h:n:s", "h:n" or "hhnnss".
TDateTime ParseDateLoose(const std::string& text);
// A plain d/m/y date, or a date expression prefix + "(" day/month/year ")" of
// absolute values and signed offsets relative to refDate. Returns the date as
// "yyyy-mm-dd" and sets date; a text that is no date is returned unchanged and
// date is left alone. A malformed expression raises EConvertError.
std::string ParseFecha(const std::string& text, TDateTime& date, const std::string& prefix, TDateTime refDate);
// d/m/y as "yyyy-mm-dd" (toISO; "***FECHA ERROR***" when unreadable) or as m/d/y.
std::string ConvertDmyDate(const std::string& text, bool toISO);
// Rewrites every quoted d/m/y literal of an SQL condition through ConvertDmyDate.
std::string SqlDateLiterals(const std::string& sql, bool toISO);

// ---------------------------------------------------------------------------
// Stream compression on a worker thread
// ---------------------------------------------------------------------------

// Called by the waiting routines after each interval while the work runs.
using TCompressProgressEvent = std::function<void(TObject* sender, int64_t position, int64_t total)>;
// Called on the worker thread when its work has ended (well or badly).
using TCompressTerminateEvent = std::function<void(class TOrvelCompressThread& sender)>;

// One compression or decompression on its own thread. Method 1: zlib format
// (compressing at the best level); method 2: gzip when compressing, and gzip,
// zlib or raw deflate (recognised) when decompressing; other methods produce
// nothing. Level 0..3 is used by method 2 only.
class TOrvelCompressThread : public TThread {
public:
    // Text mode.
    TOrvelCompressThread(TCompressTerminateEvent onTerminate, std::string sourceText, bool compress);
    TOrvelCompressThread(TCompressTerminateEvent onTerminate, std::string sourceText, bool compress, int method,
                         int level);
    // Stream mode. The streams must not be used by anyone else until Done.
    TOrvelCompressThread(TCompressTerminateEvent onTerminate, TStream* sourceStream, TStream* destStream,
                         bool compress);
    TOrvelCompressThread(TCompressTerminateEvent onTerminate, TStream* sourceStream, TStream* destStream, bool compress,
                         int method, int level);
    ~TOrvelCompressThread() override;

    virtual void SetDone(bool value);
    virtual bool GetDone();
    // Waits up to timeoutMs for Done; true when it is set.
    bool WaitDone(uint64_t timeoutMs);
    // The failure that ended the work, null after success. Read after Done.
    std::exception_ptr Error();

    std::string SourceText;
    std::string ResultText;
    TStream* SourceStream = nullptr;
    TStream* DestStream = nullptr;
    bool Compress = false;
    int Method = 1;
    int Level = 2;

protected:
    void Execute() override;

private:
    void Work();
    TCompressTerminateEvent onTerminate_;
    bool done_ = false;
    std::exception_ptr error_;
    std::mutex lock_;
    std::condition_variable doneCv_;
};

// Compresses a text (level 2); the empty text gives the empty text. A failure
// of the work is raised to the caller (ECompressionError or the original).
std::string CompressString(const std::string& source, const TCompressProgressEvent& onProgress, int intervalMs,
                           int method);
// Compresses / decompresses the whole source (from its start) into dest. Nothing
// happens when a stream is missing or the source is empty. A memory-stream
// destination receives exactly the output; any other destination receives it
// at its current position; dest is rewound. Failures are raised to the caller.
void CompressStream(TStream* source, TStream* dest, const TCompressProgressEvent& onProgress, int method,
                    int intervalMs);
void DecompressStream(TStream* source, TStream* dest, const TCompressProgressEvent& onProgress, int method,
                      int intervalMs);

// ---------------------------------------------------------------------------
// Tax identifier check
// ---------------------------------------------------------------------------

// Validates a Spanish NIF (DNI, NIE) or CIF. id is upper-cased and, when
// recognised, normalised (letters and digits only); corrected receives the form
// with the right control character (id itself for a two-letter prefix, left
// alone when the identifier fits neither form). True when id is right.
bool CheckNifCif(std::string& id, std::string& corrected);

// ---------------------------------------------------------------------------
// Text conversions and database alias
// ---------------------------------------------------------------------------

enum TOrvCharCase : int { ccNone = 0, ccUpper = 1, ccLower = 2 };

// The name after the last "/", "\" or ":", lower case, without extension, with a
// leading "qvx" removed; without that prefix the name itself (keepUnprefixed)
// or the empty text.
std::string DatabaseAlias(const std::string& dbName, bool keepUnprefixed);
// Mode 1 upper case, 2 lower case (ASCII letters), otherwise unchanged.
std::string ChangeCase(std::string_view text, int mode);
// Text without a trailing "_" + integer.
std::string StripNumericSuffix(const std::string& text);
// CR removed, LF to blank, ";" doubled.
std::string SylkEscape(std::string_view text);
// Folds text to printable ASCII (see the unit's source for the rules).
std::string StringToASCII(std::string_view text, std::string_view replacement, bool foldAccents, bool isUTF8,
                          bool alsoControl);
// Upper-case hexadecimal of every byte, CR LF after every lineWidth / 2 bytes.
std::string BytesToHex(std::string_view data, int lineWidth);
// The elements of a one-dimensional variant array in index order; empty otherwise.
std::vector<Variant> VarArrayToDynArray(const Variant& value);
