/*
 * Makes the input of the report tests and takes their output apart. On the input side, small
 * builders return the inner XML of single objects, and Template numbers them and wraps them into a
 * complete document; free text goes through Xml on the way, while the "extra" arguments are
 * inserted as they are. On the output side, a PDF is written to disk, outside programs are run on
 * it through Tool, and the text they print is split into pages and searched. The functions keep no
 * state between calls apart from the files they write.
 */
#include "tests/report/reporttest.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "foundation/sysutils.h"

namespace reporttest {

// A non-empty environment variable wins. Otherwise the path is built from the source folder and
// its ".." is folded as text only, so /work/repo/../shared becomes /work/shared whether or not the
// folder exists.
std::string SamplesDir() {
    const std::string dir = GetEnvironmentVariable(SamplesDirEnvVar);
    if (!dir.empty()) return dir;
    return (std::filesystem::path(testsupport::SourceDir()) / "../shared/formats/samples").lexically_normal().string();
}

std::string SamplePath(const std::string& name) { return SamplesDir() + "/" + name; }

std::string SamplesMissing() {
    // With an error code, a lookup that fails returns false instead of throwing, so a folder that
    // cannot be examined is reported as missing.
    std::error_code ec;
    if (std::filesystem::is_directory(SamplesDir(), ec)) return "";
    return std::string("no sample templates: the folder ") + SamplesDir() + " is missing (" + SamplesDirEnvVar +
           " names it)";
}

// Exactly "1" counts; other values such as "true" or "yes" leave the samples optional.
bool SamplesRequired() { return GetEnvironmentVariable(SamplesRequiredEnvVar) == "1"; }

std::string ArtefactsDir() {
    std::string d = testsupport::BinaryDir() + "/test-artefacts/report/";
    // Does nothing when the folder already exists, so every call may repeat it. It throws when the
    // folder cannot be made.
    std::filesystem::create_directories(d);
    return d;
}

// The caller owns the result and has to keep it alive as long as an adapter or a report holds a
// plain pointer to it.
std::unique_ptr<testsupport::TVectorDataSet> MakeDataSet(const std::string& name,
                                                         std::vector<testsupport::TVectorDataSet::Column> columns,
                                                         std::vector<std::vector<Variant>> rows) {
    auto ds = std::make_unique<testsupport::TVectorDataSet>(std::move(columns), std::move(rows));
    ds->SetName(name);
    ds->Open();
    return ds;
}

std::string WritePdf(const std::string& pdf, const std::string& path) {
    WriteStringToFile(path, pdf);
    return path;
}

// A caller that passes exitCode gets the code and judges it alone. Without it, a code other than 0
// marks the running test as failed, but the output is still returned and the test goes on.
std::string Tool(const std::vector<std::string>& argv, int* exitCode) {
    testsupport::ProcessResult r = testsupport::RunProcess(argv, "", false);
    if (exitCode)
        *exitCode = r.ExitCode;
    else
        EXPECT_EQ(r.ExitCode, 0) << argv[0] << " failed: " << r.Output;
    return r.Output;
}

// The final "-" sends the text to standard output, where Tool picks it up, instead of to a file.
std::string PdfText(const std::string& pdfPath) { return Tool({"pdftotext", "-layout", pdfPath, "-"}); }

// The tool ends each page with a form feed, the last one included, so a page is added only when
// its form feed is found: "a\fb\f" gives two pages. What follows the last form feed is dropped,
// and a text without one gives no pages.
std::vector<std::string> PdfPages(const std::string& pdfPath) {
    std::string t = PdfText(pdfPath);
    std::vector<std::string> pages;
    size_t b = 0;
    for (;;) {
        size_t e = t.find('\f', b);
        if (e == std::string::npos) break;
        pages.push_back(t.substr(b, e - b));
        b = e + 1;
    }
    return pages;
}

// Each search starts where the previous match ended, so a needle listed twice must occur twice. In
// "a b a" the needles a, a are found at 0 and 4, while b, b fail with missing set to "b". On
// success missing is left untouched.
bool InOrder(const std::string& text, const std::vector<std::string>& needles, std::string* missing) {
    size_t at = 0;
    for (const auto& n : needles) {
        size_t p = text.find(n, at);
        if (p == std::string::npos) {
            if (missing) *missing = n;
            return false;
        }
        at = p + n.size();
    }
    return true;
}

// Matches do not overlap: "aaa" holds "aa" once. The needle needs at least one character, because
// its length is what moves the search forward.
size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

// Works character by character on the input, so the ampersand of an entity it has just written is
// not escaped again: "a<b" becomes "a&lt;b". An apostrophe can stay, since the builders here put
// attribute values in double quotes.
std::string Xml(const std::string& text) {
    std::string o;
    for (char c : text) {
        switch (c) {
            case '<':
                o += "&lt;";
                break;
            case '>':
                o += "&gt;";
                break;
            case '&':
                o += "&amp;";
                break;
            case '"':
                o += "&quot;";
                break;
            // Line breaks must be written as character references: an XML parser turns a raw one
            // inside an attribute into a space, and a memo would lose its lines.
            case '\n':
                o += "&#xA;";
                break;
            case '\r':
                o += "&#xD;";
                break;
            default:
                o += c;
        }
    }
    return o;
}

// Dataset and condition are escaped, whereas name and type go in as given and must be free of XML
// special characters. Left 0 and width 752 are the same for each band. The extra XML follows the
// last element.
std::string Band(const std::string& name, const std::string& type, int top, int height, int flags,
                 const std::string& dataset, const std::string& condition, const std::string& extra) {
    return "<Name Value=\"" + name +
           "\"/><ClassName Value=\"TfrBandView\"/><Typ Value=\"gtBand\"/>"
           "<Size><Left Value=\"0\"/><Top Value=\"" +
           std::to_string(top) + "\"/><Width Value=\"752\"/><Height Value=\"" + std::to_string(height) +
           "\"/></Size><Flags Value=\"" + std::to_string(flags) + "\"/><BandType Value=\"" + type +
           "\"/><Condition Value=\"" + Xml(condition) + "\"/><DatasetStr Value=\"" + Xml(dataset) + "\"/>" + extra;
}

// Only the text is escaped. The data argument lands inside the Data element after the memo text,
// and extra comes after the Font element, so both must already be well-formed XML.
std::string Memo(const std::string& name, int left, int top, int width, int height, const std::string& text, int flags,
                 const std::string& extra, const std::string& data) {
    return "<Name Value=\"" + name +
           "\"/><ClassName Value=\"TfrMemoView\"/><Typ Value=\"gtMemo\"/>"
           "<Size><Left Value=\"" +
           std::to_string(left) + "\"/><Top Value=\"" + std::to_string(top) + "\"/><Width Value=\"" +
           std::to_string(width) + "\"/><Height Value=\"" + std::to_string(height) + "\"/></Size><Flags Value=\"" +
           std::to_string(flags) + "\"/><FillColor Value=\"clNone\"/><Data><Memo Value=\"" + Xml(text) + "\"/>" + data +
           "</Data><Font><Name Value=\"Arial\"/><Size Value=\"10\"/></Font>" + extra;
}

std::string Template(const std::vector<std::string>& objects, const std::string& pageExtra,
                     const std::string& pagesExtra, const std::string& reportExtra) {
    // The three extras go to different levels: reportExtra between Version and Pages, pagesExtra
    // before PageCount, pageExtra before ObjectCount.
    std::string s = "<?xml version=\"1.0\"?><CONFIG><LazReport><Version Value=\"31\"/>" + reportExtra + "<Pages>" +
                    pagesExtra + "<PageCount Value=\"1\"/><Page1><Name Value=\"Page1\"/><PgSize Value=\"9\"/>" +
                    pageExtra + "<ObjectCount Value=\"" + std::to_string(objects.size()) + "\"/>";
    // Numbers start at 1 and must agree with ObjectCount: two objects give Object1 and Object2
    // with a count of 2, and an empty list gives a count of 0 and no object elements.
    for (size_t i = 0; i < objects.size(); ++i)
        s += "<Object" + std::to_string(i + 1) + ">" + objects[i] + "</Object" + std::to_string(i + 1) + ">";
    s += "</Page1></Pages></LazReport></CONFIG>";
    return s;
}

std::string Hex(const std::string& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string h;
    // The loop variable is unsigned because a plain char may be negative from 0x80 up and would
    // then index outside the digit table. The byte 0x4E gives 4 and 14, hence "4E".
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Fills an image surface with one colour and lets cairo encode it straight into a string, so no
// temporary file is needed.
std::string MakePng(int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.1, 0.4, 0.8);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string out;
    // Cairo hands over the encoded data in pieces, and each call appends one. The function it
    // takes is a plain C pointer, so the lambda captures nothing and reaches the string through
    // the closure argument.
    cairo_surface_write_to_png_stream(
        s,
        [](void* c, const unsigned char* data, unsigned int len) {
            static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(data), len);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

// The memo is escaped, but pictureXml is inserted as it is after the Data element, which lets a
// test hand in a broken or unusual Picture element.
std::string Picture(const std::string& name, int left, int top, int w, int h, const std::string& pictureXml,
                    const std::string& memo, int flags) {
    return "<Name Value=\"" + name +
           "\"/><ClassName Value=\"TfrPictureView\"/><Typ Value=\"gtPicture\"/><Size><Left Value=\"" +
           std::to_string(left) + "\"/><Top Value=\"" + std::to_string(top) + "\"/><Width Value=\"" +
           std::to_string(w) + "\"/><Height Value=\"" + std::to_string(h) + "\"/></Size><Flags Value=\"" +
           std::to_string(flags) + "\"/><Data><Memo Value=\"" + Xml(memo) + "\"/></Data>" + pictureXml;
}

}  // namespace reporttest

// LeakSanitizer reports the fontconfig patterns that pango's process-wide font
// caches hold until exit; they are no leak of the engine.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }
