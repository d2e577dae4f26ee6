// New-record initialisation on the dictionary fixture: literal and computed
// defaults, the generated statement kept in the field, statement parameters,
// the given line number and the last-value mode through UT_GEN_NRO_LINEA.
#include <gtest/gtest.h>

#include <string>

#include "dictionary/inicregistro.h"
#include "tests/dictionary/dicdbtestutil.h"
#include "tests/dictionary/dictestdataset.h"

namespace {

using dicdb::TestDicDataSet;

// Fixture for InicRegistro on a live dataset. A test opens one through Open, overrides field
// defaults after the dictionary has been applied, puts the dataset in insert state and calls
// InicRegistro with false for the new record or true for the posting stage. The dataset is
// declared after the connection, so it is destroyed first, while its database and transaction
// still exist.
class InicRegistroTest : public ::testing::Test {
protected:
    void SetUp() override { c_ = std::make_unique<dicdb::Connection>(); }
    // A test that stops halfway can leave the dataset in insert state, so the pending record is
    // cancelled before the dataset is closed. The pointer is still null when a test never reached
    // Open.
    void TearDown() override {
        if (ds_ && ds_->Active()) {
            if (ds_->State() == dsInsert) ds_->Cancel();
            ds_->Close();
        }
    }
    // The INSERT statement names a single column, COD_ARTICULO for ARTICULOS and TEXTO for any
    // other table, so another table needs a TEXTO column. Settings are loaded before the dataset
    // opens and applied to the fields after it; defaults that a test sets afterwards therefore
    // cannot be overwritten by the dictionary.
    TestDicDataSet& Open(const std::string& table, const std::string& select) {
        ds_ = std::make_unique<TestDicDataSet>();
        ds_->SetDatabase(c_->Db.get());
        ds_->SetTransaction(c_->Tr.get());
        ds_->SetSelectSQLText(select);
        const std::string column = table == "ARTICULOS" ? "COD_ARTICULO" : "TEXTO";
        ds_->SetInsertSQLText("insert into " + table + " (" + column + ") values (:" + column + ")");
        ds_->TableName = table;
        CargaDicDataSet(ds_.get());
        ds_->Open();
        AplicaDiccionario(ds_.get());
        return *ds_;
    }
    TestDicDataSet& Lines() { return Open("PEDIDOS_LIN", "select SERIE, NUMERO, LINEA, TEXTO from PEDIDOS_LIN"); }
    static void SetDefault(TField* f, const std::string& v) { SetPublishedProp(f, "ValorPorDefecto", Variant(v)); }

    std::unique_ptr<dicdb::Connection> c_;
    std::unique_ptr<TestDicDataSet> ds_;
};

TEST_F(InicRegistroTest, LiteralDefaultsAndFloatZeroes) {
    TestDicDataSet& ds = Open("ARTICULOS", "select COD_ARTICULO, ACTIVO, MINUTOS, PRECIO from ARTICULOS");
    SetDefault(ds.FieldByName("ACTIVO"), "N");
    // A default that does not fit the field is dropped silently: MINUTOS stays null and no
    // exception leaves InicRegistro.
    SetDefault(ds.FieldByName("MINUTOS"), "abc");
    ds.Insert();
    EXPECT_NO_THROW(InicRegistro(&ds, false));
    EXPECT_EQ(ds.FieldByName("ACTIVO")->AsString(), "N");
    EXPECT_TRUE(ds.FieldByName("MINUTOS")->IsNull());
    ds.Cancel();
}

TEST_F(InicRegistroTest, ComputedDefaultGeneratesItsStatementOnce) {
    TestDicDataSet& ds = Open("ARTICULOS", "select COD_ARTICULO, DESCRIPCION from ARTICULOS");
    TField* desc = ds.FieldByName("DESCRIPCION");
    // Only the procedure is named here; the first InicRegistro builds the call and stores it
    // behind an equals sign in the same property.
    SetDefault(desc, "A:P_DEFECTO_DESC");
    ds.Insert();
    InicRegistro(&ds, false);
    EXPECT_EQ(desc->AsString(), "ARTICULOS:");
    const std::string generated = GetPublishedText(desc, "ValorPorDefecto");
    EXPECT_EQ(generated.rfind("A:P_DEFECTO_DESC=", 0), 0u) << generated;
    // The name has to occur twice, once before the equals sign and once inside the generated
    // statement. The part after the colon in the value is empty because COD_ARTICULO has not been
    // filled in.
    EXPECT_NE(generated.find("P_DEFECTO_DESC"), generated.rfind("P_DEFECTO_DESC")) << generated;
    ds.Cancel();
    ds.Insert();
    InicRegistro(&ds, false);
    EXPECT_EQ(GetPublishedText(desc, "ValorPorDefecto"), generated);
    EXPECT_EQ(desc->AsString(), "ARTICULOS:");
    ds.Cancel();

    // A parameter P_name takes the field name's value; TABLA the table.
    SetDefault(desc, "A:P_DEFECTO_DESC=execute procedure P_DEFECTO_DESC(:P_COD_ARTICULO, :TABLA)");
    ds.Insert();
    // The code must be set before InicRegistro runs, since the statement takes its parameters from
    // the current record: X9 gives ARTICULOS:X9.
    ds.FieldByName("COD_ARTICULO")->SetAsString("X9");
    InicRegistro(&ds, false);
    EXPECT_EQ(desc->AsString(), "ARTICULOS:X9");
    ds.Cancel();
}

TEST_F(InicRegistroTest, KeyDefaultsAtPosting) {
    TestDicDataSet& ds = Lines();
    // Without an increment field, the posting call below has no line number to work out and only
    // the default of TEXTO is exercised.
    ds.CampoInc.clear();
    SetDefault(ds.FieldByName("TEXTO"), "P:P_DEFECTO_DESC=execute procedure P_DEFECTO_DESC(:SERIE, :NOMBRE_TABLA)");
    ds.PrimaryKeyFields.Add("TEXTO");
    ds.Insert();
    InicRegistro(&ds, false);
    EXPECT_TRUE(ds.FieldByName("TEXTO")->IsNull());  // "P:" waits for the post
    ds.FieldByName("SERIE")->SetAsString("B");
    InicRegistro(&ds, true);
    EXPECT_EQ(ds.FieldByName("TEXTO")->AsString(), "PEDIDOS_LIN:B");
    ds.Cancel();
    // The failing statement is raised to the caller at posting, unlike the unusable literal
    // default of MINUTOS, which is ignored.
    SetDefault(ds.FieldByName("TEXTO"), "P:P_DEFECTO_DESC=select * from NO_EXISTE");
    ds.Insert();
    EXPECT_THROW(InicRegistro(&ds, true), std::exception);
    ds.Cancel();
}

TEST_F(InicRegistroTest, GivenLineNumber) {
    TestDicDataSet& ds = Lines();
    ASSERT_EQ(ds.CampoInc, "LINEA");
    ds.CampoIncValor = "20010";
    ds.Insert();
    InicRegistro(&ds, false);
    EXPECT_EQ(ds.FieldByName("LINEA")->AsInteger(), 20010);
    // Text that is not a whole number is refused already at the new-record stage, without waiting
    // for the post.
    ds.CampoIncValor = "12x";
    EXPECT_THROW(InicRegistro(&ds, false), std::exception);
    ds.Cancel();
}

TEST_F(InicRegistroTest, LastValueModeThroughUtGenNroLinea) {
    struct Case {
        const char* Serie;  // nullptr: left null
        bool Manual;
        const char* Condition;
        int32_t Line;
        const char* Error;
    };
    // With 40 as the last value, the automatic case expects 50 and the manual one 45. The second
    // series is a single quote, which has to arrive doubled inside the condition, as SERIE=''''.
    // The third leaves a key field null, so no condition can be built and the error names SERIE.
    const Case cases[] = {
        {"A", false, "SERIE='A' and NUMERO=7", 50, ""},
        {"'", true, "SERIE='''' and NUMERO=7", 45, ""},
        {nullptr, false, "", 0,
         "No se puede averiguar ningún valor para LINEA: No se puede averiguar ningún valor para LINEA: No se ha "
         "inicializado la clave SERIE"},
    };
    TestDicDataSet& ds = Lines();
    for (const Case& k : cases) {
        // Value returns just the first row it finds, so calls logged by the previous case have to
        // go first.
        c_->Exec("delete from UT_GEN_LLAMADAS");
        ds.CampoIncValor = "lastVal:40";
        ds.InsercionManual = k.Manual;
        ds.Insert();
        InicRegistro(&ds, false);
        // The lastVal mode leaves the line empty at the new-record stage, because the key fields
        // that select the lines are filled in afterwards.
        EXPECT_TRUE(ds.FieldByName("LINEA")->IsNull());
        if (k.Serie != nullptr) ds.FieldByName("SERIE")->SetAsString(k.Serie);
        ds.FieldByName("NUMERO")->SetAsInteger(7);
        if (*k.Error != '\0') {
            try {
                InicRegistro(&ds, true);
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) { EXPECT_EQ(std::string(e.what()), k.Error); }
        } else {
            InicRegistro(&ds, true);
            EXPECT_EQ(ds.FieldByName("LINEA")->AsInteger(), k.Line);
            EXPECT_EQ(c_->Value("select TABLA || '|' || CAMPO || '|' || ULTIMO || '|' || CONDICION || '|' || MANUAL "
                                "from UT_GEN_LLAMADAS"),
                      std::string("PEDIDOS_LIN|LINEA|40|") + k.Condition + "|" + (k.Manual ? "S" : "N"));
            // The manual flag applies to one record: it is cleared once the number has been
            // assigned.
            EXPECT_FALSE(ds.InsercionManual);
        }
        ds.Cancel();
    }
}

}  // namespace
