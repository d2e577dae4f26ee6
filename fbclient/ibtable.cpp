/*
 * Presents one table as an editable dataset by writing its select, insert, update, delete and
 * refresh statements from the catalogue. Setters that alter the text go through Changed, which
 * marks the statements outdated and reopens an active dataset; the next prepare or open then calls
 * GenerateSQL before the base class does its work. Rows are located by RDB$DB_KEY, so the table
 * needs no primary key.
 */
#include "fbclient/ibtable.h"

#include <vector>

#include "fbclient/transactionscope.h"

TIBTable::TIBTable(TComponent* owner) : TIBCustomDataSet(owner) {}

TIBTable::~TIBTable() = default;

// The active state is read before Disconnect, which would otherwise lose it. Clearing generated_
// first makes the Open below build new statements.
void TIBTable::Changed() {
    generated_ = false;
    bool wasActive = Active();
    Disconnect();
    if (wasActive) Open();
}

void TIBTable::SetTableName(const std::string& value) {
    if (value == tableName_) return;
    tableName_ = value;
    Changed();
}

void TIBTable::SetIndexFieldNames(const std::string& value) {
    if (value == indexFieldNames_) return;
    indexFieldNames_ = value;
    Changed();
}

void TIBTable::SetReadOnly(bool value) {
    if (value == readOnly_) return;
    readOnly_ = value;
    Changed();
}

// The text is stored even while filtering is off, but only an active filter is part of the select,
// so only then is a rebuild needed.
void TIBTable::SetFilterText(const std::string& value) {
    if (value == Filter()) return;
    TIBCustomDataSet::SetFilterText(value);
    if (Filtered()) Changed();
}

void TIBTable::SetFiltered(bool value) {
    if (value == Filtered()) return;
    TIBCustomDataSet::SetFiltered(value);
    Changed();
}

void TIBTable::InternalPrepare() {
    if (!generated_) GenerateSQL();
    TIBCustomDataSet::InternalPrepare();
}

void TIBTable::InternalOpen() {
    if (!generated_) GenerateSQL();
    TIBCustomDataSet::InternalOpen();
}

namespace {
// The catalogue's form of a table name: a quoted name without its quotes, a
// plain one in upper case.
std::string CatalogueName(const std::string& name) {
    // Inside the quotes a doubled quote stands for one: for "A""B" the loop takes A, takes the
    // first inner quote and skips the second, then takes B, giving A"B. The name must already have
    // passed IsSQLIdentifier.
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

TStringList Lines(const std::string& text) {
    TStringList l;
    l.SetText(text);
    return l;
}
}  // namespace

void TIBTable::GenerateSQL() {
    if (tableName_.empty()) IBError("Table name not assigned");
    // The name is pasted unchanged into the statements below, so it is checked before any text is
    // built.
    if (!IsSQLIdentifier(tableName_)) IBError("Invalid table name \"" + tableName_ + "\"");
    ActivateConnection();
    // The stored columns, in their order; computed ones are read but not written.
    std::vector<std::string> stored;
    {
        TIBTransaction* itr = Database()->InternalTransaction();
        // The catalogue is only read: what was started here is committed on every way out.
        TTransactionScope scope(itr, TScopeEnd::Commit, TScopeEnd::Commit);
        // Declared after scope, so it is destroyed before the scope ends the transaction, also
        // when an error is raised.
        TIBSQL q;
        q.GoToFirstRecordOnExecute = false;
        q.SetDatabase(Database());
        q.SetTransaction(itr);
        q.SetSQLText(
            "select R.RDB$FIELD_NAME, F.RDB$COMPUTED_BLR from RDB$RELATION_FIELDS R join RDB$FIELDS F on "
            "F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE where R.RDB$RELATION_NAME = :TABLE_NAME order by "
            "R.RDB$FIELD_POSITION");
        q.ParamByName("TABLE_NAME").SetAsString(CatalogueName(tableName_));
        q.ExecQuery();
        bool any = false;
        while (q.Next()) {
            any = true;
            // A null RDB$COMPUTED_BLR marks a stored column. Catalogue names come padded with
            // blanks, hence the trim. Computed columns still set any, so a table made only of them
            // is found but gets no write statements.
            if (q.Fields(1).IsNull()) stored.push_back(QuoteSQLIdentifier(TrimRight(q.Fields(0).GetAsString())));
        }
        q.Close();
        if (!any) IBError("Table \"" + tableName_ + "\" not found");
    }
    const std::string& t = tableName_;
    // The alias matches the :IBX_INTERNAL_DBKEY parameter of the update, delete and refresh texts,
    // which ties them to the row read here.
    std::string select = "select T.*, T.RDB$DB_KEY as IBX_INTERNAL_DBKEY from " + t + " T";
    if (Filtered() && !Trim(Filter()).empty()) select += " where (" + Filter() + ")";
    if (!Trim(indexFieldNames_).empty()) {
        std::string order;
        size_t start = 0;
        // Splits at semicolons and skips empty pieces: "A;;B" gives A, then an empty piece at 2,
        // then B from 3 to the end, and start becomes 5, past the size of 4. The order is "A, B".
        while (start <= indexFieldNames_.size()) {
            size_t p = indexFieldNames_.find(';', start);
            if (p == std::string::npos) p = indexFieldNames_.size();
            std::string name = Trim(std::string_view(indexFieldNames_).substr(start, p - start));
            if (!name.empty()) {
                if (!IsSQLIdentifier(name)) IBError("Invalid field name \"" + name + "\"");
                order += (order.empty() ? "" : ", ") + name;
            }
            start = p + 1;
        }
        if (!order.empty()) select += " order by " + order;
    }
    // These stay empty for a read-only table or one without stored columns, and are still assigned
    // below, which clears texts from an earlier generation.
    std::string insert, modify, remove, refresh;
    if (!readOnly_ && !stored.empty()) {
        std::string cols, values, sets;
        // With ID and NAME stored, cols is "ID, NAME", values is ":ID, :NAME" and sets is "ID =
        // :ID, NAME = :NAME".
        for (const auto& c : stored) {
            cols += (cols.empty() ? "" : ", ") + c;
            values += (values.empty() ? ":" : ", :") + c;
            sets += (sets.empty() ? "" : ", ") + c + " = :" + c;
        }
        insert = "insert into " + t + " (" + cols + ") values (" + values + ")";
        modify = "update " + t + " T set " + sets + " where T.RDB$DB_KEY = :IBX_INTERNAL_DBKEY";
        remove = "delete from " + t + " T where T.RDB$DB_KEY = :IBX_INTERNAL_DBKEY";
        refresh =
            "select T.*, T.RDB$DB_KEY as IBX_INTERNAL_DBKEY from " + t + " T where T.RDB$DB_KEY = :IBX_INTERNAL_DBKEY";
    }
    // Not yet prepared: a text change here closes nothing.
    SelectStatement().SetSQL(Lines(select));
    InsertStatement().SetSQL(Lines(insert));
    ModifyStatement().SetSQL(Lines(modify));
    DeleteStatement().SetSQL(Lines(remove));
    RefreshStatement().SetSQL(Lines(refresh));
    // Set only once all five texts are in place; an error raised earlier leaves it false, so the
    // next prepare or open tries again.
    generated_ = true;
    SQLGenerated();
}
