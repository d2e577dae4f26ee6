/*
 * Loads the description of one Firebird table or stored procedure from the system tables and
 * builds SQL text from it. Construction runs ReadInfo, which uses a private transaction with two
 * statements: one walks a result while the other answers side questions about the current row.
 * Columns are read before keys, because virtual keys are checked against the table's own fields.
 * Afterwards the accessors, the key classification and the statement builders work from the loaded
 * lists. Keys, fields and checks point back to the table that owns them.
 */
#include "dbservices/ibfbtable.h"

#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "fbclient/transactionscope.h"
#include "dbservices/orvcondition.h"
#include "dbservices/orvdbutils.h"
#include "dbservices/orvlookup.h"
#include "foundation/trace.h"

// ===========================================================================
// Statements of the reader
// ===========================================================================

namespace {

// Yields 1 for a table or view, 2 for a procedure and no row for an unknown name, which is how
// ReadInfo tells the three cases apart.
const char* const SqlKind =
    "select 1 as TAB_O_PROC from RDB$RELATIONS where RDB$RELATION_NAME = :tableName union all select 2 as "
    "TAB_O_PROC from RDB$PROCEDURES where RDB$PROCEDURE_NAME = :tableName ";

// The FLD_ aliases carry what the parameter itself declares and the DOM_ aliases what its domain
// declares. They match the aliases in SqlColumns, so FillColumn can read either result. The left
// joins keep parameters that have no character set or collation.
const char* const SqlProcParams =
    "select a.RDB$PARAMETER_NAME, a.RDB$FIELD_SOURCE,        a.RDB$DEFAULT_SOURCE as FLD_DEFAULT_SOURCE, "
    "a.RDB$NULL_FLAG as FLD_NULL_FLAG,        b.RDB$DEFAULT_SOURCE as DOM_DEFAULT_SOURCE, b.RDB$NULL_FLAG as "
    "DOM_NULL_FLAG,        b.RDB$FIELD_TYPE, b.RDB$FIELD_SUB_TYPE,        b.RDB$FIELD_LENGTH, "
    "b.RDB$FIELD_PRECISION, b.RDB$FIELD_SCALE, b.RDB$SEGMENT_LENGTH,        b.RDB$DIMENSIONS, "
    "b.RDB$VALIDATION_SOURCE, b.RDB$COMPUTED_SOURCE,        c.RDB$COLLATION_NAME as FLD_COLL_NAME, "
    "d.RDB$COLLATION_NAME as DOM_COLL_NAME, e.RDB$CHARACTER_SET_NAME from RDB$PROCEDURE_PARAMETERS a join "
    "RDB$FIELDS b on a.RDB$FIELD_SOURCE = b.RDB$FIELD_NAME left join RDB$COLLATIONS c on a.RDB$COLLATION_ID = "
    "c.RDB$COLLATION_ID and b.RDB$CHARACTER_SET_ID = c.RDB$CHARACTER_SET_ID left join RDB$COLLATIONS d on "
    "b.RDB$COLLATION_ID = d.RDB$COLLATION_ID and b.RDB$CHARACTER_SET_ID = d.RDB$CHARACTER_SET_ID left join "
    "RDB$CHARACTER_SETS e on b.RDB$CHARACTER_SET_ID = e.RDB$CHARACTER_SET_ID where a.RDB$PARAMETER_TYPE = "
    ":paramType and trim(a.RDB$PROCEDURE_NAME) = :tableName order by a.RDB$PARAMETER_NUMBER ";

const char* const SqlProcSource =
    "select RDB$PROCEDURE_SOURCE, RDB$PROCEDURE_TYPE from RDB$PROCEDURES where RDB$PROCEDURE_NAME = :tableName ";

// Keep the aliases in step with SqlProcParams, since FillColumn reads both by name. The order by
// position makes the field list follow the declared column order.
const char* const SqlColumns =
    "select a.RDB$FIELD_NAME, a.RDB$FIELD_SOURCE,        a.RDB$DEFAULT_SOURCE as FLD_DEFAULT_SOURCE, "
    "a.RDB$NULL_FLAG AS FLD_NULL_FLAG,        b.RDB$DEFAULT_SOURCE as DOM_DEFAULT_SOURCE, b.RDB$NULL_FLAG AS "
    "DOM_NULL_FLAG,        b.RDB$FIELD_TYPE, b.RDB$FIELD_SUB_TYPE,        b.RDB$FIELD_LENGTH, "
    "b.RDB$FIELD_PRECISION, b.RDB$FIELD_SCALE, b.RDB$SEGMENT_LENGTH,        b.RDB$DIMENSIONS, "
    "b.RDB$VALIDATION_SOURCE, b.RDB$COMPUTED_SOURCE,        c.RDB$COLLATION_NAME as FLD_COLL_NAME, "
    "d.RDB$COLLATION_NAME as DOM_COLL_NAME, e.RDB$CHARACTER_SET_NAME from RDB$RELATION_FIELDS a join RDB$FIELDS "
    "b on a.RDB$FIELD_SOURCE = b.RDB$FIELD_NAME left join RDB$COLLATIONS c on a.RDB$COLLATION_ID = "
    "c.RDB$COLLATION_ID and b.RDB$CHARACTER_SET_ID = c.RDB$CHARACTER_SET_ID left join RDB$COLLATIONS d on "
    "b.RDB$COLLATION_ID = d.RDB$COLLATION_ID and b.RDB$CHARACTER_SET_ID = d.RDB$CHARACTER_SET_ID left join "
    "RDB$CHARACTER_SETS e on b.RDB$CHARACTER_SET_ID = e.RDB$CHARACTER_SET_ID where trim(a.RDB$RELATION_NAME) = "
    ":tableName order by a.RDB$FIELD_POSITION ";

const char* const SqlBounds =
    "select RDB$LOWER_BOUND, RDB$UPPER_BOUND from RDB$FIELD_DIMENSIONS where RDB$FIELD_NAME = :fieldName ";

// Here relc is the referring constraint and relc2 the primary or unique key it points to. Joining
// the segments on equal position pairs the columns of a composite key one to one. Several result
// columns share a name, so ReadKeys reads them by index: 0 constraint, 2 referring column, 4
// referenced table, 5 referenced column, 6 referring table. Changing the select list means
// changing those numbers.
const char* const SqlKeysHead =
    "select relc.rdb$constraint_name, relc.rdb$index_name,ise.rdb$field_name, "
    "ise.rdb$field_position,relc2.rdb$relation_name,ise2.rdb$field_name,relc.rdb$relation_name from "
    "rdb$index_segments ise join rdb$relation_constraints relc on relc.rdb$index_name=ise.rdb$index_name join "
    "rdb$ref_constraints rec on rec.rdb$constraint_name=relc.rdb$constraint_name join rdb$relation_constraints "
    "relc2 on relc2.rdb$constraint_name=rec.rdb$const_name_uq join rdb$index_segments ise2 on "
    "relc2.rdb$index_name=ise2.rdb$index_name and ise2.rdb$field_position=ise.rdb$field_position ";
const char* const SqlKeysOwn = "where relc.rdb$relation_name=:tableName";
const char* const SqlKeysDependent = "where relc2.rdb$relation_name=:tableName";
// Keeps the rows of one key together and its columns in order; ReadKeys starts a new key whenever
// the name changes, so scattered rows would split a key.
const char* const SqlKeysTail = " order by relc.rdb$index_name, ise.rdb$field_position";

// Counts how many of the six listed columns exist. ReadInfo wants exactly 6, and a missing table
// simply counts 0 instead of raising an error.
const char* const SqlVirtualProbe =
    "select count(*) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'Z_FKS_VIRTUALES' and RDB$FIELD_NAME in "
    "('ID', 'POSICION', 'NOMBRE_CAMPO_DET', 'NOMBRE_TABLA_CAB', 'NOMBRE_CAMPO_CAB', 'CONDICION') ";

const char* const SqlVirtualHead =
    "select ID, POSICION, NOMBRE_CAMPO_DET, NOMBRE_TABLA_CAB, NOMBRE_CAMPO_CAB, CONDICION, NOMBRE_TABLA_DET from "
    "Z_FKS_VIRTUALES ";
const char* const SqlVirtualOfDetail = "where NOMBRE_TABLA_DET = :tableName";
const char* const SqlVirtualOfMaster = "where NOMBRE_TABLA_CAB = :tableName";
// ReadVirtualKeys groups rows by a change of ID, so the rows of one key must be adjacent.
const char* const SqlVirtualTail = " order by ID, POSICION ";

const char* const SqlColumnExists =
    "select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = :tableName and RDB$FIELD_NAME = :fieldName ";

const char* const SqlPrimaryKey =
    "select a.RDB$FIELD_NAME from RDB$INDEX_SEGMENTS a join RDB$RELATION_CONSTRAINTS b on a.RDB$INDEX_NAME = "
    "b.RDB$INDEX_NAME where b.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' and b.RDB$RELATION_NAME = :tableName order by "
    "a.RDB$FIELD_POSITION ";

// A check constraint is carried by more than one trigger with the same text, so min() with the
// grouping reduces it to one row. The inner join drops NOT NULL constraints, whose entries name a
// column instead of a trigger. The list() gathers the columns the triggers depend on as comma text
// for TIBFBCheck.
const char* const SqlChecks =
    "select a.RDB$CONSTRAINT_NAME, min(c.RDB$TRIGGER_SOURCE), list(distinct trim(d.RDB$FIELD_NAME)) from "
    "RDB$RELATION_CONSTRAINTS a join RDB$CHECK_CONSTRAINTS b on a.RDB$CONSTRAINT_NAME = b.RDB$CONSTRAINT_NAME join "
    "RDB$TRIGGERS c on b.RDB$TRIGGER_NAME = c.RDB$TRIGGER_NAME and c.RDB$TRIGGER_SOURCE IS NOT NULL left join "
    "RDB$DEPENDENCIES d on d.RDB$DEPENDENT_NAME = b.RDB$TRIGGER_NAME and d.RDB$DEPENDENT_TYPE = 2 and "
    "d.RDB$DEPENDED_ON_NAME = a.RDB$RELATION_NAME and d.RDB$FIELD_NAME is not null where a.RDB$RELATION_NAME = "
    ":tableName group by a.RDB$CONSTRAINT_NAME ";

std::string Str(TIBSQL& q, const char* column) { return q.FieldByName(column).GetAsString(); }
// System names are stored in blank-padded CHAR columns, so they are trimmed before being compared
// or quoted.
std::string Trimmed(TIBSQL& q, int index) { return Trim(q.Fields(index).GetAsString()); }
std::string Trimmed(TIBSQL& q, const char* column) { return Trim(Str(q, column)); }
int32_t Int(TIBSQL& q, const char* column) { return q.FieldByName(column).GetAsLong(); }
// The system tables leave the flag NULL where nothing was declared, so NULL counts as not set,
// just like any value other than 1.
bool FlagSet(TIBSQL& q, const char* column) {
    TIBXSQLVAR& v = q.FieldByName(column);
    return !v.IsNull() && v.GetAsLong() == 1;
}

// The reader's private transaction and its two statements; the transaction
// is rolled back when the reading ends (the model only reads).
class TReaderComponents {
public:
    // Opens the connection if it is closed and leaves it open afterwards. The transaction gets its
    // parameters and database before the scope takes hold of it, and both statements are bound to
    // that same transaction.
    explicit TReaderComponents(TIBDatabase* db) {
        if (!db->Connected()) db->Open();
        tr_ = std::make_unique<TIBTransaction>();
        BuildTransactionParams(tr_->Params(), true, false);
        tr_->SetDefaultDatabase(db);
        scope_ = std::make_unique<TTransactionScope>(tr_.get(), TScopeEnd::Rollback);
        for (auto* q : {&q1_, &q2_}) {
            *q = std::make_unique<TIBSQL>();
            (*q)->SetDatabase(db);
            (*q)->SetTransaction(tr_.get());
        }
    }
    // The statements go first, then the scope rolls back, then the transaction.
    ~TReaderComponents() = default;
    TReaderComponents(const TReaderComponents&) = delete;
    TReaderComponents& operator=(const TReaderComponents&) = delete;
    TIBSQL& First() { return *q1_; }
    TIBSQL& Second() { return *q2_; }

private:
    // Members are destroyed in reverse order of declaration, and the defaulted destructor depends
    // on that. Moving the statements or the scope above the transaction would leave them pointing
    // at a destroyed object.
    std::unique_ptr<TIBTransaction> tr_;
    std::unique_ptr<TTransactionScope> scope_;
    std::unique_ptr<TIBSQL> q1_, q2_;
};

// Closing first lets one statement object serve query after query. The SQL must contain a
// :tableName parameter, and the caller closes the result when done with it.
void Run(TIBSQL& q, const std::string& sql, const std::string& tableName) {
    q.Close();
    q.SetSQLText(sql);
    q.ParamByName("tableName").SetAsString(tableName);
    q.ExecQuery();
}

bool IsIdentChar(char c) {
    return c == '$' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool ProcedureSourceSuspends(const std::string& source) {
    bool inComment = false;
    std::string word;
    char prev2 = 0, prev1 = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        const char next = i + 1 < source.size() ? source[i + 1] : '\0';
        if (inComment) {
            if (c == '/' && prev1 == '*' && prev2 != '/') inComment = false;
        } else if (c == '/' && next == '*') {
            inComment = true;
        } else if (c == ';' && UpperCase(word) == "SUSPEND") {
            return true;
        } else if (IsIdentChar(c)) {
            word += c;
        } else if (IsBlank(c)) {
            // A blank ends the word only if another word follows at once. In "suspend ;" the word
            // survives up to the semicolon, whereas in "begin suspend;" the blank clears "begin".
            if (IsIdentChar(next)) word.clear();
        } else {
            word.clear();
        }
        prev2 = prev1;
        prev1 = c;
    }
    return false;
}

// ===========================================================================
// TIBFBField, TIBFBFK, TIBFBCheck
// ===========================================================================

bool TIBFBField::HasUserDomain() const { return !Domain.empty() && Domain.compare(0, 4, "RDB$") != 0; }

TFieldType TIBFBField::GetFieldType() const {
    int size = 0, precision = 0;
    // The call also wants a size and a precision argument; both are locals that are dropped here.
    return RDBTypeToFieldType(FieldType, SubType, Length, Precision, Scale, size, precision);
}

// The system tables give the length in bytes, so it is divided by the width of the character set:
// 40 bytes at 4 bytes per character make 10. Types other than the three tested give 0.
int32_t TIBFBField::CharacterLength() const {
    if (FieldType != 14 && FieldType != 37 && FieldType != 40) return 0;
    return Length / CharSetBytesPerChar(CharSet);
}

// The key does not store its kind. It asks its table, which looks for the key's name in its lists,
// so a key without a table is neither virtual nor dependent.
bool TIBFBFK::IsVirtual() const { return Table != nullptr && Table->IsVirtualFK(this); }
bool TIBFBFK::IsDependent() const { return Table != nullptr && Table->IsDependentFK(this); }

// Writes the key from detail to master whichever side the table is on, for example
// FK_1(LINES->ORDERS):ORDER_ID->ID.
std::string TIBFBFK::AsText() const {
    std::string own = Table != nullptr ? Table->Name : std::string();
    std::string detail = own, master = OtherTable;
    // For a dependent key the owning table is the master and OtherTable the referring one, so the
    // two are swapped. The field pairs need no swap, as they are stored detail first in both
    // directions.
    if (IsDependent()) std::swap(detail, master);
    std::string r = Name;
    if (IsVirtual()) r += "[virtual]";
    r += "(" + detail + "->" + master + "):";
    for (int i = 0; i < FieldPairs.Count(); ++i) {
        if (i > 0) r += ",";
        r += FieldPairs.Names(i) + "->" + FieldPairs.ValueFromIndex(i);
    }
    return r;
}

TIBFBCheck::TIBFBCheck(TIBFBTable* table, std::string name, std::string source, const std::string& columnList)
    : Table(table), Name(std::move(name)), Source(std::move(source)) {
    // The column list is the comma text produced by list() in SqlChecks, split here into separate
    // names.
    Fields.SetCommaText(columnList);
}

// ===========================================================================
// TIBFBTable: reading
// ===========================================================================

TIBFBTable::TIBFBTable(TIBDatabase* database, const std::string& name) : Name(UnquoteIdent(name)), Database(database) {
    // Usable looks names up with Find, which relies on sorted order, so the list is set up before
    // any name goes in. Repeated names are dropped and letter case is ignored.
    ExcludedFields.SetSorted(true);
    ExcludedFields.SetDuplicates(dupIgnore);
    ExcludedFields.SetCaseSensitive(false);
    // Throws when the database is null. An unknown name does not throw and leaves an object with
    // empty lists.
    ReadInfo();
}

TIBFBTable::~TIBFBTable() = default;

namespace {

// Fills one field from the current row of q without moving it, for columns and parameters alike;
// just the name column differs. The second statement is needed because q is still in the middle of
// its result, and whatever second had open is closed when array bounds are read.
void FillColumn(TIBFBField& f, TIBSQL& q, const char* nameColumn, TIBSQL& second) {
    f.Name = Trimmed(q, nameColumn);
    f.Domain = Trimmed(q, "RDB$FIELD_SOURCE");
    f.FieldType = Int(q, "RDB$FIELD_TYPE");
    f.SubType = Int(q, "RDB$FIELD_SUB_TYPE");
    f.Length = Int(q, "RDB$FIELD_LENGTH");
    f.Precision = Int(q, "RDB$FIELD_PRECISION");
    f.Scale = Int(q, "RDB$FIELD_SCALE");
    // When the database holds NULL, the field keeps the segment length it was constructed with.
    if (!q.FieldByName("RDB$SEGMENT_LENGTH").IsNull()) f.SegmentLength = Int(q, "RDB$SEGMENT_LENGTH");
    f.Collation = Trimmed(q, "FLD_COLL_NAME");
    f.DomainCollation = Trimmed(q, "DOM_COLL_NAME");
    f.CharSet = Trimmed(q, "RDB$CHARACTER_SET_NAME");
    f.ValidationSource = Str(q, "RDB$VALIDATION_SOURCE");
    f.ComputedSource = Str(q, "RDB$COMPUTED_SOURCE");
    f.DefaultSource = Str(q, "FLD_DEFAULT_SOURCE");
    f.DomainDefaultSource = Str(q, "DOM_DEFAULT_SOURCE");
    // A value here means an array column. Bounds are stored flat as lower, upper pairs: an array
    // [1:5, 0:2] becomes 1, 5, 0, 2.
    if (!q.FieldByName("RDB$DIMENSIONS").IsNull()) {
        second.Close();
        second.SetSQLText(SqlBounds);
        // Array bounds are filed under the domain's name, including the automatic domain of a
        // column declared with a plain type, so the column name would find nothing.
        second.ParamByName("fieldName").SetAsString(f.Domain);
        second.ExecQuery();
        while (!second.Eof()) {
            f.Dimensions.push_back(second.FieldByName("RDB$LOWER_BOUND").GetAsLong());
            f.Dimensions.push_back(second.FieldByName("RDB$UPPER_BOUND").GetAsLong());
            second.Next();
        }
        second.Close();
    }
    f.NotNull = FlagSet(q, "FLD_NULL_FLAG");
    f.DomainNotNull = FlagSet(q, "DOM_NULL_FLAG");
}

// The real keys of S6 / S7: one key per constraint, its pairs in key order.
void ReadKeys(TIBFBTable* table, TIBSQL& q, const std::string& where, int otherTableColumn,
              std::vector<std::unique_ptr<TIBFBFK>>& target) {
    // The where text picks the direction, and otherTableColumn must fit it: 4 with SqlKeysOwn, 6
    // with SqlKeysDependent.
    Run(q, std::string(SqlKeysHead) + where + SqlKeysTail, table->Name);
    std::string current;
    TIBFBFK* key = nullptr;
    while (!q.Eof()) {
        std::string name = Trimmed(q, 0);
        // A change of constraint name opens a new key. Two rows named FK_A followed by one named
        // FK_B give two keys, the first with two pairs.
        if (key == nullptr || name != current) {
            current = name;
            target.push_back(std::make_unique<TIBFBFK>(table, name, Trimmed(q, otherTableColumn)));
            key = target.back().get();
        }
        // Stored as name=value with the referring column on the left, the form AsText reads back
        // through Names and ValueFromIndex.
        key->FieldPairs.Add(Trimmed(q, 2) + "=" + Trimmed(q, 5));
        q.Next();
    }
    q.Close();
}

// Expects q to hold the text of SqlColumnExists already; it sets the two parameters and runs it
// again, which spares setting the text for each check.
bool ColumnExists(TIBSQL& q, const std::string& table, const std::string& column) {
    q.Close();
    q.ParamByName("tableName").SetAsString(table);
    q.ParamByName("fieldName").SetAsString(column);
    q.ExecQuery();
    bool found = !q.Eof();
    q.Close();
    return found;
}

// The virtual keys of one direction. A key enters the list only when every
// one of its rows passes; a failure of the reading leaves the list empty.
void ReadVirtualKeys(TIBFBTable* table, TIBSQL& q, TIBSQL& second, bool forward,
                     std::vector<std::unique_ptr<TIBFBFK>>& target) {
    // The key being built stays out of target until its last row has passed, so a rejected key
    // leaves no trace in the list.
    std::unique_ptr<TIBFBFK> key;
    try {
        q.Close();
        q.SetSQLText(std::string(SqlVirtualHead) + (forward ? SqlVirtualOfDetail : SqlVirtualOfMaster) +
                     SqlVirtualTail);
        q.ParamByName("tableName").SetAsString(table->Name);
        second.Close();
        second.SetSQLText(SqlColumnExists);
        q.ExecQuery();
        int64_t currentId = -1;
        bool skipping = false;
        while (!q.Eof()) {
            const int64_t id = q.FieldByName("ID").GetAsInt64();
            const std::string detailColumn = Str(q, "NOMBRE_CAMPO_DET");
            const std::string masterTable = Str(q, "NOMBRE_TABLA_CAB");
            const std::string masterColumn = Str(q, "NOMBRE_CAMPO_CAB");
            const std::string condition = Str(q, "CONDICION");
            const std::string detailTable = Str(q, "NOMBRE_TABLA_DET");
            if (id != currentId) {
                // A change of ID completes the previous key. If that key was rejected, the pointer
                // is null and nothing is added.
                if (key) target.push_back(std::move(key));
                currentId = id;
                skipping = false;
                key = std::make_unique<TIBFBFK>(table, IntToStr(id), Trim(forward ? masterTable : detailTable));
            }
            if (!skipping) {
                bool otherSide, ownSide;
                if (forward) {
                    // Forward, this table is the detail side. The master column is checked in the
                    // database, while the own column is looked up in the fields already loaded. A
                    // row without a detail column is accepted if it has a condition.
                    otherSide = !masterTable.empty() && !masterColumn.empty() &&
                                ColumnExists(second, masterTable, masterColumn);
                    ownSide = !detailColumn.empty() ? table->FieldByName(detailColumn) != nullptr : !condition.empty();
                } else {
                    // In reverse the roles change: the detail table is the other one and needs the
                    // query, and the master column must be among this table's fields. The rule
                    // about a missing detail column stays the same.
                    otherSide =
                        !detailColumn.empty() ? ColumnExists(second, detailTable, detailColumn) : !condition.empty();
                    ownSide = !masterColumn.empty() && table->FieldByName(masterColumn) != nullptr;
                }
                if (otherSide && ownSide) {
                    // Without a detail column the condition itself becomes the left side of the
                    // pair, for example 5=ID. With one, the condition is kept apart in Conditions
                    // as an addition to the pair.
                    if (detailColumn.empty()) {
                        key->FieldPairs.Add(Trim(condition) + "=" + Trim(masterColumn));
                    } else {
                        key->FieldPairs.Add(Trim(detailColumn) + "=" + Trim(masterColumn));
                        if (!condition.empty()) key->Conditions.Add(condition);
                    }
                } else {
                    Trace(tlWarning, "Ignorar FK virtual nº " + IntToStr(id));
                    // Discards the pairs collected from earlier rows too, because a key with part
                    // of its columns would describe a different relation. The remaining rows of
                    // this ID are skipped until the ID changes.
                    key.reset();
                    skipping = true;
                }
            }
            q.Next();
        }
        // No further row follows to complete the last key, so it is added here.
        if (key) target.push_back(std::move(key));
        q.Close();
    } catch (const std::exception&) {
        // A virtual-key table that does not fit leaves this direction without keys.
        target.clear();
        // Closing may fail too after an error. That is swallowed so ReadInfo can carry on with the
        // remaining queries, and both statements get closed if possible.
        try {
            q.Close();
            second.Close();
        } catch (...) {}
    }
}

}  // namespace

void TIBFBTable::ReadInfo() {
    // The lists are appended to and not cleared first, so this method expects them to be empty.
    if (Database == nullptr) throw Exception("TIBFBTable.ReadInfo: error en los parámetros");
    TReaderComponents c(Database);
    TIBSQL& q = c.First();
    TIBSQL& q2 = c.Second();

    Run(q, SqlKind, Name);
    // An unknown name is logged and otherwise tolerated; Kind and the lists stay as constructed.
    if (q.Eof()) {
        q.Close();
        Trace(tlWarning, Name + " no existe.");
        return;
    }
    Kind = q.Fields(0).GetAsLong() == 1 ? 1 : 2;
    q.Close();

    if (Kind == 2) {
        // Type 0 rows go to Params and type 1 rows to Fields. A procedure's outputs thus take the
        // place of columns, and BuildSelectSQL can treat it like a table.
        for (int paramType : {0, 1}) {
            q.Close();
            q.SetSQLText(SqlProcParams);
            q.ParamByName("paramType").SetAsLong(paramType);
            q.ParamByName("tableName").SetAsString(Name);
            q.ExecQuery();
            while (!q.Eof()) {
                auto f = std::make_unique<TIBFBField>(this);
                FillColumn(*f, q, "RDB$PARAMETER_NAME", q2);
                (paramType == 0 ? Params : Fields).push_back(std::move(f));
                q.Next();
            }
            q.Close();
        }
        Run(q, SqlProcSource, Name);
        if (q.Eof()) throw Exception("Procedure " + Name + " not found in RDB$PROCEDURES");
        ProcSource = Str(q, "RDB$PROCEDURE_SOURCE");
        TIBXSQLVAR& typeVar = q.FieldByName("RDB$PROCEDURE_TYPE");
        // The value -1 marks a procedure whose type is not recorded, which must be told apart from
        // a recorded type other than 1.
        const int32_t type = typeVar.IsNull() ? -1 : typeVar.GetAsLong();
        q.Close();
        Selectable = type == 1;
        // Only when the type is missing is the source searched for SUSPEND, and without output
        // fields there is nothing to select, so the search is skipped.
        if (type == -1 && !Fields.empty()) Selectable = ProcedureSourceSuspends(ProcSource);
        return;
    }

    Run(q, SqlColumns, Name);
    while (!q.Eof()) {
        auto f = std::make_unique<TIBFBField>(this);
        FillColumn(*f, q, "RDB$FIELD_NAME", q2);
        Fields.push_back(std::move(f));
        q.Next();
    }
    q.Close();

    // Column 4 is the referenced table, the other side of the table's own keys.
    ReadKeys(this, q, SqlKeysOwn, 4, FKs);

    q2.Close();
    q2.SetSQLText(SqlVirtualProbe);
    q2.ExecQuery();
    // All six columns must be present; otherwise both virtual lists stay empty and the key table
    // is not queried.
    const bool haveVirtualKeys = !q2.Eof() && q2.Fields(0).GetAsInt64() == 6;
    q2.Close();

    if (haveVirtualKeys) ReadVirtualKeys(this, q, q2, true, VirtualFKs);
    // Column 6 is the referring table, the other side when this table is the one referred to.
    ReadKeys(this, q, SqlKeysDependent, 6, DepFKs);
    if (haveVirtualKeys) ReadVirtualKeys(this, q, q2, false, VirtualDepFKs);

    // Comes back in key order, which BuildCreateTableSQL repeats in its PRIMARY KEY clause.
    Run(q, SqlPrimaryKey, Name);
    while (!q.Eof()) {
        PKFields.Add(Trimmed(q, 0));
        q.Next();
    }
    q.Close();

    Run(q, SqlChecks, Name);
    while (!q.Eof()) {
        Checks.push_back(std::make_unique<TIBFBCheck>(this, q.Fields(0).GetAsString(), q.Fields(1).GetAsString(),
                                                      q.Fields(2).GetAsString()));
        q.Next();
    }
    q.Close();
}

// ===========================================================================
// TIBFBTable: access
// ===========================================================================

namespace {

// Rejects a bad index with the caller's own message; a negative one is caught before the cast to
// size_t would turn it into a huge number. The pointer returned still belongs to the list.
template <class T>
T* At(const std::vector<std::unique_ptr<T>>& list, int index, const char* message) {
    if (index < 0 || index >= static_cast<int>(list.size())) throw Exception(message);
    return list[static_cast<size_t>(index)].get();
}

// Compares names exactly, case included, and gives null when nothing matches, unlike the index
// accessors, which throw.
TIBFBField* ByName(const std::vector<std::unique_ptr<TIBFBField>>& list, const std::string& name) {
    for (const auto& f : list)
        if (f->Name == name) return f.get();
    return nullptr;
}

bool HasKeyNamed(const std::vector<std::unique_ptr<TIBFBFK>>& list, const std::string& name) {
    for (const auto& k : list)
        if (k->Name == name) return true;
    return false;
}

}  // namespace

TIBFBField* TIBFBTable::GetField(int index) const { return At(Fields, index, "GetField: Index out of bounds."); }
TIBFBField* TIBFBTable::FieldByName(const std::string& name) const { return ByName(Fields, name); }
TIBFBField* TIBFBTable::GetParam(int index) const { return At(Params, index, "GetParam: Index out of bounds."); }
TIBFBField* TIBFBTable::ParamByName(const std::string& name) const { return ByName(Params, name); }
TIBFBFK* TIBFBTable::GetFK(int index) const { return At(FKs, index, "GetFK: Index out of bounds."); }
TIBFBFK* TIBFBTable::GetVirtualFK(int index) const {
    return At(VirtualFKs, index, "GetVirtualFK: Index out of bounds.");
}
// Real keys come first and virtual ones continue the numbering: with three real keys, index 3 is
// the first virtual one.
TIBFBFK* TIBFBTable::GetAllFK(int index) const {
    if (index < 0 || index >= AllFKCount()) throw Exception("GetAllFK: Index out of bounds.");
    return index < FKCount() ? FKs[static_cast<size_t>(index)].get()
                             : VirtualFKs[static_cast<size_t>(index - FKCount())].get();
}
TIBFBFK* TIBFBTable::GetDepFK(int index) const { return At(DepFKs, index, "GetDepFK: Index out of bounds."); }
TIBFBFK* TIBFBTable::GetVirtualDepFK(int index) const {
    return At(VirtualDepFKs, index, "GetVirtualDepFK: Index out of bounds.");
}
// Numbered like GetAllFK, with the real dependent keys before the virtual ones.
TIBFBFK* TIBFBTable::GetAllDepFK(int index) const {
    if (index < 0 || index >= AllDepFKCount()) throw Exception("GetAllDepFK: Index out of bounds.");
    return index < DepFKCount() ? DepFKs[static_cast<size_t>(index)].get()
                                : VirtualDepFKs[static_cast<size_t>(index - DepFKCount())].get();
}
std::string TIBFBTable::GetPKField(int index) const {
    if (index < 0 || index >= PKFields.Count()) throw Exception("GetPKField: Index out of bounds.");
    return PKFields[index];
}
TIBFBCheck* TIBFBTable::GetCheck(int index) const { return At(Checks, index, "GetCheck: Index out of bounds."); }

// Matches by name and not by address. Virtual keys are named after their numeric ID, real ones
// after their constraint.
bool TIBFBTable::IsVirtualFK(const TIBFBFK* key) const {
    return key != nullptr && (HasKeyNamed(VirtualFKs, key->Name) || HasKeyNamed(VirtualDepFKs, key->Name));
}

// A key from a table to itself is loaded into both FKs and DepFKs, so both copies count as
// dependent. AsText reads the same either way, because both table names are equal.
bool TIBFBTable::IsDependentFK(const TIBFBFK* key) const {
    return key != nullptr && (HasKeyNamed(DepFKs, key->Name) || HasKeyNamed(VirtualDepFKs, key->Name));
}

// ===========================================================================
// Statement texts
// ===========================================================================

namespace {

std::string Q(const std::string& name) { return QuoteIdent(name, true); }

void Join(std::string& list, const std::string& item) {
    if (!list.empty()) list += ", ";
    list += item;
}

// Gives ":A, :B" in declaration order, or an empty string without parameters, which the builders
// use to decide whether to write an argument list.
std::string ParamList(const std::vector<std::unique_ptr<TIBFBField>>& params) {
    std::string r;
    for (const auto& p : params) Join(r, ":" + Q(p->Name));
    return r;
}

bool IsNone(const std::string& s) { return UpperCase(s) == "NONE"; }

}  // namespace

bool TIBFBTable::Usable(const TIBFBField& field) const {
    // Find demands a place for the position, which is not used; just whether the name was found
    // matters.
    int index;
    return !ExcludedFields.Find(field.Name, index);
}

// Computed columns are included here, unlike in the insert, since they can be read. Procedure
// arguments go in parentheses after the name, which are left out when there are none.
std::string TIBFBTable::BuildSelectSQL() const {
    std::string cols;
    for (const auto& f : Fields)
        if (Usable(*f)) Join(cols, Q(f->Name));
    const std::string params = ParamList(Params);
    if (!params.empty()) return "select " + cols + " from " + Q(Name) + "(" + params + ")";
    return "select " + cols + " from " + Q(Name);
}

// The two forms differ in their argument syntax: "execute procedure P :A, :B" against "select *
// from P(:A, :B)". ForceExecute picks the first even for a selectable procedure. Excluded fields
// have no effect here.
std::string TIBFBTable::BuildExecSQL(bool ForceExecute) const {
    const std::string params = ParamList(Params);
    if (!Selectable || ForceExecute) {
        std::string head = "execute procedure " + Q(Name);
        return params.empty() ? head : head + " " + params;
    }
    std::string head = "select * from " + Q(Name);
    return params.empty() ? head : head + "(" + params + ")";
}

std::string TIBFBTable::BuildInsertSQL(bool UpdateOrInsert) const {
    std::string cols, vals;
    for (const auto& f : Fields) {
        // Computed columns are left out because the server does not accept values for them.
        if (!Usable(*f) || f->IsComputed()) continue;
        Join(cols, Q(f->Name));
        Join(vals, ":" + Q(f->Name));
    }
    if (cols.empty()) return std::string();
    const std::string tail = Q(Name) + " (" + cols + ") values (" + vals + ")";
    // The statement names no matching columns, so Firebird matches on the primary key. A table
    // without one therefore gets a plain insert.
    if (UpdateOrInsert && PKFields.Count() > 0) return "update or insert into " + tail;
    return "insert into " + tail;
}

// Returns an empty string if no column is left. The key is written as a clause of its own after
// the columns, which also serves keys of several columns.
std::string TIBFBTable::BuildCreateTableSQL() const {
    std::string cols;
    for (const auto& f : Fields)
        if (Usable(*f)) Join(cols, Q(f->Name) + " " + FieldDDL(f.get()));
    std::string pk;
    for (int i = 0; i < PKFields.Count(); ++i) Join(pk, Q(PKFields[i]));
    if (cols.empty()) return std::string();
    if (!pk.empty()) return "create table " + Q(Name) + "(" + cols + ", PRIMARY KEY (" + pk + "))";
    return "create table " + Q(Name) + "(" + cols + ")";
}

// Mode chooses the text: 1 defines a column, 2 alters one, 3 defines a domain, 4 alters one, 5
// merges column and domain into a plain type, 6 gives the bare domain name or type, 7 the bare
// type. Modes 2 and 4 return fragments to follow an alter table or alter domain heading.
std::string TIBFBField::GetDDL(int Mode) const {
    // A domain created by a user is referred to by name. Automatic domains, whose names begin with
    // RDB$, fall through and are written out as their underlying type.
    if ((Mode == 1 || Mode == 2 || Mode == 6) && HasUserDomain()) {
        if (Mode == 6) return Q(Domain);
        if (Mode == 1) {
            std::string r = Q(Domain);
            // The stored source already contains the word DEFAULT, so it is appended as it is.
            // Firebird's syntax wants the default before NOT NULL and the collation last.
            if (!DefaultSource.empty()) r += " " + DefaultSource;
            if (NotNull) r += " NOT NULL";
            if (!Collation.empty() && !IsNone(Collation)) r += " COLLATE " + Collation;
            return r;
        }
        // Example: ALTER QTY TYPE D_QTY, ALTER QTY SET DEFAULT 0.
        std::string r = "ALTER " + Q(Name) + " TYPE " + Q(Domain);
        if (!DefaultSource.empty()) r += ", ALTER " + Q(Name) + " SET " + DefaultSource;
        return r;
    }

    std::string collation, defaultText, check;
    bool notNull = false;
    // Selects whose attributes go into the text. Modes 1 and 2 arrive here without a user domain
    // and use the column's own, 3 and 4 use the domain's, and 6 and 7 leave them all blank.
    switch (Mode) {
        case 1:
        case 2:
            collation = Collation;
            notNull = NotNull;
            defaultText = DefaultSource;
            break;
        case 3:
        case 4:
            collation = DomainCollation;
            notNull = DomainNotNull;
            defaultText = DomainDefaultSource;
            check = ValidationSource;
            break;
        case 5:
            collation = IsNone(Collation) ? DomainCollation : Collation;
            // The column cannot loosen its domain, so NOT NULL holds if either side demands it.
            // For the default the column wins: DEFAULT 1 on the column replaces DEFAULT 0 on the
            // domain.
            notNull = NotNull || DomainNotNull;
            defaultText = DefaultSource.empty() ? DomainDefaultSource : DefaultSource;
            check = ValidationSource;
            break;
        default:
            break;
    }

    // These modes define something, so type and attributes go out in a single text. The altering
    // modes, 2 and 4, continue below.
    if (Mode == 1 || Mode == 3 || Mode == 5 || Mode == 6 || Mode == 7)
        return FieldTypeToDDL(FieldType, SubType, Length, Precision, Scale, Dimensions, SegmentLength, CharSet,
                              collation, check, ComputedSource, defaultText, notNull);

    if (IsComputed()) {
        // The same COMPUTED BY text as a column definition.
        return "ALTER " + Q(Name) + " " +
               FieldTypeToDDL(FieldType, SubType, Length, Precision, Scale, Dimensions, SegmentLength, CharSet, "", "",
                              ComputedSource, "", false);
    }
    // The attributes are passed empty because an alter statement sets them through clauses of
    // their own, added below.
    const std::string t = "TYPE " + FieldTypeToDDL(FieldType, SubType, Length, Precision, Scale, Dimensions,
                                                   SegmentLength, CharSet, "", "", "", "", false);
    // For a domain the clauses follow one another without commas or a repeated name, as in TYPE
    // INTEGER SET DEFAULT 0 ADD CHECK (VALUE > 0). The stored check source already begins with
    // CHECK.
    if (Mode == 4) {
        std::string r = t;
        if (!defaultText.empty()) r += " SET " + defaultText;
        if (!check.empty()) r += " ADD " + check;
        return r;
    }
    std::string r = "ALTER " + Q(Name) + " " + t;
    // In an alter table statement the default is a separate change, so the column is named again
    // after the comma.
    if (!defaultText.empty()) r += ", ALTER " + Q(Name) + " SET " + defaultText;
    return r;
}

// Gives the column definition, mode 1, and accepts null, for which it returns an empty string.
std::string FieldDDL(const TIBFBField* Field) { return Field != nullptr ? Field->GetDDL(1) : std::string(); }
