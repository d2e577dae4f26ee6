/*
 * Fills string lists with names from the Firebird system tables, and finds out what a dataset,
 * statement or memory table can tell about its SQL, transaction and table. Each list reader checks
 * its arguments, empties the list and hands a statement and a row callback to ReadCatalogue, which
 * keeps connection, transaction and cursor handling in one place. For datasets, small probe
 * functions hide the differences between classes: a dataset answers for itself first, then the
 * client classes are tried. The public functions build on these probes, and the table name falls
 * back from property to dictionary to parsed SQL text. Nothing is remembered between calls.
 */
#include "dbservices/orvcatalog.h"

#include <memory>

#include "fbclient/db.h"
#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibsql.h"
#include "dbservices/orvdbutils.h"
#include "fbclient/orvdicbase.h"
#include "fbclient/transactionscope.h"
#include "foundation/orvutils.h"
#include "foundation/trace.h"

// ===========================================================================
// Catalogue lists
// ===========================================================================

namespace {

// The name tests run on the upper-cased name, so a quoted lower-case name is dropped as well. A
// null system flag counts as a user object just as 0 does; testing for 0 alone would lose those
// rows.
const char* const SqlTriggers =
    "select RDB$TRIGGER_NAME, RDB$RELATION_NAME from RDB$TRIGGERS where UPPER(RDB$TRIGGER_NAME) not like 'CHECK_%' "
    "and UPPER(RDB$TRIGGER_NAME) not like 'RDB$%' and UPPER(RDB$TRIGGER_NAME) not like 'IBE$%' and "
    "(RDB$SYSTEM_FLAG is null or RDB$SYSTEM_FLAG = 0) order by RDB$TRIGGER_NAME ";

// The %s is filled by ReadTableList with a plain text replacement. With " not " the test reads "is
// not null" and keeps the views, since only a view has view BLR; with " " it reads "is null" and
// keeps the tables.
const char* const SqlSystemTables =
    "select RDB$RELATION_ID   as recno, ''                     as schema_name, RDB$RELATION_NAME        as "
    "table_name, 0                        as table_type from RDB$RELATIONS where (RDB$SYSTEM_FLAG > 0) and "
    "(RDB$VIEW_BLR is%snull) order by RDB$RELATION_NAME";

// Has the same column aliases and the same %s place as the system statement, so ReadTableList can
// take either one and read TABLE_NAME.
const char* const SqlUserTables =
    "select RDB$RELATION_ID   as recno, ''                     as schema_name, RDB$RELATION_NAME        as "
    "table_name, 0                        as table_type from RDB$RELATIONS where (RDB$SYSTEM_FLAG = 0 or "
    "RDB$SYSTEM_FLAG is null) and (RDB$VIEW_BLR is%snull) order by RDB$RELATION_NAME";

// Unlike the other lists this one has no order by: the rows arrive as the server delivers them,
// and a caller that needs an order must sort.
const char* const SqlProcedures =
    "select RDB$PROCEDURE_ID         as recno, ''                     as schema_name, RDB$PROCEDURE_NAME       as "
    "proc_name, 0                        as proc_type, RDB$PROCEDURE_INPUTS     as in_params, "
    "RDB$PROCEDURE_OUTPUTS    as out_params from RDB$PROCEDURES where (RDB$SYSTEM_FLAG = 0 or RDB$SYSTEM_FLAG is "
    "null)";

// The left join leaves the constraint columns null for an index without a constraint, and the
// where clause keeps just those rows. An inner join here would give an empty list.
const char* const SqlIndices =
    "select distinct a.RDB$INDEX_NAME as index_name from RDB$INDICES a left join RDB$RELATION_CONSTRAINTS b on "
    "a.RDB$INDEX_NAME = b.RDB$INDEX_NAME where (a.RDB$SYSTEM_FLAG = 0 or a.RDB$SYSTEM_FLAG is null) and "
    "b.RDB$CONSTRAINT_NAME is null order by a.RDB$INDEX_NAME ";

// Unique constraints are left out, because the type test takes primary and foreign keys alone.
const char* const SqlConstraints =
    "select a.RDB$RELATION_NAME as table_name, a.RDB$CONSTRAINT_NAME as constraint_name from "
    "RDB$RELATION_CONSTRAINTS a where (a.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' or a.RDB$CONSTRAINT_TYPE = 'FOREIGN "
    "KEY') order by a.RDB$RELATION_NAME, a.RDB$CONSTRAINT_NAME ";

const char* const SqlCheckConstraints =
    "select a.RDB$RELATION_NAME as table_name, a.RDB$CONSTRAINT_NAME as constraint_name from "
    "RDB$RELATION_CONSTRAINTS a where a.RDB$CONSTRAINT_TYPE = 'CHECK' order by a.RDB$RELATION_NAME, "
    "a.RDB$CONSTRAINT_NAME ";

// The server makes an RDB$ domain for each column declared with a bare type; the name test keeps
// those out of the list.
const char* const SqlDomains =
    "select a.RDB$FIELD_NAME as domain_name from RDB$FIELDS a where UPPER(a.RDB$FIELD_NAME) not like 'RDB$%' and "
    "a.RDB$SYSTEM_FLAG = 0 order by a.RDB$FIELD_NAME ";

// The column is found by its name or alias in the statement, so renaming an alias there means
// renaming it in the reader too.
std::string Ident(TIBSQL& q, const char* column) { return QuoteIdent(q.FieldByName(column).GetAsString(), true); }

// Runs one catalogue statement on the database's default transaction and
// hands every row to AddRow. A transaction the read had to start (or make) is
// rolled back at the end; an active one stays active.
template <class F>
void ReadCatalogue(TIBDatabase* db, const std::string& sql, F addRow) {
    // A transaction needs an open connection, so this comes first. A database opened here is left
    // open.
    if (!db->Connected()) db->Open();
    TIBTransaction* tr = db->DefaultTransaction();
    // Declared before the scope and so destroyed after it: when the scope rolls back at the end,
    // the transaction still exists.
    std::unique_ptr<TIBTransaction> own;
    if (tr == nullptr) {
        own = std::make_unique<TIBTransaction>();
        BuildTransactionParams(own->Params(), true, false);
        own->SetDefaultDatabase(db);
        tr = own.get();
    }
    // The scope also ends the transaction when a statement or the callback raises, so a failed
    // read leaves nothing open that was started here.
    TTransactionScope scope(tr, TScopeEnd::Rollback);
    TIBSQL q;  // freed before the scope ends
    q.SetDatabase(db);
    q.SetTransaction(tr);
    q.SetSQLText(sql);
    q.Prepare();
    q.ExecQuery();
    // The loop moves the cursor itself, so addRow must only read the current row. An empty result
    // never calls it.
    while (!q.Eof()) {
        addRow(q);
        q.Next();
    }
    q.Close();
}

// The readers call this before they clear anything, so a wrong call leaves the caller's list as it
// was.
void CheckParameters(const TIBDatabase* db, const TStringList* list) {
    if (db == nullptr || list == nullptr) throw Exception("WRONG_PARAMETER");
}

}  // namespace

void ReadTriggerList(TIBDatabase* Database, TStringList* List, TStringList* TriggerTables) {
    CheckParameters(Database, List);
    List->Clear();
    if (TriggerTables != nullptr) {
        TriggerTables->Clear();
        // The list ignores duplicates only while it is sorted, so both settings are needed, and
        // they are made on the emptied list before the first entry.
        TriggerTables->SetSorted(true);
        TriggerTables->SetDuplicates(dupIgnore);
    }
    ReadCatalogue(Database, SqlTriggers, [&](TIBSQL& q) {
        std::string trigger = Ident(q, "RDB$TRIGGER_NAME");
        List->Add(trigger);
        if (TriggerTables != nullptr) TriggerTables->Add(trigger + "=" + Ident(q, "RDB$RELATION_NAME"));
    });
}

void ReadTableList(TIBDatabase* Database, TStringList* List, bool System, bool Views) {
    CheckParameters(Database, List);
    List->Clear();
    std::string sql = System ? SqlSystemTables : SqlUserTables;
    sql = StringReplace(sql, "%s", Views ? " not " : " ", 0);
    ReadCatalogue(Database, sql, [&](TIBSQL& q) { List->Add(Ident(q, "TABLE_NAME")); });
}

void ReadProcedureList(TIBDatabase* Database, TStringList* List) {
    CheckParameters(Database, List);
    List->Clear();
    ReadCatalogue(Database, SqlProcedures, [&](TIBSQL& q) { List->Add(Ident(q, "PROC_NAME")); });
}

void ReadIndexList(TIBDatabase* Database, TStringList* List) {
    CheckParameters(Database, List);
    List->Clear();
    ReadCatalogue(Database, SqlIndices, [&](TIBSQL& q) { List->Add(Ident(q, "INDEX_NAME")); });
}

void ReadConstraintList(TIBDatabase* Database, TStringList* List) {
    CheckParameters(Database, List);
    List->Clear();
    ReadCatalogue(Database, SqlConstraints,
                  [&](TIBSQL& q) { List->Add(Ident(q, "TABLE_NAME") + ":" + Ident(q, "CONSTRAINT_NAME")); });
}

void ReadCheckConstraintList(TIBDatabase* Database, TStringList* List) {
    CheckParameters(Database, List);
    List->Clear();
    ReadCatalogue(Database, SqlCheckConstraints,
                  [&](TIBSQL& q) { List->Add(Ident(q, "TABLE_NAME") + ":" + Ident(q, "CONSTRAINT_NAME")); });
}

void ReadDomainList(TIBDatabase* Database, TStringList* List) {
    CheckParameters(Database, List);
    List->Clear();
    ReadCatalogue(Database, SqlDomains, [&](TIBSQL& q) { List->Add(Ident(q, "DOMAIN_NAME")); });
}

// ===========================================================================
// Dataset SQL
// ===========================================================================

namespace {

// The published properties read by name: first what the dataset class
// answers itself, then the properties of the client layer's classes.
bool PublishedSQL(TObject* o, const TStringList*& value) {
    // Cleared first so that a false answer never leaves an old pointer behind. True means that the
    // property exists, even if its value is null.
    value = nullptr;
    if (auto* ds = dynamic_cast<TDataSet*>(o); ds != nullptr && ds->GetPublishedSQL(value)) return true;
    if (auto* q = dynamic_cast<TIBQuery*>(o)) {
        value = &q->SQL();
        return true;
    }
    if (auto* s = dynamic_cast<TIBSQL*>(o)) {
        value = &s->SQL();
        return true;
    }
    return false;
}

bool PublishedSelectSQL(TObject* o, const TStringList*& value) {
    value = nullptr;
    if (auto* ds = dynamic_cast<TDataSet*>(o); ds != nullptr && ds->GetPublishedSelectSQL(value)) return true;
    if (auto* d = dynamic_cast<TIBDataSet*>(o)) {
        value = &d->SelectSQL();
        return true;
    }
    return false;
}

// The value is passed as a plain component, and GetDatasetTransaction narrows it to the class it
// needs.
bool PublishedTransaction(TObject* o, TComponent*& value) {
    value = nullptr;
    if (auto* ds = dynamic_cast<TDataSet*>(o); ds != nullptr && ds->GetPublishedTransaction(value)) return true;
    if (auto* d = dynamic_cast<TIBCustomDataSet*>(o)) {
        value = d->Transaction();
        return true;
    }
    if (auto* s = dynamic_cast<TIBSQL*>(o)) {
        value = s->Transaction();
        return true;
    }
    return false;
}

bool PublishedIBTransaction(TObject* o, TComponent*& value) {
    value = nullptr;
    if (auto* ds = dynamic_cast<TDataSet*>(o); ds != nullptr && ds->GetPublishedIBTransaction(value)) return true;
    if (auto* m = dynamic_cast<TOrvMemoryTableIntf*>(o)) {
        value = m->GetIBTransaction();
        return true;
    }
    return false;
}

// True can come with an empty name, which is why GetDatasetTableName tests the text and not the
// return value.
bool PublishedTableName(TObject* o, std::string& value) {
    value.clear();
    if (auto* ds = dynamic_cast<TDataSet*>(o); ds != nullptr && ds->GetPublishedTableName(value)) return true;
    if (auto* m = dynamic_cast<TOrvMemoryTableIntf*>(o)) {
        value = m->GetTableName();
        return true;
    }
    return false;
}

std::string NameOf(const TObject* o) {
    const auto* c = dynamic_cast<const TComponent*>(o);
    return c != nullptr ? c->Name() : std::string();
}

}  // namespace

std::string GetSelectSQL(TComponent* DataSet) {
    if (DataSet == nullptr) return std::string();
    std::string result;
    const TStringList* sql = nullptr;
    // An SQL property that exists settles the matter: when it is null or empty, SelectSQL is not
    // tried and the warning below is written. The string list still belongs to the dataset; only
    // its text is copied.
    if (PublishedSQL(DataSet, sql)) {
        if (sql != nullptr) result = sql->Text();
    } else if (PublishedSelectSQL(DataSet, sql) && sql != nullptr) {
        result = sql->Text();
    }
    if (result.empty())
        Trace(tlWarning, "GetSelectSQL: No se puede leer la instrucción para el dataset " + DataSet->Name() +
                             " de tipo " + DataSet->ClassName() + ".");
    return result;
}

void GetSelectSQL(TComponent* DataSet, std::string& Text) { Text = GetSelectSQL(DataSet); }

TIBTransaction* GetDatasetTransaction(TObject* Object) {
    if (Object == nullptr) return nullptr;
    TComponent* value = nullptr;
    // The second property is asked only when the first does not exist. A Transaction property that
    // is present but null therefore gives null.
    if (!PublishedTransaction(Object, value)) PublishedIBTransaction(Object, value);
    // The cast gives null both for a missing value and for a component of another class.
    return dynamic_cast<TIBTransaction*>(value);
}

std::string GetTableNameFromSQL(const std::string& SQL) {
    TStringList all;
    std::string rest;
    // The brackets must come out as tokens of their own for the depth count below, and the words
    // in upper case for the comparisons with WITH, SELECT and FROM.
    TokenizeStr(SQL, "\"0: =\t\n\r\";\"1:()\"", true, true, -1, all, skStrings, skComments, "", true, rest);
    // Runs of blanks and line breaks leave empty tokens: they name nothing.
    std::vector<std::string> tokens;
    for (int i = 0; i < all.Count(); ++i)
        if (!all[i].empty()) tokens.push_back(all[i]);
    std::string result;
    if (!tokens.empty() && (tokens[0] == "WITH" || tokens[0] == "SELECT")) {
        // Only a FROM outside all brackets counts. In "select (select max(X) from T2) from T1" the
        // depth is 1 at the first FROM, which is passed over, and back to 0 at the second, which
        // gives T1. The same count skips the bracketed queries of a WITH and the FROM inside an
        // EXTRACT call.
        int depth = 0;
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i] == "(") {
                ++depth;
            } else if (tokens[i] == ")") {
                --depth;
            } else if (depth == 0 && tokens[i] == "FROM" && i + 1 < tokens.size()) {
                result = tokens[i + 1];
                break;
            }
        }
    }
    Trace(tlTrace, "Tablename is '" + result + "' for sql '" + SQL + "'");
    return result;
}

std::string GetDatasetTableName(TObject* Object) {
    // A null Object fails all three casts and leaves with the empty name.
    auto* memory = dynamic_cast<TOrvMemoryTableIntf*>(Object);
    if (dynamic_cast<TDataSet*>(Object) == nullptr && dynamic_cast<TIBSQL*>(Object) == nullptr && memory == nullptr)
        return std::string();
    std::string result;
    PublishedTableName(Object, result);
    // A memory table is answered by its own name alone, even an empty one. The other objects go on
    // to the dictionary and then to their SQL text.
    if (result.empty() && memory == nullptr) {
        if (auto* ds = dynamic_cast<TIBCustomDataSet*>(Object)) {
            if (TDicInternoBase* dic = ds->DicInterno(); dic != nullptr && dic->GetSelectedTableCount() >= 1)
                result = dic->GetSelectedTable(0)->TableName();
        }
        // Reached by plain statements too, which have no dictionary. When there is no text either,
        // GetSelectSQL has already written its warning and the name stays empty.
        if (result.empty()) {
            if (auto* component = dynamic_cast<TComponent*>(Object)) {
                std::string sql = GetSelectSQL(component);
                if (!sql.empty()) result = GetTableNameFromSQL(sql);
            }
        }
    }
    Trace(tlTrace, "Tablename for dataset " + NameOf(Object) + " (" + (Object ? Object->ClassName() : "") +
                       "): " + result + ".");
    return result;
}

void GetDatasetTableName(TObject* Object, std::string& Name) { Name = GetDatasetTableName(Object); }
