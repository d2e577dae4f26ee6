/*
 * Runs a select together with its data dictionary. Opening loads the dictionary if the select
 * changed since the last load or the dictionary asks for it, lets the base open the data, then
 * applies the entries to the fields and orders them. The after-open step can commit and take
 * labels from the current record. A changed select marks the dictionary as stale, so the next open
 * loads it again.
 */
#include "dictionary/orvibquery.h"

#include "dictionary/orvibdataset.h"
#include "dictionary/orvibfields.h"

TOrvIBQuery::TOrvIBQuery(TComponent* owner) : TIBQuery(owner) {}

TOrvIBQuery::~TOrvIBQuery() {
    // An exception leaving a destructor would end the program, so a failed close is swallowed.
    try {
        if (Active()) Close();
    } catch (...) {
        // Closing while freeing: the base rolls back what it started.
    }
    relaciones_.Clear();
}

const TPublishedClass& TOrvIBQuery::PublishedClass() const {
    static const TPublishedClass cls(
        nullptr, {{"CondicionCampo", TPubKind::Text, ORV_PUB_GET(TOrvIBQuery, self.CondicionCampo()),
                   ORV_PUB_SET(TOrvIBQuery, self.SetCondicionCampo(v.AsString()))},
                  {"TableName", TPubKind::Text, ORV_PUB_GET(TOrvIBQuery, self.TableName()),
                   ORV_PUB_SET(TOrvIBQuery, self.SetTableName(v.AsString()))},
                  ORV_PUB_TEXT(TOrvIBQuery, "Titulo", Titulo),
                  ORV_PUB_BOOL(TOrvIBQuery, "CommitAlAbrir", CommitAlAbrir),
                  ORV_PUB_BOOL(TOrvIBQuery, "ComprobarEtiqueta", ComprobarEtiqueta),
                  {"PrintSQL", TPubKind::Strings,
                   [](const TObject& o) -> Variant {
                       return Variant(
                           const_cast<TOrvIBQuery&>(static_cast<const TOrvIBQuery&>(o)).PrintStatement().SQL().Text());
                   },
                   ORV_PUB_SET(TOrvIBQuery, self.PrintStatement().SQL().SetText(v.AsString()))}});
    return cls;
}

void TOrvIBQuery::Assign(const TIBQuery& source) {
    SetBufferChunks(source.BufferChunks());
    SetCachedUpdates(source.CachedUpdates());
    ParamCheck = source.ParamCheck;
    SetSQL(source.SQL());
    SetUniDirectional(source.UniDirectional());
    SetFiltered(source.Filtered());
    OnFilterRecord = source.OnFilterRecord;
    BeforeDatabaseDisconnect = source.BeforeDatabaseDisconnect;
    AfterDatabaseDisconnect = source.AfterDatabaseDisconnect;
    DatabaseFree = source.DatabaseFree;
    BeforeTransactionEnd = source.BeforeTransactionEnd;
    AfterTransactionEnd = source.AfterTransactionEnd;
    TransactionFree = source.TransactionFree;
    if (const auto* orv = dynamic_cast<const TOrvIBQuery*>(&source)) {
        // The member is set directly because SetCondicionCampo would run the after-open steps and
        // could commit.
        condicionCampo_ = orv->condicionCampo_;
        SetTableName(orv->tableName_);
        Titulo = orv->Titulo;
        CommitAlAbrir = orv->CommitAlAbrir;
    }
}

void TOrvIBQuery::SetCondicionCampo(const std::string& value) {
    condicionCampo_ = value;
    DoAfterOpen();
}

void TOrvIBQuery::SetTableName(const std::string& value) {
    if (value == tableName_) return;
    tableName_ = value;
    // Nothing resets this flag, so a name given once survives later changes of the SQL.
    tableNameAsignado_ = true;
}

std::string TOrvIBQuery::GetFiltroPorDefecto(const std::string& fieldName) {
    return FiltroPorDefectoDic(this, fieldName);
}

TFieldClass TOrvIBQuery::GetFieldClass(TFieldType type) const {
    TFieldClass c = OrvFieldClass(type);
    return c != nullptr ? c : TIBQuery::GetFieldClass(type);
}

void TOrvIBQuery::InternalOpen() {
    ActivateConnection();
    const bool didActivate = ActivateTransaction();
    try {
        Params();  // prepares the select when it is not prepared
        auto* dic = dynamic_cast<TDicInterno*>(DicInterno());
        if (!dicCargado_ || (dic != nullptr && dic->LeerSiempre)) CargaDicDataSet(this);
        // Reached only if the load did not throw, so a failed first load is tried again at the
        // next open.
        dicCargado_ = true;
        TIBQuery::InternalOpen();
        AplicaDiccionario(this);
        OrdenaCamposDic(this);
    } catch (...) {
        // Passes on whether this open started the transaction, so that one already running can be
        // told apart.
        AbandonTransaction(didActivate, true);
        throw;
    }
}

void EtiquetasDesdeDatos(TDataSet* dataset) {
    for (int i = 0; i < dataset->FieldCount(); ++i) {
        TField* field = dataset->Fields()[i];
        TCampo* e = GetCampoDic(dataset, field->FieldName());
        if (e == nullptr || e->CampoEtiqueta.empty()) continue;
        // If the entry of a field names "TIT" and the current record holds "Net" there, the
        // field's label becomes "Net". A missing source field or an empty text leaves the label as
        // it was.
        TField* source = dataset->FindField(e->CampoEtiqueta);
        if (source == nullptr) continue;
        std::string text;
        try {
            text = source->AsString();
        } catch (const std::exception&) {
            text.clear();  // an unreadable label keeps the field's own
        }
        if (!text.empty()) field->SetDisplayLabel(text);
    }
}

void TOrvIBQuery::DoAfterOpen() {
    TIBQuery::DoAfterOpen();
    // The commit is a retaining one because a plain commit would close the cursor just opened.
    if (CommitAlAbrir && Transaction() != nullptr && Transaction()->InTransaction()) Transaction()->CommitRetaining();
    if (DicInterno() != nullptr && ComprobarEtiqueta && Active() && !Eof()) {
        // Cleared before the work, so labels are taken once per request; an empty result leaves
        // the flag set for a later open.
        ComprobarEtiqueta = false;
        EtiquetasDesdeDatos(this);
    }
}

void TOrvIBQuery::SQLChanged(TObject* sender) {
    TIBQuery::SQLChanged(sender);
    // Changes to the query's other statements say nothing about the select's columns, so they keep
    // the table name and the loaded dictionary.
    if (sender != &SelectStatement()) return;
    if (!tableNameAsignado_) tableName_.clear();
    dicCargado_ = false;
}
