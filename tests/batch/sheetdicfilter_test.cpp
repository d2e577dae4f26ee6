// A spreadsheet data source on a table with a dictionary: the dictionary's
// default filter applies to what the merge writes, and the parameters from
// the document survive the reopen the filter makes.
#include <gtest/gtest.h>

#include <memory>

#include "batch/unitsheetdatos.h"
#include "tests/support/testsupport.h"
#include "tests/support/workbooktools.h"

namespace {

// The database is created on the first call and dropped when the static holder is destroyed at
// program exit. Later calls get the same name, so tables a test adds stay for whatever runs after
// it.
const std::string& DicSheetsDB() {
    struct Holder {
        std::string Name =
            testsupport::CreateFixtureDatabase("batch_sheetdic", {"dbservices_base.sql", "dictionary_dic.sql"});
        ~Holder() { testsupport::DropDatabase(Name); }
    };
    static const Holder holder;
    return holder.Name;
}

// A1 and B1 carry the same marker text, yet the merge is expected to fill them with COD_ARTICULO
// and ACTIVO in turn. The word in A3 shows how far the merge pushes down the rows under the block.
const char* kTemplate = R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
h = wb.active
h.title = 'Art'
h['A1'] = 'DS1:COD_ARTICULO;1;2;-1'; h['B1'] = 'DS1:COD_ARTICULO;1;2;-1'
h['A3'] = 'pie'
wb.save(sys.argv[1])
)PY";

TEST(SheetDictionary, DefaultFilterOfTheDictionaryLimitsTheMergedLines) {
    const std::string db = DicSheetsDB();
    // The tables are committed before their rows go in, because Firebird cannot use a table whose
    // creation is still uncommitted. MINIMO is 15, so the query alone drops A1 with its 10
    // minutes.
    testsupport::RunIsql(
        db,
        "create table KX_DOC (CODIGO varchar(20) not null primary key, PATRON varchar(60));"
        "create table KX_DOC_DATOS (COD_DOC varchar(20) not null, CODIGO varchar(20) not null, SQL_SELECT blob "
        "sub_type "
        "text, PATRON varchar(60));"
        "create table KX_DOC_DATOS_PARAM (COD_DOC varchar(20), COD_DATOS varchar(20), NOMBRE varchar(60), VALOR "
        "varchar(200), NOMBRE_CAMPO_DSET varchar(60));"
        "commit;"
        "insert into ARTICULOS (COD_ARTICULO, ACTIVO, MINUTOS) values ('A1', 'S', 10);"
        "insert into ARTICULOS (COD_ARTICULO, ACTIVO, MINUTOS) values ('A2', 'N', 20);"
        "insert into ARTICULOS (COD_ARTICULO, ACTIVO, MINUTOS) values ('B1', 'S', 30);"
        "insert into ARTICULOS (COD_ARTICULO, ACTIVO, MINUTOS) values ('B2', 'S', 40);"
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, FILTRO_POR_DEFECTO) values ('ARTICULOS', 'ACTIVO', "
        "'S');"
        "insert into KX_DOC values ('ART', null);"
        "insert into KX_DOC_DATOS values ('ART', 'DS1', 'select COD_ARTICULO, ACTIVO from ARTICULOS where MINUTOS >= "
        ":MINIMO order by COD_ARTICULO', null);"
        "insert into KX_DOC_DATOS_PARAM values ('ART', 'DS1', 'MINIMO', '15', null);"
        "commit;");

    TIBDatabase con;
    con.SetDatabaseName(db);
    con.SetLoginPrompt(false);
    con.Params().Add("user_name=" + testsupport::FbUser());
    con.Params().Add("password=" + testsupport::FbPassword());
    con.Params().Add("lc_ctype=WIN1252");
    con.Open();
    // Declared after the connection it points to, so it is destroyed first.
    TIBTransaction tr;
    tr.SetDefaultDatabase(&con);
    tr.Params().SetText("read_committed\nrec_version\nnowait");

    testsupport::TempDir dir("orvel-sheetdic");
    const std::string tpl = dir.File("art.xlsx");
    wbtest::Python(kTemplate, {tpl});
    // Kept outside the block so the merged bytes outlive the merge objects, which are gone before
    // the rollback and the close.
    std::string got;
    {
        TSheetDatos datos(&tr, "ART");
        TMemoryStream in(ReadFileToString(tpl));
        auto out = datos.Fusionar("art.xlsx", in, nullptr);
        const TStringList& filtros = datos.FindDato("DS1")->DataSource()->FiltrosCampo();
        // An assertion that stops the test here, as the next line reads the first entry.
        ASSERT_EQ(filtros.Count(), 1);
        EXPECT_EQ(filtros[0], "ACTIVO=S");
        got = out->DataString();
    }
    if (tr.InTransaction()) tr.Rollback();
    con.Close();

    const std::string path = dir.File("out.xlsx");
    wbtest::WriteFile(path, got);
    const auto dump = wbtest::Dump(path);
    // sheet!ref, type and value, without format and font.
    auto cell = [&](const std::string& ref) {
        // Cuts the dump line at its third tab: the first find and two more steps reach it, and
        // what follows is dropped. A line with fewer tabs comes back whole, and a cell absent from
        // the dump gives the empty text expected for A3.
        std::string l = wbtest::Line(dump, ref);
        size_t p = l.find('\t');
        for (int i = 0; i < 2 && p != std::string::npos; ++i) p = l.find('\t', p + 1);
        return p == std::string::npos ? l : l.substr(0, p);
    };
    // MINIMO 15 leaves A2, B1, B2; the filter drops A2 (ACTIVO 'N').
    EXPECT_EQ(cell("Art!A1"), "Art!A1\ts\tB1");
    EXPECT_EQ(cell("Art!B1"), "Art!B1\ts\tS");
    EXPECT_EQ(cell("Art!A2"), "Art!A2\ts\tB2");
    EXPECT_EQ(cell("Art!A3"), "");
    // Two merged lines take one row more than the template's one, so the word moves from row 3 to
    // row 4.
    EXPECT_EQ(cell("Art!A4"), "Art!A4\ts\tpie");
}

}  // namespace
