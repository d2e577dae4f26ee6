// Expressions and functions, unsupported features, pictures, detail levels,
// host events and hostile templates, each through a prepared report.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zint.h>

#include <cstdio>

#include "foundation/sysutils.h"
#include "report/lrbarc.h"
#include "report/lrclass.h"
#include "tests/report/reporttest.h"

using namespace reporttest;
using testsupport::TVectorDataSet;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Puts the texts one below the other in a single title band, named M1, M2 and so on, 20 units
// apart. The default height of 1000 has room for the 38 expressions of the first test, whose last
// memo starts at 20 + 37 * 20 = 760.
std::string Title(const std::vector<std::string>& memos, int height = 1000) {
    std::vector<std::string> objs{Band("ReportTitle1", "btReportTitle", 20, height, 0)};
    int y = 20;
    for (size_t i = 0; i < memos.size(); ++i, y += 20)
        objs.push_back(Memo("M" + std::to_string(i + 1), 20, y, 700, 18, memos[i]));
    return Template(objs);
}

// Returns the path of the written PDF. The directory is static so that the file is still there
// when a tool reads it after the call; a repeated stem names the same file again, so read one
// result before rendering the next. Loading replaces the template, which lets a test render the
// same report twice.
std::string Render(TfrReport& r, const std::string& xml, const std::string& stem) {
    r.LoadFromXMLString(xml);
    EXPECT_TRUE(r.PrepareReport());
    static testsupport::TempDir dir("orvel-report-engine");
    return WritePdf(r.PdfData(), dir.File(stem + ".pdf"));
}

std::string Row(const std::string& name, int top, const std::string& text) {
    return Memo(name, 20, top, 500, 18, text);
}

// Compresses a flat grey picture in memory, each colour component being 200. The calls follow the
// order libjpeg demands, from the error handler through creation, destination, parameters and
// scanlines to finish.
std::string MakeJpeg(int w, int h) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error handler must be in place before jpeg_create_compress, which may already report
    // through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates one itself and enlarges it as needed; the caller has
    // to free it.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so the colour space must be set first.
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    // One row serves for the whole picture, since the lines are identical.
    std::vector<unsigned char> row(static_cast<size_t>(w) * 3, 200);
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    // Pointer and size are final only after jpeg_finish_compress, and the copy has to be made
    // before the buffer is freed.
    std::string out(reinterpret_cast<char*>(buf), size);
    jpeg_destroy_compress(&c);
    // jpeg_destroy_compress releases the library's own structures but not the output buffer.
    std::free(buf);
    return out;
}

// A 3 x 2 bitmap of 24 bits: rows padded to 12 bytes, stored bottom-up.
std::string MakeBmp() {
    std::string b = "BM";
    // Writes the lowest byte first, as BMP requires: 78 becomes 4E 00 00 00.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&](uint16_t v) {
        b += static_cast<char>(v & 0xFF);
        b += static_cast<char>(v >> 8);
    };
    // File size: 14 bytes of file header, 40 of info header and 2 rows of 12 bytes, 78 in total.
    // The pixels start at offset 54.
    u32(54 + 24);
    u32(0);
    u32(54);
    u32(40);
    // The width lands at offset 18, after 2 + 4 + 4 + 4 + 4 bytes. The oversized picture test
    // overwrites it there, so the fields before it must keep their sizes.
    u32(3);
    // A positive height is what marks the rows as stored bottom-up.
    u32(2);
    u16(1);
    u16(24);
    u32(0);
    u32(24);
    u32(2835);
    u32(2835);
    u32(0);
    u32(0);
    for (int row = 0; row < 2; ++row) {
        // Pixels are stored blue, green, red, so these are red. The explicit length is needed
        // because the literal begins with a zero byte and would otherwise give an empty string.
        for (int x = 0; x < 3; ++x) b += std::string("\x00\x00\xFF", 3);
        b += std::string(3, '\0');
    }
    return b;
}

// One record with a picture field: blob bytes served through the adapter
// interface, as a blob field of a query would be.
class BlobDataset : public TfrDataset {
public:
    // One entry per record. An empty string is a record that exists but has no picture, which is
    // different from having no record.
    std::vector<std::string> Images;
    void First() override { rec_ = 0; }
    void Next() override {
        // The position stops at Images.size(), one past the last record, which is the position Eof
        // reports.
        if (rec_ < static_cast<int>(Images.size())) ++rec_;
    }
    void Prior() override {
        if (rec_ > 0) --rec_;
    }
    bool Eof() const override { return rec_ >= static_cast<int>(Images.size()); }
    bool IsEmpty() const override { return Images.empty(); }
    bool GetFieldValue(std::string_view f, Variant& v) const override {
        // Testing Eof here keeps the index below in range, also when there are no images at all.
        // The text and blob getters go through this method and so share the check.
        if (!SameText(f, "IMG") || Eof()) return false;
        v = Images[static_cast<size_t>(rec_)];
        return true;
    }
    bool GetFieldText(std::string_view f, std::string& t) const override {
        Variant v;
        if (!GetFieldValue(f, v)) return false;
        t = v.AsString();
        return true;
    }
    bool IsBlobField(std::string_view f) const override { return SameText(f, "IMG"); }
    bool GetBlob(std::string_view f, std::string& bytes) const override {
        Variant v;
        if (!GetFieldValue(f, v)) return false;
        bytes = v.AsString();
        return true;
    }
    std::string SavePosition() const override { return std::to_string(rec_); }
    // Takes back what SavePosition wrote; std::stoi throws on text that does not start with a
    // number.
    void RestorePosition(const std::string& p) override { rec_ = std::stoi(p); }

private:
    int rec_ = 0;
};

// The position of a name in List is the number DoFunction receives: TWICE is 0 and GREETING is 1,
// so reordering the list means renumbering the branches. Arguments arrive as expression text and
// have to be evaluated with Calc.
class TwiceLibrary : public TfrFunctionLibrary {
public:
    TwiceLibrary() { List = {"TWICE", "GREETING"}; }
    void DoFunction(int FNo, const std::string& p1, const std::string&, const std::string&, Variant& val) override {
        if (FNo == 0) val = Calc(p1).AsDouble() * 2;
        if (FNo == 1) val = "hello " + Calc(p1).AsString();
    }
};

}  // namespace

// Prints each expression in a memo of its own and looks for the result in the text of the PDF, so
// parsing, evaluation and number formatting are checked together.
TEST(ReportExpressions, OperatorsAndFunctions) {
    struct Case {
        std::string Expr, Expected;
    };
    // Some results are easily taken for mistakes. ROUND goes to the even neighbour on a half, so
    // 2.5 gives 2 and 3.5 gives 4. Division by zero gives 0. IF evaluates the chosen branch alone,
    // or the undefined symbol would stop the report. COPY and POS count from 1, and string
    // functions count characters: 'ñandú' has length 5 although it takes 7 bytes in UTF-8.
    const std::vector<Case> cases = {
        {"1+2*3", "7"},
        {"(1+2)*3", "9"},
        {"'a'+'b'+1", "ab1"},
        {"7 MOD 3", "1"},
        {"10/4", "2.5"},
        {"10/0", "0"},
        {"IF(2>1, 'yes', 'no')", "yes"},
        {"IF(0, [NoSuchThing], 'only the chosen branch')", "only the chosen branch"},
        {"COPY('hello', 2, 3)", "ell"},
        {"INT 3.7", "3"},
        {"FRAC 3.25", "0.25"},
        {"ROUND 2.5", "2"},
        {"ROUND 3.5", "4"},
        {"STR 5 + 'x'", "5x"},
        {"NOT (1 = 2)", "1"},
        {"1 = 1 OR 2 = 3", "0"},  // OR binds like *: 1 = (1 OR 2) = 3
        {"(1 = 1) OR (2 = 3)", "1"},
        {"'it''s'", "it's"},
        {"-3+1", "-2"},
        {"UPPERCASE('ñandú')", "ÑANDÚ"},
        {"LOWERCASE('ÁRBOL')", "árbol"},
        {"LENGTH('ñandú')", "5"},
        {"POS('dú', 'ñandú')", "4"},
        {"NAMECASE('hELLO wORLD')", "Hello world"},
        {"TRIM('   x  ') + '|'", "x|"},
        {"MAXNUM(3, 9)", "9"},
        {"MINNUM(3, 9)", "3"},
        {"DAYOF(D)", "5"},
        {"MONTHOF(D)", "3"},
        {"YEAROF(D)", "2026"},
        {"FORMATTEXT('000-000', '123456')", "123-456"},
        {"FORMATFLOAT('#,##0.00', 1234.5)", "1,234.50"},
        {"'['", "["},
        {"TWICE(21)", "42"},
        {"GREETING('world')", "hello world"},
        {"HOSTFN(1, 'two')", "host:1|'two'"},
        {"[D] = [D]", "1"},
        {"REPORTTITLE", "Expressions"},
    };
    // The registration outlives the test body, so the flag keeps a repeated run in the same
    // process from registering the library twice.
    static bool registered = false;
    if (!registered) {
        frRegisterFunctionLibrary(std::make_unique<TwiceLibrary>());
        registered = true;
    }
    std::vector<std::string> memos;
    // The number and the angle brackets frame each result: the first memo must print "E0=<7>",
    // which can't be confused with a 7 printed elsewhere or with a longer value.
    for (size_t i = 0; i < cases.size(); ++i) memos.push_back("E" + std::to_string(i) + "=<[" + cases[i].Expr + "]>");
    TfrReport r;
    // Supplies D as 5 March 2026, the source of the 5, 3 and 2026 expected from DAYOF, MONTHOF and
    // YEAROF.
    r.OnGetValue = [](const std::string& n, Variant& v) {
        if (n == "D") v = Variant::FromDate(EncodeDate(2026, 3, 5));
    };
    // The host function gets its arguments unevaluated, which is why the expected text still has
    // the quotes around 'two'.
    r.OnUserFunction = [](const std::string& n, const std::string& a, const std::string& b, const std::string&,
                          Variant& v) {
        if (n == "HOSTFN") v = "host:" + a + "|" + b;
    };
    std::string xml = Title(memos);
    // The 7 is the length of "<Pages>". The title is inserted in front of it and is what
    // REPORTTITLE prints.
    xml.replace(xml.find("<Pages>"), 7, "<Title Value=\"Expressions\"/><Pages>");
    std::string text = PdfText(Render(r, xml, "expressions"));
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_NE(text.find("E" + std::to_string(i) + "=<" + cases[i].Expected + ">"), std::string::npos)
            << cases[i].Expr << "\n"
            << text;
}

// An unknown name must stop the preparation with a message that lets the designer find the place.
// The whole text is compared, so its wording is fixed here.
TEST(ReportExpressions, UndefinedSymbolNamesObjectBandAndPage) {
    TfrReport r;
    r.LoadFromXMLString(Title({"x [NoSuchName] y"}));
    try {
        r.PrepareReport();
        FAIL();
    } catch (const EfrPrepareError& e) {
        EXPECT_EQ(e.Message(), "Undefined symbol: NoSuchName (object M1, band ReportTitle1, page 1)");
    }
}

// Input nested this deeply must end in an exception; a recursion without a limit would overflow
// the stack and take the test process down with it.
TEST(ReportExpressions, HostileNestingFailsCleanly) {
    // Four ways to go deep or long: 5000 brackets, 100000 parentheses, 20000 minus signs and a
    // call with 70000 commas.
    const std::vector<std::string> texts = {
        std::string(5000, '[') + "1" + std::string(5000, ']'),
        "[" + std::string(100000, '(') + "1" + std::string(100000, ')') + "]",
        "[" + std::string(20000, '-') + "1]",
        "[COPY('x'" + std::string(70000, ',') + ")]",
    };
    for (const auto& t : texts) {
        TfrReport r;
        // Loading stands outside EXPECT_THROW, so the refusal has to come from preparing the
        // report.
        r.LoadFromXMLString(Title({t}));
        // Only the first 40 characters go into a failure message, as the texts run to as many as
        // 200003 characters.
        EXPECT_THROW(r.PrepareReport(), EfrPrepareError) << t.substr(0, 40);
    }
    TfrReport r;
    std::string script;
    // The same for scripts: 5000 blocks are opened and none is closed.
    for (int i = 0; i < 5000; ++i) script += "begin ";
    r.LoadFromXMLString(Template({Band("ReportTitle1", "btReportTitle", 20, 40, 0),
                                  Memo("M", 20, 20, 100, 18, "x", 3, "", "<Script Value=\"" + script + "\"/>")}));
    EXPECT_THROW(r.PrepareReport(), EfrPrepareError);
}

// A feature that is left out must be refused by name, together with the object and page, and not
// silently skipped. Loading such a template still has to succeed; the error comes from
// PrepareReport.
TEST(ReportUnsupported, LeftOutFeaturesNameFeatureObjectAndPage) {
    struct Case {
        std::string Xml, Expected;
    };
    // Wraps a single object in a title band, for the cases where the feature belongs to an object
    // and not to the page or band.
    auto title = [](const std::string& obj) {
        return Template({Band("ReportTitle1", "btReportTitle", 20, 100, 0), obj});
    };
    const std::string memo = Memo("M", 20, 20, 100, 18, "x");
    // Expected holds the middle part of the message; the common beginning and the page are added
    // in the comparison. The object method is reported in capitals, MEMO1.GETTEXT, although the
    // template writes Memo1.GetText.
    const std::vector<Case> cases = {
        {Template({memo}, "<ClassName Value=\"TfrPageDialog\"/>"), "dialog page in object Page1"},
        {title("<Name Value=\"Sub1\"/><Typ Value=\"gtSubReport\"/><Size><Top Value=\"20\"/></Size>"),
         "sub-report in object Sub1"},
        {Template({Band("Cross1", "btCrossData", 20, 100, 0), memo}), "cross band in object Cross1"},
        {title("<Name Value=\"CT\"/><Typ Value=\"gtAddIn\"/><ClassName Value=\"TlrCrossView\"/><Size><Top "
               "Value=\"20\"/></Size>"),
         "cross-tab in object CT"},
        {Template({memo}, "<ColCount Value=\"2\"/><LayoutOrder Value=\"loRows\"/>"), "rows layout in object Page1"},
        {title(Memo("W", 20, 20, 100, 18, "x", 3, "", "<Script Value=\"while 1 do Visible := False\"/>")),
         "script statement \"while\" in object W"},
        {title(Memo("G", 20, 20, 100, 18, "x", 3, "", "<Script Value=\"goto 10\"/>")),
         "script statement \"goto\" in object G"},
        {title(Memo("L", 20, 20, 100, 18, "x", 3, "", "<Script Value=\"10: Visible := False\"/>")),
         "script label in object L"},
        {title(Memo("R", 20, 20, 100, 18, "x", 3, "<Angle Value=\"90\"/>")), "rotated text in object R"},
        {title(Picture("P", 20, 20, 50, 50, "<Picture><Type Value=\"2\"/><Data Value=\"0102\"/></Picture>")),
         "metafile picture in object P"},
        {title(Memo("C", 20, 20, 100, 18, "x", 3, "", "<OnClick Value=\"Visible := False\"/>")),
         "OnClick script in object C"},
        {title(Memo("U", 20, 20, 100, 18, "x", 3, "<FURLInfo Value=\"http://x/[PAGE#]\"/>")), "URL in object U"},
        {title(Memo("K", 20, 20, 100, 18, "x", 3, "<Cursor Value=\"crHandPoint\"/>")), "cursor in object K"},
        {title(Memo("I", 20, 20, 100, 18, "[INPUT('Name', 'x')]")), "INPUT in object I"},
        {title(Memo("O", 20, 20, 100, 18, "[Memo1.GetText(1)]")), "object method MEMO1.GETTEXT in object O"},
        {title(Memo("S", 20, 20, 100, 18, "[SHOWBAND(Band2)]")), "SHOWBAND in object S"},
        {title("<Name Value=\"B\"/><Typ Value=\"gtAddIn\"/><ClassName Value=\"TfrBarCodeView\"/><Size><Top "
               "Value=\"20\"/></Size>"
               "<BarCode BarType=\"bcCodeFoo\"/>"),
         "barcode type bcCodeFoo in object B"},
        {title("<Name Value=\"X\"/><Typ Value=\"gtAddIn\"/><ClassName Value=\"TfrOleView\"/><Size><Top "
               "Value=\"20\"/></Size>"),
         "add-in object TfrOleView in object X"},
    };
    for (const auto& c : cases) {
        TfrReport r;
        r.LoadFromXMLString(c.Xml);
        try {
            r.PrepareReport();
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test.
            ADD_FAILURE() << c.Expected << ": prepared";
        } catch (const EfrPrepareError& e) {
            EXPECT_EQ(e.Message(), "unsupported LazReport feature " + c.Expected + " (page 1)");
        }
    }
}

// Features that only change the look are drawn in a plainer way with a warning. The band prints
// three records, so a warning given per drawing would be counted three times.
TEST(ReportUnsupported, PlainDrawingWithOneWarning) {
    TfrReport r;
    std::string xml =
        Template({Band("MasterData1", "btMasterData", 100, 20, 48 | flBandPageBreak, "3"),
                  Memo("WB", 20, 100, 100, 18, "supercalifragilistic", 3 | flWordBreak),
                  "<Name Value=\"RR\"/><Typ Value=\"gtAddIn\"/><ClassName Value=\"TfrRoundRectView\"/><Size><Left "
                  "Value=\"200\"/><Top Value=\"100\"/><Width Value=\"100\"/><Height Value=\"18\"/></Size>"
                  "<Data><Memo Value=\"boxed\"/><ShowGradian Value=\"True\"/></Data>"});
    std::string text = PdfText(Render(r, xml, "plain"));
    EXPECT_EQ(Count(text, "boxed"), 3u);
    int unsplit = 0, hyphen = 0, gradient = 0;
    for (const auto& w : r.Warnings()) {
        // Adds 1 for each warning that contains the text, so the totals below catch both a missing
        // warning and a repeated one.
        unsplit += w.find("MasterData1 is printed unsplit") != std::string::npos;
        hyphen += w.find("WB: long words are broken without hyphenation") != std::string::npos;
        gradient += w.find("RR is drawn without its gradient") != std::string::npos;
    }
    EXPECT_EQ(unsplit, 1);
    EXPECT_EQ(hyphen, 1);
    EXPECT_EQ(gradient, 1);
}

TEST(ReportPictures, EmbeddedAndFieldBoundPicturesOfEachKind) {
    // Declared before the report, which is given its address, and therefore destroyed after it.
    BlobDataset blobs;
    blobs.SetName("BLOBS");
    // The second record has an empty picture. It must still print its band, which the two captions
    // and the two entries for Field confirm.
    blobs.Images = {MakePng(17, 13), std::string()};
    TfrReport r;
    r.AddDataset(&blobs);
    std::vector<std::string> entered;
    r.OnEnterRect = [&](TStringList&, TfrView* v) { entered.push_back(v->Name); };
    std::string png = Hex(MakePng(30, 20)), jpg = Hex(MakeJpeg(40, 30)), bmp = Hex(MakeBmp());
    std::string xml = Template(
        {Band("ReportTitle1", "btReportTitle", 20, 120, 0),
         Picture("Png", 20, 20, 60, 40,
                 "<Picture><Type Value=\"255\" Ext=\"png\"/><Data Value=\"" + png + "\"/></Picture>"),
         Picture("Jpg", 100, 20, 60, 40, "<Picture><Type Value=\"4\"/><Data Value=\"" + jpg + "\"/></Picture>"),
         Picture("Bmp", 200, 20, 30, 20, "<Picture><Type Value=\"0\"/><Data Value=\"" + bmp + "\"/></Picture>", "", 0),
         Band("MasterData1", "btMasterData", 200, 40, 0, "BLOBS"),
         Picture("Field", 20, 200, 40, 30, "", "[BLOBS.\"IMG\"]"), Memo("Cap", 100, 200, 100, 18, "caption")});
    std::string pdf = Render(r, xml, "pictures");
    // pdfimages lists what is really embedded in the PDF. The four pictures have different sizes,
    // so each can be recognised by its width and height.
    std::string list = Tool({"pdfimages", "-list", pdf});
    // Widths and heights of the embedded images as poppler reads them.
    for (const char* size : {"   30    20 ", "   40    30 ", "    3     2 ", "   17    13 "})
        EXPECT_NE(list.find(size), std::string::npos) << size << "\n" << list;
    EXPECT_EQ(Count(PdfText(pdf), "caption"), 2u);
    // Enter-object fires for every object, pictures included.
    for (const char* n : {"Png", "Jpg", "Bmp", "Field", "Cap"})
        EXPECT_NE(std::find(entered.begin(), entered.end(), n), entered.end()) << n;
    // Once per record, including the one whose picture is empty.
    EXPECT_EQ(std::count(entered.begin(), entered.end(), "Field"), 2);
}

// Damaged or unsupported picture data must surface as EfrPrepareError, the same error the other
// template problems give.
TEST(ReportPictures, OversizedAndUnknownPicturesAreRefused) {
    TfrPicture p;
    EXPECT_THROW(p.LoadFromBytes("GIF89a....", 0, "", "P"), EfrPrepareError);
    std::string big = MakeBmp();
    big[18] = '\x7F';  // width 127 + 2^24 ...
    // Offset 20 is the third byte of the width, so it adds 127 * 65536. With the 127 from offset
    // 18 the header claims 8323199 pixels per row, while the file still has 24 bytes of pixel
    // data.
    big[20] = '\x7F';
    EXPECT_THROW(p.LoadFromBytes(big, ptBMP, "", "P"), EfrPrepareError);
    // The header takes 54 of the 60 bytes kept, leaving 6 of the 24 pixel bytes it announces.
    EXPECT_THROW(p.LoadFromBytes(MakeBmp().substr(0, 60), ptBMP, "", "P"), EfrPrepareError);
    EXPECT_THROW(p.LoadFromBytes(MakeJpeg(8, 8).substr(0, 100), ptJPEG, "", "P"), EfrPrepareError);
    EXPECT_THROW(p.LoadFromFile("/nonexistent/x.png"), EfrPrepareError);
}

// The detail data set is refilled from the master-changed hook, as a host does when it runs a
// query per master record. Order 2 gets no lines, which tests the empty case in both settings of
// the band's flag.
TEST(ReportLevels, DetailRunsPerMasterRecordThroughTheHook) {
    auto orders =
        MakeDataSet("ORD", {{"ID", ftInteger}, {"CLIENT", ftString, 20}}, {{1, "Ana"}, {2, "Bea"}, {3, "Cris"}});
    // Starts without rows; the hook below supplies them for each order.
    auto lines = MakeDataSet("DET", {{"ITEM", ftString, 20}, {"AMT", ftFloat}}, {});
    TfrDBDataSet o, d;
    o.SetName("frOrd");
    o.SetDataSet(orders.get());
    d.SetName("frDet");
    d.SetDataSet(lines.get());
    TfrReport r;
    r.AddDataset(&o);
    r.AddDataset(&d);
    std::vector<int> hooks;
    // Called for each master record before its details are read. Level 2 is the detail level.
    r.OnMasterChanged = [&](TfrBandView* master, int level) {
        EXPECT_EQ(master->Name, "MasterData1");
        EXPECT_EQ(level, 2);
        // Reads the order from the master data set itself, so the hook works only if it is called
        // when that set already stands on the new record.
        int id = orders->FieldByName("ID")->AsInteger();
        hooks.push_back(id);
        // The rows are exchanged while the data set is closed, and opening it again makes the
        // report start on the new ones.
        lines->Close();
        lines->Rows.clear();
        if (id == 1) lines->Rows = {{"apple", 10.0}, {"pear", 20.0}};
        if (id == 3) lines->Rows = {{"plum", 5.5}};
        lines->Open();
    };
    std::string xml = Template(
        {Band("MasterData1", "btMasterData", 100, 20, 0, "frOrd"), Row("M", 101, "ORDER [ORD.\"ID\"] [ORD.\"CLIENT\"]"),
         Band("DetailHeader1", "btDetailHeader", 140, 20, 0), Row("DH", 141, "LINES OF [ORD.\"ID\"]"),
         Band("DetailData1", "btDetailData", 180, 20, 0, "frDet"), Row("DD", 181, "item [ITEM] [AMT]"),
         Band("DetailFooter1", "btDetailFooter", 220, 20, 0),
         Row("DF", 221, "SUBTOTAL [SUM([DET.\"AMT\"], DetailData1)]")});
    std::string text = PdfText(Render(r, xml, "levels"));
    // Order 2 is in the list although it prints nothing: the hook has to run before the report can
    // know that there are no details.
    EXPECT_EQ(hooks, (std::vector<int>{1, 2, 3}));
    // The subtotal starts afresh with each order: 10 + 20 gives 30, and then 5.5, not 35.5.
    EXPECT_TRUE(InOrder(text, {"ORDER 1 Ana", "LINES OF 1", "item apple 10", "item pear 20", "SUBTOTAL 30",
                               "ORDER 3 Cris", "LINES OF 3", "item plum 5.5", "SUBTOTAL 5.5"}))
        << text;
    EXPECT_EQ(text.find("ORDER 2"), std::string::npos) << text;

    // Asked to, a master record without detail records prints all the same.
    hooks.clear();
    const std::string noFlags = "<Flags Value=\"0\"/>";
    // The first match belongs to MasterData1 because it is the first object in the template, so
    // the other bands keep their flags. Putting another band with zero flags before it would
    // change the wrong one.
    xml.replace(xml.find(noFlags), noFlags.size(), "<Flags Value=\"4\"/>");
    text = PdfText(Render(r, xml, "levels-empty"));
    EXPECT_TRUE(InOrder(text, {"ORDER 1 Ana", "SUBTOTAL 30", "ORDER 2 Bea", "ORDER 3 Cris", "item plum"})) << text;
}

TEST(ReportLevels, SubDetailLevelRunsPerDetailRecord) {
    // Level 3 under level 2, each with its own footer counts.
    TfrReport r;
    int detailRuns = 0, subRuns = 0;
    // Counts the calls for level 2 apart from those for the level below.
    r.OnMasterChanged = [&](TfrBandView*, int level) { (level == 2 ? detailRuns : subRuns)++; };
    // Two master records with two details each and three sub-details per detail. The numbers as
    // data set names stand for that many records.
    std::string xml = Template({Band("MasterData1", "btMasterData", 100, 20, flBandPrintIfSubsetEmpty, "2"),
                                Row("M", 101, "M[LINE#]"), Band("DetailData1", "btDetailData", 140, 20, 0, "2"),
                                Row("D", 141, "D[LINE#]"), Band("SubDetailData1", "btSubDetailData", 180, 20, 0, "3"),
                                Row("S", 181, "S[LINE#]"), Band("SubDetailFooter1", "btSubDetailFooter", 220, 20, 0),
                                Row("SF", 221, "SF[COUNT(SubDetailData1)]")});
    std::string text = PdfText(Render(r, xml, "subdetail"));
    // Checks the order, not completeness: S2 is left out of some groups. D1 and S1 coming back
    // show that line numbers restart under each parent.
    EXPECT_TRUE(InOrder(text, {"M1", "D1", "S1", "S2", "S3", "SF3", "D2", "S1", "S3", "SF3", "M2", "D1", "S1", "SF3",
                               "D2", "S3", "SF3"}))
        << text;
    // One footer for each of the 2 * 2 details. Each says 3, so the count is reset between
    // details; otherwise the second footer would read 6.
    EXPECT_EQ(Count(text, "SF3"), 4u);
    // The hook runs once per parent record: 2 masters for the detail level and 2 * 2 details for
    // the level below.
    EXPECT_EQ(detailRuns, 2);
    EXPECT_EQ(subRuns, 4);
}

// A master band whose data set is unknown uses the report's main one and leaves a warning. A
// detail band gets no such substitute, so there the missing name is an error.
TEST(ReportLevels, UnknownMasterDataSetFallsBackToTheMainOne) {
    auto rows = MakeDataSet("LinDatos", {{"ITEM", ftString, 20}}, {{"first"}, {"second"}});
    TfrDBDataSet main;
    main.SetName("frDBDataSet");
    main.SetDataSet(rows.get());
    TfrReport r;
    r.Dataset = &main;
    std::string xml =
        Template({Band("MasterData1", "btMasterData", 100, 20, 0, "frDBDataSet1"), Row("D", 101, "[ITEM]"),
                  Band("DetailData1", "btDetailData", 140, 20, 0, "Missing"), Row("E", 141, "x")});
    r.LoadFromXMLString(xml);
    try {
        r.PrepareReport();
        FAIL();
    } catch (const EfrPrepareError& e) {
        // The message names the detail band although MasterData1 has an unknown name as well,
        // which shows that the master's was replaced.
        EXPECT_EQ(e.Message(), "data set \"Missing\" of band DetailData1 (page 1) not found");
    }
    // The same report object is loaded again after the failed preparation and must now work
    // normally.
    xml = Template({Band("MasterData1", "btMasterData", 100, 20, 0, "frDBDataSet1"), Row("D", 101, "[ITEM]")});
    std::string text = PdfText(Render(r, xml, "fallback"));
    EXPECT_TRUE(InOrder(text, {"first", "second"})) << text;
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(r.Warnings().empty());
    EXPECT_EQ(r.Warnings().back(),
              "data set \"frDBDataSet1\" of band MasterData1 not found; the main data set frDBDataSet is used");
}

// The designer's "none" entry of a band's data set ("[None]", "[Нет]") names
// no data set: such bands are data bands without one, as with an empty name.
TEST(ReportLevels, NonePlaceholderIsABandWithoutDataSet) {
    auto rows = MakeDataSet("LinDatos", {{"ITEM", ftString, 20}}, {{"first"}, {"second"}});
    TfrDBDataSet main;
    main.SetName("frDBDataSet");
    main.SetDataSet(rows.get());
    // The empty name and both placeholders must behave alike; the last one also has blanks around
    // it.
    for (const char* none : {"", "[None]", " [Нет] "}) {
        // A new report for each spelling, so that its warnings start out empty.
        TfrReport r;
        r.Dataset = &main;
        std::string xml = Template({Band("MasterData1", "btMasterData", 100, 20, flBandPrintIfSubsetEmpty, none),
                                    Row("D", 101, "[ITEM]"), Band("MasterData2", "btMasterData", 140, 20, 0, none),
                                    Row("C", 141, "with [ITEM]"), Band("DetailData1", "btDetailData", 180, 20, 0, none),
                                    Row("E", 181, "detail")});
        std::string text = PdfText(Render(r, xml, "none-placeholder"));
        // The two bands take turns on each record of the main data set: "first", "with first",
        // then "second", "with second". If each band ran through the set by itself, "second" would
        // come before "with first".
        EXPECT_TRUE(InOrder(text, {"first", "with first", "second", "with second"})) << none << "\n" << text;
        EXPECT_EQ(text.find("detail"), std::string::npos) << none << "\n" << text;
        // In contrast to an unknown name, a placeholder is a valid choice and gives no warning.
        EXPECT_EQ(r.Warnings(), std::vector<std::string>{}) << none;
    }
}

TEST(ReportEvents, EventsAndHostText) {
    TfrReport r;
    int docs = 0;
    std::vector<std::string> ended;
    r.OnBeginDoc = [&] { ++docs; };
    r.OnEndBand = [&](TfrBandView* b) { ended.push_back(b->Name); };
    // Replaces the memo's text as a host would. The new text looks like an expression with
    // undefined names, so it would stop the report if it were evaluated; it must be printed as it
    // is.
    r.OnEnterRect = [&](TStringList& memo, TfrView* v) {
        if (v->Name == "Host") {
            memo.Clear();
            memo.Add("[kept as given]");
        }
    };
    std::string xml = Template({Band("ReportTitle1", "btReportTitle", 20, 40, 0), Row("Host", 20, "[PAGE#]"),
                                Band("MasterData1", "btMasterData", 100, 20, 0, "2"), Row("D", 101, "rec [LINE#]")});
    std::string text = PdfText(Render(r, xml, "events"));
    EXPECT_NE(text.find("[kept as given]"), std::string::npos) << text;
    EXPECT_EQ(docs, 1);
    // Once for the title and once for each of the two records, in printing order.
    EXPECT_EQ(ended, (std::vector<std::string>{"ReportTitle1", "MasterData1", "MasterData1"}));
}

// The codes are judged by independent decoders working on an image of the page, so size, quiet
// zones and drawing are tested along with the encoding.
TEST(ReportBarcodes, DecodedByZbarAndDmtx) {
    TfrReport r;
    r.OnEnterRect = [&](TStringList& memo, TfrView* v) {
        // The hook also fires for the barcode object, which is not a picture view and is left
        // alone here.
        auto* pic = dynamic_cast<TfrPictureView*>(v);
        if (!pic || memo.Count() == 0) return;
        // The text is copied before the memo is cleared, since the picture is made from it
        // afterwards.
        std::string t = memo[0];
        memo.Clear();
        // The three characters "QR:" or "DM:" choose the symbol and are cut off before encoding,
        // so the decoder must return the rest.
        if (StartsStr("QR:", t))
            pic->Picture = frZintPicture(*frZintEncode(BARCODE_QRCODE, t.substr(3), v->Name), v->dx, v->dy, true);
        if (StartsStr("DM:", t))
            pic->Picture = frZintPicture(*frZintEncode(BARCODE_DATAMATRIX, t.substr(3), v->Name, 0, DM_SQUARE), v->dx,
                                         v->dy, true);
    };
    std::string xml = Template(
        {Band("ReportTitle1", "btReportTitle", 20, 900, 0),
         "<Name Value=\"Bar\"/><Typ Value=\"gtAddIn\"/><ClassName Value=\"TfrBarCodeView\"/><Size><Left "
         "Value=\"60\"/><Top "
         "Value=\"40\"/><Width Value=\"300\"/><Height Value=\"80\"/></Size><Data><Memo Value=\"[CODE]\"/></Data>"
         "<BarCode BarType=\"bcCode128B\" ShowText=\"True\" Zoom=\"2\"/>",
         Picture("QR", 60, 200, 160, 160, "", "QR:https://example.org/orvel?doc=17"),
         Picture("DM", 60, 500, 160, 160, "", "DM:Report 12345")});
    // The linear barcode takes its value from an expression, which shows that its memo is
    // evaluated before being encoded.
    r.OnGetValue = [](const std::string& n, Variant& v) {
        if (n == "CODE") v = "ORV-2026-17";
    };
    std::string pdf = Render(r, xml, "barcodes");
    testsupport::TempDir dir("orvel-barcodes");
    // With -singlefile, pdftoppm adds no page number to the name, so the result is page.png.
    Tool({"pdftoppm", "-r", "150", "-png", "-singlefile", pdf, dir.File("page")});
    std::string png = dir.File("page.png");
    // zbarimg reads the linear and the QR code from the same image; --raw leaves out the symbol
    // type in front of the data.
    std::string zbar = Tool({"zbarimg", "--raw", "-q", png});
    EXPECT_NE(zbar.find("ORV-2026-17"), std::string::npos) << zbar;
    EXPECT_NE(zbar.find("https://example.org/orvel?doc=17"), std::string::npos) << zbar;
    int rc = 0;
    // The Data Matrix symbol needs another decoder. It stops after one symbol or after 20000
    // milliseconds, and its exit code is shown only if the text is not found.
    std::string dm = Tool({"dmtxread", "-N1", "-m", "20000", png}, &rc);
    EXPECT_NE(dm.find("Report 12345"), std::string::npos) << rc << ": " << dm;
    EXPECT_NE(PdfText(pdf).find("ORV-2026-17"), std::string::npos);  // the human-readable line
}
