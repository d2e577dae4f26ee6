// The dictionary-aware dataset on the dictionary fixture: key generation
// (generator and key procedure named after the table, line numbers), the
// commits it makes or delays, protection by condition, the row colour and
// new records initialised from the dictionary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary/orvibdataset.h"
#include "dictionary/orvkeygen.h"
#include "tests/dictionary/dicdbtestutil.h"

namespace {

// Each column is a parameter, so the number that Insert puts into LINEA can travel to the row
// through its field.
const char* const kInsertLine =
    "insert into PEDIDOS_LIN (SERIE, NUMERO, LINEA, TEXTO) values (:SERIE, :NUMERO, :LINEA, :TEXTO)";

// The dataset is a plain member declared after the connection, so it is destroyed first, while the
// database and transaction it points to still exist.
class OrvIBDataSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = std::make_unique<dicdb::Connection>();
        ds_.SetDatabase(c_->Db.get());
        ds_.SetTransaction(c_->Tr.get());
    }
    void TearDown() override {
        if (ds_.Active()) {
            // Many tests stop inside an insertion, above all when a check fails; the pending
            // record is dropped before the dataset closes.
            ds_.Cancel();
            ds_.Close();
        }
    }
    // Each entry is a complete SQL value tuple. The rows go into the connection's open transaction
    // and stay uncommitted until the dataset or the test commits.
    void Lines(const std::vector<std::string>& rows) {
        for (const std::string& r : rows) c_->Exec("insert into PEDIDOS_LIN (SERIE, NUMERO, LINEA, TEXTO) values " + r);
    }
    // Reads through a second connection, opened anew for each call, so it sees committed work
    // only. A count of 0 for rows just inserted means that the test's transaction still holds
    // them.
    std::string Visible(const std::string& sql) {
        dicdb::Connection other(dicdb::DictionaryDatabase(), false);
        return other.Value(sql);
    }
    std::unique_ptr<dicdb::Connection> c_;
    TOrvIBDataSet ds_;
};

TEST(KeyNames, ViewPrefixAndSuffixAreDropped) {
    struct Case {
        const char* Table;
        const char* Part;
    };
    // At most one marker is removed and the prefix is tried first, so VW_ART_VW keeps its suffix.
    // The underscore belongs to the marker: VW alone stays as it is.
    const Case cases[] = {{"VW_ARTICULO", "ARTICULO"},
                          {"vw_ARTICULO", "ARTICULO"},
                          {"ARTICULO_VW", "ARTICULO"},
                          {"ARTICULO_vw", "ARTICULO"},
                          {"VW_ART_VW", "ART_VW"},
                          {"ARTICULO", "ARTICULO"},
                          {"VW", "VW"}};
    for (const Case& k : cases) EXPECT_EQ(KeyTablePart(k.Table), k.Part) << k.Table;
}

TEST_F(OrvIBDataSetTest, GeneratorNamedAfterTheViewsTable) {
    for (const char* table : {"VW_ARTICULO", "ARTICULO_VW"}) {
        ds_.SetSelectSQLText("select COD_ARTICULO from ARTICULOS");
        ds_.SetInsertSQLText("insert into ARTICULOS (COD_ARTICULO) values (:COD_ARTICULO)");
        // The name is given explicitly because the SELECT reads ARTICULOS, while the generator's
        // name must come from the view's name without its marker.
        ds_.SetTableName(table);
        ds_.CampoInc = "LINEA";
        ds_.IncGenerador = true;
        ds_.Open();
        ds_.Insert();
        EXPECT_EQ(ds_.NombreGenerador(), "GEN_ARTICULO_LINEA");
        const int64_t first = StrToInt64(ds_.CampoIncValor());
        // Only a lower bound is checked, as the generator has moved on by the second pass of the
        // loop.
        EXPECT_GT(first, 700);
        ds_.Cancel();
        ds_.Insert();
        // Cancelling does not give a number back, since generators work outside transactions: if
        // the first insertion got 701, the next gets 702.
        EXPECT_EQ(StrToInt64(ds_.CampoIncValor()), first + 1);
        ds_.Cancel();
        ds_.Close();
    }
}

TEST_F(OrvIBDataSetTest, AMissingGeneratorFailsTheInsertOnce) {
    ds_.SetSelectSQLText("select COD_ARTICULO from ARTICULOS");
    ds_.SetInsertSQLText("insert into ARTICULOS (COD_ARTICULO) values (:COD_ARTICULO)");
    ds_.SetTableName("NADA");
    ds_.CampoInc = "LINEA";
    ds_.IncGenerador = true;
    ds_.Open();
    try {
        ds_.Insert();
        // Reached only if Insert did not raise.
        ADD_FAILURE() << "inserted";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "No se ha encontrado ningún generador para la tabla NADA.");
    }
    // The failed insertion must not leave a half-open record behind.
    EXPECT_EQ(ds_.State(), dsBrowse);
    // The error comes once. The second attempt goes through without a number, so the user can
    // still enter the key by hand.
    EXPECT_NO_THROW(ds_.Insert());
    EXPECT_EQ(ds_.CampoIncValor(), "");
}

TEST_F(OrvIBDataSetTest, KeyProcedureGetsTheKeyValues) {
    Lines({"('A', 7, 3, 'x')"});
    ds_.SetSelectSQLText("select SERIE, NUMERO, LINEA, TEXTO from PEDIDOS_LIN");
    ds_.SetInsertSQLText(kInsertLine);
    ds_.Open();
    ASSERT_EQ(ds_.TableName(), "PEDIDOS_LIN");
    ASSERT_EQ(ds_.CampoInc, "LINEA");  // a NUM domain
    // Set after opening, because applying the dictionary can turn it on. With it on, Insert would
    // post at once and there would be no pending record to inspect or cancel.
    ds_.ClaveAuto = false;
    ds_.Insert();
    EXPECT_EQ(ds_.NombreGenerador(), "GEN_PEDIDOS_LIN");
    EXPECT_EQ(ds_.CampoIncValor(), "7001");  // the last key goes as NULL
    EXPECT_EQ(ds_.FieldByName("LINEA")->AsInteger(), 7001);
    ds_.Cancel();
    // A manual insertion also hands over the current row's LINEA: with 3 passed in place of NULL,
    // the procedure's answer moves from 7001 to 7004.
    ds_.InsercionManual = true;
    ds_.Insert();
    EXPECT_EQ(ds_.CampoIncValor(), "7004");
    ds_.Cancel();
    // The flag serves a single insertion and is cleared by it, so the next one is numbered
    // normally unless it is set again.
    EXPECT_FALSE(ds_.InsercionManual);
}

TEST_F(OrvIBDataSetTest, LineNumbers) {
    struct Case {
        std::vector<std::string> Rows;  // in TEXTO order; the last is current
        bool Manual;
        const char* Number;
    };
    const Case cases[] = {
        {{"('A', 1, 20000, 'a')", "('A', 1, 30000, 'b')"}, true, "25000"},
        {{}, true, "10000"},
        {{"('A', 1, 0, 'a')"}, true, "10000"},
        {{"('A', 1, 4, 'a')", "('A', 1, 3, 'b')"}, true, "4"},
        {{"('A', 1, 40000, 'a')"}, false, "50000"},
    };
    for (const Case& k : cases) {
        c_->Exec("delete from PEDIDOS_LIN");
        Lines(k.Rows);
        // A table without generator or key procedure of its name.
        ds_.SetSelectSQLText("select SERIE, NUMERO, LINEA, TEXTO from PEDIDOS_LIN order by TEXTO");
        ds_.SetInsertSQLText(kInsertLine);
        ds_.SetTableName("OTRA");
        ds_.CampoInc = "LINEA";
        ds_.Open();
        ds_.ClaveAuto = false;
        // Puts the cursor on the row that a manual insertion is numbered against. ClaveAuto is
        // already off, so the number can be read before the record is cancelled.
        ds_.Last();
        ds_.InsercionManual = k.Manual;
        ds_.Insert();
        // An empty name shows that the number comes from counting lines and not from a generator
        // or procedure.
        EXPECT_EQ(ds_.NombreGenerador(), "");
        EXPECT_EQ(ds_.CampoIncValor(), k.Number) << k.Rows.size();
        ds_.Cancel();
        ds_.Close();
    }
}

TEST_F(OrvIBDataSetTest, DelayCommitLeavesScrollsInsertsAndDeletesUncommitted) {
    Lines({"('A', 1, 1, 'a')", "('A', 1, 2, 'b')"});
    ds_.SetSelectSQLText("select SERIE, NUMERO, LINEA, TEXTO from PEDIDOS_LIN order by LINEA");
    ds_.SetDeleteSQLText("delete from PEDIDOS_LIN where SERIE = :SERIE and NUMERO = :NUMERO and LINEA = :LINEA");
    ds_.SetInsertSQLText(
        "insert into PEDIDOS_LIN (SERIE, NUMERO, LINEA, TEXTO) values (:SERIE, :NUMERO, :LINEA, :TEXTO)");
    ds_.DelayCommit = true;
    ds_.Open();  // opening never commits
    ds_.Next();
    // The parameters take the current row's values, so after Next this removes LINEA 2. The other
    // connection still counts 0, because neither the scroll nor the deletion has committed the two
    // inserted rows.
    ds_.Delete();
    EXPECT_EQ(Visible("select count(*) from PEDIDOS_LIN"), "0");
    // A post still commits.
    ds_.ClaveAuto = false;
    // Without a numbered field, Insert leaves LINEA alone and the 9 set below is the value that
    // gets posted.
    ds_.CampoInc.clear();
    ds_.Insert();
    ds_.FieldByName("SERIE")->SetAsString("B");
    ds_.FieldByName("NUMERO")->SetAsInteger(2);
    ds_.FieldByName("LINEA")->SetAsInteger(9);
    ds_.Post();
    // The commit covers the whole transaction, not just the posted row: two rows inserted, one
    // deleted and one posted make 2.
    EXPECT_EQ(Visible("select count(*) from PEDIDOS_LIN"), "2");
    ds_.DelayCommit = false;
    c_->Exec("insert into PEDIDOS_LIN (SERIE, NUMERO, LINEA) values ('C', 3, 1)");
    // With the delay off, a scroll commits whatever is pending, here the row inserted directly on
    // the connection, which brings the count to 3.
    ds_.First();
    EXPECT_EQ(Visible("select count(*) from PEDIDOS_LIN"), "3");
    ds_.Close();
    // The rows were really committed, so dropping the connection would not undo them; they have to
    // be deleted and that deletion committed too.
    c_->Exec("delete from PEDIDOS_LIN");
    c_->Tr->CommitRetaining();
}

TEST_F(OrvIBDataSetTest, ProtectionByConditionAndTheRowColour) {
    Lines({"('A', 1, 1, 'a')", "('B', 1, 2, 'b')"});
    c_->Exec("insert into Z_CAMPOS_PROTEGIDOS values ('PEDIDOS_LIN', 'TEXTO', 'SYSDBA', 'S', 'N', 'SERIE = ''B''')");
    // This condition is incomplete on purpose. Its evaluation fails, which must end up in the
    // trace and must not stop the dataset from opening or protecting other fields.
    c_->Exec("insert into Z_CAMPOS_PROTEGIDOS values ('PEDIDOS_LIN', 'NUMERO', 'SYSDBA', 'S', 'N', 'SERIE = ')");
    // The colour comes from the column named ORV$COLOR in the result, so the SELECT itself decides
    // it row by row.
    ds_.SetSelectSQLText(
        "select SERIE, NUMERO, LINEA, TEXTO, iif(SERIE = 'A', cast('rojo' as varchar(10)), cast('verde' as "
        "varchar(10))) as \"ORV$COLOR\" from PEDIDOS_LIN "
        "order by LINEA");
    std::vector<std::string> colours;
    ds_.OnColorChange = [&](const std::string& c) { colours.push_back(c); };
    // Created before opening, since the failing condition is evaluated as soon as there is a
    // current row.
    testsupport::TraceCapture trace(5);
    ds_.Open();
    EXPECT_EQ(ds_.ColorActual(), "rojo");
    EXPECT_FALSE(ds_.FieldByName("TEXTO")->ReadOnly());
    ds_.Next();
    EXPECT_TRUE(ds_.FieldByName("TEXTO")->ReadOnly());
    EXPECT_EQ(ds_.ColorActual(), "verde");
    ds_.First();
    // Protection is worked out again on each move, so going back to the row with SERIE A unlocks
    // the field that row B had locked.
    EXPECT_FALSE(ds_.FieldByName("TEXTO")->ReadOnly());
    EXPECT_EQ(colours, (std::vector<std::string>{"rojo", "verde", "rojo"}));
    EXPECT_TRUE(trace.Contains("Error al proteger un campo: "));
    ds_.Close();
    // A result without the colour column must give an empty colour, not the last one shown.
    ds_.SetSelectSQLText("select SERIE from PEDIDOS_LIN");
    ds_.Open();
    EXPECT_EQ(ds_.ColorActual(), "");
}

TEST_F(OrvIBDataSetTest, APostCausedByAFieldWithoutRefreshIsNotReadBack) {
    c_->Exec("insert into STOCK (COD_ARTICULO, CANTIDAD, DESCRIPCION) values ('S1', 1, 'x')");
    ds_.SetSelectSQLText("select COD_ARTICULO, CANTIDAD, DESCRIPCION from STOCK");
    // OLD_ parameters carry the value the record had before editing, so the row is still found if
    // its key changes.
    ds_.SetModifySQLText("update STOCK set DESCRIPCION = :DESCRIPCION where COD_ARTICULO = :OLD_COD_ARTICULO");
    ds_.SetRefreshSQLText("select COD_ARTICULO, CANTIDAD, DESCRIPCION from STOCK where COD_ARTICULO = :COD_ARTICULO");
    ds_.Open();
    struct Case {
        const char* Causante;
        const char* Shown;
    };
    // The database hands back ABC for a posted abc, so the text shown tells whether the row was
    // read again. The third case repeats the first to prove that skipping the reading does not
    // last beyond one post.
    const Case cases[] = {{"", "ABC"}, {"DESCRIPCION", "abc"}, {"", "ABC"}};
    for (const Case& k : cases) {
        ds_.Edit();
        ds_.FieldByName("DESCRIPCION")->SetAsString("abc");
        ds_.CampoCausante = k.Causante;
        ds_.Post();
        EXPECT_EQ(ds_.FieldByName("DESCRIPCION")->AsString(), k.Shown) << k.Causante;
        // Post clears the name, so each later edit has to state its cause anew.
        EXPECT_EQ(ds_.CampoCausante, "");
    }
    ds_.Close();
    c_->Exec("delete from STOCK");
    c_->Tr->CommitRetaining();
}

TEST_F(OrvIBDataSetTest, NewRecordsTakeTheDictionaryDefaultsAndPostAtOnce) {
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, VALOR_DEFECTO) values ('PEDIDOS_LIN', 'TEXTO', "
        "'nuevo')");
    // Defaults for the leading key fields matter for the numbering: SERIE Z and NUMERO 5 must be
    // in the record before the key procedure is called, which then yields 5001.
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, VALOR_DEFECTO) values ('PEDIDOS_LIN', 'SERIE', 'Z')");
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, VALOR_DEFECTO) values ('PEDIDOS_LIN', 'NUMERO', '5')");
    Lines({"('Z', 5, 1, 'a')"});
    ds_.SetSelectSQLText("select SERIE, NUMERO, LINEA, TEXTO from PEDIDOS_LIN");
    ds_.SetInsertSQLText(
        "insert into PEDIDOS_LIN (SERIE, NUMERO, LINEA, TEXTO) values (:SERIE, :NUMERO, :LINEA, :TEXTO)");
    ds_.SetModifySQLText(
        "update PEDIDOS_LIN set TEXTO = :TEXTO where SERIE = :OLD_SERIE and NUMERO = :OLD_NUMERO "
        "and LINEA = :OLD_LINEA");
    ds_.SetRefreshSQLText(
        "select SERIE, NUMERO, LINEA, TEXTO from PEDIDOS_LIN where SERIE = :SERIE and NUMERO = "
        ":NUMERO and LINEA = :LINEA");
    ds_.Open();
    EXPECT_TRUE(ds_.ClaveAuto);
    ds_.Insert();  // the key procedure numbers it, ClaveAuto posts it at once
    EXPECT_EQ(ds_.State(), dsBrowse);
    // Read from another connection, this proves that the record was committed as well as posted.
    // The line inserted at the start has LINEA 1 and is left out by the condition.
    EXPECT_EQ(Visible("select TEXTO || '|' || SERIE || '|' || LINEA from PEDIDOS_LIN where LINEA <> 1"),
              "nuevo|Z|5001");
    c_->Exec("delete from PEDIDOS_LIN");
    c_->Tr->CommitRetaining();
}

}  // namespace
