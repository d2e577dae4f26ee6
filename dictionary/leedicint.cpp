/*
 * Builds the internal dictionary of a dataset: one entry per column, merged from the database
 * catalogue, the application's dictionary tables, an extension procedure and the form's stored
 * layout, with later sources overriding earlier ones. LeeDicInt is the entry point; inside a
 * TDicReadScope it first looks for an equal earlier read under a key made from the dataset's
 * state, and otherwise runs ReadDicInt and keeps a copy. ReadDicInt works in a fixed order: main
 * table, temporary-table mapping, table settings, column list, catalogue rows group by group,
 * layout, and primary key. Each step relies on names settled by the ones before it.
 */
#include "dictionary/leedicint.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "dbservices/orvcatalog.h"
#include "dbservices/orvlookup.h"
#include "dictionary/orvparseselect.h"
#include "dictionary/orvpublished.h"
#include "dictionary/orvselectanalysis.h"
#include "fbclient/transactionscope.h"
#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibsql.h"
#include "fbclient/ibtable.h"
#include "fbclient/orvdicbase.h"
#include "foundation/codepage.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace {

// Gives 1 for a table or view and 0 for a procedure; no row means the name is neither.
const char* const SqlTipoTabla =
    "select 1 as tabTipo from rdb$relations where rdb$relation_name = :nombreTabla union select 0 as tabTipo from "
    "rdb$procedures where rdb$procedure_name = :nombreTabla ";

// The %s takes a list of quoted column names. The outer joins keep a column that has no dictionary
// or protection row; its values then come back null. cp is the protection row of the connected
// user, cp2 that of PUBLIC.
const char* const SqlColumnasTabla =
    "select Trim(rf.rdb$field_name) as nombre_campo, dc.etiqueta, dc.descripcion, dc.anchura, dc.posicion, "
    "dc.solo_lectura,dc.visible, dc.valor_defecto, dc.ojear_tabla, dc.ojear_sql_select, rf.rdb$field_source, "
    "rf.rdb$description, dc.refrescar, dc.filtro_por_defecto, dc.ojear_desc, dc.campo_etiqueta, dc.ayuda, "
    "dc.es_contrasena, cp.lectura, cp.escritura, cp.condicion, cp2.lectura as lecturapublic, cp2.escritura as "
    "escriturapublic, cp2.condicion as condicionpublic, f.rdb$field_precision, f.rdb$field_scale, "
    "dc.min_nro_digitos, f.rdb$field_length, f.rdb$field_type, f.rdb$field_sub_type from rdb$relation_fields rf "
    "left join rdb$fields f on f.rdb$field_name = rf.rdb$field_source left join z_dic_campos dc on "
    "dc.nombre_tabla=rf.rdb$relation_name and dc.nombre_campo=rf.rdb$field_name left join z_campos_protegidos cp "
    "on cp.nombre_tabla=rf.rdb$relation_name and cp.nombre_campo=rf.rdb$field_name and cp.usuario=user left join "
    "z_campos_protegidos cp2 on cp2.nombre_tabla=rf.rdb$relation_name and cp2.nombre_campo=rf.rdb$field_name and "
    "cp2.usuario='PUBLIC' where rf.rdb$relation_name = :nombreTabla and rf.rdb$field_name in (%s) ";

// Returns the same column names as the table variant, so one loop reads both. The parameter's name
// stands in for rdb$field_source, which means the prefix rules applied later look at the parameter
// name and not at a domain.
const char* const SqlColumnasProc =
    "select Trim(pp.rdb$parameter_name) as nombre_campo, dc.etiqueta, dc.descripcion, dc.anchura, dc.posicion, "
    "dc.solo_lectura,dc.visible, dc.valor_defecto, dc.ojear_tabla, dc.ojear_sql_select, pp.rdb$parameter_name as "
    "rdb$field_source, pp.rdb$description,dc.refrescar, dc.filtro_por_defecto, dc.ojear_desc, dc.campo_etiqueta, "
    "dc.ayuda, dc.es_contrasena, cp.lectura, cp.escritura, cp.condicion, cp2.lectura as lecturapublic, "
    "cp2.escritura as escriturapublic, cp2.condicion as condicionpublic, f.rdb$field_precision, f.rdb$field_scale, "
    "dc.min_nro_digitos, f.rdb$field_length, f.rdb$field_type, f.rdb$field_sub_type from rdb$procedure_parameters "
    "pp left join rdb$fields f on f.rdb$field_name = pp.rdb$field_source left join z_dic_campos dc on "
    "dc.nombre_tabla=pp.rdb$procedure_name and dc.nombre_campo=pp.rdb$parameter_name left join z_campos_protegidos "
    "cp on cp.nombre_tabla=pp.rdb$procedure_name and cp.nombre_campo=pp.rdb$parameter_name and cp.usuario=user "
    "left join z_campos_protegidos cp2 on cp2.nombre_tabla=pp.rdb$procedure_name and "
    "cp2.nombre_campo=pp.rdb$parameter_name and cp2.usuario='PUBLIC' where pp.rdb$procedure_name = :nombreTabla "
    "and pp.rdb$parameter_name in (%s) ";

// Each COALESCE prefers the user's value and falls back to the shared one, so a user row that sets
// only the width still inherits the position and the rest.
const char* const SqlFormLayout =
    "select TRIM(a.NOMBRE_CAMPO) as NOMBRE_CAMPO, COALESCE(c.VISIBLE, a.VISIBLE) as VISIBLE, COALESCE(c.POS_X, "
    "a.POS_X) as POS_X, COALESCE(c.POS_Y, a.POS_Y) as POS_Y, COALESCE(c.ANCHURA, a.ANCHURA) as "
    "ANCHURA,COALESCE(c.POSICION, a.POSICION) as POSICION, COALESCE(c.ORDER_BY, a.ORDER_BY) as ORDER_BY_POS from "
    "Z_FORM_CAMPO a left join Z_FORM_CAMPO_USUARIO c on a.COD_APLICACION = c.COD_APLICACION and a.COD_FORM = "
    "c.COD_FORM and a.COD_TABLA = c.COD_TABLA and a.NOMBRE_CAMPO = c.NOMBRE_CAMPO and c.COD_USUARIO = USER where "
    "a.COD_APLICACION = :COD_APLICACION and a.COD_FORM = :COD_FORM and a.COD_TABLA = :COD_TABLA ";

const char* const SqlClave =
    "select a.RDB$FIELD_NAME from RDB$INDEX_SEGMENTS a join RDB$RELATION_CONSTRAINTS b on a.RDB$INDEX_NAME = "
    "b.RDB$INDEX_NAME where b.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' and b.RDB$RELATION_NAME = :nombreTabla order by "
    "a.RDB$FIELD_POSITION ";

// Every line of the field list carries a number: 0 or more is an index into the selected fields, a
// negative one marks a column that has no output field behind it.
constexpr intptr_t MainTableColumn = -1;
constexpr intptr_t ProcParamColumn = -2;

std::string Str(TIBXSQLVAR& v) { return v.GetAsString(); }
// A null is neither S nor N, so IsN is not the opposite of IsS. The trim removes the padding of
// CHAR columns.
bool IsS(TIBXSQLVAR& v) { return !v.IsNull() && Trim(v.GetAsString()) == "S"; }
bool IsN(TIBXSQLVAR& v) { return !v.IsNull() && Trim(v.GetAsString()) == "N"; }

// A line of the field list; a line already there keeps its object.
void AddLine(TStringList& list, const std::string& line, intptr_t object) {
    int index;
    // A column selected twice therefore stays tied to the first of its output fields.
    if (!list.Find(line, index)) list.AddData(line, object);
}

// A name as an SQL string literal (quotes doubled).
std::string Literal(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Holds the three statements of one read, all on the same transaction. The general one is shared
// by nearly every query, so its rows must be consumed before the next Run. The extension procedure
// needs a statement of its own because it is executed while the general one is still going through
// the catalogue rows.
class TReader {
public:
    TReader(TObject* dataset, TDicInterno* dic, TIBTransaction* tr) : ds_(dataset), dic_(dic), tr_(tr) {
        for (auto* q : {&q_, &qExt_, &qForm_}) {
            *q = std::make_unique<TIBSQL>();
            (*q)->SetDatabase(tr->DefaultDatabase());
            (*q)->SetTransaction(tr);
            (*q)->GoToFirstRecordOnExecute = true;
        }
    }

    // Runs a statement with one parameter nombreTabla on the general statement.
    TIBSQL& Run(const std::string& sql, const std::string& nombreTabla) {
        // Closing first lets Run follow an unfinished query; a reference from an earlier Run
        // points to this same statement and sees the new rows.
        q_->Close();
        q_->SetSQLText(sql);
        // Statements without the parameter are accepted, and the name passed is then ignored.
        if (q_->Params().IndexOfName("nombreTabla") >= 0) q_->ParamByName("nombreTabla").SetAsString(nombreTabla);
        q_->ExecQuery();
        return *q_;
    }

    int8_t TableType(const std::string& table) {
        TIBSQL& q = Run(SqlTipoTabla, table);
        // -2 means the name was looked up and not found; 1 and 0 come from the query. ReadDicInt
        // starts from -1, which means not looked up.
        int8_t type = q.Eof() ? -2 : static_cast<int8_t>(q.Fields(0).GetAsLong());
        q.Close();
        return type;
    }

    TIBSQL& General() { return *q_; }
    TIBSQL& Ext() { return *qExt_; }
    TIBSQL& Form() { return *qForm_; }

    TObject* ds_;
    TDicInterno* dic_;
    TIBTransaction* tr_;
    std::unique_ptr<TIBSQL> q_, qExt_, qForm_;
};

struct TDynamicTitles {
    bool Active = false;
    std::vector<std::pair<std::string, std::string>> Lines;
    bool ShowSecond = false;
};

std::string StatementText(TObject* dataset) {
    if (auto* q = dynamic_cast<TIBQuery*>(dataset)) return q->SQL().Text();
    if (auto* d = dynamic_cast<TIBDataSet*>(dataset)) return d->SelectSQL().Text();
    // Any other dataset class yields an empty text, from which no procedure name can be taken.
    return std::string();
}

// The third word of "EXECUTE PROCEDURE name ..." (blank, "=", tab, CR, LF
// separating).
std::string ProcedureOfExecute(const std::string& text) {
    TStringList words;
    std::string rest;
    TokenizeStr(Trim(text), "\"0: =\t\n\r\"", false, true, -1, words, skStrings, skComments, "", false, rest);
    if (words.Count() >= 3 && UpperCase(words[0]) == "EXECUTE" && UpperCase(words[1]) == "PROCEDURE") return words[2];
    return std::string();
}

std::string ComponentName(TObject* o) {
    auto* c = dynamic_cast<TComponent*>(o);
    return c != nullptr ? c->Name() : std::string();
}

}  // namespace

std::string DicApplicationCode(TIBTransaction* transaction) {
    return TSelectAnalysisState::Instance().ApplicationCode().Get([transaction] {
        TIBSQL q;
        q.SetDatabase(transaction->DefaultDatabase());
        q.SetTransaction(transaction);
        q.SetSQLText("select COD_APLICACION from Z_CONEXION where ID_CONEXION = CURRENT_CONNECTION ");
        q.ExecQuery();
        // Without a row for this connection, or with a null code, the result is empty, and
        // ReadDicInt then ignores form layouts.
        std::string code = q.Eof() || q.Fields(0).IsNull() ? std::string() : Trim(q.Fields(0).GetAsString());
        q.Close();
        return code;
    });
}

namespace {

// What a read tells its reuse: whether keyFields was written, and whether the
// analysis of a SELECT failed (a failure is recorded in the database each
// time, so such a read is never reused).
struct TReadNotes {
    // Stays false when keys were asked for but the main object is not a table; the caller's list
    // is then left as it was.
    bool KeysRead = false;
    bool ParseFailed = false;
};

// Every path returns 0, also when the dataset is of the wrong class or has no transaction, so
// callers learn of those cases only from the trace. New entries are added to dic without clearing
// it first.
int ReadDicInt(TObject* dataset, TDicInterno* dic, bool fromTable, TStringList* keyFields, TReadNotes* notes) {
    auto* memory = dynamic_cast<TOrvMemoryTableIntf*>(dataset);
    if (dic == nullptr || (dynamic_cast<TIBCustomDataSet*>(dataset) == nullptr &&
                           dynamic_cast<TIBSQL*>(dataset) == nullptr && memory == nullptr)) {
        Trace(tlTrace, "...LeeDicInt (ibDSet no es de tipo correcto o no se ha asignado dicInterno)");
        return 0;
    }
    Trace(tlTrace, "LeeDicInt...");
    int8_t mainType = -1;

    // Main table and mode.
    std::string mainTable;
    // In table mode every column of the main object gets an entry; otherwise only the columns and
    // procedure parameters found in the statement do.
    bool tableMode = fromTable;
    if (memory != nullptr) {
        mainTable = memory->GetTableName();
        tableMode = true;
    } else {
        const bool parsed = ParseSelect(dataset, &dic->SelectedFields(), &dic->SelectedTables(), &dic->ProcParams());
        // Only a text that begins with SELECT counts as a failed analysis. A table or an EXECUTE
        // PROCEDURE has nothing to analyse, so its read can still be reused.
        if (!parsed && notes != nullptr)
            notes->ParseFailed =
                UpperCase(Trim(Copy(GetSelectSQL(dynamic_cast<TComponent*>(dataset)), 1, 6))) == "SELECT";
        // With no selected fields there is no column list to follow, so the whole main object is
        // described. For an EXECUTE PROCEDURE its name is then taken from the statement text.
        if (dic->GetSelectedFieldCount() == 0) tableMode = true;
        mainTable = GetDatasetTableName(dataset);
        if (mainTable.empty() && tableMode) mainTable = ProcedureOfExecute(StatementText(dataset));
    }

    TIBTransaction* tr = GetDatasetTransaction(dataset);
    if (tr == nullptr) {
        Trace(tlTrace, "...LeeDicInt");
        return 0;
    }
    TTransactionScope use(tr, TScopeEnd::Commit, TScopeEnd::Commit);
    TReader r(dataset, dic, tr);
    TIBSQL& q = r.General();

    // The dynamic table's titles.
    TDynamicTitles titles;
    if (mainTable == "TABLA_DINAMICA") {
        titles.Active = true;
        // The titles are ordinary data that may change between two reads, so this flag keeps
        // LeeDicInt from storing the result.
        dic->LeerSiempre = true;
        r.Run("select NRO_LINEA, TITULO_1, TITULO_2 from TABLA_DINAMICA_CAB order by NRO_LINEA", "");
        for (; !q.Eof(); q.Next()) {
            if (q.Fields(0).IsNull()) continue;
            const int32_t n = q.Fields(0).GetAsLong();
            // The line number sizes the vector below, so values outside 0 to 1024 are dropped.
            if (n < 0 || n > 1024) continue;
            if (static_cast<int32_t>(titles.Lines.size()) < n + 1) titles.Lines.resize(static_cast<size_t>(n) + 1);
            titles.Lines[static_cast<size_t>(n)] = {Str(q.Fields(1)), Str(q.Fields(2))};
        }
        q.Close();
        r.Run("select count(*) from TABLA_DINAMICA where TITULO_2 is not null and NRO_LINEA > 0", "");
        titles.ShowSecond = !q.Eof() && q.Fields(0).GetAsInt64() > 0;
        q.Close();
    }

    r.Run("select 1 from RDB$RELATIONS where RDB$RELATION_NAME = 'Z_DIC_TABLAS' ", "");
    const bool hasDictionary = !q.Eof();
    q.Close();

    // Without the dictionary tables no entries are built. The type of the main table is still
    // found out, because the primary key comes from the system tables and can be read anyway.
    if (!hasDictionary) {
        if (!mainTable.empty()) mainType = r.TableType(mainTable);
    } else {
        const std::string appCode = DicApplicationCode(tr);

        // Form identification.
        const std::string codTabla = UpperCase(ComponentName(dataset));
        std::string codForm;
        auto* component = dynamic_cast<TComponent*>(dataset);
        if (TComponent* owner = component != nullptr ? component->Owner() : nullptr) {
            Variant design;
            // A NameDesign property on the owner takes precedence over its component name, so a
            // form can keep its layout under a different run-time name.
            codForm = GetPublishedProp(owner, "NameDesign", design) ? design.AsString() : owner->Name();
            codForm = UpperCase(StripNumericSuffix(codForm));
        }
        bool formLayout = false;
        if (!appCode.empty() && !codForm.empty() && !codTabla.empty() && Utf8Length(codForm) <= 60 &&
            Utf8Length(codTabla) <= 60) {
            TIBSQL& f = r.Form();
            f.SetSQLText(
                "select NOMBRE_CAMPO from Z_FORM_CAMPO where COD_APLICACION = :COD_APLICACION and COD_FORM = "
                ":COD_FORM and COD_TABLA = :COD_TABLA ");
            f.ParamByName("COD_APLICACION").SetAsString(appCode);
            f.ParamByName("COD_FORM").SetAsString(codForm);
            f.ParamByName("COD_TABLA").SetAsString(codTabla);
            f.ExecQuery();
            // Only the existence of a layout is settled here. Its values are applied at the end,
            // once the entries they modify exist.
            formLayout = !f.Eof();
            f.Close();
        }

        // Temporary tables.
        const char* sqlTemp =
            "select NOMBRE_TABLA_O_PROC from Z_TABLAS_TEMPORALES where NOMBRE_TABLA_TEMPORAL = :nombreTablaTemp";
        // Uses the general statement, so nothing may be half read on it at this point. When there
        // is no mapping, the output text is left alone.
        auto mapped = [&](const std::string& table, std::string& to) {
            q.Close();
            q.SetSQLText(sqlTemp);
            q.ParamByName("nombreTablaTemp").SetAsString(table);
            q.ExecQuery();
            const bool found = !q.Eof();
            if (found) to = Trim(Str(q.Fields(0)));
            q.Close();
            return found;
        };
        if (tableMode) {
            // In table mode only names starting with W_ or Y_ are looked up; in the other mode
            // each selected table is.
            if (StartsStr("W_", mainTable) || StartsStr("Y_", mainTable)) {
                std::string to;
                if (mapped(mainTable, to)) {
                    Trace(tlTrace, "  tabla temporal principal " + mainTable + "->" + to);
                    mainTable = to;
                    // The switch to the mapped name means the column list comes from that object,
                    // so these two columns of the temporary table get their entries here.
                    TCampo* e = dic->Add();
                    e->SetCampo("NOMBRE_INSTALACION");
                    e->Etiqueta = "Empresa";
                    e = dic->Add();
                    e->SetCampo("COD_USUARIO");
                    e->Etiqueta = "Usuario";
                }
            }
        } else {
            // The new name is collected apart so that the comparison in the loop keeps using the
            // original one. If A maps to B and another selected table B maps to C, changing
            // mainTable at once would carry A on to C.
            std::string newMain = mainTable;
            for (int i = 0; i < dic->GetSelectedTableCount(); ++i) {
                TOrvelTableDesc* t = dic->GetSelectedTable(i);
                std::string to;
                if (!t->TableName().empty() && mapped(t->TableName(), to)) {
                    t->MappedTableName = to;
                    Trace(tlTrace, "  tabla temporal " + t->TableName() + "->" + to);
                    if (t->TableName() == mainTable) newMain = to;
                }
            }
            mainTable = newMain;
        }

        // Main table settings.
        if (!mainTable.empty()) {
            r.Run(
                "select 1 as tabTipo, dt.nombre, dt.descripcion, dt.gran_tabla, dt.proteger_no_nulo, dt.tree_view, "
                "dt.campo_filtrar, dt.separar_proc from z_dic_tablas dt where dt.nombre = :nombreTabla ",
                mainTable);
            if (!q.Eof()) {
                // A null column leaves the value the dictionary object already had.
                if (!q.FieldByName("descripcion").IsNull()) dic->Titulo = Str(q.FieldByName("descripcion"));
                if (!q.FieldByName("gran_tabla").IsNull()) dic->GranTabla = IsS(q.FieldByName("gran_tabla"));
                if (!q.FieldByName("proteger_no_nulo").IsNull())
                    dic->ProtegerNoNulo = IsS(q.FieldByName("proteger_no_nulo"));
                if (!q.FieldByName("tree_view").IsNull()) dic->TreeView = Str(q.FieldByName("tree_view"));
                if (!q.FieldByName("campo_filtrar").IsNull()) dic->CampoFiltrar = Str(q.FieldByName("campo_filtrar"));
                if (!q.FieldByName("separar_proc").IsNull()) dic->SepararProc = Str(q.FieldByName("separar_proc"));
            }
            q.Close();
            q.SetSQLText("select * from z_get_dic_campos_ext(:nombreTabla, :nombreCampo, NULL, :codForm) ");
            q.ParamByName("nombreTabla").SetAsString(mainTable);
            // A null column name asks the extension procedure about the table as a whole; the
            // column loop below asks it again for each column.
            q.ParamByName("nombreCampo").Clear();
            q.ParamByName("codForm").SetAsString(codForm);
            q.ExecQuery();
            if (!q.Eof()) {
                if (!q.FieldByName("S_SELECT_SQL").IsNull()) dic->SelectSQL = Str(q.FieldByName("S_SELECT_SQL"));
                const std::string menus =
                    q.FieldByName("S_MENU_ADICIONAL").IsNull() ? std::string() : Str(q.FieldByName("S_MENU_ADICIONAL"));
                if (!menus.empty()) dic->NeedMenusAdicionales().SetText(menus);
            }
            q.Close();
        }
        // A title set on the dataset wins over the stored one. It must be in place before the
        // entries are made, since those of the main table copy it.
        if (std::string titulo = GetPublishedText(dataset, "Titulo"); !titulo.empty()) dic->Titulo = titulo;

        // Field list and read-only list.
        TStringList fieldList;
        // Sorting puts the lines of one table next to each other, which the grouped catalogue read
        // depends on: it takes neighbouring lines from the top while their key is equal.
        fieldList.SetSorted(true);
        fieldList.SetDuplicates(dupIgnore);
        TStringList readOnly;
        auto readSync = [&](const std::string& table) {
            r.Run("select * from Z_SINC_CAMPOS_RO(:nombreTabla) ", table);
            // Lines have the form table=column, without an alias, and are matched in that form
            // when the entries are filled.
            for (; !q.Eof(); q.Next()) readOnly.Add(table + "=" + Trim(Str(q.FieldByName("S_NOMBRE_CAMPO"))));
            q.Close();
        };
        if (tableMode) {
            // The union covers a table and a procedure with one query, so the kind of the main
            // object need not be known yet.
            r.Run(
                "select rdb$field_name, 1 as tabTipo from rdb$relation_fields where rdb$relation_name = :nombreTabla "
                "union select rdb$parameter_name, 0 as tabTipo from rdb$procedure_parameters where "
                "rdb$procedure_name = :nombreTabla ",
                mainTable);
            for (; !q.Eof(); q.Next()) AddLine(fieldList, mainTable + "=" + Trim(Str(q.Fields(0))), MainTableColumn);
            q.Close();
            readSync(mainTable);
        } else {
            // With two or more tables the key also carries the alias, as in CLIENTES|C=NOMBRE. A
            // table joined twice then forms two groups, each with its own entries and its own
            // prefix for filters.
            const bool withAlias = dic->GetSelectedTableCount() >= 2;
            for (int i = 0; i < dic->GetSelectedFieldCount(); ++i) {
                const TOrvelFieldDesc* f = dic->GetSelectedField(i);
                std::string table = f->TableName;
                for (int t = 0; t < dic->GetSelectedTableCount(); ++t) {
                    const TOrvelTableDesc* st = dic->GetSelectedTable(t);
                    // The line must use the mapped name, as mainTable does by now; otherwise the
                    // catalogue would describe the temporary table and the comparison with
                    // mainTable would fail.
                    if (st->TableName() == table && !st->MappedTableName.empty()) {
                        table = st->MappedTableName;
                        break;
                    }
                }
                if (withAlias) table += "|" + (f->TableAlias.empty() ? f->TableName : f->TableAlias);
                AddLine(fieldList, table + "=" + f->ColumnName, i);
            }
            for (int i = 0; i < dic->GetProcParamCount(); ++i) {
                const TOrvelFieldDesc* p = dic->GetProcParam(i);
                // Parameters carry no alias and no field index, so their entries are named after
                // the parameter itself.
                AddLine(fieldList, p->TableName + "=" + p->ColumnName, ProcParamColumn);
            }
            for (int t = 0; t < dic->GetSelectedTableCount(); ++t) {
                const TOrvelTableDesc* st = dic->GetSelectedTable(t);
                const std::string table = st->MappedTableName.empty() ? st->TableName() : st->MappedTableName;
                if (!table.empty()) readSync(table);
            }
        }

        // The entry's name: the output column's when the line refers to one.
        auto campoOf = [&](intptr_t object, const std::string& column) {
            // For "select NOMBRE as N" the entry is called N, while NombreCampo keeps NOMBRE.
            // Lines with a negative number keep the column name.
            if (object >= 0 && object < dic->GetSelectedFieldCount())
                return dic->GetSelectedField(static_cast<int>(object))->OutputName;
            return column;
        };
        auto commonSettings = [&](TCampo* e, const std::string& table, const std::string& column) {
            if (readOnly.IndexOf(table + "=" + column) >= 0) {
                e->SoloLecturaSinc = true;
                dic->SincDest = true;
            }
            // Table-wide settings go only to columns of the main table; those of joined tables
            // keep their defaults.
            if (table == mainTable) {
                e->TabTitulo = dic->Titulo;
                e->TabGranTabla = dic->GranTabla;
                e->TabProtegerNoNulo = dic->ProtegerNoNulo;
            }
        };

        bool extPrepared = false;
        // The rules drawn from the domain prefix, together with the default value and the refresh
        // flag, apply to these two classes only. Entries read for a TIBQuery or a TIBSQL do not
        // get them.
        const bool domainRules =
            dynamic_cast<TIBDataSet*>(dataset) != nullptr || dynamic_cast<TIBTable*>(dataset) != nullptr;
        auto* asDataSet = dynamic_cast<TDataSet*>(dataset);

        // Catalogue read, one query per group of lines with the same key.
        while (fieldList.Count() > 0) {
            const std::string key = fieldList.Names(0);
            std::string inList;
            // Lines T=A and T=B give the list 'A','B', so one query describes the whole group.
            for (int i = 0; i < fieldList.Count() && fieldList.Names(i) == key; ++i)
                inList = AppendItem(inList, Literal(fieldList.ValueFromIndex(i)), ",");
            const size_t bar = key.find('|');
            const std::string table = bar == std::string::npos ? key : key.substr(0, bar);
            const std::string aliasPrefix = bar == std::string::npos ? std::string() : key.substr(bar + 1) + ".";
            Trace(tlTrace, "LeeDicInterno " + table + "(" + inList + ")...");
            const int8_t type = r.TableType(table);
            // With a dictionary present, the type of the main table is learnt only here. If none
            // of its columns is in the list it stays at -1 and no key fields are read.
            if (table == mainTable) mainType = type;
            // An unknown object is not queried; its lines stay in the list and the clean-up loop
            // gives them plain entries.
            if (type < 0) {
                Trace(tlWarning, "No se puede averiguar si \"" + table + "\" es una tabla o un procedimiento.");
            } else {
                std::string sql = type == 1 ? SqlColumnasTabla : SqlColumnasProc;
                sql.replace(sql.find("%s"), 2, inList);
                Trace(tlTrace, "leer dic. con: " + sql);
                r.Run(sql, table);
                for (; !q.Eof(); q.Next()) {
                    const std::string column = Str(q.FieldByName("nombre_campo"));
                    const int line = fieldList.IndexOf(key + "=" + column);
                    if (line < 0) {
                        Trace(tlWarning,
                              "El campo \"" + table + "=" + column + "\" no existe en listaCampos (no debe pasar).");
                        continue;
                    }
                    // The number is read now because the line is deleted once the entry is
                    // complete.
                    const intptr_t object = fieldList.Data(line);
                    const std::string campo = campoOf(object, column);
                    Trace(tlTrace, "...campo " + column + "(" + campo + ")...");
                    TCampo* e = dic->Add();
                    e->SetCampo(campo);
                    e->WildCard = object >= 0 && object < dic->GetSelectedFieldCount() &&
                                  dic->GetSelectedField(static_cast<int>(object))->Expanded;
                    e->NombreTabla = table;
                    e->NombreCampo = column;
                    commonSettings(e, table, column);

                    // The row's values (a null column leaves the default).
                    auto fld = [&](const char* name) -> TIBXSQLVAR& { return q.FieldByName(name); };
                    auto text = [&](const char* name, std::string& to) {
                        if (!fld(name).IsNull()) to = Str(fld(name));
                    };
                    text("rdb$description", e->Advertencia);
                    text("etiqueta", e->Etiqueta);
                    text("descripcion", e->Descripcion);
                    text("ayuda", e->Ayuda);
                    text("campo_etiqueta", e->CampoEtiqueta);
                    if (!fld("anchura").IsNull()) e->Anchura = fld("anchura").GetAsLong();
                    // Stored positions of joined tables are not applied, since each table numbers
                    // its columns on its own.
                    if (!fld("posicion").IsNull() && table == mainTable) e->SetPosicion(fld("posicion").GetAsLong());
                    if (!fld("es_contrasena").IsNull()) e->EsContrasena = IsS(fld("es_contrasena"));
                    if (!fld("solo_lectura").IsNull()) e->SoloLectura = IsS(fld("solo_lectura"));
                    // The user's row wins over 'PUBLIC'; the two are never combined.
                    if (!fld("lectura").IsNull()) {
                        e->ProtegerLectura = IsN(fld("lectura"));
                        e->ProtegerEscritura = IsN(fld("escritura"));
                        text("condicion", e->CondProteger);
                    } else if (!fld("lecturapublic").IsNull()) {
                        e->ProtegerLectura = IsN(fld("lecturapublic"));
                        e->ProtegerEscritura = IsN(fld("escriturapublic"));
                        text("condicionpublic", e->CondProteger);
                    }
                    // Write protection closes the whole column only when it is unconditional. With
                    // a condition, SoloLectura stays false while ProtegerEscritura and
                    // CondProteger keep the restriction.
                    if (!e->SoloLectura && e->CondProteger.empty()) e->SoloLectura = e->ProtegerEscritura;
                    e->Visible = !IsS(fld("visible"));
                    if (!fld("ojear_tabla").IsNull()) {
                        const std::string o = Str(fld("ojear_tabla"));
                        // "CLIENTES/;" gives the table CLIENTES and the delimiter ";". Without a
                        // slash the whole text is the table and the delimiter is not touched.
                        const size_t slash = o.find('/');
                        e->OjearTabla = o.substr(0, slash);
                        if (slash != std::string::npos) e->OjearMultiSelDelim = o.substr(slash + 1);
                    }
                    text("ojear_sql_select", e->OjearSQL);
                    if (!e->OjearTabla.empty() || !e->OjearSQL.empty())
                        e->OjearCampo =
                            ResolveOjearTabla(tr, e->OjearTabla, e->OjearSQL, e->OjearDatos, e->OjearExcluir);
                    if (!fld("ojear_desc").IsNull()) {
                        const std::string o = Str(fld("ojear_desc"));
                        // "NOMBRE:30" gives the field NOMBRE and the width 30; a width that is not
                        // a number becomes 0.
                        const size_t colon = o.find(':');
                        e->OjearDescCampo = o.substr(0, colon);
                        if (colon != std::string::npos) e->OjearDescAnchura = StrToIntDef(o.substr(colon + 1), 0);
                    }
                    if (domainRules) {
                        // Only the first three letters count: COD_CLIENTE gives COD and marks the
                        // entry as a code. CIF sets both the code flag and the CIF flags, and NOS
                        // or SIN both the code flag and the yes/no flag.
                        const std::string domain = UpperCase(Copy(Trim(Str(fld("rdb$field_source"))), 1, 3));
                        e->Codigo = domain == "CIF" || domain == "CLA" || domain == "COD" || domain == "DOC" ||
                                    domain == "NOS" || domain == "SIN";
                        e->CorregirCIF = e->EsCif = domain == "CIF";
                        e->Sino = domain == "NOS" || domain == "SIN";
                        e->Numerador = domain == "NUM";
                        e->Generador = domain == "GEN";
                        if (!fld("valor_defecto").IsNull() && !Str(fld("valor_defecto")).empty())
                            e->ValDefecto = Str(fld("valor_defecto"));
                        e->Refrescar = IsS(fld("refrescar"));
                    }
                    // First of three steps that settle the default filter: the dictionary's text,
                    // then the SO3_ rule when that is empty, then the extension procedure, whose
                    // non-null answer replaces either.
                    e->FiltroPorDefecto =
                        fld("filtro_por_defecto").IsNull() ? std::string() : Str(fld("filtro_por_defecto"));
                    auto small = [&](const char* name) {
                        return fld(name).IsNull() ? int16_t(0) : static_cast<int16_t>(fld(name).GetAsLong());
                    };
                    e->RDBFieldType = small("rdb$field_type");
                    e->RDBFieldSubType = small("rdb$field_sub_type");
                    e->RDBFieldLength = small("rdb$field_length");
                    e->RDBFieldPrecision = small("rdb$field_precision");
                    // The catalogue stores the scale as zero or a negative number; two decimals
                    // are -2 there and 2 in the entry.
                    e->RDBFieldScale = static_cast<int16_t>(std::abs(small("rdb$field_scale")));
                    // -1 stands for no minimum given, which keeps it apart from a stored 0.
                    e->MinScale = fld("min_nro_digitos").IsNull() ? -1 : std::abs(fld("min_nro_digitos").GetAsLong());
                    if (StartsStr("SO3_", table) && column == "COD_EMPRESA") {
                        if (e->FiltroPorDefecto.empty()) e->FiltroPorDefecto = "=@EMPRESA";
                        e->Visible = false;
                    }

                    // The extension procedure, prepared once per call.
                    TIBSQL& x = r.Ext();
                    // The text is set for the first column only; later columns change the
                    // parameters and execute again. The statement is closed after each use to
                    // allow that.
                    if (!extPrepared) {
                        x.SetSQLText("select * from z_get_dic_campos_ext(:nombreTabla, :nombreCampo, NULL, :codForm) ");
                        extPrepared = true;
                    }
                    x.ParamByName("nombreTabla").SetAsString(table);
                    x.ParamByName("nombreCampo").SetAsString(column);
                    x.ParamByName("codForm").SetAsString(codForm);
                    x.ExecQuery();
                    if (!x.Eof()) {
                        TIBXSQLVAR& agrup = x.FieldByName("S_COD_AGRUP_CONSOLIDACION");
                        e->AgrupConsolidacion = agrup.IsNull() ? std::string() : Str(agrup);
                        if (TIBXSQLVAR& v = x.FieldByName("S_FILTRO_POR_DEFECTO"); !v.IsNull())
                            e->FiltroPorDefecto = Str(v);
                        // The filter is built for this entry and also joined to the filter of the
                        // whole dictionary with AND. The alias prefix, as in C.NOMBRE, tells apart
                        // equal column names of joined tables. FilterText needs a TDataSet, so a
                        // TIBSQL gets no condition of its own.
                        if (TIBXSQLVAR& v = x.FieldByName("S_FILTRO_DEL_SISTEMA"); !v.IsNull()) {
                            if (asDataSet != nullptr)
                                e->FiltroDelSistema =
                                    FilterText(asDataSet, e->Campo(), aliasPrefix + column, Str(v), false);
                            dic->FiltroDelSistema = AppendItem(dic->FiltroDelSistema, e->FiltroDelSistema, " AND ");
                        }
                    }
                    x.Close();

                    // The dynamic table's titles.
                    if (titles.Active && table == "TABLA_DINAMICA") {
                        if (StartsStr("TITULO", column)) {
                            if (!titles.Lines.empty())
                                e->Etiqueta = column == "TITULO_1" ? titles.Lines[0].first : titles.Lines[0].second;
                            if (column == "TITULO_2") e->Visible = titles.ShowSecond;
                        } else if (StartsStr("V", column)) {
                            const int32_t n = StrToIntDef(column.substr(1), -1);
                            if (n > 0) {
                                std::string label;
                                if (n < static_cast<int32_t>(titles.Lines.size())) {
                                    const auto& t = titles.Lines[static_cast<size_t>(n)];
                                    label = t.first;
                                    // Titles "Ventas" and "Norte" give "Ventas Norte". A column
                                    // whose line is missing or blank gets no label and is hidden.
                                    if (!t.second.empty()) label += " " + t.second;
                                }
                                if (!label.empty())
                                    e->Etiqueta = label;
                                else
                                    e->Visible = false;
                            }
                        }
                    }
                    // Removing the line marks the column as described; what remains of the group
                    // goes to the loop below.
                    fieldList.Delete(line);
                }
                q.Close();
            }
            // Lines of the group the catalogue did not describe.
            while (fieldList.Count() > 0 && fieldList.Names(0) == key) {
                const std::string column = fieldList.ValueFromIndex(0);
                const std::string campo = campoOf(fieldList.Data(0), column);
                Trace(tlTrace,
                      "...campo " + table + "." + column + "(" + campo + ") no existe en el dic. interno, se crea...");
                TCampo* e = dic->Add();
                e->SetCampo(campo);
                e->NombreTabla = table;
                e->NombreCampo = column;
                commonSettings(e, table, column);
                if (column == "COD_USUARIO") e->Etiqueta = "Usuario";
                if (column == "NOMBRE_INSTALACION") e->Etiqueta = "Empresa";
                fieldList.Delete(0);
            }
        }

        // Form layout: the user's row over the shared one, column by column.
        if (formLayout) {
            TIBSQL& f = r.Form();
            f.SetSQLText(SqlFormLayout);
            f.ParamByName("COD_APLICACION").SetAsString(appCode);
            f.ParamByName("COD_FORM").SetAsString(codForm);
            f.ParamByName("COD_TABLA").SetAsString(codTabla);
            f.ExecQuery();
            for (; !f.Eof(); f.Next()) {
                const std::string name = Str(f.FieldByName("NOMBRE_CAMPO"));
                // The layout is matched by entry name, that is, by the output name of the column.
                // A stored column the dataset does not have still gets an entry, which holds
                // nothing but the name and the layout values.
                TCampo* e = dic->BuscaCampo(name);
                if (e == nullptr) {
                    Trace(tlWarning, "LeeDicInterno no encuentra el dic. interno para el formulario " + codForm +
                                         ", el dataset " + codTabla + " y el campo " + name +
                                         ", que si existe en el dic. del formulario (Z_FORM...).");
                    e = dic->Add();
                    e->SetCampo(name);
                }
                if (TIBXSQLVAR& v = f.FieldByName("VISIBLE"); !v.IsNull()) {
                    e->Visible = IsS(v);
                    dic->ExisteDicPersonal = true;
                }
                if (TIBXSQLVAR& v = f.FieldByName("POS_X"); !v.IsNull()) {
                    e->PosX = v.GetAsLong();
                    dic->ExisteDicPersonal = true;
                }
                if (TIBXSQLVAR& v = f.FieldByName("POS_Y"); !v.IsNull()) {
                    e->PosY = v.GetAsLong();
                    dic->ExisteDicPersonal = true;
                }
                if (TIBXSQLVAR& v = f.FieldByName("ANCHURA"); !v.IsNull()) {
                    e->AnchuraPx = v.GetAsLong();
                    dic->ExisteDicPersonal = true;
                }
                if (TIBXSQLVAR& v = f.FieldByName("POSICION"); !v.IsNull()) {
                    e->SetPosicion(v.GetAsLong());
                    Trace(tlTrace, "Leer " + appCode + "." + codForm + "." + codTabla + "." + e->Campo() +
                                       ".Posicion: " + IntToStr(e->Posicion()));
                    dic->ExisteDicPersonal = true;
                }
                if (TIBXSQLVAR& v = f.FieldByName("ORDER_BY_POS"); !v.IsNull()) {
                    e->OrderByPos = static_cast<int16_t>(v.GetAsLong());
                    // Unlike the other values, an order of 0 is stored without counting as a
                    // personal layout.
                    if (e->OrderByPos != 0) dic->ExisteDicPersonal = true;
                }
            }
            f.Close();
        }
    }

    // Key fields of a main table that is a table.
    if (keyFields != nullptr && mainType == 1) {
        r.Run(SqlClave, mainTable);
        // The list is cleared even when the table has no primary key. An empty list with KeysRead
        // set is thus a real answer, and it can be reused.
        keyFields->Clear();
        for (; !q.Eof(); q.Next()) keyFields->Add(Trim(Str(q.Fields(0))));
        q.Close();
        if (notes != nullptr) notes->KeysRead = true;
    }
    use.Commit();
    dic->UpdateAdvertencia();
    Trace(tlTrace, "...LeeDicInt");
    return 0;
}

// Everything the reader's result depends on besides the dictionary tables;
// empty for a dataset whose dictionary is not kept.
std::string ReuseKey(TObject* dataset, bool fromTable, bool withKeys) {
    auto* component = dynamic_cast<TComponent*>(dataset);
    // An empty key tells LeeDicInt to read directly. Memory tables and datasets without a live
    // attachment end up there.
    if (component == nullptr || dynamic_cast<TOrvMemoryTableIntf*>(dataset) != nullptr ||
        (dynamic_cast<TIBCustomDataSet*>(dataset) == nullptr && dynamic_cast<TIBSQL*>(dataset) == nullptr))
        return std::string();
    TIBTransaction* tr = GetDatasetTransaction(dataset);
    TIBDatabase* db = tr != nullptr ? tr->DefaultDatabase() : nullptr;
    if (db == nullptr || db->AttachmentSerial() == 0) return std::string();
    std::string key;
    auto add = [&key](std::string_view part) {
        key += part;
        // The separator keeps neighbouring parts apart: "AB" with "C" and "A" with "BC" would
        // otherwise give the same key.
        key += '\x1f';
    };
    add(std::to_string(db->AttachmentSerial()));
    add(std::to_string(reinterpret_cast<uintptr_t>(tr)));
    add(tr->InTransaction() ? "A" : "I");
    // A read made without keys cannot answer a request for them, so the two are stored separately.
    add(std::string(fromTable ? "T" : "F") + (withKeys ? "K" : "N"));
    add(dataset->ClassName());
    add(component->Name());
    if (TComponent* owner = component->Owner()) {
        add(owner->Name());
        Variant design;
        // The marker keeps an owner without NameDesign distinct from one whose NameDesign is
        // empty; in the reader the first uses the owner's name and the second gives an empty form
        // code.
        add(GetPublishedProp(owner, "NameDesign", design) ? design.AsString() : std::string("\x01"));
    } else {
        add("\x02");
    }
    add(GetPublishedText(dataset, "Titulo"));
    add(GetPublishedText(dataset, "TableName"));
    // The dataset is handed to FilterText for the system filters, so its fields and their types
    // belong to what the result depends on.
    if (auto* ds = dynamic_cast<TDataSet*>(dataset))
        for (int i = 0; i < ds->FieldCount(); ++i)
            add(ds->Fields()[i]->FieldName() + ":" + std::to_string(static_cast<int>(ds->Fields()[i]->DataType())));
    add(GetSelectSQL(component));
    return key;
}

// Innermost open scope of this thread. Scopes form a chain through outer_, and threads do not see
// each other's stored reads.
thread_local TDicReadScope* currentScope = nullptr;

}  // namespace

TDicReadScope::TDicReadScope() : outer_(currentScope) { currentScope = this; }

// Puts the enclosing scope back, so scopes must end in reverse order of creation and on the thread
// that opened them.
TDicReadScope::~TDicReadScope() { currentScope = outer_; }

TDicReadScope* TDicReadScope::Current() { return currentScope; }

bool TDicReadScope::Replay(const std::string& key, TDicInterno* dic, TStringList* keyFields) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    // The caller gets its own copy and may change it without affecting later replays. The warning
    // text is then updated as it is at the end of a real read.
    dic->Assign(&it->second->Dic);
    dic->UpdateAdvertencia();
    // When the original read wrote no keys, the list is left alone here too, so a replay has the
    // same effect as a read.
    if (keyFields != nullptr && it->second->KeysRead) keyFields->Assign(it->second->KeyFields);
    ++reused_;
    return true;
}

void TDicReadScope::Keep(const std::string& key, const TDicInterno& dic, const TStringList* keyFields) {
    // A scope serves a handful of statements; one that sees many keeps the last ones.
    if (entries_.size() >= 64) entries_.clear();
    auto entry = std::make_unique<TEntry>();
    entry->Dic.Assign(&dic);
    if (keyFields != nullptr) {
        // A null list means that no keys were read, which is stored as a different case from an
        // empty list.
        entry->KeysRead = true;
        entry->KeyFields.Assign(*keyFields);
    }
    entries_[key] = std::move(entry);
}

int LeeDicInt(TObject* dataset, TDicInterno* dic, bool fromTable, TStringList* keyFields) {
    TDicReadScope* scope = TDicReadScope::Current();
    // A null dic also gives an empty key, which leaves the check and its trace message to
    // ReadDicInt.
    const std::string key =
        scope != nullptr && dic != nullptr ? ReuseKey(dataset, fromTable, keyFields != nullptr) : std::string();
    if (key.empty()) return ReadDicInt(dataset, dic, fromTable, keyFields, nullptr);
    if (scope->Replay(key, dic, keyFields)) {
        Trace(tlTrace, "LeeDicInt (leído antes en esta tarea)");
        return 0;
    }
    TReadNotes notes;
    const int result = ReadDicInt(dataset, dic, fromTable, keyFields, &notes);
    // Results are stored only after a complete read; an exception in ReadDicInt skips this line.
    // The key list is passed on only if it was written, since otherwise it may still hold the
    // caller's earlier contents.
    if (!dic->LeerSiempre && !notes.ParseFailed) scope->Keep(key, *dic, notes.KeysRead ? keyFields : nullptr);
    return result;
}
