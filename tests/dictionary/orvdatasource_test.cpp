// The filtering data source on the dictionary fixture: the dictionary's
// default filters installed at the first browse, the joined filter text, a
// filter that cannot be applied, defaults of string fields from the filters,
// the table and other dataset kinds, linked sources.
#include <gtest/gtest.h>

#include <string>

#include "dbservices/orvlookup.h"
#include "dictionary/orvdatasource.h"
#include "dictionary/orvibdataset.h"
#include "dictionary/orvibfields.h"
#include "dictionary/orvibquery.h"
#include "dictionary/orvibtable.h"
#include "tests/dictionary/dicdbtestutil.h"

namespace {

// Tests built on this fixture attach the source to a dataset, open it, and check a filter twice:
// in the source's own list and text, and in the rows the dataset then returns. Adding or clearing
// a filter on an open dataset reapplies the joined text at once, so rows can be counted straight
// after AddFiltro. The fixture leaves the source unattached, because the first browse after
// attaching is what installs dictionary defaults, and some tests use another dataset or none. The
// last two tests need no database and cover the LIKE rewriting and the lookup objects.
class DataSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = std::make_unique<dicdb::Connection>();
        // The expected row counts follow from these three rows: ACTIVO S matches A1 and B1, a code
        // starting with A matches A1 and A2, and both conditions together match only A1.
        c_->Exec("insert into ARTICULOS (COD_ARTICULO, ACTIVO, MINUTOS, DESCRIPCION) values ('A1', 'S', 10, 'uno')");
        c_->Exec("insert into ARTICULOS (COD_ARTICULO, ACTIVO, MINUTOS, DESCRIPCION) values ('A2', 'N', 20, 'dos')");
        c_->Exec("insert into ARTICULOS (COD_ARTICULO, ACTIVO, MINUTOS, DESCRIPCION) values ('B1', 'S', 30, 'tres')");
        q_.SetDatabase(c_->Db.get());
        q_.SetTransaction(c_->Tr.get());
        q_.SetSQLText("select COD_ARTICULO, ACTIVO, MINUTOS, DESCRIPCION from ARTICULOS order by COD_ARTICULO");
    }
    void TearDown() override {
        // The source lets go of its dataset first, so closing the query does not involve it any
        // more.
        source_.SetDataSet(nullptr);
        if (q_.Active()) q_.Close();
    }
    // Walks the open query from first to last, so it counts what the current filter lets through
    // and leaves the cursor at the end.
    int Rows() {
        int n = 0;
        for (q_.First(); !q_.Eof(); q_.Next()) ++n;
        return n;
    }
    // Members are destroyed in reverse order, so the source goes first, then the query, and the
    // connection they work on last. Keep c_ declared first.
    std::unique_ptr<dicdb::Connection> c_;
    TOrvIBQuery q_;
    TOrvDataSource source_;
};

TEST_F(DataSourceTest, DictionaryDefaultsAreInstalledAtTheFirstBrowse) {
    // The dictionary rows have to exist before Open, since the defaults are read at the first
    // browse.
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, FILTRO_POR_DEFECTO) values ('ARTICULOS', 'ACTIVO', "
        "'S')");
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, FILTRO_POR_DEFECTO) values ('ARTICULOS', "
        "'DESCRIPCION', '=@EMPRESA')");
    source_.SetDataSet(&q_);
    q_.Open();
    EXPECT_EQ(source_.FiltrosCampo().Count(), 1);  // "=@EMPRESA" with an empty EMPRESA is ignored
    EXPECT_EQ(source_.FiltrosCampo()[0], "ACTIVO=S");
    EXPECT_EQ(Rows(), 2);
    // The installed filter does double duty: its value is also the default that the field offers
    // for new data.
    EXPECT_EQ(GetPublishedText(q_.FieldByName("ACTIVO"), "ValorPorDefecto"), "S");
    // Closed and opened again: the defaults are not installed a second time.
    source_.LimpiaFiltros(false);
    q_.Close();
    q_.Open();
    EXPECT_EQ(source_.FiltrosCampo().Count(), 0);
    EXPECT_EQ(Rows(), 3);
}

TEST_F(DataSourceTest, FiltersJoinAndComeOffAgain) {
    source_.SetDataSet(&q_);
    q_.Open();
    source_.AddFiltro("ACTIVO", "S", false, false, true);
    source_.AddFiltro("COD_ARTICULO", "A", false, false, true);
    // The expected pieces come from the free function FilterText instead of literals, so this test
    // pins the parentheses and the AND between conditions, not the SQL of each one.
    const std::string c1 = FilterText(&q_, "ACTIVO", "ACTIVO", "S", false);
    const std::string c2 = FilterText(&q_, "COD_ARTICULO", "COD_ARTICULO", "A", false);
    EXPECT_EQ(source_.FilterText(), "(" + c1 + ") AND (" + c2 + ")");
    EXPECT_EQ(Rows(), 1);
    // An empty value removes the filter of that field only. The code condition stays, and the
    // count rises from 1 to 2 because A2 is no longer excluded by ACTIVO.
    source_.AddFiltro("ACTIVO", "", false, false, true);
    EXPECT_EQ(source_.FilterText(), "(" + c2 + ")");
    EXPECT_EQ(Rows(), 2);
    // An empty value for a field without filter changes nothing, and applies.
    source_.AddFiltro("MINUTOS", "", false, false, true);
    EXPECT_EQ(source_.FiltrosCampo().Count(), 1);
    // A quote reaches the SQL doubled.
    source_.AddFiltro("DESCRIPCION", "o'x", false, false, true);
    EXPECT_NE(source_.FilterText().find("'o''x"), std::string::npos) << source_.FilterText();
    EXPECT_EQ(Rows(), 0);
}

TEST_F(DataSourceTest, AFilterThatCannotBeAppliedLeavesNone) {
    source_.SetDataSet(&q_);
    q_.Open();
    source_.AddFiltro("ACTIVO", "S", false, false, true);
    try {
        // MINUTOS holds numbers, so "abc" makes the whole joined text unusable. The ACTIVO filter,
        // which worked a moment earlier, is dropped along with it, and the query ends up open with
        // all 3 rows.
        source_.AddFiltro("MINUTOS", "abc", false, false, true);
        ADD_FAILURE() << "applied";
    } catch (const std::exception& e) { EXPECT_EQ(std::string(e.what()), "Filtro incorrecto."); }
    EXPECT_EQ(source_.FiltrosCampo().Count(), 0);
    EXPECT_EQ(source_.FilterText(), "");
    EXPECT_TRUE(q_.Active());
    EXPECT_EQ(Rows(), 3);
}

TEST_F(DataSourceTest, FilterValuesBecomeStringDefaults) {
    struct Case {
        const char* Value;
        const char* Default;
    };
    // A default needs one definite value: "=01" loses its sign and gives "01", and "a" comes back
    // in upper case. A range, a quoted empty text and a list of alternatives give no default.
    const Case cases[] = {{"=01", "01"}, {"01..05", ""}, {"''", ""}, {"a", "A"}, {"a|b", ""}};
    // A dataset (not a query) takes the code flag from the domain.
    TOrvIBDataSet ds;
    ds.SetDatabase(c_->Db.get());
    ds.SetTransaction(c_->Tr.get());
    ds.SetSelectSQLText("select COD_ARTICULO, CIF, ACTIVO from ARTICULOS");
    source_.SetDataSet(&ds);
    ds.Open();
    for (const Case& k : cases) {
        // Each case starts from an empty filter list, so the default seen can only come from its
        // own value.
        source_.LimpiaFiltros(false);
        source_.AddFiltro("CIF", k.Value, false, false, true);
        // Applying reopens the dataset: its fields are taken afresh.
        auto* cod = dynamic_cast<TOrvIBStringField*>(ds.FieldByName("CIF"));
        ASSERT_NE(cod, nullptr);
        EXPECT_TRUE(cod->Codigo);
        EXPECT_EQ(cod->ValorPorDefecto(), k.Default) << k.Value;
    }
    // The last key field gets no default.
    source_.AddFiltro("COD_ARTICULO", "=A1", false, false, true);
    // "=A1" names a single value just as "=01" does, so the empty default here is due to the field
    // being the key, not to the form of the filter.
    EXPECT_EQ(GetPublishedText(ds.FieldByName("COD_ARTICULO"), "ValorPorDefecto"), "");
    // The dataset is local to this test and is gone before TearDown runs, so the source must be
    // detached here.
    source_.SetDataSet(nullptr);
    ds.Close();
}

TEST_F(DataSourceTest, ATableTakesTheTextAsItsFilter) {
    TOrvIBTable t;
    t.SetDatabase(c_->Db.get());
    t.SetTransaction(c_->Tr.get());
    t.SetTableName("ARTICULOS");
    source_.SetDataSet(&t);
    t.Open();
    source_.AddFiltro("ACTIVO", "N", false, false, true);
    EXPECT_TRUE(t.Active());
    EXPECT_TRUE(t.Filtered());
    // A table has no SQL text to extend, so the joined conditions go into its Filter property and
    // Filtered is switched on. Clearing the filters has to switch it off again.
    EXPECT_EQ(t.Filter(), source_.FilterText());
    int rows = 0;
    for (t.First(); !t.Eof(); t.Next()) ++rows;
    EXPECT_EQ(rows, 1);
    source_.LimpiaFiltros(false);
    EXPECT_FALSE(t.Filtered());
    source_.SetDataSet(nullptr);
    t.Close();
}

TEST_F(DataSourceTest, WithoutDatasetNothingIsApplied) {
    source_.AddFiltro("ACTIVO", "S", false, false, true);
    // Without a dataset the filter is still recorded in the list, but no text is built from it.
    EXPECT_EQ(source_.FiltrosCampo().Count(), 1);
    EXPECT_EQ(source_.FilterText(), "");
}

TEST_F(DataSourceTest, LinkedSourcesRecordEachOthersFilters) {
    TOrvDataSource other;
    source_.SetDataSet(&q_);
    q_.Open();
    // Linking from one side sets the link on both, and passing nullptr below undoes both. The
    // filter is added on the source that has no dataset, which shows that the list of the other
    // one follows.
    other.SetLinkedDataSource(&source_);
    EXPECT_EQ(source_.LinkedDataSource(), &other);
    other.AddFiltro("ACTIVO", "S", false, false, true);
    EXPECT_EQ(source_.FiltrosCampo().Count(), 1);
    other.LimpiaFiltros(false);
    EXPECT_EQ(source_.FiltrosCampo().Count(), 0);
    other.SetLinkedDataSource(nullptr);
    EXPECT_EQ(source_.LinkedDataSource(), nullptr);
}

TEST(DBDataSetFilter, LikeBecomesTheFamilysSyntax) {
    struct Case {
        const char* In;
        const char* Out;
    };
    // LIKE turns into = and NOT LIKE into <>, in either letter case, and % turns into *.
    // Parentheses and conditions without LIKE pass through unchanged, as (Y = 1) shows.
    const Case cases[] = {{"X NOT LIKE 'A%'", "X <> 'A*'"},
                          {"x not like '%a%'", "x <> '*a*'"},
                          {"(X LIKE 'B%') AND (Y = 1)", "(X = 'B*') AND (Y = 1)"}};
    for (const Case& k : cases) EXPECT_EQ(DBDataSetFilter(k.In), k.Out) << k.In;
}

TEST(LookupObjects, AreMadeOnFirstUse) {
    TOrvIBStringField field;
    EXPECT_FALSE(field.Lookup.LookupObjectsMade());
    TOrvIBQuery& q = field.Lookup.LookupQuery(&field);
    // The second call returns the same object, so lookups share one query per field. It is created
    // closed.
    EXPECT_EQ(&q, &field.Lookup.LookupQuery(&field));
    EXPECT_TRUE(field.Lookup.LookupObjectsMade());
    EXPECT_FALSE(q.Active());
}

}  // namespace
