/*
 * Fills the dictionary of a dataset from the database and carries its settings over to the dataset
 * and its fields. CargaDicDataSet is the loading path: it reads the entries, completes the table
 * name, works literal defaults into the INSERT text and reads the foreign keys. AplicaDiccionario
 * then needs those results, since it combines each field's entry with the primary key list and
 * with what BuscaRelCampo finds among the relations. OrdenaCamposDic finally moves the fields to
 * their dictionary positions. Settings travel as published properties looked up by name, so
 * datasets and fields of different classes can take part.
 */
#include "dictionary/orvdicapply.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "dbservices/orvcatalog.h"
#include "dictionary/leedicint.h"
#include "dictionary/orvibfields.h"
#include "dictionary/orvpublished.h"
#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibsql.h"
#include "fbclient/transactionscope.h"
#include "foundation/orvutils.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace {

TDicInterno* DicOf(TObject* dataset) {
    if (auto* owner = dynamic_cast<TDicInternoOwner*>(dataset)) return owner->GetDicInterno();
    if (auto* ds = dynamic_cast<TIBCustomDataSet*>(dataset)) return dynamic_cast<TDicInterno*>(ds->DicInterno());
    return nullptr;
}

// Returns the dataset's dictionary, or creates one and hands its ownership to the dataset. The raw
// pointer is taken before the release and is valid as long as the dataset keeps that object. A
// dictionary of another class fails the cast and is replaced.
TDicInterno* NeedDic(TIBCustomDataSet* ds) {
    if (auto* dic = dynamic_cast<TDicInterno*>(ds->DicInterno())) return dic;
    auto made = std::make_unique<TDicInterno>();
    TDicInterno* dic = made.get();
    ds->SetDicInterno(std::unique_ptr<TDicInternoBase>(made.release()));
    return dic;
}

// A shared pointer that does not own: the protection list points at fields.
std::shared_ptr<TObject> Unowned(TObject* object) {
    return std::shared_ptr<TObject>(std::shared_ptr<TObject>(), object);
}

// Yields one row per foreign-key column: index name, column, position in the key, referenced table
// and referenced column. The two sets of index segments are paired by equal position, so the
// second column of a key meets the second column of the key it refers to. The ordering keeps the
// columns of one key together and ascending, on which LeeRelaciones and BuscaRelCampo depend.
const char* const SqlRelaciones =
    "select relc.rdb$index_name,ise.rdb$field_name, ise.rdb$field_position,relc2.rdb$relation_name,ise2.rdb$field_name "
    "from rdb$index_segments ise join rdb$relation_constraints relc on relc.rdb$index_name=ise.rdb$index_name join "
    "rdb$ref_constraints rec on rec.rdb$constraint_name=relc.rdb$constraint_name join rdb$relation_constraints relc2 "
    "on relc2.rdb$constraint_name=rec.rdb$const_name_uq join rdb$index_segments ise2 on "
    "relc2.rdb$index_name=ise2.rdb$index_name and ise2.rdb$field_position=ise.rdb$field_position where "
    "relc.rdb$relation_name=:NomTabla order by relc.rdb$index_name, ise.rdb$field_position";

}  // namespace

// An existing dictionary is cleared and refilled instead of replaced, so pointers to it survive
// but pointers to its earlier entries do not. The result is that of LeeDicInt, or 0 for a dataset
// of another class. The reader also receives the dataset's primary key list, which
// AplicaDiccionario consults later.
int LeeDicInterno(TObject* dataset, bool fromTable) {
    Trace(tlTrace, "LeeDicInterno...");
    int result = 0;
    if (auto* ds = dynamic_cast<TIBCustomDataSet*>(dataset)) {
        TDicInterno* dic = dynamic_cast<TDicInterno*>(ds->DicInterno());
        if (dic != nullptr)
            dic->Clear();
        else
            dic = NeedDic(ds);
        result = LeeDicInt(ds, dic, fromTable, &ds->PrimaryKeyFields);
    }
    Trace(tlTrace, "...LeeDicInterno");
    return result;
}

void CargaDicDataSet(TObject* dataset) {
    auto* ds = dynamic_cast<TIBCustomDataSet*>(dataset);
    if (ds == nullptr) return;
    TDicInterno* dic = NeedDic(ds);
    LeeDicInterno(ds, false);
    dic = dynamic_cast<TDicInterno*>(ds->DicInterno());
    Variant tableName;
    // A table name that is already set is kept; the derived one fills just an empty property.
    if (GetPublishedProp(ds, "TableName", tableName) && tableName.AsString().empty())
        SetPublishedProp(ds, "TableName", Variant(GetDatasetTableName(ds)));
    for (int i = 0; dic != nullptr && i < dic->Count(); ++i) {
        TCampo* e = dic->GetCampo(i);
        // InsertaValDef returns false when the INSERT passes the column as a parameter. The
        // default then stays in the entry, and AplicaDiccionario gives it to the field; in the
        // other cases it is dropped here.
        if (!e->ValDefecto.empty() && InsertaValDef(ds, e->Campo(), e->ValDefecto)) e->ValDefecto.clear();
    }
    LeeRelaciones(ds);
}

void LeeRelaciones(TObject* dataset) {
    auto* aware = dynamic_cast<TOrvDicDataSetIntf*>(dataset);
    auto* ds = dynamic_cast<TIBCustomDataSet*>(dataset);
    if (aware == nullptr || ds == nullptr || ds->Database() == nullptr) return;
    const std::string table = GetDatasetTableName(dataset);
    TRels& rels = aware->Relaciones();
    // Emptied before the transaction is checked, so a dataset without one ends with no relations
    // instead of stale ones.
    rels.Clear();
    TIBDatabase* db = ds->Database();
    TIBTransaction* tr = db->DefaultTransaction() != nullptr ? db->DefaultTransaction() : ds->Transaction();
    if (tr == nullptr) return;
    // Declared before the query, so the query is destroyed first on every way out, an exception
    // included.
    TTransactionScope use(tr, TScopeEnd::Commit, TScopeEnd::Commit);
    TIBSQL q;
    q.SetDatabase(db);
    q.SetTransaction(tr);
    q.SetSQLText(SqlRelaciones);
    q.ParamByName("NomTabla").SetAsString(table);
    q.ExecQuery();
    for (; !q.Eof(); q.Next()) {
        TRel* r = rels.Add();
        // Firebird may pad the names in its system tables with blanks; untrimmed, they would not
        // match the field names compared in BuscaRelCampo.
        r->NomIndex = Trim(q.Fields(0).GetAsString());
        r->Campo = Trim(q.Fields(1).GetAsString());
        r->Posicion = q.Fields(2).GetAsLong();
        r->TablaRel = Trim(q.Fields(3).GetAsString());
        r->CampoRel = Trim(q.Fields(4).GetAsString());
        r->Muestra = true;
        // Leaves Muestra set on just the last column of each key. With a key of three columns at
        // positions 0, 1 and 2, the second row switches off the first and the third switches off
        // the second. The name test keeps the row of a different key from being changed.
        if (r->Posicion >= 1 && rels.Count() >= 2) {
            TRel* previous = rels.GetRel(rels.Count() - 2);
            if (previous->NomIndex == r->NomIndex) previous->Muestra = false;
        }
    }
    q.Close();
    use.Commit();
}

// Tries to place a default value in the dataset's INSERT statement. The result is false in one
// case: the column is listed and its value starts with a colon. It is true when there is no INSERT
// text, when the text does not have the expected form, and when the column is missing or has some
// other value.
bool InsertaValDef(TObject* dataset, const std::string& fieldName, const std::string& defaultText) {
    const bool computed = StartsStr("A:", defaultText) || StartsStr("P:", defaultText);
    auto* aware = dynamic_cast<TOrvDicDataSetIntf*>(dataset);
    TStringList* insertSQL = aware != nullptr ? aware->InsertSQLLines() : nullptr;
    if (insertSQL == nullptr) return true;
    const std::string text = Trim(insertSQL->Text());
    if (text.empty()) return true;
    Trace(tlTrace, "InsertaValDef(" + text + ")");
    TStringList words;
    std::string rest;
    TokenizeStr(text, "\"0:,() \t\n\r\"", false, true, -1, words, skStrings, skComments, "", false, rest);
    std::string listed;
    for (int i = 0; i < words.Count(); ++i) listed = AppendItem(listed, words[i], ",");
    Trace(tlTrace, "  TokenizeStr: " + listed);
    const int count = words.Count();
    if (count <= 5 || UpperCase(words[0]) != "INSERT" || UpperCase(words[1]) != "INTO") return true;
    // A plain INSERT with n columns has 2n + 4 words: three before the columns, VALUES, and n on
    // each side of it. For INSERT INTO T A B VALUES :A :B the count is 8, and (8 - 4) / 2 + 3 = 5
    // is the place of VALUES. A value that splits into several words usually moves it, and the
    // statement is then left alone.
    const int valuesAt = (count - 4) / 2 + 3;
    if (valuesAt >= count || UpperCase(words[valuesAt]) != "VALUES") return true;

    bool result = true;
    bool found = false;
    std::string columns, values;
    // Walks columns and values side by side. The loop stops at a match, so the collected lists are
    // complete just when the column was not found, which is when they are used.
    for (int c = 3, v = valuesAt + 1; v < count && c < valuesAt; ++c, ++v) {
        if (UpperCase(words[c]) == UpperCase(fieldName)) {
            found = true;
            if (StartsStr(":", words[v])) result = false;
            break;
        }
        columns = AppendItem(columns, words[c], ", ");
        values = AppendItem(values, words[v], ", ");
    }
    // Texts starting with "A:" or "P:" are never written as literals. For table T with columns A
    // and B, field C and default O'X, the result is INSERT INTO T(A, B, C) VALUES (:A, :B,
    // 'O''X'). The quotes are doubled so that the text cannot end the literal early.
    if (!found && !computed) {
        const std::string newText = "INSERT INTO " + words[2] + "(" + columns + ", " + fieldName + ") VALUES (" +
                                    values + ", '" + StringReplace(defaultText, "'", "''", rfReplaceAll) + "'" + ")";
        insertSQL->SetText(newText);
        Trace(tlTrace, "-> " + newText);
    }
    return result;
}

void LeeValoresDefecto(TObject* dataset) { (void)GetDatasetTableName(dataset); }

// Finds the foreign key whose last column is this field. The outputs are emptied first, so they
// are empty on a false result. For a key (A, B, C) that refers to (X, Y, Z), asking for C gives
// campoRel Z, camposRelAnteriores "Y;X" and camposAnteriores "B;A", nearest column first. Asking
// for A or B finds nothing in this key, because Muestra is off there. The field name has to match
// in case.
bool BuscaRelCampo(TObject* dataset, const std::string& fieldName, std::string& tablaRel,
                   std::string& camposRelAnteriores, std::string& camposAnteriores, std::string& campoRel) {
    tablaRel.clear();
    camposRelAnteriores.clear();
    camposAnteriores.clear();
    campoRel.clear();
    auto* aware = dynamic_cast<TOrvDicDataSetIntf*>(dataset);
    if (aware == nullptr) return false;
    TRels& rels = aware->Relaciones();
    for (int i = 0; i < rels.Count(); ++i) {
        const TRel* r = rels.GetRel(i);
        if (r->Campo != fieldName || !r->Muestra) continue;
        tablaRel = r->TablaRel;
        campoRel = r->CampoRel;
        // Walking back until the index name changes works because the rows of one key are adjacent
        // and in key order.
        for (int j = i - 1; j >= 0 && rels.GetRel(j)->NomIndex == r->NomIndex; --j) {
            camposRelAnteriores = AppendItem(camposRelAnteriores, rels.GetRel(j)->CampoRel, ";");
            camposAnteriores = AppendItem(camposAnteriores, rels.GetRel(j)->Campo, ";");
        }
        return true;
    }
    return false;
}

// Accepts a TIBCustomDataSet or an in-memory dataset with its own dictionary; the latter has no
// primary key list or relations here, so the parts that need them are skipped. A field without an
// entry still gets the required flag, the delay and the foreign-key lookup.
void AplicaDiccionario(TObject* dataset) {
    auto* ds = dynamic_cast<TDataSet*>(dataset);
    if (ds == nullptr) return;
    auto* ib = dynamic_cast<TIBCustomDataSet*>(dataset);
    const bool isMemory = dynamic_cast<TDicInternoOwner*>(dataset) != nullptr;
    if (ib == nullptr && !isMemory) return;
    auto* aware = dynamic_cast<TOrvDicDataSetIntf*>(dataset);
    TStringList* protections = aware != nullptr ? aware->CamposProtegidos() : nullptr;
    // The list refers to fields without owning them, so it is rebuilt on each run; otherwise
    // entries would pile up.
    if (protections != nullptr) protections->Clear();
    if (ib != nullptr && GetPublishedBool(ds, "ComprobarEtiqueta")) SetPublishedProp(ds, "ComprobarEtiqueta", false);

    const TStringList* keys = ib != nullptr ? &ib->PrimaryKeyFields : nullptr;
    const bool datasetDelayPost = GetPublishedBool(ds, "DelayPost");
    const std::string minEscala = GetVariable("MIN_ESCALA");

    for (int i = 0; i < ds->FieldCount(); ++i) {
        TField* field = ds->Fields()[i];
        TCampo* e = GetCampoDic(dataset, field->FieldName());
        // Read before this field can become CampoInc below. The test at the end of the loop thus
        // hides a field that was already named there, but not one chosen during this turn.
        const std::string campoIncBefore = GetPublishedText(ds, "CampoInc");

        // Key fields.
        bool markedDelay = false;
        if (keys != nullptr && e != nullptr) {
            // With the key A, B, C, the fields A and B are marked for delay, and C goes on to the
            // second test. A key of one column goes straight to that test, since its index 0 is
            // also the last.
            const int k = keys->IndexOf(field->FieldName());
            if (k >= 0 && k < keys->Count() - 1) {
                markedDelay = true;
            } else if (k >= 0 && !e->ValDefecto.empty() && HasPublishedProp(ds, "ClaveAuto") &&
                       HasPublishedProp(field, "ForzarPostAlInsertar")) {
                if (StartsStr("A:", e->ValDefecto))
                    SetPublishedProp(ds, "ClaveAuto", true);
                else
                    SetPublishedProp(field, "ForzarPostAlInsertar", true);
            }
        }
        field->SetRequired(false);
        if (HasPublishedProp(field, "DelayPost") && (datasetDelayPost || markedDelay))
            SetPublishedProp(field, "DelayPost", true);

        // Lookup settings (carried, never run here).
        if (HasPublishedProp(field, "OjearTabla")) {
            std::string tablaRel, relAnteriores, anteriores, campoRel;
            // Searched even when the entry has lookup settings of its own, because the related
            // column serves as the fallback for an empty OjearCampo.
            const bool fk = ib != nullptr &&
                            BuscaRelCampo(dataset, field->FieldName(), tablaRel, relAnteriores, anteriores, campoRel);
            if (e != nullptr && (!e->OjearTabla.empty() || !e->OjearSQL.empty())) {
                if (!e->OjearTabla.empty()) SetPublishedProp(field, "OjearTabla", Variant(e->OjearTabla));
                if (!e->OjearSQL.empty()) SetPublishedProp(field, "OjearSql", Variant(e->OjearSQL));
                SetPublishedProp(field, "OjearCampo", Variant(!e->OjearCampo.empty() ? e->OjearCampo : campoRel));
                SetPublishedProp(field, "OjearExcluir", Variant(e->OjearExcluir));
                if (!e->OjearDatos.empty()) {
                    SetPublishedProp(field, "OjearDatos", Variant(e->OjearDatos));
                } else if (e->OjearExcluir.empty()) {
                    // The preceding key columns are filled in when the entry gives neither
                    // OjearDatos nor OjearExcluir, so explicit settings are not mixed with derived
                    // ones.
                    if (!relAnteriores.empty()) SetPublishedProp(field, "OjearDatos", Variant(relAnteriores));
                    if (!anteriores.empty()) SetPublishedProp(field, "OjearExcluir", Variant(anteriores));
                }
                if (!e->OjearMultiSelDelim.empty())
                    SetPublishedProp(field, "OjearMultiSelDelim", Variant(e->OjearMultiSelDelim));
            } else if (fk) {
                SetPublishedProp(field, "OjearTabla", Variant(tablaRel));
                SetPublishedProp(field, "OjearExcluir", Variant(anteriores));
                SetPublishedProp(field, "OjearDatos", Variant(relAnteriores));
                SetPublishedProp(field, "OjearCampo", Variant(campoRel));
            }
            if (e != nullptr && !e->OjearDescCampo.empty() && HasPublishedProp(field, "OjearDescCampo")) {
                SetPublishedProp(field, "OjearDescCampo", Variant(e->OjearDescCampo));
                SetPublishedProp(field, "OjearDescAnchura", Variant(static_cast<int>(e->OjearDescAnchura)));
            }
        }

        if (e != nullptr) {
            if (!e->TabTitulo.empty()) SetPublishedProp(ds, "Titulo", Variant(e->TabTitulo));
            // These dataset settings are written for every field with an entry, even when false,
            // so the last such field decides. The title differs: an empty one does not overwrite
            // an earlier one.
            SetPublishedProp(ds, "GranTabla", Variant(e->TabGranTabla));
            SetPublishedProp(ds, "PProtegerNoNulo", Variant(e->TabProtegerNoNulo));
            if (!e->Etiqueta.empty()) field->SetDisplayLabel(e->Etiqueta);
            if (!e->CampoEtiqueta.empty()) SetPublishedProp(ds, "ComprobarEtiqueta", true);
            // The field's own width is held within 5 .. 30, but a width from the entry replaces it
            // unclamped: 80 becomes 30, while an Anchura of 50 gives 50. Zero means that no width
            // is set.
            field->SetDisplayWidth(std::clamp(field->DisplayWidth(), 5, 30));
            if (e->Anchura != 0) field->SetDisplayWidth(e->Anchura);
            field->SetReadOnly(e->SoloLectura);
            // Tested after the read-only flag has been set, so a condition is recorded just for a
            // field that can be edited.
            if (!field->ReadOnly() && !e->CondProteger.empty() && e->ProtegerEscritura && protections != nullptr)
                protections->AddObject(e->CondProteger, Unowned(field));
            field->SetVisible(e->Visible);
            if (e->Salto > 0) SetPublishedProp(field, "Salto", Variant(static_cast<int>(e->Salto)));
            // These flags are only switched on here; an entry without them leaves the field's own
            // setting alone.
            if (e->EsContrasena) SetPublishedProp(field, "EsContrasena", true);
            if (e->Codigo) SetPublishedProp(field, "Codigo", true);
            if (e->CorregirCIF) SetPublishedProp(field, "CorregirCif", true);
            if (e->EsCif) SetPublishedProp(field, "EsCif", true);
            if (e->Sino) SetPublishedProp(field, "Sino", true);
            if (!e->ValDefecto.empty()) SetPublishedProp(field, "ValorPorDefecto", Variant(e->ValDefecto));
            if (!e->Ayuda.empty()) SetPublishedProp(field, "Ayuda", Variant(e->Ayuda));

            // Numbered fields.
            if (ib != nullptr && HasPublishedProp(ds, "CampoInc") && (e->Numerador || e->Generador) &&
                GetPublishedText(ds, "CampoInc").empty()) {
                // The first numbered field takes CampoInc; later ones find it filled and are
                // passed over.
                SetPublishedProp(ds, "CampoInc", Variant(field->FieldName()));
                SetPublishedProp(ds, "ClaveAuto", true);
                if (e->Generador && aware != nullptr) aware->SetGeneratedKeys(true);
            }

            // Decimals.
            if (e->RDBFieldScale > 0 && dynamic_cast<TNumericField*>(field) != nullptr) {
                // The number of fixed decimals is 2, replaced by MIN_ESCALA when set, and that by
                // MinScale unless negative. A cleared entry holds 0, which therefore wins over the
                // variable. The rest of the scale becomes optional digits: scale 4 with MinScale 2
                // gives "#0.00##".
                int n = 2;
                if (!minEscala.empty()) n = StrToIntDef(minEscala, 2);
                if (e->MinScale >= 0) n = e->MinScale;
                std::string format = "#0." + std::string(static_cast<size_t>(std::max(n, 0)), '0');
                for (int d = n; d < e->RDBFieldScale; ++d) format += '#';
                field->SetDisplayFormat(format);
            }
        }
        if (!campoIncBefore.empty() && field->FieldName() == campoIncBefore) field->SetVisible(false);
    }
}

// Orders by position, with -1 placed last: 3, -1, 0 becomes 0, 3, -1.
int CompareCampoPosicion(const TCampo* a, const TCampo* b) {
    const int32_t pa = a->Posicion(), pb = b->Posicion();
    if (pa == pb) return 0;
    if (pa == -1) return 1;
    if (pb == -1) return -1;
    return pa < pb ? -1 : 1;
}

void OrdenaCamposDic(TObject* dataset) {
    auto* ds = dynamic_cast<TIBCustomDataSet*>(dataset);
    TDicInterno* dic = ds != nullptr ? DicOf(ds) : nullptr;
    if (dic == nullptr) return;
    std::vector<TCampo*> entries;
    for (int i = 0; i < dic->Count(); ++i) entries.push_back(dic->GetCampo(i));
    // The stable sort keeps entries with equal positions in dictionary order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TCampo* a, const TCampo* b) { return CompareCampoPosicion(a, b) < 0; });
    std::vector<std::pair<TField*, int32_t>> positioned;
    for (TCampo* e : entries) {
        if (e->Posicion() < 0) continue;
        if (TField* f = ds->FindField(e->Campo())) positioned.emplace_back(f, e->Posicion());
    }
    // Moving the positioned fields to the end first leaves the others in front in their old order.
    // The second pass goes by ascending position, so a later move does not shift a field already
    // placed. With fields X, Y, Z, W, and Z at 0 and X at 2, the first pass gives Y, W, Z, X and
    // the second Z, Y, X, W. A position beyond the last field is clamped to the end.
    for (auto& [field, pos] : positioned) field->SetIndex(ds->FieldCount() - 1);
    for (auto& [field, pos] : positioned) field->SetIndex(std::clamp<int>(pos, 0, ds->FieldCount() - 1));
}
