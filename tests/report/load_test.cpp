// Template loading: broken and refused templates fail with a load error whose
// text starts with the position; the encodings of values read as stored.
#include <gtest/gtest.h>

#include "report/lrclass.h"
#include "tests/report/reporttest.h"

using namespace reporttest;

namespace {

// Xml is a std::string rather than a C string because the "binary" row holds a NUL byte; its
// explicit length of 9 keeps the bytes after it.
struct BrokenCase {
    const char* Name;
    std::string Xml;
    const char* Expected;  // part of the message
};

}  // namespace

// One table drives all the refusals: each row is loaded, must throw EfrLoadError, and its message
// is checked for the position first and then for the reason.
TEST(ReportLoad, BrokenTemplatesGiveLoadErrors) {
    // Leaves CONFIG and LazReport open, so each row that uses it closes them itself. The
    // "unclosed" row leaves them open on purpose.
    const std::string head = "<?xml version=\"1.0\"?><CONFIG><LazReport>";
    const std::vector<BrokenCase> cases = {
        {"empty", "", "not a report template"},
        {"not xml", "hello", "not a report template"},
        {"binary", std::string("\x19\x00\xFF\x01Page1", 9), "binary .frf templates are not supported"},
        {"unclosed", head + "<Version Value=\"31\"/><Pages>", "not a report template"},
        {"other root", "<?xml version=\"1.0\"?><HTML/>", "no CONFIG element"},
        {"no version", head + "<Pages/></LazReport></CONFIG>", "invalid report: no version"},
        {"newer version", head + "<Version Value=\"32\"/><Pages/></LazReport></CONFIG>",
         "newer than the supported version 31"},
        {"no pages", head + "<Version Value=\"31\"/></LazReport></CONFIG>", "no Pages element"},
        {"missing page",
         head + "<Version Value=\"31\"/><Pages><PageCount Value=\"2\"/><Page1/></Pages></LazReport></CONFIG>",
         "page 2 is missing"},
        {"huge page count",
         head + "<Version Value=\"31\"/><Pages><PageCount Value=\"99999999\"/></Pages></LazReport></CONFIG>",
         "invalid page count"},
        {"missing object",
         head + "<Version Value=\"31\"/><Pages><PageCount Value=\"1\"/><Page1><ObjectCount "
                "Value=\"1\"/></Page1></Pages></LazReport></CONFIG>",
         "object 1 of page Page1 is missing"},
        {"bad type", Template({"<Name Value=\"X\"/><Typ Value=\"gtWhatever\"/>"}),
         "invalid object type \"gtWhatever\" of object X"},
        {"type above 10", Template({"<Name Value=\"X\"/><Typ Value=\"11\"/>"}), "invalid object type \"11\""},
        {"bad band type", Template({"<Name Value=\"B\"/><Typ Value=\"gtBand\"/><BandType Value=\"btNoSuch\"/>"}),
         "invalid band type \"btNoSuch\" of band B"},
        {"odd picture hex",
         Template({"<Name Value=\"P\"/><Typ Value=\"gtPicture\"/><Picture><Type Value=\"5\"/><Data "
                   "Value=\"ABC\"/></Picture>"}),
         "broken picture data of P"},
        {"broken png",
         Template({"<Name Value=\"P\"/><Typ Value=\"gtPicture\"/><Picture><Type Value=\"5\"/><Data "
                   "Value=\"89504E47\"/></Picture>"}),
         "picture of P: broken PNG data"},
        {"icon picture",
         Template({"<Name Value=\"P\"/><Typ Value=\"gtPicture\"/><Picture><Type Value=\"255\" Ext=\"xpm\"/><Data "
                   "Value=\"00\"/></Picture>"}),
         "picture format \"xpm\" is not supported"},
    };
    for (const auto& c : cases) {
        // A new report for each row, so that the check of Pages at the end speaks of this load
        // alone.
        TfrReport r;
        try {
            r.LoadFromXMLString(c.Xml);
            // Reached only when nothing was thrown. ADD_FAILURE does not leave the loop, so the
            // remaining rows still run.
            ADD_FAILURE() << c.Name << ": loaded";
        } catch (const EfrLoadError& e) {
            std::string m = e.Message();
            EXPECT_TRUE(StartsStr("line ", m)) << c.Name << ": " << m;
            EXPECT_NE(m.find(", column "), std::string::npos) << c.Name << ": " << m;
            EXPECT_NE(m.find(c.Expected), std::string::npos) << c.Name << ": " << m;
        }
        // Holds also for rows that fail deep inside the first page, such as the bad band type: a
        // failed load leaves no half-read page behind.
        EXPECT_TRUE(r.Pages.empty()) << c.Name;
    }
}

TEST(ReportLoad, PositionPointsAtTheFault) {
    TfrReport r;
    std::string xml = "<?xml version=\"1.0\"?>\n<CONFIG>\n<LazReport>\n<Version Value=\"40\"/>\n</LazReport></CONFIG>";
    try {
        r.LoadFromXMLString(xml);
        // FAIL returns from the test at once, which works because a TEST body returns void.
        FAIL();
    } catch (const EfrLoadError& e) { EXPECT_TRUE(StartsStr("line 4, column 1: ", e.Message())) << e.Message(); }
}

// The test creates no such file, so the refusal is expected from the name. The message is compared
// whole: unlike the errors above it carries no line and column.
TEST(ReportLoad, BinaryTemplatesAreRefused) {
    TfrReport r;
    try {
        r.LoadFromFile("/tmp/some.frf");
        FAIL();
    } catch (const EfrLoadError& e) { EXPECT_EQ(e.Message(), "binary .frf templates are not supported"); }
}

// One page with a band, a memo and a line, whose values are written in unusual but accepted forms,
// or in forms that must fall back to a default.
TEST(ReportLoad, ValueEncodings) {
    TfrReport r;
    r.LoadFromXMLString(
        Template({Band("MasterData1", "btMasterData", 100, 20, 48, "3"),
                  Memo("M", 10, 100, 200, 20, "a\r\nb\rc\n", 3,
                       "<Visible Value=\"1\"/><Frames><FrameWidth Value=\"1.5\"/>"
                       "<FrameBorders Value=\"frbLeft,frbBottom\"/><FrameColor Value=\"clRed\"/><FrameStyle "
                       "Value=\"frsDash\"/></Frames>"
                       "<Alignment Value=\"TACENTER\"/><Layout Value=\"tlBottom\"/>"),
                  "<Name Value=\"L\"/><Typ Value=\"4\"/><FillColor Value=\"$00FFCC99\"/><Size><Left Value=\"x\"/><Top "
                  "Value=\"101\"/></Size>"},
                 "<Orientation Value=\"poLandscape\"/>"));
    ASSERT_EQ(r.Pages.size(), 1u);
    const TfrPage& p = *r.Pages[0];
    EXPECT_TRUE(p.Landscape);
    auto* m = dynamic_cast<TfrMemoView*>(p.FindObject("M"));
    // Stops here when M is absent or is no memo, since both give null and the lines below
    // dereference it.
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->Visible);  // "1" is not a Boolean: the default holds
    // The text mixes CR LF, a lone CR and a final LF. Each counts as one line break, and the final
    // one adds no empty fourth line: a, b, c.
    ASSERT_EQ(m->Memo.Count(), 3);
    EXPECT_EQ(m->Memo[2], "c");
    EXPECT_DOUBLE_EQ(m->FrameWidth, 1.5);
    // The comma-separated names become one value with a bit for each side.
    EXPECT_EQ(m->FrameBorders, frbLeft | frbBottom);
    // Red sits in the lowest byte of a colour value.
    EXPECT_EQ(m->FrameColor, 0x0000FFu);
    EXPECT_EQ(m->FrameStyle, frsDash);
    // Written as "TACENTER" in the template, so the name is matched without regard to case.
    EXPECT_EQ(m->Alignment, 2);
    EXPECT_EQ(m->Layout, 2);
    auto* l = p.FindObject("L");
    ASSERT_NE(l, nullptr);
    // This object gives its type as the number 4 where the others use a name.
    EXPECT_EQ(l->Typ, gtLine);
    // A dollar sign marks a hexadecimal number.
    EXPECT_EQ(l->FillColor, 0x00FFCC99u);
    EXPECT_EQ(l->x, 0);  // unparsable integer: default
    // Size holds only Left and Top here, so this is a default too.
    EXPECT_EQ(l->dx, 100);
}
