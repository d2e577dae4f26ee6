/*
 * Checks how fields of a document's data sources are merged into a workbook, from the pattern that
 * links a cell text to a field down to the writing of a single cell. The main path is
 * SheetMerge::Merge: a template made by openpyxl goes through Fusionar with a recipient row, and
 * the result is dumped as one line of text per cell. Other tests stop earlier, after loading the
 * sources, opening them or looking up one field, and the pattern tests need no database. The
 * database is created once and shared, while each SheetMerge test has its own connection and
 * folder, so a test that commits rows has to delete them again.
 */
#include "batch/unitsheetdatos.h"

#include <gtest/gtest.h>

#include <memory>

#include "fbclient/ibsql.h"
#include "tests/support/testsupport.h"
#include "tests/support/workbooktools.h"

namespace {

using wbtest::Dump;
using wbtest::Line;

// The static is set on the first call, so later connections reuse the same database.
const std::string& SheetsDatabase() {
    static std::string db = testsupport::CreateFixtureDatabase("batch_sheets", {"batch_sheets.sql"});
    return db;
}

// The task connection of a batch run: one database, one read-write transaction.
struct Connection {
    // Declared before the transaction, which refers to it: members are destroyed in reverse order,
    // so the database outlives the transaction even if the destructor's own clean-up stops
    // halfway.
    std::unique_ptr<TIBDatabase> db = std::make_unique<TIBDatabase>();
    std::unique_ptr<TIBTransaction> tr = std::make_unique<TIBTransaction>();

    Connection() {
        db->SetDatabaseName(SheetsDatabase());
        db->SetLoginPrompt(false);
        db->Params().Add("user_name=" + testsupport::FbUser());
        db->Params().Add("password=" + testsupport::FbPassword());
        db->Params().Add("lc_ctype=WIN1252");
        db->CheckCodePage();
        db->Open();
        tr->SetDefaultDatabase(db.get());
        // Reads see what other transactions have committed in the meantime. With rec_version a row
        // that someone else is changing is read in its last committed version, and with nowait a
        // lock conflict raises an error at once instead of hanging the test.
        tr->Params().SetText("read_committed\nrec_version\nnowait");
    }
    // The order matters: open work is rolled back, then the transaction is released, then the
    // database is closed. Errors are swallowed because an exception leaving a destructor would end
    // the program and hide the result of the test.
    ~Connection() {
        try {
            if (tr->InTransaction()) tr->Rollback();
            tr.reset();
            if (db->Connected()) db->Close();
        } catch (...) {}
    }
    // Runs one statement in a transaction of its own and commits it. It therefore sees committed
    // rows and not the pending work of tr, which lets a test tell the two apart. A select without
    // rows gives an empty text.
    std::string Scalar(const std::string& sql) {
        TIBTransaction t;
        t.SetDefaultDatabase(db.get());
        t.StartTransaction();
        TIBSQL q;
        q.SetDatabase(db.get());
        q.SetTransaction(&t);
        q.SetSQLText(sql);
        q.ExecQuery();
        // The value is copied before the query is closed and the transaction ends.
        std::string r = q.Eof() ? std::string() : q.Fields(0).GetAsString();
        q.Close();
        t.Commit();
        return r;
    }
    // The recipient row of a task: one client.
    std::unique_ptr<TIBQuery> Recipients(const std::string& code) {
        // The query is returned open and belongs to the caller. It works inside tr and points to
        // this connection, so it must be destroyed before the connection is.
        auto q = std::make_unique<TIBQuery>();
        q->SetDatabase(db.get());
        q->SetTransaction(tr.get());
        q->SetSQLText("select * from CLIENTES where CODIGO = '" + code + "'");
        q->Open();
        return q;
    }
};

// Turns success and failure into one text that can be compared directly: the message of the
// exception, or a fixed marker when there is none.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) { return e.what(); }
    return "(no error)";
}

const char* kMergeTemplate = R"PY(
import sys, datetime, openpyxl
from openpyxl.styles import Font
wb = openpyxl.Workbook()
h = wb.active
h.title = 'Hoja'
h['A1'] = 'DS1:NOMBRE;0'; h['B1'] = 'DS1:CIUDAD;0'
h['F1'] = 'DS1:SALDO;2'; h['G1'] = 'DS1:VISITAS;3'; h['H1'] = 'DS1:ULTIMO;1'; h['I1'] = 'DS1:NOMBRE;9'
h['J1'] = 'DS2.0;ORV$TITULO'; h['K1'] = 'DS2.1;C3'; h['L1'] = 'DS2.1;NOPE'
h['N1'] = datetime.datetime(2020, 5, 17); h['N1'].font = Font(bold=True)
h['P1'] = 'DS1:NOMBRE;1;2;1'; h['R1'] = 'derecha'
for c in 'ABCD':
    h[c + '2'] = 'DS1:NOMBRE;1;4;-1'
h['A2'].font = Font(bold=True)
h['D4'] = '=SUM(D2:D3)'
h['A6'] = 'pie'; h.merge_cells('A6:B6')
h['A10'] = 'DS1:SALDO;3'; h['B10'] = 'DS2.1;C1'
h.column_dimensions['B'].width = 30
o = wb.create_sheet('Otra')
o['A1'] = o['B1'] = 'DS3:FECHA;1;2;-1'
o['C1'] = '=SUM(B1:B2)'
o['A3'] = '=SUM(Hoja!D2:D3)'
o['A7'] = o['B7'] = 'DS4:C1;1;2;-1'
o['D7'] = 'intacta'
wb.save(sys.argv[1])
)PY";

struct SheetMerge : ::testing::Test {
    testsupport::TempDir dir{"orvel-sheet"};
    Connection con;

    // The file name is fixed, so a second call within a test replaces the first template.
    std::string Template(const char* script = kMergeTemplate) {
        std::string path = dir.File("plantilla.xlsx");
        wbtest::Python(script, {path});
        return path;
    }
    // fileName tells the merge the workbook type, while the bytes come from tpl; the two can
    // disagree on purpose. The result also has a fixed name, so a test has to read it before
    // merging again.
    std::string Merge(const std::string& doc, const std::string& tpl, const std::string& fileName = "plantilla.xlsx",
                      const std::string& client = "C1") {
        auto recipients = con.Recipients(client);
        TSheetDatos datos(con.tr.get(), doc);
        TMemoryStream in(ReadFileToString(tpl));
        in.SetPosition(in.Size());  // the merge reads from the start
        std::unique_ptr<TMemoryStream> out = datos.Fusionar(fileName, in, recipients.get());
        std::string path = dir.File("resultado.xlsx");
        wbtest::WriteFile(path, out->DataString());
        return path;
    }
};

TEST_F(SheetMerge, ReferencesByNameIndexAndLineValueWithCountsAndParameters) {
    std::string tpl = Template();
    std::string out;
    {
        // The trace has to be capturing while the merge runs. The block ends it before the cells
        // are checked.
        testsupport::TraceCapture trace(2 /* tlTrace */);
        out = Merge("HOJA1", tpl);
        for (const char* line :
             {"TSheetDatos.Fusionar(plantilla.xlsx)...", "...TSheetDatos.Fusionar(plantilla.xlsx)", "PonerParams...",
              "Cell 1:0", "Campos a insertar para la referencia DS1:NOMBRE;1;4;-1 de la celda 1;0:", "  CIUDAD",
              "  SALDO", "Insertar nueva línea 2", "Insertar nueva columna 16", "Cell 1,0: Escribir valor Ana Peña",
              "Cell 0,0: Escribir etiqueta NOMBRE", "Cell 2,1: Erase", "DSet DS2: Goto linea CODIGO=\"C3\"",
              "...Clave no existe.", "DSet DS1: Goto linea 9", "Linea no existe.",
              "DS DS1(patron %DS%:%CN%;%L#%): buscar la referencia DS1:NOMBRE;0"})
            EXPECT_TRUE(trace.Contains(line)) << line;
    }
    auto d = Dump(out);
    // A dump line holds the cell, type, value, number format and a final 1 for bold, separated by
    // tabs. A cell without content gives an empty text.
    auto cell = [&](const std::string& ref) { return Line(d, ref); };
    // Labels, single records by number, a line that does not exist.
    EXPECT_EQ(cell("Hoja!A1"), "Hoja!A1\ts\tNOMBRE\tGeneral\t0");
    EXPECT_EQ(cell("Hoja!B1"), "Hoja!B1\ts\tCIUDAD\tGeneral\t0");
    // Line numbers count records from 1: F1 asks for SALDO of the second record and G1 for VISITAS
    // of the third.
    EXPECT_EQ(cell("Hoja!F1"), "Hoja!F1\tn\t100.5\tGeneral\t0");
    EXPECT_EQ(cell("Hoja!G1"), "Hoja!G1\tn\t12.0\tGeneral\t0");
    // ULTIMO carries a time and gets a format that shows it; ALTA in C2 is a plain date and gets
    // the short one.
    EXPECT_EQ(cell("Hoja!H1"), "Hoja!H1\td\t2024-05-06T07:08:09\tdd/mm/yyyy hh:mm:ss\t0");
    EXPECT_EQ(cell("Hoja!I1"), "Hoja!I1\ts\tDS1:NOMBRE;9\tGeneral\t0");
    // By index and by the value of the line column.
    EXPECT_EQ(cell("Hoja!J1"), "Hoja!J1\ts\tCODIGO\tGeneral\t0");
    // Column indexes count from 0, so DS2.1 is the field after CODIGO, and "C3" picks the record
    // whose CODIGO has that value.
    EXPECT_EQ(cell("Hoja!K1"), "Hoja!K1\ts\tEva Ruiz\tGeneral\t0");
    EXPECT_EQ(cell("Hoja!L1"), "Hoja!L1\ts\tDS2.1;NOPE\tGeneral\t0");
    // Two fields where the template holds the reference once: a column is inserted for the second.
    EXPECT_EQ(cell("Hoja!P1"), "Hoja!P1\ts\tAna Peña\tGeneral\t0");
    EXPECT_EQ(cell("Hoja!Q1"), "Hoja!Q1\ts\tMadrid\tGeneral\t0");
    // The cell that used to be Q1, empty in the template, has moved here with the inserted column,
    // and the text of R1 has moved to S1.
    EXPECT_EQ(cell("Hoja!R1"), "");
    EXPECT_EQ(cell("Hoja!S1"), "Hoja!S1\ts\tderecha\tGeneral\t0");
    // Four fields of every record, one line each, rows inserted below the first.
    EXPECT_EQ(cell("Hoja!A2"), "Hoja!A2\ts\tAna Peña\tGeneral\t1");
    EXPECT_EQ(cell("Hoja!B2"), "Hoja!B2\ts\tMadrid\tGeneral\t0");
    EXPECT_EQ(cell("Hoja!C2"), "Hoja!C2\td\t2021-03-15T00:00:00\tdd/mm/yyyy\t0");
    EXPECT_EQ(cell("Hoja!D2"), "Hoja!D2\tn\t12.3456\tGeneral\t0");
    // Rows 3 and 4 are the inserted ones. They repeat the format of the row they were made from,
    // so the names stay bold as in A2.
    EXPECT_EQ(cell("Hoja!A3"), "Hoja!A3\ts\tLuis Gómez\tGeneral\t1");
    EXPECT_EQ(cell("Hoja!B3"), "");  // a null value leaves the cell empty
    EXPECT_EQ(cell("Hoja!D3"), "Hoja!D3\tn\t100.5\tGeneral\t0");
    EXPECT_EQ(cell("Hoja!A4"), "Hoja!A4\ts\tEva Ruiz\tGeneral\t1");
    EXPECT_EQ(cell("Hoja!D4"), "Hoja!D4\tn\t-7.25\tGeneral\t0");
    EXPECT_EQ(cell("Hoja!A5"), "");
    // Two rows were inserted below row 2. The formula moves from D4 to D6 and the end of its range
    // from D3 to D5, so it covers the new values.
    EXPECT_EQ(cell("Hoja!D6"), "Hoja!D6\tf\t=SUM(D2:D5)\tGeneral\t0");
    EXPECT_EQ(Line(d, "merge\tHoja"), "merge\tHoja\tA8:B8");
    // After a spread over every record the sources are at their end; later cells still find their lines.
    EXPECT_EQ(cell("Hoja!A12"), "Hoja!A12\tn\t-7.25\tGeneral\t0");
    EXPECT_EQ(cell("Hoja!B12"), "Hoja!B12\ts\tAna Peña\tGeneral\t0");
    // What the merge did not touch.
    EXPECT_EQ(cell("Hoja!N1"), "Hoja!N1\td\t2020-05-17T00:00:00\tyyyy-mm-dd h:mm:ss\t1");
    EXPECT_EQ(cell("Hoja!A8"), "Hoja!A8\ts\tpie\tGeneral\t0");
    EXPECT_EQ(Line(d, "width\tHoja"), "width\tHoja\tB:B\t30.0");
    // Parameters from the recipient row and a "_FE(...)" date; an EXECUTE source.
    EXPECT_EQ(cell("Otra!A1"), "Otra!A1\td\t2020-02-01T00:00:00\tdd/mm/yyyy\t0");
    // DS3 gives two records, so one row is inserted below the first. That is why the formula in C1
    // ends at B3 and the cells from row 3 on are found one row lower.
    EXPECT_EQ(cell("Otra!B1"), "Otra!B1\tn\t20.5\tGeneral\t0");
    EXPECT_EQ(cell("Otra!A2"), "Otra!A2\td\t2021-04-01T00:00:00\tdd/mm/yyyy\t0");
    EXPECT_EQ(cell("Otra!B2"), "Otra!B2\tn\t30.25\tGeneral\t0");
    EXPECT_EQ(cell("Otra!C1"), "Otra!C1\tf\t=SUM(B1:B3)\tGeneral\t0");
    // The range points to the other sheet and still has to grow with the rows inserted there,
    // while the cell itself moves down for the row inserted here.
    EXPECT_EQ(cell("Otra!A4"), "Otra!A4\tf\t=SUM(Hoja!D2:D5)\tGeneral\t0");
    // Values the merge wrote are not visited again, even when they read as references.
    EXPECT_EQ(cell("Otra!A8"), "Otra!A8\ts\tDS1:NOMBRE;1\tGeneral\t0");
    EXPECT_EQ(cell("Otra!B8"), "Otra!B8\tn\t1.5\tGeneral\t0");
    EXPECT_EQ(cell("Otra!A10"), "Otra!A10\ts\tDS1:NOMBRE;3\tGeneral\t0");
    EXPECT_EQ(cell("Otra!B10"), "Otra!B10\tn\t4.5\tGeneral\t0");
    // One row lower because of DS3's insertion; the rows added for DS4 go below it and do not move
    // it.
    EXPECT_EQ(cell("Otra!D8"), "Otra!D8\ts\tintacta\tGeneral\t0");

    // LibreOffice computes the formulas over the inserted rows.
    ASSERT_TRUE(wbtest::ConvertToCsv(dir, {out}));
    auto hoja = wbtest::Lines(ReadFileToString(dir.File("csv/resultado-Hoja.csv")));
    ASSERT_GE(hoja.size(), 6u);
    // Row 6, with A to C empty: 12.3456 + 100.5 - 7.25 = 105.5956. The formula text being right is
    // not enough; the sum shows that the cells were written as numbers.
    EXPECT_EQ(hoja[5].rfind(",,,105.5956,", 0), 0u) << hoja[5];
    auto otra = wbtest::Lines(ReadFileToString(dir.File("csv/resultado-Otra.csv")));
    ASSERT_GE(otra.size(), 4u);
    // Compared from the first comma on, which leaves out how the date in A1 is printed. The sum is
    // 20.5 + 30.25 = 50.75.
    EXPECT_EQ(otra[0].substr(otra[0].find(',')), ",20.5,50.75,") << otra[0];
    EXPECT_EQ(otra[3], "105.5956,,,") << otra[3];
}

// Without sources no reference can match, so even the texts that look like references must stay.
// Comparing complete dumps covers formats, widths and merged cells as well.
TEST_F(SheetMerge, DocumentWithoutDataSourcesKeepsItsCells) {
    std::string tpl = Template();
    std::string out = Merge("VACIO", tpl);
    auto before = Dump(tpl), after = Dump(out);
    EXPECT_EQ(before, after);
}

// The bytes are a valid xlsx in all three cases, so the error depends on the name alone, including
// one without an extension.
TEST_F(SheetMerge, UnknownWorkbookTypes) {
    std::string tpl = Template();
    for (const char* name : {"plantilla.xls", "plantilla.ods", "plantilla"})
        EXPECT_EQ(ErrorOf([&] { Merge("HOJA1", tpl, name); }), "No se puede averiguar el tipo de la hoja de cálculo")
            << name;
}

// Work pending in the task's transaction must be visible to others once the sources are open, and
// the task must still have a running transaction afterwards.
TEST_F(SheetMerge, OpeningTheDataSourcesCommitsEarlierWork) {
    con.tr->StartTransaction();
    TIBSQL q;
    q.SetDatabase(con.db.get());
    q.SetTransaction(con.tr.get());
    q.SetSQLText("insert into MARCAS (ID, TEXTO) values (1, 'antes de abrir')");
    q.ExecQuery();
    // Shows that the row is still uncommitted at this point; without this check the count of 1
    // below would prove nothing.
    EXPECT_EQ(con.Scalar("select count(*) from MARCAS"), "0");
    auto recipients = con.Recipients("C1");
    TSheetDatos datos(con.tr.get(), "HOJA1");
    datos.AbrirDatos(recipients.get());
    EXPECT_EQ(con.Scalar("select count(*) from MARCAS"), "1");
    EXPECT_TRUE(con.tr->InTransaction());
    // Ends the task's transaction but cannot undo the row, which is already committed. The delete
    // after it leaves the shared table empty for other tests.
    con.tr->Rollback();
    con.Scalar("delete from MARCAS");
}

TEST_F(SheetMerge, LoadingAndOpeningFailuresNameTheirObject) {
    auto recipients = con.Recipients("C1");
    struct Case {
        const char* Doc;
        const char* Message;
    };
    const Case cases[] = {
        {"MALPATRON", "El patrón \"%DS%:%CN%\" de la fuente de datos DS1 no lleva ninguna referencia para la línea."},
        {"SINPARAM", "No existe el parámetro FALTA en la tabla de los parámetros."},
        {"SINCAMPO",
         "No existe el campo NO_HAY usado en el parámetro COD en los campos devueltos por la lista de destinatarios."},
    };
    // Building and opening are in the same call because the failures belong to different stages,
    // and the temporary object is gone before the next document is tried.
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf([&] { TSheetDatos(con.tr.get(), c.Doc).AbrirDatos(recipients.get()); }), c.Message) << c.Doc;
    EXPECT_EQ(ErrorOf([&] { TSheetDatos(nullptr, "HOJA1"); }), "TSheetDatos.Create: aTr no puede ser nil.");
}

TEST_F(SheetMerge, DataSourcesTakeTheDocumentPatternAndShareASeparator) {
    // No source is opened in this test: patterns, SQL and line columns are available as soon as
    // the document is loaded. HOJA2 shows a pattern given by the document, with "/" as the
    // separator common to its sources.
    TSheetDatos own(con.tr.get(), "HOJA2");
    ASSERT_EQ(own.Count(), 1);
    EXPECT_EQ(own.GetItem(0)->Patron(), "%DS%/%CN%|%L#%");
    EXPECT_EQ(own.Separador(), "/");
    TSheetDatos mixed(con.tr.get(), "HOJA1");
    ASSERT_EQ(mixed.Count(), 4);
    EXPECT_EQ(mixed.GetItem(0)->Patron(), "%DS%:%CN%;%L#%");
    EXPECT_EQ(mixed.Separador(), "");  // DS2 has its own
    EXPECT_EQ(mixed.FindDato("DS2")->ColumnaLinea(), "CODIGO");
    EXPECT_FALSE(mixed.FindDato("DS2")->ColumnaPorNombre());
    // Codes are matched with their exact case, and an unknown one gives null instead of an error.
    EXPECT_EQ(mixed.FindDato("ds2"), nullptr);
    EXPECT_EQ(mixed.FindDatoByDataSet(mixed.FindDato("DS3")->Query()), mixed.FindDato("DS3"));
    // The text of an EXECUTE source is kept as it was stored, with its leading blanks and named
    // parameters.
    EXPECT_EQ(mixed.FindDato("DS4")->ExecuteSQL(), "  execute procedure LLENAR_TABLA_DINAMICA :DESDE, :PREFIJO");
    // Made without a transaction or document, so whatever it holds afterwards came from Assign:
    // the four sources with their patterns and SQL.
    TSheetDatos copy;
    copy.Assign(&mixed);
    ASSERT_EQ(copy.Count(), 4);
    EXPECT_EQ(copy.GetItem(1)->Patron(), "%DS%.%C#%;%LNCODIGO%");
    EXPECT_EQ(copy.GetItem(2)->Query()->SQL().Text(), mixed.GetItem(2)->Query()->SQL().Text());
}

// A pattern is the source, a separator, the column, a second separator and the line, with nothing
// but blanks behind. Each row breaks one of these rules, and the message must quote the pattern
// and name the source.
TEST(SheetPattern, MalformedPatternsAsTable) {
    const std::string head = "El patrón \"";
    struct Case {
        const char* Pattern;
        const char* Tail;
    };
    const Case cases[] = {
        {"DS%:%CN%;%L#%", " no empieza por %DS%."},
        {"%DS%", " no lleva ninguna referencia ni para la columna ni para la línea."},
        {"%DS%%CN%;%L#%",
         " es erróneo: no se ha puesto ningún saperador entre la referencia para la fuente de datos y la referencia "
         "para la columna."},
        {"%DS%S%CN%;%L#%", " es erróneo: el primer separador \"S\" aparece en el nombre de la fuente de datos."},
        {"%DS%:%CN", " es erróneo: falta un \"%\"."},
        {"%DS%:%CX%;%L#%",
         " es erróneo: la segunda referencia (%...%) tiene que ser para la columna con valor \"C#\" o \"CN\"."},
        {"%DS%:%CN%", " no lleva ninguna referencia para la línea."},
        {"%DS%:%CN%%L#%",
         " es erróneo: no se ha puesto ningún separador entre la referencia para la columna y para la línea."},
        {"%DS%:%CN%a;%L#%",
         " es erróneo: el segundo separador \"a;\" no puede empezar ni con una letra, ni con un número ni con \"_\" o "
         "\"$\"."},
        {"%DS%:%CN%$%L#%",
         " es erróneo: el segundo separador \"$\" no puede empezar ni con una letra, ni con un número ni con \"_\" o "
         "\"$\"."},
        {"%DS%:%CN%;%L#", " es erróneo: falta un \"%\"."},
        {"%DS%:%CN%;%LX%",
         " es erróneo: la tercera referencia (%...%) tiene que ser para la línea con valor \"L#\" o \"LN...\"."},
        {"%DS%:%CN%;%L#%x", " es erróneo: detrás de la referencia de línea no puede haber más carácteres."},
    };
    for (const Case& c : cases) {
        TSheetDatos datos;
        auto* dato = static_cast<TSheetDato*>(datos.Add());
        // The code has to be set before the pattern, because the check uses it: in
        // "%DS%S%CN%;%L#%" the separator S is refused since it occurs in DS1.
        dato->CODIGO = "DS1";
        EXPECT_EQ(ErrorOf([&] { dato->SetPatron(c.Pattern); }),
                  head + c.Pattern + "\" de la fuente de datos DS1" + c.Tail)
            << c.Pattern;
    }
    TSheetDatos datos;
    auto* dato = static_cast<TSheetDato*>(datos.Add());
    dato->CODIGO = "DS1";
    // Separators may be longer than one character and trailing blanks are ignored. The name after
    // LN becomes the column whose value identifies the line.
    dato->SetPatron("%DS%::%C#%->%LNCLAVE%  ");
    EXPECT_EQ(dato->Separador1(), "::");
    EXPECT_EQ(dato->Separador2(), "->");
    EXPECT_EQ(dato->ColumnaLinea(), "CLAVE");
    EXPECT_EQ(datos.Separador(), "::");
    // A source that was given no pattern cannot read any cell text, so the lookup raises an error
    // instead of reporting that nothing was found.
    EXPECT_EQ(ErrorOf([&] {
                  int l, c;
                  bool t;
                  TSheetDatos d2;
                  auto* x = static_cast<TSheetDato*>(d2.Add());
                  x->CODIGO = "X";
                  x->FindField("X:A;1", l, c, t);
              }),
              "TSheetDato.FindField error interno: no se ha definido ningún patron para el código X");
}

TEST_F(SheetMerge, CellTextsThatDoNotFitThePattern) {
    auto recipients = con.Recipients("C1");
    TSheetDatos datos(con.tr.get(), "HOJA1");
    datos.AbrirDatos(recipients.get());
    struct Case {
        const char* Text;
        const char* Message;  // empty: no field and no error
    };
    // An unknown source, an unknown column name or a text without its line part counts as ordinary
    // cell text. A text that does address a source but has a bad line, index or count is an error.
    // So NO_HAY gives nothing, while DS2.2 fails: the indexes of DS2 end at 1.
    const Case cases[] = {
        {"DS1:NOMBRE;1;3", "Error al dereferenciar el enlace \"DS1:NOMBRE;1;3\": Falta el número de líneas."},
        {"DS1:NOMBRE;1;a;2",
         "Error al dereferenciar el enlace \"DS1:NOMBRE;1;a;2\": Número de columnas o líneas no es numérico."},
        {"DS1:NOMBRE;x",
         "El valor de la celda (\"DS1:NOMBRE;x\") y el patron (\"%DS%:%CN%;%L#%\") de la fuente de datos DS1 no "
         "coinciden"},
        {"DS1:NOMBRE;-1",
         "El valor de la celda (\"DS1:NOMBRE;-1\") y el patron (\"%DS%:%CN%;%L#%\") de la fuente de datos DS1 no "
         "coinciden"},
        {"DS2.x;C1",
         "El valor de la celda (\"DS2.x;C1\") y el patron (\"%DS%.%C#%;%LNCODIGO%\") de la fuente de datos DS2 no "
         "coinciden"},
        {"DS2.2;C1",
         "El valor de la celda (\"DS2.2;C1\") con referencia a la fuente de datos DS2 hace referencia a una columna "
         "que no existe."},
        {"DS1:NO_HAY;1", ""},
        {"DS9:NOMBRE;1", ""},
        {"DS1:NOMBRE", ""},
        {"texto cualquiera", ""},
    };
    for (const Case& c : cases) {
        int lines = 0, cols = 0;
        bool title = true;
        // When FindField throws, the inner check is not reached and the message alone decides.
        // When it does not, the result must be null as well.
        std::string err = ErrorOf([&] { EXPECT_EQ(datos.FindField(c.Text, lines, cols, title), nullptr) << c.Text; });
        EXPECT_EQ(err, *c.Message ? c.Message : "(no error)") << c.Text;
    }
    // The starting values differ from the expected ones, so the checks below prove that FindField
    // sets all three.
    int lines = 0, cols = 0;
    bool title = true;
    // The lookup also moves the source to record 3, so the field can be read straight away. The
    // text gives columns before lines, the opposite of the arguments, and -1 is handed on
    // unchanged for the caller to interpret.
    TField* f = datos.FindField("DS1:CIUDAD;3;2;-1", lines, cols, title);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->FieldName(), "CIUDAD");
    EXPECT_EQ(f->AsString(), "Bilbao");
    EXPECT_EQ(lines, -1);
    EXPECT_EQ(cols, 2);
    EXPECT_FALSE(title);
}

// A field of a type no Firebird column gives: a currency amount.
class TCurrencyTestField : public TFloatField {
public:
    // The data type marks the field as an amount. The getters return fixed values, so the field
    // needs no dataset, record or connection.
    TCurrencyTestField() { SetDataType(ftCurrency); }
    bool GetIsNull() const override { return false; }
    double GetAsCurrency() const override { return 12.3456; }
    double GetAsFloat() const override { return 12.3456; }
    std::string GetAsString() const override { return "12.3456"; }
};

TEST(SheetCell, CurrencyAmountsKeepTheirValueInACurrencyFormat) {
    testsupport::TempDir dir("orvel-sheetcell");
    wbtest::Python("import sys, openpyxl\nwb = openpyxl.Workbook()\nwb.save(sys.argv[1])", {dir.File("v.xlsx")});
    TsWorkbook book;
    book.ReadFromStream(ReadFileToString(dir.File("v.xlsx")), sfOOXML);
    TCurrencyTestField field;
    // Calls the cell writer directly, without a merge. Row and column count from zero, so 1, 1 is
    // B2.
    EscribirCelda(&field, book.GetWorksheetByIndex(0), false, 1, 1);
    wbtest::WriteFile(dir.File("o.xlsx"), book.WriteToStream());
    // The format shows two decimals, but the stored number must keep all four.
    EXPECT_EQ(Line(Dump(dir.File("o.xlsx")), "Sheet!B2"), "Sheet!B2\tn\t12.3456\t#,##0.00 \"€\"\t0");
}

}  // namespace
