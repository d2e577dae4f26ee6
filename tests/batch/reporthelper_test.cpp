// The report extensions of the documents' designs: CHR and ORD, the
// CODIGOBARRA and LOAD picture commands and the page-in-document counter, on
// PDFs read back with poppler, zbar, dmtx and zxing-cpp.
#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "batch/orvlazreporthelper.h"
#include "foundation/sysutils.h"
#include "report/lrdset.h"
#include "tests/report/reporttest.h"

using namespace reporttest;
using testing::HasSubstr;

namespace {

// A memo of fixed left, width and height; the caller picks the top, which has to fall inside the
// band that is to print it.
std::string Row(const std::string& name, int top, const std::string& text) {
    return Memo(name, 20, top, 600, 18, text);
}

// Loads, prepares and only then takes the PDF, which exists once preparation has run. A
// TOrvLRHelper must already be attached to the report, as its handlers work during preparation.
// The static directory keeps the returned path usable.
std::string Render(TfrReport& r, const std::string& xml, const std::string& stem) {
    r.LoadFromXMLString(xml);
    EXPECT_TRUE(r.PrepareReport());
    static testsupport::TempDir dir("orvel-docs-helper");
    return WritePdf(r.PdfData(), dir.File(stem + ".pdf"));
}

// The message preparation fails with.
std::string PrepareError(TfrReport& r, const std::string& xml) {
    r.LoadFromXMLString(xml);
    try {
        r.PrepareReport();
    } catch (const std::exception& e) { return ExceptionMessage(e); }
    // Returned whenever nothing was thrown. The result of PrepareReport is not looked at, so this
    // text means only that there was no exception.
    return "(no error)";
}

// Rows is declared before Adapter, so the adapter, which points to it, is destroyed first. Bands
// and fields refer to the adapter's name, DS, not to the name of the data set inside.
struct TData {
    std::unique_ptr<testsupport::TVectorDataSet> Rows;
    TfrDBDataSet Adapter;
    TData(std::vector<testsupport::TVectorDataSet::Column> cols, std::vector<std::vector<Variant>> rows)
        : Rows(MakeDataSet("LinDatos", std::move(cols), std::move(rows))) {
        Adapter.SetName("DS");
        Adapter.SetDataSet(Rows.get());
    }
    // The report keeps the adapter's address, so this object has to live until preparation is
    // over.
    void Attach(TfrReport& r) {
        r.AddDataset(&Adapter);
        r.Dataset = &Adapter;
    }
};

}  // namespace

TEST(ReportHelperFunctions, ChrAndOrdInCodePage1252) {
    // CHR takes its number modulo 256: 321 - 256 = 65 gives A. 128 is the euro sign in code page
    // 1252, not a control character as in Latin-1. A character the page lacks, such as the omega,
    // becomes a question mark, so ORD gives 63. 129 has no character assigned there and still
    // survives the way through CHR and back.
    struct Case {
        std::string Expr, Expected;
    } cases[] = {
        {"CHR(65)", "A"},         {"CHR(321)", "A"},      {"CHR(241)", "ñ"},   {"CHR(128)", "€"},
        {"CHR(32+33)", "A"},      {"ORD('A')", "65"},     {"ORD('ñ')", "241"}, {"ORD('€')", "128"},
        {"ORD(CHR(209))", "209"}, {"CHR(ORD('Z'))", "Z"}, {"ORD('Ω')", "63"},  {"ORD(CHR(129))", "129"},
    };
    std::vector<std::string> objs = {Band("ReportTitle1", "btReportTitle", 20, 400, 0)};
    // Each result is printed between its own index and angle brackets, so a hit belongs to the
    // right case and an empty or longer result does not match. The last of the twelve rows starts
    // at 240, well inside the band of 400.
    for (size_t i = 0; i < std::size(cases); ++i)
        objs.push_back(Row("E" + std::to_string(i), 20 + 20 * static_cast<int>(i),
                           "E" + std::to_string(i) + "=<[" + cases[i].Expr + "]>"));
    TfrReport r;
    // Created before the report is rendered, because it hooks the report's handlers. The null
    // first argument is enough here, as CHR and ORD need no database.
    TOrvLRHelper helper(nullptr, &r);
    std::string text = PdfText(Render(r, Template(objs), "chrord"));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_NE(text.find("E" + std::to_string(i) + "=<" + cases[i].Expected + ">"), std::string::npos)
            << cases[i].Expr << "\n"
            << text;

    // ORD wants exactly one character, so both two and none are refused, and the message shows the
    // text it was given in parentheses.
    struct Bad {
        std::string Expr, Message;
    } bad[] = {
        {"CHR('x')", "CHR('x'): Parámetro no es numérico."},
        {"ORD('ab')", "ORD espera un string de longitud 1 (ab)."},
        {"ORD('')", "ORD espera un string de longitud 1 ()."},
    };
    for (const auto& b : bad) {
        TfrReport rb;
        TOrvLRHelper h(nullptr, &rb);
        EXPECT_THAT(PrepareError(rb, Template({Band("ReportTitle1", "btReportTitle", 20, 40, 0),
                                               Row("M", 20, "[" + b.Expr + "]")})),
                    HasSubstr(b.Message))
            << b.Expr;
    }
}

TEST(ReportHelperBarcodes, SymbolsDecodeWithTheReadersPeopleUse) {
    TData data({{"NRO_DOC", ftString, 20}}, {{"F-2026/00017"}});
    TfrReport r;
    data.Attach(r);
    TOrvLRHelper helper(nullptr, &r);
    // The four commands also cover the accepted spellings: colon or parentheses, semicolon or
    // comma, and upper or lower case for both the command and the type. The QR takes its text from
    // a field, so the brackets must be expanded before the symbol is drawn.
    std::string xml = Template({Band("MasterData1", "btMasterData", 20, 1000, 0, "DS"),
                                Picture("QR", 40, 30, 200, 200, "", "CODIGOBARRA:[NRO_DOC];qr", 0),
                                Picture("DM", 420, 30, 200, 200, "", "CODIGOBARRA(12345;DATAMATRIX)", 0),
                                Picture("AZ", 40, 400, 200, 200, "", "codigobarra:Orvel Aztec 1;Aztec", 0),
                                Picture("MQ", 420, 400, 200, 120, "", "CODIGOBARRA:MQR42,MICROQR", 0)});
    std::string pdf = Render(r, xml, "barcodes");
    testsupport::TempDir dir("orvel-docs-bc");
    // With -singlefile pdftoppm adds no page number to the name, which is why the image is found
    // as page.png. 150 dpi gives the readers enough pixels for each module.
    Tool({"pdftoppm", "-r", "150", "-png", "-singlefile", pdf, dir.File("page")});
    const std::string png = dir.File("page.png");
    std::filesystem::copy_file(png, ArtefactsDir() + "docs_barcodes.png",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_THAT(Tool({"zbarimg", "--raw", "-q", png}), HasSubstr("F-2026/00017"));
    // -N1 stops dmtxread after the first symbol, so it does not go on searching the rest of the
    // page.
    EXPECT_THAT(Tool({"dmtxread", "-N1", png}), HasSubstr("12345"));
    std::string z = Tool({"/usr/bin/python3", "-c",
                          // zxing-cpp 1.4 finds every symbol only when it reads them one region at a time
                          "import sys, zxingcpp\nfrom PIL import Image\n"
                          "im = Image.open(sys.argv[1]); w, h = im.size\n"
                          "for box in [(0, 0, w // 2, h // 2), (w // 2, 0, w, h // 2), (0, h // 4, w // 2, 3 * h // 4),"
                          " (w // 2, h // 4, w, 3 * h // 4)]:\n"
                          "    for b in zxingcpp.read_barcodes(im.crop(box)):\n"
                          "        print(str(b.format).split('.')[-1], b.text)\n",
                          png});
    EXPECT_THAT(z, HasSubstr("Aztec Orvel Aztec 1")) << z;
    // The odd spelling is the format name as zxing-cpp prints it, so correcting it here would make
    // the test fail.
    EXPECT_THAT(z, HasSubstr("MircoQRCode MQR42")) << z;
}

TEST(ReportHelperBarcodes, WrongFormsGiveTheirTexts) {
    TData data({{"NRO_DOC", ftString, 20}, {"EMPTY", ftString, 20}}, {{"A1", ""}});
    // The commands take a fixed number of parts: two for CODIGOBARRA and one for LOAD. A missing
    // separator, an unclosed parenthesis or nothing after the colon is a malformed command
    // instead. An empty field value draws nothing and ends the work before the type is checked, so
    // EAN13 passes with EMPTY but fails with 12345. A text that is no command is left alone.
    struct Case {
        std::string Text, Message;
    } cases[] = {
        {"CODIGOBARRA:12345", "Nro. de parámetros erróneo en el comando: CODIGOBARRA:12345"},
        {"CODIGOBARRA:1;2;QR", "Nro. de parámetros erróneo en el comando: CODIGOBARRA:1;2;QR"},
        {"CODIGOBARRA:12345;EAN13",
         "Tipo de código de barra desconocido (EAN13). Valores permitidos: QR, MICROQR, AZTEC o DATAMATRIX."},
        {"CODIGOBARRA12345;QR", "Comando erróneo: CODIGOBARRA12345;QR"},
        {"CODIGOBARRA(12345;QR", "Comando erróneo: CODIGOBARRA(12345;QR"},
        {"CODIGOBARRA:", "Comando erróneo: CODIGOBARRA:"},
        {"LOAD:a.png;b.png", "Nro. de parámetros erróneo en el comando: LOAD:a.png;b.png"},
        {"CODIGOBARRA:[NOPE];QR", "No se puede encontrar el campo NOPE"},
        {"CODIGOBARRA:[EMPTY];QR", "(no error)"},
        {"CODIGOBARRA:[EMPTY];EAN13", "(no error)"},
        {"A plain picture", "(no error)"},
    };
    for (const auto& c : cases) {
        TfrReport r;
        data.Attach(r);
        TOrvLRHelper helper(nullptr, &r);
        std::string xml = Template(
            {Band("MasterData1", "btMasterData", 20, 300, 0, "DS"), Picture("P", 40, 30, 200, 200, "", c.Text, 0)});
        if (c.Message == "(no error)")
            EXPECT_EQ(PrepareError(r, xml), c.Message) << c.Text;
        else
            EXPECT_THAT(PrepareError(r, xml), HasSubstr(c.Message)) << c.Text;
    }
}

namespace {

// Pages of 2 rows each (a row is taller than half a page); the page header
// prints both counters.
std::vector<std::string> PageDocPages(TfrReport& r, const std::vector<std::vector<Variant>>& rows, bool copies,
                                      bool twoPass, const std::string& stem) {
    TData data({{"COPIA", ftInteger}, {"NAME", ftString, 20}}, rows);
    data.Attach(r);
    // The header prints on every page, which gives the tests one pair of counters per page.
    // TOTALPAGES is known only once all pages are laid out, so adding it makes the report run
    // through its data twice, and the counter must not carry over from the first pass.
    std::vector<std::string> objs = {
        Band("PageHeader1", "btPageHeader", 20, 30, 48),
        Row("H", 20, std::string("PD=[PAGEDOC#] P=[PAGE#]") + (twoPass ? " of [TOTALPAGES]" : ""))};
    if (copies) {
        // Grouping by COPIA with a page change between groups makes each copy start on a page of
        // its own, where PAGEDOC# has to go back to 1.
        objs.push_back(Band("GroupHeader1", "btGroupHeader", 60, 20, flBandNewPageAfter, "", "DS.\"COPIA\""));
        objs.push_back(Row("G", 61, "Copy [DS.\"COPIA\"]"));
    }
    objs.push_back(Band("MasterData1", "btMasterData", 100, 480, 0, "DS"));
    objs.push_back(Row("D", 101, "Row [DS.\"NAME\"]"));
    std::string pdf = Render(r, Template(objs), stem);
    return PdfPages(pdf);
}

std::vector<std::string> Counters(const std::vector<std::string>& pages) {
    std::vector<std::string> out;
    for (const auto& p : pages) {
        // Cuts from the mark to the end of its line. If there is no line end, find gives npos and
        // substr stops at the end of the text. A page without the mark adds a question mark, so
        // the list keeps one entry per page and a missing header shows at its position.
        size_t at = p.find("PD=");
        out.push_back(at == std::string::npos ? std::string("?") : Trim(p.substr(at, p.find('\n', at) - at)));
    }
    return out;
}

}  // namespace

TEST(ReportHelperPageDoc, EachDocumentCountsFromOne) {
    for (bool twoPass : {false, true}) {
        // One report and one helper serve both documents, so the second shows that the counter
        // starts again with each preparation. At two rows a page, 5 rows take 3 pages and 7 rows
        // take 4.
        TfrReport r;
        TOrvLRHelper helper(nullptr, &r);
        auto first = PageDocPages(r, {{1, "a"}, {1, "b"}, {1, "c"}, {1, "d"}, {1, "e"}}, false, twoPass, "three");
        const std::string of3 = twoPass ? " of 3" : "";
        EXPECT_EQ(Counters(first), (std::vector<std::string>{"PD=1 P=1" + of3, "PD=2 P=2" + of3, "PD=3 P=3" + of3}));
        auto second = PageDocPages(r, {{1, "a"}, {1, "b"}, {1, "c"}, {1, "d"}, {1, "e"}, {1, "f"}, {1, "g"}}, false,
                                   twoPass, "four");
        const std::string of4 = twoPass ? " of 4" : "";
        EXPECT_EQ(Counters(second),
                  (std::vector<std::string>{"PD=1 P=1" + of4, "PD=2 P=2" + of4, "PD=3 P=3" + of4, "PD=4 P=4" + of4}));
    }
}

TEST(ReportHelperPageDoc, EachCopyOfACopiaGroupCountsFromOne) {
    for (bool twoPass : {false, true}) {
        TfrReport r;
        TOrvLRHelper helper(nullptr, &r);
        // The copies have 3, 3 and 1 rows, which take 2, 2 and 1 pages. PAGEDOC# therefore runs 1,
        // 2, 1, 2, 1 while PAGE# goes on to 5, and the total stays that of the whole document, not
        // of the copy.
        auto pages = PageDocPages(r, {{1, "a"}, {1, "b"}, {1, "c"}, {2, "a"}, {2, "b"}, {2, "c"}, {3, "a"}}, true,
                                  twoPass, "copies");
        const std::string of = twoPass ? " of 5" : "";
        EXPECT_EQ(Counters(pages), (std::vector<std::string>{"PD=1 P=1" + of, "PD=2 P=2" + of, "PD=1 P=3" + of,
                                                             "PD=2 P=4" + of, "PD=1 P=5" + of}));
        ASSERT_EQ(pages.size(), 5u);
        EXPECT_THAT(pages[2], HasSubstr("Copy 2"));
        EXPECT_THAT(pages[4], HasSubstr("Copy 3"));
    }
}

TEST(ReportHelperPageDoc, HandlersChainAndComeBack) {
    TfrReport r;
    std::vector<std::string> calls;
    // These handlers are set before the helper exists, so that it has something to chain to. The
    // one for values also answers PAGEDOC#, to show whose answer wins while the helper is
    // attached.
    r.OnBeginDoc = [&] { calls.push_back("doc"); };
    r.OnBeginPage = [&](int n, TfrBandView*) { calls.push_back("page" + std::to_string(n)); };
    r.OnGetValue = [&](const std::string& name, Variant& v) {
        if (name == "NOMBRE_EMPRESA") v = "Orvel S.A.";
        if (name == "PAGEDOC#") v = "not mine";
    };
    {
        TOrvLRHelper helper(nullptr, &r);
        std::string text = PdfText(Render(r,
                                          Template({Band("ReportTitle1", "btReportTitle", 20, 40, 0),
                                                    Row("M", 20, "[NOMBRE_EMPRESA] page [PAGEDOC#] [PAGE#]")}),
                                          "chain"));
        EXPECT_THAT(text, HasSubstr("Orvel S.A. page 1 1"));
        // The report's own handlers were still called, once each, and the page number passed to
        // OnBeginPage counts from 0.
        EXPECT_EQ(calls, (std::vector<std::string>{"doc", "page0"}));
    }
    Variant v;
    // The helper is gone after the block above and has put the earlier handlers back, so the
    // report's own answer for PAGEDOC# returns.
    r.OnGetValue("PAGEDOC#", v);
    EXPECT_EQ(v.AsString(), "not mine");
}

namespace {

// The size of 40 by 30 pixels is what the load test later looks for in the list of the PDF's
// images, so the two have to change together.
void WritePng(const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 40, 30);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.8, 0.1, 0.1);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
}

// Sets the folders that LOAD may read from for the life of the object. The destructor removes the
// variable, so a later test does not inherit them, even after an early return.
struct TPictureDirs {
    explicit TPictureDirs(const std::string& dirs) { setenv("ORVEL_REPORT_PICTURE_DIRS", dirs.c_str(), 1); }
    ~TPictureDirs() { unsetenv("ORVEL_REPORT_PICTURE_DIRS"); }
};

}  // namespace

TEST(ReportHelperLoad, PictureInTheFolderShows) {
    testsupport::TempDir dir("orvel-docs-pics");
    std::filesystem::create_directories(dir.File("logos"));
    WritePng(dir.File("logos/logo.png"));
    TPictureDirs dirs(dir.Path());
    // The same file named in two ways: relative to the folder, with a backslash as separator, and
    // by its absolute path, which is accepted because it lies inside the folder.
    for (const std::string& text : {std::string("LOAD:logos\\logo.png"), "LOAD(" + dir.File("logos/logo.png") + ")"}) {
        TfrReport r;
        TOrvLRHelper helper(nullptr, &r);
        std::string pdf = Render(r,
                                 Template({Band("ReportTitle1", "btReportTitle", 20, 300, 0),
                                           Picture("Logo", 40, 30, 200, 150, "", text, 0)}),
                                 "load");
        std::string list = Tool({"pdfimages", "-list", pdf});
        // pdfimages lists the pixel size of the stored image, so the picture went in at its
        // original 40 by 30 although it is drawn at 200 by 150. The blanks are the tool's column
        // padding and are part of the match.
        EXPECT_THAT(list, HasSubstr(" 40    30 ")) << text << "\n" << list;
    }
}

TEST(ReportHelperLoad, OutsideOrNotARegularFileDoesNotExist) {
    testsupport::TempDir dir("orvel-docs-pics");
    testsupport::TempDir other("orvel-docs-other");
    WritePng(other.File("secret.png"));
    std::filesystem::create_directories(dir.File("sub"));
    // The link itself lies in the allowed folder but its target does not, so the check has to
    // follow links before it compares folders.
    ASSERT_EQ(symlink(other.File("secret.png").c_str(), dir.File("link.png").c_str()), 0);
    // Opening a pipe for reading blocks until someone writes to it, so if LOAD opened it like an
    // ordinary file the test would hang here instead of failing.
    ASSERT_EQ(mkfifo(dir.File("fifo.png").c_str(), 0600), 0);
    {
        // One byte over the limit, the smallest size that must be refused.
        std::string big(TOrvLRHelper::MaxLoadBytes + 1, 'x');
        WriteStringToFile(dir.File("big.png"), big);
    }
    TPictureDirs dirs(dir.Path());
    // Climbs out of the allowed folder and into its neighbour, where the picture does exist.
    // Refusing it therefore depends on the folder check and not on a missing file.
    const std::string outside = "../" + ExtractFileName(other.Path()) + "/secret.png";
    for (const std::string& name : {std::string("missing.png"), outside, std::string("sub/../../secret.png"),
                                    std::string("link.png"), std::string("/etc/passwd"), std::string("/dev/zero"),
                                    std::string("fifo.png"), std::string("big.png"), std::string("sub")}) {
        TfrReport r;
        TOrvLRHelper helper(nullptr, &r);
        TfrPictureView pic;
        pic.Name = "Pic";
        TStringList memo;
        memo.Add("LOAD:" + name);
        // The handler is called directly, without rendering a report. It is asserted first because
        // calling an empty std::function would throw.
        ASSERT_TRUE(r.OnEnterRect);
        r.OnEnterRect(memo, &pic);
        ASSERT_EQ(memo.Count(), 1) << name;
        // Every refusal gives the same text with the name as it was written, so a report does not
        // tell a forbidden file from a missing one.
        EXPECT_EQ(memo[0], name + " no existe");
        EXPECT_TRUE(pic.Picture.Empty()) << name;
    }
}
