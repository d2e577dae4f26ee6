// The dictionary-aware table on the dictionary fixture: exclusion lists
// (condition, hidden fixed fields, inserts with the fixed values), names and
// values paired by position, literals quoted unless a plain number, the
// descending order and the insert statement.
#include <gtest/gtest.h>

#include <string>

#include "dictionary/orvibtable.h"
#include "tests/dictionary/dicdbtestutil.h"

namespace {

class OrvIBTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = std::make_unique<dicdb::Connection>();
        t_.SetDatabase(c_->Db.get());
        t_.SetTransaction(c_->Tr.get());
    }
    void TearDown() override {
        if (t_.Active()) {
            t_.Cancel();
            t_.Close();
        }
    }
    std::unique_ptr<dicdb::Connection> c_;
    TOrvIBTable t_;
};

TEST_F(OrvIBTableTest, ExclusionConditionPairsNamesAndValuesByPosition) {
    struct Case {
        const char* Campos;
        const char* Valores;
        const char* Condition;
        int Count;
    };
    const Case cases[] = {
        {"NUMERO;SERIE", "01;A", "NUMERO=01 AND SERIE='A'", 2},
        {"NUMERO;;SERIE", "1;2;B", "NUMERO=1 AND SERIE='B'", 2},  // the empty name goes with its value
        {"SERIE", "O'B", "SERIE='O''B'", 1},
        {"NUMERO", "1 or 1=1", "NUMERO='1 or 1=1'", 1},  // not a plain number: quoted
        {"NUMERO", "-2.5", "NUMERO=-2.5", 1},
        {"FALTA", "5", "FALTA='5'", 1},  // not a field of the table: quoted
        {"NUMERO;SERIE", "7", "NUMERO=7 AND SERIE=''", 2},
        {"", "", "", 0},
    };
    t_.SetTableName("PEDIDOS_LIN");
    t_.Open();
    for (const Case& k : cases) {
        t_.ExcluirCampos = k.Campos;
        t_.ExcluirValores = k.Valores;
        EXPECT_EQ(t_.GetCondicionExcluir(), k.Condition) << k.Campos << " / " << k.Valores;
        EXPECT_EQ(t_.NroExcluir(), k.Count) << k.Campos;
    }
    t_.ExcluirCampos = "NUMERO;;SERIE";
    t_.ExcluirValores = "1;2;B";
    EXPECT_EQ(t_.GetValorExcluido("SERIE"), "B");
    EXPECT_EQ(t_.GetValorExcluido("OTRO"), "");
    EXPECT_TRUE(t_.EsCampoExcluido("SERIE"));
    EXPECT_FALSE(t_.EsCampoExcluido("serie"));
}

TEST_F(OrvIBTableTest, ExcludedFieldsNarrowTheRowsAndAreHiddenFixedValues) {
    c_->Exec("insert into PEDIDOS_LIN values ('A', 1, 10, 'uno')");
    c_->Exec("insert into PEDIDOS_LIN values ('B', 1, 20, 'dos')");
    c_->Exec("insert into PEDIDOS_LIN values ('A', 2, 30, 'tres')");
    t_.SetTableName("PEDIDOS_LIN");
    t_.ExcluirCampos = "NUMERO;SERIE";
    t_.ExcluirValores = "01;A";
    t_.SetIndexFieldNames("LINEA");
    t_.Open();
    EXPECT_NE(t_.SelectText().find("where NUMERO=01 AND SERIE='A' order by LINEA"), std::string::npos)
        << t_.SelectText();
    int rows = 0;
    for (t_.First(); !t_.Eof(); t_.Next()) ++rows;
    EXPECT_EQ(rows, 1);
    for (const char* name : {"NUMERO", "SERIE"}) {
        EXPECT_FALSE(t_.FieldByName(name)->Visible()) << name;
        EXPECT_TRUE(t_.FieldByName(name)->ReadOnly()) << name;
    }
    EXPECT_EQ(GetPublishedText(t_.FieldByName("SERIE"), "ValorPorDefecto"), "A");
    EXPECT_EQ(GetPublishedText(t_.FieldByName("NUMERO"), "ValorPorDefecto"), "01");
    EXPECT_EQ(Trim(t_.InsertSQL().Text()), "insert into \"PEDIDOS_LIN\" (SERIE,NUMERO) values (:SERIE,:NUMERO)");
}

TEST_F(OrvIBTableTest, DescendingIndexFieldsReplaceTheOrder) {
    c_->Exec("insert into PEDIDOS_LIN values ('A', 1, 10, 'uno')");
    c_->Exec("insert into PEDIDOS_LIN values ('A', 1, 30, 'tres')");
    t_.SetTableName("PEDIDOS_LIN");
    t_.SetIndexFieldNames("LINEA;NUMERO");
    t_.SetDescFieldNames("LINEA");
    t_.Open();
    const std::string select = Trim(t_.SelectText());
    EXPECT_EQ(select.substr(select.find(" ORDER BY ")), " ORDER BY LINEA DESC, NUMERO") << select;
    EXPECT_EQ(t_.FieldByName("LINEA")->AsInteger(), 30);
    t_.SetDescFieldNames("");  // an open table writes its statements again
    EXPECT_TRUE(t_.Active());
    EXPECT_EQ(t_.FieldByName("LINEA")->AsInteger(), 10);
}

TEST_F(OrvIBTableTest, InsertStatementOfTheFixedFieldsAndASingleKey) {
    t_.SetTableName("ARTICULOS");
    t_.Open();
    EXPECT_EQ(Trim(t_.InsertSQL().Text()),
              "insert into \"ARTICULOS\" (COD_ARTICULO) values (:COD_ARTICULO)");  // nothing excluded: the key only
    for (int i = 0; i < t_.FieldCount(); ++i) EXPECT_TRUE(t_.Fields()[i]->Visible());
    t_.Close();

    TOrvIBTable t;
    t.SetDatabase(c_->Db.get());
    t.SetTransaction(c_->Tr.get());
    t.ExcluirCampos = "ACTIVO";
    t.ExcluirValores = "S";
    t.SetTableName("ARTICULOS");
    t.Open();
    EXPECT_EQ(Trim(t.InsertSQL().Text()),
              "insert into \"ARTICULOS\" (COD_ARTICULO,ACTIVO) values (:COD_ARTICULO,:ACTIVO)");
    t.Insert();
    t.FieldByName("COD_ARTICULO")->SetAsString("Z1");
    t.Post();
    EXPECT_EQ(c_->Value("select ACTIVO from ARTICULOS where COD_ARTICULO = 'Z1'"), "S");
    t.Close();
    c_->Exec("delete from ARTICULOS");
    c_->Tr->CommitRetaining();
}

}  // namespace
