// Paper sizes, font resolution, shapes and checkboxes: read from the PDF with
// pdfinfo, pdffonts and single pixels rendered by pdftoppm.
#include <gtest/gtest.h>

#include "foundation/sysutils.h"
#include "report/lrclass.h"
#include "tests/report/reporttest.h"

using namespace reporttest;

namespace {

std::string Prepared(TfrReport& r, const std::string& xml, testsupport::TempDir& dir, const std::string& stem) {
    r.LoadFromXMLString(xml);
    EXPECT_TRUE(r.PrepareReport());
    return WritePdf(r.PdfData(), dir.File(stem + ".pdf"));
}

std::string OneMemo(const std::string& pageExtra) {
    return Template({Band("ReportTitle1", "btReportTitle", 20, 40, 0), Memo("M", 20, 20, 200, 18, "paper")}, pageExtra);
}

std::string Shape(const std::string& name, int l, int t, int w, int h, const std::string& cls,
                  const std::string& extra) {
    return "<Name Value=\"" + name + "\"/><Typ Value=\"gtAddIn\"/><ClassName Value=\"" + cls +
           "\"/><Size><Left Value=\"" + std::to_string(l) + "\"/><Top Value=\"" + std::to_string(t) +
           "\"/><Width Value=\"" + std::to_string(w) + "\"/><Height Value=\"" + std::to_string(h) + "\"/></Size>" +
           extra;
}

// The colour of one pixel at a report-pixel position of an A4 page (72 dpi).
std::string PixelAt(const std::string& pdf, int xPx, int yPx, testsupport::TempDir& dir) {
    int x = static_cast<int>(xPx * 595.276 / 752), y = static_cast<int>(yPx * 841.89 / 1071);
    std::string root = dir.File("px");
    Tool({"pdftoppm", "-r", "72", "-f", "1", "-l", "1", "-x", std::to_string(x), "-y", std::to_string(y), "-W", "1",
          "-H", "1", "-singlefile", pdf, root});
    std::string ppm = ReadFileToString(root + ".ppm");
    if (ppm.size() < 3) return "?";
    auto c = [&](size_t i) { return static_cast<unsigned char>(ppm[ppm.size() - 3 + i]); };
    auto level = [](unsigned char v) { return v > 200 ? 'H' : v < 60 ? 'L' : 'M'; };
    return {level(c(0)), level(c(1)), level(c(2))};
}

}  // namespace

TEST(ReportPaper, CodesCustomSizesAndFallback) {
    struct Case {
        std::string PageExtra;
        int DefaultPaper;
        std::string Size;
        bool Warns;
    };
    const std::vector<Case> cases = {
        {"", 9, "595.276 x 841.89 pts", false},
        {"<PgSize Value=\"11\"/>", 9, "419.528 x 595.276 pts", false},
        {"<Orientation Value=\"poLandscape\"/>", 9, "841.89 x 595.276 pts", false},
        {"<PgSize Value=\"1\"/><Width Value=\"1\"/><Height Value=\"1\"/>", 9, "612 x 792 pts", false},
        {"<PgSize Value=\"256\"/><Width Value=\"400\"/><Height Value=\"600\"/>", 9, "400 x 600 pts", false},
        {"<PgSize Value=\"256\"/><Width Value=\"2100\"/><Height Value=\"2970\"/>", 9, "595.276 x 841.89 pts", false},
        {"<PgSize Value=\"149\"/><Width Value=\"612\"/><Height Value=\"792\"/>", 9, "612 x 792 pts", false},
        {"<PgSize Value=\"119\"/><Width Value=\"4800\"/><Height Value=\"6258\"/>", 9, "595.276 x 841.89 pts", true},
        {"<PgSize Value=\"256\"/><Width Value=\"1\"/><Height Value=\"1\"/>", 1, "612 x 792 pts", true},
    };
    testsupport::TempDir dir("orvel-paper");
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string extra = cases[i].PageExtra;
        // The template helper writes PgSize 9 first; a case's own code comes first.
        std::string xml = OneMemo("");
        if (extra.find("PgSize") != std::string::npos) xml.replace(xml.find("<PgSize Value=\"9\"/>"), 19, "");
        xml.replace(xml.find("<ObjectCount"), 0, extra);
        TfrReport r;
        r.DefaultPaper = cases[i].DefaultPaper;
        std::string pdf = Prepared(r, xml, dir, "paper" + std::to_string(i));
        std::string info = Tool({"pdfinfo", pdf});
        EXPECT_NE(info.find("Page size:       " + cases[i].Size), std::string::npos) << i << "\n" << info;
        bool warned = false;
        for (const auto& w : r.Warnings()) warned |= w.find("is not known") != std::string::npos;
        EXPECT_EQ(warned, cases[i].Warns) << i;
    }
}

TEST(ReportFonts, SubstitutesAndOneWarningPerFamily) {
    auto memo = [](const std::string& name, int top, const std::string& font) {
        std::string m = Memo(name, 20, top, 400, 18, "font of " + name);
        m.replace(m.find("<Name Value=\"Arial\"/>"), 21, "<Name Value=\"" + font + "\"/>");
        return m;
    };
    std::string xml =
        Template({Band("ReportTitle1", "btReportTitle", 20, 200, 0), memo("A", 20, "Arial"),
                  memo("B", 40, "Arial Black"), memo("C", 60, "Arial Black"), memo("D", 80, "Times New Roman"),
                  memo("E", 100, "Courier New"), memo("F", 120, "No Such Font"), memo("G", 140, "helvetica [urw]")});
    testsupport::TempDir dir("orvel-fonts");
    TfrReport r;
    std::string pdf = Prepared(r, xml, dir, "fonts");
    std::string fonts = Tool({"pdffonts", pdf});
    for (const char* f : {"LiberationSans", "LiberationSerif", "LiberationMono", "DejaVuSans"})
        EXPECT_NE(fonts.find(f), std::string::npos) << f << "\n" << fonts;
    EXPECT_EQ(Count(fonts, " no  "), 0u) << fonts;  // embedded
    EXPECT_NE(fonts.find("+"), std::string::npos);  // subsets
    std::vector<std::string> fontWarnings;
    for (const auto& w : r.Warnings())
        if (w.find("font") != std::string::npos) fontWarnings.push_back(w);
    EXPECT_EQ(fontWarnings,
              (std::vector<std::string>{"font \"Arial Black\" is not available, DejaVu Sans is used instead",
                                        "font \"No Such Font\" is not available, DejaVu Sans is used instead"}));
}

TEST(ReportShapes, ShapesAndCheckboxesDrawWhereTheyStand) {
    std::string xml = Template(
        {Band("ReportTitle1", "btReportTitle", 20, 600, 0),
         Shape("Ell", 100, 100, 200, 100, "TfrShapeView",
               "<FillColor Value=\"clRed\"/><ShapeType Value=\"frstEllipse\"/>"),
         Shape("Rect", 400, 100, 100, 100, "TfrShapeView",
               "<FillColor Value=\"clBlue\"/><ShapeType Value=\"frstRectangle\"/>"),
         Shape("Tri", 100, 300, 200, 100, "TfrShapeView",
               "<FillColor Value=\"clLime\"/><ShapeType Value=\"frstTriangle\"/>"),
         Shape("On", 400, 300, 40, 40, "TfrCheckBoxView", "<Data><Memo Value=\"2 &gt; 1\"/></Data>"),
         Shape("Off", 500, 300, 40, 40, "TfrCheckBoxView", "<Data><Memo Value=\"0\"/><Checked Value=\"True\"/></Data>"),
         Shape("Fixed", 600, 300, 40, 40, "TfrCheckBoxView", "<Data><Checked Value=\"True\"/></Data>")});
    testsupport::TempDir dir("orvel-shapes");
    TfrReport r;
    std::string pdf = Prepared(r, xml, dir, "shapes");
    EXPECT_EQ(PixelAt(pdf, 200, 150, dir), "HLL");  // inside the red ellipse
    EXPECT_EQ(PixelAt(pdf, 105, 105, dir), "HHH");  // its bounding box corner stays white
    EXPECT_EQ(PixelAt(pdf, 450, 150, dir), "LLH");  // blue rectangle
    EXPECT_EQ(PixelAt(pdf, 200, 390, dir), "LHL");  // near the triangle's base
    EXPECT_EQ(PixelAt(pdf, 110, 310, dir), "HHH");  // beside its apex
    EXPECT_EQ(PixelAt(pdf, 420, 320, dir), "LLL");  // the X of a checked box
    EXPECT_EQ(PixelAt(pdf, 520, 320, dir), "HHH");  // the expression "0" unchecks
    EXPECT_EQ(PixelAt(pdf, 620, 320, dir), "LLL");  // no text: the stored state
}

namespace {

struct WordBox {
    double XMin = -1, YMin = -1, XMax = -1, YMax = -1;
};

// The box of a word as poppler places it (points).
WordBox Word(const std::string& pdf, const std::string& word) {
    std::string html = Tool({"pdftotext", "-bbox", pdf, "-"});
    size_t p = html.find(">" + word + "</word>");
    WordBox b;
    if (p == std::string::npos) return b;
    size_t s = html.rfind("<word ", p);
    auto attr = [&](const char* name) {
        size_t a = html.find(std::string(name) + "=\"", s);
        return std::stod(html.substr(a + std::string(name).size() + 2));
    };
    b.XMin = attr("xMin");
    b.YMin = attr("yMin");
    b.XMax = attr("xMax");
    b.YMax = attr("yMax");
    return b;
}

}  // namespace

TEST(ReportGeometry, AlignmentLayoutAndGaps) {
    const double sx = 595.276 / 752, sy = 841.89 / 1071;
    auto memo = [](const std::string& name, int top, const std::string& text, const std::string& extra,
                   const std::string& data = "") { return Memo(name, 100, top, 300, 60, text, 3, extra, data); };
    std::string xml = Template({Band("ReportTitle1", "btReportTitle", 20, 500, 0), memo("L", 20, "LEFTWORD", ""),
                                memo("R", 90, "RIGHTWORD", "<Alignment Value=\"taRightJustify\"/>"),
                                memo("C", 160, "CENTREWORD", "<Alignment Value=\"taCenter\"/>"),
                                memo("B", 230, "BOTTOMWORD", "<Layout Value=\"tlBottom\"/>"),
                                memo("G", 300, "GAPWORD", "", "<GapX Value=\"20\"/><GapY Value=\"10\"/>"),
                                memo("T", 370, "TOPWORD", "")});
    testsupport::TempDir dir("orvel-geometry");
    TfrReport r;
    std::string pdf = Prepared(r, xml, dir, "geometry");
    WordBox l = Word(pdf, "LEFTWORD"), rt = Word(pdf, "RIGHTWORD"), c = Word(pdf, "CENTREWORD"),
            b = Word(pdf, "BOTTOMWORD"), g = Word(pdf, "GAPWORD"), t = Word(pdf, "TOPWORD");
    // gapx = round(1/2) + 2 = 2 px: left text starts at 102 px, right text ends at 100 + 300 - 1 - 2 px.
    EXPECT_NEAR(l.XMin, 102 * sx, 1.5);
    EXPECT_NEAR(rt.XMax, 397 * sx, 1.5);
    EXPECT_NEAR((c.XMin + c.XMax) / 2, 250 * sx, 1.5);
    EXPECT_NEAR(g.XMin, 122 * sx, 1.5);
    // Bottom layout: the line sits 60 - (13 + 2 + 2) px lower than at the top.
    EXPECT_NEAR((b.YMin - 230 * sy) - (t.YMin - 370 * sy), 43 * sy, 1.5);
    EXPECT_NEAR((g.YMin - 300 * sy) - (t.YMin - 370 * sy), 10 * sy, 1.5);
    // em = round(10 * 4 / 3) = 13 px: glyph boxes about that high.
    EXPECT_NEAR(t.YMax - t.YMin, 13 * sy * 1.16, 2.5);
}
