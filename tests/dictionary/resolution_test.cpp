// Column resolution of the parse tree against the catalogue of the fixture
// database: stars, qualified stars, unqualified columns over several FROM
// items, selectable procedures, WITH items, derived tables, views.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dictionary/dictestutil.h"

namespace {

// TableAlias(TableName).ColumnName as ColumnAlias, and "*" when Expanded.
std::string Describe(const TOrvelFieldDesc* d) {
    return d->TableAlias + "(" + d->TableName + ")." + d->ColumnName +
           (d->ColumnAlias.empty() ? "" : " as " + d->ColumnAlias) + (d->Expanded ? " *" : "");
}

std::vector<std::string> Fields(TSelectExpr* e) {
    std::vector<std::string> out;
    for (int i = 0; i < e->SelectedFieldCount(); ++i) out.push_back(Describe(e->SelectedField(i)));
    return out;
}

std::vector<std::string> Tables(TSelectExpr* e) {
    std::vector<std::string> out;
    for (int i = 0; i < e->SelectedTableCount(); ++i)
        out.push_back(e->SelectedTable(i)->TableAlias + "(" + e->SelectedTable(i)->TableName() + ")");
    return out;
}

std::vector<std::string> Params(TSelectExpr* e) {
    std::vector<std::string> out;
    for (int i = 0; i < e->ProcParamCount(); ++i) {
        const TOrvelFieldDesc* d = e->ProcParam(i);
        out.push_back(d->TableAlias + "(" + d->TableName + ")." + d->ColumnName + "=" + d->OutputName);
    }
    return out;
}

using V = std::vector<std::string>;

class ColumnResolutionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { connection_ = new dictest::Connection(); }
    static void TearDownTestSuite() {
        delete connection_;
        connection_ = nullptr;
    }
    void SetUp() override { harness_ = std::make_unique<dictest::ParserHarness>(connection_->Tr.get()); }

    std::string ErrorOf(const std::string& text) {
        try {
            TSelectExpr* e = harness_->Parse(text);
            e->SelectedFieldCount();
        } catch (const std::exception& ex) { return ex.what(); }
        return "<no error>";
    }

    static dictest::Connection* connection_;
    std::unique_ptr<dictest::ParserHarness> harness_;
};

dictest::Connection* ColumnResolutionTest::connection_ = nullptr;

}  // namespace

TEST_F(ColumnResolutionTest, StarListsTheCatalogueInFieldPositionOrder) {
    TSelectExpr* e = harness_->Parse("select * from CLIENTES");
    EXPECT_EQ(Fields(e),
              (V{"(CLIENTES).COD_CLIENTE *", "(CLIENTES).NOMBRE *", "(CLIENTES).CIF *", "(CLIENTES).FECHA_ALTA *"}));
    EXPECT_EQ(Tables(e), (V{"(CLIENTES)"}));
    EXPECT_TRUE(Params(e).empty());

    // LINEAS has IMPORTE moved to position 3.
    e = harness_->Parse("select * from lineas l");
    EXPECT_EQ(Fields(e), (V{"L(LINEAS).NUM_FACTURA *", "L(LINEAS).LINEA *", "L(LINEAS).IMPORTE *",
                            "L(LINEAS).ARTICULO *", "L(LINEAS).CANTIDAD *"}));

    e = harness_->Parse("select * from v_clientes, clientes c");
    EXPECT_EQ(Fields(e), (V{"(V_CLIENTES).CODIGO *", "(V_CLIENTES).NOMBRE_CLIENTE *", "C(CLIENTES).COD_CLIENTE *",
                            "C(CLIENTES).NOMBRE *", "C(CLIENTES).CIF *", "C(CLIENTES).FECHA_ALTA *"}));
    EXPECT_EQ(Tables(e), (V{"(V_CLIENTES)", "C(CLIENTES)"}));

    // A quoted name is looked up as written: "minusculas", not MINUSCULAS.
    e = harness_->Parse("select * from \"minusculas\" m");
    EXPECT_EQ(Fields(e), (V{"M(minusculas).Codigo *", "M(minusculas).Texto *"}));

    // A name that is neither a table nor a procedure yields no columns.
    e = harness_->Parse("select * from NO_EXISTE");
    EXPECT_TRUE(Fields(e).empty());
}

TEST_F(ColumnResolutionTest, QualifiedStarOverAJoin) {
    TSelectExpr* e = harness_->Parse(
        "select a.*, b.importe, b.fecha as f from clientes a join facturas b on b.cod_cliente = "
        "a.cod_cliente");
    EXPECT_EQ(Fields(e), (V{"A(CLIENTES).COD_CLIENTE *", "A(CLIENTES).NOMBRE *", "A(CLIENTES).CIF *",
                            "A(CLIENTES).FECHA_ALTA *", "B(FACTURAS).IMPORTE", "B(FACTURAS).FECHA as F"}));
    // The table name serves as qualifier too.
    e = harness_->Parse("select facturas.* from clientes join facturas on 1 = 1");
    EXPECT_EQ(Fields(e).size(), 5u);
    EXPECT_EQ(Fields(e)[0], "(FACTURAS).NUM_FACTURA *");

    EXPECT_EQ(ErrorOf("select x.* from clientes a"),
              "TQuerySpec.AddSelectedFields: selectItem of type a.* but without corresponding entry in fromList");
}

TEST_F(ColumnResolutionTest, UnqualifiedColumnOverSeveralTables) {
    // FECHA is in FACTURAS only; NOMBRE in both (the first FROM item wins);
    // COD_CLIENTE in both; NADA in none.
    TSelectExpr* e = harness_->Parse(
        "select fecha, nombre, importe + 1, cod_cliente as cc, nada from clientes c, facturas f, lineas");
    EXPECT_EQ(Fields(e),
              (V{"F(FACTURAS).FECHA", "C(CLIENTES).NOMBRE", "().", "C(CLIENTES).COD_CLIENTE as CC", "().NADA"}));
    // Each FROM item read its catalogue once, however many columns were looked up.
    auto* from = e->QuerySpec->FromList;
    for (int i = 0; i < from->Count(); ++i)
        EXPECT_EQ(dynamic_cast<TTablePrimary*>(from->Items(i))->CatalogueReads(), 1) << i;

    // Over a single table the catalogue is not read and the column is not checked.
    e = harness_->Parse("select nada, t.otra from clientes t");
    EXPECT_EQ(Fields(e), (V{"T(CLIENTES).NADA", "T(CLIENTES).OTRA"}));
    EXPECT_EQ(dynamic_cast<TTablePrimary*>(e->QuerySpec->FromList->Items(0))->CatalogueReads(), 0);

    // A qualifier that names no FROM item leaves the table empty.
    e = harness_->Parse("select z.nombre from clientes c, facturas f");
    EXPECT_EQ(Fields(e), (V{"().NOMBRE"}));
}

TEST_F(ColumnResolutionTest, SelectableProcedureWithParameters) {
    TSelectExpr* e = harness_->Parse("select * from sel_facturas(:desde, 5, :\"Hasta\") p");
    EXPECT_EQ(Fields(e), (V{"P(SEL_FACTURAS).NUM_FACTURA *", "P(SEL_FACTURAS).FECHA *", "P(SEL_FACTURAS).TOTAL *"}));
    EXPECT_EQ(Params(e), (V{"P(SEL_FACTURAS).DESDE=DESDE", "P(SEL_FACTURAS).HASTA=", "P(SEL_FACTURAS).CLIENTE=Hasta"}));

    // Fewer arguments than inputs: the rest have no variable.
    e = harness_->Parse("select p.total from sel_facturas(:d) p");
    EXPECT_EQ(Params(e), (V{"P(SEL_FACTURAS).DESDE=D", "P(SEL_FACTURAS).HASTA=", "P(SEL_FACTURAS).CLIENTE="}));

    // Without argument list, no parameters; a procedure without inputs gives its outputs.
    e = harness_->Parse("select * from sel_contador");
    EXPECT_EQ(Fields(e), (V{"(SEL_CONTADOR).N *", "(SEL_CONTADOR).TEXTO *"}));
    EXPECT_TRUE(Params(e).empty());

    // Procedures beside tables.
    e = harness_->Parse("select c.nombre, p.* from clientes c join sel_facturas(:a, :b, c.cod_cliente) p on 1 = 1");
    EXPECT_EQ(Fields(e), (V{"C(CLIENTES).NOMBRE", "P(SEL_FACTURAS).NUM_FACTURA *", "P(SEL_FACTURAS).FECHA *",
                            "P(SEL_FACTURAS).TOTAL *"}));
    EXPECT_EQ(Params(e), (V{"P(SEL_FACTURAS).DESDE=A", "P(SEL_FACTURAS).HASTA=B", "P(SEL_FACTURAS).CLIENTE="}));
}

TEST_F(ColumnResolutionTest, WithItems) {
    TSelectExpr* e = harness_->Parse(
        "with w (x, y) as (select nombre, cif from clientes), v as (select num_factura, importe as i from facturas) "
        "select * from w");
    EXPECT_EQ(Fields(e), (V{"(W).X", "(W).Y"}));
    EXPECT_EQ(Tables(e), (V{"(W)"}));

    // Without a column list the item's selected columns (their names, not their aliases).
    e = harness_->Parse("with v as (select num_factura, importe as i from facturas) select * from v q");
    EXPECT_EQ(Fields(e), (V{"Q(V).NUM_FACTURA", "Q(V).IMPORTE"}));

    // An unqualified column found through a WITH item among several FROM items.
    e = harness_->Parse(
        "with v as (select num_factura, importe as i from facturas) select nombre, num_factura from clientes, v");
    EXPECT_EQ(Fields(e), (V{"(CLIENTES).NOMBRE", "(V).NUM_FACTURA"}));
}

TEST_F(ColumnResolutionTest, DerivedTables) {
    TSelectExpr* e = harness_->Parse("select * from (select cod_cliente as z, upper(nombre) from clientes) d");
    EXPECT_EQ(Fields(e), (V{"D().COD_CLIENTE", "D()."}));
    EXPECT_EQ(Tables(e), (V{"D()"}));

    // A derived column list names the columns.
    e = harness_->Parse("select * from (select nombre, cif from clientes) as d (n, c)");
    EXPECT_EQ(Fields(e), (V{"D().N", "D().C"}));

    // Unqualified columns through a derived table and a table.
    e = harness_->Parse("select importe, cif from facturas, (select cif from clientes) d");
    EXPECT_EQ(Fields(e), (V{"(FACTURAS).IMPORTE", "D().CIF"}));

    // A derived table holding a WITH query.
    e = harness_->Parse("select * from (with w as (select nombre from clientes) select nombre from w) d");
    EXPECT_EQ(Fields(e), (V{"D().NOMBRE"}));
}

TEST_F(ColumnResolutionTest, ExpressionsAndAliases) {
    TSelectExpr* e = harness_->Parse(
        "select cod_cliente * 2, nombre as y, (select max(num_factura) from facturas), "
        "'x' z from clientes");
    EXPECT_EQ(Fields(e), (V{"().", "(CLIENTES).NOMBRE as Y", "().", "()."}));
    // The alias of an expression is not kept, as the expression has no column.
    EXPECT_EQ(e->SelectedField(3)->ColumnAlias, "");
    EXPECT_EQ(e->SelectedField(-1), nullptr);
    EXPECT_EQ(e->SelectedField(4), nullptr);
    EXPECT_EQ(e->SelectedTable(1), nullptr);
    EXPECT_EQ(e->ProcParam(0), nullptr);
}

TEST_F(ColumnResolutionTest, ListsAreComputedOnce) {
    TSelectExpr* e = harness_->Parse("select * from clientes");
    const TOrvelFieldDesc* first = e->SelectedField(0);
    EXPECT_EQ(e->SelectedField(0), first);
    EXPECT_EQ(dynamic_cast<TTablePrimary*>(e->QuerySpec->FromList->Items(0))->CatalogueReads(), 1);
}

TEST(TreeNodes, WrongArgumentTypes) {
    TParserMasterList ml;
    TObject* var = TParserVar::Create(&ml, "X");
    TObject* list = TParserObjectList::Create(&ml);
    auto message = [](auto fn) {
        try {
            fn();
        } catch (const std::exception& e) { return std::string(e.what()); }
        return std::string("<no error>");
    };
    EXPECT_EQ(message([&] { TSelectExpr::Create(&ml, var, nullptr); }), "TSelectExpr.Create: aWithList wrong type");
    EXPECT_EQ(message([&] { TSelectExpr::Create(&ml, nullptr, var); }), "TSelectExpr.Create: aQuerySpec wrong type");
    EXPECT_EQ(message([&] { TWithItem::Create(&ml, list, nullptr, nullptr); }),
              "TWithItem.Create: aAliasName is of wrong type");
    EXPECT_EQ(message([&] { TQuerySpec::Create(&ml, var, nullptr); }),
              "TQuerySpec.Create: aSelectList is of wrong type");
    EXPECT_EQ(message([&] { TQuerySpec::Create(&ml, nullptr, var); }), "TQuerySpec.Create: aFromList is of wrong type");
    EXPECT_EQ(message([&] { TSelectItem::Create(&ml, nullptr, list); }),
              "TSelectItem.Create: aAliasName is of wrong type");
    EXPECT_EQ(message([&] { TColumnName::Create(&ml, list, nullptr); }),
              "TColumnName.Create: aAliasTableName is of wrong type");
    EXPECT_EQ(message([&] { TVariable::Create(&ml, list); }), "TVariable.Create: aVariableName is of wrong type");
    EXPECT_EQ(message([&] { TTablePrimary::Create(&ml, nullptr, nullptr, var, nullptr, nullptr, nullptr); }),
              "TTablePrimary.Create: aIBDBObject is not assigned or is of wrong type");
    EXPECT_EQ(message([&] { TTablePrimary::Create(&ml, var, nullptr, var, nullptr, nullptr, nullptr); }),
              "TTablePrimary.Create: aIBDBObject is not assigned or is of wrong type");
    // The user data's query has no database yet.
    TSelectParserUserData userData;
    EXPECT_EQ(message([&] { TTablePrimary::Create(&ml, &userData, nullptr, var, nullptr, nullptr, nullptr); }),
              "TParserIBDBObject.Create: aIBDBObject (IBQuery) has no database assigned");
    // A select item keeps only a column reference as its value.
    TSelectItem* item = TSelectItem::Create(&ml, TVariable::Create(&ml, var), nullptr);
    EXPECT_EQ(item->Value, nullptr);
}

TEST_F(ColumnResolutionTest, TablePrimaryChecksItsArguments) {
    TParserMasterList ml;
    TObject* var = TParserVar::Create(&ml, "X");
    TObject* list = TParserObjectList::Create(&ml);
    auto message = [&](TObject* s, TObject* t, TObject* c, TObject* cl, TObject* p) {
        try {
            TTablePrimary::Create(&ml, &harness_->UserData(), s, t, c, cl, p);
        } catch (const std::exception& e) { return std::string(e.what()); }
        return std::string("<no error>");
    };
    EXPECT_EQ(message(var, var, nullptr, nullptr, nullptr), "TTablePrimary.Create: aSelectExpr is of wrong type");
    EXPECT_EQ(message(nullptr, list, nullptr, nullptr, nullptr), "TTablePrimary.Create: aTableName is of wrong type");
    EXPECT_EQ(message(nullptr, var, list, nullptr, nullptr), "TTablePrimary.Create: aCorrelationName is of wrong type");
    EXPECT_EQ(message(nullptr, var, nullptr, var, nullptr), "TTablePrimary.Create: aColumnList is of wrong type");
    EXPECT_EQ(message(nullptr, var, nullptr, nullptr, var), "TTablePrimary.Create: aProcParamList is of wrong type");
    EXPECT_EQ(message(nullptr, var, var, list, list), "<no error>");
}
