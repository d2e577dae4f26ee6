// The feature table: one small template per behaviour, rendered to PDF and
// read back with pdftotext; each case names the texts expected on each page
// in order, and texts that must not appear.
#include <gtest/gtest.h>

#include <functional>

#include "foundation/sysutils.h"
#include "report/lrclass.h"
#include "tests/report/reporttest.h"

using namespace reporttest;
using testsupport::TVectorDataSet;

// Cases leave their trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The rows are sorted by GRP, which the group cases need since each change of value starts a new
// group. The expected aggregates come from these numbers: QTY sums to 4 in grpA, 7 in grpB and 4
// in grpC, 15 in all. The single 0, gamma's, serves the minimum of grpB and the case that hides
// zeros. The caller owns the returned set.
std::unique_ptr<TVectorDataSet> Sales() {
    return MakeDataSet("DS", {{"GRP", ftString, 10}, {"NAME", ftString, 80}, {"QTY", ftInteger}, {"PRICE", ftFloat}},
                       {{"grpA", "alpha", 1, 2.5},
                        {"grpA", "beta", 3, 1.25},
                        {"grpB", "gamma", 0, 10.0},
                        {"grpB", "delta", 5, 4.0},
                        {"grpB", "epsilon", 2, 3.0},
                        {"grpC", "zeta", 4, 0.5}});
}

// One row of the table, filled by position: the order of the members is part of the table's
// syntax, so a new member belongs at the end, or each later initializer shifts. Members a case
// leaves out become empty, and the test skips an empty Setup and an empty Fonts list.
struct FeatureCase {
    const char* Name;
    // Ready-made XML, one string per band or object. A band is followed by the rows designed
    // inside it, such as the band at top 100, height 20, and its row at 101.
    std::vector<std::string> Objects;
    std::vector<std::vector<std::string>> Pages;  // texts per page, in order
    // Looked up in the text of the whole document, so a text that may stand on one page but not on
    // another cannot be listed here.
    std::vector<std::string> Absent;
    // Raw XML for the page's own settings, such as the column count and gap.
    std::string PageExtra;
    // Runs twice, before and after the template is loaded, so it has to tolerate being repeated.
    std::function<void(TfrReport&)> Setup;
    std::vector<std::string> Fonts;                      // pdffonts must list these
    std::vector<std::pair<std::string, size_t>> Counts;  // texts and how often they appear
    std::string PagesExtra;                              // inside <Pages> (FVal)
};

// A memo of a row; `data` goes inside its Data element.
std::string Row(const std::string& name, int top, const std::string& text, int flags = 3,
                const std::string& data = "") {
    // Left edge, width and height are fixed, so a case only chooses `top`, which must fall inside
    // the band the row is meant for. `data` is raw XML: quotes and comparison signs in a script
    // have to be written as entities.
    return Memo(name, 20, top, 500, 18, text, flags, "", data);
}

// A memo in a monospaced face: 13 px em, 7.8 px a character.
std::string MonoMemo(const std::string& name, int left, int top, int width, int height, const std::string& text) {
    // Built with the ordinary helper first, so that everything but the typeface matches the other
    // memos.
    std::string m = Memo(name, left, top, width, height, text);
    // 21 is the length of the Arial element being replaced. If the helper wrote another default
    // font, find would return npos and replace would throw std::out_of_range, so such a change
    // cannot pass unnoticed.
    m.replace(m.find("<Name Value=\"Arial\"/>"), 21, "<Name Value=\"Courier New\"/>");
    return m;
}

// The parameter is an index into Cases(), not the case itself, which keeps the parameter cheap to
// copy and to print.
class Features : public ::testing::TestWithParam<int> {};

// Built on the first call and kept for the whole run, so the range of indexes, the test names and
// the test bodies all read the same vector, and references into it stay valid.
const std::vector<FeatureCase>& Cases() {
    // Texts end in a delimiter where a longer number could match instead: "ROW 1." is not found in
    // "ROW 10.", nor "C1 " in "C10 ". In the group case grpB gives 0 + 5 + 2 = 7 over 3 rows,
    // hence the average 2.33333333333333, while SUM without a band name gives 15 in each footer;
    // the summary doubles each QTY and so prints 30. With two columns of 50 records, the first
    // page ends at C100 and the remaining 20 go to the second.
    static const std::vector<FeatureCase> cases = {
        {"TitleHeaderFooterSummaryAndOverflow",
         {Band("ReportTitle1", "btReportTitle", 20, 30, 0), Row("T", 22, "TITLE-TEXT"),
          Band("PageHeader1", "btPageHeader", 60, 20, 0), Row("PH", 62, "PH-[PAGE#]"),
          Band("MasterData1", "btMasterData", 100, 20, 0, "60"), Row("D", 101, "ROW [LINE#]."),
          Band("ReportSummary1", "btReportSummary", 140, 20, 0), Row("S", 141, "SUMMARY"),
          Band("PageFooter1", "btPageFooter", 180, 20, flBandOnLastPage), Row("PF", 181, "PF-[PAGE#]")},
         {{"TITLE-TEXT", "ROW 1.", "ROW 49."}, {"PH-2", "ROW 50.", "ROW 60.", "SUMMARY", "PF-2"}},
         {"PH-1", "PF-1"}},
        {"TotalPagesWithoutDoublePass",
         {Band("PageHeader1", "btPageHeader", 20, 20, flBandOnFirstPage), Row("PH", 21, "Page [PAGE#] of [TOTALPAGES]"),
          Band("MasterHeader1", "btMasterHeader", 60, 20, flBandRepeatHeader), Row("MH", 61, "COLUMN TITLES"),
          Band("MasterData1", "btMasterData", 100, 20, 0, "60"), Row("D", 101, "ROW [LINE#].")},
         {{"Page 1 of 2", "COLUMN TITLES", "ROW 1."}, {"Page 2 of 2", "COLUMN TITLES", "ROW 60."}},
         {"of 0"}},
        {"PageFooterOnFirstPage",
         {Band("MasterData1", "btMasterData", 100, 20, 0, "60"), Row("D", 101, "ROW [LINE#]."),
          Band("PageFooter1", "btPageFooter", 180, 20, flBandOnFirstPage), Row("PF", 181, "PF-[PAGE#]")},
         {{"ROW 1.", "PF-1"}, {"ROW 60."}},
         {"PF-2"}},
        {"StretchedBandsGrowWithText",
         {Band("MasterData1", "btMasterData", 100, 20, 49, "DS"),
          Memo("D", 20, 100, 120, 18, "[DS.\"NAME\"] [Lines]", 3), Memo("Q", 300, 100, 100, 18, "Q=[DS.\"QTY\"]", 3)},
         {{"alpha", "one two three", "Q=1", "beta", "Q=3"}},
         {},
         "",
         [](TfrReport& r) {
             // Assigning the handler again on the second Setup call just replaces the first one.
             r.OnGetValue = [](const std::string& n, Variant& v) {
                 // Twelve words cannot fit on one line of a memo 120 px wide, so the band has to
                 // grow; beta is expected only after alpha's text and Q=1. Other names leave `v`
                 // as it came.
                 if (n == "Lines") v = "one two three four five six seven eight nine ten eleven twelve";
             };
         }},
        {"NewPageAfterEachRecord",
         {Band("MasterData1", "btMasterData", 100, 20, flBandNewPageAfter, "DS"), Row("D", 101, "N=[DS.\"NAME\"]")},
         {{"N=alpha"}, {"N=beta"}, {"N=gamma"}, {"N=delta"}, {"N=epsilon"}, {"N=zeta"}},
         {}},
        {"GroupsWithBothAggregateForms",
         {Band("GroupHeader1", "btGroupHeader", 60, 20, 0, "", "DS.\"GRP\""), Row("G", 61, "G:[DS.\"GRP\"] #[LINE#]"),
          Band("MasterData1", "btMasterData", 100, 20, 0, "DS"), Row("D", 101, "[DS.\"NAME\"]=[DS.\"QTY\"]"),
          Band("GroupFooter1", "btGroupFooter", 140, 20, 0),
          Row("F", 141,
              "SUB [SUM([DS.\"QTY\"], MasterData1)] CNT [COUNT(MasterData1)] AVG [AVG([DS.\"QTY\"], MasterData1)] "
              "MIN [MIN([DS.\"QTY\"], MasterData1)] MAX [MAX([DS.\"QTY\"], MasterData1)] ALL [SUM([DS.\"QTY\"])]"),
          Band("ReportSummary1", "btReportSummary", 180, 20, 0),
          Row("S", 181, "TOTAL [SUM([DS.\"QTY\"]*2, MasterData1)] ROWS [COUNT(MasterData1)]")},
         {{"G:grpA #1", "alpha=1", "beta=3", "SUB 4 CNT 2 AVG 2 MIN 1 MAX 3 ALL 15", "G:grpB #2", "gamma=0", "delta=5",
           "epsilon=2", "SUB 7 CNT 3 AVG 2.33333333333333 MIN 0 MAX 5 ALL 15", "G:grpC #3", "zeta=4",
           "SUB 4 CNT 1 AVG 4 MIN 4 MAX 4 ALL 15", "TOTAL 30 ROWS 6"}},
         {}},
        {"MasterFooterOncePerGroup",
         {Band("GroupHeader1", "btGroupHeader", 60, 20, 0, "", "DS.\"GRP\""), Row("G", 61, "G:[DS.\"GRP\"]"),
          Band("MasterData1", "btMasterData", 100, 20, 0, "DS"), Row("D", 101, "[DS.\"NAME\"]"),
          Band("MasterFooter1", "btMasterFooter", 140, 20, 0), Row("MF", 141, "MF [COUNT(MasterData1)] rows"),
          Band("GroupFooter1", "btGroupFooter", 180, 20, 0), Row("GF", 181, "GF [DS.\"GRP\"]")},
         {{"G:grpA", "beta", "MF 2 rows", "GF grpA", "G:grpB", "epsilon", "MF 3 rows", "GF grpB", "G:grpC", "zeta",
           "MF 1 rows", "GF grpC"}},
         {},
         "",
         nullptr,
         {},
         {{"MF ", 3}}},
        {"TemplateVariables",
         {Band("MasterData1", "btMasterData", 100, 20, 0, "DS"),
          Row("D", 101, "[item]: [price] x2=[twice] p[pg] <[host]>")},
         {{"alpha: 2.5 x2=2 p1 <>", "beta: 1.25 x2=6 p1", "zeta: 0.5 x2=8 p1"}},
         {},
         "",
         nullptr,
         {},
         {},
         "<FVal><Count Value=\"5\"/>"
         "<Objects1><Item Value=\"item\"/><Typ Value=\"1\"/><Dataset Value=\"DS\"/><Field Value=\"NAME\"/></Objects1>"
         "<Objects2><Item Value=\"price\"/><Typ Value=\"1\"/><Dataset Value=\"DS\"/><Field Value=\"PRICE\"/></Objects2>"
         "<Objects3><Item Value=\"twice\"/><Typ Value=\"3\"/><Field Value=\"[DS.&quot;QTY&quot;]*2\"/></Objects3>"
         "<Objects4><Item Value=\"pg\"/><Typ Value=\"2\"/><OtherKind Value=\"0\"/></Objects4>"
         "<Objects5><Item Value=\"host\"/><Typ Value=\"0\"/></Objects5></FVal>"},
        {"NumberAndDateFormats",
         {Band("ReportTitle1", "btReportTitle", 20, 300, 0), Row("F1", 20, "A=[X #N#,##0.00]"),
          Row("F2", 40, "B=[X #9,2]"), Row("F3", 60, "C=[D #Ddd.mm.yyyy]"), Row("F4", 80, "D=[B #BNo;Yes]"),
          Row("F5", 100, "E=[X]", 3, "<Format Value=\"16843566\"/>"),
          Row("F6", 120, "F=[D]", 3, "<Format Value=\"33685550\"/>"),
          Row("F7", 140, "G=[X]", 3, "<Format Value=\"17039406\"/><FormatStr Value=\"#,##0.0\"/>"),
          Row("F8", 160, "H=[B]", 3, "<Format Value=\"67174446\"/>"),
          Row("F9", 180, "I=[FORMATFLOAT('000.0', 7)] J=[FORMATDATETIME('yyyy/mm/dd', D)]"),
          Row("F10", 200, "K=[X #N9,3]"), Row("F11", 220, "L=[N]"),
          Row("F12", 240, "M=[T]", 3, "<Format Value=\"50462766\"/>")},
         {{"A=1,234.50", "B=1234,50", "C=05.03.2026", "D=Yes", "E=1234.500", "F=5 Mar 2026", "G=1,234.5", "H=Yes",
           "I=007.0 J=2026/03/05", "K=1234,500", "L=\n", "M=09:30"}},
         {},
         "",
         [](TfrReport& r) {
             // Each name feeds several rows, so one value is seen through different formats: X
             // prints as 1,234.50, as 1234,50 and as 1234.500, depending on the format of the memo
             // or of the bracket.
             r.OnGetValue = [](const std::string& n, Variant& v) {
                 if (n == "X") v = 1234.5;
                 // Day 5 and month 3 differ, so a format that swapped them would fail: 05.03.2026
                 // in one row, 2026/03/05 in another.
                 if (n == "D") v = Variant::FromDate(EncodeDate(2026, 3, 5));
                 // A time of day without a date part; the row for T expects 09:30, with the
                 // leading zero.
                 if (n == "T") v = Variant::FromDate(EncodeTime(9, 30, 0, 0));
                 // Picks the second word of "No;Yes".
                 if (n == "B") v = true;
                 // A null has to print as nothing: the expected text "L=" is followed directly by
                 // a line break.
                 if (n == "N") v = Variant::Null();
             };
             // Unlike the handler, which is replaced, this entry is appended on each of the two
             // Setup calls.
             r.FVal.push_back({"N", 0, 0, "", ""});
         }},
        {"HighlightHideZerosAndDuplicates",
         {Band("MasterData1", "btMasterData", 100, 20, 0, "DS"),
          Memo("G", 20, 100, 80, 18, "[DS.\"GRP\"]", 3 | flHideDuplicates),
          Memo("Q", 120, 100, 80, 18, "<[DS.\"QTY\"]>", 3 | flHideZeros,
               "<Highlight><FontStyle Value=\"2\"/><HighlightStr Value=\"Value &gt; 4\"/></Highlight>"),
          Memo("N", 220, 100, 80, 18, "[DS.\"NAME\"]", 3)},
         {{"grpA", "<1>", "alpha", "<3>", "beta", "grpB", "<>", "gamma", "<5>", "delta", "<2>", "epsilon", "grpC",
           "<4>", "zeta"}},
         {"<0>"},
         "",
         nullptr,
         {"LiberationSans-Bold"}},
        {"ChildBands",
         {Band("MasterData1", "btMasterData", 100, 20, 0, "DS", "", "<Child Value=\"Child1\"/>"),
          Row("D", 101, "REC [DS.\"NAME\"]"), Band("Child1", "btChild", 140, 20, 0),
          Row("C", 141, "CHILD OF [DS.\"NAME\"]")},
         {{"REC alpha", "CHILD OF alpha", "REC beta", "CHILD OF beta", "REC zeta", "CHILD OF zeta"}},
         {}},
        {"ColumnsTopDown",
         {Band("ColumnHeader1", "btColumnHeader", 60, 20, 0), Memo("H", 20, 61, 100, 18, "COLHEAD"),
          Band("MasterData1", "btMasterData", 100, 20, 0, "120"), Memo("D", 20, 101, 100, 18, "C[LINE#]")},
         {{"COLHEAD", "COLHEAD", "C1 ", "C51", "C50 ", "C100"}, {"COLHEAD", "C101", "C120"}},
         {},
         "<ColCount Value=\"2\"/><ColGap Value=\"20\"/>"},
        {"ScriptsSetTextVisibleAndCounters",
         {Band("MasterData1", "btMasterData", 100, 20, 0, "DS", "", "<Data><Script Value=\"INC(Seen)\"/></Data>"),
          Row("D", 101, "[DS.\"NAME\"] #[Seen]", 3,
              "<Script Value=\"if [DS.&quot;QTY&quot;] &gt; 2 then FontColor := clRed; // colour&#xA;"
              "begin if [DS.&quot;GRP&quot;] = 'grpC' then Visible := False end\"/>"),
          Memo("S", 300, 101, 100, 18, "size", 3, "",
               "<Script Value=\"if [DS.&quot;QTY&quot;] &gt; 2 then Text := 'BIG' else Text := "
               "'small'\"/>")},
         {{"alpha #1", "small", "beta #2", "BIG", "gamma #3", "small", "delta #4", "BIG", "epsilon #5", "small",
           "BIG"}},
         {"zeta"}},
        // 44 px inside the gaps hold five characters (39 px): a hyphen would
        // leave room for four.
        {"WordBrokenInsideWithoutHyphen",
         {Band("ReportTitle1", "btReportTitle", 20, 100, 0), MonoMemo("W", 20, 20, 48, 60, "ABCDEFGHIJKLMNO")},
         {{"ABCDE\n", "FGHIJ\n", "KLMNO"}},
         {"-"}},
        {"QuotedPartsKeepBracketsCommasAndComments",
         {Band("MasterData1", "btMasterData", 100, 20, 0, "1"),
          Row("D", 101, "A=['a]b'] B=['p #q'] C=[UPPERCASE('m,n')]"),
          Band("ReportSummary1", "btReportSummary", 140, 20, 0),
          Row("S", 141, "script", 3, "<Script Value=\"Text := 'k;l // kept'\"/>")},
         {{"A=a]b", "B=p #q", "C=M,N", "k;l // kept"}}},
    };
    return cases;
}

}  // namespace

TEST_P(Features, RenderedTextsOnTheirPages) {
    // A reference suffices, as the table outlives every test.
    const FeatureCase& c = Cases()[static_cast<size_t>(GetParam())];
    // The clock stands still while the report is prepared, so nothing that depends on the current
    // time can differ between runs.
    SetClockFixed(EncodeDateTime(2026, 3, 5, 9, 30, 0, 0));
    // Data set, adapter and report are declared in this order on purpose: the adapter gets a raw
    // pointer to the data set and the report a pointer to the adapter. Locals are destroyed in
    // reverse, so the report goes first and the data last.
    auto ds = Sales();
    TfrDBDataSet adapter;
    // The templates refer to "DS", the name given to the data set in Sales(), and not to this one.
    adapter.SetName("frDS");
    adapter.SetDataSet(ds.get());
    TfrReport r;
    r.AddDataset(&adapter);
    // The first call puts handlers in place before the load; the second, after it, adds what the
    // load would otherwise replace.
    if (c.Setup) c.Setup(r);
    r.LoadFromXMLString(Template(c.Objects, c.PageExtra, c.PagesExtra));
    if (c.Setup) c.Setup(r);  // variables of the template are read by the load
    // Fatal on failure, since there would be no finished PDF to read back.
    ASSERT_TRUE(r.PrepareReport()) << c.Name;
    ResetClock();
    testsupport::TempDir dir("orvel-report");
    std::string pdf = WritePdf(r.PdfData(), dir.File(std::string(c.Name) + ".pdf"));
    std::vector<std::string> pages = PdfPages(pdf);
    // The page count has to match before the loop, which uses the same index for the real and the
    // expected pages. On a mismatch the whole text is printed, showing where the pages broke.
    ASSERT_EQ(pages.size(), c.Pages.size()) << c.Name << "\n" << PdfText(pdf);
    for (size_t i = 0; i < pages.size(); ++i) {
        // Filled by InOrder with the text it could not find, for the message below.
        std::string missing;
        EXPECT_TRUE(InOrder(pages[i], c.Pages[i], &missing))
            << c.Name << " page " << i + 1 << ": missing \"" << missing << "\"\n"
            << pages[i];
    }
    // Searches all pages together: "PH-1" in the first case proves that the page header is missing
    // from page 1 and also appears nowhere else.
    for (const auto& a : c.Absent) EXPECT_EQ(PdfText(pdf).find(a), std::string::npos) << c.Name << ": " << a;
    // An ordered search is satisfied by the first match and would overlook repeats. "MF " must
    // appear exactly 3 times, once for each group.
    for (const auto& [text, n] : c.Counts) EXPECT_EQ(Count(PdfText(pdf), text), n) << c.Name << ": " << text;
    // Text extraction does not show the typeface, so bold is proved through the font list. In the
    // highlight case only delta's 5 passes "Value > 4"; zeta's 4 does not.
    if (!c.Fonts.empty()) {
        std::string fonts = Tool({"pdffonts", pdf});
        // A substring is enough, because the listed name may carry a subset prefix before the
        // family.
        for (const auto& f : c.Fonts) EXPECT_NE(fonts.find(f), std::string::npos) << c.Name << "\n" << fonts;
    }
}

// Range excludes its upper end, so the indexes run from 0 to size - 1, and a case added to the
// table is run without further registration.
INSTANTIATE_TEST_SUITE_P(Table, Features, ::testing::Range(0, static_cast<int>(Cases().size())),
                         [](const ::testing::TestParamInfo<int>& i) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs each name to be unique, so the Name of a case must keep to
                             // that. It also names the PDF.
                             return std::string(Cases()[static_cast<size_t>(i.param)].Name);
                         });
