/*
 * Loads the data dictionary into an IB table when it opens and adapts the statements the base
 * class generates. SQLGenerated reads the catalogue, narrows the select to the fixed values,
 * rewrites the order and writes the insert; InternalOpen then loads and applies the dictionary and
 * hides the excluded fields. After that the dataset hooks protect fields on scrolling, commit
 * retaining unless told to wait, and number and initialise new records. ExcluirCampos and
 * ExcluirValores feed both stages, so they have to be set before the statements are generated.
 */
#include "dictionary/orvibtable.h"

#include <regex>

#include "dbservices/orvdbutils.h"
#include "dictionary/inicregistro.h"
#include "dictionary/orvibfields.h"
#include "dictionary/orvibquery.h"
#include "dictionary/orvkeygen.h"
#include "fbclient/ibsql.h"
#include "fbclient/transactionscope.h"
#include "foundation/orvutils.h"
#include "foundation/scopeexit.h"
#include "foundation/sysutils.h"

namespace {

std::string Quoted(const std::string& s) { return "'" + StringReplace(s, "'", "''", rfReplaceAll) + "'"; }

// The ";"-separated items of a text, empty ones included.
std::vector<std::string> Items(const std::string& text) {
    // A;;B gives A, an empty item and B, and an empty text gives one empty item. The positions
    // matter because Exclusions pairs names with values by them.
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t p = text.find(';', start);
        out.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

bool IsPlainNumber(const std::string& s) {
    static const std::regex number(R"(^[+-]?[0-9]+(\.[0-9]+)?$)");
    return std::regex_match(s, number);
}

bool IsTextType(TFieldType t) { return t == ftString || t == ftFixedChar || t == ftWideString; }

// The catalogue's form of a table name (a quoted name without its quotes).
std::string CatalogueName(const std::string& name) {
    // Inside a quoted name a doubled quote stands for one, so the second is skipped; the loop
    // bound leaves out the closing quote. An unquoted name is upper-cased, as Firebird stores it:
    // clientes is looked up as CLIENTES.
    if (!name.empty() && name.front() == '"') {
        std::string r;
        for (size_t i = 1; i + 1 < name.size(); ++i) {
            r += name[i];
            if (name[i] == '"') ++i;
        }
        return r;
    }
    return UpperCase(name);
}

}  // namespace

TOrvIBTable::TOrvIBTable(TComponent* owner) : TIBTable(owner) {}

TOrvIBTable::~TOrvIBTable() {
    try {
        if (Active()) Close();
    } catch (...) {
        // Closing while freeing: the base rolls back what it started.
    }
}

const TPublishedClass& TOrvIBTable::PublishedClass() const {
    using T = TOrvIBTable;
    static const TPublishedClass cls(&IBTablePublishedClass(),
                                     {ORV_PUB_BOOL(T, "GranTabla", GranTabla),
                                      ORV_PUB_BOOL(T, "InsercionManual", InsercionManual),
                                      {"CondicionCampo", TPubKind::Text, ORV_PUB_GET(T, self.CondicionCampo()),
                                       ORV_PUB_SET(T, self.SetCondicionCampo(v.AsString()))},
                                      ORV_PUB_TEXT(T, "Titulo", Titulo),
                                      ORV_PUB_BOOL(T, "DelayCommit", DelayCommit),
                                      ORV_PUB_BOOL(T, "DelayPost", DelayPost),
                                      ORV_PUB_BOOL(T, "PostSoloAlCambiar", PostSoloAlCambiar),
                                      ORV_PUB_TEXT(T, "CampoCausante", CampoCausante),
                                      ORV_PUB_BOOL(T, "ClaveAuto", ClaveAuto),
                                      ORV_PUB_TEXT(T, "CampoInc", CampoInc),
                                      {"CampoIncValor", TPubKind::Text, ORV_PUB_GET(T, self.CampoIncValor()), nullptr},
                                      ORV_PUB_BOOL(T, "RecargaDic", RecargaDic),
                                      ORV_PUB_BOOL(T, "CommitOnPost", CommitOnPost),
                                      ORV_PUB_BOOL(T, "PProtegerNoNulo", PProtegerNoNulo),
                                      ORV_PUB_BOOL(T, "ComprobarEtiqueta", ComprobarEtiqueta),
                                      ORV_PUB_TEXT(T, "ExcluirCampos", ExcluirCampos),
                                      ORV_PUB_TEXT(T, "ExcluirValores", ExcluirValores),
                                      {"NroExcluir", TPubKind::Integer, ORV_PUB_GET(T, self.NroExcluir()), nullptr},
                                      {"DescFieldNames", TPubKind::Text, ORV_PUB_GET(T, self.DescFieldNames()),
                                       ORV_PUB_SET(T, self.SetDescFieldNames(v.AsString()))}});
    return cls;
}

void TOrvIBTable::Assign(const TIBTable& source) {
    SetTableName(source.TableName());
    SetBufferChunks(source.BufferChunks());
    SetCachedUpdates(source.CachedUpdates());
    SetFilterText(source.Filter());
    SetFiltered(source.Filtered());
    SetReadOnly(source.ReadOnly());
    SetUniDirectional(source.UniDirectional());
    ForcedRefresh = source.ForcedRefresh;
    SetAutoCalcFields(source.AutoCalcFields());
    BeforeOpen = source.BeforeOpen;
    AfterOpen = source.AfterOpen;
    BeforeClose = source.BeforeClose;
    AfterClose = source.AfterClose;
    BeforeDatabaseDisconnect = source.BeforeDatabaseDisconnect;
    AfterDatabaseDisconnect = source.AfterDatabaseDisconnect;
    BeforeTransactionEnd = source.BeforeTransactionEnd;
    AfterTransactionEnd = source.AfterTransactionEnd;
    OnFilterRecord = source.OnFilterRecord;
    if (const auto* o = dynamic_cast<const TOrvIBTable*>(&source)) {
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
        ExcluirCampos = o->ExcluirCampos;
        ExcluirValores = o->ExcluirValores;
        // Comes after the table name and the exclusions, since a changed list generates the
        // statements again and these must already see the copied values.
        SetDescFieldNames(o->descFieldNames_);
    }
}

void TOrvIBTable::SetCondicionCampo(const std::string& value) {
    condicionCampo_ = value;
    // An open table runs its after-open step again so that ProtegerCampos works with the new
    // condition; giving the same value twice runs it twice.
    if (Active()) DoAfterOpen();
}

void TOrvIBTable::SetDescFieldNames(const std::string& value) {
    if (value == descFieldNames_) return;
    descFieldNames_ = value;
    const std::string table = TableName();
    if (table.empty()) return;
    // The component set's table refresh: closed, statements written again, opened.
    const bool wasActive = Active();
    if (wasActive) Close();
    SetTableName("");
    SetTableName(table);
    if (wasActive) Open();
}

// ---------------------------------------------------------------------------
// Exclusions
// ---------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> TOrvIBTable::Exclusions() const {
    const std::vector<std::string> names = Items(ExcluirCampos);
    const std::vector<std::string> values = Items(ExcluirValores);
    std::vector<std::pair<std::string, std::string>> out;
    if (ExcluirCampos.empty()) return out;
    // Pairs by position before dropping empty names: names A;;B with values 1;2;3 give (A,1) and
    // (B,3). A name beyond the last value gets an empty one.
    for (size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty()) out.emplace_back(names[i], i < values.size() ? values[i] : std::string());
    return out;
}

int32_t TOrvIBTable::NroExcluir() const { return static_cast<int32_t>(Exclusions().size()); }

bool TOrvIBTable::EsCampoExcluido(const std::string& fieldName) const {
    // The added separators make the search match whole items: COD is not found in CODIGO;TIPO.
    // Case counts.
    return (";" + ExcluirCampos + ";").find(";" + fieldName + ";") != std::string::npos;
}

std::string TOrvIBTable::GetValorExcluido(const std::string& fieldName) const {
    // The first item with the name wins. An empty result means an unlisted field or one listed
    // without a value; EsCampoExcluido tells them apart.
    for (const auto& [name, value] : Exclusions())
        if (name == fieldName) return value;
    return std::string();
}

std::string TOrvIBTable::GetValorExcluidoSQL(const std::string& fieldName) const {
    const std::string value = GetValorExcluido(fieldName);
    bool text = true;  // a field the table lacks gets a quoted value
    // The field definitions decide the type once they exist; before the first prepare, the
    // catalogue map filled by SQLGenerated does.
    if (const int def = FieldDefs().IndexOf(fieldName); def >= 0) {
        text = IsTextType(FieldDefs()[def]->DataType);
    } else if (auto it = catalogueText_.find(fieldName); it != catalogueText_.end()) {
        text = it->second;
    }
    // The condition is everything left of the question mark. With value 5 a numeric field gives 5
    // and a text field '5'; an empty value is no number and gives ''.
    return text || !IsPlainNumber(value) ? Quoted(value) : value;
}

std::string TOrvIBTable::GetCondicionExcluir() const {
    std::string condition;
    // Fields EMPRESA;TIPO with values 1;A give EMPRESA=1 AND TIPO='A' for a numeric and a text
    // column. The literal is looked up by name, so a repeated name repeats its first value.
    for (const auto& [name, value] : Exclusions())
        condition = AppendItem(condition, name + "=" + GetValorExcluidoSQL(name), " AND ");
    return condition;
}

// Works on the statements the base has just written, in a fixed order: the catalogue first,
// because the exclusion literals need the column types, then the condition, then the sort, which
// replaces all that follows the condition, and last the insert.
void TOrvIBTable::SQLGenerated() {
    // The field definitions are read at the prepare that follows: the column
    // types for the exclusion literals, the stored columns and the key come
    // from the catalogue.
    std::vector<std::string> columns;
    std::vector<std::string> keys;
    {
        TIBTransaction* itr = Database()->InternalTransaction();
        TTransactionScope scope(itr, TScopeEnd::Commit, TScopeEnd::Commit);
        TIBSQL q;
        q.SetDatabase(Database());
        q.SetTransaction(itr);
        q.SetSQLText(
            "select R.RDB$FIELD_NAME, F.RDB$FIELD_TYPE, F.RDB$COMPUTED_BLR from RDB$RELATION_FIELDS R join RDB$FIELDS "
            "F on F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE where R.RDB$RELATION_NAME = :T order by R.RDB$FIELD_POSITION");
        q.ParamByName("T").SetAsString(CatalogueName(TableName()));
        q.ExecQuery();
        catalogueText_.clear();
        for (; !q.Eof(); q.Next()) {
            const std::string name = TrimRight(q.Fields(0).GetAsString());
            const int type = q.Fields(1).GetAsLong();
            catalogueText_[name] = type == 14 || type == 37 || type == 40;
            // A computed column cannot be inserted, so it stays out of the insert's list; its type
            // is still recorded because an exclusion may filter on it.
            if (q.Fields(2).IsNull()) columns.push_back(name);
        }
        q.Close();
        q.SetSQLText(
            "select a.RDB$FIELD_NAME from RDB$INDEX_SEGMENTS a join RDB$RELATION_CONSTRAINTS b on a.RDB$INDEX_NAME = "
            "b.RDB$INDEX_NAME where b.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' and b.RDB$RELATION_NAME = :T order by "
            "a.RDB$FIELD_POSITION");
        q.ParamByName("T").SetAsString(CatalogueName(TableName()));
        q.ExecQuery();
        for (; !q.Eof(); q.Next()) keys.push_back(TrimRight(q.Fields(0).GetAsString()));
        q.Close();
        scope.Commit();
    }

    std::string select = Trim(SelectStatement().SQL().Text());
    bool changed = false;
    if (!ExcluirCampos.empty()) {
        const std::string upper = UpperCase(select);
        const std::string part =
            (upper.find(" WHERE ") == std::string::npos ? " where " : " and ") + GetCondicionExcluir();
        // The condition has to stand before the sort: select * from T order by A becomes select *
        // from T where EMPRESA=1 order by A. The insertion point is the blank before ORDER, and
        // the added part brings its own leading blank.
        const size_t order = upper.find(" ORDER BY ");
        if (order == std::string::npos)
            select += part;
        else
            select.insert(order, part);
        changed = true;
    }
    // Index fields FECHA;NUM with the descending list FECHA sort by FECHA DESC, then NUM. Without
    // a descending list the base's order stays.
    if (!IndexFieldNames().empty() && !descFieldNames_.empty()) {
        std::string list;
        const std::vector<std::string> desc = Items(descFieldNames_);
        for (const std::string& raw : Items(IndexFieldNames())) {
            const std::string name = Trim(raw);
            if (name.empty()) continue;
            bool isDesc = false;
            for (const std::string& d : desc) isDesc = isDesc || Trim(d) == name;
            list = AppendItem(list, QuoteSQLIdentifier(name) + (isDesc ? " DESC" : ""), ", ");
        }
        if (!list.empty()) {
            // Searched again because the exclusion text may have moved the clause. The old clause
            // is cut off and replaced, not extended.
            const size_t order = UpperCase(select).find(" ORDER BY ");
            select = (order == std::string::npos ? select : select.substr(0, order)) + " ORDER BY " + list;
            changed = true;
        }
    }
    if (changed) SelectStatement().SetSQLText(select);

    // Keys are joined with a semicolon, so a one-field key is just that field's identifier, while
    // a two-field key such as A;B equals no single column.
    std::string keyList;
    for (const std::string& k : keys) keyList = AppendItem(keyList, QuoteSQLIdentifier(k), ";");
    std::string names, params;
    for (const std::string& c : columns) {
        // Keeps the excluded fields and a key made of one field; fields of a longer key go in only
        // if they are excluded.
        if (!EsCampoExcluido(c) && QuoteSQLIdentifier(c) != keyList) continue;
        names = AppendItem(names, QuoteSQLIdentifier(c), ",");
        params = AppendItem(params, ":" + QuoteSQLIdentifier(c), ",");
    }
    // With no such column, or on a read-only table, the insert the base generated remains.
    if (!names.empty() && !ReadOnly()) {
        std::string table = CatalogueName(TableName());
        table = "\"" + StringReplace(table, "\"", "\"\"", rfReplaceAll) + "\"";
        InsertStatement().SetSQLText("insert into " + table + " (" + names + ") values (" + params + ")");
    }
}

// ---------------------------------------------------------------------------
// Opening and the record cycle
// ---------------------------------------------------------------------------

std::string TOrvIBTable::GetFiltroPorDefecto(const std::string& fieldName) {
    return FiltroPorDefectoDic(this, fieldName);
}

TFieldClass TOrvIBTable::GetFieldClass(TFieldType type) const {
    TFieldClass c = OrvFieldClass(type);
    return c != nullptr ? c : TIBTable::GetFieldClass(type);
}

void TOrvIBTable::SetActive(bool value) {
    // Opening can run DoAfterScroll, which commits; with DelayCommit held true it does not. The
    // caller's value comes back on leaving, also by an exception.
    TRestoreOnExit<bool> delay(DelayCommit, true);
    TIBTable::SetActive(value);
}

void TOrvIBTable::SQLChanging(TObject* sender) {
    // Loading the dictionary can write to the insert statement through InsertSQLLines. That change
    // is kept from the base handler because it happens in the middle of InternalOpen.
    if (loadingDic_ && sender == &InsertStatement()) return;
    TIBTable::SQLChanging(sender);
}

void TOrvIBTable::InternalOpen() {
    if (!defaultsRead_) {
        LeeValoresDefecto(this);
        defaultsRead_ = true;
    }
    TIBTable::InternalOpen();
    if (!dicCargado_ || RecargaDic) {
        // The dash means not searched yet, so DoBeforeInsert looks for the key procedure again
        // after a dictionary load.
        nombreGenerador_ = "-";
        TRestoreOnExit<bool> loading(loadingDic_, true);
        CargaDicDataSet(this);
        dicCargado_ = true;
    }
    AplicaDiccionario(this);
    OrdenaCamposDic(this);
    // Comes last so that the dictionary's settings cannot show or unlock an excluded field again.
    // The fixed value also becomes the field's ValorPorDefecto.
    for (int i = 0; i < FieldCount(); ++i) {
        TField* f = Fields()[i];
        if (!EsCampoExcluido(f->FieldName())) continue;
        SetPublishedProp(f, "ValorPorDefecto", Variant(GetValorExcluido(f->FieldName())));
        f->SetVisible(false);
        f->SetReadOnly(true);
    }
}

void TOrvIBTable::InternalClose() {
    camposProtegidos_.Clear();
    TIBTable::InternalClose();
}

void TOrvIBTable::CommitRetainingUnlessDelayed() {
    // CommitRetaining makes the work permanent but keeps the transaction context, so the table's
    // cursor stays open. Without an active transaction nothing happens.
    if (!DelayCommit && Transaction() != nullptr && Transaction()->InTransaction()) Transaction()->CommitRetaining();
}

void TOrvIBTable::DoAfterOpen() {
    ProtegerCampos(this, camposProtegidos_, true);
    TIBTable::DoAfterOpen();
    if (DicInterno() != nullptr && ComprobarEtiqueta && Active() && !Eof()) {
        // Cleared before the call, so the labels are taken from the data once; an empty table
        // leaves the flag set for a later open.
        ComprobarEtiqueta = false;
        EtiquetasDesdeDatos(this);
    }
}

void TOrvIBTable::DoAfterScroll() {
    CommitRetainingUnlessDelayed();
    ProtegerCampos(this, camposProtegidos_, false);
    TIBTable::DoAfterScroll();
}

void TOrvIBTable::DoAfterInsert() {
    CommitRetainingUnlessDelayed();
    TIBTable::DoAfterInsert();
}

void TOrvIBTable::DoAfterDelete() {
    CommitRetainingUnlessDelayed();
    TIBTable::DoAfterDelete();
}

void TOrvIBTable::DoBeforePost() {
    refreshSkip_.BeforePost(*this, CampoCausante);
    if (State() == dsInsert && OnInicRegistro) OnInicRegistro(this);
    TIBTable::DoBeforePost();
}

void TOrvIBTable::DoAfterPost() {
    refreshSkip_.AfterPost(*this);
    TIBTable::DoAfterPost();
    // Comes after the base step, so what that step wrote in this transaction is committed too.
    // DelayCommit plays no part here.
    if (CommitOnPost && Transaction() != nullptr && Transaction()->InTransaction()) Transaction()->CommitRetaining();
}

void TOrvIBTable::DoOnNewRecord() {
    TIBTable::DoOnNewRecord();
    InicRegistro(this, false);
    // With ClaveAuto the record is stored at once, after InicRegistro has run; PostSoloAlCambiar
    // leaves it pending.
    if (ClaveAuto && !PostSoloAlCambiar) Post();
}

// Runs while the old record is still current, because the key fields and the line number are read
// from it. A handler comes first, then a key procedure, then line numbering.
void TOrvIBTable::DoBeforeInsert() {
    TIBTable::DoBeforeInsert();
    if (CampoInc.empty()) return;
    if (OnGetGenerador) {
        int64_t value = 0;
        OnGetGenerador(CampoInc, value);
        campoIncValor_ = IntToStr(value);
        return;
    }
    TIBTransaction* tr = Transaction();
    // A dash means not searched, an empty name means searched without result, so the catalogue is
    // asked once per dictionary load. Without key fields a procedure would have no inputs, and no
    // search is made.
    if (nombreGenerador_ == "-")
        nombreGenerador_ =
            PrimaryKeyFields.Empty() ? std::string() : FindKeyProcedure(tr, KeyTablePart(TableName()), CampoInc);
    if (!nombreGenerador_.empty()) {
        // One input for each key field, in key order; the bounds are inclusive, so two fields make
        // 0 to 1. A key field missing from the dataset goes in as null.
        Variant inputs = Variant::CreateArray(0, PrimaryKeyFields.Count() - 1);
        for (int k = 0; k < PrimaryKeyFields.Count(); ++k) {
            TField* f = FindField(PrimaryKeyFields[k]);
            inputs[k] = f == nullptr ? Variant::Null() : f->AsVariant();
        }
        campoIncValor_ = IntToStr(KeyProcedureValue(tr, nombreGenerador_, inputs));
        return;
    }
    campoIncValor_ = IntToStr(LineNumberBefore(this, CampoInc, InsercionManual));
    // The manual mode serves one line-numbered insert and is then reset; the two earlier ways
    // leave it alone.
    InsercionManual = false;
}
