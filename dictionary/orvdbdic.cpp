/*
 * Keeps the field dictionary of a dataset in memory: entries that are read and written by member
 * or by property name, copied between dictionaries and looked up by field name. Static property
 * tables drive the access by name, and the one of TCampo drives its copying too. An entry and its
 * TDicInterno share the sorted name index, which SetCampo updates and BuscaCampo reads. The index
 * holds plain pointers, so an entry has to leave it before it dies, and the destructors are
 * ordered for that. Foreign-key columns live in a separate collection.
 */
#include "dictionary/orvdbdic.h"

#include "fbclient/ibcustomdataset.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

// A null source leaves the target as it was instead of clearing it.
void TOrvelFieldDesc::Assign(const TOrvelFieldDesc* source) {
    if (source == nullptr) return;
    OutputName = source->OutputName;
    TableName = source->TableName;
    TableAlias = source->TableAlias;
    ColumnName = source->ColumnName;
    ColumnAlias = source->ColumnAlias;
    Expanded = source->Expanded;
}

void TOrvelTableDesc::Assign(const TOrvelTableDesc* source) {
    if (source == nullptr) return;
    MappedTableName = source->MappedTableName;
    tableName_ = source->tableName_;
    TableAlias = source->TableAlias;
}

// ---------------------------------------------------------------------------
// TCampo
// ---------------------------------------------------------------------------

namespace {

// The narrowing is not checked, so the value has to lie within -32768 .. 32767 to survive it.
int16_t ToInt16(const Variant& value) { return static_cast<int16_t>(value.AsInteger()); }

// A shared pointer that does not own: the name index only points at entries.
std::shared_ptr<TObject> Unowned(TObject* object) {
    // Aliasing an empty shared pointer gives one that has an address but no reference count.
    // Dropping it from the index therefore never deletes the entry, whose lifetime stays with the
    // collection.
    return std::shared_ptr<TObject>(std::shared_ptr<TObject>(), object);
}

}  // namespace

// Builds one row of a property table: the member's name as text, its kind, and a getter and
// setter. The lambdas capture nothing because TProp stores plain function pointers. They touch the
// member directly, so a property whose setter does extra work, such as Campo or Posicion, needs a
// row written by hand.
#define ORV_TEXT_PROP(Cls, Name)                                                                                   \
    {                                                                                                              \
#Name, TDicPropKind::Text,                                                                                 \
            [](const Cls& o) { return Variant(o.Name); }, [](Cls & o, const Variant& v) { o.Name = v.AsString(); } \
    }
#define ORV_INT_PROP(Cls, Name)                                                                                   \
    {                                                                                                             \
#Name, TDicPropKind::Int32,                                                                               \
            [](const Cls& o) { return Variant(static_cast<int>(o.Name)); }, [](Cls & o,                           \
                                                                               const Variant&                     \
                                                                                   v) { o.Name = v.AsInteger(); } \
    }
// Reads produce a smallint variant, and writes go through ToInt16 because the variant yields a
// wider integer.
#define ORV_SMALL_PROP(Cls, Name)                                                                                     \
    {                                                                                                                 \
#Name, TDicPropKind::Int16,                                                                                   \
            [](const Cls& o) { return Variant::FromSmallint(o.Name); }, [](Cls & o,                                   \
                                                                           const Variant& v) { o.Name = ToInt16(v); } \
    }
#define ORV_BOOL_PROP(Cls, Name)                                                                                    \
    {                                                                                                               \
#Name, TDicPropKind::Boolean,                                                                               \
            [](const Cls& o) { return Variant(o.Name); }, [](Cls & o, const Variant& v) { o.Name = v.AsBoolean(); } \
    }

// The table is built on the first call and stays for the rest of the run, so pointers to its rows
// remain valid. Assign copies exactly what is listed here: a new member also needs a row, or
// copies and access by name will miss it, and a line in Clear.
const std::vector<TCampo::TProp>& TCampo::PublishedProperties() {
    static const std::vector<TProp> props = {
        ORV_TEXT_PROP(TCampo, NombreTabla),
        ORV_TEXT_PROP(TCampo, NombreCampo),
        {"Campo", TDicPropKind::Text, [](const TCampo& o) { return Variant(o.Campo()); },
         [](TCampo& o, const Variant& v) { o.SetCampo(v.AsString()); }},
        ORV_TEXT_PROP(TCampo, Etiqueta),
        ORV_TEXT_PROP(TCampo, Descripcion),
        ORV_INT_PROP(TCampo, Anchura),
        ORV_INT_PROP(TCampo, AnchuraPx),
        {"Posicion", TDicPropKind::Int32, [](const TCampo& o) { return Variant(static_cast<int>(o.Posicion())); },
         [](TCampo& o, const Variant& v) { o.SetPosicion(v.AsInteger()); }},
        ORV_BOOL_PROP(TCampo, SoloLectura),
        ORV_BOOL_PROP(TCampo, SoloLecturaSinc),
        ORV_BOOL_PROP(TCampo, Visible),
        ORV_INT_PROP(TCampo, Salto),
        ORV_TEXT_PROP(TCampo, Ayuda),
        ORV_TEXT_PROP(TCampo, OjearTabla),
        ORV_TEXT_PROP(TCampo, OjearDescCampo),
        ORV_INT_PROP(TCampo, OjearDescAnchura),
        ORV_TEXT_PROP(TCampo, OjearSQL),
        ORV_TEXT_PROP(TCampo, OjearDatos),
        ORV_TEXT_PROP(TCampo, OjearExcluir),
        ORV_TEXT_PROP(TCampo, OjearCampo),
        ORV_TEXT_PROP(TCampo, OjearMultiSelDelim),
        ORV_BOOL_PROP(TCampo, Codigo),
        ORV_BOOL_PROP(TCampo, CorregirCIF),
        ORV_BOOL_PROP(TCampo, EsCif),
        ORV_BOOL_PROP(TCampo, Sino),
        ORV_TEXT_PROP(TCampo, ValDefecto),
        ORV_BOOL_PROP(TCampo, Numerador),
        ORV_BOOL_PROP(TCampo, Generador),
        ORV_BOOL_PROP(TCampo, Refrescar),
        ORV_BOOL_PROP(TCampo, TabGranTabla),
        ORV_TEXT_PROP(TCampo, TabTitulo),
        ORV_BOOL_PROP(TCampo, TabProtegerNoNulo),
        ORV_BOOL_PROP(TCampo, UsLectura),
        ORV_BOOL_PROP(TCampo, UsEscritura),
        ORV_TEXT_PROP(TCampo, FiltroPorDefecto),
        ORV_TEXT_PROP(TCampo, FiltroDelSistema),
        ORV_INT_PROP(TCampo, MinScale),
        ORV_TEXT_PROP(TCampo, CampoEtiqueta),
        ORV_TEXT_PROP(TCampo, AgrupConsolidacion),
        ORV_SMALL_PROP(TCampo, RDBFieldLength),
        ORV_SMALL_PROP(TCampo, RDBFieldPrecision),
        ORV_SMALL_PROP(TCampo, RDBFieldScale),
        ORV_SMALL_PROP(TCampo, RDBFieldType),
        ORV_SMALL_PROP(TCampo, RDBFieldSubType),
        ORV_TEXT_PROP(TCampo, NombreGrupo),
        ORV_INT_PROP(TCampo, PosX),
        ORV_INT_PROP(TCampo, PosY),
        ORV_BOOL_PROP(TCampo, ProtegerLectura),
        ORV_BOOL_PROP(TCampo, ProtegerEscritura),
        ORV_TEXT_PROP(TCampo, CondProteger),
        ORV_BOOL_PROP(TCampo, EsContrasena),
        ORV_TEXT_PROP(TCampo, Advertencia),
        ORV_BOOL_PROP(TCampo, Resaltado),
        ORV_BOOL_PROP(TCampo, WildCard),
        ORV_SMALL_PROP(TCampo, OrderByPos),
        {"ValorDefecto", TDicPropKind::Variant, [](const TCampo& o) { return o.ValorDefecto; },
         [](TCampo& o, const Variant& v) { o.ValorDefecto = v; }},
    };
    return props;
}

const TCampo::TProp* TCampo::FindProperty(std::string_view name) {
    for (const TProp& prop : PublishedProperties())
        if (SameText(prop.Name, name)) return &prop;
    return nullptr;
}

// On an unknown name the caller's value is left untouched, so the result has to be tested before
// the value is used.
bool TCampo::GetProp(std::string_view name, Variant& value) const {
    const TProp* prop = FindProperty(name);
    if (prop == nullptr) return false;
    value = prop->Get(*this);
    return true;
}

bool TCampo::SetProp(std::string_view name, const Variant& value) {
    const TProp* prop = FindProperty(name);
    if (prop == nullptr) return false;
    prop->Set(*this, value);
    return true;
}

// The base constructor has already joined the collection when Clear runs. The name is still empty
// at that point, so SetCampo returns at once and the index is not touched.
TCampo::TCampo(TCollection* collection) : TCollectionItem(collection) { Clear(); }

// Setting an empty name takes the entry out of the index while the base part, and with it the link
// to the collection, still exists. Without this the index would keep a pointer to a destroyed
// entry.
TCampo::~TCampo() { SetCampo(std::string()); }

// The cast also yields null when the entry sits in a collection of another class; SetCampo then
// just stores the name.
TDicInterno* TCampo::Dictionary() const { return dynamic_cast<TDicInterno*>(Collection()); }

void TCampo::Clear() {
    NombreTabla.clear();
    NombreCampo.clear();
    // Goes through the setter so that the old name leaves the index as well.
    SetCampo(std::string());
    Etiqueta.clear();
    Descripcion.clear();
    Anchura = 0;
    AnchuraPx = 0;
    // Written directly because SetPosicion would turn -1 into 0 on an entry that already has a
    // position.
    posicion_ = -1;
    SoloLectura = false;
    SoloLecturaSinc = false;
    Visible = true;
    Salto = 0;
    Ayuda.clear();
    OjearTabla.clear();
    OjearDescCampo.clear();
    OjearDescAnchura = 0;
    OjearSQL.clear();
    OjearDatos.clear();
    OjearExcluir.clear();
    OjearCampo.clear();
    OjearMultiSelDelim.clear();
    Codigo = false;
    CorregirCIF = false;
    EsCif = false;
    Sino = false;
    ValDefecto.clear();
    Numerador = false;
    Generador = false;
    Refrescar = false;
    TabGranTabla = false;
    TabTitulo.clear();
    TabProtegerNoNulo = false;
    UsLectura = false;
    UsEscritura = false;
    FiltroPorDefecto.clear();
    FiltroDelSistema.clear();
    MinScale = 0;
    CampoEtiqueta.clear();
    AgrupConsolidacion.clear();
    RDBFieldLength = 0;
    RDBFieldPrecision = 0;
    RDBFieldScale = 0;
    RDBFieldType = 0;
    RDBFieldSubType = 0;
    NombreGrupo.clear();
    PosX = -1;
    PosY = -1;
    ProtegerLectura = false;
    ProtegerEscritura = false;
    CondProteger.clear();
    EsContrasena = false;
    Advertencia.clear();
    Resaltado = false;
    WildCard = false;
    OrderByPos = 0;
    ValorDefecto = Variant();
}

// Copies by walking the property table, so Campo passes through SetCampo and the target gets
// indexed in its own dictionary, not in that of the source.
void TCampo::Assign(const TCollectionItem* source) {
    if (source == nullptr) {
        Trace(tlTrace, "TCampo.Assign(nil)");
        return;
    }
    const auto* other = dynamic_cast<const TCampo*>(source);
    if (other == nullptr) return;
    if (other == this) return;
    for (const TProp& prop : PublishedProperties()) {
        if (std::string_view(prop.Name) == "Posicion") {
            // Posicion is copied as it is: its setter would turn the "no
            // position" value -1 of the source into 0 (first place).
            posicion_ = other->posicion_;
            continue;
        }
        prop.Set(*this, prop.Get(*other));
    }
}

// Renames the entry and its row in the index. The old row is looked up under the old name and
// deleted before the new name is searched, since a deletion shifts the rows behind it. Changing
// "id" to "ID" counts as a rename, because the comparison below is exact while the index ignores
// case: the row "id" goes and "ID" is added. If another entry already holds the new name, its row
// is pointed at this entry, so the latest one wins. An empty name is not indexed.
void TCampo::SetCampo(const std::string& value) {
    if (value == campo_) return;
    TDicInterno* dic = Dictionary();
    int oldIndex = -1;
    bool oldFound = false;
    if (dic != nullptr && !campo_.empty()) oldFound = dic->indiceCampos_.Find(campo_, oldIndex);
    campo_ = value;
    if (dic == nullptr) return;
    if (oldFound) dic->indiceCampos_.Delete(oldIndex);
    if (!value.empty()) {
        int index = -1;
        if (dic->indiceCampos_.Find(value, index))
            dic->indiceCampos_.SetObject(index, Unowned(this));
        else
            dic->indiceCampos_.AddObject(value, Unowned(this));
    }
}

// The comparison comes before the clamping, so passing -1 to an entry without position changes
// nothing, while on a placed entry it gives 0. In the same way 2000000 becomes 999999. The setter
// can therefore not take a position away; Clear does that.
void TCampo::SetPosicion(int32_t value) {
    if (value == posicion_) return;
    if (value < 0) value = 0;
    if (value > 999999) value = 999999;
    posicion_ = value;
}

// ---------------------------------------------------------------------------
// TDicInterno
// ---------------------------------------------------------------------------

TDicInterno::TDicInterno() : TCollection([](TCollection* owner) -> TCollectionItem* { return new TCampo(owner); }) {
    // One row per name is what SetCampo and BuscaCampo count on. The factory given to the base
    // creates TCampo items, which is what makes the static casts in Add and GetCampo valid.
    indiceCampos_.SetSorted(true);
    indiceCampos_.SetDuplicates(dupIgnore);
    Clear();
}

// Clearing in this body matters: once it ends, the object is no longer a TDicInterno, so
// Dictionary would return null for entries destroyed by the base class, and the index would
// already be gone.
TDicInterno::~TDicInterno() {
    // The entries go first, while the name index they leave still exists.
    TCollection::Clear();
}

// The index is emptied first, so the entries being destroyed find no row of their own to delete.
// The base call is qualified because this method hides the one of TCollection and would otherwise
// call itself.
void TDicInterno::Clear() {
    indiceCampos_.Clear();
    TCollection::Clear();
    Titulo.clear();
    GranTabla = false;
    ProtegerNoNulo = false;
    TreeView.clear();
    CampoFiltrar.clear();
    SepararProc.clear();
    NombreGrupo.clear();
    Posicion.clear();
    ExisteDicPersonal = false;
    LeerSiempre = false;
    SincDest = false;
    SelectSQL.clear();
    FiltroDelSistema.clear();
    ConAdvertencia = false;
    SelectedFields_.Clear();
    SelectedTables_.Clear();
    ProcParams_.Clear();
    // The list is emptied but kept, so a pointer obtained from MenusAdicionales stays valid.
    if (menusAdicionales_) menusAdicionales_->Clear();
}

// The base class copies the entries from whatever collection is given; the settings follow when
// the source is a dictionary as well. ConAdvertencia is not copied here, since UpdateAdvertencia
// derives it from the entries.
void TDicInterno::Assign(const TCollection* source) {
    if (source == nullptr) {
        Trace(tlTrace, "TDicInterno.Assign(nil)");
        return;
    }
    if (source == this) return;
    TCollection::Assign(source);
    const auto* other = dynamic_cast<const TDicInterno*>(source);
    if (other == nullptr) return;
    Titulo = other->Titulo;
    GranTabla = other->GranTabla;
    ProtegerNoNulo = other->ProtegerNoNulo;
    TreeView = other->TreeView;
    CampoFiltrar = other->CampoFiltrar;
    SepararProc = other->SepararProc;
    NombreGrupo = other->NombreGrupo;
    Posicion = other->Posicion;
    ExisteDicPersonal = other->ExisteDicPersonal;
    LeerSiempre = other->LeerSiempre;
    SincDest = other->SincDest;
    SelectSQL = other->SelectSQL;
    FiltroDelSistema = other->FiltroDelSistema;
    SelectedFields_.Clear();
    // Each description is copied into a new object, so the two dictionaries share none and either
    // can be destroyed first.
    for (const auto& desc : other->SelectedFields_) SelectedFields_.Add()->Assign(desc.get());
    SelectedTables_.Clear();
    for (const auto& desc : other->SelectedTables_) SelectedTables_.Add()->Assign(desc.get());
    ProcParams_.Clear();
    for (const auto& desc : other->ProcParams_) ProcParams_.Add()->Assign(desc.get());
    // A source without a list empties an existing list here but does not create one.
    if (other->menusAdicionales_)
        NeedMenusAdicionales().Assign(*other->menusAdicionales_);
    else if (menusAdicionales_)
        menusAdicionales_->Clear();
}

// The pointer stays owned by the collection and is valid until the entry is removed or the
// dictionary is cleared.
TCampo* TDicInterno::GetCampo(int index) const {
    if (index < 0 || index >= Count())
        throw Exception("TDicInterno.GetCampo index out of bounds (" + IntToStr(index) + ")");
    return static_cast<TCampo*>(Items(index));
}

TCampo* TDicInterno::BuscaCampo(std::string_view name) const {
    int index = -1;
    if (!indiceCampos_.Find(name, index)) return nullptr;
    return dynamic_cast<TCampo*>(indiceCampos_.Objects(index).get());
}

// The list's own access would also reject a bad index, but with a standard library exception;
// checking first gives the message with the index in it.
TOrvelFieldDesc* TDicInterno::GetSelectedField(int index) const {
    if (index < 0 || index >= SelectedFields_.Count())
        throw Exception("TDicInterno.GetSelectedField index out of bounds (" + IntToStr(index) + ")");
    return SelectedFields_[index];
}

TOrvelTableDesc* TDicInterno::GetSelectedTable(int32_t index) const {
    CheckSelectedTableIndex(index);
    return SelectedTables_[index];
}

TOrvelFieldDesc* TDicInterno::GetProcParam(int index) const {
    if (index < 0 || index >= ProcParams_.Count())
        throw Exception("TDicInterno.GetProcParam index out of bounds (" + IntToStr(index) + ")");
    return ProcParams_[index];
}

// Creates the list on the first call and returns the same one afterwards, whereas MenusAdicionales
// can return null.
TStringList& TDicInterno::NeedMenusAdicionales() {
    if (!menusAdicionales_) menusAdicionales_ = std::make_unique<TStringList>();
    return *menusAdicionales_;
}

// Stops at the first entry with a warning text; an empty dictionary gives false. Changing
// Advertencia on an entry does not call this, so the flag is as old as the last call.
void TDicInterno::UpdateAdvertencia() {
    ConAdvertencia = false;
    for (int i = 0; i < Count(); ++i) {
        if (!GetCampo(i)->Advertencia.empty()) {
            ConAdvertencia = true;
            return;
        }
    }
}

// ConAdvertencia has no row, so it can be neither read nor set by name.
const std::vector<TDicInterno::TProp>& TDicInterno::PublishedProperties() {
    static const std::vector<TProp> props = {
        ORV_TEXT_PROP(TDicInterno, Titulo),
        ORV_BOOL_PROP(TDicInterno, GranTabla),
        ORV_BOOL_PROP(TDicInterno, ProtegerNoNulo),
        ORV_TEXT_PROP(TDicInterno, TreeView),
        ORV_TEXT_PROP(TDicInterno, CampoFiltrar),
        ORV_TEXT_PROP(TDicInterno, SepararProc),
        ORV_TEXT_PROP(TDicInterno, NombreGrupo),
        ORV_TEXT_PROP(TDicInterno, Posicion),
        ORV_BOOL_PROP(TDicInterno, ExisteDicPersonal),
        ORV_BOOL_PROP(TDicInterno, LeerSiempre),
        ORV_BOOL_PROP(TDicInterno, SincDest),
        ORV_TEXT_PROP(TDicInterno, SelectSQL),
        ORV_TEXT_PROP(TDicInterno, FiltroDelSistema),
    };
    return props;
}

// As in TCampo, the name is matched without regard to case and the value stays untouched when
// nothing matches.
bool TDicInterno::GetProp(std::string_view name, Variant& value) const {
    for (const TProp& prop : PublishedProperties()) {
        if (SameText(prop.Name, name)) {
            value = prop.Get(*this);
            return true;
        }
    }
    return false;
}

bool TDicInterno::SetProp(std::string_view name, const Variant& value) {
    for (const TProp& prop : PublishedProperties()) {
        if (SameText(prop.Name, name)) {
            prop.Set(*this, value);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// TRel, TRels
// ---------------------------------------------------------------------------

void TRel::Assign(const TCollectionItem* source) {
    if (source == nullptr) {
        Trace(tlTrace, "TRel.Assign(nil)");
        return;
    }
    // Unlike TCampo, which ignores a source of another class, this hands it to the base class.
    const auto* other = dynamic_cast<const TRel*>(source);
    if (other == nullptr) {
        TCollectionItem::Assign(source);
        return;
    }
    // The writes are bracketed as one update of the collection; an item that belongs to none skips
    // the pair.
    TCollection* owner = Collection();
    if (owner != nullptr) owner->BeginUpdate();
    NomIndex = other->NomIndex;
    Campo = other->Campo;
    Posicion = other->Posicion;
    TablaRel = other->TablaRel;
    CampoRel = other->CampoRel;
    Muestra = other->Muestra;
    if (owner != nullptr) owner->EndUpdate();
}

// The factory creates TRel items, on which the casts in Add and GetRel depend.
TRels::TRels() : TCollection([](TCollection* owner) -> TCollectionItem* { return new TRel(owner); }) {}

void TRels::Assign(const TCollection* source) {
    if (source == nullptr) {
        Trace(tlTrace, "TRels.Assign(nil)");
        return;
    }
    TCollection::Assign(source);
}

TRel* TRels::GetRel(int index) const { return static_cast<TRel*>(Items(index)); }

// Copies the contents into the item already at that place; the value remains the caller's. A null
// value is traced by TRel::Assign and changes nothing.
void TRels::SetRel(int index, const TRel* value) { GetRel(index)->Assign(value); }

// The owner interface is tried first, so a dataset that offers both ways answers with the
// dictionary it keeps itself.
TCampo* GetCampoDic(TObject* dataset, std::string_view fieldName) {
    TDicInterno* dic = nullptr;
    if (auto* owner = dynamic_cast<TDicInternoOwner*>(dataset))
        dic = owner->GetDicInterno();
    else if (auto* ds = dynamic_cast<TIBCustomDataSet*>(dataset))
        dic = dynamic_cast<TDicInterno*>(ds->DicInterno());
    return dic != nullptr ? dic->BuscaCampo(fieldName) : nullptr;
}

// Names are compared exactly here, unlike property names. The cast picks TCollection as the way to
// TObject, because TDicInterno has a second base class.
std::unique_ptr<TObject> CreateDictionaryObjectByName(std::string_view className) {
    if (className == "TDicInterno") return std::unique_ptr<TObject>(static_cast<TCollection*>(new TDicInterno()));
    if (className == "TRels") return std::make_unique<TRels>();
    return nullptr;
}
