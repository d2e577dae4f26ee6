// The dictionary applied to a dataset and its fields on the dictionary
// fixture: literal defaults folded into the INSERT statement, the foreign key
// a field ends, settings by published name, decimals and field order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary/orvdicapply.h"
#include "dictionary/orvibfields.h"
#include "dictionary/orvpublished.h"
#include "fbclient/ibquery.h"
#include "foundation/orvutils.h"
#include "tests/dictionary/dicdbtestutil.h"
#include "tests/dictionary/dictestdataset.h"

namespace {

using dicdb::TestDicDataSet;

// Each test starts on a connection of its own and builds its dataset through Make or Open, so ds_
// is null until one of them has run.
class DicApplyTest : public ::testing::Test {
protected:
    void SetUp() override { c_ = std::make_unique<dicdb::Connection>(); }
    // Variables() is reached without any fixture object, so an entry such as MIN_ESCALA would
    // still be there for the next test if it were not cleared here. The null check covers a test
    // that stops before its dataset is made.
    void TearDown() override {
        if (ds_ && ds_->Active()) ds_->Close();
        Variables().Clear();
    }
    // Replaces the dataset of an earlier call, so a reference returned before is dead after the
    // next Make or Open. An empty insert text leaves the INSERT statement unset instead of setting
    // it to an empty one.
    TestDicDataSet& Make(const std::string& select, const std::string& insert = "") {
        ds_ = std::make_unique<TestDicDataSet>();
        ds_->SetDatabase(c_->Db.get());
        ds_->SetTransaction(c_->Tr.get());
        ds_->SetSelectSQLText(select);
        if (!insert.empty()) ds_->SetInsertSQLText(insert);
        return *ds_;
    }
    // Loads, opens and applies as the datasets do.
    TestDicDataSet& Open(const std::string& select, const std::string& insert = "") {
        // The order matters: the dictionary is read before the dataset opens, its settings are
        // applied once the open dataset has its fields, and the fields are sorted last, when their
        // positions are known.
        TestDicDataSet& ds = Make(select, insert);
        CargaDicDataSet(&ds);
        ds.Open();
        AplicaDiccionario(&ds);
        OrdenaCamposDic(&ds);
        return ds;
    }
    // Lists the names by field index, the order that OrdenaCamposDic changes, not the order of the
    // SELECT.
    std::vector<std::string> FieldOrder() {
        std::vector<std::string> out;
        for (int i = 0; i < ds_->FieldCount(); ++i) out.push_back(ds_->Fields()[i]->FieldName());
        return out;
    }

    // Declared before ds_ so that it is destroyed after it: the dataset holds raw pointers to this
    // connection's database and transaction.
    std::unique_ptr<dicdb::Connection> c_;
    std::unique_ptr<TestDicDataSet> ds_;
};

TEST_F(DicApplyTest, InsertaValDefFoldsLiteralDefaultsIntoTheStatement) {
    struct Case {
        const char* Insert;
        const char* Field;
        const char* Default;
        bool Result;
        const char* After;  // "" = unchanged
    };
    // The result is false only where the INSERT takes the field as a parameter, because the
    // default must then come through the field's value. A literal is appended as a quoted column
    // value, with inner quotes doubled: O'Brien becomes 'O''Brien'. A field the statement already
    // fills with 'S' is left alone, and its name is matched without case. A default with a colon,
    // an UPDATE and an empty statement give true and change nothing.
    const Case cases[] = {
        {"insert into ARTICULOS (COD_ARTICULO, DESCRIPCION) values (:COD_ARTICULO, :DESCRIPCION)", "ACTIVO", "N", true,
         "INSERT INTO ARTICULOS(COD_ARTICULO, DESCRIPCION, ACTIVO) VALUES (:COD_ARTICULO, :DESCRIPCION, 'N')"},
        {"insert into ARTICULOS (COD_ARTICULO, ACTIVO) values (:COD_ARTICULO, :ACTIVO)", "ACTIVO", "N", false, ""},
        {"insert into ARTICULOS (COD_ARTICULO, ACTIVO) values (:COD_ARTICULO, 'S')", "activo", "N", true, ""},
        {"insert into ARTICULOS (COD_ARTICULO) values (:COD_ARTICULO)", "DESCRIPCION", "O'Brien", true,
         "INSERT INTO ARTICULOS(COD_ARTICULO, DESCRIPCION) VALUES (:COD_ARTICULO, 'O''Brien')"},
        {"insert into ARTICULOS (COD_ARTICULO) values (:COD_ARTICULO)", "DESCRIPCION", "A:P_DEFECTO_DESC", true, ""},
        {"update ARTICULOS set ACTIVO = :ACTIVO where COD_ARTICULO = :COD_ARTICULO", "ACTIVO", "N", true, ""},
        {"", "ACTIVO", "N", true, ""},
    };
    for (const Case& k : cases) {
        TestDicDataSet& ds = Make("select * from ARTICULOS", k.Insert);
        // Kept because the rows with an empty After compare the statement with itself. Both sides
        // are trimmed, so a line break at the end of the list's text does not count as a change.
        const std::string before = ds.InsertSQL().Text();
        EXPECT_EQ(InsertaValDef(&ds, k.Field, k.Default), k.Result) << k.Insert;
        EXPECT_EQ(Trim(ds.InsertSQL().Text()), *k.After ? std::string(k.After) : Trim(before)) << k.Insert;
    }
    // A plain query, which has no INSERT statement to fold into, is accepted too and gives true.
    TIBQuery plain;
    EXPECT_TRUE(InsertaValDef(&plain, "ACTIVO", "N"));
}

TEST_F(DicApplyTest, ALiteralDefaultLeavesTheDictionaryWhenItGoesIntoTheStatement) {
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, VALOR_DEFECTO) values ('ARTICULOS', 'ACTIVO', 'N')");
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, VALOR_DEFECTO) values ('ARTICULOS', 'DESCRIPCION', "
        "'x')");
    // The INSERT names DESCRIPCION as a parameter but leaves ACTIVO out, so the two defaults part
    // ways: 'N' is written into the statement, while 'x' has to wait for the field of a new
    // record.
    TestDicDataSet& ds = Open("select COD_ARTICULO, DESCRIPCION, ACTIVO from ARTICULOS",
                              "insert into ARTICULOS (COD_ARTICULO, DESCRIPCION) values (:COD_ARTICULO, :DESCRIPCION)");
    EXPECT_EQ(ds.TableName, "ARTICULOS");
    auto* dic = dynamic_cast<TDicInterno*>(ds.DicInterno());
    ASSERT_NE(dic, nullptr);
    // Emptied once folded, so the value has one source, the statement. DESCRIPCION keeps its
    // default in the dictionary, and from there it reaches the field's ValorPorDefecto.
    EXPECT_TRUE(dic->BuscaCampo("ACTIVO")->ValDefecto.empty());
    EXPECT_EQ(dic->BuscaCampo("DESCRIPCION")->ValDefecto, "x");
    EXPECT_NE(ds.InsertSQL().Text().find("'N'"), std::string::npos);
    EXPECT_EQ(GetPublishedText(ds.FieldByName("DESCRIPCION"), "ValorPorDefecto"), "x");
    EXPECT_EQ(ds.PrimaryKeyFields.Count(), 1);
}

TEST_F(DicApplyTest, BuscaRelCampoOnATwoColumnKey) {
    TestDicDataSet& ds = Make("select * from ARTICULOS");
    // Set by hand because Make loads no dictionary, which would otherwise fill in the table whose
    // relations are read.
    ds.TableName = "ARTICULOS";
    LeeRelaciones(&ds);
    ASSERT_EQ(ds.rels.Count(), 2);
    EXPECT_FALSE(ds.rels.GetRel(0)->Muestra);
    EXPECT_TRUE(ds.rels.GetRel(1)->Muestra);
    std::string table, relBefore, ownBefore, rel;
    // Asked for the last column of a two-column key, the function returns the referenced table,
    // the column's name there, and the key columns that come before it on both sides, here
    // COD_FAMILIA twice.
    ASSERT_TRUE(BuscaRelCampo(&ds, "COD_SUBFAM", table, relBefore, ownBefore, rel));
    EXPECT_EQ(table, "FAMILIAS");
    EXPECT_EQ(rel, "COD_SUBFAM");
    EXPECT_EQ(relBefore, "COD_FAMILIA");
    EXPECT_EQ(ownBefore, "COD_FAMILIA");
    // COD_FAMILIA only begins the key, so no relation ends in it. The variable still holds
    // FAMILIAS from the call above, so finding it empty proves that a failed search clears it.
    EXPECT_FALSE(BuscaRelCampo(&ds, "COD_FAMILIA", table, relBefore, ownBefore, rel));
    EXPECT_TRUE(table.empty());
}

TEST_F(DicApplyTest, DecimalsFollowScaleMinScaleAndTheProgramVariable) {
    struct Case {
        const char* MinDigits;  // z_dic_campos.min_nro_digitos, "null" for none
        const char* MinEscala;  // program variable
        const char* Format;
    };
    // The zeros after the point are the decimals shown at least, and the # signs fill up to four
    // places. With nothing set there are two zeros. A field's own minimum wins over the variable:
    // 0 against 3 gives no zeros at all. A variable that is not a number, such as x, falls back to
    // two.
    const Case cases[] = {{"null", "", "#0.00##"},
                          {"3", "", "#0.000#"},
                          {"null", "1", "#0.0###"},
                          {"null", "x", "#0.00##"},
                          {"0", "3", "#0.####"}};
    for (const Case& k : cases) {
        // Removes the row of the previous pass, which would otherwise stand beside the new one for
        // the same field.
        c_->Exec("delete from Z_DIC_CAMPOS");
        // MinDigits is joined to the statement unquoted, so the text null becomes an SQL NULL.
        c_->Exec(std::string("insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, MIN_NRO_DIGITOS) values "
                             "('ARTICULOS', 'PRECIO', ") +
                 k.MinDigits + ")");
        Variables().Clear();
        // For an empty MinEscala the variable is not added at all, so these rows test a missing
        // variable and not an empty value.
        if (*k.MinEscala) Variables().Add(std::string("MIN_ESCALA=") + k.MinEscala);
        Open("select COD_ARTICULO, PRECIO from ARTICULOS");
        EXPECT_EQ(ds_->FieldByName("PRECIO")->DisplayFormat(), k.Format) << k.MinDigits << " " << k.MinEscala;
        ds_->Close();
    }
}

TEST_F(DicApplyTest, FieldOrderForPositionsTwoZeroAndNone) {
    c_->Exec("insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, POSICION) values ('ARTICULOS', 'CLAVE', 2)");
    c_->Exec("insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, POSICION) values ('ARTICULOS', 'PRECIO', 0)");
    c_->Exec("insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, POSICION) values ('ARTICULOS', 'DESCRIPCION', -1)");
    Open("select COD_ARTICULO, DESCRIPCION, CLAVE, PRECIO from ARTICULOS");
    // Positions count from zero. PRECIO moves to index 0 and CLAVE to index 2; DESCRIPCION with -1
    // is treated like COD_ARTICULO, which has no row, and both fill the remaining places in SELECT
    // order.
    EXPECT_EQ(FieldOrder(), (std::vector<std::string>{"PRECIO", "COD_ARTICULO", "CLAVE", "DESCRIPCION"}));
}

TEST_F(DicApplyTest, SettingsReachTheDatasetAndItsFields) {
    c_->Exec("insert into Z_DIC_TABLAS (NOMBRE, DESCRIPCION, GRAN_TABLA) values ('PEDIDOS_LIN', 'Líneas', 'S')");
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, ETIQUETA, ANCHURA, SOLO_LECTURA, CAMPO_ETIQUETA) values "
        "('PEDIDOS_LIN', 'TEXTO', 'Texto', 0, 'N', 'SERIE')");
    // The doubled quotes are SQL escaping; the stored condition is SERIE = 'B', as checked further
    // down.
    c_->Exec("insert into Z_CAMPOS_PROTEGIDOS values ('PEDIDOS_LIN', 'TEXTO', 'SYSDBA', 'S', 'N', 'SERIE = ''B''')");
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, ANCHURA, VISIBLE) values ('PEDIDOS_LIN', 'NUMERO', 40, "
        "'S')");
    TestDicDataSet& ds = Open("select SERIE, NUMERO, LINEA, TEXTO from PEDIDOS_LIN");
    EXPECT_EQ(ds.Titulo, "Líneas");
    EXPECT_TRUE(ds.GranTabla);
    // TEXTO takes its label from the data of SERIE, so the dataset has to remember that labels are
    // still to be looked up.
    EXPECT_TRUE(ds.ComprobarEtiqueta);
    // LINEA has a NUM domain: the numbered field.
    EXPECT_EQ(ds.CampoInc, "LINEA");
    EXPECT_TRUE(ds.ClaveAuto);
    EXPECT_FALSE(ds.generated);
    TField* texto = ds.FieldByName("TEXTO");
    EXPECT_EQ(texto->DisplayLabel(), "Texto");
    EXPECT_EQ(texto->DisplayWidth(), 30);  // 40 characters limited, no width of its own
    EXPECT_FALSE(texto->ReadOnly());
    // The condition is the list's text and the protected field its attached object, which lets one
    // pass over the list test and lock fields.
    ASSERT_EQ(ds.protections.Count(), 1);
    EXPECT_EQ(ds.protections[0], "SERIE = 'B'");
    EXPECT_EQ(ds.protections.Objects(0).get(), texto);
    EXPECT_FALSE(ds.FieldByName("NUMERO")->Visible());
    // A width given in the dictionary is kept whole, even above 30, whereas the 0 of TEXTO counts
    // as no width.
    EXPECT_EQ(ds.FieldByName("NUMERO")->DisplayWidth(), 40);
    // Key fields before the last are posted late.
    EXPECT_TRUE(GetPublishedBool(ds.FieldByName("SERIE"), "DelayPost"));
    EXPECT_TRUE(GetPublishedBool(ds.FieldByName("NUMERO"), "DelayPost"));
    EXPECT_FALSE(GetPublishedBool(ds.FieldByName("LINEA"), "DelayPost"));
    // Applying again: CampoInc stood before, so its field is hidden now.
    AplicaDiccionario(&ds);
    EXPECT_FALSE(ds.FieldByName("LINEA")->Visible());
}

TEST_F(DicApplyTest, DatasetDelayPostMarksEveryFieldThatHasIt) {
    // Make is used here in place of Open because DelayPost has to be set on the dataset before the
    // dictionary is loaded and applied.
    TestDicDataSet& ds = Make("select COD_ARTICULO, DESCRIPCION, MINUTOS, FECHA, PRECIO from ARTICULOS");
    ds.DelayPost = true;
    CargaDicDataSet(&ds);
    ds.Open();
    AplicaDiccionario(&ds);
    for (const char* name : {"COD_ARTICULO", "DESCRIPCION", "MINUTOS", "FECHA"})
        EXPECT_TRUE(GetPublishedBool(ds.FieldByName(name), "DelayPost")) << name;
    // The property is absent from this field's class, which is not the same as being false, so the
    // dataset's setting has to pass over the field without an error.
    EXPECT_FALSE(HasPublishedProp(ds.FieldByName("PRECIO"), "DelayPost"));
}

}  // namespace
