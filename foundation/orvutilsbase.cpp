#include "foundation/orvutilsbase.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "foundation/codepage.h"
#include "foundation/orvutils.h"
#include "foundation/orvzlib.h"
#include "foundation/trace.h"

namespace {
// The pseudo-random number generator starts from the tick count.
const bool g_randomSeeded = [] {
    std::srand(static_cast<unsigned>(GetTickCount64()));
    return true;
}();
}  // namespace

// ===========================================================================
// Operating-system and diagnostic helpers
// ===========================================================================

void RaiseOSErrorMsg(const std::string& msg, int code) {
    std::string text = msg + " (" + std::to_string(code) + ")";
    std::string sys = code != 0 ? SysErrorMessage(code) : std::string();
    if (!sys.empty()) text += ": " + sys;
    throw Exception(text);
}

void RaiseLastOSErrorMsg(const std::string& msg) { RaiseOSErrorMsg(msg, errno); }

namespace {
std::string RenderString(const std::string& s, const char* prefix, bool withoutPrefix) {
    std::string out;
    if (!withoutPrefix) out += prefix;
    // At most the first 120 characters are shown.
    size_t total = Utf8Length(s);
    std::string_view shown = Utf8TruncateChars(s, 120);
    for (char c : shown) {
        if (static_cast<unsigned char>(c) < 32)
            out += fmt::format("0x{:02X}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    if (total > 120) out += fmt::format("...({} more)", total - 120);
    return out;
}
}  // namespace

std::string VariantToText(const Variant& value, bool withoutTypePrefix) {
    switch (value.VarType()) {
        case varEmpty:
            return "<unassigned>";
        case varNull:
            return "<null>";
        case varString:
            return RenderString(value.StringRef(), "(String) ", withoutTypePrefix);
        case varOleStr:
            return RenderString(value.StringRef(), "(OleStr) ", withoutTypePrefix);
        case varArray: {
            std::string out = "Array: ";
            int dims = value.DimCount();
            for (int d = 1; d <= dims; ++d) out += fmt::format("[{}, {}]", value.LowBound(d), value.HighBound(d));
            if (dims == 1) {
                out += "\r\n";
                for (int i = value.LowBound(1); i <= value.HighBound(1); ++i) {
                    if (i > value.LowBound(1)) out += '\t';
                    out += fmt::format("[{}]: {}", i, VariantToText(value[i], false));
                }
            } else if (dims == 2) {
                for (int j = value.LowBound(2); j <= value.HighBound(2); ++j) {
                    out += "\r\n";
                    for (int i = value.LowBound(1); i <= value.HighBound(1); ++i) {
                        if (i > value.LowBound(1)) out += '\t';
                        out += fmt::format("[{},{}]: {}", i, j, VariantToText(value.Element({i, j}), false));
                    }
                }
            }
            return out;
        }
        default:
            if (value.IsNumeric() || value.IsDate() || value.IsBoolean()) return value.AsString();
            return fmt::format("<unknown type ({})>", static_cast<int>(value.VarType()));
    }
}

bool IsInteger(std::string_view text) {
    int32_t v;
    return TryStrToInt(text, v);
}

namespace {
// "3.0.11" from "libfbclient.so.3.0.11"; empty when the name carries none.
std::string SharedLibraryVersion(const std::string& name) {
    size_t p = name.rfind(".so.");
    if (p == std::string::npos) return {};
    std::string v = name.substr(p + 4);
    if (v.empty() || v.front() == '.' || v.back() == '.') return {};
    for (char c : v)
        if (!(c >= '0' && c <= '9') && c != '.') return {};
    return v;
}
}  // namespace

std::string GetFileVers(const std::string& fileName) {
    std::string version;
    if (FileExists(fileName)) {
        char resolved[PATH_MAX];
        if (::realpath(fileName.c_str(), resolved)) version = SharedLibraryVersion(ExtractFileName(resolved));
        if (version.empty()) version = SharedLibraryVersion(ExtractFileName(fileName));
    }
    if (version.empty())
        Trace(tlWarning, "GetFileVers: El fichero \"" + fileName + "\" no lleva información de versión.");
    return version;
}

int32_t FileNamePrefixNumber(const std::string& fileName) {
    std::string name = fileName;
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t us = name.find('_');
    std::string prefix = us == std::string::npos ? std::string() : name.substr(0, us);
    int32_t v;
    return TryStrToInt(prefix, v) ? v : -1;
}

std::unique_ptr<TStream> OpenFileStream(const std::string& name, bool forWriting) {
    if (name.empty()) return nullptr;
    if (SameText(name, "std_output")) return std::make_unique<THandleStream>(STDOUT_FILENO, false);
    if (SameText(name, "std_error")) return std::make_unique<THandleStream>(STDERR_FILENO, false);
    if (SameText(name, "std_input")) return std::make_unique<THandleStream>(STDIN_FILENO, false);
    if (forWriting) return std::make_unique<TFileStream>(name, fmCreate | fmShareDenyWrite);
    return std::make_unique<TFileStream>(name, fmOpenRead | fmShareDenyNone);
}

std::string ModuleFileName(const void* moduleHandle) {
    if (!moduleHandle) return {};
    struct link_map* map = nullptr;
    if (::dlinfo(const_cast<void*>(moduleHandle), RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
    if (map->l_name && map->l_name[0]) return map->l_name;
    // The main program's entry has no name of its own.
    return ExecutablePath();
}

void JoinFolders(const std::string& first, const std::string& second, char delimiter, std::string& result) {
    if (delimiter == 0) delimiter = '\\';
    std::string a = first, b = second;
    if (delimiter == '/' || delimiter == '\\') {
        char other = delimiter == '/' ? '\\' : '/';
        std::replace(a.begin(), a.end(), other, delimiter);
        std::replace(b.begin(), b.end(), other, delimiter);
    }
    if (!a.empty() && a.back() == delimiter) a.pop_back();
    if (!b.empty() && b.front() == delimiter && !a.empty()) b.erase(0, 1);
    result = JoinWithSeparator(a, b, std::string(1, delimiter), '\0');
    Trace(tlTrace, "JoinFolders(" + a + "," + b + "): " + result);
}

std::string JoinFolders(const std::string& first, const std::string& second, char delimiter) {
    std::string result;
    JoinFolders(first, second, delimiter, result);
    return result;
}

void WriteStringToStream(TStream& stream, std::string_view text, uint16_t codePage) {
    std::string bytes = Utf8ToCodePage(text, codePage);
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

namespace {
std::string Demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    return out;
}

// One frame as "  $<address>  <function>+0x<offset> (<module>)".
std::string RenderFrame(void* addr) {
    std::string line = fmt::format("  ${:016X}", reinterpret_cast<uintptr_t>(addr));
    Dl_info info{};
    if (::dladdr(addr, &info) && info.dli_fname) {
        if (info.dli_sname)
            line += fmt::format("  {}+0x{:X}", Demangle(info.dli_sname),
                                reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_saddr));
        line += fmt::format(" ({})", ExtractFileName(info.dli_fname));
    }
    return line;
}
}  // namespace

std::string ExceptionToText(const std::exception* e) {
    std::string out;
    if (e) out += "ERROR: " + ExceptionMessage(*e) + "\r\n" + "Clase: " + ExceptionClassName(*e) + "\r\n";
    out += "Stacktrace:\r\n";
    void* frames[64];
    int n = ::backtrace(frames, 64);
    // Frame 0 is this routine itself.
    for (int i = 1; i < n; ++i) {
        if (i > 1) out += "\r\n";
        out += RenderFrame(frames[i]);
    }
    return out;
}

std::string ExceptionToText(const std::exception& e) { return ExceptionToText(&e); }

void StartDummyThread() {
    auto t = std::make_unique<TDummyThread>();
    t->WaitFor();
}

// ===========================================================================
// Dates
// ===========================================================================

namespace {
// "%.<width>d": at least width digits, the sign in front.
std::string PadNum(int64_t v, int width) {
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
    return v < 0 ? "-" + digits : digits;
}

std::string IsoDate(int y, int m, int d) { return PadNum(y, 4) + "-" + PadNum(m, 2) + "-" + PadNum(d, 2); }

std::string IsoDateOf(TDateTime value) {
    int y, m, d;
    DecodeDate(value, y, m, d);
    return IsoDate(y, m, d);
}

TDateTime Compose(TDateTime date, TDateTime time) { return date >= 0 ? date + time : date - time; }

bool IsFormatLetter(char c) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c == 'd' || c == 'm' || c == 'y' || c == 'h' || c == 'n' || c == 's' || c == 'z';
}
}  // namespace

TDateTime NullDate() { return EncodeDate(1900, 1, 1); }

std::string DateTimeToISO(TDateTime value) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    std::string out = IsoDate(y, mo, d);
    if (h != 0 || mi != 0 || s != 0 || ms != 0) out += " " + PadNum(h, 2) + ":" + PadNum(mi, 2) + ":" + PadNum(s, 2);
    if (ms != 0) out += "." + PadNum(ms, 3);
    return out;
}

TDateTime StringToDateTime(const std::string& dateText, const std::string& format) {
    auto fail = [&]() -> TDateTime {
        throw Exception("StringToDateTime: el formato " + format + " y la fecha " + dateText + " no coinciden.");
    };
    int y, mo, d;
    DecodeDate(Today(), y, mo, d);
    int h = 0, mi = 0, s = 0, ms = 0;
    bool readDate = false;
    std::string_view text = dateText, fmt = format;
    while (!text.empty()) {
        if (fmt.empty()) return fail();
        // The run of equal letters at the start of the format.
        size_t run = 1;
        while (run < fmt.size() && fmt[run] == fmt[0]) ++run;
        char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt[0])));
        fmt.remove_prefix(run);
        // The literal separator up to the next field letter.
        size_t sepLen = 0;
        while (sepLen < fmt.size() && !IsFormatLetter(fmt[sepLen])) ++sepLen;
        std::string_view sep = fmt.substr(0, sepLen);
        fmt.remove_prefix(sepLen);
        int64_t len;
        if (!sep.empty()) {
            size_t p = text.find(sep);
            len = p == std::string_view::npos ? -1 : static_cast<int64_t>(p);
        } else if (!fmt.empty()) {
            len = static_cast<int64_t>(run);
        } else {
            len = static_cast<int64_t>(text.size());
        }
        if (len < 1 || len > 4) return fail();
        len = std::min(len, static_cast<int64_t>(text.size()));
        std::string_view field = text.substr(0, static_cast<size_t>(len));
        int32_t v;
        if (!TryStrToInt(field, v)) return fail();
        switch (letter) {
            case 'y':
                y = len <= 2 ? (YearOf(Today()) / 100) * 100 + v : v;
                readDate = true;
                break;
            case 'm':
                mo = v;
                readDate = true;
                break;
            case 'd':
                d = v;
                readDate = true;
                break;
            case 'h':
                h = v;
                readDate = true;
                break;
            case 'n':
                mi = v;
                break;
            case 's':
                s = v;
                break;
            case 'z':
                ms = v;
                break;
            default:
                break;
        }
        text.remove_prefix(static_cast<size_t>(len));
        if (!sep.empty() && text.substr(0, sep.size()) == sep) text.remove_prefix(sep.size());
    }
    if (!readDate) return fail();
    TDateTime date, time;
    if (!TryEncodeDate(y, mo, d, date) || !TryEncodeTime(h, mi, s, ms, time)) return fail();
    return Compose(date, time);
}

TDateTime ParseDateLoose(const std::string& text) {
    std::string datePart, timePart;
    size_t blank = text.find(' ');
    if (blank != std::string::npos) {
        datePart = text.substr(0, blank);
        timePart = text.substr(blank + 1);
    } else if (text.find_first_of("/.") != std::string::npos) {
        datePart = text;
    } else if (text.find(':') != std::string::npos) {
        timePart = text;
    } else if (text.size() > 6) {
        datePart = text.substr(0, 8);
        timePart = text.size() > 8 ? text.substr(8) : std::string();
    } else {
        timePart = text;
    }
    TDateTime date = 0;
    if (datePart.find('/') != std::string::npos)
        date = StringToDateTime(datePart, "d/m/yy");
    else if (datePart.find('.') != std::string::npos)
        date = StringToDateTime(datePart, "d.m.yy");
    else if (datePart.size() == 8)
        date = StringToDateTime(datePart, "yyyymmdd");
    TDateTime time = 0;
    size_t colon = timePart.find(':');
    if (colon != std::string::npos)
        time = StringToDateTime(timePart, timePart.find(':', colon + 1) != std::string::npos ? "h:n:s" : "h:n");
    else if (!timePart.empty())
        time = StringToDateTime(timePart, "hhnnss");
    return Compose(DateOf(date), TimeOf(time));
}

std::string ParseFecha(const std::string& text, TDateTime& date, const std::string& prefix, TDateTime refDate) {
    Trace(tlTrace, "ParseFecha(" + IsoDateOf(refDate) + ", " + text + ")...");
    std::string result;
    if (!StartsStr(UpperCase(prefix), UpperCase(text))) {
        try {
            date = StringToDateTime(text, "d/m/y");
        } catch (const Exception&) { return text; }
        result = IsoDateOf(date);
    } else {
        int y, m, d;
        DecodeDate(refDate, y, m, d);
        // Up to three parts day/month/year after "(", each ended by "/" or ")".
        std::string parts[3];
        size_t open = text.find('(');
        if (open != std::string::npos) {
            std::string_view rest = std::string_view(text).substr(open + 1);
            for (int i = 0; i < 3 && !rest.empty(); ++i) {
                size_t end = i < 2 ? rest.find_first_of("/)") : rest.find(')');
                if (end == std::string_view::npos) {
                    parts[i] = rest;
                    break;
                }
                parts[i] = rest.substr(0, end);
                if (rest[end] == ')') break;
                rest.remove_prefix(end + 1);
            }
        }
        struct Part {
            bool given = false, offset = false;
            int value = 0;
        } p[3];
        for (int i = 0; i < 3; ++i) {
            std::string t = Trim(parts[i]);
            if (t.empty()) continue;
            p[i].given = true;
            p[i].offset = t[0] == '+' || t[0] == '-';
            p[i].value = StrToInt(t);
        }
        if (p[0].given && !p[0].offset && p[0].value > 0) d = p[0].value;
        if (p[1].given && !p[1].offset && p[1].value > 0) m = p[1].value;
        if (p[2].given && !p[2].offset && p[2].value > 0)
            y = p[2].value;
        else if (p[2].given && p[2].offset)
            y += p[2].value;
        TDateTime work = EncodeDate(y, m, d);
        if (p[0].given && p[0].offset) work += p[0].value;
        if (p[1].given && p[1].offset) work = IncMonth(work, p[1].value);
        date = work;
        result = IsoDateOf(work);
    }
    Trace(tlTrace, "...ParseFecha(workFecha=" + IsoDateOf(date) + ": " + result);
    return result;
}

std::string ConvertDmyDate(const std::string& text, bool toISO) {
    size_t s1 = text.find('/');
    std::string day = text.substr(0, s1);
    std::string month, year;
    if (s1 != std::string::npos) {
        size_t s2 = text.find('/', s1 + 1);
        month = text.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
        if (s2 != std::string::npos) year = text.substr(s2 + 1);
    }
    if (!toISO) return month + "/" + day + "/" + year;
    int32_t d, m, y;
    if (!TryStrToInt(day, d) || !TryStrToInt(month, m) || !TryStrToInt(year, y)) return "***FECHA ERROR***";
    if (year.size() == 2) y += y < 70 ? 2000 : 1900;
    return IsoDate(y, m, d);
}

std::string SqlDateLiterals(const std::string& sql, bool toISO) {
    std::string out;
    out.reserve(sql.size() + 16);
    size_t done = 0;  // start of the text not yet consumed
    size_t slash;
    while ((slash = sql.find('/', done)) != std::string::npos) {
        bool literal = false;
        size_t open = slash > done ? sql.rfind('\'', slash - 1) : std::string::npos;
        if (open != std::string::npos && open >= done && slash - open - 1 >= 1 && slash - open - 1 <= 2) {
            size_t close = sql.find('\'', slash + 1);
            if (close != std::string::npos) {
                std::string content = sql.substr(open + 1, close - open - 1);
                bool like = false;
                size_t pct = content.find('%');
                if (pct != std::string::npos && pct == content.size() - 1) {
                    like = true;
                    content.pop_back();
                }
                TDateTime dummy;
                if (TryStrToDate(content, dummy)) {
                    literal = true;
                    out.append(sql, done, open + 1 - done);
                    out += ConvertDmyDate(content, toISO);
                    if (like) out += '%';
                    out += '\'';
                    done = close + 1;
                }
            }
        }
        if (!literal) {
            out.append(sql, done, slash + 1 - done);
            done = slash + 1;
        }
    }
    out.append(sql, done, std::string::npos);
    return out;
}

// ===========================================================================
// Stream compression on a worker thread
// ===========================================================================

TOrvelCompressThread::TOrvelCompressThread(TCompressTerminateEvent onTerminate, std::string sourceText, bool compress)
    : TOrvelCompressThread(std::move(onTerminate), std::move(sourceText), compress, 1, 2) {}

TOrvelCompressThread::TOrvelCompressThread(TCompressTerminateEvent onTerminate, std::string sourceText, bool compress,
                                           int method, int level)
    : TThread(true), onTerminate_(std::move(onTerminate)) {
    SourceText = std::move(sourceText);
    Compress = compress;
    Method = method;
    Level = level;
    Start();
}

TOrvelCompressThread::TOrvelCompressThread(TCompressTerminateEvent onTerminate, TStream* sourceStream,
                                           TStream* destStream, bool compress)
    : TOrvelCompressThread(std::move(onTerminate), sourceStream, destStream, compress, 1, 2) {}

TOrvelCompressThread::TOrvelCompressThread(TCompressTerminateEvent onTerminate, TStream* sourceStream,
                                           TStream* destStream, bool compress, int method, int level)
    : TThread(true), onTerminate_(std::move(onTerminate)) {
    SourceStream = sourceStream;
    DestStream = destStream;
    Compress = compress;
    Method = method;
    Level = level;
    Start();
}

TOrvelCompressThread::~TOrvelCompressThread() {
    // The lock and the flag must outlive the thread that uses them.
    WaitFor();
}

void TOrvelCompressThread::SetDone(bool value) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        done_ = value;
    }
    doneCv_.notify_all();
}

bool TOrvelCompressThread::GetDone() {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
}

bool TOrvelCompressThread::WaitDone(uint64_t timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    return doneCv_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

std::exception_ptr TOrvelCompressThread::Error() {
    std::lock_guard<std::mutex> guard(lock_);
    return error_;
}

void TOrvelCompressThread::Work() {
    bool textMode = SourceStream == nullptr;
    // Input: a memory stream, used directly or filled with the source.
    std::unique_ptr<TMemoryStream> ownInput;
    TMemoryStream* input;
    if (textMode) {
        ownInput = std::make_unique<TMemoryStream>(SourceText);
        if (ownInput->Size() != static_cast<int64_t>(SourceText.size()))
            throw Exception(
                "TOrvelCompressThread.Execute error interno: no coincide la longitud del string con la del stream.");
        input = ownInput.get();
    } else if (auto* ms = dynamic_cast<TMemoryStream*>(SourceStream)) {
        input = ms;
    } else {
        ownInput = std::make_unique<TMemoryStream>();
        ownInput->CopyFrom(*SourceStream, 0);
        input = ownInput.get();
    }
    // Output: a memory-stream destination directly, else a stream of our own.
    std::unique_ptr<TMemoryStream> ownOutput;
    TMemoryStream* output = textMode ? nullptr : dynamic_cast<TMemoryStream*>(DestStream);
    if (!output) {
        ownOutput = std::make_unique<TMemoryStream>();
        output = ownOutput.get();
    }
    if (input->Size() > 0) {
        input->SetPosition(0);
        std::string error;
        bool ok = true;
        if (Compress && Method == 1) {
            Trace(tlTrace, "...gz compression...");
            ok = ZCompressZlibStream(*input, *output, 9, &error);
        } else if (Compress && Method == 2) {
            Trace(tlTrace, "...gzip compression...");
            ok = ZCompressStream(*input, *output, Level, 1, &error);
        } else if (Compress) {
            Trace(tlTrace, "...no compression...");
        } else if (Method == 1) {
            Trace(tlTrace, "...gz decompression...");
            ok = ZDecompressZlibStream(*input, *output, &error);
        } else if (Method == 2) {
            Trace(tlTrace, "...gzip decompression...");
            ok = ZDecompressStream(*input, *output, &error);
        } else {
            Trace(tlTrace, "...no decompression...");
        }
        if (!ok) throw ECompressionError(error);
    }
    output->SetPosition(0);
    if (output != DestStream) {
        if (textMode) {
            ResultText = output->DataString();
        } else {
            DestStream->WriteBuffer(output->Memory(), output->Size());
            DestStream->SetPosition(0);
        }
    }
    Trace(tlTrace, "...(de)compression done");
}

void TOrvelCompressThread::Execute() {
    std::exception_ptr error;
    try {
        Work();
    } catch (const std::exception& e) {
        Trace(tlError, "Compression error: " + ExceptionMessage(e));
        error = std::current_exception();
    } catch (...) {
        Trace(tlError, "Compression error: unknown exception");
        error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        error_ = error;
    }
    if (onTerminate_) {
        try {
            onTerminate_(*this);
        } catch (...) {
            // A notification cannot undo the work's result.
        }
    }
    SetDone(true);
}

namespace {
// Waits for the worker, calling onProgress after every interval in which it
// was still busy, then hands its failure, if any, to the caller.
void AwaitWorker(TOrvelCompressThread& worker, const TCompressProgressEvent& onProgress, int intervalMs) {
    uint64_t step = intervalMs > 0 ? static_cast<uint64_t>(intervalMs) : 1;
    while (!worker.GetDone()) {
        worker.WaitDone(step);
        if (onProgress) onProgress(nullptr, 0, 0);
    }
    if (std::exception_ptr error = worker.Error()) std::rethrow_exception(error);
}
}  // namespace

std::string CompressString(const std::string& source, const TCompressProgressEvent& onProgress, int intervalMs,
                           int method) {
    Trace(tlTrace, "Compress string...");
    std::string result;
    if (!source.empty()) {
        auto worker = std::make_unique<TOrvelCompressThread>(nullptr, source, true, method, 2);
        AwaitWorker(*worker, onProgress, intervalMs);
        result = std::move(worker->ResultText);
    }
    Trace(tlTrace, "...compress OK");
    return result;
}

namespace {
void RunStreamWorker(TStream* source, TStream* dest, const TCompressProgressEvent& onProgress, int method,
                     int intervalMs, bool compress) {
    if (!source || !dest || source->Size() == 0) return;
    auto worker = std::make_unique<TOrvelCompressThread>(nullptr, source, dest, compress, method, 2);
    AwaitWorker(*worker, onProgress, intervalMs);
}
}  // namespace

void CompressStream(TStream* source, TStream* dest, const TCompressProgressEvent& onProgress, int method,
                    int intervalMs) {
    Trace(tlTrace, "Compress stream...");
    RunStreamWorker(source, dest, onProgress, method, intervalMs, true);
    Trace(tlTrace, "...compress OK");
}

void DecompressStream(TStream* source, TStream* dest, const TCompressProgressEvent& onProgress, int method,
                      int intervalMs) {
    Trace(tlTrace, "Decompress stream...");
    RunStreamWorker(source, dest, onProgress, method, intervalMs, false);
    Trace(tlTrace, "...decompress OK");
}

// ===========================================================================
// Tax identifier check
// ===========================================================================

namespace {
bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// "Ñ" in the program's UTF-8 texts.
constexpr std::string_view kEnye = "\xC3\x91";
}  // namespace

bool CheckNifCif(std::string& id, std::string& corrected) {
    id = UpperCase(id);
    if (id.size() >= 2 && IsAsciiUpper(id[0]) && IsAsciiUpper(id[1])) {
        corrected = id;
        return true;
    }
    // prefix letters, digits, suffix letters; everything else is dropped.
    std::string prefix, digits, suffix;
    int part = 0;
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        std::string letter;
        if (IsAsciiUpper(c)) {
            letter = std::string(1, c);
        } else if (std::string_view(id).substr(i, kEnye.size()) == kEnye) {
            letter = std::string(kEnye);
            i += kEnye.size() - 1;
        }
        if (!letter.empty()) {
            if (part == 0)
                prefix += letter;
            else {
                part = 2;
                suffix += letter;
            }
        } else if (IsDigit(c)) {
            if (part == 0) part = 1;
            if (part == 1) digits += c;
        }
    }
    std::string normalised = prefix + digits + suffix;
    static constexpr std::string_view kCifFirst = "ABCDEFGHPQSNJRUVW";
    if (prefix.size() == 1 && kCifFirst.find(prefix[0]) != std::string_view::npos) {
        bool letterSuffix = !suffix.empty();
        if (digits.size() < 7) return false;
        digits.resize(7);
        int sum = 0;
        for (int i = 0; i < 7; ++i) {
            int v = digits[static_cast<size_t>(i)] - '0';
            if (i % 2 == 0) {
                v *= 2;
                if (v > 8) v -= 9;
            }
            sum += v;
        }
        int control = sum % 10 == 0 ? 0 : 10 - sum % 10;
        char controlChar;
        if (std::string_view("PQSR").find(prefix[0]) != std::string_view::npos || letterSuffix)
            controlChar = "ABCDEFGHIJ"[control == 0 ? 9 : control - 1];
        else
            controlChar = static_cast<char>('0' + control);
        corrected = prefix + digits + controlChar;
        id = normalised;
        return id == corrected;
    }
    if (!digits.empty() && digits.size() <= 8 &&
        (prefix.empty() ||
         (prefix.size() == 1 && std::string_view("XMKLYZ").find(prefix[0]) != std::string_view::npos))) {
        std::string number = digits;
        if (prefix == "Y") number = "1" + number;
        if (prefix == "Z") number = "2" + number;
        int64_t n = StrToInt64(number);
        int rem = static_cast<int>(n % 23);
        if (rem == 0) rem = 23;
        char letter = "RWAGMYFPDXBNJZSQVHLCKET"[rem - 1];
        if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
        corrected = prefix + digits + letter;
        id = normalised;
        return id == corrected;
    }
    return false;
}

// ===========================================================================
// Text conversions and database alias
// ===========================================================================

std::string DatabaseAlias(const std::string& dbName, bool keepUnprefixed) {
    size_t sep = dbName.find_last_of("/\\:");
    std::string name = LowerCase(sep == std::string::npos ? dbName : dbName.substr(sep + 1));
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    if (StartsStr("qvx", name)) return name.substr(3);
    return keepUnprefixed ? name : std::string();
}

std::string ChangeCase(std::string_view text, int mode) {
    if (mode == ccUpper) return UpperCase(text);
    if (mode == ccLower) return LowerCase(text);
    return std::string(text);
}

std::string StripNumericSuffix(const std::string& text) {
    size_t us = text.rfind('_');
    if (us != std::string::npos && IsInteger(std::string_view(text).substr(us + 1))) return text.substr(0, us);
    return text;
}

std::string SylkEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n')
            out += ' ';
        else if (c == ';')
            out += ";;";
        else
            out += c;
    }
    return out;
}

namespace {
// The fourteen letters that fold, in code page 1252 and in UTF-8, and their
// plain forms, position for position.
constexpr unsigned char kAccents1252[14] = {0xE1, 0xC1, 0xE9, 0xC9, 0xED, 0xCD, 0xF3,
                                            0xD3, 0xFA, 0xDA, 0xFC, 0xDC, 0xF1, 0xD1};
constexpr std::string_view kFolded = "aAeEiIoOuUuUnN";

std::string HexByte(unsigned char c) { return fmt::format("{:02X}", c); }

// The folding of one single-byte (code page 1252) character.
std::string Fold1252(unsigned char c, std::string_view replacement, bool foldAccents) {
    if (foldAccents)
        for (int i = 0; i < 14; ++i)
            if (kAccents1252[i] == c) return std::string(1, kFolded[static_cast<size_t>(i)]);
    return replacement.empty() ? HexByte(c) : std::string(replacement);
}
}  // namespace

std::string StringToASCII(std::string_view text, std::string_view replacement, bool foldAccents, bool isUTF8,
                          bool alsoControl) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool control = c < 32 || c == 127;
        if (c < 128 && (!control || !alsoControl)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (!isUTF8) {
            out += Fold1252(c, replacement, foldAccents);
            ++i;
            continue;
        }
        size_t len = Utf8SequenceLength(text, i);
        if (len == 0) {
            size_t start = i >= 11 ? i - 11 : 0;
            Trace(tlWarning, fmt::format("StringToASCII non UTF-8 found at {} {}", i + 1, text.substr(start, 20)));
            out += Fold1252(c, replacement, foldAccents);
            ++i;
            continue;
        }
        // A whole UTF-8 character: one of the folding letters, or replaced.
        std::string folded;
        if (foldAccents && len == 2) {
            std::string asCp = Utf8ToCodePage(text.substr(i, len), CP_WIN1252);
            if (asCp.size() == 1)
                for (int k = 0; k < 14; ++k)
                    if (kAccents1252[k] == static_cast<unsigned char>(asCp[0]))
                        folded = kFolded[static_cast<size_t>(k)];
        }
        if (folded.empty()) folded = replacement.empty() ? HexByte(c) : std::string(replacement);
        out += folded;
        i += len;
    }
    return out;
}

std::string BytesToHex(std::string_view data, int lineWidth) {
    size_t perLine = static_cast<size_t>(std::max(lineWidth, 2) / 2);
    std::string out;
    out.reserve(data.size() * 2 + data.size() / perLine * 2 + 2);
    for (size_t i = 0; i < data.size(); ++i) {
        out += HexByte(static_cast<unsigned char>(data[i]));
        if ((i + 1) % perLine == 0) out += "\r\n";
    }
    return out;
}

std::vector<Variant> VarArrayToDynArray(const Variant& value) {
    std::vector<Variant> out;
    if (!value.IsArray() || value.DimCount() != 1) return out;
    for (int i = value.LowBound(1); i <= value.HighBound(1); ++i) out.push_back(value[i]);
    return out;
}
