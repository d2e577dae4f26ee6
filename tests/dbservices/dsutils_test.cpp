// The dataset dump of queries, datasets and other datasets, and the refresh
// that comes back to the same record by DB key, by primary key and by all
// fields while another connection changes the rows.
#include <gtest/gtest.h>

#include "fbclient/ibquery.h"
#include "tests/dbservices/metatestutil.h"
#include "dbservices/orvdsutils.h"

namespace {

using metatest::Conn;
using metatest::TMemDataSet;

TEST(DumpDataset, NameParametersSQLAndFields) {
    // A null dataset gives a text instead of an exception.
    EXPECT_EQ(DumpDataset(nullptr), "Dataset not assigned");

    Conn c;
    TIBQuery q;
    q.SetName("QRY");
    q.SetDatabase(c.Db.get());
    q.SetTransaction(c.Tr.get());
    q.SetSQLText("select EMP, NRO, DESCRIPCION, NOTAS from CAB where EMP = :EMP and NRO = :NRO");
    // No parameter has a value yet and the dump has no Parameters section. A closed dataset ends
    // with "...no activo." in place of its fields.
    EXPECT_EQ(DumpDataset(&q),
              "Dataset QRY...\r\nSQL: select EMP, NRO, DESCRIPCION, NOTAS from CAB where EMP = :EMP and NRO = :NRO\r\n"
              "...no activo.");
    q.ParamByName("EMP").SetAsLong(1);
    q.ParamByName("NRO").SetAsLong(2);
    EXPECT_EQ(DumpDataset(&q),
              "Dataset QRY...\r\nParameters:\r\n  EMP=1\r\n  NRO=2\r\n"
              "SQL: select EMP, NRO, DESCRIPCION, NOTAS from CAB where EMP = :EMP and NRO = :NRO\r\n...no activo.");
    q.Open();
    // Once open, the closing line is replaced by the fields of the current record. The text value
    // carries its type, "(String) Segunda", while the integers and the null value stand alone.
    EXPECT_EQ(DumpDataset(&q),
              "Dataset QRY...\r\nParameters:\r\n  EMP=1\r\n  NRO=2\r\n"
              "SQL: select EMP, NRO, DESCRIPCION, NOTAS from CAB where EMP = :EMP and NRO = :NRO\r\n"
              "Fields:\r\n  EMP=1\r\n  NRO=2\r\n  DESCRIPCION=(String) Segunda\r\n  NOTAS=<null>\r\n");
    q.Close();

    // A dataset with a statement of several lines and a null parameter.
    auto ds = c.DataSet("select NRO\nfrom CAB\nwhere EMP = :EMP");
    ds->SetName("DS");
    c.Tr->StartTransaction();
    // Preparing is enough to fill in the parameter, and the dataset stays closed, so the dump
    // shows the parameter and still ends with "...no activo.".
    ds->Prepare();
    ds->Params().ByName("EMP").SetIsNull(true);
    // The single line feeds of the statement come out as carriage return and line feed, like the
    // other line ends of the dump.
    EXPECT_EQ(DumpDataset(ds.get()),
              "Dataset DS...\r\nParameters:\r\n  EMP=<null>\r\nSQL: select NRO\r\nfrom CAB\r\nwhere EMP = :EMP\r\n"
              "...no activo.");

    // Another kind of dataset: the name, an empty statement and the fields.
    TMemDataSet mem({{"N", ftInteger}, {"T", ftString, 5}}, {{Variant(7), Variant::Null()}});
    mem.SetName("MEM");
    // This dataset has no statement to show, yet the SQL line is kept with nothing after it.
    EXPECT_EQ(DumpDataset(&mem), "Dataset MEM...\r\nSQL: \r\n...no activo.");
    mem.Open();
    EXPECT_EQ(DumpDataset(&mem), "Dataset MEM...\r\nSQL: \r\nFields:\r\n  N=7\r\n  T=<null>\r\n");
}

// ---------------------------------------------------------------------------
// RefreshKeepPosition
// ---------------------------------------------------------------------------

const std::string& RefreshDb() {
    // The tables are created once, on the first call. The lambda's connection is closed when it
    // returns, before a test opens its own. R_CLAVE has a key of two fields; R_SIN has none, so
    // its rows can only be told apart by their values.
    static std::string db = [] {
        std::string name = testsupport::CreateFixtureDatabase("dbservices_refresh", {});
        Conn c(name);
        c.Exec(
            "create table R_CLAVE (EMP integer not null, NRO integer not null, NOMBRE varchar(20), "
            "constraint PK_R_CLAVE primary key (EMP, NRO))");
        c.Exec("create table R_SIN (A integer, B varchar(10))");
        return name;
    }();
    return db;
}

// The tests share one database and change its rows, so each starts from the same three rows per
// table. In key order R_CLAVE holds (1,1) uno, (1,2) dos and (2,1) tres.
void ResetRows(Conn& c) {
    c.Exec("delete from R_CLAVE");
    c.Exec("delete from R_SIN");
    for (const char* sql : {"insert into R_CLAVE values (1, 1, 'uno')", "insert into R_CLAVE values (1, 2, 'dos')",
                            "insert into R_CLAVE values (2, 1, 'tres')", "insert into R_SIN values (1, 'uno')",
                            "insert into R_SIN values (2, 'dos')", "insert into R_SIN values (3, 'tres')"})
        c.Exec(sql);
}

// Reads the field NOMBRE, so a query on a table without that column has to use an alias for it. A
// missing field gives an empty text.
std::string Current(TDataSet& ds) {
    return ds.FieldByName("NOMBRE") ? ds.FieldByName("NOMBRE")->AsString() : std::string();
}

// Own carries the dataset under test and Other plays the second user. Both connections exist
// before the constructor body resets the rows. A dataset declared after this object is destroyed
// before the connections it uses.
struct RefreshEnv {
    Conn Own{RefreshDb()};
    Conn Other{RefreshDb()};
    RefreshEnv() { ResetRows(Other); }
};

TEST(RefreshKeepPosition, ByDBKey) {
    RefreshEnv e;
    // The DB key must be selected under this name for the dataset to know it; the check of
    // GetDBKeyHex below makes sure that it did.
    auto ds = e.Own.DataSet("select rdb$db_key as IBX_INTERNAL_DBKEY, EMP, NRO, NOMBRE from R_CLAVE order by EMP, NRO");
    ds->Open();
    ds->Last();
    ASSERT_EQ(Current(*ds), "tres");
    ASSERT_FALSE(ds->GetDBKeyHex().AsString().empty());
    // Another user adds a record in front of it and renames it.
    e.Other.Exec("insert into R_CLAVE values (0, 1, 'cero')");
    e.Other.Exec("update R_CLAVE set NOMBRE = 'TRES', EMP = 2 where EMP = 2 and NRO = 1");
    RefreshKeepPosition(ds.get(), true);
    EXPECT_TRUE(ds->Active());
    EXPECT_EQ(Current(*ds), "TRES");
    // The record was third. The new (0,1) sorts in front of it, so it is now fourth, after (0,1),
    // (1,1) and (1,2). Its name changed too, so a search by all fields would have missed it.
    EXPECT_EQ(ds->RecNo(), 4);
    // The refresh disables the controls while it works and has to leave them enabled.
    EXPECT_FALSE(ds->ControlsDisabled());
}

TEST(RefreshKeepPosition, ByPrimaryKey) {
    RefreshEnv e;
    auto ds = e.Own.DataSet("select EMP, NRO, NOMBRE from R_CLAVE order by EMP, NRO");
    // The query selects no DB key here, so the record is looked for by these fields.
    ds->PrimaryKeyFields.Add("EMP");
    ds->PrimaryKeyFields.Add("NO_ESTA");  // names without field are passed over
    ds->PrimaryKeyFields.Add("NRO");
    ds->Open();
    // One step from the first record leads to (1,2), the record to be found again.
    ds->Next();
    ASSERT_EQ(Current(*ds), "dos");
    // Renamed by someone else: only the key finds it again.
    e.Other.Exec("update R_CLAVE set NOMBRE = 'DOS' where EMP = 1 and NRO = 2");
    e.Other.Exec("insert into R_CLAVE values (0, 5, 'cero')");
    RefreshKeepPosition(ds.get(), true);
    EXPECT_EQ(Current(*ds), "DOS");
    // The order is now (0,5), (1,1), (1,2): the same key, one place further down.
    EXPECT_EQ(ds->RecNo(), 3);
}

TEST(RefreshKeepPosition, ByAllFieldsAndAGoneRecord) {
    RefreshEnv e;
    // With neither a DB key nor primary key fields, the values of all fields identify the record.
    // The alias lets Current read column B.
    auto ds = e.Own.DataSet("select A, B as NOMBRE from R_SIN order by A");
    ds->Open();
    ds->Next();
    ASSERT_EQ(Current(*ds), "dos");
    e.Other.Exec("insert into R_SIN values (0, 'cero')");
    RefreshKeepPosition(ds.get(), true);
    EXPECT_EQ(Current(*ds), "dos");
    // A = 2 and B = 'dos' still match; the new row with A = 0 moves the record from second to
    // third.
    EXPECT_EQ(ds->RecNo(), 3);
    // A changed field makes the record another one: the first becomes current.
    e.Other.Exec("update R_SIN set B = 'DOS' where A = 2");
    RefreshKeepPosition(ds.get(), true);
    // A is still 2 but B no longer matches, so the search fails and the dataset stays on its first
    // record, the one with A = 0.
    EXPECT_EQ(Current(*ds), "cero");
    ds->Last();
    // The current record itself disappears, with the same outcome as a failed match and no
    // exception.
    e.Other.Exec("delete from R_SIN where A = 3");
    RefreshKeepPosition(ds.get(), true);
    EXPECT_EQ(Current(*ds), "cero");
}

TEST(RefreshKeepPosition, WithoutKeepingEmptyAndClosedDatasets) {
    RefreshEnv e;
    auto ds = e.Own.DataSet("select EMP, NRO, NOMBRE from R_CLAVE order by EMP, NRO");
    ds->Open();
    ds->Last();
    e.Other.Exec("update R_CLAVE set NOMBRE = 'UNO' where EMP = 1 and NRO = 1");
    RefreshKeepPosition(ds.get(), false);
    // The dataset stood on the last record. The new name shows that the rows were read again, and
    // being on (1,1) shows that the position was not kept.
    EXPECT_EQ(Current(*ds), "UNO");  // reopened, on the first record

    auto empty = e.Own.DataSet("select EMP, NRO, NOMBRE from R_CLAVE where 1 = 0");
    empty->Open();
    // There is no record to remember, so the refresh only reopens the dataset.
    RefreshKeepPosition(empty.get(), true);
    EXPECT_TRUE(empty->Active());
    EXPECT_TRUE(empty->IsEmpty());

    auto closed = e.Own.DataSet("select EMP from R_CLAVE");
    // A refresh does not open a dataset that was closed, and a null one is ignored.
    RefreshKeepPosition(closed.get(), true);
    EXPECT_FALSE(closed->Active());
    RefreshKeepPosition(nullptr, true);
}

TEST(RefreshKeepPosition, ControlsAreEnabledAgainWhenTheReopenFails) {
    RefreshEnv e;
    auto ds = e.Own.DataSet("select EMP, NRO, NOMBRE from R_CLAVE");
    ds->Open();
    // Set after the first Open, so that only the reopening inside the refresh throws.
    ds->BeforeOpen = [](TDataSet*) { throw Exception("no se abre"); };
    EXPECT_THROW(RefreshKeepPosition(ds.get(), true), Exception);
    // The exception reaches the caller, but the controls must be enabled first; otherwise a form
    // using the dataset would stop updating.
    EXPECT_FALSE(ds->ControlsDisabled());
}

}  // namespace
