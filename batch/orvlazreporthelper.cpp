/*
 * Gives report designs the functions CHR and ORD and lets picture objects carry commands that draw
 * a barcode or load a file. The functions enter a library registered once per process, while the
 * rest hangs on one report at a time through five event handlers that a helper swaps in front of
 * the report's own. Page events keep the page counter that value requests read. When a picture
 * object is entered, its memo text is parsed, a bracketed field is replaced by its value, and the
 * result goes to the barcode drawing or to the file loading. File names pass a folder, type and
 * size check before anything is opened.
 */
#include "batch/orvlazreporthelper.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zint.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/codepage.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "report/lrbarc.h"
#include "report/lrutils.h"

namespace {

// Codes 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no character in code page 1252;
// like Windows they stand for the control characters of the same number.
bool Undefined1252(int code) { return code == 0x81 || code == 0x8D || code == 0x8F || code == 0x90 || code == 0x9D; }

// Encodes in one, two or three bytes, which covers code points up to 0xFFFF. For 0x81 the second
// branch gives 0xC0 | 2 and 0x80 | 1, the bytes C2 81.
std::string Utf8OfCodePoint(unsigned cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The memo lines are joined with nothing between them, so a command wrapped over several lines in
// the design reads as one.
std::string ObjectText(const TStringList& memo) {
    std::string text;
    for (int i = 0; i < memo.Count(); ++i) text += memo[i];
    return Trim(text);
}

// Empty pieces are dropped, so "A,,QR" gives two arguments. Pieces are not trimmed here, and there
// is no quoting: a comma or semicolon inside a literal argument splits it.
std::vector<std::string> SplitArguments(const std::string& args) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : args) {
        if (c == ',' || c == ';') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The result has at least one entry, which ResolvePictureFile relies on when it takes dirs[0].
std::vector<std::string> PictureDirs() {
    std::vector<std::string> dirs;
    std::string setting = GetEnvironmentVariable("ORVEL_REPORT_PICTURE_DIRS");
    size_t start = 0;
    // With no further ":" the end is the text's size and start becomes size + 1, which stops the
    // loop. "/a::/b" yields two folders, as the empty piece is skipped.
    while (start <= setting.size()) {
        size_t end = setting.find(':', start);
        if (end == std::string::npos) end = setting.size();
        std::string d = setting.substr(start, end - start);
        if (!d.empty()) dirs.push_back(d);
        start = end + 1;
    }
    if (dirs.empty()) dirs.push_back(ExecutableDir());
    return dirs;
}

// Resolves links and ".." parts to an absolute path. Empty means that the path does not exist or
// cannot be followed.
std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::string();
    return buf;
}

// Closes the descriptor on each way out of the scope, also when appending to the buffer throws. A
// failed open leaves a negative number, which is not closed.
struct TFd {
    int fd;
    ~TFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// CHR and ORD
// ---------------------------------------------------------------------------

std::string OrvChr1252(int code) {
    // Larger codes wrap to one byte: 321 becomes 65, "A". Codes below 0x80 are equal in Unicode,
    // and the five undefined ones skip the conversion table; 0x80 goes through it and gives the
    // euro sign.
    code &= 0xFF;
    if (code < 0x80 || Undefined1252(code)) return Utf8OfCodePoint(static_cast<unsigned>(code));
    return CodePageToUtf8(std::string(1, static_cast<char>(code)), 1252);
}

int OrvOrd1252(const std::string& ch) {
    if (ch.empty() || Utf8Length(ch) != 1) return -1;
    const auto b0 = static_cast<unsigned char>(ch[0]);
    if (b0 < 0x80) return b0;
    // The five control characters are compared before the conversion, so that each code OrvChr1252
    // writes this way is read back as the same number.
    for (int code : {0x81, 0x8D, 0x8F, 0x90, 0x9D})
        if (ch == Utf8OfCodePoint(static_cast<unsigned>(code))) return code;
    // A character outside the code page is "?", as the conversion to it writes.
    std::string b = Utf8ToCodePage(ch, 1252);
    return b.size() == 1 ? static_cast<unsigned char>(b[0]) : '?';
}

TfrOrvFunctionLibrary::TfrOrvFunctionLibrary() {
    // The order of the names must match the case numbers in DoFunction: CHR is 0 and ORD is 1.
    List.push_back("CHR");
    List.push_back("ORD");
}

void TfrOrvFunctionLibrary::DoFunction(int FNo, const std::string& p1, const std::string&, const std::string&,
                                       Variant& val) {
    // This value stands for a function number without a case below.
    val = Variant(std::string("0"));
    switch (FNo) {
        case 0: {
            int64_t code = 0;
            // Whatever fails while the argument is evaluated or turned into a number is reported
            // with this one message, which quotes the expression as written.
            try {
                code = Calc(p1).AsInt64();
            } catch (const std::exception&) { throw Exception("CHR(" + p1 + "): Parámetro no es numérico."); }
            val = Variant(OrvChr1252(static_cast<int>(code & 0xFF)));
            break;
        }
        case 1: {
            std::string text = Calc(p1).AsString();
            // The length is tested on the evaluated text in characters, not bytes, so "é" passes
            // although it takes two bytes in UTF-8. A result of 0 is valid; a negative one raises
            // the error.
            int code = Utf8Length(text) == 1 ? OrvOrd1252(text) : -1;
            if (code < 0) throw Exception("ORD espera un string de longitud 1 (" + text + ").");
            val = Variant(code);
            break;
        }
        default:
            break;
    }
}

void TfrOrvFunctionLibrary::UpdateDescriptions() {
    // Cleared first, so a repeated call does not list the functions twice.
    Descriptions.clear();
    AddFunctionDesc("CHR", "String", "CHR(<Number>)/Returns character for ascii number.");
    AddFunctionDesc("ORD", "String", "ORD(<String of length 1>)/Returns ascii number for character.");
}

void RegisterOrvFunctionLibrary() {
    static std::once_flag once;
    // The registry takes ownership of the library. If registering throws, call_once leaves the
    // flag unset and a later call tries again.
    std::call_once(once, [] { frRegisterFunctionLibrary(std::make_unique<TfrOrvFunctionLibrary>()); });
}

// ---------------------------------------------------------------------------
// TOrvLRHelper
// ---------------------------------------------------------------------------

TOrvLRHelper::TOrvLRHelper(TComponent* owner) : TComponent(owner) { RegisterOrvFunctionLibrary(); }

TOrvLRHelper::TOrvLRHelper(TComponent* owner, TfrReport* report) : TOrvLRHelper(owner) { SetFRReport(report); }

// The handlers installed in the report capture this object, so they must be taken out before it
// goes.
TOrvLRHelper::~TOrvLRHelper() { SetFRReport(nullptr); }

// Detaches from the current report, then attaches to the new one; null only detaches. Detaching
// puts back the handlers found at attachment, whatever has been installed since. Two helpers on
// one report must therefore be detached in the reverse order of their attachment.
void TOrvLRHelper::SetFRReport(TfrReport* report) {
    // Attaching again to the same report without this test would be needless work, since the
    // handlers would be given back and taken once more.
    if (report == m_report) return;
    if (m_report) {
        m_report->OnBeginDoc = std::exchange(m_oldBeginDoc, nullptr);
        m_report->OnBeginPage = std::exchange(m_oldBeginPage, nullptr);
        m_report->OnEndBand = std::exchange(m_oldEndBand, nullptr);
        m_report->OnGetValue = std::exchange(m_oldGetValue, nullptr);
        m_report->OnEnterRect = std::exchange(m_oldEnterRect, nullptr);
        m_report = nullptr;
    }
    if (!report) return;
    m_report = report;
    m_oldBeginDoc = std::move(report->OnBeginDoc);
    m_oldBeginPage = std::move(report->OnBeginPage);
    m_oldEndBand = std::move(report->OnEndBand);
    m_oldGetValue = std::move(report->OnGetValue);
    m_oldEnterRect = std::move(report->OnEnterRect);
    report->OnBeginDoc = [this] { DoBeginDoc(); };
    report->OnBeginPage = [this](int pageNo, TfrBandView* openedBy) { DoBeginPage(pageNo, openedBy); };
    report->OnEndBand = [this](TfrBandView* band) { DoEndBand(band); };
    report->OnGetValue = [this](const std::string& name, Variant& value) { DoGetValue(name, value); };
    report->OnEnterRect = [this](TStringList& memo, TfrView* view) { DoEnterRect(memo, view); };
}

void TOrvLRHelper::DoBeginDoc() {
    if (m_oldBeginDoc) m_oldBeginDoc();
    // Zero, not one: DoBeginPage counts up when the first page opens.
    m_pageDoc = 0;
}

void TOrvLRHelper::DoBeginPage(int pageNo, TfrBandView* openedBy) {
    if (m_oldBeginPage) m_oldBeginPage(pageNo, openedBy);
    // Each copy printed by a "COPIA" group counts its pages from 1: the page
    // its header's new-page-after opens is the copy's first.
    if (openedBy && (openedBy->Flags & flBandNewPageAfter) && Pos("COPIA", UpperCase(openedBy->Condition)) > 0)
        m_pageDoc = 0;
    // Counting after the reset makes a copy's first page 1. A three-page copy followed by another
    // one numbers its pages 1, 2, 3, 1.
    ++m_pageDoc;
}

void TOrvLRHelper::DoEndBand(TfrBandView* band) {
    if (m_oldEndBand) m_oldEndBand(band);
}

void TOrvLRHelper::DoGetValue(const std::string& name, Variant& value) {
    // The name must match exactly, case included. It is answered here and does not reach the
    // report's earlier handler.
    if (name == "PAGEDOC#") {
        value = Variant(m_pageDoc);
        return;
    }
    if (m_oldGetValue) m_oldGetValue(name, value);
}

// Runs the command held in a picture object's memo. The earlier handler goes first, so the command
// is read from the memo as that handler left it. Text that starts with neither command is left
// alone, but text that merely begins like one, such as "LOADING", is taken as a command and raises
// an error.
void TOrvLRHelper::DoEnterRect(TStringList& memo, TfrView* view) {
    if (m_oldEnterRect) m_oldEnterRect(memo, view);
    auto* picture = dynamic_cast<TfrPictureView*>(view);
    if (!picture) return;
    const std::string text = ObjectText(memo);
    const std::string upper = UpperCase(text);
    std::string command;
    if (upper.rfind("CODIGOBARRA", 0) == 0)
        command = "CODIGOBARRA";
    else if (upper.rfind("LOAD", 0) == 0)
        command = "LOAD";
    else
        return;
    const std::string rest = text.substr(command.size());
    // Two forms are accepted, "LOAD:name" and "LOAD(name)". "LOAD()" passes this test and fails at
    // the argument count.
    if (rest.size() < 2 || !(rest[0] == ':' || (rest[0] == '(' && text.back() == ')')))
        throw Exception("Comando erróneo: " + text);
    const std::string args = rest[0] == ':' ? rest.substr(1) : rest.substr(1, rest.size() - 2);
    const std::vector<std::string> list = SplitArguments(args);
    // The count is taken before a field's value is put in, so commas inside the value do no harm.
    // "CODIGOBARRA([NUM],QR)" gives the two pieces "[NUM]" and "QR".
    if (list.size() != (command == "CODIGOBARRA" ? 2u : 1u))
        throw Exception("Nro. de parámetros erróneo en el comando: " + text);
    std::string value = Trim(list[0]);
    if (!value.empty() && value[0] == '[') {
        const std::string name = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
        Variant v;
        if (!m_report || !m_report->GetFieldValue(name, v)) throw Exception("No se puede encontrar el campo " + name);
        // A null field counts as an empty text, not as an error.
        value = Trim(v.IsNull() || v.IsEmpty() ? std::string() : v.AsString());
    }
    // Without this the command itself would stay in the object's text. An empty value stops right
    // after it, with no symbol encoded and no file looked for.
    memo.Clear();
    if (value.empty()) return;
    if (command == "CODIGOBARRA")
        DrawBarcode(*picture, value, Trim(list[1]));
    else
        LoadPicture(*picture, memo, value);
}

// Encodes the value with zint and stores the symbol in the picture as a cairo recording, which
// keeps drawing operations instead of pixels and so scales without loss.
void TOrvLRHelper::DrawBarcode(TfrPictureView& picture, const std::string& value, const std::string& type) {
    const std::string kind = UpperCase(type);
    int symbology = 0, option3 = 0, quiet = 2;
    if (kind == "QR") {
        symbology = BARCODE_QRCODE;
        quiet = 4;
    } else if (kind == "MICROQR") {
        symbology = BARCODE_MICROQR;
    } else if (kind == "AZTEC") {
        symbology = BARCODE_AZTEC;
    } else if (kind == "DATAMATRIX") {
        symbology = BARCODE_DATAMATRIX;
        option3 = DM_SQUARE;  // zint may otherwise pick a rectangular symbol
    } else {
        throw Exception("Tipo de código de barra desconocido (" + type +
                        "). Valores permitidos: QR, MICROQR, AZTEC o DATAMATRIX.");
    }
    TfrZintSymbol symbol = frZintEncode(symbology, value, picture.Name, 0, option3);
    Trace(tlTrace, "bc dims[w/h]: " + IntToStr(frZintWidth(*symbol)) + "/" + IntToStr(frZintRows(*symbol)));
    // A view without width or height still gets a surface of at least one unit each way.
    const int w = std::max(picture.dx, 1), h = std::max(picture.dy, 1);
    Trace(tlTrace, "bmp dims[w/h]: " + IntToStr(w) + "/" + IntToStr(h));
    cairo_rectangle_t extents{0, 0, static_cast<double>(w), static_cast<double>(h)};
    TfrSurface rec = frShareSurface(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents));
    {
        TfrCairo cr(cairo_create(rec.get()));
        // The recording has an alpha channel, so the white ground is painted first; otherwise the
        // light modules and the margin would be transparent.
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
        cairo_paint(cr.get());
        frDrawZintMatrix(cr.get(), *symbol, 0, 0, w, h, true, quiet);
    }
    picture.Picture.AssignRecording(rec, w, h);
}

std::string TOrvLRHelper::ResolvePictureFile(const std::string& nameIn, std::string& why) {
    std::string name = nameIn;
    for (char& c : name)
        if (c == '\\') c = '/';
    const std::vector<std::string> dirs = PictureDirs();
    // A relative name is joined to the first folder and is not searched for in the others. An
    // absolute name may lie in each of them.
    const std::string path = !name.empty() && name[0] == '/' ? name : IncludeTrailingPathDelimiter(dirs[0]) + name;
    const std::string real = RealPath(path);
    if (real.empty()) {
        why = "no se puede resolver " + path;
        return std::string();
    }
    bool inside = false;
    for (const auto& d : dirs) {
        // The folders are resolved as well, so that one reached through a link compares equal to
        // the file's resolved path. A folder that does not exist is passed over.
        const std::string rd = RealPath(d);
        // The character after the prefix must be a slash: folder "/data/pic" does not admit
        // "/data/pictures/a.png". A folder that ends in a slash itself, the root, needs no such
        // character.
        if (!rd.empty() && real.size() > rd.size() && real.compare(0, rd.size(), rd) == 0 &&
            (rd.back() == '/' || real[rd.size()] == '/'))
            inside = true;
    }
    if (!inside) {
        why = real + " está fuera de las carpetas de ORVEL_REPORT_PICTURE_DIRS";
        return std::string();
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = real + " no es un fichero regular";
        return std::string();
    }
    // A file of exactly the limit, 20971520 bytes, is accepted.
    if (static_cast<uint64_t>(st.st_size) > MaxLoadBytes) {
        why = real + " tiene más de " + IntToStr(static_cast<int64_t>(MaxLoadBytes)) + " bytes";
        return std::string();
    }
    return real;
}

void TOrvLRHelper::LoadPicture(TfrPictureView& picture, TStringList& memo, const std::string& value) {
    std::string why;
    std::string path = ResolvePictureFile(value, why);
    std::string bytes;
    if (!path.empty()) {
        // Opened without following links and without blocking, then checked
        // again: the file may have changed since it was resolved.
        TFd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat st {};
        if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) > MaxLoadBytes) {
            why = path + " no se puede abrir como fichero regular";
            path.clear();
        } else {
            char buf[65536];
            ssize_t n;
            // The limit is tested again while reading, because the file may grow after fstat. The
            // buffer ends at most one block of 65536 bytes above the limit, and is then rejected
            // below.
            while ((n = ::read(f.fd, buf, sizeof buf)) > 0 && bytes.size() <= MaxLoadBytes)
                bytes.append(buf, static_cast<size_t>(n));
            if (n < 0 || bytes.size() > MaxLoadBytes) {
                why = path + " no se puede leer";
                path.clear();
            }
        }
    }
    // Failures of resolving, opening and reading all meet here. The printed text uses the name as
    // the design gave it, and the reason goes only to the trace.
    if (path.empty()) {
        Trace(tlWarning, "LOAD " + value + ": " + why);
        memo.Add(value + " no existe");
        return;
    }
    // The extension comes from the resolved path, so for a link it is the target's extension that
    // counts.
    picture.Picture.LoadFromBytes(bytes, ptByExt, ExtractFileExt(path), picture.Name);
}
