// The in-memory table: filters as a table of cases, line numbering, records,
// bookmarks and insertion before the current record, the dictionary read by
// table name, the column types CrearMemTabFromDataset gives a table made
// from a Firebird statement, query or dataset, and texts as long as their
// columns in every form of source.
#include "dictionary/orvmemorytable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/orvibfields.h"
#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibsql.h"
#include "foundation/sysutils.h"
#include "tests/dictionary/dicdbtestutil.h"

namespace {

// A table of NAME (text 20), QTY (integer), BIG (large integer), PRICE
// (float) and WHEN (date-time).
std::unique_ptr<TOrvMemoryTable> SampleTable() {
    auto t = std::make_unique<TOrvMemoryTable>();
    t->FieldDefs().Add("NAME", ftString, 20);
    t->FieldDefs().Add("QTY", ftInteger);
    t->FieldDefs().Add("BIG", ftLargeint);
    t->FieldDefs().Add("PRICE", ftFloat);
    t->FieldDefs().Add("WHEN", ftDateTime);
    t->Open();
    struct Row {
        const char* Name;  // nullptr: null
        int Qty;
        int64_t Big;
        double Price;
        const char* When;
    };
    const Row rows[] = {{"ABCDEF", 50, 1, 1.5, "01/01/2024"},
                        {"xabcx", 100, (int64_t{1} << 40), 100.0, "15/03/2025"},
                        {"abc", 150, (int64_t{1} << 40) + 1, 99.5, "16/03/2025"},
                        {nullptr, 0, -5, 0.0, "31/12/2025"},
                        {"  \t", 200, 0, 250.25, "01/06/2025"}};
    for (const Row& r : rows) {
        t->Append();
        if (r.Name != nullptr) t->FieldByName("NAME")->SetAsString(r.Name);
        t->FieldByName("QTY")->SetAsInteger(r.Qty);
        t->FieldByName("BIG")->SetAsLargeInt(r.Big);
        t->FieldByName("PRICE")->SetAsFloat(r.Price);
        t->FieldByName("WHEN")->SetAsDateTime(StrToDate(r.When));
        t->Post();
    }
    return t;
}

// The QTY values the filter keeps, in order.
std::string Kept(TOrvMemoryTable& t) {
    std::string r;
    for (t.First(); !t.Eof(); t.Next()) r += (r.empty() ? "" : ",") + t.FieldByName("QTY")->AsString();
    return r;
}

}  // namespace

TEST(MemoryTable, FiltersAsATable) {
    struct Case {
        std::vector<std::string> Entries;
        bool CaseInsensitive;
        const char* Kept;
    };
    const Case cases[] = {
        {{"QTY=>=100"}, false, "100,150,200"},
        {{"QTY=<=100"}, false, "50,100,0"},
        {{"QTY=<>100"}, false, "50,150,0,200"},
        {{"QTY==100"}, false, "100"},
        {{"QTY=100"}, false, "100"},              // no operator: equality for numbers
        {{"QTY=?1"}, false, "50,100,150,0,200"},  // contains: no meaning for numbers
        {{"NAME=\xC2\xBF"
          "ABC"},
         false,
         "100,150,0,200"},
        {{"NAME=?abc"}, false, "100,150"},
        {{"NAME=ABC"}, false, "50"},
        {{"NAME=abc"}, true, "50,150"},
        {{"NAME=?ABC"}, true, "50,100,150"},
        {{"NAME=<b"}, false, "50,150,0,200"},  // byte order; null reads as empty text
        {{"NAME=>=abc"}, false, "100,150"},
        {{"NAME=''"}, false, ""},  // starts-with: the empty mark takes "=" or "<>"
        {{"NAME==''"}, false, "0,200"},
        {{"NAME=<>''"}, false, "50,100,150"},
        {{"NAME=>''"}, false, ""},
        {{"NOSUCH=1"}, false, ""},
        {{"QTY=>=100", "NOSUCH=1"}, false, "100,150,200"},
        {{}, false, ""},
        // Each entry with its own operator and value: two entries make a range.
        {{"QTY=>=100", "QTY=<=150"}, false, "100,150"},
        {{"QTY=>50", "QTY=<200", "NAME=?abc"}, false, "100,150"},
        // 64-bit values are compared exactly.
        {{"BIG==1099511627777"}, false, "150"},
        {{"BIG=>1099511627776"}, false, "150"},
        {{"PRICE=<100"}, false, "50,150,0"},
        {{"PRICE=99.5"}, false, "150"},
        {{"WHEN=>=15/03/2025", "WHEN=<=01/06/2025"}, false, "100,150,200"},
        {{"WHEN=16/03/2025"}, false, "150"},
        {{"qty=>=150"}, false, "150,200"},  // field names without regard to case
    };
    auto t = SampleTable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Entries.empty() ? std::string("(none)") : c.Entries.front());
        TStringList f;
        for (const auto& e : c.Entries) f.AddData(e, c.CaseInsensitive ? 1 : 0);
        t->SetFiltros(f);
        t->SetFiltered(true);
        // The table moves to the first record kept.
        const std::string kept = c.Kept;
        EXPECT_EQ(t->Eof() ? std::string() : t->FieldByName("QTY")->AsString(), kept.substr(0, kept.find(',')));
        EXPECT_EQ(Kept(*t), c.Kept);
        t->SetFiltered(false);
        EXPECT_FALSE(static_cast<bool>(t->OnFilterRecord));
        EXPECT_EQ(Kept(*t), "50,100,150,0,200");
    }
}

TEST(MemoryTable, FilterValuesThatAreNoNumberOrDateFail) {
    auto t = SampleTable();
    for (const char* entry : {"QTY=>=abc", "WHEN=>=no date"}) {
        SCOPED_TRACE(entry);
        t->SetFiltros(TStringList{entry});
        EXPECT_THROW(t->SetFiltered(true), Exception);
        EXPECT_THROW(t->First(), Exception);
        t->SetFiltered(false);
    }
}

TEST(MemoryTable, LineNumbering) {
    TOrvMemoryTable t;
    t.FieldDefs().Add("LINEA", ftInteger);
    t.FieldDefs().Add("TXT", ftString, 10);
    t.CampoInc = "LINEA";
    t.Open();
    auto lines = [&t] {
        std::string r;
        for (t.First(); !t.Eof(); t.Next()) r += (r.empty() ? "" : ",") + t.FieldByName("LINEA")->AsString();
        return r;
    };
    for (int i = 0; i < 3; ++i) {
        t.Append();
        t.Post();
    }
    EXPECT_EQ(lines(), "10000,20000,30000");
    EXPECT_EQ(t.CampoIncValor(), "30000");

    t.InsercionManual = true;
    t.First();
    t.Next();  // 20000, after 10000
    t.Insert();
    EXPECT_EQ(t.CampoIncValor(), "15000");
    t.FieldByName("TXT")->SetAsString("mid");
    t.Post();
    EXPECT_EQ(t.FieldByName("TXT")->AsString(), "mid");
    EXPECT_EQ(t.RecNo(), 2);
    t.First();
    t.Insert();  // before the first, 10000
    EXPECT_EQ(t.FieldByName("LINEA")->AsInteger(), 5000);
    t.Post();
    EXPECT_EQ(lines(), "5000,10000,15000,20000,30000");

    // A record numbered 0 counts as 20000; an exact half goes to the even side.
    t.First();
    t.Edit();
    t.FieldByName("LINEA")->SetAsInteger(0);
    t.Post();
    t.Insert();
    EXPECT_EQ(t.CampoIncValor(), "10000");
    t.Cancel();
    t.Last();
    t.Edit();
    t.FieldByName("LINEA")->SetAsInteger(20001);  // predecessor 20000: 20000.5 -> 20000
    t.Post();
    t.Insert();
    EXPECT_EQ(t.CampoIncValor(), "20000");
    t.Cancel();
    t.Last();
    t.Edit();
    t.FieldByName("LINEA")->SetAsInteger(20003);  // 20001.5 -> 20002
    t.Post();
    t.Insert();
    EXPECT_EQ(t.CampoIncValor(), "20002");
    t.Cancel();

    // An empty numbered table in manual mode starts between 0 and 20000.
    TOrvMemoryTable e;
    e.FieldDefs().Add("LINEA", ftInteger);
    e.CampoInc = "LINEA";
    e.InsercionManual = true;
    e.Open();
    e.Insert();
    EXPECT_EQ(e.FieldByName("LINEA")->AsInteger(), 10000);
    e.Post();
}

TEST(MemoryTable, RecordsBookmarksAndInsertBeforeTheCurrent) {
    TOrvMemoryTable t;
    t.FieldDefs().Add("N", ftInteger);
    t.FieldDefs().Add("MEMO", ftMemo);
    t.Open();
    EXPECT_TRUE(t.IsEmpty());
    for (int i = 1; i <= 4; ++i) {
        t.Append();
        t.FieldByName("N")->SetAsInteger(i * 10);
        t.Post();
    }
    EXPECT_EQ(t.RecordCount(), 4);
    t.First();
    t.Next();
    const TBookmark b20 = t.GetBookmark();
    t.Last();
    const TBookmark b40 = t.GetBookmark();
    EXPECT_LT(t.CompareBookmarks(b20, b40), 0);
    t.GotoBookmark(b20);
    EXPECT_EQ(t.FieldByName("N")->AsInteger(), 20);
    t.Insert();
    t.FieldByName("N")->SetAsInteger(15);
    t.FieldByName("MEMO")->SetAsString(std::string(5000, 'x') + "ñ");
    t.Post();
    EXPECT_EQ(t.RecNo(), 2);
    std::string order;
    for (t.First(); !t.Eof(); t.Next()) order += t.FieldByName("N")->AsString() + " ";
    EXPECT_EQ(order, "10 15 20 30 40 ");
    t.GotoBookmark(b20);
    t.Prior();
    EXPECT_EQ(t.FieldByName("MEMO")->AsString(), std::string(5000, 'x') + "ñ");
    EXPECT_TRUE(t.FieldByName("MEMO")->IsNull() == false);
    t.Next();
    EXPECT_TRUE(t.FieldByName("MEMO")->IsNull());
    t.Delete();
    EXPECT_EQ(t.FieldByName("N")->AsInteger(), 30);
    EXPECT_FALSE(t.BookmarkValid(b20));
    EXPECT_TRUE(t.BookmarkValid(b40));
    EXPECT_EQ(t.RecordCount(), 4);
    t.EmptyTable();
    EXPECT_TRUE(t.IsEmpty());
    t.Close();
    t.Open();
    EXPECT_EQ(t.RecordCount(), 0);
}

TEST(MemoryTable, DictionaryIsReadOnceByTableNameAndAppliedAtEveryOpen) {
    dicdb::Connection c;
    c.Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, ETIQUETA) values ('ARTICULOS', 'DESCRIPCION', "
        "'Descripción')");
    TOrvMemoryTable t;
    t.TableName = "ARTICULOS";
    t.IBTransaction = c.Tr.get();
    t.FieldDefs().Add("DESCRIPCION", ftString, 60);
    t.Open();
    ASSERT_NE(t.GetDicInterno(), nullptr);
    EXPECT_TRUE(t.DicLeido());
    EXPECT_EQ(t.FieldByName("DESCRIPCION")->DisplayLabel(), "Descripción");
    ASSERT_NE(GetCampoDic(&t, "descripcion"), nullptr);
    EXPECT_EQ(GetCampoDic(&t, "DESCRIPCION")->Etiqueta, "Descripción");
    TDicInterno* first = t.GetDicInterno();
    t.Close();
    c.Exec("update Z_DIC_CAMPOS set ETIQUETA = 'Otra' where NOMBRE_CAMPO = 'DESCRIPCION'");
    t.Open();
    EXPECT_EQ(t.GetDicInterno(), first);
    EXPECT_EQ(t.FieldByName("DESCRIPCION")->DisplayLabel(), "Descripción");
}

namespace {

const char* kTypesSelect =
    "select cast(7 as smallint) S, cast(70000 as integer) I, cast(1099511627776 as bigint) BIG, "
    "cast(12.34 as numeric(15,2)) NUM, cast(1.25 as double precision) DBL, cast('2025-03-15' as date) D, "
    "cast('2025-03-15 10:20:30' as timestamp) TS, cast('abc' as varchar(10)) V, cast('xy' as char(5)) C, "
    "cast('long text' as blob sub_type 1) M, cast(null as varchar(10)) FECHA_ALTA, "
    "cast(null as varchar(3)) DESDE from RDB$DATABASE";

struct TypeRow {
    const char* Name;
    TFieldType Type;
    int Size;
    const char* Value;
};

const TypeRow kTypes[] = {
    {"S", ftInteger, 0, "7"},
    {"I", ftInteger, 0, "70000"},
    {"BIG", ftLargeint, 0, "1099511627776"},  // 64-bit stays 64-bit
    {"NUM", ftFloat, 0, "12.34"},
    {"DBL", ftFloat, 0, "1.25"},
    {"D", ftDateTime, 0, "15/03/2025"},
    {"TS", ftDateTime, 0, "15/03/2025 10:20:30"},
    {"V", ftString, 10, "abc"},
    {"C", ftString, 5, "xy"},
    {"M", ftMemo, 0, "long text"},
    {"FECHA_ALTA", ftDateTime, 0, ""},
    {"DESDE", ftDateTime, 0, ""},
};

void ExpectTypes(TOrvMemoryTable& t, bool values) {
    ASSERT_EQ(t.FieldCount(), static_cast<int>(std::size(kTypes)));
    for (const TypeRow& r : kTypes) {
        SCOPED_TRACE(r.Name);
        TField* f = t.FieldByName(r.Name);
        EXPECT_EQ(f->DataType(), r.Type);
        if (r.Size > 0) { EXPECT_EQ(f->Size(), r.Size); }
        if (values) {
            // CHAR keeps its blanks from a statement; a dataset's field trims them.
            EXPECT_EQ(r.Type == ftString ? TrimRight(f->AsString()) : f->AsString(), r.Value);
        }
    }
}

}  // namespace

TEST(MemoryTable, ColumnTypesFromAStatementAQueryAndADataSet) {
    dicdb::Connection c(dicdb::PlainDatabase());
    {
        TIBSQL q;
        q.SetDatabase(c.Db.get());
        q.SetTransaction(c.Tr.get());
        q.SetSQLText(kTypesSelect);
        TOrvMemoryTable t;
        EXPECT_THROW(
            {
                try {
                    CrearMemTabFromDataset(&t, &q, false, true, nullptr);
                } catch (const Exception& e) {
                    EXPECT_STREQ(e.what(), "Solo se puede crear una tabla en memoria desde un dataset/ibsql abierto");
                    throw;
                }
            },
            Exception);
        q.ExecQuery();
        CrearMemTabFromDataset(&t, &q, false, true, nullptr);
        EXPECT_EQ(t.RecordCount(), 1);
        t.First();
        ExpectTypes(t, true);
        // Defined again from the same statement: the former fields go.
        CrearMemTabFromDataset(&t, &q, false, true, nullptr);
        EXPECT_EQ(t.RecordCount(), 1);
        ExpectTypes(t, true);
    }
    {
        TIBQuery q;
        q.SetDatabase(c.Db.get());
        q.SetTransaction(c.Tr.get());
        q.SetSQLText(std::string(kTypesSelect) + " union all " + kTypesSelect);
        q.Open();
        q.Next();
        TOrvMemoryTable t;
        CrearMemTabFromDataset(&t, &q, false, true, nullptr);
        EXPECT_EQ(t.RecordCount(), 2);
        EXPECT_EQ(q.RecNo(), 2) << "the source returns to its record";
        t.First();
        ExpectTypes(t, true);
    }
    TObject other;
    TOrvMemoryTable t;
    EXPECT_THROW(CrearMemTabFromDataset(&t, &other, false, false, nullptr), Exception);
}

TEST(MemoryTable, AParameterTableHoldsOneRecordWithTheValuesAndTheExtraDefaults) {
    dicdb::Connection c(dicdb::PlainDatabase());
    TIBQuery q;
    q.SetDatabase(c.Db.get());
    q.SetTransaction(c.Tr.get());
    q.SetSQLText(
        "select 1 from RDB$DATABASE where cast(:ID as bigint) > 0 and cast(:NOMBRE as varchar(20)) <> '' and "
        "cast(:FECHA as date) is not null");
    TOrvMemoryTable t;
    EXPECT_THROW(CrearMemTabFromDataset(&t, &q, true, true, nullptr), Exception);
    q.Prepare();
    q.ParamByName("ID").SetAsInt64(int64_t{1} << 40);
    q.ParamByName("NOMBRE").SetAsString("Juan");
    q.ParamByName("FECHA").SetAsDateTime(StrToDate("15/03/2025"));
    TDicInterno extra;
    TCampo* e = extra.Add();
    e->SetCampo("NOMBRE_EMPRESA");
    e->ValorDefecto = Variant("Empresa S.A.");
    TCampo* nodefault = extra.Add();
    nodefault->SetCampo("OTRO");
    CrearMemTabFromDataset(&t, &q, true, true, &extra);
    ASSERT_TRUE(t.Active());
    EXPECT_EQ(t.RecordCount(), 1);
    t.First();
    EXPECT_EQ(t.FieldByName("ID")->DataType(), ftLargeint);
    EXPECT_EQ(t.FieldByName("ID")->AsLargeInt(), int64_t{1} << 40);
    EXPECT_EQ(t.FieldByName("NOMBRE")->AsString(), "Juan");
    EXPECT_EQ(t.FieldByName("FECHA")->DataType(), ftDateTime);
    EXPECT_EQ(t.FieldByName("FECHA")->AsString(), "15/03/2025");
    EXPECT_EQ(t.FieldByName("NOMBRE_EMPRESA")->DataType(), ftString);
    EXPECT_EQ(t.FieldByName("NOMBRE_EMPRESA")->Size(), 80);
    EXPECT_EQ(t.FieldByName("NOMBRE_EMPRESA")->AsString(), "Empresa S.A.");
    EXPECT_TRUE(t.FieldByName("OTRO")->IsNull());
    ASSERT_NE(t.GetDicInterno(), nullptr);
    EXPECT_NE(t.GetDicInterno()->BuscaCampo("NOMBRE_EMPRESA"), nullptr);
    EXPECT_TRUE(t.DicLeido());
}

TEST(MemoryTable, TheSourcesDictionaryGivesTypesAndLabels) {
    dicdb::Connection c;
    c.Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, ETIQUETA) values ('ARTICULOS', 'PRECIO', 'Precio "
        "de venta')");
    c.Exec(
        "insert into ARTICULOS (COD_ARTICULO, DESCRIPCION, PRECIO, FECHA, NOTAS) values ('A1', 'Tornillo', 1.2345, "
        "'2025-03-15', 'notas largas')");
    TIBQuery q;
    q.SetDatabase(c.Db.get());
    q.SetTransaction(c.Tr.get());
    q.SetSQLText("select COD_ARTICULO, DESCRIPCION, PRECIO, FECHA, NOTAS from ARTICULOS");
    q.Open();
    ASSERT_EQ(q.DicInterno(), nullptr) << "an open dataset's dictionary is not read for it";
    TOrvMemoryTable t;
    CrearMemTabFromDataset(&t, &q, false, true, nullptr);
    EXPECT_EQ(t.GetDicInterno(), nullptr);
    q.Close();
    // A closed source has its dictionary read first; the table takes a copy.
    q.Prepare();
    CrearMemTabFromDataset(&t, &q, true, false, nullptr);
    EXPECT_EQ(t.FieldCount(), 0) << "the query has no parameters";
    ASSERT_NE(t.GetDicInterno(), nullptr);
    ASSERT_NE(t.GetDicInterno()->BuscaCampo("PRECIO"), nullptr);
    q.Open();
    CrearMemTabFromDataset(&t, &q, false, true, nullptr);
    ASSERT_EQ(t.FieldCount(), 5);
    t.First();
    EXPECT_EQ(t.FieldByName("COD_ARTICULO")->DataType(), ftString);
    EXPECT_EQ(t.FieldByName("COD_ARTICULO")->Size(), 10);
    EXPECT_EQ(t.FieldByName("PRECIO")->DisplayLabel(), "Precio de venta");
    EXPECT_NEAR(t.FieldByName("PRECIO")->AsFloat(), 1.2345, 1e-9);
    EXPECT_EQ(t.FieldByName("FECHA")->AsString(), "15/03/2025");
    EXPECT_EQ(t.FieldByName("NOTAS")->AsString(), "notas largas");
}

namespace {

// Patterns of one, two and three bytes a character in UTF-8 (each a single
// byte at the WIN1252 connection), and all of them together.
const struct {
    const char* What;
    const char* Pattern;
} kPatterns[] = {
    {"ASCII", "Etiqueta "},
    {"two-byte letters", "ñáÇ"},
    {"three-byte characters", "€“”"},
    {"mixed", "Etiqueta Ñ€ç "},
};

// One form of source for a text column of a declared size: the table made
// from it and the text of its field.
struct TTextSource {
    const char* What;
    size_t Size;
    std::function<std::string(dicdb::Connection&, TOrvMemoryTable&, const std::string&)> Read;
};

std::string FieldText(TOrvMemoryTable& t, const char* name, size_t size) {
    EXPECT_TRUE(t.Active());
    EXPECT_EQ(t.RecordCount(), 1);
    t.First();
    TField* f = t.FieldByName(name);
    EXPECT_EQ(f->Size(), static_cast<int>(size));
    EXPECT_EQ(f->AsVariant().AsString(), f->AsString());
    return f->AsString();
}

// A query or a statement on the connection, with the text.
template <class T>
std::unique_ptr<T> On(dicdb::Connection& c, const std::string& sql) {
    auto q = std::make_unique<T>();
    q->SetDatabase(c.Db.get());
    q->SetTransaction(c.Tr.get());
    q->SetSQLText(sql);
    return q;
}

const char* const kParameterSelect = "select 1 from RDB$DATABASE where cast(:ETIQUETA as varchar(12)) is not null";
const char* const kColumnSelect = "select cast(:V as varchar(12)) ETIQUETA from RDB$DATABASE";

// A table of the parameter N and the extra fields.
std::string ExtraFieldText(dicdb::Connection& c, TOrvMemoryTable& t, const TDicInterno& extra, const char* name,
                           size_t size) {
    auto q = On<TIBQuery>(c, "select 1 from RDB$DATABASE where cast(:N as integer) > 0");
    q->Prepare();
    q->ParamByName("N").SetAsLong(1);
    CrearMemTabFromDataset(&t, q.get(), true, true, &extra);
    return FieldText(t, name, size);
}

}  // namespace

// A text as long as its column, in any of the forms a table is made from,
// comes out of the table whole; one character more is cut to whole characters.
TEST(MemoryTable, TextsThatFillTheirColumnStayWhole) {
    const TTextSource sources[] = {
        {"query parameter", 12,
         [](dicdb::Connection& c, TOrvMemoryTable& t, const std::string& v) {
             auto q = On<TIBQuery>(c, kParameterSelect);
             q->Prepare();
             q->ParamByName("ETIQUETA").SetAsString(v);
             CrearMemTabFromDataset(&t, q.get(), true, true, nullptr);
             return FieldText(t, "ETIQUETA", 12);
         }},
        {"statement parameter", 12,
         [](dicdb::Connection& c, TOrvMemoryTable& t, const std::string& v) {
             auto q = On<TIBSQL>(c, kParameterSelect);
             q->Prepare();
             q->ParamByName("ETIQUETA").SetAsString(v);
             CrearMemTabFromDataset(&t, q.get(), true, true, nullptr);
             return FieldText(t, "ETIQUETA", 12);
         }},
        {"dataset field", 12,
         [](dicdb::Connection& c, TOrvMemoryTable& t, const std::string& v) {
             auto q = On<TIBQuery>(c, kColumnSelect);
             q->ParamByName("V").SetAsString(v);
             q->Open();
             CrearMemTabFromDataset(&t, q.get(), false, true, nullptr);
             return FieldText(t, "ETIQUETA", 12);
         }},
        {"statement column", 12,
         [](dicdb::Connection& c, TOrvMemoryTable& t, const std::string& v) {
             auto q = On<TIBSQL>(c, kColumnSelect);
             q->ParamByName("V").SetAsString(v);
             q->ExecQuery();
             CrearMemTabFromDataset(&t, q.get(), false, true, nullptr);
             return FieldText(t, "ETIQUETA", 12);
         }},
        {"fixed-length statement column", 14,
         [](dicdb::Connection& c, TOrvMemoryTable& t, const std::string& v) {
             auto q = On<TIBSQL>(c, "select cast(:V as char(14)) FIJO from RDB$DATABASE");
             q->ParamByName("V").SetAsString(v);
             q->ExecQuery();
             CrearMemTabFromDataset(&t, q.get(), false, true, nullptr);
             return TrimRight(FieldText(t, "FIJO", 14));
         }},
        {"dictionary entry", 60,
         [](dicdb::Connection& c, TOrvMemoryTable& t, const std::string& v) {
             c.Exec("delete from ARTICULOS");
             auto ins = On<TIBSQL>(c, "insert into ARTICULOS (COD_ARTICULO, DESCRIPCION) values ('A1', :D)");
             ins->ParamByName("D").SetAsString(v);
             ins->ExecQuery();
             auto q = On<TIBQuery>(c, "select DESCRIPCION from ARTICULOS");
             q->Prepare();
             TOrvMemoryTable dictionaryOnly;
             CrearMemTabFromDataset(&dictionaryOnly, q.get(), true, false, nullptr);
             q->Open();
             CrearMemTabFromDataset(&t, q.get(), false, true, nullptr);
             EXPECT_EQ(t.GetDicInterno()->BuscaCampo("DESCRIPCION")->RDBFieldLength, 60);
             return FieldText(t, "DESCRIPCION", 60);
         }},
        {"extra field of the dictionary", 12,
         [](dicdb::Connection& c, TOrvMemoryTable& t, const std::string& v) {
             TDicInterno extra;
             TCampo* e = extra.Add();
             e->SetCampo("ETIQUETA");
             e->RDBFieldType = 37;
             e->RDBFieldLength = 12;
             e->ValorDefecto = Variant(v);
             return ExtraFieldText(c, t, extra, "ETIQUETA", 12);
         }},
        {"extra field the dictionary does not know", 80,
         [](dicdb::Connection& c, TOrvMemoryTable& t, const std::string& v) {
             TDicInterno extra;
             extra.Add()->SetCampo("NOMBRE_EMPRESA");
             extra.GetCampo(0)->ValorDefecto = Variant(v);
             return ExtraFieldText(c, t, extra, "NOMBRE_EMPRESA", 80);
         }},
        {"field of its own", 12,
         [](dicdb::Connection&, TOrvMemoryTable& t, const std::string& v) {
             t.FieldDefs().Add("ETIQUETA", ftString, 12);
             t.Open();
             t.Append();
             t.FieldByName("ETIQUETA")->SetAsString(v);
             t.Post();
             return FieldText(t, "ETIQUETA", 12);
         }},
    };
    dicdb::Connection c;
    for (const TTextSource& s : sources) {
        for (const auto& p : kPatterns) {
            SCOPED_TRACE(std::string(s.What) + ", " + p.What);
            const std::string value = testsupport::FullText(p.Pattern, s.Size);
            TOrvMemoryTable t;
            EXPECT_EQ(s.Read(c, t, value), value);
        }
    }
    // One character over: where the table's own size applies, what fits stays,
    // in whole characters.
    for (const char* what : {"extra field of the dictionary", "field of its own"}) {
        const TTextSource& s = *std::find_if(std::begin(sources), std::end(sources),
                                             [&](const TTextSource& k) { return std::string(k.What) == what; });
        for (const auto& p : kPatterns) {
            SCOPED_TRACE(std::string(what) + ", one over, " + p.What);
            const std::string value = testsupport::FullText(p.Pattern, s.Size);
            TOrvMemoryTable t;
            EXPECT_EQ(s.Read(c, t, value + "€"), value);
        }
    }
}
