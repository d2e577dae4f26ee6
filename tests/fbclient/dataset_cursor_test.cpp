// The cursor of the buffered dataset: navigation over rows fetched on demand,
// record numbers, bookmarks, the record cache's chunks and uni-directional
// slots, Locate and Lookup, filtering and master/detail reopening.
#include "tests/fbclient/dataset_testutil.h"

#include <cstring>

using dstest::Column;
using dstest::Env;

namespace {
const char* const Articulos =
    "select A.ID, A.CODIGO, A.NOMBRE, A.RDB$DB_KEY as IBX_INTERNAL_DBKEY from ARTICULO A order by A.ID";
}

TEST(DatasetCursor, NavigationFetchesOnDemand) {
    Env env;
    auto ds = env.DataSet(Articulos);
    ds->Open();
    EXPECT_TRUE(ds->Bof());
    EXPECT_EQ(ds->RecNo(), 1);
    EXPECT_EQ(ds->RecordCount(), 1);  // only what has been fetched
    EXPECT_FALSE(ds->IsSequenced());
    ds->Next();
    ds->Next();
    EXPECT_EQ(ds->RecNo(), 3);
    EXPECT_EQ(ds->RecordCount(), 3);
    ds->Prior();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 2);
    ds->Last();
    EXPECT_TRUE(ds->Eof());
    EXPECT_TRUE(ds->IsSequenced());
    EXPECT_EQ(ds->RecordCount(), 5);
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 5);
    ds->First();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 1);
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));

    struct Case {
        int set;
        int id;
    };
    for (const Case& c : {Case{0, 1}, Case{-4, 1}, Case{3, 3}, Case{100, 5}}) {
        ds->SetRecNo(c.set);
        EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), c.id) << c.set;
    }

    // Beyond the fetched rows, a record number fetches the rest.
    auto fresh = env.DataSet(Articulos);
    fresh->Open();
    fresh->SetRecNo(4);
    EXPECT_EQ(fresh->FieldByName("ID")->AsInteger(), 4);
    EXPECT_EQ(fresh->RecordCount(), 5);
}

TEST(DatasetCursor, BookmarksAndTheirOrder) {
    Env env;
    auto ds = env.DataSet(Articulos);
    ds->Open();
    ds->MoveBy(3);
    TBookmark four = ds->GetBookmark();
    ds->First();
    TBookmark one = ds->GetBookmark();
    EXPECT_TRUE(ds->BookmarkValid(four));
    EXPECT_EQ(ds->CompareBookmarks(one, four), -1);
    EXPECT_EQ(ds->CompareBookmarks(four, one), 1);
    EXPECT_EQ(ds->CompareBookmarks(four, four), 0);
    EXPECT_EQ(ds->CompareBookmarks(four, TBookmark()), -1);
    EXPECT_EQ(ds->CompareBookmarks(TBookmark(), four), 1);
    ds->GotoBookmark(four);
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 4);
    TBookmark beyond(4, '\0');
    int32_t n = 99;
    std::memcpy(beyond.data(), &n, 4);
    EXPECT_FALSE(ds->BookmarkValid(beyond));
}

TEST(DatasetCursor, CacheGrowsByChunksAndUniDirectionalStaysInTwoSlots) {
    Env env;
    auto ds = env.DataSet("select ID, NOMBRE from FILAS(50)");
    for (int bad : {0, -5}) {
        ds->SetBufferChunks(bad);
        EXPECT_EQ(ds->BufferChunks(), 1000);
    }
    ds->SetBufferChunks(2);
    ds->Open();
    const int64_t rb = ds->RecordBufferBytes();
    EXPECT_EQ(ds->ChunkBytes(), 2 * rb);
    // Opening fetched record 0; writing it filled the first chunk's first slot.
    EXPECT_EQ(ds->CacheSize(), 2 * rb);
    ds->Next();  // writing the second record that fits enlarges the cache
    EXPECT_EQ(ds->CacheSize(), 4 * rb);
    ds->Last();
    EXPECT_EQ(ds->RecordCount(), 50);
    EXPECT_EQ(ds->CacheSize(), 52 * rb);
    EXPECT_EQ(ds->FieldByName("NOMBRE")->AsString(), "Fila \xC3\xB1 50");
    ds->First();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 1);
    ds->Close();

    ds->SetUniDirectional(true);
    ds->Open();
    EXPECT_THROW(ds->SetUniDirectional(false), EIBClientError);  // "Dataset open"
    ds->Next();                                                  // both slots written: the cache has its final size
    int64_t size = ds->CacheSize();
    EXPECT_EQ(size, 4 * ds->RecordBufferBytes());
    int count = 1;
    std::string last;
    while (!ds->Eof()) {
        ++count;
        last = ds->FieldByName("NOMBRE")->AsString();
        ds->Next();
    }
    EXPECT_EQ(count, 50);
    EXPECT_EQ(last, "Fila \xC3\xB1 50");
    EXPECT_EQ(ds->CacheSize(), size);
    // The first records are gone from the two slots: going back to them is refused.
    EXPECT_THROW(ds->First(), EIBClientError);
}

TEST(DatasetCursor, LocateAndLookup) {
    Env env;
    auto ds = env.DataSet(Articulos);
    ds->Open();
    struct Case {
        const char* fields;
        Variant values;
        TLocateOptions options;
        int id;  // 0: not found
        const char* label;
    };
    const Case cases[] = {
        {"ID", Variant(4), 0, 4, "case 1"},
        {"ID", Variant("4"), 0, 4, "case 2"},  // converted to the field's kind
        {"ID", Variant("x"), 0, 0, "case 3"},  // a value that does not convert matches nothing
        {"CODIGO", Variant("C3"), 0, 0, "case 4"},
        {"CODIGO", Variant("C3"), loCaseInsensitive, 3, "case 5"},
        {"CODIGO", Variant("C"), loCaseInsensitive | loPartialKey, 3, "case 6"},
        {"CODIGO", Variant("c"), loPartialKey, 3, "case 7"},
        {"NOMBRE", Variant("TUERCA \xC3\xB1"), loCaseInsensitive, 2, "case 8"},  // only a to z fold
        {"NOMBRE", Variant("TUERCA \xC3\x91"), loCaseInsensitive, 0, "case 9"},  // capital N-tilde is not small n-tilde
        {"ID;CODIGO", Variant::ArrayOf({Variant(2), Variant("B2")}), 0, 2, "case 10"},
        {"ID;CODIGO", Variant::ArrayOf({Variant(2), Variant("A1")}), 0, 0, "case 11"},
        {"ID;NOMBRE", Variant(5), 0, 5, "case 12"},  // one value: the further keys must be null
        {"ID;NOMBRE", Variant(1), 0, 0, "case 13"},
        {"NOMBRE", Variant::Null(), 0, 5, "case 14"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ds->First();
        ds->Next();  // start on record 2: a failed search comes back here
        bool found = ds->Locate(c.fields, c.values, c.options);
        EXPECT_EQ(found, c.id != 0);
        EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), c.id ? c.id : 2);
    }
    EXPECT_THROW(ds->Locate("NOPE", Variant(1), 0), EDatabaseError);

    ds->First();
    Variant v = ds->Lookup("CODIGO", Variant("D4"), "NOMBRE;ID");
    ASSERT_TRUE(v.IsArray());
    EXPECT_EQ(v[0].AsString(), "Clavo");
    EXPECT_EQ(v[1].AsInteger(), 4);
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 1);  // Lookup does not move the cursor
    EXPECT_TRUE(ds->Lookup("CODIGO", Variant("ZZ"), "NOMBRE").IsNull());
    EXPECT_EQ(ds->Lookup("ID", Variant(2), "CODIGO").AsString(), "B2");
}

TEST(DatasetCursor, LocateByDBKey) {
    Env env;
    auto ds = env.DataSet(Articulos);
    ds->Open();
    ds->MoveBy(2);
    std::string key = ds->GetDBKeyHex().AsString();
    ASSERT_EQ(key.size(), 16u);
    ds->First();
    EXPECT_TRUE(ds->Locate("IBX_INTERNAL_DBKEY", Variant(key), 0));
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 3);
    EXPECT_FALSE(ds->Locate("IBX_INTERNAL_DBKEY", Variant("00000000FFFFFFFF"), 0));
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 3);

    // Without the DB-key column every key is empty: the empty text finds the first record.
    auto plain = env.DataSet("select ID from ARTICULO order by ID");
    plain->Open();
    plain->Last();
    EXPECT_TRUE(plain->Locate("IBX_INTERNAL_DBKEY", Variant(""), 0));
    EXPECT_EQ(plain->FieldByName("ID")->AsInteger(), 1);
}

TEST(DatasetCursor, FilterEventDecidesAndItsFailureReachesTheCaller) {
    Env env;
    auto ds = env.DataSet(Articulos);
    ds->OnFilterRecord = [](TDataSet* d, bool& accept) { accept = d->FieldByName("ID")->AsInteger() % 2 == 0; };
    ds->SetFiltered(true);
    ds->Open();
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"2", "4"}));
    ds->Last();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 4);
    ds->Prior();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 2);

    ds->OnFilterRecord = [](TDataSet*, bool& accept) { accept = false; };
    ds->First();
    EXPECT_TRUE(ds->Eof());
    EXPECT_TRUE(ds->IsEmpty());

    int calls = 0;
    ds->OnFilterRecord = [&](TDataSet* d, bool& accept) {
        ++calls;
        if (d->FieldByName("ID")->AsInteger() == 3) throw Exception("filter failed on 3");
        accept = true;
    };
    ds->First();
    ds->Next();
    try {
        ds->Next();
        FAIL() << "the filter's failure was swallowed";
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "filter failed on 3"); }
    EXPECT_EQ(ds->State(), dsBrowse);  // the filtering state is left again
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 2);

    // Switching the filter on an open dataset reopens it.
    int opens = 0;
    ds->AfterOpen = [&](TDataSet*) { ++opens; };
    ds->OnFilterRecord = [](TDataSet*, bool& accept) { accept = true; };
    ds->SetFiltered(false);
    EXPECT_EQ(opens, 1);
    ds->SetFiltered(false);
    EXPECT_EQ(opens, 1);
    ds->Close();
    ds->SetFiltered(true);
    EXPECT_EQ(opens, 1);
    EXPECT_FALSE(ds->Active());
}

TEST(DatasetCursor, DetailFollowsItsMaster) {
    Env env;
    auto master = env.DataSet("select ID, NOMBRE from ARTICULO order by ID");
    TDataSource src;
    src.SetDataSet(master.get());
    auto detail = env.DataSet("select LINEA, TEXTO from LINEA where ID_ART = :ID order by LINEA");
    detail->SetDataSource(&src);
    int detailOpens = 0;
    detail->AfterOpen = [&](TDataSet*) { ++detailOpens; };
    master->Open();
    detail->Open();
    EXPECT_EQ(Column(*detail, "TEXTO"), (std::vector<std::string>{"uno-1", "uno-2"}));
    master->Next();
    EXPECT_EQ(Column(*detail, "TEXTO"), (std::vector<std::string>{"dos-1"}));
    master->Next();
    EXPECT_TRUE(detail->IsEmpty());
    master->Next();
    EXPECT_EQ(Column(*detail, "TEXTO"), (std::vector<std::string>{"cuatro-1", "cuatro-2", "cuatro-3"}));

    // While the master's controls are off the detail stays; it follows once they are on.
    int before = detailOpens;
    master->DisableControls();
    master->First();
    EXPECT_EQ(detailOpens, before);
    EXPECT_EQ(detail->RecordCount(), 3);
    master->EnableControls();
    EXPECT_GT(detailOpens, before);
    EXPECT_EQ(Column(*detail, "TEXTO"), (std::vector<std::string>{"uno-1", "uno-2"}));

    // A source that follows the detail cannot become its master.
    TDataSource detailSrc;
    detailSrc.SetDataSet(detail.get());
    try {
        master->SetDataSource(&detailSrc);
        FAIL();
    } catch (const EIBClientError& e) { EXPECT_EQ(e.Message(), "Circular references not permitted"); }
    master->Close();
    EXPECT_TRUE(detail->Active());  // a closing master leaves the detail as it is
}
