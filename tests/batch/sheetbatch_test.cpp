// A batch task whose document is a stored workbook: each recipient row gets
// the workbook merged with its own data, attached to its own e-mail, its
// texts whole however long their columns.
#include <gtest/gtest.h>

#include <cstdio>

#include "foundation/sysutils.h"
#include "tests/batch/batchtestutil.h"
#include "tests/support/workbooktools.h"

namespace {

using namespace batchtest;
using testsupport::FullText;
using testsupport::RunIsql;

// The database is created on the first call and dropped by the destructor of the static holder
// when the program ends. The tests of this group share it, so each of them empties the batch
// tables before adding its own task.
const std::string& SheetRunDB() {
    struct Holder {
        std::string Name = testsupport::CreateFixtureDatabase(
            "batch_sheetrun",
            {"dbservices_base.sql", "app_scheduler.sql", "batch_run.sql", "batch_errormail.sql", "batch_sheets.sql"});
        ~Holder() { testsupport::DropDatabase(Name); }
    };
    static const Holder holder;
    return holder.Name;
}

const char* kTemplate = R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
h = wb.active
h.title = 'Cliente'
h['A1'] = 'DS1:NOMBRE;0'; h['B1'] = 'DS1:SALDO;0'
h['A2'] = 'DS1:NOMBRE;1'; h['B2'] = 'DS1:SALDO;1'; h['C2'] = 'DS1:ALTA;1'
h['A4'] = h['B4'] = 'DS2:ID;1;2;-1'
h['A6'] = 'pie'
wb.save(sys.argv[1])
)PY";

// Gives the digits for a binary literal x'...', two for each byte. The loop variable has to be
// unsigned: a byte such as 0xE9 in a signed char would be widened to a negative int and printed as
// FFFFFFE9, which the three-character buffer would cut to FF.
std::string Hex(const std::string& bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += buf;
    }
    return out;
}

// sheet!ref, type and value of a dump line, without its format and font.
std::string Cell(const std::vector<std::string>& dump, const std::string& ref) {
    std::string l = wbtest::Line(dump, ref);
    size_t p = l.find('\t');
    // p starts at the first tab and moves on twice, to the third one, where the format begins:
    // "Cliente!A2, s, Ana Peña, General, 0" is cut after the name. A line with fewer tabs, such as
    // the empty one of a missing cell, is returned as it is.
    for (int i = 0; i < 2 && p != std::string::npos; ++i) p = l.find('\t', p + 1);
    return p == std::string::npos ? l : l.substr(0, p);
}

// The task: one e-mail per client C1 and C3, the workbook stored under the
// file name given, two data sources with the client's code as parameter.
std::string SheetTask(const std::string& workbook, const std::string& fileName) {
    // The document's rows are deleted first, parameters before sources and sources before the
    // document, because two tests store the same code in the shared database. The batch, list and
    // task rows are inserted without a delete, so ResetBatchTables has to run before this script.
    // Quotes are doubled inside the recipients' select because it is itself a literal. Both
    // sources take their parameter COD from the column CODIGO of that select.
    return "delete from KX_DOC_DATOS_PARAM where COD_DOC = 'HOJAE2E'; delete from KX_DOC_DATOS where COD_DOC = "
           "'HOJAE2E'; delete from KX_DOC where CODIGO = 'HOJAE2E';"
           "insert into QV_LOTE (CODIGO) values ('LS');"
           "insert into QV_LISTA_DEST (CODIGO, NOMBRE, SELECT_SQL) values ('LC', 'Clientes', 'select CODIGO, "
           "lower(CODIGO) || ''@example.com'' as EMAIL from CLIENTES where CODIGO in (''C1'', ''C3'') order by "
           "CODIGO');"
           "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, EMAIL_ASUNTO, EMAIL_DE) values "
           "('LS', 1, 'Saldos', 'LC', 'Saldo', 'ventas@example.com');"
           "insert into QV_TAREA_DEST values ('LS', 1, 1, 'TO', null, 'EMAIL');"
           "insert into KX_DOC (CODIGO, CONFIRMADO, COD_LOTE_QV, NRO_LIN_TAREA_QV, NOMBRE, NOMBRE_FICHERO, "
           "NOMBRE_FICHERO_EXP, FICHERO) values ('HOJAE2E', 'S', 'LS', 1, 'Saldo', '" +
           fileName + "', 'saldo.xlsx', x'" + Hex(workbook) +
           "');"
           "insert into KX_DOC_DATOS values ('HOJAE2E', 'DS1', 'select NOMBRE, SALDO, ALTA from CLIENTES where "
           "CODIGO = :COD', null);"
           "insert into KX_DOC_DATOS values ('HOJAE2E', 'DS2', 'select ID, IMPORTE from PEDIDOS where "
           "COD_CLIENTE = :COD order by ID', null);"
           "insert into KX_DOC_DATOS_PARAM values ('HOJAE2E', 'DS1', 'COD', null, 'CODIGO');"
           "insert into KX_DOC_DATOS_PARAM values ('HOJAE2E', 'DS2', 'COD', null, 'CODIGO');"
           "commit;";
}

// Runs the whole path: a workbook made by openpyxl is stored in the document row, the batch merges
// and mails it against a recording, and the attachments are read back cell by cell.
TEST(SheetBatch, EachRecipientRowGetsTheWorkbookMergedWithItsValues) {
    const std::string db = SheetRunDB();
    ResetBatchTables(db);
    testsupport::TempDir dir("orvel-sheetbatch");
    const std::string tpl = dir.File("plantilla.xlsx");
    wbtest::Python(kTemplate, {tpl});
    const std::string bytes = ReadFileToString(tpl);
    // Hex doubles the size, so 16,000 bytes become 32,000 digits in the statement. Stopping here
    // gives a clear failure instead of an SQL error.
    ASSERT_LT(bytes.size(), 16000u);  // a binary literal holds at most 32,767 bytes

    // The extension is in capitals to show that the workbook type is recognised in either case.
    // The attachment is expected under the export name, "saldo.xlsx".
    RunIsql(db, SheetTask(bytes, "saldo.XLSX"));

    auto rec = std::make_shared<TRecording>();
    TRunOutcome run = RunBatch(db, "LS", "20240301", rec);
    EXPECT_FALSE(run.Failed) << run.FailureText;
    EXPECT_EQ(Query(db, "select RESULTADO from QV_RESULTADO where NRO_LIN_TAREA = 1"), (Rows{{"OK"}}))
        << QueryOne(db, "select DESCRIPCION from QV_RESULTADO");

    const auto mails = rec->Of("email");
    // Must stop the test when it fails: the loop below uses the position of each mail as an index
    // into the two expected entries.
    ASSERT_EQ(mails.size(), 2u);
    // The entries stand in the order of the mails, which follows the "order by CODIGO" of the
    // recipients' select. Each pair holds the cell to look up and its dump line as Cell cuts it.
    struct Expected {
        const char* to;
        std::vector<std::pair<std::string, std::string>> cells;
    };
    // For C1 the orders fill rows 4 to 6, so the closing text moves from A6 to A8. For C3 no row
    // is inserted and it stays in A6.
    const Expected expected[] = {
        {"c1@example.com",
         {{"Cliente!A1", "Cliente!A1\ts\tNOMBRE"},
          {"Cliente!B1", "Cliente!B1\ts\tSALDO"},
          {"Cliente!A2", "Cliente!A2\ts\tAna Peña"},
          {"Cliente!B2", "Cliente!B2\tn\t12.3456"},
          {"Cliente!C2", "Cliente!C2\td\t2021-03-15T00:00:00"},
          // Three orders: two rows inserted under the first.
          {"Cliente!A4", "Cliente!A4\tn\t1.0"},
          {"Cliente!B4", "Cliente!B4\tn\t10.0"},
          {"Cliente!A6", "Cliente!A6\tn\t4.0"},
          {"Cliente!B6", "Cliente!B6\tn\t30.25"},
          {"Cliente!A8", "Cliente!A8\ts\tpie"}}},
        {"c3@example.com",
         {{"Cliente!A2", "Cliente!A2\ts\tEva Ruiz"},
          {"Cliente!B2", "Cliente!B2\tn\t-7.25"},
          // No orders: no line 1 to refer to, so the cells keep their text.
          {"Cliente!A4", "Cliente!A4\ts\tDS2:ID;1;2;-1"},
          {"Cliente!B4", "Cliente!B4\ts\tDS2:ID;1;2;-1"},
          {"Cliente!A6", "Cliente!A6\ts\tpie"}}},
    };
    for (size_t i = 0; i < mails.size(); ++i) {
        SCOPED_TRACE(expected[i].to);
        EXPECT_EQ(mails[i].Email.To, expected[i].to);
        ASSERT_EQ(mails[i].Names, (std::vector<std::string>{"saldo.xlsx"}));
        ASSERT_EQ(mails[i].Docs.size(), 1u);
        // The attachment is written to disk because Dump takes a path; the index in the name keeps
        // the files of the two mails apart.
        const std::string out = dir.File("envio" + std::to_string(i) + ".xlsx");
        wbtest::WriteFile(out, mails[i].Docs[0]);
        const auto dump = wbtest::Dump(out);
        for (const auto& [ref, line] : expected[i].cells) EXPECT_EQ(Cell(dump, ref), line) << ref;
    }
}

// Texts as long as their columns, in one, two and three bytes a character,
// reach their cells whole.
TEST(SheetBatch, TextsAsLongAsTheirColumnsFillTheirCellsWhole) {
    const std::string db = SheetRunDB();
    ResetBatchTables(db);
    testsupport::TempDir dir("orvel-sheettexts");
    const std::string tpl = dir.File("plantilla.xlsx");
    wbtest::Python(
        "import sys, openpyxl\nwb = openpyxl.Workbook()\nh = wb.active\nh.title = 'Textos'\n"
        "h['A1'] = 'DS1:TEXTO;1'; h['B1'] = 'DS1:FIJO;1'; h['C1'] = 'DS1:LARGO;1'\nwb.save(sys.argv[1])",
        {tpl});
    // RECREATE replaces a table left by an earlier run. The commit has to come before the inserts,
    // since Firebird does not let a statement use a table whose creation is still uncommitted.
    std::string sql =
        "recreate table T_TEXTOS (ID integer not null primary key, TEXTO varchar(12), FIJO char(12), LARGO "
        "varchar(60), EMAIL varchar(60)); commit;";
    std::vector<std::vector<std::string>> rows;
    // The four patterns take one, two and three bytes a character in UTF-8, and a mixture of them.
    // Sixty characters of the third kind are 180 bytes, so a buffer sized in characters would cut
    // the text.
    for (const char* p : {"Etiqueta ", "ñáÇ", "€“”", "Etiqueta Ñ€ç "}) {
        // Taken before the row is added, so the first row gets ID 1. The recipients are ordered by
        // ID, which makes rows[i] the data of mail i.
        const std::string id = std::to_string(rows.size() + 1);
        // The lengths must match the column widths of the table. FIJO is a CHAR column, and
        // filling it completely keeps padding blanks out of the comparison.
        rows.push_back({FullText(p, 12), FullText(p, 12), FullText(p, 60)});
        sql += "insert into T_TEXTOS values (" + id + ", _UTF8 " + Sql(rows.back()[0]) + ", _UTF8 " +
               Sql(rows.back()[1]) + ", _UTF8 " + Sql(rows.back()[2]) + ", 't" + id + "@example.com');";
    }
    // The same kind of task as SheetTask builds, with one recipient for each text row. The
    // recipient's ID is passed to the data source as its parameter, so each workbook holds a
    // single record.
    RunIsql(db, sql +
                    "delete from KX_DOC_DATOS_PARAM where COD_DOC = 'HOJATXT'; delete from KX_DOC_DATOS where COD_DOC "
                    "= 'HOJATXT'; delete from KX_DOC where CODIGO = 'HOJATXT';"
                    "insert into QV_LOTE (CODIGO) values ('LT');"
                    "insert into QV_LISTA_DEST (CODIGO, NOMBRE, SELECT_SQL) values ('LT', 'Textos', 'select ID, EMAIL "
                    "from T_TEXTOS order by ID');"
                    "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, EMAIL_ASUNTO, EMAIL_DE) values "
                    "('LT', 1, 'Textos', 'LT', 'Textos', 'ventas@example.com');"
                    "insert into QV_TAREA_DEST values ('LT', 1, 1, 'TO', null, 'EMAIL');"
                    "insert into KX_DOC (CODIGO, CONFIRMADO, COD_LOTE_QV, NRO_LIN_TAREA_QV, NOMBRE, NOMBRE_FICHERO, "
                    "NOMBRE_FICHERO_EXP, FICHERO) values ('HOJATXT', 'S', 'LT', 1, 'Textos', 'textos.xlsx', "
                    "'textos.xlsx', x'" +
                    Hex(ReadFileToString(tpl)) +
                    "');"
                    "insert into KX_DOC_DATOS values ('HOJATXT', 'DS1', 'select TEXTO, FIJO, LARGO from T_TEXTOS where "
                    "ID = :ID', null);"
                    "insert into KX_DOC_DATOS_PARAM values ('HOJATXT', 'DS1', 'ID', null, 'ID'); commit;");
    auto rec = std::make_shared<TRecording>();
    TRunOutcome run = RunBatch(db, "LT", "20240301", rec);
    EXPECT_FALSE(run.Failed) << run.FailureText;
    // Also checks that no description was stored, so a warning beside an OK result would be
    // noticed.
    EXPECT_EQ(Query(db, "select RESULTADO, DESCRIPCION from QV_RESULTADO"), (Rows{{"OK", "<null>"}}));
    const auto mails = rec->Of("email");
    // Guards the index used in the loop below, which runs over the rows and not over the mails.
    ASSERT_EQ(mails.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i][0]);
        ASSERT_EQ(mails[i].Docs.size(), 1u);
        const std::string out = dir.File("textos" + std::to_string(i) + ".xlsx");
        wbtest::WriteFile(out, mails[i].Docs[0]);
        const auto dump = wbtest::Dump(out);
        EXPECT_EQ(Cell(dump, "Textos!A1"), "Textos!A1\ts\t" + rows[i][0]);
        EXPECT_EQ(Cell(dump, "Textos!B1"), "Textos!B1\ts\t" + rows[i][1]);
        EXPECT_EQ(Cell(dump, "Textos!C1"), "Textos!C1\ts\t" + rows[i][2]);
    }
}

// The type comes from the file name, so ".ods" is enough to fail and the two stored bytes need not
// be a workbook. The failure must leave no e-mail behind and be recorded in the task's result,
// which is where the test looks for it.
TEST(SheetBatch, AnUnknownWorkbookTypeFailsTheDocumentNamingIt) {
    const std::string db = SheetRunDB();
    ResetBatchTables(db);
    RunIsql(db, SheetTask("PK", "saldo.ods"));
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LS", "20240301", rec);
    EXPECT_TRUE(rec->Of("email").empty());
    const std::string description = QueryOne(db, "select DESCRIPCION from QV_RESULTADO where NRO_LIN_TAREA = 1");
    // Looks for the message inside the description, so other text may surround it; the full
    // description is printed when it is not found.
    EXPECT_NE(description.find("No se puede averiguar el tipo de la hoja de cálculo"), std::string::npos)
        << description;
}

}  // namespace
