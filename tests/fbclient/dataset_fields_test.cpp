// Field definitions and field values of the buffered dataset over a table with
// one column of each stored type.
#include "tests/fbclient/dataset_testutil.h"

#include "foundation/codepage.h"

using dstest::Env;

namespace {
// Checks how the columns of ARTICULO become field definitions and how their stored values read as
// text, numbers, dates and blobs. The early tests open this select, whose order by ID fixes which
// row Next() and Last() reach. Later ones read a blob through its stream, add their own fields
// before Open(), and push full-length texts through two connection character sets. Edits to
// ARTICULO are cancelled; the test that writes uses ESCRITO and resets it.
const char* const ArticuloSelect = "select A.*, A.RDB$DB_KEY as IBX_INTERNAL_DBKEY from ARTICULO A order by A.ID";
}

TEST(DatasetFields, DefinitionsFollowTheColumns) {
    Env env;
    auto ds = env.DataSet(ArticuloSelect);
    ds->Open();
    struct Expect {
        const char* name;
        TFieldType type;
        int size;
        int precision;
        bool required;
        bool readOnly;
        const char* cls;
    };
    // The entries follow the column order of the table, since one index serves both lists. For
    // ftBCD, size is the number of decimals and precision the number of digits: PRECIO with 2 and
    // 9 holds nine digits, two of them decimals. For ftString, size is the length.
    const Expect expected[] = {
        {"ID", ftInteger, 0, 0, true, false, "TIntegerField"},
        {"CODIGO", ftString, 10, 0, true, false, "TIBStringField"},
        {"NOMBRE", ftString, 40, 0, false, false, "TIBStringField"},
        {"PRECIO", ftBCD, 2, 9, false, false, "TIBBCDField"},
        {"PESO", ftFloat, 0, 15, false, false, "TFloatField"},
        {"STOCK", ftBCD, 1, 4, false, false, "TIBBCDField"},
        {"CANTIDAD", ftSmallint, 0, 0, false, false, "TSmallintField"},
        {"GRANDE", ftLargeint, 0, 0, false, false, "TLargeintField"},
        {"REAL_D", ftFloat, 0, 15, false, false, "TFloatField"},
        {"REAL_F", ftFloat, 0, 15, false, false, "TFloatField"},
        {"FIJO", ftString, 5, 0, false, false, "TIBStringField"},
        {"ALTA", ftDate, 0, 0, false, false, "TDateField"},
        {"HORA", ftTime, 0, 0, false, false, "TTimeField"},
        {"MODIFICADO", ftDateTime, 0, 0, false, false, "TDateTimeField"},
        {"IMPORTE", ftBCD, 2, 9, true, false, "TIBBCDField"},
        {"ESTADO", ftString, 1, 0, false, false, "TIBStringField"},
        {"TOTAL", ftBCD, 2, 18, false, true, "TIBBCDField"},
        {"NOTAS", ftMemo, 8, 0, false, false, "TIBMemoField"},
        {"DATOS", ftBlob, 8, 0, false, false, "TBlobField"},
    };
    // Stops the test before the loop could index past the fields. The select returns one column
    // more than the list, the DB key, which must not be counted.
    ASSERT_EQ(ds->FieldCount(), static_cast<int>(std::size(expected)));
    ASSERT_EQ(ds->FieldDefs().Count(), static_cast<int>(std::size(expected)));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Expect& e = expected[i];
        SCOPED_TRACE(e.name);
        TField* f = ds->Fields()[static_cast<int>(i)];
        EXPECT_EQ(f->FieldName(), e.name);
        EXPECT_EQ(f->DataType(), e.type);
        EXPECT_EQ(f->Size(), e.size);
        EXPECT_EQ(f->Precision(), e.precision);
        EXPECT_EQ(f->Required(), e.required);
        EXPECT_EQ(f->ReadOnly(), e.readOnly);
        EXPECT_STREQ(f->ClassName(), e.cls);
        // FieldNo counts from 1, while Fields() is indexed from 0.
        EXPECT_EQ(f->FieldNo(), static_cast<int>(i) + 1);
        EXPECT_EQ(ds->FieldDefs()[static_cast<int>(i)]->CodePage, CP_WIN1252);
    }
    EXPECT_EQ(ds->FindField("IBX_INTERNAL_DBKEY"), nullptr);  // the DB key feeds the records, not a field
    // The server computes TOTAL, so its field is read-only and of kind fkInternalCalc. It is also
    // why a row of this select has to be read again after a post.
    EXPECT_EQ(ds->FieldByName("TOTAL")->FieldKind(), fkInternalCalc);
    EXPECT_TRUE(ds->RowNeedsRefresh());
    // The key has 8 bytes, written as two hex digits each, which makes 16 characters.
    EXPECT_EQ(ds->GetDBKeyHex().AsString().size(), 16u);

    // Columns whose domains give defaults need no refresh; a computed one does.
    auto defaults = env.DataSet("select IMPORTE, ESTADO from ARTICULO");
    defaults->Open();
    // IMPORTE is required and has a default, yet neither calls for a refresh; the select that adds
    // TOTAL does.
    EXPECT_FALSE(defaults->RowNeedsRefresh());
    EXPECT_TRUE(defaults->FieldByName("IMPORTE")->Required());
    auto computed = env.DataSet("select IMPORTE, TOTAL from ARTICULO");
    computed->Open();
    EXPECT_TRUE(computed->RowNeedsRefresh());

    // An expression has no relation: no required attribute, no refresh need.
    auto expr = env.DataSet("select PRECIO * 2 as DOBLE from ARTICULO");
    expr->Open();
    EXPECT_FALSE(expr->FieldByName("DOBLE")->Required());
    EXPECT_FALSE(expr->RowNeedsRefresh());
    // This select has no IBX_INTERNAL_DBKEY column, so there is no key to show and the text is
    // empty.
    EXPECT_EQ(expr->GetDBKeyHex().AsString(), "");
}

TEST(DatasetFields, ValuesInEveryStoredForm) {
    Env env;
    auto ds = env.DataSet(ArticuloSelect);
    ds->Open();
    // Looks the field up at every call and reads the current record, so the same helper serves
    // after Next() and Last().
    auto F = [&](const char* n) { return ds->FieldByName(n); };
    EXPECT_EQ(F("CODIGO")->AsString(), "A1");
    EXPECT_EQ(F("PRECIO")->AsString(), "12.5");
    EXPECT_DOUBLE_EQ(F("PRECIO")->AsCurrency(), 12.5);
    // A currency variant holds an integer scaled by 10000: 12.5 becomes 125000.
    EXPECT_EQ(F("PRECIO")->AsVariant().AsCurrencyScaled(), 125000);
    EXPECT_DOUBLE_EQ(F("PESO")->AsFloat(), 0.125);
    EXPECT_EQ(F("STOCK")->AsString(), "10.5");
    EXPECT_EQ(F("CANTIDAD")->AsInteger(), 3);
    // Five billion is beyond 32 bits, so a conversion through a 32-bit integer would show here.
    EXPECT_EQ(F("GRANDE")->AsLargeInt(), 5000000000LL);
    EXPECT_DOUBLE_EQ(F("REAL_D")->AsFloat(), 2.5);
    EXPECT_DOUBLE_EQ(F("REAL_F")->AsFloat(), 1.5);
    EXPECT_EQ(F("FIJO")->AsString(), "ab   ");  // CHAR keeps its blanks
    EXPECT_EQ(F("ALTA")->AsString(), "29/02/2024");
    EXPECT_DOUBLE_EQ(F("ALTA")->AsDateTime(), EncodeDate(2024, 2, 29));
    EXPECT_DOUBLE_EQ(F("HORA")->AsDateTime(), EncodeTime(13, 45, 30, 250));
    EXPECT_DOUBLE_EQ(F("MODIFICADO")->AsDateTime(), EncodeDateTime(2024, 2, 29, 13, 45, 30, 250));
    // The text stops at whole seconds, although the value checked above keeps its 250
    // milliseconds.
    EXPECT_EQ(F("MODIFICADO")->AsString(), "29/02/2024 13:45:30");
    EXPECT_EQ(F("IMPORTE")->AsString(), "37.5");
    EXPECT_EQ(F("TOTAL")->AsString(), "37.5");
    EXPECT_EQ(F("NOTAS")->AsString(), "Nota del tornillo");
    EXPECT_TRUE(F("DATOS")->IsNull());
    ds->Next();
    EXPECT_EQ(F("NOMBRE")->AsString(), "Tuerca \xC3\xB1");  // WIN1252 241 read as UTF-8
    EXPECT_EQ(F("PRECIO")->AsString(), "0.05");
    EXPECT_EQ(F("TOTAL")->AsString(), "5");
    EXPECT_TRUE(F("NOTAS")->IsNull());
    EXPECT_EQ(F("NOTAS")->AsString(), "");
    ds->Last();
    EXPECT_DOUBLE_EQ(F("ALTA")->AsDateTime(), 0.0);  // 1899-12-30
    EXPECT_TRUE(F("NOMBRE")->IsNull());
    EXPECT_TRUE(F("NOMBRE")->AsVariant().IsNull());
    EXPECT_TRUE(F("PRECIO")->AsVariant().IsNull());
    // A NULL reads as 0.0 or as an empty text through the typed getters; IsNull() or the variant
    // is needed to tell it from a real zero.
    EXPECT_EQ(F("PRECIO")->AsCurrency(), 0.0);
    EXPECT_EQ(F("PRECIO")->AsString(), "");
}

TEST(DatasetFields, TextBlobThroughTheBlobStream) {
    Env env;
    auto ds = env.DataSet(ArticuloSelect);
    ds->Open();
    std::unique_ptr<TStream> s = ds->CreateBlobStream(ds->FieldByName("NOTAS"), bmRead);
    // "Nota del tornillo" is 17 characters long.
    EXPECT_EQ(s->Size(), 17);
    char buf[5] = {};
    EXPECT_EQ(s->Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "Nota");
    // Eight back from the end of 17 is position 9, just after "Nota del ", whatever was read
    // before.
    s->Seek(-8, soEnd);
    EXPECT_EQ(s->ReadRemaining(), "tornillo");
    // Writing outside the edit states is refused.
    try {
        s->Write("x", 1);
        FAIL() << "write in browse state";
    } catch (const EIBClientError& e) { EXPECT_EQ(e.Message(), "Not in edit mode"); }
}

TEST(DatasetFields, TooSmallFieldAndEmptyTexts) {
    Env env;
    auto ds = env.DataSet(ArticuloSelect);
    // Needed for Edit() to be allowed. The test ends with Cancel(), so the statement is not run.
    ds->SetModifySQLText("update ARTICULO set NOMBRE = :NOMBRE where ID = :OLD_ID");
    auto small = std::make_unique<TIBStringField>();
    small->SetFieldName("NOMBRE");
    small->SetSize(3);
    // The dataset takes ownership of the field; the returned pointer is valid while the dataset
    // keeps it. Both fields are added before Open(), which ties them to their columns by name.
    TField* nombre = ds->AddField(std::move(small));
    auto codigo = std::make_unique<TIBStringField>();
    codigo->SetFieldName("CODIGO");
    codigo->SetSize(10);
    codigo->EmptyStrIsNull = false;
    TField* code = ds->AddField(std::move(codigo));
    ds->Open();
    try {
        // Opening succeeds even though the field is smaller than its column; the error comes when
        // the value is read. "Tornillo" has 8 characters against a size of 3.
        nombre->AsString();
        FAIL() << "Tornillo does not fit in three bytes";
    } catch (const EIBClientError& e) { EXPECT_EQ(e.Message(), "Field NOMBRE is too small to receive the data"); }
    ds->Edit();
    nombre->SetAsString("");
    EXPECT_TRUE(nombre->IsNull());  // EmptyStrIsNull on
    code->SetAsString("");
    EXPECT_FALSE(code->IsNull());  // off: an empty text of length 0
    EXPECT_EQ(code->AsString(), "");
    ds->Cancel();
    // Cancelling brings back the value read from the server, also for a field that had been set to
    // an empty text.
    EXPECT_EQ(code->AsString(), "A1");
}

// A text column of 30 characters takes 30 characters of any kind, on a
// connection that speaks one byte a character and on one that speaks UTF-8;
// one character more is cut to the whole characters that fit.
TEST(DatasetFields, TextsAsLongAsTheirColumn) {
    // In UTF-8 the patterns mix characters of one, two and three bytes. Thirty characters of the
    // third take 90 bytes there but 30 in WIN1252, so a limit counted in bytes would fail on one
    // of the connections.
    const char* patterns[] = {"Tornillo ", "ñáÇ", "€“”", "Tuerca Ñ€ç "};
    for (const char* charset : {"WIN1252", "UNICODE_FSS"}) {
        for (const char* pattern : patterns) {
            for (bool over : {false, true}) {
                SCOPED_TRACE(std::string(charset) + " " + pattern + (over ? " one over" : ""));
                // Every round starts from the same row, so a value left by the round before cannot
                // satisfy the checks.
                dstest::ResetEscrito();
                const std::string value = testsupport::FullText(pattern, 30);
                {
                    ibtest::Conn c(dstest::Db(), charset);
                    auto ds = std::make_unique<TIBDataSet>();
                    ds->SetDatabase(c.Db.get());
                    ds->SetTransaction(c.Tr.get());
                    ds->SetSelectSQLText("select ID, NOMBRE from ESCRITO where ID = 1");
                    ds->SetModifySQLText("update ESCRITO set NOMBRE = :NOMBRE where ID = :OLD_ID");
                    ds->Open();
                    TField* nombre = ds->FieldByName("NOMBRE");
                    // The size is given in characters on both connections, not in the bytes the
                    // character set may need.
                    EXPECT_EQ(nombre->Size(), 30);
                    ds->Edit();
                    nombre->SetAsString(over ? value + "€" : value);
                    // Checked before the post: the 31st character is already cut when the value is
                    // assigned, and no part of the three-byte "€" remains.
                    EXPECT_EQ(nombre->AsString(), value);
                    ds->Post();
                    c.Tr->Commit();
                    // The commit closed the dataset, so this reads the stored value back from the
                    // server and not from the edited buffer.
                    ds->Open();
                    EXPECT_EQ(ds->FieldByName("NOMBRE")->AsString(), value);
                    ds->Close();
                }
                // What another user reads, through a WIN1252 connection.
                EXPECT_EQ(dstest::Committed("select NOMBRE from ESCRITO where ID = 1"), value);
            }
        }
    }
    // Leaves ESCRITO in its starting state, since the last round committed its long text.
    dstest::ResetEscrito();
}
