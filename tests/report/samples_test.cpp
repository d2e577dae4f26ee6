// The four sample templates (ORVEL_REPORT_SAMPLES), prepared with the
// host data sets and variables they expect and read back with poppler.
#include <gtest/gtest.h>

#include "foundation/sysutils.h"
#include "report/lrclass.h"
#include "tests/report/reporttest.h"

using namespace reporttest;
using testsupport::TVectorDataSet;

namespace {

// Fixture that fixes the clock for each test and gives the tests one common path from a sample
// file to a PDF. The poppler tools then read that PDF, so the checks look at the finished file and
// not at the report's own objects.
class Samples : public ::testing::Test {
protected:
    void SetUp() override {
        // The macro returns from SetUp when the samples are missing, and googletest then leaves
        // out the test body. It has to stand directly in this void function for that return to
        // work.
        REQUIRE_REPORT_SAMPLES();
        // A fixed time makes printed dates predictable: the quotation test expects "Fecha: 5 March
        // 2026".
        SetClockFixed(EncodeDateTime(2026, 3, 5, 9, 30, 0, 0));
    }
    // Also runs after a skipped SetUp that never fixed the clock. Without the reset the fixed time
    // would carry over into later tests of the same process.
    void TearDown() override { ResetClock(); }

    // Prepares a sample, writes the PDF and the first page's PNG to the
    // artefacts folder, and returns the PDF's path.
    std::string Render(TfrReport& r, const std::string& sample, const std::string& stem) {
        // The order matters: the file is loaded, then prepared, and only then is the PDF data
        // taken. A failed preparation is recorded, but the rest still runs.
        r.LoadFromFile(SamplePath(sample));
        EXPECT_TRUE(r.PrepareReport());
        std::string pdf = WritePdf(r.PdfData(), ArtefactsDir() + stem + ".pdf");
        // At 72 dpi one pixel is one point. With -singlefile the tool adds just ".png" to the
        // given stem and no page number, which is the name checked next.
        Tool({"pdftoppm", "-r", "72", "-png", "-f", "1", "-l", "1", "-singlefile", pdf, ArtefactsDir() + stem});
        EXPECT_TRUE(FileExists(ArtefactsDir() + stem + ".png"));
        return pdf;
    }
    static std::string Info(const std::string& pdf) { return Tool({"pdfinfo", pdf}); }
};

// The rows stand sorted by country, two for Argentina, one for Brazil and three for Spain, and the
// group footers are expected with these counts. Quantity times price gives the expected subtotals,
// for example 2 * 12.5 = 25.00 and 3 * 150 = 450.00.
std::unique_ptr<TVectorDataSet> Albums() {
    return MakeDataSet("Dbf1",
                       {{"COUNTRY", ftString, 30},
                        {"AUTHOR", ftString, 40},
                        {"TITLE", ftString, 60},
                        {"COMPANY", ftString, 30},
                        {"YEAR", ftInteger},
                        {"QTY", ftInteger},
                        {"PRICE", ftFloat}},
                       {{"Argentina", "Soda Stereo", "Cancion Animal", "Sony", 1990, 2, 12.5},
                        {"Argentina", "Charly Garcia", "Clics Modernos", "EMI", 1983, 1, 9.99},
                        {"Brazil", "Caetano Veloso", "Transa", "Philips", 1972, 3, 150.0},
                        {"Spain", "Mecano", "Descanso Dominical", "Ariola", 1988, 1, 8.75},
                        {"Spain", "Heroes del Silencio", "Senderos", "EMI", 1990, 2, 11.25},
                        {"Spain", "Radio Futura", "La Cancion de Juan Perro", "Ariola", 1987, 4, 10.0}});
}

}  // namespace

TEST_F(Samples, AlbumsByCountryGroupsWithCountsAndSubtotals) {
    // Declared before the adapter and the report, which hold plain pointers. Locals are destroyed
    // in reverse order, so the report goes first and the data last.
    auto dbf = Albums();
    TfrDBDataSet adapter;
    adapter.SetName("frDBDataSet1");
    adapter.SetDataSet(dbf.get());
    TfrReport r;
    r.AddDataset(&adapter);
    std::string pdf = Render(r, "components_lazreport_samples_editor_albumsbycountry.lrf", "albumsbycountry");
    std::string text = PdfText(pdf);
    std::string missing;
    // The heading "Year" is listed again after each country, so the column titles must be repeated
    // for every group and not printed just once.
    EXPECT_TRUE(InOrder(text,
                        {"Argentina",
                         "Year",
                         "Author",
                         "Title",
                         "Company",
                         "Qty",
                         "Price",
                         "Subtotal",
                         "1990",
                         "Soda Stereo",
                         "Cancion Animal",
                         "Sony",
                         "2",
                         "$12.50",
                         "$25.00",
                         "1983",
                         "Charly Garcia",
                         "$9.99",
                         "2 Albums for this country",
                         "Brazil",
                         "Year",
                         "Caetano Veloso",
                         "$150.00",
                         "$450.00",
                         "1 Albums for this country",
                         "Spain",
                         "Year",
                         "Mecano",
                         "$8.75",
                         "Heroes del Silencio",
                         "Radio Futura",
                         "$40.00",
                         "3 Albums for this country"},
                        &missing))
        << missing << "\n"
        << text;
    // The driver paper code falls back to A4 with a warning.
    EXPECT_NE(Info(pdf).find("595.276 x 841.89 pts"), std::string::npos) << Info(pdf);
    // One matching warning anywhere in the list is enough; other warnings are allowed.
    bool warned = false;
    for (const auto& w : r.Warnings()) warned |= w.find("code 119") != std::string::npos;
    EXPECT_TRUE(warned);
}

// Joins two sources in one report: a data set that supplies the rows, and a callback that supplies
// named values.
TEST_F(Samples, StringGridQuotationWithHostVariables) {
    auto filas = MakeDataSet("Filas", {{"NOMBRE", ftString, 40}, {"PRECIO", ftFloat}},
                             {{"Tornillos", 12.5}, {"Tuercas", 3.25}, {"Arandelas", 25.0}});
    TfrDBDataSet adapter;
    adapter.SetName("Filas");
    adapter.SetDataSet(filas.get());
    TfrReport r;
    r.AddDataset(&adapter);
    // Called for a name while the report is being prepared. The two field values are read from the
    // data set at that moment, so they follow its current record and each row prints its own name
    // and price. For any other name v stays as it came in.
    r.OnGetValue = [&](const std::string& name, Variant& v) {
        if (name == "cliente") v = "ACME Industrial S.A.";
        if (name == "direccion") v = "Calle Mayor 1, Madrid";
        if (name == "nombre") v = filas->FieldByName("NOMBRE")->AsString();
        if (name == "precio") v = filas->FieldByName("PRECIO")->AsFloat();
        // The sum 12.5 + 3.25 + 25.0 given as a constant, so the report is not expected to add
        // anything up here.
        if (name == "total") v = 40.75;
    };
    std::string pdf = Render(r, "components_lazreport_samples_stringgrid_sample.lrf", "stringgrid");
    std::string text = PdfText(pdf);
    std::string missing;
    // The prices in the rows have a decimal comma and the total a point, so the separator is not
    // one setting for the whole report.
    EXPECT_TRUE(InOrder(
        text,
        {"Presupuesto", "Cliente : ACME Industrial S.A.", "Dirección: Calle Mayor 1, Madrid", "Fecha: 5 March 2026",
         "Nombre", "Precio", "Tornillos", "$ 12,50", "Tuercas", "$ 3,25", "Arandelas", "$ 25,00", "TOTAL : $ 40.75"},
        &missing))
        << missing << "\n"
        << text;
    EXPECT_NE(Info(pdf).find("612 x 792 pts"), std::string::npos) << Info(pdf);
    std::string fonts = Tool({"pdffonts", pdf});
    EXPECT_NE(fonts.find("LiberationSans"), std::string::npos) << fonts;
    // The table has yes/no columns for embedded, subset and Unicode map, so a "no" in any of them
    // fails the check.
    EXPECT_EQ(Count(fonts, " no "), 0u) << fonts;  // every font embedded
}

// Uses no data set at all. "Page 1 of 2" on the first page needs the total before the second page
// exists, which is why the report is run through twice.
TEST_F(Samples, RptbTwoPassesCountsAndTotalPages) {
    TfrReport r;
    std::vector<int> pagesBegun;
    // Records the page numbers as the engine passes them. They start at 0, while the printed page
    // numbers start at 1.
    r.OnBeginPage = [&](int n, TfrBandView*) { pagesBegun.push_back(n); };
    std::string pdf = Render(r, "components_lazreport_samples_editor_rptb.lrf", "rptb");
    std::vector<std::string> pages = PdfPages(pdf);
    // Fatal, because both pages are indexed below.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(r.PreparedPageCount(), 2);
    // Two passes: every page is begun twice.
    EXPECT_EQ(pagesBegun, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_TRUE(InOrder(pages[0], {"Composite Report Test, Report B", "Page header, Report B", "Page 1 of 2",
                                   "Master Header, Report B", "Line 1, Line Through 1, Current 1, Report B",
                                   "Line 2, Line Through 2, Current 2, Report B", "Page Footer, Report B"}))
        << pages[0];
    EXPECT_TRUE(InOrder(pages[1], {"Page header, Report B", "Page 2 of 2", "Line 80, Line Through 80",
                                   "Master Footer, Report B", "Page Footer, Report B"}))
        << pages[1];
    std::string all = pages[0] + pages[1];
    for (int i = 1; i <= 80; ++i)
        EXPECT_EQ(Count(all, "Line " + std::to_string(i) + ", Line Through " + std::to_string(i) + ","), 1u) << i;
    // CURRENT# counts the records of its page.
    EXPECT_NE(pages[1].find("Current 1, Report B"), std::string::npos);
    EXPECT_NE(Info(pdf).find("612 x 792 pts"), std::string::npos);
}

TEST_F(Samples, DisksLogoPricesAndPageNumbers) {
    std::vector<std::vector<Variant>> rows;
    // Row i gets the year 1960 + i and the price 10 + i * 0.25, so the first price is 10.25 and
    // the last 20.00, the two amounts looked for below.
    for (int i = 1; i <= 40; ++i)
        rows.push_back(
            {"Author " + std::to_string(i), "Disk title " + std::to_string(i), 1960 + i, 10.0 + i * 0.25, i});
    auto dbf = MakeDataSet("Dbf1",
                           {{"AUTHOR", ftString, 40},
                            {"TITLE", ftString, 60},
                            {"YEAR", ftInteger},
                            {"PRICE", ftFloat},
                            {"QTY", ftInteger}},
                           rows);
    TfrDBDataSet adapter;
    adapter.SetName("frDBDataSet1");
    adapter.SetDataSet(dbf.get());
    TfrReport r;
    // Set as the report's own data set here, whereas the tests above add theirs with AddDataset.
    r.Dataset = &adapter;
    std::string pdf = Render(r, "components_lazreport_samples_nogui_cgi_disks.lrf", "disks");
    std::vector<std::string> pages = PdfPages(pdf);
    // With fewer than two pages the test would say nothing about page breaks and page numbers.
    ASSERT_GE(pages.size(), 2u);
    std::string all;
    for (const auto& p : pages) all += p;
    std::vector<std::string> order{"Report Header", "AUTHOR", "TITLE", "YEAR", "PRICE", "QTY"};
    // The space at the end keeps "Disk title 1" from matching "Disk title 10". Since the needles
    // must follow each other, this also checks the row order across the page breaks.
    for (int i = 1; i <= 40; ++i) order.push_back("Disk title " + std::to_string(i) + " ");
    EXPECT_TRUE(InOrder(all, order)) << all;
    EXPECT_NE(all.find("$10.25"), std::string::npos);
    EXPECT_NE(all.find("$20.00"), std::string::npos);
    for (size_t i = 0; i < pages.size(); ++i)
        EXPECT_NE(pages[i].find("Page " + std::to_string(i + 1)), std::string::npos) << pages[i];
    // The word stands in the type column of a listed picture and not in the table's heading, so
    // finding it means that at least one picture is in the file.
    std::string images = Tool({"pdfimages", "-list", pdf});
    EXPECT_NE(images.find("image"), std::string::npos) << images;
    EXPECT_NE(Info(pdf).find("612 x 792 pts"), std::string::npos);
    std::string fonts = Tool({"pdffonts", pdf});
    EXPECT_NE(fonts.find("LiberationSans"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;  // "Arial Black", "AR BLANCA"
}
