// The dictionary reads of one unit of work (TDicReadScope): a statement read
// again in the scope gets the dictionary of its first read, everything the
// read depends on makes another read, and a change of the dictionary tables
// is seen once the scope has ended.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/leedicint.h"
#include "fbclient/ibquery.h"
#include "tests/dictionary/dicdbtestutil.h"

namespace {

const char* const Select = "select COD_ARTICULO, DESCRIPCION as NOMBRE, PRECIO from ARTICULOS";

class DicReadScopeTest : public ::testing::Test {
public:
    void SetUp() override {
        c_ = std::make_unique<dicdb::Connection>();
        c_->Exec(
            "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, ETIQUETA) values ('ARTICULOS', 'DESCRIPCION', "
            "'Antes')");
    }

    // The label of NOMBRE read for a query (named QDATOS, owned by the form)
    // over the text; keys receives the key columns.
    std::string Label(const std::string& sql = Select, const std::string& name = "QDATOS",
                      TStringList* keys = nullptr) {
        TIBQuery q(&form_);
        q.SetName(name);
        q.SetDatabase(c_->Db.get());
        q.SetTransaction(c_->Tr.get());
        q.SetSQLText(sql);
        TDicInterno dic;
        LeeDicInt(&q, &dic, false, keys);
        const TCampo* e = dic.BuscaCampo("NOMBRE");
        return e != nullptr ? e->Etiqueta : std::string("(none)");
    }
    void Relabel(const std::string& label) {
        c_->Exec("update Z_DIC_CAMPOS set ETIQUETA = '" + label +
                 "' where NOMBRE_TABLA = 'ARTICULOS' and NOMBRE_CAMPO = 'DESCRIPCION'");
    }

    TComponent form_;
    std::unique_ptr<dicdb::Connection> c_;
};

TEST_F(DicReadScopeTest, ARepeatedReadIsServedByTheScopeAndAChangeIsSeenByTheNextScope) {
    {
        TDicReadScope task;
        EXPECT_EQ(TDicReadScope::Current(), &task);
        TStringList keys;
        EXPECT_EQ(Label(Select, "QDATOS", &keys), "Antes");
        ASSERT_EQ(keys.Count(), 1);
        Relabel("Despues");
        TStringList again;
        again.Add("stale");
        EXPECT_EQ(Label(Select, "QDATOS", &again), "Antes");  // read once per task
        EXPECT_EQ(task.Reused(), 1u);
        ASSERT_EQ(again.Count(), 1);  // the key columns come back too
        EXPECT_EQ(again[0], keys[0]);
    }
    EXPECT_EQ(TDicReadScope::Current(), nullptr);
    EXPECT_EQ(Label(), "Despues");  // no scope: every read reads
    TDicReadScope next;
    EXPECT_EQ(Label(), "Despues");
    Relabel("Otra");
    EXPECT_EQ(Label(), "Despues");
}

TEST_F(DicReadScopeTest, WhatTheReadDependsOnMakesAnotherRead) {
    struct TCase {
        const char* What;
        std::function<std::string(DicReadScopeTest&)> SecondRead;
    };
    const std::vector<TCase> cases = {
        {"another text", [](DicReadScopeTest& t) { return t.Label(std::string(Select) + " where PRECIO > 0"); }},
        {"another component name", [](DicReadScopeTest& t) { return t.Label(Select, "QOTRA"); }},
        {"another attachment",
         [](DicReadScopeTest& t) {
             t.c_->Tr->Commit();
             t.c_->Db->Close();
             t.c_->Db->Open();
             t.c_->Tr->StartTransaction();
             return t.Label();
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        Relabel("Antes");
        c_->Tr->CommitRetaining();
        TDicReadScope task;
        EXPECT_EQ(Label(), "Antes");
        Relabel("Despues");
        c_->Tr->CommitRetaining();
        EXPECT_EQ(c.SecondRead(*this), "Despues");
        EXPECT_EQ(task.Reused(), 0u);
    }
}

TEST_F(DicReadScopeTest, ADictionaryMarkedToBeReadAlwaysIsReadAlways) {
    c_->Exec("insert into TABLA_DINAMICA_CAB values (1, 'Uno', '')");
    TDicReadScope task;
    auto label = [&] {
        TIBQuery q(&form_);
        q.SetName("QDIN");
        q.SetDatabase(c_->Db.get());
        q.SetTransaction(c_->Tr.get());
        q.SetSQLText("select NRO_LINEA, V1 from TABLA_DINAMICA");
        TDicInterno dic;
        LeeDicInt(&q, &dic, false, nullptr);
        EXPECT_TRUE(dic.LeerSiempre);
        const TCampo* e = dic.BuscaCampo("V1");
        return e != nullptr ? e->Etiqueta : std::string("(none)");
    };
    EXPECT_EQ(label(), "Uno");
    c_->Exec("update TABLA_DINAMICA_CAB set TITULO_1 = 'One' where NRO_LINEA = 1");
    EXPECT_EQ(label(), "One");
    EXPECT_EQ(task.Reused(), 0u);
}

TEST_F(DicReadScopeTest, AnInnerScopeServesUntilItEnds) {
    TDicReadScope outer;
    EXPECT_EQ(Label(), "Antes");
    {
        TDicReadScope inner;
        EXPECT_EQ(TDicReadScope::Current(), &inner);
        Relabel("Despues");
        EXPECT_EQ(Label(), "Despues");  // the inner scope has read nothing yet
        EXPECT_EQ(Label(), "Despues");
        EXPECT_EQ(inner.Reused(), 1u);
    }
    EXPECT_EQ(TDicReadScope::Current(), &outer);
    EXPECT_EQ(Label(), "Antes");
    EXPECT_EQ(outer.Reused(), 1u);
}

}  // namespace
