// The lookup key of dictionary fields against the server, the type maps, and
// the filter texts: every form of filter pattern (prefix, exact, contains,
// lists, ranges, negation, empty) as SQL (run on the server, checking the rows
// they select) and as filter expressions of other datasets.
#include <gtest/gtest.h>

#include "fbclient/ibcustomdataset.h"
#include "tests/dbservices/metatestutil.h"
#include "fbclient/orvdicbase.h"
#include "dbservices/orvlookup.h"
#include "foundation/orvutils.h"

using metatest::TMemDataSet;

namespace {

// ---------------------------------------------------------------------------
// Type maps
// ---------------------------------------------------------------------------

struct TypeCase {
    // Scale follows the Firebird convention: -2 means two decimals.
    int Type, Sub, Length, Scale;
    TFieldType Expected;
    // Size is the length for text and blobs and the number of decimals for ftBCD. Precision is set
    // for ftBCD only: 4, 9 or 18 digits for integers of 2, 4 or 8 bytes.
    int Size, Precision;
};

TEST(TypeMaps, StatementColumnTypes) {
    // An odd code is the nullable form of the even one before it, so 448 and 449 must map alike.
    // Scaled integers of 4 and 8 bytes are ftBCD up to four decimals and ftFloat beyond: 496 with
    // scale -4 is ftBCD, with -6 ftFloat. The 2-byte integer stays ftBCD even with six decimals.
    const TypeCase cases[] = {
        {448, 0, 20, 0, ftString, 20, 0},  {449, 0, 20, 0, ftString, 20, 0}, {452, 0, 4, 0, ftString, 4, 0},
        {480, 0, 8, 0, ftFloat, 0, 0},     {482, 0, 4, 0, ftFloat, 0, 0},    {530, 0, 8, 0, ftFloat, 0, 0},
        {500, 0, 2, 0, ftSmallint, 0, 0},  {501, 0, 2, -2, ftBCD, 2, 4},     {500, 0, 2, -6, ftBCD, 6, 4},
        {496, 0, 4, 0, ftInteger, 0, 0},   {496, 0, 4, -2, ftBCD, 2, 9},     {496, 0, 4, -4, ftBCD, 4, 9},
        {496, 0, 4, -6, ftFloat, 0, 0},    {580, 0, 8, 0, ftLargeint, 0, 0}, {581, 0, 8, -4, ftBCD, 4, 18},
        {580, 0, 8, -5, ftFloat, 0, 0},    {510, 0, 8, 0, ftDateTime, 0, 0}, {560, 0, 4, 0, ftTime, 0, 0},
        {570, 0, 4, 0, ftDate, 0, 0},      {520, 1, 8, 0, ftMemo, 8, 0},     {521, 7, 8, 0, ftGraphic, 8, 0},
        {520, 0, 8, 0, ftBlob, 8, 0},      {520, 9, 8, 0, ftBlob, 8, 0},     {540, 0, 8, 0, ftUnknown, 8, 0},
        {32764, 0, 1, 0, ftUnknown, 0, 0}, {0, 0, 0, 0, ftUnknown, 0, 0},
    };
    for (const auto& c : cases) {
        // Starting at -1 shows that both outputs are written for types without a size too, where 0
        // is expected.
        int size = -1, precision = -1;
        // The 99 differs from the lengths in the table, so a size taken from that argument would
        // fail the check.
        EXPECT_EQ(SQLTypeToFieldType(c.Type, c.Sub, c.Length, 99, c.Scale, size, precision), c.Expected) << c.Type;
        EXPECT_EQ(size, c.Size) << c.Type << " " << c.Scale;
        EXPECT_EQ(precision, c.Precision) << c.Type << " " << c.Scale;
    }
}

TEST(TypeMaps, SystemTableColumnTypes) {
    // These are the type codes stored in the system tables, which have no nullable form. The sign
    // of the scale does not matter: code 8 gives two decimals with -2 and with 2. A type without a
    // match gets size 0 here, while in the statement map code 540 keeps its length.
    const TypeCase cases[] = {
        {7, 0, 2, 0, ftSmallint, 0, 0},  {7, 1, 2, -2, ftBCD, 2, 4},      {8, 0, 4, 0, ftInteger, 0, 0},
        {8, 1, 4, -2, ftBCD, 2, 9},      {8, 1, 4, 2, ftBCD, 2, 9},       {8, 1, 4, -6, ftFloat, 0, 0},
        {16, 0, 8, 0, ftLargeint, 0, 0}, {16, 2, 8, -3, ftBCD, 3, 18},    {16, 1, 8, -8, ftFloat, 0, 0},
        {10, 0, 4, 0, ftFloat, 0, 0},    {27, 0, 8, 0, ftFloat, 0, 0},    {12, 0, 4, 0, ftDate, 0, 0},
        {13, 0, 4, 0, ftTime, 0, 0},     {35, 0, 8, 0, ftDateTime, 0, 0}, {14, 0, 4, 0, ftString, 4, 0},
        {37, 0, 80, 0, ftString, 80, 0}, {40, 0, 9, 0, ftString, 9, 0},   {261, 1, 8, 0, ftMemo, 8, 0},
        {261, 7, 8, 0, ftGraphic, 8, 0}, {261, 0, 8, 0, ftBlob, 8, 0},    {9, 0, 8, 0, ftUnknown, 0, 0},
        {11, 0, 8, 0, ftUnknown, 0, 0},  {23, 0, 1, 0, ftUnknown, 0, 0},
    };
    for (const auto& c : cases) {
        int size = -1, precision = -1;
        EXPECT_EQ(RDBTypeToFieldType(c.Type, c.Sub, c.Length, 99, c.Scale, size, precision), c.Expected) << c.Type;
        EXPECT_EQ(size, c.Size) << c.Type << " " << c.Scale;
        EXPECT_EQ(precision, c.Precision) << c.Type << " " << c.Scale;
    }
}

// The map of statement columns agrees with the fields the Firebird dataset makes.
TEST(TypeMaps, StatementTypesMatchTheDatasetFields) {
    metatest::Conn c;
    auto ds = c.DataSet(
        "select EMP, LINEA, CANTIDAD, PRECIO, PESO, ALTA, HORA, CANT_BIG, DECIMAL_COL, FLOTANTE, CODIGO_FIJO, "
        "TEXTO_UTF, FOTO, IMPORTE, (select first 1 NOTAS from CAB) as NOTAS, (select first 1 FECHA from CAB) as "
        "FECHA from LIN");
    // Opening creates the dataset's fields, the other half of the comparison.
    ds->Open();
    TIBSQL q;
    q.SetDatabase(c.Db.get());
    q.SetTransaction(c.Tr.get());
    // The dataset's own statement is prepared again, so column i of the statement belongs to field
    // i.
    q.SetSQL(ds->SelectSQL());
    q.Prepare();
    // An assertion that ends the test, because the loop uses one index for both lists.
    ASSERT_EQ(q.Current().Count(), ds->FieldCount());
    for (int i = 0; i < q.Current().Count(); ++i) {
        TIBXSQLVAR& v = q.Current()[i];
        int size = 0, precision = 0;
        TFieldType t =
            SQLTypeToFieldType(v.GetAsXSQLVAR()->sqltype, v.SQLSubtype(), v.Size(), 0, v.SQLScale(), size, precision);
        EXPECT_EQ(t, ds->Fields()[i]->DataType()) << ds->Fields()[i]->FieldName();
    }
}

// ---------------------------------------------------------------------------
// Filter texts
// ---------------------------------------------------------------------------

struct FilterCase {
    const char* Field;
    const char* Pattern;
    // Asks for a comparison that ignores case and accents. It has an effect only on text and memo
    // fields.
    bool Insensitive;
    const char* Expected;  // with the expression COL
    int Rows;              // rows of CAB it selects; -1: not run
};

// Each pattern is checked twice: its text, and the number of rows the server selects with it. The
// second check catches a condition that reads well but means something else.
TEST(FilterText, PatternsBecomeSQLConditionsForFirebirdDatasets) {
    metatest::Conn c;
    auto ds = c.DataSet("select DESCRIPCION, EMP, FECHA, TOTAL, NOTAS from CAB");
    ds->Open();
    // A comma or bar joins conditions with "or", an asterisk with "and": "?e*?n" asks for an e and
    // an n, which only Segunda has. A leading question mark or blank means contains, a blank
    // further in is plain text. Ranges compare whole values: "P..T" takes Primera and Segunda, but
    // a text that starts with "Ter" is greater than "T" and stays out.
    const FilterCase cases[] = {
        {"DESCRIPCION", "ab", false, "COL LIKE 'ab%'", 0},
        {"DESCRIPCION", "Pri", false, "COL LIKE 'Pri%'", 1},
        {"DESCRIPCION", "pri", false, "COL LIKE 'pri%'", 0},
        {"DESCRIPCION", "=Segunda", false, "COL='Segunda'", 1},
        {"DESCRIPCION", "?er", false, "COL LIKE '%er%'", 2},
        {"DESCRIPCION", " er", false, "COL LIKE '%er%'", 2},
        {"DESCRIPCION", "Primera,Segunda", false, "COL LIKE 'Primera%' or COL LIKE 'Segunda%'", 2},
        {"DESCRIPCION", "Pri|Ter", false, "COL LIKE 'Pri%' or COL LIKE 'Ter%'", 2},
        {"DESCRIPCION", "?e*?n", false, "COL LIKE '%e%' and COL LIKE '%n%'", 1},
        {"DESCRIPCION",
         "\xC2\xBF"
         "und",
         false, "COL NOT LIKE '%und%'", 2},
        {"DESCRIPCION", "''", false, "COL  IS NULL", 0},
        {"DESCRIPCION", "=''", false, "COL IS NULL", 0},
        {"DESCRIPCION", "<>''", false, "COL IS NOT NULL", 3},
        {"DESCRIPCION", "O'Brien", false, "COL LIKE 'O''Brien%'", 0},
        {"DESCRIPCION", "ab cd", false, "COL LIKE 'ab cd%'", 0},
        {"DESCRIPCION", ">Segunda", false, "COL>'Segunda'", 1},
        {"DESCRIPCION", "<>Segunda", false, "COL<>'Segunda'", 2},
        {"DESCRIPCION", "P..T", false, "COL>='P' and COL<='T'", 2},
        {"DESCRIPCION", "..Q", false, "COL<='Q'", 1},
        {"DESCRIPCION", "PRIMERA", true,
         "CAST(COL AS VARCHAR(40) CHARACTER SET ISO8859_1) COLLATE ES_ES_CI_AI LIKE 'PRIMERA%'", 1},
        {"DESCRIPCION", "?pr\xC3\xADm", true,
         "CAST(COL AS VARCHAR(40) CHARACTER SET ISO8859_1) COLLATE ES_ES_CI_AI LIKE '%pr\xC3\xADm%'", 1},
        {"NOTAS", "x", true, "CAST(COL AS BLOB SUB_TYPE TEXT CHARACTER SET ISO8859_1) COLLATE ES_ES_CI_AI LIKE 'x%'",
         0},
        {"EMP", "1", false, "COL=1", 2},
        {"EMP", "1", true, "COL=1", 2},
        {"EMP", ">1", false, "COL>1", 1},
        {"EMP", "1..5", false, "COL>=1 and COL<=5", 3},
        {"EMP", "2,1", false, "COL=2 or COL=1", 3},
        {"EMP", "-3.5", false, "COL=-3.5", 0},
        {"EMP", "''", false, "COL IS NULL", 0},
        {"EMP", "<>''", false, "COL IS NOT NULL", 3},
        {"EMP", "abc", false, "COL='abc'", -1},
        {"EMP", "1.2.3", false, "COL='1.2.3'", -1},
        {"EMP", "a'b", false, "COL='a''b'", -1},
        {"TOTAL", "100.5", false, "COL=100.5", 1},
        {"TOTAL", "<1", false, "COL<1", 1},
        {"FECHA", "15/01/2024", false, "COL='2024-01-15'", 1},
        {"FECHA", ">=01/02/2024", false, "COL>='2024-02-01'", 2},
        {"FECHA", "01/01/2024..29/02/2024", false, "COL>='2024-01-01' and COL<='2024-02-29'", 2},
        {"FECHA", "''", false, "COL IS NULL", 0},
        {"FECHA", "", false, "", -1},
        {"NO_EXISTE", "ab", true, "COL LIKE 'ab%'", -1},
    };
    for (const auto& k : cases) {
        // A value FilterText would never give, so that the case expecting an empty text proves
        // that the result was written.
        std::string r = "<unset>";
        // For EMP a pattern that reads as a number goes in bare, as in -3.5, and one that does not
        // is quoted, as in '1.2.3'. Dates are typed day first and written year first: 15/01/2024
        // becomes '2024-01-15'. A field the dataset lacks is handled as text, without the
        // insensitive form.
        FilterText(ds.get(), k.Field, "COL", k.Pattern, k.Insensitive, r);
        EXPECT_EQ(r, k.Expected) << k.Field << " / " << k.Pattern;
        // These conditions cannot run: an empty text is no condition, NO_EXISTE is no column, and
        // the server cannot convert 'abc' to an integer.
        if (k.Rows < 0) continue;
        // The inner query renames the column to COL, the expression given to FilterText, so the
        // condition can be used exactly as it came out.
        std::string count =
            c.Scalar("select count(*) from (select " + std::string(k.Field) + " as COL from CAB) where " + r);
        EXPECT_EQ(count, std::to_string(k.Rows)) << r;
    }
    // The empty-field forms apply to outputs longer than 4 characters.
    EXPECT_EQ(FilterText(ds.get(), "DESCRIPCION", "N", "''", false), "N  IS NULL");
    // The text N='' has exactly 4 characters and stays as it is. With NN it has 5 and becomes IS
    // NULL, as the next line shows.
    EXPECT_EQ(FilterText(ds.get(), "EMP", "N", "''", false), "N=''");
    EXPECT_EQ(FilterText(ds.get(), "EMP", "NN", "''", false), "NN IS NULL");
}

TEST(FilterText, OtherDatasetsGetAFilterExpression) {
    // The dataset has no rows, because only the types of its fields decide the form of the
    // expression.
    TMemDataSet ds({{"NOMBRE", ftString, 20}, {"N", ftInteger}, {"F", ftDate}}, {});
    ds.Open();
    struct Case {
        const char *Field, *Pattern, *Expected;
    } cases[] = {
        {"NOMBRE", "ab", "[X] LIKE 'ab%'"},
        {"NOMBRE", "ab,cd", "[X] LIKE 'ab%' or [X] LIKE 'cd%'"},
        {"NOMBRE", "a*b", "[X] LIKE 'a%' and [X] LIKE 'b%'"},
        {"NOMBRE", "''", "[X] LIKE '''%'"},  // the empty-field forms are SQL only
        {"NOMBRE", "=x", "[X]='x'"},
        {"N", "1..5", "[X]>=1 and [X]<=5"},
        {"N", "''", "[X]=''"},
        {"F", "15/01/2024", "[X]='15/01/2024'"},  // no ISO dates here
    };
    // The insensitive flag is set for all these cases and none of them shows a cast. The field
    // name comes in brackets, which the Firebird conditions do not have.
    for (const auto& k : cases) EXPECT_EQ(FilterText(&ds, k.Field, "X", k.Pattern, true), k.Expected) << k.Pattern;
    // The insensitive form is only for Firebird datasets.
    EXPECT_EQ(CaseAccentInsensitiveExpr(ds.FieldByName("NOMBRE"), "X"), "X");
    // Without a dataset no field type is known: the pattern is taken as text and the bracketed
    // form is used.
    EXPECT_EQ(FilterText(nullptr, "NOMBRE", "X", "ab", true), "[X] LIKE 'ab%'");
}

TEST(FilterText, ProgramVariablesAreExpandedFirst) {
    metatest::Conn c;
    auto ds = c.DataSet("select DESCRIPCION from CAB");
    ds->Open();
    // The variables belong to the whole program, so the value is emptied again at the end of the
    // test.
    Variables().SetValue("S2_FILTRO", "Segunda");
    // The name is replaced before the pattern is read: "=@S2_FILTRO" becomes "=Segunda", and the
    // equals sign still asks for an exact match.
    EXPECT_EQ(FilterText(ds.get(), "DESCRIPCION", "N", "=@S2_FILTRO", false), "N='Segunda'");
    // A pattern that only names variables without value gives nothing.
    EXPECT_EQ(FilterText(ds.get(), "DESCRIPCION", "N", "@S2_SIN_VALOR", false), "");
    Variables().SetValue("S2_FILTRO", "");
}

TEST(FilterText, CodeFieldsIgnoreTheInsensitiveFlag) {
    metatest::Conn c;
    auto ds = c.DataSet("select DESCRIPCION from CAB");
    // The field is made by hand and added before the dataset opens, so that the dataset uses this
    // one, with its Codigo flag, for the column.
    auto field = std::make_unique<TOrvIBStringFieldBase>();
    field->SetFieldName("DESCRIPCION");
    // This size returns in the expected cast as VARCHAR(40).
    field->SetSize(40);
    field->Codigo = true;
    // The dataset takes ownership of the field; the plain pointer is kept to change the flag later
    // and is valid while the dataset holds the field.
    TOrvIBStringFieldBase* code = static_cast<TOrvIBStringFieldBase*>(ds->AddField(std::move(field)));
    ds->Open();
    EXPECT_EQ(FilterText(ds.get(), "DESCRIPCION", "N", "ab", true), "N LIKE 'ab%'");
    // The flag is read at each call, so the change works without reopening the dataset.
    code->Codigo = false;
    EXPECT_EQ(FilterText(ds.get(), "DESCRIPCION", "N", "ab", true),
              "CAST(N AS VARCHAR(40) CHARACTER SET ISO8859_1) COLLATE ES_ES_CI_AI LIKE 'ab%'");
}

TEST(CaseAccentInsensitiveExpr, TextAndMemoFieldsOfFirebirdDatasets) {
    metatest::Conn c;
    auto ds = c.DataSet("select DESCRIPCION, NOTAS, EMP, FECHA from CAB");
    ds->Open();
    // The expression is put into the cast unchanged, table alias included; the length comes from
    // the field. A memo has no length to give and is cast to a text blob instead.
    EXPECT_EQ(CaseAccentInsensitiveExpr(ds->FieldByName("DESCRIPCION"), "c.DESCRIPCION"),
              "CAST(c.DESCRIPCION AS VARCHAR(40) CHARACTER SET ISO8859_1) COLLATE ES_ES_CI_AI");
    EXPECT_EQ(CaseAccentInsensitiveExpr(ds->FieldByName("NOTAS"), "NOTAS"),
              "CAST(NOTAS AS BLOB SUB_TYPE TEXT CHARACTER SET ISO8859_1) COLLATE ES_ES_CI_AI");
    // Numbers and dates have no case or accents, so their expression comes back untouched, as it
    // does for a null field.
    EXPECT_EQ(CaseAccentInsensitiveExpr(ds->FieldByName("EMP"), "EMP"), "EMP");
    EXPECT_EQ(CaseAccentInsensitiveExpr(ds->FieldByName("FECHA"), "FECHA"), "FECHA");
    EXPECT_EQ(CaseAccentInsensitiveExpr(nullptr, "E"), "E");
}

// ---------------------------------------------------------------------------
// PrimerCampoSel
// ---------------------------------------------------------------------------

struct LookupResult {
    // The first four hold the arguments as the call left them, since PrimerCampoSel may change
    // them; Campo is its result.
    std::string Tabla, SQL, Datos, Excluir, Campo;
};

// The texts are taken by value, so the call can change these copies and the caller may pass
// literals. Campo starts as "<unset>" to show whether the routine wrote it.
LookupResult Primer(TIBTransaction* tr, std::string tabla, std::string sql, std::string datos, std::string excluir) {
    LookupResult r;
    r.Campo = "<unset>";
    PrimerCampoSel(tr, tabla, sql, datos, excluir, r.Campo);
    r.Tabla = tabla;
    r.SQL = sql;
    r.Datos = datos;
    r.Excluir = excluir;
    return r;
}

TEST(PrimerCampoSel, KeyFieldFromThePrimaryKeyOrTheLookupQuery) {
    metatest::Conn c;
    TIBTransaction* tr = c.Tr.get();
    // The key of CAB is EMP, NRO. With EMP excluded the next key field is NRO; without exclusions,
    // further down, it is EMP.
    LookupResult r = Primer(tr, "CAB", "", "", "EMP");
    EXPECT_EQ(r.Campo, "NRO");
    EXPECT_EQ(r.Excluir, "EMP");
    // A transaction that the routine had to start for reading the key is ended again.
    EXPECT_FALSE(tr->InTransaction());

    r = Primer(tr, "CAB", "", "", "");
    EXPECT_EQ(r.Campo, "EMP");

    // The part after the colon names fields whose values are already supplied. It is cut off the
    // table name, stored in Datos and, for a single field, in Excluir too, so the key search goes
    // on to NRO.
    r = Primer(tr, "CAB:EMP", "", "", "");
    EXPECT_EQ(r.Tabla, "CAB");
    EXPECT_EQ(r.Datos, "EMP");
    EXPECT_EQ(r.Excluir, "EMP");
    EXPECT_EQ(r.Campo, "NRO");

    // No key field is left after the supplied ones.
    r = Primer(tr, "CAB:EMP;NRO", "", "", "");
    EXPECT_EQ(r.Tabla, "CAB");
    EXPECT_EQ(r.Datos, "EMP;NRO");
    EXPECT_EQ(r.Excluir, "");
    EXPECT_EQ(r.Campo, "");

    // Names that are no plain identifiers come quoted.
    r = Primer(tr, "Mixta", "", "", "");
    EXPECT_EQ(r.Campo, "\"Id\"");

    // The lookup query decides when it names its first column.
    r = Primer(tr, "ARTICULO", "select NOMBRE, COD from ARTICULO", "", "");
    EXPECT_EQ(r.Campo, "NOMBRE");
    // Without a table only the text of the query counts. A plain name is returned in upper case, a
    // quoted one keeps its quotes and case, and a comment after the name is dropped.
    EXPECT_EQ(Primer(tr, "", "select CODIGO, NOMBRE from T", "", "").Campo, "CODIGO");
    EXPECT_EQ(Primer(tr, "", "select codigo from T", "", "").Campo, "CODIGO");
    EXPECT_EQ(Primer(tr, "", "select CODIGO/* la clave */ , NOMBRE from T", "", "").Campo, "CODIGO");
    EXPECT_EQ(Primer(tr, "", "select \"Id\", X from T", "", "").Campo, "\"Id\"");
    // An asterisk names no column, a select without "from" is not accepted, and an update is no
    // lookup query; all three give an empty result.
    EXPECT_EQ(Primer(tr, "", "select * from T", "", "").Campo, "");
    EXPECT_EQ(Primer(tr, "", "select CODIGO", "", "").Campo, "");
    EXPECT_EQ(Primer(tr, "", "update T set A = 1", "", "").Campo, "");
    // A query that does not name its column keeps the key of the table.
    EXPECT_EQ(Primer(tr, "ARTICULO", "select * from ARTICULO", "", "").Campo, "");
    EXPECT_EQ(Primer(tr, "ARTICULO", "with x as (select 1 from rdb$database) select 1", "", "").Campo, "COD");

    // An active transaction stays active.
    tr->StartTransaction();
    EXPECT_EQ(Primer(tr, "CAB", "", "", "").Campo, "EMP");
    // The caller's transaction is neither committed nor rolled back by the lookup.
    EXPECT_TRUE(tr->InTransaction());
    tr->Rollback();
}

TEST(PrimerCampoSel, FailuresAreTracedNotRaised) {
    metatest::Conn c;
    metatest::TraceCapture trace(tlError);
    // Fields given after the colon and in Datos at once contradict each other. The routine gives
    // up before splitting, so Tabla keeps its colon, and Campo is empty rather than "<unset>".
    LookupResult r = Primer(c.Tr.get(), "CAB:EMP", "select X from T", "NRO", "");
    EXPECT_EQ(r.Campo, "");
    EXPECT_EQ(r.Tabla, "CAB:EMP");
    EXPECT_TRUE(
        trace.Contains("OjearTabla (CAB:EMP) tiene campos añadidos y al mismo tiempo está rellenado "
                       "ojearDatos (NRO) o ojearExcluir ()."));
    EXPECT_FALSE(c.Tr->InTransaction());

    // The key can no longer be read from a closed database. The exception ends in the trace and
    // the caller gets an empty field name.
    c.Db->Close();
    r = Primer(c.Tr.get(), "CAB", "", "", "");
    EXPECT_EQ(r.Campo, "");
    EXPECT_TRUE(trace.Contains("Excepción en PrimerCampoSel: "));
    // The query names A as its first column, so an empty result proves that its text was never
    // reached.
    r = Primer(nullptr, "CAB", "select A, B from T", "", "");
    EXPECT_EQ(r.Campo, "");  // the failure ends the routine before the query is looked at
    // ResolveOjearTabla treats a null transaction the same way: an empty text and no exception.
    EXPECT_EQ(ResolveOjearTabla(nullptr, r.Tabla, r.SQL, r.Datos, r.Excluir), "");
}

}  // namespace
