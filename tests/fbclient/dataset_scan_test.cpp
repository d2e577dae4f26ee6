// A scan of a million rows, every field read as text, through the record
// cache and through the two uni-directional slots.
#include "tests/fbclient/dataset_testutil.h"

namespace {

struct ScanResult {
    long rows = 0;
    size_t bytes = 0;
    std::string lastName;
    std::string lastNote;
    long nullNotes = 0;
};

ScanResult Scan(TIBDataSet& ds) {
    ScanResult r;
    const int n = ds.FieldCount();
    while (!ds.Eof()) {
        for (int i = 0; i < n; ++i) r.bytes += ds.Fields()[i]->AsString().size();
        if (ds.Fields()[4]->IsNull()) ++r.nullNotes;
        ++r.rows;
        ds.Next();
    }
    r.lastName = ds.FieldByName("NOMBRE")->AsString();
    r.lastNote = ds.FieldByName("NOTA")->AsString();
    return r;
}

}  // namespace

TEST(DatasetScan, MillionRowsEveryFieldAsText) {
    const long n = 1000000;
    dstest::Env env;
    auto ds = env.DataSet("select ID, NOMBRE, IMPORTE, FECHA, NOTA from FILAS(" + std::to_string(n) + ")");
    ds->Open();
    ScanResult r = Scan(*ds);
    EXPECT_EQ(r.rows, n);
    EXPECT_EQ(ds->RecordCount(), n);
    EXPECT_EQ(r.nullNotes, n / 7);
    EXPECT_EQ(r.lastName, "Fila \xC3\xB1 1000000");
    EXPECT_EQ(r.lastNote, "n1");  // 1000000 mod 7
    EXPECT_EQ(ds->FieldByName("IMPORTE")->AsString(), "1250000");
    EXPECT_EQ(ds->FieldByName("FECHA")->AsString(), "12/01/2020 13:46:40");
    // Every row stays in the cache: back to the first and into the middle.
    ds->First();
    EXPECT_EQ(ds->FieldByName("NOMBRE")->AsString(), "Fila \xC3\xB1 1");
    ds->SetRecNo(500000);
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 500000);
    EXPECT_EQ(ds->FieldByName("IMPORTE")->AsString(), "625000");
    // The cache holds no more than twice the rows' data, in chunks of records.
    EXPECT_EQ(ds->CacheSize() % ds->ChunkBytes(), 0);
    EXPECT_LE(ds->CacheSize(), int64_t(n + 1000) * ds->RecordBufferBytes());
    ds->Close();

    ds->SetUniDirectional(true);
    ds->Open();
    ds->Next();
    int64_t slots = ds->CacheSize();
    ScanResult u = Scan(*ds);
    EXPECT_EQ(u.rows + 1, n);
    EXPECT_EQ(u.lastName, "Fila \xC3\xB1 1000000");
    EXPECT_EQ(ds->CacheSize(), slots);
    ds->Close();
}
