// Paper sizes, font resolution, shapes and checkboxes: read from the PDF with
// pdfinfo, pdffonts and single pixels rendered by pdftoppm.
#include <gtest/gtest.h>

#include "foundation/sysutils.h"
#include "report/lrclass.h"
#include "tests/report/reporttest.h"

using namespace reporttest;

namespace {

// Returns the path of the written PDF. The report comes from the caller, who can set options such
// as DefaultPaper beforehand and read Warnings() afterwards. The check is an EXPECT because
// GoogleTest's ASSERT macros only work in functions returning void; after a failure the function
// still goes on to write the file.
std::string Prepared(TfrReport& r, const std::string& xml, testsupport::TempDir& dir, const std::string& stem) {
    r.LoadFromXMLString(xml);
    EXPECT_TRUE(r.PrepareReport());
    return WritePdf(r.PdfData(), dir.File(stem + ".pdf"));
}

// The smallest page that prints something: one title band and one memo inside it, so that only
// `pageExtra` decides the paper.
std::string OneMemo(const std::string& pageExtra) {
    return Template({Band("ReportTitle1", "btReportTitle", 20, 40, 0), Memo("M", 20, 20, 200, 18, "paper")}, pageExtra);
}

// Shapes and checkboxes share one object type, and the class name tells them apart. `extra` is
// appended as raw XML, so an expression in it must already be escaped, as in "2 &gt; 1".
std::string Shape(const std::string& name, int l, int t, int w, int h, const std::string& cls,
                  const std::string& extra) {
    return "<Name Value=\"" + name + "\"/><Typ Value=\"gtAddIn\"/><ClassName Value=\"" + cls +
           "\"/><Size><Left Value=\"" + std::to_string(l) + "\"/><Top Value=\"" + std::to_string(t) +
           "\"/><Width Value=\"" + std::to_string(w) + "\"/><Height Value=\"" + std::to_string(h) + "\"/></Size>" +
           extra;
}

// The colour of one pixel at a report-pixel position of an A4 page (72 dpi).
std::string PixelAt(const std::string& pdf, int xPx, int yPx, testsupport::TempDir& dir) {
    // The page is 752 by 1071 report pixels, or 595.276 by 841.89 points, and at 72 dpi one point
    // is one rendered pixel. Position (200, 150) gives 158.3 and 117.9, cut to pixel (158, 117).
    int x = static_cast<int>(xPx * 595.276 / 752), y = static_cast<int>(yPx * 841.89 / 1071);
    // A name without extension: with -singlefile pdftoppm adds ".ppm" and no page number. Each
    // call overwrites the picture of the one before.
    std::string root = dir.File("px");
    // -x, -y, -W and -H crop the first page to a single pixel, so the file holds a short header
    // and one colour.
    Tool({"pdftoppm", "-r", "72", "-f", "1", "-l", "1", "-x", std::to_string(x), "-y", std::to_string(y), "-W", "1",
          "-H", "1", "-singlefile", pdf, root});
    std::string ppm = ReadFileToString(root + ".ppm");
    // An answer of one character never equals a three-letter expectation, so a failed rendering
    // fails the check instead of reading out of bounds.
    if (ppm.size() < 3) return "?";
    // Counting from the end avoids parsing the header: the last three bytes of a one-pixel binary
    // PPM are its red, green and blue. The cast matters where char is signed, since 255 would
    // otherwise turn into -1 and count as low.
    auto c = [&](size_t i) { return static_cast<unsigned char>(ppm[ppm.size() - 3 + i]); };
    // Coarse levels absorb small differences in rendering: above 200 is high, below 60 is low, and
    // 60 to 200 is medium.
    auto level = [](unsigned char v) { return v > 200 ? 'H' : v < 60 ? 'L' : 'M'; };
    // The braces build a string of three characters in the order red, green, blue; pure red (255,
    // 0, 0) reads "HLL" and white "HHH".
    return {level(c(0)), level(c(1)), level(c(2))};
}

}  // namespace

TEST(ReportPaper, CodesCustomSizesAndFallback) {
    // One paper setting with the size pdfinfo must report and whether a warning is due.
    struct Case {
        std::string PageExtra;
        // The paper to fall back on when the template's own code and size give none.
        int DefaultPaper;
        std::string Size;
        bool Warns;
    };
    // Code 256 takes its size from the template: 400 x 600 is used as points, while 2100 x 2970
    // comes out as tenths of a millimetre, since 210 mm is 595.276 points. A known code ignores
    // the stored size, as code 1 with 1 x 1 shows. The last two cases fall back to DefaultPaper
    // with a warning; the very last sets it to 1, which proves that the fallback follows the
    // property and is not fixed.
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
        // 19 is the length of the default PgSize element. It is removed only when the case brings
        // its own, so the page never has two; the landscape case keeps the 9.
        if (extra.find("PgSize") != std::string::npos) xml.replace(xml.find("<PgSize Value=\"9\"/>"), 19, "");
        // A replace of length 0 is an insertion: the settings go in just before the object count.
        xml.replace(xml.find("<ObjectCount"), 0, extra);
        // A new report for each case, so that warnings of one do not count for the next.
        TfrReport r;
        // Set before Prepared() loads the template and lays out the page.
        r.DefaultPaper = cases[i].DefaultPaper;
        std::string pdf = Prepared(r, xml, dir, "paper" + std::to_string(i));
        std::string info = Tool({"pdfinfo", pdf});
        // The run of blanks is pdfinfo's own column padding and has to match exactly. The search
        // is for a part of the line, so a paper name printed after the size does no harm.
        EXPECT_NE(info.find("Page size:       " + cases[i].Size), std::string::npos) << i << "\n" << info;
        bool warned = false;
        // Only warnings about unknown paper are counted; others, such as those about fonts, must
        // not decide the result.
        for (const auto& w : r.Warnings()) warned |= w.find("is not known") != std::string::npos;
        // Compares both ways: a missing warning fails, and so does a needless one.
        EXPECT_EQ(warned, cases[i].Warns) << i;
    }
}

TEST(ReportFonts, SubstitutesAndOneWarningPerFamily) {
    // Each memo gets its own top, 20 px apart, and a text of its own, so all the fonts are really
    // used on the page.
    auto memo = [](const std::string& name, int top, const std::string& font) {
        std::string m = Memo(name, 20, top, 400, 18, "font of " + name);
        // Swaps the 21 characters of the default font element; replace would throw if the element
        // were not there.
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
    // Arial, Times New Roman and Courier New lead to the three Liberation faces, and the two
    // unavailable families to DejaVu Sans.
    for (const char* f : {"LiberationSans", "LiberationSerif", "LiberationMono", "DejaVuSans"})
        EXPECT_NE(fonts.find(f), std::string::npos) << f << "\n" << fonts;
    // The blanks around "no" tie the match to the yes/no columns of pdffonts, not to letters
    // inside a font name.
    EXPECT_EQ(Count(fonts, " no  "), 0u) << fonts;  // embedded
    // A subset font carries a tag of six letters and a plus sign before its name.
    EXPECT_NE(fonts.find("+"), std::string::npos);  // subsets
    // Other warnings are left out, so the comparison below can demand the exact list.
    std::vector<std::string> fontWarnings;
    for (const auto& w : r.Warnings())
        if (w.find("font") != std::string::npos) fontWarnings.push_back(w);
    // Arial Black is used by two memos but is expected once. The order is that of first use, B
    // before F, and "helvetica [urw]" must resolve without a warning.
    EXPECT_EQ(fontWarnings,
              (std::vector<std::string>{"font \"Arial Black\" is not available, DejaVu Sans is used instead",
                                        "font \"No Such Font\" is not available, DejaVu Sans is used instead"}));
}

TEST(ReportShapes, ShapesAndCheckboxesDrawWhereTheyStand) {
    // The expected pixels follow from these boxes. The ellipse spans x 100 to 300 and y 100 to
    // 200, with its centre at (200, 150). The checkboxes measure 40 px, so the strokes of an X
    // cross 20 px in from the corner. "Off" has both an expression and a stored state that
    // contradict each other, to show which one wins.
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
    // The triangle spans y 300 to 400, so at 390 it is nearly at full width and a sample in the
    // middle is well inside.
    EXPECT_EQ(PixelAt(pdf, 200, 390, dir), "LHL");  // near the triangle's base
    // At 10 px below the apex it is only about 20 px wide around x 200, so 110 lies outside it
    // though still inside its box.
    EXPECT_EQ(PixelAt(pdf, 110, 310, dir), "HHH");  // beside its apex
    EXPECT_EQ(PixelAt(pdf, 420, 320, dir), "LLL");  // the X of a checked box
    EXPECT_EQ(PixelAt(pdf, 520, 320, dir), "HHH");  // the expression "0" unchecks
    EXPECT_EQ(PixelAt(pdf, 620, 320, dir), "LLL");  // no text: the stored state
}

namespace {

// Coordinates count from the top left corner of the page, with y growing downwards. The -1
// defaults mean "not found" and lie too far from the positions expected in these tests to pass as
// a match.
struct WordBox {
    double XMin = -1, YMin = -1, XMax = -1, YMax = -1;
};

// The box of a word as poppler places it (points).
WordBox Word(const std::string& pdf, const std::string& word) {
    // With -bbox, pdftotext writes one element per word with its edges as attributes; the final
    // "-" sends it to standard output.
    std::string html = Tool({"pdftotext", "-bbox", pdf, "-"});
    // The leading bracket and the closing tag force a match on the whole word, so "R1" is not
    // found in "R10". If a word occurs more than once, the first one counts. A text with blanks
    // would never match, because each word has its own element.
    size_t p = html.find(">" + word + "</word>");
    WordBox b;
    if (p == std::string::npos) return b;
    // The attributes stand before the text, so the search goes back to the start of the same
    // element.
    size_t s = html.rfind("<word ", p);
    auto attr = [&](const char* name) {
        // Starting at this word's tag keeps the attributes of earlier words out.
        size_t a = html.find(std::string(name) + "=\"", s);
        // The 2 skips the equals sign and the opening quote; stod then reads up to the closing
        // quote.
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
    // Two factors, as the horizontal and vertical scales differ slightly: about 0.792 and 0.786
    // points per report pixel.
    const double sx = 595.276 / 752, sy = 841.89 / 1071;
    // All memos share left edge 100, width 300 and height 60, and their tops are 70 px apart, so
    // each differs from the plain one in a single property and none overlaps.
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
    // 100 + 300 - 1 - 2 = 397.
    EXPECT_NEAR(rt.XMax, 397 * sx, 1.5);
    // Half of 300 added to the left edge of 100; the middle of the word is compared, so its width
    // does not matter.
    EXPECT_NEAR((c.XMin + c.XMax) / 2, 250 * sx, 1.5);
    // GapX adds to the usual 2 px: 100 + 2 + 20 = 122.
    EXPECT_NEAR(g.XMin, 122 * sx, 1.5);
    // Bottom layout: the line sits 60 - (13 + 2 + 2) px lower than at the top.
    EXPECT_NEAR((b.YMin - 230 * sy) - (t.YMin - 370 * sy), 43 * sy, 1.5);
    // Measured against TOPWORD, which has no extra gap: the font's ascent and the usual top gap
    // cancel out, and only the 10 px of GapY remain.
    EXPECT_NEAR((g.YMin - 300 * sy) - (t.YMin - 370 * sy), 10 * sy, 1.5);
    // em = round(10 * 4 / 3) = 13 px: glyph boxes about that high.
    EXPECT_NEAR(t.YMax - t.YMin, 13 * sy * 1.16, 2.5);
}

namespace {

const double kSx = 595.276 / 752, kSy = 841.89 / 1071;  // report px -> points on A4

// An object of a hand-made form: the template is written from it and the
// positions the PDF must show are computed from it.
struct Placed {
    // Also used in the messages of failed checks.
    std::string Name;
    // The design box in report pixels. Tests may overwrite Y with the place where the object must
    // be printed, once the XML has been made.
    int X, Y, W, H;
    std::string Xml;   // the object
    std::string Word;  // its text as poppler reads it; empty when nothing is written
};

// The same numbers go into the XML and into the record, so the template and the expectation cannot
// drift apart. `word` is both the text and what is searched for; where it holds an expression,
// Word must be replaced by the result before it is looked up.
Placed PlacedMemo(const std::string& name, int x, int y, int w, int h, const std::string& word,
                  const std::string& extra = "", const std::string& data = "") {
    return {name, x, y, w, h, Memo(name, x, y, w, h, word, 3, extra, data), word};
}

std::string SizeXml(int x, int y, int w, int h) {
    return "<Size><Left Value=\"" + std::to_string(x) + "\"/><Top Value=\"" + std::to_string(y) +
           "\"/><Width Value=\"" + std::to_string(w) + "\"/><Height Value=\"" + std::to_string(h) + "\"/></Size>";
}

// A line is an object of height 0 whose look comes from its frame. It has no text, so Word stays
// empty and it is checked by pixels.
Placed PlacedLine(const std::string& name, int x, int y, int w, const std::string& frames) {
    Placed l{name, x, y, w, 0, "", ""};
    l.Xml = "<Name Value=\"" + name + "\"/><ClassName Value=\"TfrLineView\"/><Typ Value=\"gtLine\"/>" +
            SizeXml(x, y, w, 0) + frames;
    return l;
}

// Keeps the order of the objects.
std::vector<std::string> XmlOf(const std::vector<Placed>& objects) {
    std::vector<std::string> xml;
    for (const auto& o : objects) xml.push_back(o.Xml);
    return xml;
}

// A one-line memo of a frame width of 1 writes its text 2 px right of its
// left edge and 1 px below its top.
void ExpectAtDesignPosition(const std::string& pdf, const Placed& o, int gapx = 2, int gapy = 1) {
    // A word that is missing has its box at -1 and fails both checks. For a memo at x 120 the
    // expected left edge is 122 * 0.7916, about 96.6 points; the tolerance of 1.5 points is a
    // little under 2 px.
    WordBox w = Word(pdf, o.Word);
    EXPECT_NEAR(w.XMin, (o.X + gapx) * kSx, 1.5) << o.Name;
    EXPECT_NEAR(w.YMin, (o.Y + gapy) * kSy, 1.5) << o.Name;
}

}  // namespace

// No band at all: each object has to appear at its design position, on a single page. Text is
// checked through word boxes, while frames, line, picture and bars are checked through pixels.
TEST(ReportPlacement, FixedFormWithoutBandsPrintsAsDesigned) {
    const std::string frame4 =
        "<Frames><FrameWidth Value=\"4\"/><FrameBorders Value=\"frbLeft,frbTop,frbRight,frbBottom\"/></Frames>";
    // The first three carry plain text; the scripted two set the same text they already show, so a
    // script run on the wrong object would lose one of the words.
    const std::vector<Placed> memos = {
        PlacedMemo("Head", 300, 60, 200, 20, "CASHORDER"),
        PlacedMemo("Received", 120, 400, 200, 20, "RECEIVED"),
        PlacedMemo("Signature", 420, 900, 200, 20, "SIGNATURE"),
        // Two scripts on objects outside every band: each runs its own.
        PlacedMemo("S1", 120, 300, 200, 20, "FIRSTSCRIPT", "", "<Script Value=\"Text := 'FIRSTSCRIPT'\"/>"),
        PlacedMemo("S2", 420, 300, 200, 20, "SECONDSCRIPT", "", "<Script Value=\"Text := 'SECONDSCRIPT'\"/>"),
    };
    const std::string toRight = "<Alignment Value=\"taRightJustify\"/>";
    const Placed right = PlacedMemo("Amount", 450, 200, 250, 20, "AMOUNT", toRight);
    // Growing to its text, a right-aligned memo keeps its right edge.
    const Placed grown = {
        "Grown", 450, 250, 250, 20, Memo("Grown", 450, 250, 250, 20, "GROWN", 3 | flAutoSize, toRight), "GROWN"};
    // Height 60 leaves room below its single line of text for a pixel that must stay white.
    const Placed framed = PlacedMemo("Framed", 100, 600, 300, 60, "FRAMED", frame4);
    const Placed line = PlacedLine("Line1", 100, 500, 500, frame4);
    Placed picture{"Logo", 560, 60, 120, 80, "", ""};
    picture.Xml =
        Picture(picture.Name, picture.X, picture.Y, picture.W, picture.H,
                "<Picture><Type Value=\"255\" Ext=\"png\"/><Data Value=\"" + Hex(MakePng(30, 20)) + "\"/></Picture>");
    // Word holds the encoded text, which is also printed below the bars because ShowText is on.
    Placed barcode{"Bar", 100, 750, 300, 80, "", "FORM2026"};
    barcode.Xml = "<Name Value=\"Bar\"/><Typ Value=\"gtAddIn\"/><ClassName Value=\"TfrBarCodeView\"/>" +
                  SizeXml(barcode.X, barcode.Y, barcode.W, barcode.H) + "<Data><Memo Value=\"" + barcode.Word +
                  "\"/></Data><BarCode BarType=\"bcCode128B\" ShowText=\"True\" Zoom=\"2\"/>";
    // Copies go into the template, while the named objects stay at hand for the expectations.
    std::vector<Placed> all = memos;
    for (const Placed& o : {right, grown, framed, line, picture, barcode}) all.push_back(o);

    testsupport::TempDir dir("orvel-placement");
    TfrReport r;
    std::string pdf = Prepared(r, Template(XmlOf(all)), dir, "fixedform");
    // A picture of the page to look at; no check reads it.
    Tool({"pdftoppm", "-r", "100", "-png", "-singlefile", pdf, ArtefactsDir() + "fixedform"});
    ASSERT_EQ(PdfPages(pdf).size(), 1u);

    for (const Placed& m : memos) ExpectAtDesignPosition(pdf, m);
    // Right-aligned: the text ends 1 + gapx px inside the right edge.
    EXPECT_NEAR(Word(pdf, "AMOUNT").XMax, (right.X + right.W - 1 - 2) * kSx, 1.5);
    // Same edge as AMOUNT: 450 + 250 - 3 = 697 px. Had the memo grown from its left edge instead,
    // the word would end far from there.
    EXPECT_NEAR(Word(pdf, "GROWN").XMax, (grown.X + grown.W - 1 - 2) * kSx, 1.5);
    // A frame 4 px wide: gapx = round(2) + 2, gapy = round(2) div 2 + 1.
    ExpectAtDesignPosition(pdf, framed, 4, 2);
    // Half way down the left side, away from the corners and the text.
    EXPECT_EQ(PixelAt(pdf, framed.X, framed.Y + 30, dir), "LLL");   // its left edge
    EXPECT_EQ(PixelAt(pdf, framed.X + 150, framed.Y, dir), "LLL");  // its top edge
    // Inside the frame but below the line of text, so it must be blank.
    EXPECT_EQ(PixelAt(pdf, framed.X + 150, framed.Y + 50, dir), "HHH");
    EXPECT_EQ(PixelAt(pdf, line.X + line.W / 2, line.Y, dir), "LLL");
    // 10 px under the line the page is white again, so the dark pixel above is no filled area.
    EXPECT_EQ(PixelAt(pdf, line.X + line.W / 2, line.Y + 10, dir), "HHH");
    // The centre of the picture: low red, medium green, high blue.
    EXPECT_EQ(PixelAt(pdf, picture.X + picture.W / 2, picture.Y + picture.H / 2, dir), "LMH");
    // The barcode's line of text sits under its bars, inside its width.
    WordBox bar = Word(pdf, barcode.Word);
    // The text starts 14 px above the lower edge: 750 + 80 - 14 = 816 px.
    EXPECT_NEAR(bar.YMin, (barcode.Y + barcode.H - 14) * kSy, 2);
    EXPECT_GT(bar.XMin, barcode.X * kSx);
    EXPECT_LT(bar.XMax, (barcode.X + barcode.W) * kSx);
    EXPECT_EQ(PixelAt(pdf, barcode.X + 2, barcode.Y + 20, dir), "LLL");  // the first bar, 2 modules of 2 px
    // Nothing piles up in the page's corner.
    EXPECT_EQ(PixelAt(pdf, 4, 4, dir), "HHH");
}

TEST(ReportPlacement, ObjectsOutsideTheBandsOnceOnTheFirstPage) {
    const std::string margins =
        "<Margins><left Value=\"40\"/><Top Value=\"50\"/><Right Value=\"0\"/><Bottom Value=\"0\"/></Margins>";
    // Whether an object belongs to a band shows in its place: 105 to 125 lies inside the title
    // band at 100 to 140.
    Placed title = PlacedMemo("Title", 60, 105, 200, 20, "TITLEWORD");
    // Inside the data band at 300 to 320. With 60 records the report needs a second page.
    Placed row = PlacedMemo("Row", 60, 301, 200, 18, "R[LINE#]");
    // These tops, 200, 1000 and 150, fall in neither band. The last one prints the page number,
    // which tells on which page it was evaluated.
    std::vector<Placed> outside = {PlacedMemo("OutA", 400, 200, 200, 20, "OUTSIDEA"),
                                   PlacedMemo("OutB", 450, 1000, 200, 20, "OUTSIDEB"),
                                   PlacedMemo("OutPage", 600, 150, 100, 20, "P[PAGE#]")};
    // At y 260, between the two bands.
    const Placed line = PlacedLine("Line1", 400, 260, 300, "<Frames><FrameWidth Value=\"4\"/></Frames>");
    std::vector<std::string> objects = {Band("ReportTitle1", "btReportTitle", 100, 40, 0), title.Xml,
                                        Band("MasterData1", "btMasterData", 300, 20, 0, "60"), row.Xml, line.Xml};
    for (const Placed& o : outside) objects.push_back(o.Xml);

    testsupport::TempDir dir("orvel-placement");
    TfrReport r;
    std::string pdf = Prepared(r, Template(objects, margins), dir, "outside");
    std::vector<std::string> pages = PdfPages(pdf);
    // Both pages are indexed below, so the test has to stop here if one is missing.
    ASSERT_EQ(pages.size(), 2u);
    for (const char* t : {"OUTSIDEA", "OUTSIDEB", "P1"}) {
        // Exactly once: with 60 records printed, an object tied to the rows would repeat.
        EXPECT_EQ(Count(pages[0], t), 1u) << t << "\n" << pages[0];
        EXPECT_EQ(Count(pages[1], t), 0u) << t << "\n" << pages[1];
    }
    // The object is not printed anew with the next page's number either.
    EXPECT_EQ(Count(pages[1], "P2"), 0u);
    // Outside the bands: the design position on the page.
    outside[2].Word = "P1";
    // The margins of 40 and 50 must not move these objects.
    for (const Placed& o : outside) ExpectAtDesignPosition(pdf, o);
    EXPECT_EQ(PixelAt(pdf, line.X + line.W / 2, line.Y, dir), "LLL");
    // In the bands: the design x, and y from the top margin down.
    title.Y = 50 + (105 - 100);
    // Top margin 50, then the title band of 40, then the row's offset of 1 within its band: 91 px.
    // The title itself comes to 50 + 5 = 55.
    row.Y = 50 + 40 + (301 - 300);
    // Only the first record has this position; later rows follow below it.
    row.Word = "R1";
    ExpectAtDesignPosition(pdf, title);
    ExpectAtDesignPosition(pdf, row);
}
