/*
 * Exercises the workbook reader and writer on real packages, checking the results with programs
 * other than the code under test. A test typically builds a template with Python, loads its bytes
 * into a TsWorkbook, edits a sheet, saves it, and then inspects the output through openpyxl-style
 * dumps, raw package parts or LibreOffice's CSV export. Row and column arguments are zero-based,
 * while the expected lines use cell names, so (1, 2) is C2. Formulas have to be recalculated by
 * LibreOffice, because saved files are expected to carry no cached results for them.
 */
#include "workbook/workbook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/support/testsupport.h"
#include "tests/workbook/templates.h"
#include "tests/support/workbooktools.h"

namespace {

using wbtest::Dump;
using wbtest::Line;

// Holds the folder in which a test's templates, outputs and conversions live; gtest constructs a
// new fixture for each test.
struct WorkbookFile : ::testing::Test {
    testsupport::TempDir dir{"orvel-wb"};

    // Runs a template script with the target path as its only argument, which the script reads as
    // sys.argv[1] and saves to.
    std::string Make(const char* script, const std::string& name) {
        std::string path = dir.File(name);
        wbtest::Python(script, {path});
        return path;
    }
    // Writes the book as it stands now, so a test can save, edit further and save again under
    // another name.
    std::string Save(TsWorkbook& book, const std::string& name) {
        std::string path = dir.File(name);
        wbtest::WriteFile(path, book.WriteToStream());
        return path;
    }
    // The parts of a package: name, then its bytes as hex, one line each.
    std::string PartBytes(const std::string& path, const std::string& part) {
        // Python's print ends the output with a newline, so a part that is not in the package
        // comes back as "ABSENT\n".
        return wbtest::Python(
            "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
            "n = sys.argv[2]\nprint(z.read(n).hex() if n in z.namelist() else 'ABSENT')",
            {path, part});
    }
};

TEST(WorkbookFormat, ChoosesByExtensionInAnyCase) {
    struct Case {
        const char* Name;
        bool Known;
    };
    // Only the last extension of the file name counts: the dot in the folder a.b is ignored, a
    // trailing .bak hides .xlsx, and a bare "xlsx" has no extension at all.
    const Case cases[] = {{"plantilla.xlsx", true}, {"PLANTILLA.XLSX", true},     {"/tmp/a.b/Hoja.XlSx", true},
                          {"plantilla.xls", false}, {"plantilla.ods", false},     {"plantilla", false},
                          {"xlsx", false},          {"plantilla.xlsx.bak", false}};
    for (const Case& c : cases) {
        TsSpreadsheetFormat f;
        EXPECT_EQ(GetFormatFromFileName(c.Name, f), c.Known) << c.Name;
        if (!c.Known) {
            try {
                FormatFromFileName(c.Name);
                // Reached only if the call above returned instead of throwing.
                ADD_FAILURE() << c.Name;
            } catch (const EWorkbookError& e) {
                EXPECT_STREQ(e.what(), "No se puede averiguar el tipo de la hoja de cálculo");
            }
        }
    }
}

TEST_F(WorkbookFile, ReadsEverySheetWithFormulasRowByRow) {
    TsWorkbook book;
    book.ReadFromStream(ReadFileToString(Make(wbtest::kOpenpyxlTemplate, "t.xlsx")), sfOOXML);
    ASSERT_EQ(book.GetWorksheetCount(), 2);
    TsWorksheet& ws = book.GetWorksheetByIndex(0);
    EXPECT_EQ(ws.Name(), "Datos");
    // The lookup ignores case, and comparing addresses shows that it yields the book's own sheet
    // rather than a copy.
    EXPECT_EQ(book.GetWorksheetByName("otra"), &book.GetWorksheetByIndex(1));
    EXPECT_EQ(ws.ReadAsText(0, 0), "Título");
    EXPECT_EQ(ws.ReadAsText(1, 1), "12.5");
    // The time appears in the text only when there is one: C2 has 13:45:10, while C3 is midnight
    // and reads as a bare date.
    EXPECT_EQ(ws.ReadAsText(1, 2), "29/02/2024 13:45:10");
    EXPECT_EQ(ws.ReadAsText(2, 2), "31/12/2023");
    EXPECT_EQ(ws.ReadAsText(1, 4), "TRUE");
    // Formula text comes without the leading equals sign that the template gives it.
    EXPECT_EQ(ws.ReadFormula(3, 1), "SUM(B2:B3)");
    EXPECT_EQ(ws.ReadAsText(3, 1), "");  // openpyxl writes no value for a formula
    // A position far outside the used area reads as empty text instead of failing.
    EXPECT_EQ(ws.ReadAsText(40, 40), "");
    EXPECT_EQ(book.GetWorksheetByIndex(1).ReadFormula(1, 0), "SUM(Datos!B2:B3)");

    std::vector<std::string> order;
    int32_t r, c;
    for (bool more = ws.FindFirstCell(r, c); more; more = ws.FindNextCell(r, c)) order.push_back(CellRefName(r, c));
    std::vector<std::string> sorted = order;
    // Sorts by parsed row, then column. Plain text order would be wrong here, since it puts A2
    // before B1 and A11 before A2.
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        int32_t ra, ca, rb, cb;
        ParseCellRef(a, ra, ca);
        ParseCellRef(b, rb, cb);
        return std::tie(ra, ca) < std::tie(rb, cb);
    });
    EXPECT_EQ(order, sorted);
    EXPECT_EQ(order.front(), "A1");
    // Rows 5 and 8 hold no cells, so reaching A9 shows that the walk does not stop at a gap.
    EXPECT_NE(std::find(order.begin(), order.end(), "A9"), order.end());
}

TEST_F(WorkbookFile, WritesValuesOpenpyxlReadsWithTheirTypes) {
    std::string tpl = Make(wbtest::kOpenpyxlTemplate, "t.xlsx");
    TsWorkbook book;
    book.ReadFromStream(ReadFileToString(tpl), sfOOXML);
    TsWorksheet& ws = book.GetWorksheetByIndex(0);
    // Markup characters and non-ASCII letters must be escaped and encoded so that they come back
    // unchanged.
    ws.WriteText(1, 0, "ñandú <&> €");
    ws.WriteNumber(1, 1, 99.25);
    ws.WriteBoolValue(1, 4, false);
    // The value keeps its four decimals; only the currency format limits what is displayed to two.
    ws.WriteCurrency(1, 6, 12.3456);
    ws.WriteDateTime(2, 2, EncodeDateTime(2025, 1, 2, 3, 4, 5, 0));
    ws.WriteDateTime(1, 7, EncodeDate(2025, 6, 30));
    ws.WriteDateTime(2, 7, EncodeDateTime(2025, 6, 30, 8, 0, 0, 0));
    // F2 loses its value but not its style, as the bold flag in its dump line shows below.
    ws.EraseCell(1, 5);
    ws.WriteText(1, 3, "ya no");  // over a formula
    ws.WriteText(10, 0, "  blancos  ");
    std::string out = Save(book, "out.xlsx");

    auto before = Dump(tpl);
    auto after = Dump(out);
    // A cell's dump line holds its name, type, value, number format and a bold flag, separated by
    // tabs.
    EXPECT_EQ(Line(after, "Datos!A2"), "Datos!A2\ts\tñandú <&> €\tGeneral\t0");
    EXPECT_EQ(Line(after, "Datos!B2"), "Datos!B2\tn\t99.25\tGeneral\t1");
    EXPECT_EQ(Line(after, "Datos!E2"), "Datos!E2\tb\tFalse\tGeneral\t0");
    EXPECT_EQ(Line(after, "Datos!G2"), "Datos!G2\tn\t12.3456\t#,##0.00 \"€\"\t0");
    // The cell's own date format stays; a cell without one gets the system's.
    EXPECT_EQ(Line(after, "Datos!C3"), "Datos!C3\td\t2025-01-02T03:04:05\tyyyy-mm-dd h:mm:ss\t0");
    EXPECT_EQ(Line(after, "Datos!H2"), "Datos!H2\td\t2025-06-30T00:00:00\tdd/mm/yyyy\t0");
    EXPECT_EQ(Line(after, "Datos!H3"), "Datos!H3\td\t2025-06-30T08:00:00\tdd/mm/yyyy hh:mm:ss\t0");
    EXPECT_EQ(Line(after, "Datos!F2"), "Datos!F2\t-\tNone\tGeneral\t1");  // erased, bold stays
    EXPECT_EQ(Line(after, "Datos!D2"), "Datos!D2\ts\tya no\tGeneral\t0");
    EXPECT_EQ(Line(after, "Datos!A11"), "Datos!A11\ts\t  blancos  \tGeneral\t0");

    // Everything else reads as it did.
    const std::set<std::string> touched = {"Datos!A2", "Datos!B2", "Datos!E2", "Datos!G2", "Datos!C3",
                                           "Datos!H2", "Datos!H3", "Datos!F2", "Datos!D2", "Datos!A11"};
    // The key is the text before the first tab. Lines for merges, widths, names and the like have
    // keys outside the touched set, so they must reappear word for word too.
    for (const std::string& l : before) {
        std::string key = l.substr(0, l.find('\t'));
        if (touched.count(key)) continue;
        EXPECT_NE(std::find(after.begin(), after.end(), l), after.end()) << "lost: " << l;
    }
    // The loop above only finds lost lines; the count also catches unexpected additions.
    EXPECT_EQ(before.size() + 4, after.size());  // G2, H2, H3 and A11 are new
}

TEST_F(WorkbookFile, InsertedRowsAndColumnsShiftCellsRangesFormulasAndNames) {
    std::string tpl = Make(wbtest::kOpenpyxlTemplate, "t.xlsx");
    TsWorkbook book;
    book.ReadFromStream(ReadFileToString(tpl), sfOOXML);
    TsWorksheet& ws = book.GetWorksheetByIndex(0);
    // Index 2 is the old row 3, the last row of B2:B3. The range therefore grows to B2:B4, whereas
    // an insertion at index 3 would leave it as it was.
    ws.InsertRow(2);  // between rows 2 and 3
    std::string rows = Save(book, "rows.xlsx");
    // Applied on top of the inserted row, so the second file shows both changes while the first
    // shows only the row.
    ws.InsertCol(2);  // between columns B and C
    std::string cols = Save(book, "cols.xlsx");

    auto r = Dump(rows);
    EXPECT_EQ(Line(r, "Datos!A4"), "Datos!A4\ts\tdos\tGeneral\t0");
    // Two effects meet here: the formula's own cell moves from B4 to B5, and its range grows.
    EXPECT_EQ(Line(r, "Datos!B5"), "Datos!B5\tf\t=SUM(B2:B4)\tGeneral\t0");
    EXPECT_EQ(Line(r, "Datos!D2"), "Datos!D2\tf\t=B2*2\tGeneral\t0");
    EXPECT_EQ(Line(r, "Datos!B3"), "Datos!B3\t-\tNone\tGeneral\t1");  // styled like the row above
    EXPECT_EQ(Line(r, "Otra!A1"), "Otra!A1\tf\t=Datos!B2*2\tGeneral\t0");
    EXPECT_EQ(Line(r, "Otra!A2"), "Otra!A2\tf\t=SUM(Datos!B2:B4)\tGeneral\t0");
    EXPECT_EQ(Line(r, "merge\tDatos"), "merge\tDatos\tA7:B8");
    // Both the range of the conditional format and the cell its rule compares with must follow:
    // B2:B3 grows and B4 becomes B5.
    EXPECT_EQ(Line(r, "cf\tDatos"), "cf\tDatos\tB2:B4\tB5");
    EXPECT_EQ(Line(r, "dv\tDatos"), "dv\tDatos\tB2:B4\tB4");
    EXPECT_EQ(Line(r, "link\tDatos"), "link\tDatos\tA10\thttps://example.org/");
    EXPECT_EQ(Line(r, "name\tRango"), "name\tRango\tDatos!$B$2:$B$4");
    EXPECT_EQ(Line(r, "height\tDatos\t2"), "height\tDatos\t2\t30.0");
    // The new row takes the height of row 2 above it.
    EXPECT_EQ(Line(r, "height\tDatos\t3"), "height\tDatos\t3\t30.0");

    auto c = Dump(cols);
    EXPECT_EQ(Line(c, "Datos!D2"), "Datos!D2\td\t2024-02-29T13:45:10\tyyyy-mm-dd h:mm:ss\t0");
    EXPECT_EQ(Line(c, "Datos!E2"), "Datos!E2\tf\t=B2*2\tGeneral\t0");
    EXPECT_EQ(Line(c, "Datos!F2"), "Datos!F2\tb\tTrue\tGeneral\t0");
    EXPECT_EQ(Line(c, "Datos!C2"), "Datos!C2\t-\tNone\tGeneral\t1");  // styled like the column to the left
    EXPECT_EQ(Line(c, "Datos!B5"), "Datos!B5\tf\t=SUM(B2:B4)\tGeneral\t0");
    // The new column C takes B's width, so one entry covers both.
    EXPECT_EQ(Line(c, "width\tDatos"), "width\tDatos\tB:C\t21.0");
    // The merge ends at column B, just before the insertion, so it does not widen; its rows had
    // already moved with the earlier insertion.
    EXPECT_EQ(Line(c, "merge\tDatos"), "merge\tDatos\tA7:B8");
}

TEST_F(WorkbookFile, WriteBackKeepsUntouchedPartsAndRecalculatesFormulas) {
    std::string tpl = Make(wbtest::kPackageTemplate, "p.xlsx");
    TsWorkbook book;
    book.ReadFromStream(ReadFileToString(tpl), sfOOXML);
    EXPECT_TRUE(book.Date1904());
    TsWorksheet& ws = book.GetWorksheetByIndex(0);
    EXPECT_EQ(ws.ReadAsText(0, 0), "Ref");
    EXPECT_EQ(ws.ReadAsText(0, 1), "en línea");
    // The stored serial is 1. In the 1904 system serial 0 is 1 January 1904, which makes this the
    // day after.
    EXPECT_EQ(ws.ReadAsText(0, 2), "02/01/1904");
    // B3 stores only a link to the shared formula of B2, A2*10, so its text is derived by moving
    // that one row down.
    EXPECT_EQ(ws.ReadFormula(2, 1), "A3*10");  // a shared formula, as its own cell reads it
    EXPECT_EQ(ws.ReadAsText(3, 1), "x1");
    // The shared string is split into two formatted runs, "in" and "tacta", which must be joined.
    EXPECT_EQ(book.GetWorksheetByIndex(1).ReadAsText(0, 0), "intacta");
    // Falls between B2 and B3, the two cells of the shared formula, so the second, now B4, must
    // end up with a correct formula of its own.
    ws.InsertRow(2);
    ws.WriteNumber(2, 0, 5);
    ws.WriteDateTime(0, 3, EncodeDate(2024, 3, 1));
    std::string out = Save(book, "out.xlsx");

    // These parts must survive byte for byte, not merely with the same meaning.
    for (const char* part : {"xl/worksheets/sheet2.xml", "xl/sharedStrings.xml", "docProps/core.xml", "_rels/.rels"})
        EXPECT_EQ(PartBytes(out, part), PartBytes(tpl, part)) << part;
    // The chain lists formula cells by address, and those addresses are out of date once rows
    // move. Its content type and relationship must go with it, or they would name a part that is
    // no longer there.
    EXPECT_EQ(PartBytes(out, "xl/calcChain.xml"), "ABSENT\n");
    auto text = [&](const std::string& part) {
        return wbtest::Python("import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())",
                              {out, part});
    };
    EXPECT_EQ(text("[Content_Types].xml").find("calcChain"), std::string::npos);
    EXPECT_EQ(text("xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
    std::string wbXml = text("xl/workbook.xml");
    // The existing calcId stays, and fullCalcOnLoad asks the program that opens the book to
    // compute the formulas whose cached values were dropped.
    EXPECT_NE(wbXml.find("<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>"), std::string::npos) << wbXml;
    std::string sheet = text("xl/worksheets/sheet1.xml");
    // The exact match leaves no room for a value element: the cached 3 is gone, since the sum now
    // includes the inserted 5.
    EXPECT_NE(sheet.find("<c r=\"A5\"><f>SUM(A2:A4)</f></c>"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<c r=\"B4\"><f>A4*10</f></c>"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<c r=\"B5\"><f>\"x\"&amp;A2</f></c>"), std::string::npos) << sheet;
    // The used area was A1:C4; the date in D1 adds a column and the insertion adds a row.
    EXPECT_NE(sheet.find("<dimension ref=\"A1:D5\"/>"), std::string::npos) << sheet;

    auto d = Dump(out);
    EXPECT_EQ(Line(d, "Hoja1!D1"), "Hoja1!D1\td\t2024-03-01T00:00:00\tdd/mm/yyyy\t0");  // 1904 dates
    EXPECT_EQ(Line(d, "Hoja1!C1"), "Hoja1!C1\td\t1904-01-02T00:00:00\tmm-dd-yy\t0");
}

TEST_F(WorkbookFile, LibreOfficeRecalculatesFormulasOverInsertedRows) {
    // The merge's pattern: a value line, rows inserted below it for more lines,
    // sums over a range that ends in an empty line.
    std::string tpl = wbtest::Python(R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Datos'
ws['A1'] = 'Importe'
ws['B2'] = 1
ws['B4'] = '=SUM(B2:B3)'
o = wb.create_sheet('Otra')
o['A1'] = '=SUM(Datos!B2:B3)'
o['A2'] = '=Datos!B4*2'
wb.save(sys.argv[1])
)PY",
                                     {dir.File("sum.xlsx")});
    TsWorkbook book;
    book.ReadFromStream(ReadFileToString(dir.File("sum.xlsx")), sfOOXML);
    TsWorksheet& ws = book.GetWorksheetByIndex(0);
    ws.WriteNumber(1, 1, 10);
    // Each insertion lands just before the empty last line of the sum's range, so the range keeps
    // growing: B2:B4, B2:B5, then B2:B6. The sum itself ends in B7.
    for (int i = 1; i < 4; ++i) {
        ws.InsertRow(1 + i);
        ws.WriteNumber(1 + i, 1, 10.0 * (i + 1));
    }
    Save(book, "sum_out.xlsx");

    // The package with cached values: stale ones must not survive.
    std::string pkg = Make(wbtest::kPackageTemplate, "p.xlsx");
    TsWorkbook book2;
    book2.ReadFromStream(ReadFileToString(pkg), sfOOXML);
    book2.GetWorksheetByIndex(0).InsertRow(2);
    book2.GetWorksheetByIndex(0).WriteNumber(2, 0, 5);
    // Texts with what XML cannot carry and with what looks like its escapes.
    book2.GetWorksheetByIndex(1).WriteText(0, 2, "x_x0041_y");
    // The literal is split because "\x01b" would be read as the single character 0x1B.
    book2.GetWorksheetByIndex(1).WriteText(0, 3,
                                           std::string("a\x01"
                                                       "b"));
    Save(book2, "p_out.xlsx");

    // Asserted because the checks below read the CSV files it produces, one per sheet, named after
    // the book and the sheet.
    ASSERT_TRUE(wbtest::ConvertToCsv(dir, {dir.File("sum_out.xlsx"), dir.File("p_out.xlsx")}));
    // 10+20+30+40 gives 100 in B7, with the empty sixth line still inside the range. The other
    // sheet repeats that sum and doubles B7 to 200.
    EXPECT_EQ(ReadFileToString(dir.File("csv/sum_out-Datos.csv")), "Importe,\n,10\n,20\n,30\n,40\n,\n,100\n");
    EXPECT_EQ(ReadFileToString(dir.File("csv/sum_out-Otra.csv")), "100\n200\n");
    std::string p = ReadFileToString(dir.File("csv/p_out-Hoja1.csv"));
    auto lines = wbtest::Lines(p);
    ASSERT_EQ(lines.size(), 5u) << p;
    EXPECT_EQ(lines[1], "1,10,") << p;
    EXPECT_EQ(lines[2], "5,,") << p;
    EXPECT_EQ(lines[3], "2,20,") << p;
    // 1+5+2 is 8, where the template had cached 3, so the result was really recalculated.
    EXPECT_EQ(lines[4], "8,x1,") << p;
    EXPECT_EQ(ReadFileToString(dir.File("csv/p_out-Hoja2.csv")),
              "intacta,4.5,x_x0041_y,a\x01"
              "b\n");
}

TEST_F(WorkbookFile, WorkbooksWrittenByLibreOfficeShiftAndRecalculate) {
    // LibreOffice writes cached values, its own cell and formula attributes and no calculation settings.
    wbtest::Python(R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Calc'
for r in range(1, 6):
    ws.cell(r, 1).value = r
    ws.cell(r, 2).value = '=A%d*2' % r
ws['C1'] = '=SUM(B1:B5)'
ws.merge_cells('D1:E2')
wb.save(sys.argv[1])
)PY",
                   {dir.File("lo.xlsx")});
    // The converted book keeps its name but goes into the xlsx folder, so the openpyxl original is
    // not the one loaded.
    ASSERT_TRUE(wbtest::ConvertToXlsx(dir, {dir.File("lo.xlsx")}));
    TsWorkbook book;
    book.ReadFromStream(ReadFileToString(dir.File("xlsx/lo.xlsx")), sfOOXML);
    TsWorksheet& ws = book.GetWorksheetByIndex(0);
    EXPECT_EQ(ws.ReadAsText(4, 1), "10");  // its cached value
    EXPECT_EQ(ws.ReadFormula(4, 1), "A5*2");
    // The merge D1:E2 ends just above index 2, so only the column inserted below moves it, to
    // E1:F2.
    ws.InsertRow(2);
    ws.WriteNumber(2, 0, 100);
    ws.InsertCol(0);
    Save(book, "lo_out.xlsx");
    auto d = Dump(dir.File("lo_out.xlsx"));
    // The old B5 with A5*2 has moved one row down and one column right, and so has its reference.
    EXPECT_EQ(Line(d, "Calc!C6"), "Calc!C6\tf\t=B6*2\tGeneral\t0");
    EXPECT_EQ(Line(d, "Calc!D1"), "Calc!D1\tf\t=SUM(C1:C6)\tGeneral\t0");
    EXPECT_EQ(Line(d, "merge\tCalc"), "merge\tCalc\tE1:F2");
    ASSERT_TRUE(wbtest::ConvertToCsv(dir, {dir.File("lo_out.xlsx")}));
    auto lines = wbtest::Lines(ReadFileToString(dir.File("csv/lo_out-Calc.csv")));
    ASSERT_EQ(lines.size(), 6u);
    // The doubles 2+4+6+8+10 make 30. The inserted 100 adds nothing, because its row has no
    // formula in the summed column.
    EXPECT_EQ(lines[0], ",1,2,30") << lines[0];
    EXPECT_EQ(lines[2], ",100,,") << lines[2];  // the new row has no formula of its own
    EXPECT_EQ(lines[5], ",5,10,") << lines[5];
}

TEST_F(WorkbookFile, PrefixedSheetElementsStayPrefixed) {
    std::string pkg = Make(wbtest::kPackageTemplate, "p.xlsx");
    // Gives each tag the prefix x, skipping the XML declaration, and binds that prefix to the
    // namespace that was the default. The sheet means the same but has no unprefixed elements
    // left.
    wbtest::Python(R"PY(
import sys, re, zipfile
src = zipfile.ZipFile(sys.argv[1])
dst = zipfile.ZipFile(sys.argv[2], 'w')
for n in src.namelist():
    data = src.read(n)
    if n == 'xl/worksheets/sheet1.xml':
        text = data.decode()
        text = re.sub(r'<(/?)(?!\?)(\w+)', r'<\1x:\2', text).replace(' xmlns=', ' xmlns:x=')
        data = text.encode()
    dst.writestr(n, data)
dst.close()
)PY",
                   {pkg, dir.File("x.xlsx")});
    TsWorkbook book;
    book.ReadFromStream(ReadFileToString(dir.File("x.xlsx")), sfOOXML);
    TsWorksheet& ws = book.GetWorksheetByIndex(0);
    EXPECT_EQ(ws.ReadAsText(0, 1), "en línea");
    ws.InsertRow(1);
    ws.WriteText(1, 0, "nueva");
    std::string out = Save(book, "x_out.xlsx");
    auto d = Dump(out);
    EXPECT_EQ(Line(d, "Hoja1!A2"), "Hoja1!A2\ts\tnueva\tGeneral\t0");
    EXPECT_EQ(Line(d, "Hoja1!A5"), "Hoja1!A5\tf\t=SUM(A3:A4)\tGeneral\t0");
    std::string sheet = wbtest::Python(
        "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml').decode())", {out});
    // New elements must carry the sheet's own prefix; without it they would be outside the
    // namespace and not count as rows or cells.
    EXPECT_NE(sheet.find("<x:row r=\"2\"><x:c r=\"A2\" t=\"inlineStr\"><x:is><x:t xml:space=\"preserve\">nueva"),
              std::string::npos)
        << sheet;
}

TEST_F(WorkbookFile, DamagedPackagesNameWhatIsWrong) {
    struct Case {
        const char* What;
        std::string Bytes;
        const char* Message;
    };
    std::string noBook = wbtest::Python(
        "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\nz.writestr('a.txt', 'x')\nz.close()",
        {dir.File("nobook.zip")});
    // Copies the valid package but replaces the first sheet with XML whose elements are never
    // closed, so the failure lies in that part alone.
    std::string badSheet = wbtest::Python(R"PY(
import sys, zipfile, shutil
src = zipfile.ZipFile(sys.argv[1])
dst = zipfile.ZipFile(sys.argv[2], 'w')
for n in src.namelist():
    dst.writestr(n, b'<worksheet><sheetData><row>' if n.endswith('sheet1.xml') else src.read(n))
dst.close()
)PY",
                                          {Make(wbtest::kPackageTemplate, "p.xlsx"), dir.File("bad.xlsx")});
    // Each message is only the start of the expected text, since details may follow it.
    const Case cases[] = {
        {"not a zip", "esto no es un libro", "El libro no es un paquete zip válido: "},
        {"no workbook part", ReadFileToString(dir.File("nobook.zip")),
         "El libro no tiene la parte principal xl/workbook.xml."},
        {"broken sheet", ReadFileToString(dir.File("bad.xlsx")), "La hoja Hoja1 (xl/worksheets/sheet1.xml) no es XML"},
    };
    for (const Case& c : cases) {
        // A new book for each case keeps a failed read from influencing the next.
        TsWorkbook book;
        try {
            book.ReadFromStream(c.Bytes, sfOOXML);
            ADD_FAILURE() << c.What;
        } catch (const EWorkbookError& e) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test.
            EXPECT_EQ(std::string(e.what()).rfind(c.Message, 0), 0u) << c.What << ": " << e.what();
        }
    }
}

}  // namespace
