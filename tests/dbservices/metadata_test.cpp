// The table metadata model against the fixture: columns with their domains,
// defaults, checks, arrays and character sets; real, self-referencing and
// virtual foreign keys in both directions; primary keys; procedures; the
// statement texts run on the server; and the round trip of every fixture
// table's create statement through a scratch database.
#include <gtest/gtest.h>

#include <map>

#include "dbservices/ibfbtable.h"
#include "tests/dbservices/metatestutil.h"
#include "dbservices/orvdbutils.h"

namespace {

using metatest::Conn;

// Keeps the order of the list, so a comparison with its result checks column order as well as
// column names.
std::vector<std::string> Names(const std::vector<std::unique_ptr<TIBFBField>>& list) {
    std::vector<std::string> r;
    for (const auto& f : list) r.push_back(f->Name);
    return r;
}

// Copies the list into a vector, so that EXPECT_EQ compares line by line and prints both sides
// when they differ.
std::vector<std::string> Lines(const TStringList& l) {
    std::vector<std::string> r;
    for (int i = 0; i < l.Count(); ++i) r.push_back(l[i]);
    return r;
}

TEST(TIBFBTable, ColumnsOfATableWithTheirTypeData) {
    Conn c;
    TIBFBTable t(c.Db.get(), "lin");  // looked up upper-cased
    EXPECT_EQ(t.Name, "LIN");
    // Kind tells what the name turned out to be: 1 for a table or view, 2 for a procedure, 0 when
    // no object has that name. The other tests of this suite show the remaining values.
    EXPECT_EQ(t.Kind, 1);
    EXPECT_EQ(Names(t.Fields),
              (std::vector<std::string>{"EMP", "NRO", "LINEA", "ARTICULO", "CANTIDAD", "PRECIO", "IMPORTE", "UNIDADES",
                                        "TALLAS", "TEXTO_UTF", "NOMBRE_ES", "FOTO", "PESO", "ALTA", "HORA", "CANT_BIG",
                                        "DECIMAL_COL", "FLOTANTE", "CODIGO_FIJO"}));
    EXPECT_TRUE(t.Params.empty());
    EXPECT_EQ(Lines(t.PKFields), (std::vector<std::string>{"EMP", "NRO", "LINEA"}));

    const TIBFBField* emp = t.FieldByName("EMP");
    ASSERT_NE(emp, nullptr);
    // Each field points back to the model that holds it, so a field pointer is of use only while
    // its table object lives.
    EXPECT_EQ(emp->Table, &t);
    EXPECT_EQ(emp->FieldType, 8);
    EXPECT_TRUE(emp->NotNull);
    EXPECT_FALSE(emp->HasUserDomain());
    // The server names the domain of a column declared with a plain type itself, as RDB$ and a
    // number. The number differs between databases, so only the four-character prefix is compared.
    EXPECT_EQ(emp->Domain.compare(0, 4, "RDB$"), 0);
    EXPECT_EQ(emp->GetFieldType(), ftInteger);

    const TIBFBField* art = t.FieldByName("ARTICULO");
    ASSERT_NE(art, nullptr);
    EXPECT_EQ(art->Domain, "D_CODIGO");
    EXPECT_TRUE(art->HasUserDomain());
    EXPECT_EQ(art->FieldType, 37);
    EXPECT_EQ(art->Length, 10);
    EXPECT_EQ(art->CharSet, "WIN1252");
    EXPECT_EQ(art->DomainCollation, "PXW_SPAN");
    // The collation comes from the domain and is kept in DomainCollation. Collation stays empty
    // unless the column states its own, as NOMBRE_ES does further down.
    EXPECT_EQ(art->Collation, "");
    EXPECT_EQ(art->GetFieldType(), ftString);
    EXPECT_EQ(t.FieldByName("articulo"), nullptr);  // exact names only

    const TIBFBField* cant = t.FieldByName("CANTIDAD");
    EXPECT_EQ(cant->FieldType, 8);
    EXPECT_EQ(cant->SubType, 1);
    EXPECT_EQ(cant->Precision, 9);
    // The scale is the negative power of ten applied to the stored integer: with -3, a stored
    // 12345 reads as 12.345. The type texts print it with the sign turned, as NUMERIC(9,3).
    EXPECT_EQ(cant->Scale, -3);
    EXPECT_EQ(cant->DefaultSource, "default 1");
    EXPECT_TRUE(cant->NotNull);
    // EMP has the same FieldType 8 but maps to ftInteger. It is the subtype and scale here that
    // make the column a decimal one, so the mapping can't go by FieldType alone.
    EXPECT_EQ(cant->GetFieldType(), ftBCD);

    const TIBFBField* precio = t.FieldByName("PRECIO");
    EXPECT_EQ(precio->Domain, "D_IMPORTE");
    // The column's default and the domain's are held apart, here 5 over 0, and neither replaces
    // the other in the model. The same holds for the two not-null flags below: the column declares
    // none, the domain does.
    EXPECT_EQ(precio->DefaultSource, "default 5");
    EXPECT_EQ(precio->DomainDefaultSource, "default 0");
    EXPECT_FALSE(precio->NotNull);
    EXPECT_TRUE(precio->DomainNotNull);

    const TIBFBField* importe = t.FieldByName("IMPORTE");
    EXPECT_TRUE(importe->IsComputed());
    EXPECT_EQ(importe->ComputedSource, "(CANTIDAD * PRECIO)");
    EXPECT_FALSE(cant->IsComputed());

    EXPECT_EQ(t.FieldByName("UNIDADES")->ValidationSource, "check (value > 0)");
    // Dimensions is a flat list of lower and upper bounds, two numbers for each dimension: {1, 3,
    // 0, 2} is the array [1:3,0:2]. An empty list means the column is no array.
    EXPECT_EQ(t.FieldByName("TALLAS")->Dimensions, (std::vector<int32_t>{1, 3, 0, 2}));
    EXPECT_TRUE(t.FieldByName("PESO")->Dimensions.empty());

    const TIBFBField* utf = t.FieldByName("TEXTO_UTF");
    EXPECT_EQ(utf->CharSet, "UTF8");
    EXPECT_EQ(utf->Length, 80);  // bytes
    // Length counts bytes and UTF8 reserves four for a character, so 80 / 4 = 20. The create
    // statement needs this figure, since VARCHAR(80) would make the column four times as long.
    EXPECT_EQ(utf->CharacterLength(), 20);
    EXPECT_EQ(t.FieldByName("NOMBRE_ES")->Collation, "ES_ES");
    EXPECT_EQ(t.FieldByName("NOMBRE_ES")->CharSet, "ISO8859_1");
    EXPECT_EQ(t.FieldByName("FOTO")->GetFieldType(), ftBlob);
    EXPECT_EQ(t.FieldByName("ALTA")->GetFieldType(), ftDateTime);
    EXPECT_EQ(t.FieldByName("HORA")->GetFieldType(), ftTime);
    EXPECT_EQ(t.FieldByName("CANT_BIG")->GetFieldType(), ftLargeint);
    EXPECT_EQ(t.FieldByName("PESO")->GetFieldType(), ftFloat);
    EXPECT_EQ(t.FieldByName("CODIGO_FIJO")->CharacterLength(), 4);
    // A column that holds no text gives 0 instead of an error, whatever its byte length.
    EXPECT_EQ(t.FieldByName("PESO")->CharacterLength(), 0);

    TIBFBTable cab(c.Db.get(), "CAB");
    const TIBFBField* notas = cab.FieldByName("NOTAS");
    EXPECT_EQ(notas->FieldType, 261);
    EXPECT_EQ(notas->SubType, 1);
    EXPECT_EQ(notas->SegmentLength, 80);
    EXPECT_EQ(notas->GetFieldType(), ftMemo);
    EXPECT_EQ(cab.FieldByName("FECHA")->DefaultSource, "default current_date");
}

// The column types of the model agree with the fields of a dataset on the table.
TEST(TIBFBTable, FieldTypesAgreeWithTheDataset) {
    Conn c;
    TIBFBTable t(c.Db.get(), "LIN");
    // The select names the model's own columns, so FindField below looks up the same names that
    // the server has just described.
    auto ds = c.DataSet(t.BuildSelectSQL());
    ds->Open();
    for (const auto& f : t.Fields) {
        // Array columns are left out of the type comparison.
        if (!f->Dimensions.empty()) continue;
        TField* field = ds->FindField(f->Name);
        ASSERT_NE(field, nullptr) << f->Name;
        EXPECT_EQ(f->GetFieldType(), field->DataType()) << f->Name;
    }
}

TEST(TIBFBTable, RealForeignKeysInBothDirections) {
    Conn c;
    TIBFBTable lin(c.Db.get(), "LIN");
    ASSERT_EQ(lin.FKCount(), 1);
    const TIBFBFK* fk = lin.GetFK(0);
    EXPECT_EQ(fk->Name, "FK_LIN");
    EXPECT_EQ(fk->OtherTable, "CAB");
    // A pair reads detail column = master column.
    EXPECT_EQ(Lines(fk->FieldPairs), (std::vector<std::string>{"EMP=EMP", "NRO=NRO"}));
    EXPECT_TRUE(fk->Conditions.Empty());
    EXPECT_FALSE(fk->IsVirtual());
    EXPECT_FALSE(fk->IsDependent());
    EXPECT_EQ(fk->AsText(), "FK_LIN(LIN->CAB):EMP->EMP,NRO->NRO");
    EXPECT_EQ(lin.DepFKCount(), 0);

    TIBFBTable cab(c.Db.get(), "CAB");
    EXPECT_EQ(cab.FKCount(), 0);
    ASSERT_EQ(cab.DepFKCount(), 1);
    const TIBFBFK* dep = cab.GetDepFK(0);
    EXPECT_EQ(dep->Name, "FK_LIN");
    EXPECT_EQ(dep->OtherTable, "LIN");
    // The pairs keep the detail=master direction when seen from the master as well, and so does
    // AsText. What changes is OtherTable, which names the opposite end, and IsDependent.
    EXPECT_EQ(Lines(dep->FieldPairs), (std::vector<std::string>{"EMP=EMP", "NRO=NRO"}));
    EXPECT_TRUE(dep->IsDependent());
    EXPECT_EQ(dep->AsText(), "FK_LIN(LIN->CAB):EMP->EMP,NRO->NRO");
    EXPECT_EQ(Lines(cab.PKFields), (std::vector<std::string>{"EMP", "NRO"}));

    // A key to its own table is in both lists.
    TIBFBTable fam(c.Db.get(), "FAMILIA");
    ASSERT_EQ(fam.FKCount(), 1);
    ASSERT_EQ(fam.DepFKCount(), 1);
    EXPECT_EQ(fam.GetFK(0)->Name, "FK_FAMILIA_PADRE");
    EXPECT_EQ(fam.GetDepFK(0)->Name, "FK_FAMILIA_PADRE");
    EXPECT_EQ(Lines(fam.GetFK(0)->FieldPairs), (std::vector<std::string>{"COD_PADRE=COD"}));
    // Both lists give COD_PADRE=COD although the table is detail and master at once: the pair
    // isn't turned round for the dependent side.
    EXPECT_EQ(Lines(fam.GetDepFK(0)->FieldPairs), (std::vector<std::string>{"COD_PADRE=COD"}));
    EXPECT_EQ(fam.GetFK(0)->AsText(), "FK_FAMILIA_PADRE(FAMILIA->FAMILIA):COD_PADRE->COD");
}

TEST(TIBFBTable, VirtualKeysAndTheTracedDropOfAnIncompleteOne) {
    Conn c;
    // The capture has to exist before the model, because the constructor reads the virtual keys
    // and writes the warning while doing so.
    metatest::TraceCapture trace(tlWarning);
    TIBFBTable lin(c.Db.get(), "LIN");
    EXPECT_EQ(trace.Count("Ignorar FK virtual nº 3"), 1u);
    // The shorter text matches a warning about any key, so a count of 1 here, together with the
    // line above, proves that key 3 was the only one dropped.
    EXPECT_EQ(trace.Count("Ignorar FK virtual"), 1u);
    // Keys 1, 2 and 4 remain. The dropped number leaves no gap in the list, so index and name part
    // ways: index 2 holds key "4".
    ASSERT_EQ(lin.VirtualFKCount(), 3);
    EXPECT_EQ(lin.GetVirtualFK(0)->Name, "1");
    EXPECT_EQ(lin.GetVirtualFK(0)->OtherTable, "ARTICULO");
    EXPECT_EQ(lin.GetVirtualFK(0)->AsText(), "1[virtual](LIN->ARTICULO):ARTICULO->COD");
    // A row without detail column puts its condition in the detail place.
    const TIBFBFK* two = lin.GetVirtualFK(1);
    EXPECT_EQ(two->Name, "2");
    // The constant takes the left side of the pair, quotes included. Code that reads the pairs
    // must expect an SQL literal there and not only a column name.
    EXPECT_EQ(Lines(two->FieldPairs), (std::vector<std::string>{"EMP=EMP", "'A'=TIPO"}));
    EXPECT_TRUE(two->Conditions.Empty());
    const TIBFBFK* four = lin.GetVirtualFK(2);
    EXPECT_EQ(four->Name, "4");
    EXPECT_EQ(Lines(four->FieldPairs), (std::vector<std::string>{"ARTICULO=COD"}));
    // A row that names both a detail column and a condition gives a pair and a separate condition,
    // unlike key 2, where the condition moved into the pair.
    EXPECT_EQ(Lines(four->Conditions), (std::vector<std::string>{"ARTICULO starting with 'X'"}));
    EXPECT_TRUE(four->IsVirtual());
    EXPECT_FALSE(four->IsDependent());
    EXPECT_EQ(lin.VirtualDepFKCount(), 0);

    // All keys: the real ones first.
    ASSERT_EQ(lin.AllFKCount(), 4);
    EXPECT_EQ(lin.GetAllFK(0)->Name, "FK_LIN");
    // In the combined list the virtual keys start at index FKCount(). With one real key, index 3
    // is virtual key 3 - 1 = 2, the one named "4".
    EXPECT_EQ(lin.GetAllFK(lin.FKCount())->Name, "1");
    EXPECT_EQ(lin.GetAllFK(3)->Name, "4");

    // The master side: the view's key enters, the incomplete one is dropped again.
    TIBFBTable cab(c.Db.get(), "CAB");
    // The capture keeps counting across models: one warning from reading LIN and one from reading
    // CAB make 2.
    EXPECT_EQ(trace.Count("Ignorar FK virtual nº 3"), 2u);
    ASSERT_EQ(cab.VirtualDepFKCount(), 1);
    const TIBFBFK* five = cab.GetVirtualDepFK(0);
    EXPECT_EQ(five->Name, "5");
    EXPECT_EQ(five->OtherTable, "V_CAB_TOTAL");
    EXPECT_EQ(Lines(five->FieldPairs), (std::vector<std::string>{"EMP=EMP", "NRO=NRO"}));
    EXPECT_TRUE(five->IsVirtual());
    EXPECT_TRUE(five->IsDependent());
    EXPECT_EQ(five->AsText(), "5[virtual](V_CAB_TOTAL->CAB):EMP->EMP,NRO->NRO");
    ASSERT_EQ(cab.AllDepFKCount(), 2);
    EXPECT_EQ(cab.GetAllDepFK(1)->Name, "5");

    // A view is read like a table: no real keys, but virtual ones may name it.
    TIBFBTable view(c.Db.get(), "V_CAB_TOTAL");
    EXPECT_EQ(view.Kind, 1);
    EXPECT_EQ(Names(view.Fields), (std::vector<std::string>{"EMP", "NRO", "TOTAL"}));
    EXPECT_EQ(view.FKCount(), 0);
    EXPECT_EQ(view.PKFieldCount(), 0);
    ASSERT_EQ(view.VirtualFKCount(), 1);
    EXPECT_EQ(view.GetVirtualFK(0)->AsText(), "5[virtual](V_CAB_TOTAL->CAB):EMP->EMP,NRO->NRO");
}

TEST(TIBFBTable, VirtualKeyTablesThatDoNotFitGiveNoKeys) {
    // This test changes the virtual-key table itself, so it works in a database of its own and
    // leaves the shared fixture as it is.
    std::string db = testsupport::CreateFixtureDatabase("dbservices_virtualprobe", {});
    Conn c(db);
    c.Exec("create table M (ID integer not null primary key, TIPO char(1))");
    c.Exec("create table D (ID integer not null primary key, M_ID integer)");
    c.Exec(
        "create table Z_FKS_VIRTUALES (ID integer, POSICION integer, NOMBRE_TABLA_DET varchar(31), "
        "NOMBRE_CAMPO_DET varchar(31), NOMBRE_TABLA_CAB varchar(31), NOMBRE_CAMPO_CAB varchar(31))");
    c.Exec("insert into Z_FKS_VIRTUALES values (1, 1, 'D', 'M_ID', 'M', 'ID')");
    // Started before the first model, so that the count at the end covers all of the readings
    // below.
    metatest::TraceCapture trace(tlWarning);
    {
        // Without CONDICION the table is not the virtual-key table.
        TIBFBTable d(c.Db.get(), "D");
        EXPECT_EQ(d.VirtualFKCount(), 0);
    }
    // The row inserted earlier gets a null CONDICION, which makes a key without conditions. No new
    // row is needed for the key to appear.
    c.Exec("alter table Z_FKS_VIRTUALES add CONDICION varchar(100)");
    {
        // A model reads its metadata in the constructor, so each state of the table is looked at
        // through newly built models.
        TIBFBTable d(c.Db.get(), "D");
        ASSERT_EQ(d.VirtualFKCount(), 1);
        EXPECT_EQ(d.GetVirtualFK(0)->AsText(), "1[virtual](D->M):M_ID->ID");
        TIBFBTable m(c.Db.get(), "M");
        ASSERT_EQ(m.VirtualDepFKCount(), 1);
        EXPECT_EQ(m.GetVirtualDepFK(0)->AsText(), "1[virtual](D->M):M_ID->ID");
    }
    // The six probed columns without NOMBRE_TABLA_DET: both readings fail silently.
    c.Exec("alter table Z_FKS_VIRTUALES drop NOMBRE_TABLA_DET");
    c.Exec("alter table Z_FKS_VIRTUALES add NOMBRE_TABLA_DETALLE varchar(31)");
    c.Exec("alter table Z_FKS_VIRTUALES alter NOMBRE_TABLA_DETALLE to NOMBRE_TABLA_DET_X");
    {
        TIBFBTable d(c.Db.get(), "D");
        EXPECT_EQ(d.VirtualFKCount(), 0);
        TIBFBTable m(c.Db.get(), "M");
        EXPECT_EQ(m.VirtualDepFKCount(), 0);
        // The failed reading of virtual keys must not take the rest with it: columns and primary
        // key are still complete.
        EXPECT_EQ(Names(m.Fields), (std::vector<std::string>{"ID", "TIPO"}));
        EXPECT_EQ(Lines(m.PKFields), (std::vector<std::string>{"ID"}));
    }
    // A table of the wrong shape counts as having no virtual keys and isn't reported. The warning
    // is kept for single keys that are incomplete.
    EXPECT_EQ(trace.Count("Ignorar FK virtual"), 0u);
}

TEST(TIBFBTable, ChecksAndTheIndexErrorsOfTheGetters) {
    Conn c;
    TIBFBTable lin(c.Db.get(), "LIN");
    ASSERT_EQ(lin.CheckCount(), 1);
    const TIBFBCheck* chk = lin.GetCheck(0);
    EXPECT_EQ(chk->Table, &lin);
    EXPECT_EQ(chk->Name, "CHK_LIN_CANTIDAD");
    EXPECT_EQ(chk->Source, "check (CANTIDAD >= 0 and LINEA > 0)");
    EXPECT_EQ(Lines(chk->Fields), (std::vector<std::string>{"CANTIDAD", "LINEA"}));

    // Most indexes are the first one past the end: 1 for the single foreign key and the single
    // check, 3 for the three virtual keys and the three key columns, 0 for the empty lists. Each
    // getter puts its own name in the message, so one that forwards to another must not let the
    // inner message through.
    struct Case {
        std::function<void()> Call;
        const char* Message;
    } cases[] = {
        {[&] { lin.GetField(-1); }, "GetField: Index out of bounds."},
        {[&] { lin.GetField(lin.FieldCount()); }, "GetField: Index out of bounds."},
        {[&] { lin.GetParam(0); }, "GetParam: Index out of bounds."},
        {[&] { lin.GetFK(1); }, "GetFK: Index out of bounds."},
        {[&] { lin.GetVirtualFK(3); }, "GetVirtualFK: Index out of bounds."},
        {[&] { lin.GetAllFK(lin.AllFKCount()); }, "GetAllFK: Index out of bounds."},
        {[&] { lin.GetAllFK(-1); }, "GetAllFK: Index out of bounds."},
        {[&] { lin.GetDepFK(0); }, "GetDepFK: Index out of bounds."},
        {[&] { lin.GetVirtualDepFK(0); }, "GetVirtualDepFK: Index out of bounds."},
        {[&] { lin.GetAllDepFK(0); }, "GetAllDepFK: Index out of bounds."},
        {[&] { lin.GetPKField(3); }, "GetPKField: Index out of bounds."},
        {[&] { lin.GetCheck(1); }, "GetCheck: Index out of bounds."},
    };
    for (const auto& k : cases) {
        try {
            k.Call();
            // Reached only when the getter returns without throwing. It records a failure and lets
            // the remaining cases run.
            ADD_FAILURE() << k.Message;
        } catch (const Exception& e) { EXPECT_EQ(e.Message(), k.Message); }
    }
    // The last valid index, 2 of three key columns, still works, which pins the bound from the
    // inner side too.
    EXPECT_EQ(lin.GetField(0)->Name, "EMP");
    EXPECT_EQ(lin.GetPKField(2), "LINEA");
}

TEST(TIBFBTable, NamesInQuotesAndObjectsThatDoNotExist) {
    Conn c;
    // The quotes are taken off and the case is kept. Without them the name would be upper-cased,
    // as the lookup of mixta below shows.
    TIBFBTable mixta(c.Db.get(), "\"Mixta\"");
    EXPECT_EQ(mixta.Name, "Mixta");
    EXPECT_EQ(mixta.Kind, 1);
    EXPECT_EQ(Names(mixta.Fields), (std::vector<std::string>{"Id", "Descripción", "NOMBRE", "nombre"}));
    EXPECT_EQ(Lines(mixta.PKFields), (std::vector<std::string>{"Id"}));
    // Quotes appear just where a name needs them: NOMBRE stays bare, while the lower-case nombre
    // is quoted. That keeps the two columns apart.
    EXPECT_EQ(mixta.BuildSelectSQL(), "select \"Id\", \"Descripción\", NOMBRE, \"nombre\" from \"Mixta\"");
    // Parameter names are quoted by the same rule as the columns. Otherwise :NOMBRE and :nombre
    // could not be told apart.
    EXPECT_EQ(mixta.GetInsertSQL(),
              "insert into \"Mixta\" (\"Id\", \"Descripción\", NOMBRE, \"nombre\") values "
              "(:\"Id\", :\"Descripción\", :NOMBRE, :\"nombre\")");

    metatest::TraceCapture trace(tlWarning);
    TIBFBTable lower(c.Db.get(), "mixta");
    EXPECT_EQ(lower.Name, "MIXTA");
    // An object that isn't found raises no exception. The caller has to look at Kind, and the
    // trace carries a warning.
    EXPECT_EQ(lower.Kind, 0);
    EXPECT_TRUE(trace.Contains("MIXTA no existe."));

    TIBFBTable none(c.Db.get(), "NO_HAY");
    EXPECT_EQ(none.Kind, 0);
    EXPECT_EQ(none.FieldCount(), 0);
    // With no columns the select text is still built, with nothing between its two spaces, whereas
    // the insert and create texts come back empty. The execute text needs only the name, so it is
    // built for any kind.
    EXPECT_EQ(none.BuildSelectSQL(), "select  from NO_HAY");
    EXPECT_EQ(none.GetInsertSQL(), "");
    EXPECT_EQ(none.GetUpdateOrInsertSQL(), "");
    EXPECT_EQ(none.BuildCreateTableSQL(), "");
    EXPECT_EQ(none.GetExecuteSQL(), "execute procedure NO_HAY");
    EXPECT_EQ(none.EmptyText(), "");

    try {
        // A null database is refused with an exception from the constructor, which sets it apart
        // from a missing object that only leaves Kind at 0.
        TIBFBTable bad(nullptr, "LIN");
        ADD_FAILURE();
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "TIBFBTable.ReadInfo: error en los parámetros"); }
}

TEST(TIBFBTable, ConnectsADatabaseThatIsNotOpenAndLeavesItOpen) {
    // The second argument leaves the connection closed, as the next line makes sure; otherwise the
    // test would prove nothing about connecting.
    Conn c(metatest::MetaDb(), false);
    ASSERT_FALSE(c.Db->Connected());
    TIBFBTable t(c.Db.get(), "ARTICULO");
    EXPECT_EQ(Lines(t.PKFields), (std::vector<std::string>{"COD"}));
    EXPECT_TRUE(c.Db->Connected());
    // The model keeps no transaction open on the connection.
    for (int i = 0; i < c.Db->TransactionCount(); ++i) {
        // A slot in the transaction list may be null, hence the test before use.
        if (TIBTransaction* tr = c.Db->Transactions(i)) { EXPECT_FALSE(tr->InTransaction()); }
    }
    // A failing read passes its error on.
    c.Db->Close();
    c.Db->SetDatabaseName("localhost:/tmp/orvel-fbtest/no_existe_s2.fdb");
    // Failure to connect must not look like a missing table: it throws instead of leaving a model
    // with Kind 0.
    EXPECT_THROW(TIBFBTable(c.Db.get(), "ARTICULO"), Exception);
}

TEST(TIBFBTable, ProceduresWithTheirParametersAndCalls) {
    Conn c;
    TIBFBTable sel(c.Db.get(), "P_META_SEL");
    EXPECT_EQ(sel.Kind, 2);
    // For a procedure, Params holds the inputs and Fields the outputs. For tables and views Params
    // stays empty.
    EXPECT_EQ(Names(sel.Params), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(Names(sel.Fields), (std::vector<std::string>{"X", "Y"}));
    EXPECT_TRUE(sel.Selectable);
    EXPECT_NE(sel.ProcSource.find("suspend;"), std::string::npos);
    EXPECT_EQ(sel.ParamByName("B")->FieldType, 37);
    EXPECT_EQ(sel.ParamByName("B")->Length, 10);
    EXPECT_EQ(sel.GetParam(1)->Name, "B");
    EXPECT_EQ(sel.ParamByName("b"), nullptr);
    // Counts can't be negative, so a sum of 0 means that all three are 0.
    EXPECT_EQ(sel.FKCount() + sel.PKFieldCount() + sel.CheckCount(), 0);
    EXPECT_EQ(sel.BuildSelectSQL(), "select X, Y from P_META_SEL(:A, :B)");
    EXPECT_EQ(sel.GetExecuteSQL(), "execute procedure P_META_SEL :A, :B");
    // GetCallSQL chooses by Selectable: a select for a procedure that suspends, the execute form
    // for the others. GetExecuteSQL gives the execute form in either case.
    EXPECT_EQ(sel.GetCallSQL(), "select * from P_META_SEL(:A, :B)");

    TIBFBTable exec(c.Db.get(), "P_META_EXEC");
    EXPECT_FALSE(exec.Selectable);  // its SUSPEND stands in a comment
    EXPECT_EQ(exec.GetCallSQL(), "execute procedure P_META_EXEC :A");

    TIBFBTable noOut(c.Db.get(), "P_META_SIN_SALIDA");
    EXPECT_TRUE(noOut.Fields.empty());
    EXPECT_FALSE(noOut.Selectable);
    EXPECT_EQ(noOut.GetExecuteSQL(), "execute procedure P_META_SIN_SALIDA :A");
    TIBFBTable noIn(c.Db.get(), "P_SIN_ENTRADAS");
    // Without inputs the name stands alone, with no parentheses and no trailing blank.
    EXPECT_EQ(noIn.GetExecuteSQL(), "execute procedure P_SIN_ENTRADAS");
    EXPECT_EQ(noIn.GetCallSQL(), "execute procedure P_SIN_ENTRADAS");

    // The statements run on the server.
    c.Tr->StartTransaction();
    TIBSQL q;
    q.SetDatabase(c.Db.get());
    q.SetTransaction(c.Tr.get());
    q.SetSQLText(sel.GetCallSQL());
    q.ParamByName("A").SetAsLong(4);
    q.ParamByName("B").SetAsString("hola");
    q.ExecQuery();
    std::vector<std::string> rows;
    while (!q.Eof()) {
        rows.push_back(q.FieldByName("X").GetAsString() + "|" + q.FieldByName("Y").GetAsString());
        q.Next();
    }
    q.Close();
    // For A = 4 the procedure gives two rows, with X = A + 1 and A + 2, and adds an exclamation
    // mark to B. Two rows show that the select form fetches all that is suspended, not just the
    // first.
    EXPECT_EQ(rows, (std::vector<std::string>{"5|hola!", "6|hola!"}));
    q.SetSQLText(sel.BuildSelectSQL());
    q.ParamByName("A").SetAsLong(0);
    q.ParamByName("B").SetAsString("");
    q.ExecQuery();
    // Only the first row is read: A = 0 gives X = 0 + 1 = 1.
    EXPECT_EQ(q.FieldByName("X").GetAsLong(), 1);
    q.Close();
    // Both texts are the execute form here, because P_META_EXEC isn't selectable. Its output is
    // read straight after ExecQuery without a Next: 7 gives 70.
    for (const std::string& sql : {exec.GetExecuteSQL(), exec.GetCallSQL()}) {
        q.SetSQLText(sql);
        q.ParamByName("A").SetAsLong(7);
        q.ExecQuery();
        EXPECT_EQ(q.FieldByName("R").GetAsLong(), 70);
        q.Close();
    }
    q.SetSQLText(noOut.GetExecuteSQL());
    q.ParamByName("A").SetAsLong(1);
    // There is no output to compare, so the check is that the server accepts and runs the call.
    EXPECT_NO_THROW(q.ExecQuery());
    q.Close();
    c.Tr->Rollback();
}

// The scan works on plain text. The word counts in any case when no identifier character touches
// it and, after optional white space, a semicolon follows. So "nosuspend;" and "suspend_x;" fail
// on their neighbours, "suspend end" fails for lack of the semicolon, and "y+suspend;" passes
// because a plus sign is no identifier character.
TEST(ProcedureSourceSuspends, SuspendEndingAStatementOutsideBlockComments) {
    struct Case {
        const char* Source;
        bool Expected;
    } cases[] = {
        {"begin x = 1; suspend; end", true},
        {"begin suspend  ; end", true},
        {"begin\n  suspend\n  ;\nend", true},
        {"begin SuSpEnD; end", true},
        {"begin /* suspend; */ x = 1; end", false},
        {"begin /*/ suspend; */ end", false},  // slash, asterisk, slash opens and does not close
        {"begin /* a */ suspend; end", true},
        {"begin nosuspend; end", false},
        {"begin suspend_x; end", false},
        {"begin x = y+suspend; end", true},
        {"begin -- suspend;\nend", true},     // line comments are not recognised
        {"begin x = 'suspend;'; end", true},  // nor quoted texts
        {"begin suspend end", false},
        {"", false},
    };
    for (const auto& k : cases) EXPECT_EQ(ProcedureSourceSuspends(k.Source), k.Expected) << k.Source;
}

// The mode picks both the form and the parts. Judging by the cases, 1 is the column as a create
// statement needs it, 2 the same as ALTER clauses, 3 the underlying type with the domain's
// default, check and NOT NULL, 4 that type in ALTER DOMAIN form, and 5 the underlying type with
// the column's own default. Modes 6, 7 and 9 are shorter: 6 and 9 drop the default, 7 drops the
// collation.
TEST(TIBFBTable, ColumnDefinitionsByMode) {
    Conn c;
    TIBFBTable lin(c.Db.get(), "LIN");
    struct Case {
        const char* Field;
        int Mode;
        const char* Expected;
    } cases[] = {
        {"ARTICULO", 1, "D_CODIGO"},
        {"ARTICULO", 6, "D_CODIGO"},
        {"ARTICULO", 2, "ALTER ARTICULO TYPE D_CODIGO"},
        {"ARTICULO", 3, "VARCHAR(10) CHARACTER SET WIN1252 COLLATE PXW_SPAN"},
        {"ARTICULO", 4, "TYPE VARCHAR(10) CHARACTER SET WIN1252"},
        {"ARTICULO", 7, "VARCHAR(10) CHARACTER SET WIN1252"},
        {"PRECIO", 1, "D_IMPORTE default 5"},
        {"PRECIO", 2, "ALTER PRECIO TYPE D_IMPORTE, ALTER PRECIO SET default 5"},
        {"PRECIO", 3, "NUMERIC(15,2) default 0 NOT NULL"},
        {"PRECIO", 4, "TYPE NUMERIC(15,2) SET default 0"},
        {"PRECIO", 5, "NUMERIC(15,2) default 5 NOT NULL"},
        {"UNIDADES", 3, "INTEGER check (value > 0)"},
        {"UNIDADES", 4, "TYPE INTEGER ADD check (value > 0)"},
        {"UNIDADES", 5, "INTEGER check (value > 0)"},
        {"CANTIDAD", 1, "NUMERIC(9,3) default 1 NOT NULL"},
        {"CANTIDAD", 2, "ALTER CANTIDAD TYPE NUMERIC(9,3), ALTER CANTIDAD SET default 1"},
        {"CANTIDAD", 6, "NUMERIC(9,3)"},
        {"CANTIDAD", 9, "ALTER CANTIDAD TYPE NUMERIC(9,3)"},
        {"IMPORTE", 1, "COMPUTED BY (CANTIDAD * PRECIO)"},
        {"IMPORTE", 2, "ALTER IMPORTE COMPUTED BY (CANTIDAD * PRECIO)"},
        {"NOMBRE_ES", 1, "VARCHAR(30) CHARACTER SET ISO8859_1 COLLATE ES_ES"},
        {"NOMBRE_ES", 5, "VARCHAR(30) CHARACTER SET ISO8859_1 COLLATE ES_ES"},
        {"TEXTO_UTF", 1, "VARCHAR(20) CHARACTER SET UTF8"},
        {"TALLAS", 1, "INTEGER [1:3,0:2]"},
        {"FOTO", 1, "BLOB SUB_TYPE 0 SEGMENT SIZE 80"},
        {"CODIGO_FIJO", 1, "CHAR(4) CHARACTER SET WIN1252"},
    };
    // The mode follows the field name in the failure message, so a failing ARTICULO3 is field
    // ARTICULO in mode 3.
    for (const auto& k : cases) EXPECT_EQ(lin.FieldByName(k.Field)->GetDDL(k.Mode), k.Expected) << k.Field << k.Mode;
    // FieldDDL without a mode gives the same text as mode 1.
    EXPECT_EQ(FieldDDL(lin.FieldByName("PRECIO")), "D_IMPORTE default 5");
}

TEST(TIBFBTable, StatementTextsOfATable) {
    Conn c;
    TIBFBTable cab(c.Db.get(), "CAB");
    // The columns are named one by one instead of using a star, which is what lets excluded
    // columns drop out of the select.
    EXPECT_EQ(cab.BuildSelectSQL(), "select EMP, NRO, FECHA, TOTAL, NOTAS, DESCRIPCION from CAB");
    EXPECT_EQ(cab.GetInsertSQL(),
              "insert into CAB (EMP, NRO, FECHA, TOTAL, NOTAS, DESCRIPCION) values (:EMP, :NRO, :FECHA, :TOTAL, "
              ":NOTAS, :DESCRIPCION)");
    EXPECT_EQ(cab.GetUpdateOrInsertSQL(),
              "update or insert into CAB (EMP, NRO, FECHA, TOTAL, NOTAS, DESCRIPCION) values (:EMP, :NRO, :FECHA, "
              ":TOTAL, :NOTAS, :DESCRIPCION)");
    // TOTAL appears under its domain name, so the domain must exist before this statement can run.
    // The primary key follows the columns as a clause of its own, in key order.
    EXPECT_EQ(cab.BuildCreateTableSQL(),
              "create table CAB(EMP INTEGER NOT NULL, NRO INTEGER NOT NULL, FECHA DATE default current_date, TOTAL "
              "D_IMPORTE, NOTAS BLOB SUB_TYPE 1 SEGMENT SIZE 80 CHARACTER SET WIN1252, DESCRIPCION VARCHAR(40) "
              "CHARACTER SET WIN1252, PRIMARY KEY (EMP, NRO))");
    // Computed columns are left out of inserts and kept in the create statement.
    TIBFBTable lin(c.Db.get(), "LIN");
    EXPECT_EQ(lin.GetInsertSQL().find("IMPORTE"), std::string::npos);
    // The search text includes the commas on both sides, so it proves that the computed column is
    // a complete element with no default or NOT NULL added.
    EXPECT_NE(lin.BuildCreateTableSQL().find(", IMPORTE COMPUTED BY (CANTIDAD * PRECIO), "), std::string::npos);
    // Without primary key the update-or-insert form falls back to the insert.
    TIBFBTable sin(c.Db.get(), "SIN_CLAVE");
    // UPDATE OR INSERT finds its row through the primary key unless told otherwise, so without a
    // key the server would reject it.
    EXPECT_EQ(sin.GetUpdateOrInsertSQL(), "insert into SIN_CLAVE (A, B) values (:A, :B)");
    EXPECT_EQ(sin.BuildCreateTableSQL(), "create table SIN_CLAVE(A INTEGER, B VARCHAR(10) CHARACTER SET WIN1252)");
    // Excluded columns, named without regard to case, are left out everywhere.
    cab.ExcludedFields.Add("descripcion");
    cab.ExcludedFields.Add("NOTAS");
    cab.ExcludedFields.Add("Notas");
    // Three names were added, but "NOTAS" and "Notas" count as one: the list ignores case and
    // drops duplicates.
    EXPECT_EQ(cab.ExcludedFields.Count(), 2);
    EXPECT_EQ(cab.BuildSelectSQL(), "select EMP, NRO, FECHA, TOTAL from CAB");
    EXPECT_EQ(cab.GetInsertSQL(), "insert into CAB (EMP, NRO, FECHA, TOTAL) values (:EMP, :NRO, :FECHA, :TOTAL)");
    EXPECT_EQ(cab.BuildCreateTableSQL().find("NOTAS"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Round trip
// ---------------------------------------------------------------------------

std::vector<std::string> UserTables(Conn& c) {
    TIBTransaction tr;
    tr.SetDefaultDatabase(c.Db.get());
    tr.StartTransaction();
    TIBSQL q;
    q.SetDatabase(c.Db.get());
    q.SetTransaction(&tr);
    // User objects have a system flag of 0 or null, hence the coalesce. Views are stored in the
    // same system table and are kept out by their view definition.
    q.SetSQLText(
        "select RDB$RELATION_NAME from RDB$RELATIONS where coalesce(RDB$SYSTEM_FLAG, 0) = 0 and "
        "RDB$VIEW_BLR is null order by 1");
    q.ExecQuery();
    std::vector<std::string> r;
    while (!q.Eof()) {
        // The stored name has its exact case, and the TIBFBTable constructor upper-cases a name
        // without quotes. Unless quoted here, Mixta would be looked up as MIXTA and not found.
        r.push_back(QuoteIdent(q.Fields(0).GetAsString(), true));
        q.Next();
    }
    q.Close();
    tr.Commit();
    return r;
}

// The model as text: what a create statement carries over (server-made
// domain names differ between databases and are left out).
std::string Describe(const TIBFBTable& t) {
    // Foreign keys and table checks aren't part of the text, so two models that differ only in
    // those give the same description.
    std::string s = t.Name + " kind " + std::to_string(t.Kind) + "\n";
    for (const auto& f : t.Fields) {
        // A server-made domain is written as a dash, which still shows whether the column uses a
        // named domain or not.
        s += f->Name + ": " + (f->HasUserDomain() ? f->Domain : std::string("-")) + " " + std::to_string(f->FieldType) +
             "/" + std::to_string(f->SubType) + "/" + std::to_string(f->Length) + "/" + std::to_string(f->Precision) +
             "/" + std::to_string(f->Scale) + "/" + std::to_string(f->SegmentLength) + " cs=" + f->CharSet +
             " coll=" + f->Collation + " dcoll=" + f->DomainCollation + " val=" + f->ValidationSource +
             " comp=" + f->ComputedSource + " def=" + f->DefaultSource + " ddef=" + f->DomainDefaultSource +
             " nn=" + std::to_string(f->NotNull) + " dnn=" + std::to_string(f->DomainNotNull) + " dims=";
        for (int d : f->Dimensions) s += std::to_string(d) + ",";
        s += "\n";
    }
    s += "pk=" + t.PKFields.CommaText() + "\n";
    return s;
}

// Picks a value from the parameter's type alone, without knowing the column. The values are small
// so that they fit narrow columns and pass the checks: one letter fits CHAR(4), and 1 + n is above
// 0, as UNIDADES and LINEA demand. The result depends only on type and n, so binding the same
// columns again repeats the same key.
void BindSample(TIBXSQLVAR& p, int n) {
    switch (p.SQLType()) {
        case 448:
        case 452:
            // The letters start again after 26 parameters: n = 2 and n = 28 both give "c".
            p.SetAsString(std::string(1, static_cast<char>('a' + n % 26)));
            break;
        case 496:
        case 500:
        case 580:
            p.SetAsLong(1 + n);
            break;
        case 480:
        case 482:
            p.SetAsDouble(1.5);
            break;
        case 510:
        case 570:
        case 560:
            p.SetAsDateTime(EncodeDate(2024, 1, 1));
            break;
        default:
            p.SetIsNull(true);  // blobs and arrays
    }
}

TEST(TIBFBTable, CreateStatementsRoundTripThroughAScratchDatabase) {
    Conn source;
    std::string scratchName = testsupport::CreateFixtureDatabase("dbservices_roundtrip", {});
    Conn scratch(scratchName);

    std::vector<std::string> tables = UserTables(source);
    ASSERT_GE(tables.size(), 15u);
    // Held by pointer, so the models stay where they are when the vector grows. The field pointers
    // in domains and the fields' pointers back to their table rely on that.
    std::vector<std::unique_ptr<TIBFBTable>> models;
    std::map<std::string, const TIBFBField*> domains;
    for (const std::string& name : tables) {
        models.push_back(std::make_unique<TIBFBTable>(source.Db.get(), name));
        for (const auto& f : models.back()->Fields)
            if (f->HasUserDomain()) domains.emplace(f->Domain, f.get());
    }
    // Several columns may share a domain; the map keeps the first field seen for each name, and
    // one is enough, since mode 3 writes the domain's part only.
    EXPECT_EQ(domains.size(), 3u);
    // Domains come before the tables because the create statements refer to them by name.
    for (const auto& [name, field] : domains) scratch.Exec("create domain " + name + " as " + field->GetDDL(3));
    for (const auto& m : models) {
        std::string ddl = m->BuildCreateTableSQL();
        ASSERT_FALSE(ddl.empty()) << m->Name;
        scratch.Exec(ddl);
    }
    for (const auto& m : models) {
        TIBFBTable copy(scratch.Db.get(), QuoteIdent(m->Name, true));
        // The copy is read back from the scratch server, so this compares what the statement
        // really made with the model it was written from.
        EXPECT_EQ(Describe(copy), Describe(*m));
    }

    // The select, insert and update-or-insert statements run there.
    scratch.Tr->StartTransaction();
    TIBSQL q;
    q.SetDatabase(scratch.Db.get());
    q.SetTransaction(scratch.Tr.get());
    for (const auto& m : models) {
        // The plain insert has to run first, so that the update-or-insert meets a row with the
        // same key.
        for (bool update : {false, true}) {
            // The server takes no array column in UPDATE OR INSERT ("Data type
            // unknown"): those columns are left out of that statement.
            if (update)
                for (const auto& f : m->Fields)
                    if (!f->Dimensions.empty()) m->ExcludedFields.Add(f->Name);
            // The exclusions matter only while the text is being built. They are cleared at once,
            // so that the select below names every column again.
            q.SetSQLText(m->BuildInsertSQL(update));
            m->ExcludedFields.Clear();
            // Prepare comes before binding because BindSample goes by the parameter types, which
            // the server reports when it prepares the statement.
            ASSERT_NO_THROW(q.Prepare()) << q.SQL().Text();
            for (int i = 0; i < q.Params().Count(); ++i) BindSample(q.Params()[i], i);
            ASSERT_NO_THROW(q.ExecQuery()) << q.SQL().Text();
            q.Close();
        }
        q.SetSQLText(m->BuildSelectSQL());
        q.ExecQuery();
        int rows = 0;
        while (!q.Eof()) {
            ++rows;
            q.Next();
        }
        q.Close();
        // With a primary key the second statement updates the row of the first, leaving 1. Without
        // one it falls back to a plain insert and adds a second row, leaving 2.
        EXPECT_EQ(rows, m->PKFieldCount() > 0 ? 1 : 2) << m->Name;
    }
    scratch.Tr->Rollback();

    // The selects also run on the fixture, giving its rows.
    source.Tr->StartTransaction();
    // The query object is used again on the other database. It was closed after its last select,
    // and both database and transaction are changed before the next text is set.
    q.SetDatabase(source.Db.get());
    q.SetTransaction(source.Tr.get());
    for (const auto& m : models) {
        q.SetSQLText(m->BuildSelectSQL());
        q.ExecQuery();
        int rows = 0;
        while (!q.Eof()) {
            ++rows;
            q.Next();
        }
        q.Close();
        // Scalar gives its result as text, so the row count is turned into text for the
        // comparison. The name is quoted for the sake of mixed-case tables.
        EXPECT_EQ(std::to_string(rows), source.Scalar("select count(*) from " + QuoteIdent(m->Name, true))) << m->Name;
    }
    source.Tr->Rollback();
}

}  // namespace
