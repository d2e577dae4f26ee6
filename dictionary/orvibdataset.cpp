/*
 * Supplies the behaviour that runs around the life of an editable dataset. On opening, the base
 * opens first, the dictionary is loaded when needed, and its settings and field order are then
 * applied to the fields. The hooks for opening, scrolling, inserting, posting and cancelling build
 * on that state to lock fields, track the row colour, number and initialise records, and commit.
 * Several flags carry information from one hook to a later one, such as whether the post in
 * progress is an insert, so the order of the hooks matters. Most overrides also call their base
 * version, and whether that comes first or last decides what event handlers see.
 */
#include "dictionary/orvibdataset.h"

#include "dbservices/orvcondition.h"
#include "dbservices/orvdbutils.h"
#include "dbservices/orvdsutils.h"
#include "dictionary/inicregistro.h"
#include "dictionary/orvibfields.h"
#include "dictionary/orvibquery.h"
#include "dictionary/orvkeygen.h"
#include "foundation/scopeexit.h"
#include "foundation/trace.h"

// The text of each list entry is not used here: the object gives the field, and the condition is
// taken from that field's dictionary entry. An error in one condition is traced and the loop goes
// on, so the remaining fields still get their flags.
void ProtegerCampos(TDataSet* dataset, const TStringList& protections, bool skipReadOnly) {
    for (int i = 0; i < protections.Count(); ++i) {
        auto* field = dynamic_cast<TField*>(protections.Objects(i).get());
        if (field == nullptr || (skipReadOnly && field->ReadOnly())) continue;
        try {
            TCampo* e = GetCampoDic(dataset, field->FieldName());
            if (e == nullptr) continue;
            Variant result;
            EvaluaCondicion(dataset, e->CondProteger, result);
            // A result that is not Boolean leaves the read-only flag as it was.
            if (result.IsBoolean()) field->SetReadOnly(result.AsBoolean());
        } catch (const std::exception& ex) { Trace(tlError, "Error al proteger un campo: " + ExceptionMessage(ex)); }
    }
}

std::string FiltroPorDefectoDic(TObject* dataset, const std::string& fieldName) {
    TCampo* e = GetCampoDic(dataset, fieldName);
    return e != nullptr ? e->FiltroPorDefecto : std::string();
}

// Restoring first matters when an earlier post failed before AfterPost ran. Say the flag was true
// and that post set it to false: without the restore, false would now be saved as the original
// value and true would be lost.
void TRefreshSkip::BeforePost(TIBCustomDataSet& dataset, std::string& campoCausante) {
    AfterPost(dataset);
    if (!campoCausante.empty()) {
        TCampo* e = GetCampoDic(&dataset, campoCausante);
        if (e != nullptr && !e->Refrescar) {
            savedValue_ = dataset.RowNeedsRefresh();
            saved_ = true;
            dataset.SetRowNeedsRefresh(false);
        }
    }
    campoCausante.clear();
}

void TRefreshSkip::AfterPost(TIBCustomDataSet& dataset) {
    if (!saved_) return;
    dataset.SetRowNeedsRefresh(savedValue_);
    saved_ = false;
}

int64_t KeyProcedureValue(TIBTransaction* tr, const std::string& procedure, const Variant& inputs) {
    Variant outputs;
    ExecProc(tr, procedure, inputs, false, outputs);
    // Both result shapes are accepted, and an array is read from its own lower bound rather than
    // from 0.
    return outputs.IsArray() ? outputs[outputs.LowBound()].AsInt64() : outputs.AsInt64();
}

TOrvIBDataSet::TOrvIBDataSet(TComponent* owner) : TIBDataSet(owner) {}

// Closing here, while this class's members still exist, lets its own overrides take part; once the
// base destructor runs, virtual calls no longer reach them. An exception must not leave a
// destructor, hence the catch.
TOrvIBDataSet::~TOrvIBDataSet() {
    try {
        if (Active()) Close();
    } catch (...) {
        // Closing while freeing: the base rolls back what it started.
    }
}

const TPublishedClass& TOrvIBDataSet::PublishedClass() const {
    using T = TOrvIBDataSet;
    // Built once and shared by all instances, so the accessors receive the object to work on.
    // CampoIncValor has no setter and is read-only by name, while CondicionCampo goes through its
    // setter and so has that setter's effect on an open dataset.
    static const TPublishedClass cls(nullptr,
                                     {ORV_PUB_TEXT(T, "NombreCampoColor", NombreCampoColor),
                                      ORV_PUB_BOOL(T, "GranTabla", GranTabla),
                                      ORV_PUB_BOOL(T, "InsercionManual", InsercionManual),
                                      {"CondicionCampo", TPubKind::Text, ORV_PUB_GET(T, self.CondicionCampo()),
                                       ORV_PUB_SET(T, self.SetCondicionCampo(v.AsString()))},
                                      {"TableName", TPubKind::Text, ORV_PUB_GET(T, self.TableName()),
                                       ORV_PUB_SET(T, self.SetTableName(v.AsString()))},
                                      ORV_PUB_TEXT(T, "Titulo", Titulo),
                                      ORV_PUB_BOOL(T, "DelayCommit", DelayCommit),
                                      ORV_PUB_BOOL(T, "DelayPost", DelayPost),
                                      ORV_PUB_BOOL(T, "PostSoloAlCambiar", PostSoloAlCambiar),
                                      ORV_PUB_TEXT(T, "CampoCausante", CampoCausante),
                                      ORV_PUB_BOOL(T, "ClaveAuto", ClaveAuto),
                                      ORV_PUB_TEXT(T, "CampoInc", CampoInc),
                                      {"CampoIncValor", TPubKind::Text, ORV_PUB_GET(T, self.CampoIncValor()), nullptr},
                                      ORV_PUB_BOOL(T, "IncGenerador", IncGenerador),
                                      ORV_PUB_BOOL(T, "RecargaDic", RecargaDic),
                                      ORV_PUB_BOOL(T, "CommitOnPost", CommitOnPost),
                                      ORV_PUB_BOOL(T, "PProtegerNoNulo", PProtegerNoNulo),
                                      ORV_PUB_BOOL(T, "ComprobarEtiqueta", ComprobarEtiqueta),
                                      {"PrintSQL", TPubKind::Strings,
                                       [](const TObject& o) -> Variant {
                                           return Variant(const_cast<T&>(static_cast<const T&>(o)).PrintSQL().Text());
                                       },
                                       ORV_PUB_SET(T, self.PrintSQL().SetText(v.AsString()))}});
    return cls;
}

// Load state, the generator name found and the current colour stay those of the target, and so do
// TableName and IncGenerador. DataSetCabecera is copied as a pointer, so both datasets then refer
// to the same header dataset.
void TOrvIBDataSet::Assign(const TIBDataSet& source) {
    auto& src = const_cast<TIBDataSet&>(source);
    SetSelectSQL(src.SelectSQL());
    SetInsertSQL(src.InsertSQL());
    SetModifySQL(src.ModifySQL());
    SetDeleteSQL(src.DeleteSQL());
    SetRefreshSQL(src.RefreshSQL());
    SetBufferChunks(source.BufferChunks());
    SetCachedUpdates(source.CachedUpdates());
    SetUniDirectional(source.UniDirectional());
    SetFiltered(source.Filtered());
    ParamCheck = source.ParamCheck;
    ForcedRefresh = source.ForcedRefresh;
    SetAutoCalcFields(source.AutoCalcFields());
    BeforeDatabaseDisconnect = source.BeforeDatabaseDisconnect;
    AfterDatabaseDisconnect = source.AfterDatabaseDisconnect;
    DatabaseFree = source.DatabaseFree;
    BeforeTransactionEnd = source.BeforeTransactionEnd;
    AfterTransactionEnd = source.AfterTransactionEnd;
    TransactionFree = source.TransactionFree;
    OnFilterRecord = source.OnFilterRecord;
    if (const auto* o = dynamic_cast<const TOrvIBDataSet*>(&source)) {
        OnSiguiente = o->OnSiguiente;
        OnAnterior = o->OnAnterior;
        OnInicRegistro = o->OnInicRegistro;
        GranTabla = o->GranTabla;
        InsercionManual = o->InsercionManual;
        SetCondicionCampo(o->condicionCampo_);
        Titulo = o->Titulo;
        DelayCommit = o->DelayCommit;
        DelayPost = o->DelayPost;
        PostSoloAlCambiar = o->PostSoloAlCambiar;
        ClaveAuto = o->ClaveAuto;
        CampoInc = o->CampoInc;
        RecargaDic = o->RecargaDic;
        CommitOnPost = o->CommitOnPost;
        DataSetCabecera = o->DataSetCabecera;
        NombreCampoColor = o->NombreCampoColor;
        OnColorChange = o->OnColorChange;
    }
}

// On an open dataset the whole after-open step runs again, including the base's part, so handlers
// attached there can run more than once per opening.
void TOrvIBDataSet::SetCondicionCampo(const std::string& value) {
    condicionCampo_ = value;
    if (Active()) DoAfterOpen();
}

void TOrvIBDataSet::SetColor(const std::string& value) {
    if (value == color_) return;
    // The handler runs before the new text is stored, so ColorActual still returns the previous
    // colour inside it. If the handler throws, the old colour stays.
    if (OnColorChange) OnColorChange(value);
    color_ = value;
}

std::string TOrvIBDataSet::GetFiltroPorDefecto(const std::string& fieldName) {
    return FiltroPorDefectoDic(this, fieldName);
}

TFieldClass TOrvIBDataSet::GetFieldClass(TFieldType type) const {
    TFieldClass c = OrvFieldClass(type);
    return c != nullptr ? c : TIBDataSet::GetFieldClass(type);
}

void TOrvIBDataSet::SetActive(bool value) {
    // While the state changes, hooks that call CommitRetainingUnlessDelayed do not commit. The
    // caller's DelayCommit comes back on exit, also after an exception.
    TRestoreOnExit<bool> delay(DelayCommit, true);
    TIBDataSet::SetActive(value);
}

void TOrvIBDataSet::SQLChanging(TObject* sender) {
    // The dictionary folds defaults into the INSERT statement while the
    // dataset opens: that change must not close it.
    if (loadingDic_ && sender == &InsertStatement()) return;
    TIBDataSet::SQLChanging(sender);
}

// The dictionary is kept between openings unless RecargaDic or the dictionary's LeerSiempre asks
// for a new read, but its settings and field order are applied at every opening. If the first load
// throws, dicCargado_ stays false and the next opening tries again.
void TOrvIBDataSet::InternalOpen() {
    if (!defaultsRead_) {
        LeeValoresDefecto(this);
        defaultsRead_ = true;
    }
    TIBDataSet::InternalOpen();
    auto* dic = dynamic_cast<TDicInterno*>(DicInterno());
    if (!dicCargado_ || RecargaDic || (dic != nullptr && dic->LeerSiempre)) {
        // A dash means the generator or procedure has not been looked up yet, while an empty name
        // means the lookup found none. Resetting it makes the next insert search again.
        nombreGenerador_ = "-";
        TRestoreOnExit<bool> loading(loadingDic_, true);
        CargaDicDataSet(this);
    }
    dicCargado_ = true;
    AplicaDiccionario(this);
    OrdenaCamposDic(this);
}

void TOrvIBDataSet::InternalClose() {
    // The entries refer to field objects, so the list is emptied before the base closes and
    // nothing from this opening carries over to the next.
    camposProtegidos_.Clear();
    TIBDataSet::InternalClose();
}

void TOrvIBDataSet::Protect(bool skipReadOnly) { ProtegerCampos(this, camposProtegidos_, skipReadOnly); }

void TOrvIBDataSet::CommitRetainingUnlessDelayed() {
    if (!DelayCommit && Transaction() != nullptr && Transaction()->InTransaction()) Transaction()->CommitRetaining();
}

void TOrvIBDataSet::DoAfterOpen() {
    // Fields that are already read-only are passed over at this point, so a condition cannot
    // unlock them during opening.
    Protect(true);
    TIBDataSet::DoAfterOpen();
    if (DicInterno() != nullptr && ComprobarEtiqueta && Active() && !Eof()) {
        // Cleared before the call, so the labels are taken from the data once, at the first
        // opening that has a row.
        ComprobarEtiqueta = false;
        EtiquetasDesdeDatos(this);
    }
    // The column name is matched exactly, including case. Its presence is remembered in
    // colorField_ so that scrolling can skip the colour step, and without such a column the colour
    // becomes empty.
    const std::string name = NombreCampoColor.empty() ? std::string("ORV$COLOR") : NombreCampoColor;
    colorField_.clear();
    for (int i = 0; i < FieldCount(); ++i)
        if (Fields()[i]->FieldName() == name) colorField_ = name;
    SetColor(colorField_.empty() ? std::string() : FieldByName(colorField_)->AsString());
}

void TOrvIBDataSet::DoAfterScroll() {
    CommitRetainingUnlessDelayed();
    // Read-only fields are evaluated too, because the previous record may have locked them. If a
    // condition gives True on record 1 and False on record 2, the field must open again on record
    // 2; skipping it would leave it locked.
    Protect(false);
    if (!colorField_.empty()) {
        if (TField* f = FindField(colorField_)) SetColor(f->AsString());
    }
    TIBDataSet::DoAfterScroll();
}

void TOrvIBDataSet::DoAfterInsert() {
    CommitRetainingUnlessDelayed();
    TIBDataSet::DoAfterInsert();
}

void TOrvIBDataSet::DoAfterDelete() {
    CommitRetainingUnlessDelayed();
    TIBDataSet::DoAfterDelete();
}

void TOrvIBDataSet::DoAfterCancel() {
    TIBDataSet::DoAfterCancel();
    // InsercionManual covers a single record: cancelling, closing and a completed post each switch
    // it off.
    InsercionManual = false;
}

void TOrvIBDataSet::DoAfterClose() {
    TIBDataSet::DoAfterClose();
    InsercionManual = false;
}

void TOrvIBDataSet::DoBeforePost() {
    refreshSkip_.BeforePost(*this, CampoCausante);
    // Noted now because the dataset is no longer in insert state when DoAfterPost needs to know.
    postedInsert_ = State() == dsInsert;
    if (postedInsert_) {
        if (OnInicRegistro) OnInicRegistro(this);
        // Runs after OnInicRegistro and before the base's step, so a before-post handler sees the
        // initialised values.
        InicRegistro(this, true);
    }
    TIBDataSet::DoBeforePost();
}

void TOrvIBDataSet::DoAfterPost() {
    refreshSkip_.AfterPost(*this);
    TIBDataSet::DoAfterPost();
    InsercionManual = false;
    // This commit depends on CommitOnPost alone; DelayCommit does not hold it back.
    if (CommitOnPost && Transaction() != nullptr && Transaction()->InTransaction()) Transaction()->CommitRetaining();
    if (postedInsert_ && !CampoInc.empty() && !IncGenerador) {
        // Cleared before the refresh, so that hooks fired by the refresh do not take it for
        // another insert.
        postedInsert_ = false;
        // Numbers given by the database are read back.
        RefreshKeepPosition(this, true);
    }
    postedInsert_ = false;
}

// With ClaveAuto the new record is posted at once, after its initial values are set. If that post
// fails, the insert is cancelled and the post's own exception is passed on, even when the cancel
// fails as well.
void TOrvIBDataSet::DoOnNewRecord() {
    TIBDataSet::DoOnNewRecord();
    InicRegistro(this, false);
    if (ClaveAuto && !PostSoloAlCambiar) {
        try {
            Post();
        } catch (...) {
            try {
                Cancel();
            } catch (...) {
                // The failure of the post is the one reported.
            }
            throw;
        }
    }
}

// Picks the number while the dataset is still on the current record, whose values the key
// procedure needs. The sources are tried in a fixed order: event, generator, key procedure, line
// number.
void TOrvIBDataSet::DoBeforeInsert() {
    TIBDataSet::DoBeforeInsert();
    if (CampoInc.empty()) return;
    if (OnGetGenerador) {
        int64_t value = 0;
        OnGetGenerador(CampoInc, value);
        campoIncValor_ = IntToStr(value);
        return;
    }
    TIBTransaction* tr = Transaction();
    if (IncGenerador) {
        if (nombreGenerador_ == "-") {
            nombreGenerador_ = FindKeyGenerator(tr, KeyTablePart(tableName_), CampoInc);
            if (nombreGenerador_.empty())
                throw Exception("No se ha encontrado ningún generador para la tabla " + tableName_ + ".");
        }
        if (!nombreGenerador_.empty()) campoIncValor_ = IntToStr(NextGeneratorValue(tr, nombreGenerador_));
        return;
    }
    // Without primary-key fields no procedure is searched for, and numbering falls through to the
    // line number at the end.
    if (nombreGenerador_ == "-")
        nombreGenerador_ =
            PrimaryKeyFields.Empty() ? std::string() : FindKeyProcedure(tr, KeyTablePart(tableName_), CampoInc);
    if (!nombreGenerador_.empty()) {
        Variant inputs = Variant::CreateArray(0, PrimaryKeyFields.Count() - 1);
        for (int k = 0; k < PrimaryKeyFields.Count(); ++k) {
            TField* f = FindField(PrimaryKeyFields[k]);
            const bool last = k == PrimaryKeyFields.Count() - 1;
            // The last key field is the one being numbered, so it goes in as null unless the
            // insertion is manual. With a three-field key standing at 1, 20, 3, the inputs are 1,
            // 20, null normally and 1, 20, 3 for a manual insertion. A key field missing from the
            // dataset is also passed as null.
            inputs[k] = (last && !InsercionManual) || f == nullptr ? Variant::Null() : f->AsVariant();
        }
        campoIncValor_ = IntToStr(KeyProcedureValue(tr, nombreGenerador_, inputs));
        return;
    }
    campoIncValor_ = IntToStr(LineNumberBefore(this, CampoInc, InsercionManual));
}
