// The dictionary-aware query on the dictionary fixture: the dictionary loaded
// once per SQL text (or at every open when it asks), applied to the fields,
// labels from data, the commit after opening, the table name and Assign.
#include <gtest/gtest.h>

#include <string>

#include "dictionary/orvibfields.h"
#include "dictionary/orvibquery.h"
#include "tests/dictionary/dicdbtestutil.h"

namespace {

// The query is declared after the connection and so destroyed before it, while the database and
// transaction it uses still exist.
class OrvIBQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = std::make_unique<dicdb::Connection>();
        q_.SetDatabase(c_->Db.get());
        q_.SetTransaction(c_->Tr.get());
    }
    void TearDown() override {
        if (q_.Active()) q_.Close();
    }
    std::unique_ptr<dicdb::Connection> c_;
    TOrvIBQuery q_;
};

TEST_F(OrvIBQueryTest, OpenLoadsAndAppliesTheDictionaryOncePerText) {
    c_->Exec("insert into Z_DIC_TABLAS (NOMBRE, DESCRIPCION) values ('ARTICULOS', 'Artículos')");
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, ETIQUETA, POSICION) values ('ARTICULOS', 'PRECIO', "
        "'Precio', 0)");
    c_->Exec("insert into ARTICULOS (COD_ARTICULO, PRECIO) values ('A1', 2.5)");
    q_.SetSQLText("select COD_ARTICULO, DESCRIPCION, PRECIO from ARTICULOS");
    // The message counted in this trace is written at each reading of the dictionary, so its count
    // shows whether an open read it again or used what was loaded.
    testsupport::TraceCapture trace(2);
    q_.Open();
    EXPECT_EQ(q_.Fields()[0]->FieldName(), "PRECIO");
    EXPECT_EQ(q_.FieldByName("PRECIO")->DisplayLabel(), "Precio");
    EXPECT_EQ(q_.FieldByName("PRECIO")->DisplayFormat(), "#0.00##");
    EXPECT_STREQ(q_.FieldByName("DESCRIPCION")->ClassName(), "TOrvIBStringField");
    EXPECT_EQ(q_.Titulo, "Artículos");
    EXPECT_EQ(q_.TableName(), "ARTICULOS");
    EXPECT_TRUE(q_.TableNameAsignado());
    q_.Close();
    q_.Open();
    // Still one after two opens: closing does not discard the dictionary, as the SQL text is the
    // same.
    EXPECT_EQ(trace.Count("LeeDicInt..."), 1u);
    q_.Close();

    // A new text reloads; the table name filled through the property stays.
    q_.SetSQLText("select COD_ARTICULO from ARTICULOS");
    // Changing the text only marks the dictionary as not loaded; the reading itself waits for the
    // next open, where the count rises to 2.
    EXPECT_FALSE(q_.DicCargado());
    EXPECT_EQ(q_.TableName(), "ARTICULOS");
    q_.Open();
    EXPECT_EQ(trace.Count("LeeDicInt..."), 2u);
}

TEST_F(OrvIBQueryTest, TheDynamicTableIsReadAtEveryOpen) {
    // The text stays the same for both opens, so the second reading is due to the table and not to
    // a change of statement.
    q_.SetSQLText("select NRO_LINEA, V1 from TABLA_DINAMICA");
    testsupport::TraceCapture trace(2);
    q_.Open();
    q_.Close();
    q_.Open();
    EXPECT_EQ(trace.Count("LeeDicInt..."), 2u);
}

TEST_F(OrvIBQueryTest, LabelsFromData) {
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, CAMPO_ETIQUETA) values ('ARTICULOS', 'PRECIO', "
        "'DESCRIPCION')");
    // NO_ESTA is not a column of the result, so this field must keep its fixed label instead of
    // failing.
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, CAMPO_ETIQUETA, ETIQUETA) values ('ARTICULOS', "
        "'MINUTOS', 'NO_ESTA', 'Minutos')");
    q_.SetSQLText("select DESCRIPCION, PRECIO, MINUTOS from ARTICULOS where COD_ARTICULO = 'A1'");
    q_.Open();  // empty result: nothing changes
    EXPECT_EQ(q_.FieldByName("PRECIO")->DisplayLabel(), "PRECIO");
    // The check stays pending because there was no row to take a label from, and the next open
    // tries again.
    EXPECT_TRUE(q_.ComprobarEtiqueta);
    q_.Close();
    c_->Exec("insert into ARTICULOS (COD_ARTICULO, DESCRIPCION) values ('A1', 'Precio 2025')");
    q_.Open();
    EXPECT_EQ(q_.FieldByName("PRECIO")->DisplayLabel(), "Precio 2025");
    EXPECT_EQ(q_.FieldByName("MINUTOS")->DisplayLabel(), "Minutos");
    // Once a row has supplied the labels the check is finished, even though one source column was
    // missing.
    EXPECT_FALSE(q_.ComprobarEtiqueta);
}

TEST_F(OrvIBQueryTest, CommitAfterOpening) {
    c_->Exec("insert into STOCK (COD_ARTICULO, CANTIDAD) values ('C1', 1)");
    q_.SetSQLText("select COD_ARTICULO from STOCK");
    // With the setting off, opening must leave the row inserted above in its transaction, so
    // another connection counts 0.
    q_.CommitAlAbrir = false;
    q_.Open();
    q_.Close();
    {
        dicdb::Connection other(dicdb::DictionaryDatabase(), false);
        EXPECT_EQ(other.Value("select count(*) from STOCK where COD_ARTICULO = 'C1'"), "0");
    }
    q_.CommitAlAbrir = true;
    q_.Open();
    // Connected after the second open, so that its transaction begins after the commit and can see
    // the row.
    dicdb::Connection other(dicdb::DictionaryDatabase(), false);
    EXPECT_EQ(other.Value("select count(*) from STOCK where COD_ARTICULO = 'C1'"), "1");
    q_.Close();
    // The row was committed by the open, so it has to be removed and that removal committed for
    // the tests that follow.
    c_->Exec("delete from STOCK");
    c_->Tr->CommitRetaining();
}

TEST_F(OrvIBQueryTest, AssignFromAPlainQueryKeepsTheAdditions) {
    q_.SetCondicionCampo("X");
    q_.Titulo = "T";
    q_.CommitAlAbrir = false;
    q_.SetTableName("ARTICULOS");
    TIBQuery plain;
    plain.SetSQLText("select 1 from rdb$database");
    // A plain query has only the statement to give. The table name, title, condition and commit
    // setting are kept, not reset to defaults.
    q_.Assign(plain);
    EXPECT_EQ(Trim(q_.SQL().Text()), "select 1 from rdb$database");
    EXPECT_EQ(q_.CondicionCampo(), "X");
    EXPECT_EQ(q_.Titulo, "T");
    EXPECT_FALSE(q_.CommitAlAbrir);
    EXPECT_EQ(q_.TableName(), "ARTICULOS");
    TOrvIBQuery other;
    other.SetTableName("STOCK");
    other.Titulo = "S";
    // A source of the same class brings its additions too. Its commit setting was never touched,
    // so the true found below is its default replacing the false set here.
    q_.Assign(other);
    EXPECT_EQ(q_.TableName(), "STOCK");
    EXPECT_EQ(q_.Titulo, "S");
    EXPECT_TRUE(q_.CommitAlAbrir);
}

TEST_F(OrvIBQueryTest, DefaultFilterOfAField) {
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, FILTRO_POR_DEFECTO) values ('ARTICULOS', 'ACTIVO', "
        "'S')");
    q_.SetSQLText("select COD_ARTICULO, ACTIVO from ARTICULOS");
    // Before the first open no dictionary is loaded, and the answer is empty, not an error.
    EXPECT_EQ(q_.GetFiltroPorDefecto("ACTIVO"), "");
    q_.Open();
    EXPECT_EQ(q_.GetFiltroPorDefecto("ACTIVO"), "S");
    // A field without a filter and a name that is in no column also give an empty text, so callers
    // need not check first.
    EXPECT_EQ(q_.GetFiltroPorDefecto("COD_ARTICULO"), "");
    EXPECT_EQ(q_.GetFiltroPorDefecto("NADA"), "");
}

}  // namespace
