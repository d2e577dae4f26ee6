// The data dictionary model: entries and their name index, the dictionary's
// lists and copies, foreign-key columns, published properties by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <string>

#include "fbclient/ibquery.h"
#include "dictionary/orvdbdic.h"

namespace {

// An in-memory TDicInterno holds TCampo entries, and renaming, clearing or deleting an entry has
// to update the name index that BuscaCampo reads. The tests change entries directly, through their
// setters or by property name, then compare the lists with the index. Assign must produce a
// dictionary that shares no entries with its source, so copies are checked again after the source
// is emptied. ErrorOf supports the bounds checks: it returns the message of a thrown exception, or
// a marker text when nothing was thrown, so one comparison covers both whether and how a call
// fails.
std::string ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) { return e.what(); }
    return "<no error>";
}

}  // namespace

TEST(TCampo, NewEntryAndClear) {
    TDicInterno dic;
    TCampo* c = dic.Add();
    EXPECT_EQ(c->Posicion(), -1);
    EXPECT_TRUE(c->Visible);
    EXPECT_EQ(c->PosX, -1);
    EXPECT_EQ(c->PosY, -1);
    EXPECT_EQ(c->Campo(), "");
    EXPECT_EQ(c->Anchura, 0);
    EXPECT_FALSE(c->SoloLectura);
    EXPECT_EQ(c->ValorDefecto.VarType(), varEmpty);
    // Every other property is empty, 0 or False.
    const char* initial[] = {"Posicion", "Visible", "PosX", "PosY"};
    for (const auto& prop : TCampo::PublishedProperties()) {
        // Name is a C string, so it is wrapped in std::string to compare the text and not the
        // pointers.
        if (std::find_if(std::begin(initial), std::end(initial),
                         [&](const char* n) { return std::string(n) == prop.Name; }) != std::end(initial))
            continue;
        Variant v;
        ASSERT_TRUE(c->GetProp(prop.Name, v));
        // For Variant properties it is enough that GetProp succeeds; the empty state of
        // ValorDefecto is checked directly above.
        if (prop.Kind == TDicPropKind::Variant) continue;
        EXPECT_TRUE(v.AsString().empty() || v.AsString() == "0" || v.AsString() == "False") << prop.Name;
    }

    c->SetCampo("X");
    c->Etiqueta = "E";
    c->SetPosicion(4);
    c->Visible = false;
    c->ValorDefecto = Variant(7);
    // Clear must do more than reset the fields: it also takes "X" out of the dictionary's index,
    // or BuscaCampo would still return an entry that no longer has that name.
    c->Clear();
    EXPECT_EQ(c->Campo(), "");
    EXPECT_EQ(dic.BuscaCampo("X"), nullptr);
    EXPECT_EQ(c->Etiqueta, "");
    EXPECT_EQ(c->Posicion(), -1);
    EXPECT_TRUE(c->Visible);
    EXPECT_EQ(c->ValorDefecto.VarType(), varEmpty);
}

TEST(TCampo, PosicionIsClamped) {
    TDicInterno dic;
    TCampo* c = dic.Add();
    // The setter keeps values within 0 to 999999, so -5 becomes 0 and 1000000 becomes 999999. The
    // starting value -1 therefore cannot be set through it.
    c->SetPosicion(-5);
    EXPECT_EQ(c->Posicion(), 0);
    c->SetPosicion(1000000);
    EXPECT_EQ(c->Posicion(), 999999);
    c->SetPosicion(12);
    EXPECT_EQ(c->Posicion(), 12);
}

TEST(TCampo, PublishedPropertiesByName) {
    const auto& props = TCampo::PublishedProperties();
    // The count and several positions are pinned, so adding, removing or moving a property shows
    // up here and the numbers must be updated with it.
    ASSERT_EQ(props.size(), 56u);
    EXPECT_STREQ(props.front().Name, "NombreTabla");
    EXPECT_STREQ(props[2].Name, "Campo");
    EXPECT_STREQ(props[7].Name, "Posicion");
    EXPECT_STREQ(props[53].Name, "WildCard");
    EXPECT_STREQ(props.back().Name, "ValorDefecto");

    TDicInterno dic;
    TCampo* c = dic.Add();
    EXPECT_TRUE(c->SetProp("campo", Variant("NOMBRE")));  // through the setter, names without case
    EXPECT_EQ(dic.BuscaCampo("NOMBRE"), c);
    // Setting by name takes the same path as SetPosicion, so -3 is clamped to 0.
    EXPECT_TRUE(c->SetProp("Posicion", Variant(-3)));
    EXPECT_EQ(c->Posicion(), 0);
    EXPECT_TRUE(c->SetProp("RDBFieldScale", Variant(2)));
    EXPECT_EQ(c->RDBFieldScale, 2);
    EXPECT_TRUE(c->SetProp("SoloLectura", Variant(true)));
    EXPECT_TRUE(c->SoloLectura);
    Variant v;
    EXPECT_TRUE(c->GetProp("Etiqueta", v));
    // An unknown name is reported by the return value, not by an exception.
    EXPECT_FALSE(c->SetProp("NoExiste", Variant(1)));
    EXPECT_FALSE(c->GetProp("NoExiste", v));

    EXPECT_TRUE(dic.SetProp("Titulo", Variant("T")));
    EXPECT_EQ(dic.Titulo, "T");
    // SelectedFields is a list reached through its accessor, not a property that can be set by
    // name.
    EXPECT_FALSE(dic.SetProp("SelectedFields", Variant(1)));
}

TEST(TDicInterno, NameIndex) {
    TDicInterno dic;
    TCampo* a = dic.Add();
    TCampo* b = dic.Add();
    a->SetCampo("CODIGO");
    EXPECT_EQ(dic.BuscaCampo("CODIGO"), a);
    EXPECT_EQ(dic.BuscaCampo("codigo"), a);  // not case-sensitive
    // A rename must remove the old key as well as add the new one.
    a->SetCampo("CODIGO2");
    EXPECT_EQ(dic.BuscaCampo("CODIGO"), nullptr);
    EXPECT_EQ(dic.BuscaCampo("CODIGO2"), a);
    // An empty name is not indexed at all, so the index is empty although the dictionary still
    // holds two entries.
    a->SetCampo("");
    EXPECT_EQ(dic.BuscaCampo("CODIGO2"), nullptr);
    EXPECT_EQ(dic.IndiceCampos().Count(), 0);

    // Two entries with one name: the later one is found.
    a->SetCampo("X");
    b->SetCampo("X");
    EXPECT_EQ(dic.BuscaCampo("X"), b);
    // Both entries share one key, and the later SetCampo took it over, hence a count of 1.
    EXPECT_EQ(dic.IndiceCampos().Count(), 1);

    // A freed entry leaves the index.
    dic.Delete(b->Index());
    // The first entry is still named "X", but the key belonged to the deleted one and is not
    // handed back, so the lookup finds nothing.
    EXPECT_EQ(dic.BuscaCampo("X"), nullptr);
    EXPECT_EQ(dic.Count(), 1);
}

TEST(TDicInterno, IndexErrors) {
    TDicInterno dic;
    dic.Add();
    // With one entry only index 0 is valid, so -1 and 1 test both edges. The selected fields and
    // parameters are empty, which makes 0 already out of range for them.
    EXPECT_EQ(ErrorOf([&] { dic.GetCampo(-1); }), "TDicInterno.GetCampo index out of bounds (-1)");
    EXPECT_EQ(ErrorOf([&] { dic.GetCampo(1); }), "TDicInterno.GetCampo index out of bounds (1)");
    EXPECT_EQ(ErrorOf([&] { dic.GetSelectedField(0); }), "TDicInterno.GetSelectedField index out of bounds (0)");
    EXPECT_EQ(ErrorOf([&] { dic.GetSelectedTable(-1); }), "TDicInterno.GetSelectedTable index out of bounds (-1)");
    EXPECT_EQ(ErrorOf([&] { dic.GetProcParam(0); }), "TDicInterno.GetProcParam index out of bounds (0)");
    dic.SelectedTables().Add()->SetTableName("CLIENTES");
    EXPECT_EQ(dic.GetSelectedTableCount(), 1);
    // Through the base the database services see.
    const TDicInternoBase& base = dic;
    EXPECT_EQ(base.GetSelectedTableCount(), 1);
    EXPECT_EQ(base.GetSelectedTable(0)->TableName(), "CLIENTES");
    EXPECT_EQ(ErrorOf([&] { dic.GetSelectedTable(1); }), "TDicInterno.GetSelectedTable index out of bounds (1)");
}

TEST(TDicInterno, AssignMakesIndependentCopies) {
    TDicInterno source;
    TCampo* c = source.Add();
    c->SetCampo("NOMBRE");
    c->Etiqueta = "Nombre";
    c->Advertencia = "cuidado";
    c->ValorDefecto = Variant("x");
    source.Add()->SetPosicion(3);  // the second keeps no name
    source.Titulo = "Clientes";
    source.GranTabla = true;
    source.SelectSQL = "select * from clientes";
    source.FiltroDelSistema = "A = 1";
    source.SelectedFields().Add()->OutputName = "NOMBRE";
    source.SelectedTables().Add()->SetTableName("CLIENTES");
    source.ProcParams().Add()->ColumnName = "P";
    source.NeedMenusAdicionales().Add("menu");
    source.UpdateAdvertencia();
    EXPECT_TRUE(source.ConAdvertencia);

    TDicInterno copy;
    // An entry that exists before Assign must disappear together with its index key, which shows
    // that Assign replaces and does not merge.
    copy.Add()->SetCampo("VIEJO");
    copy.Assign(&source);
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.BuscaCampo("VIEJO"), nullptr);
    ASSERT_NE(copy.BuscaCampo("NOMBRE"), nullptr);
    // The pointer has to differ from the source's entry: the copy owns its own objects, and its
    // index must point at those.
    EXPECT_NE(copy.BuscaCampo("NOMBRE"), c);
    EXPECT_EQ(copy.BuscaCampo("NOMBRE")->Etiqueta, "Nombre");
    EXPECT_EQ(copy.GetCampo(0)->ValorDefecto.AsString(), "x");
    EXPECT_EQ(copy.GetCampo(1)->Posicion(), 3);
    EXPECT_EQ(copy.Titulo, "Clientes");
    EXPECT_TRUE(copy.GranTabla);
    EXPECT_EQ(copy.SelectSQL, "select * from clientes");
    EXPECT_EQ(copy.FiltroDelSistema, "A = 1");
    EXPECT_FALSE(copy.ConAdvertencia);  // not copied
    ASSERT_NE(copy.MenusAdicionales(), nullptr);
    EXPECT_EQ(copy.MenusAdicionales()->Count(), 1);

    // Emptying every list of the source afterward shows that the copy keeps its own items.
    source.SelectedFields().Clear();
    source.SelectedTables().Clear();
    source.ProcParams().Clear();
    source.Clear();
    ASSERT_EQ(copy.GetSelectedFieldCount(), 1);
    EXPECT_EQ(copy.GetSelectedField(0)->OutputName, "NOMBRE");
    EXPECT_EQ(copy.GetSelectedTable(0)->TableName(), "CLIENTES");
    EXPECT_EQ(copy.GetProcParam(0)->ColumnName, "P");
    EXPECT_EQ(copy.Count(), 2);
    // The source kept its (now empty) menu list; a copy of it empties the target's.
    ASSERT_NE(source.MenusAdicionales(), nullptr);
    copy.Assign(&source);
    EXPECT_EQ(copy.MenusAdicionales()->Count(), 0);
    EXPECT_EQ(copy.Count(), 0);
}

TEST(TDicInterno, AssignKeepsTheNoPositionValue) {
    TDicInterno source;
    source.Add();  // Posicion -1: after all others
    TDicInterno copy;
    copy.Assign(&source);
    // Copying through SetPosicion would clamp -1 to 0 and move the entry to the front, so Assign
    // has to carry the value over unchanged.
    EXPECT_EQ(copy.GetCampo(0)->Posicion(), -1);
}

TEST(TDicInterno, ClearAndAdvertencia) {
    TDicInterno dic;
    dic.Add()->SetCampo("A");
    dic.Add()->Advertencia = "x";
    dic.Titulo = "t";
    dic.LeerSiempre = true;
    dic.SelectedFields().Add();
    // The flag is worked out from the entries when this is called: one entry with a warning text
    // gives true. Once that text is cleared, the next call must bring it back to false.
    dic.UpdateAdvertencia();
    EXPECT_TRUE(dic.ConAdvertencia);
    dic.GetCampo(1)->Advertencia.clear();
    dic.UpdateAdvertencia();
    EXPECT_FALSE(dic.ConAdvertencia);
    dic.Clear();
    EXPECT_EQ(dic.Count(), 0);
    EXPECT_EQ(dic.BuscaCampo("A"), nullptr);
    EXPECT_EQ(dic.Titulo, "");
    EXPECT_FALSE(dic.LeerSiempre);
    EXPECT_EQ(dic.GetSelectedFieldCount(), 0);
    EXPECT_EQ(dic.MenusAdicionales(), nullptr);  // made only when needed
}

TEST(TRels, CopyAndAccessors) {
    TRels rels;
    TRel* r = rels.Add();
    r->NomIndex = "FK_1";
    r->Campo = "COD_CLIENTE";
    r->Posicion = 0;
    r->TablaRel = "CLIENTES";
    r->CampoRel = "COD_CLIENTE";
    r->Muestra = true;
    TRels copy;
    copy.Assign(&rels);
    ASSERT_EQ(copy.Count(), 1);
    EXPECT_EQ(copy.GetRel(0)->TablaRel, "CLIENTES");
    EXPECT_TRUE(copy.GetRel(0)->Muestra);
    // This item belongs to no list. SetRel copies its contents into the existing item 0, so the
    // local object can go out of scope and the original list keeps COD_CLIENTE.
    TRel other(nullptr);
    other.Campo = "OTRO";
    copy.SetRel(0, &other);
    EXPECT_EQ(copy.GetRel(0)->Campo, "OTRO");
    EXPECT_EQ(rels.GetRel(0)->Campo, "COD_CLIENTE");
    // nil only traces.
    copy.Assign(nullptr);
    copy.GetRel(0)->Assign(nullptr);
    EXPECT_EQ(copy.Count(), 1);
}

TEST(TDicInterno, CreatedByName) {
    // The factory returns a base pointer that owns the new object, so the concrete type is checked
    // by class name or dynamic_cast. A name it does not make gives nullptr, as TCampo does.
    auto dic = CreateDictionaryObjectByName("TDicInterno");
    ASSERT_NE(dic, nullptr);
    EXPECT_STREQ(dic->ClassName(), "TDicInterno");
    auto rels = CreateDictionaryObjectByName("TRels");
    ASSERT_NE(rels, nullptr);
    EXPECT_NE(dynamic_cast<TRels*>(rels.get()), nullptr);
    EXPECT_EQ(CreateDictionaryObjectByName("TCampo"), nullptr);
}

TEST(TDicInterno, OwnedByADataset) {
    TIBQuery query;
    auto dic = std::make_unique<TDicInterno>();
    dic->Add()->SetCampo("NOMBRE");
    // The plain pointer is taken before the move, because dic is null afterward. The query owns
    // the dictionary from then on, and the pointer stays valid as long as the query keeps it.
    TDicInterno* raw = dic.get();
    query.SetDicInterno(std::move(dic));
    EXPECT_EQ(GetCampoDic(&query, "NOMBRE"), raw->BuscaCampo("NOMBRE"));
    EXPECT_EQ(GetCampoDic(&query, "OTRO"), nullptr);
    TIBQuery without;
    // The lookup gives nullptr at each point where the chain can break: a dataset without a
    // dictionary, an object that is no dataset, and a null pointer. Callers can pass any object
    // without checking it first.
    EXPECT_EQ(GetCampoDic(&without, "NOMBRE"), nullptr);
    TObject plain;
    EXPECT_EQ(GetCampoDic(&plain, "NOMBRE"), nullptr);
    EXPECT_EQ(GetCampoDic(nullptr, "NOMBRE"), nullptr);
}
