/*
 * Keeps the rows of a Firebird query in memory and presents them through TDataSet, with further
 * statements for insert, modify, delete, refresh and print beside the select. Opening runs from
 * connection and transaction through prepare and field binding to ExecQuery, after which
 * LayOutRecords fixes the record layout that the caches and GetFieldValueFromBuffer rely on.
 * startedTransaction_ records that the dataset began the transaction and has to end it;
 * internalPrepared_ and cursorOpen_ guard what may change meanwhile. New SQL, a disconnect or the
 * end of the transaction closes the dataset first, and a data link reopens it when the master
 * record moves.
 */
#include "fbclient/ibcustomdataset.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <tuple>

#include <fmt/format.h>

#include "foundation/codepage.h"
#include "foundation/scopeexit.h"
#include "fbclient/ibdatasetrecord.h"
#include "fbclient/orvdicbase.h"
#include "fbclient/orvsqlparser.h"
#include "fbclient/transactionscope.h"

using namespace ibrecord;

// Accepts the two SQL forms of a name. A quoted name needs at least one character between its
// quotes, and a quote inside must be doubled: "a""b" passes, while "a"b" and "" do not. A plain
// name starts with a letter and goes on with letters, digits, _ or $. GetNextValue relies on this
// check before it puts a name into statement text.
bool IsSQLIdentifier(std::string_view s) {
    if (s.empty()) return false;
    if (s.front() == '"') {
        if (s.size() < 3 || s.back() != '"') return false;
        for (size_t i = 1; i + 1 < s.size(); ++i) {
            if (s[i] == '"') {
                // A quote at i needs a partner at i + 1 that is not the closing quote. In "a"" the
                // quote at index 2 gives i + 2 = 4, the size of the string, so it is refused.
                if (i + 2 >= s.size() || s[i + 1] != '"') return false;
                ++i;
            }
        }
        return true;
    }
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && c != '_' && c != '$') return false;
    }
    return true;
}

// Firebird folds unquoted names to upper case, so a name stays bare only if it is already in that
// form. EMP_NO comes back unchanged, Emp becomes "Emp", and a"b becomes "a""b". An empty name
// gives a pair of quotes, which IsSQLIdentifier refuses.
std::string QuoteSQLIdentifier(std::string_view name) {
    bool plain = !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$')) plain = false;
    if (plain) return std::string(name);
    std::string r = "\"";
    for (char c : name) {
        if (c == '"') r += '"';
        r += c;
    }
    return r + "\"";
}

// Maps a column description to a field type and returns size and precision by reference; both are
// reset first, so types that do not use them report 0. For ftBCD the size is the number of
// decimals: an SQL_LONG column with scale -2 gives size 2 and precision 9.
TFieldType FieldTypeOfColumn(int sqlType, int scale, int subType, int& size, int& precision) {
    size = 0;
    precision = 0;
    // The low bit of an sqltype is the nullable flag, not part of the type, so it is masked off
    // before the comparison.
    switch (sqlType & ~1) {
        case SQL_VARYING:
        case SQL_TEXT:
            return ftString;
        case SQL_DOUBLE:
        case SQL_FLOAT:
            return ftFloat;
        case SQL_LONG:
            if (scale == 0) return ftInteger;
            // BCD values travel as currency with four decimals. A scale of -5 or finer would lose
            // digits there, so such a column becomes a float field.
            if (scale >= -4) {
                size = -scale;
                precision = 9;
                return ftBCD;
            }
            return ftFloat;
        case SQL_SHORT:
            if (scale == 0) return ftSmallint;
            size = -scale;
            precision = 4;
            return ftBCD;
        case SQL_TIMESTAMP:
            return ftDateTime;
        case SQL_BLOB:
            size = 8;
            return subType == 1 ? ftMemo : ftBlob;
        case SQL_ARRAY:
            size = 8;
            return ftUnknown;
        case SQL_TYPE_TIME:
            return ftTime;
        case SQL_TYPE_DATE:
            return ftDate;
        case SQL_INT64:
            if (scale == 0) return ftLargeint;
            if (scale >= -4) {
                size = -scale;
                precision = 18;
                return ftBCD;
            }
            return ftFloat;
        default:
            return ftUnknown;
    }
}

// ---------------------------------------------------------------------------
// Field classes

TIBStringField::TIBStringField() = default;
TIBMemoField::TIBMemoField() = default;

TIBBCDField::TIBBCDField() {
    SetDataType(ftBCD);
    SetSize(8);
}

// ---------------------------------------------------------------------------
// TIBDSBlobStream

TIBDSBlobStream::TIBDSBlobStream(TField* field, TIBBlobStream* blobStream, TBlobStreamMode mode)
    : field_(field), blobStream_(blobStream) {
    // The blob stream is shared by the successive readers and writers of the field, and its
    // position with it. Each new wrapper therefore starts at the beginning, and write mode also
    // drops the old contents, so a shorter new value leaves no tail of the old one.
    blobStream_->Seek(0, soBeginning);
    if (mode == bmWrite) blobStream_->SetSize(0);
}

int64_t TIBDSBlobStream::Read(void* buffer, int64_t count) { return blobStream_->Read(buffer, count); }

// Refuses to write unless the dataset is in edit or insert state. The record and the blob field
// are marked modified before the bytes go in, and the change event comes after them, so whoever
// handles it reads the new contents.
int64_t TIBDSBlobStream::Write(const void* buffer, int64_t count) {
    TDataSet* ds = field_->DataSet();
    if (!ds || (ds->State() != dsEdit && ds->State() != dsInsert)) IBError("Not in edit mode");
    ds->SetModified(true);
    if (auto* bf = dynamic_cast<TBlobField*>(field_)) bf->SetModified(true);
    int64_t n = blobStream_->Write(buffer, count);
    ds->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field_));
    return n;
}

int64_t TIBDSBlobStream::Seek(int64_t offset, TSeekOrigin origin) { return blobStream_->Seek(offset, origin); }
int64_t TIBDSBlobStream::Size() { return blobStream_->Size(); }
void TIBDSBlobStream::SetSize(int64_t size) { blobStream_->SetSize(size); }

// ---------------------------------------------------------------------------
// TIBDataLink

TIBDataLink::TIBDataLink(TIBCustomDataSet* dataSet) : dataSet_(dataSet) {}

TIBDataLink::~TIBDataLink() { dataSet_ = nullptr; }

TDataSet* TIBDataLink::GetDetailDataSet() const { return dataSet_; }

// A master that opens or closes calls for new parameter values. RefreshParams does the checks on
// the master, so when the master has closed the detail simply stays as it is.
void TIBDataLink::ActiveChanged() {
    if (dataSet_ && dataSet_->Active()) dataSet_->RefreshParams();
}

// A null field means that the master's record as a whole changed. A change in a single field comes
// with that field and does not run the detail query again.
void TIBDataLink::RecordChanged(TField* field) {
    if (field == nullptr && dataSet_ && dataSet_->Active()) dataSet_->RefreshParams();
}

void TIBDataLink::CheckBrowseMode() {
    if (dataSet_ && dataSet_->Active()) dataSet_->CheckBrowseMode();
}

// ---------------------------------------------------------------------------
// Update object and generator

TIBDataSetUpdateObject::TIBDataSetUpdateObject(TComponent* owner) : TComponent(owner) {}
TIBDataSetUpdateObject::~TIBDataSetUpdateObject() = default;

TIBGenerator::TIBGenerator(TIBCustomDataSet* owner) : owner_(owner) {}

// Zero is allowed: Gen_ID with an increment of 0 reads the current value without advancing the
// generator.
void TIBGenerator::SetIncrement(int32_t value) {
    if (value < 0) throw Exception("A Generator Increment cannot be negative");
    increment_ = value;
}

// Runs a one-row select on RDB$Database, for example Select Gen_ID(GEN_ORD,1) as ID From
// RDB$Database. Generators stand outside transaction control, so a number taken here is not given
// back by a rollback. If this call has to start the transaction, it leaves it active and does not
// set the dataset's startedTransaction_, so ending it is up to the caller.
int64_t TIBGenerator::GetNextValue(TIBDatabase* database, TIBTransaction* transaction) {
    if (!database) IBError("Cannot set database");
    if (!transaction) IBError("Cannot set transaction");
    // The name goes into the statement text: only an identifier may.
    if (!IsSQLIdentifier(Generator)) IBError(fmt::format("Invalid generator name \"{}\"", Generator));
    TIBSQL q;
    q.SetDatabase(database);
    q.SetTransaction(transaction);
    if (!transaction->Active()) transaction->StartTransaction();
    q.SetSQLText(fmt::format("Select Gen_ID({},{}) as ID From RDB$Database", Generator, increment_));
    // Closes the query on the error path as well. On success the value has been read into the
    // return value before this runs.
    TScopeExit close([&q] {
        if (q.Open()) q.Close();
    });
    q.Prepare();
    q.ExecQuery();
    return q.FieldByName("ID").GetAsInt64();
}

// Fills the field only while it is null, so a key that was assigned beforehand is kept and no
// generator number is used up. With either name empty the generator is switched off.
void TIBGenerator::Apply() {
    if (Generator.empty() || Field.empty()) return;
    TField* f = owner_->FieldByName(Field);
    if (f->IsNull()) f->SetAsLargeInt(GetNextValue(owner_->Database(), owner_->Transaction()));
}

// ---------------------------------------------------------------------------
// TIBCustomDataSet: construction

TIBCustomDataSet::TIBCustomDataSet(TComponent* owner) : TDataSet(owner) {
    // Checked before anything else is built: if the client library cannot be loaded, the exception
    // leaves no half-connected statements behind.
    CheckFbClientLoaded();
    clientLibraryChecked_ = true;
    base_ = std::make_unique<TIBBase>(this);
    base_->OwnerIsDataSet = true;
    base_->OwnerSetDatabase = [this](TIBDatabase* db) { SetDatabase(db); };
    generatorField_ = std::make_unique<TIBGenerator>(this);
    masterDataLink_ = std::make_unique<TIBDataLink>(this);
    // The statements share these settings and report text changes to the dataset, so a new SQL
    // text in one of them closes the cursor and drops the preparation through SQLChanging.
    auto make = [this]() {
        auto s = std::make_unique<TIBSQL>(this);
        s->GoToFirstRecordOnExecute = false;
        s->OnSQLChanging = [this](TObject* sender) { SQLChanging(sender); };
        s->OnSQLChanged = [this](TObject* sender) { SQLChanged(sender); };
        return s;
    };
    deleteStmt_ = make();
    insertStmt_ = make();
    refreshStmt_ = make();
    selectStmt_ = make();
    modifyStmt_ = make();
    printStmt_ = make();
    SetBookmarkSize(4);
    base_->BeforeDatabaseDisconnect = [this](TObject* s) { RelayBeforeDatabaseDisconnect(s); };
    base_->AfterDatabaseDisconnect = [this](TObject* s) {
        if (AfterDatabaseDisconnect) AfterDatabaseDisconnect(s);
    };
    base_->DatabaseFree = [this](TObject* s) {
        if (DatabaseFree) DatabaseFree(s);
    };
    base_->BeforeTransactionEnd = [this](TObject* s) { RelayBeforeTransactionEnd(s); };
    base_->AfterTransactionEnd = [this](TObject* s) {
        if (AfterTransactionEnd) AfterTransactionEnd(s);
    };
    base_->TransactionFree = [this](TObject* s) {
        if (TransactionFree) TransactionFree(s);
    };
    // An owner that is a database or a transaction is adopted as the connection. This has to come
    // after the statements are made, because SetDatabase and SetTransaction pass the value on to
    // them through their pointers.
    if (auto* db = dynamic_cast<TIBDatabase*>(owner))
        SetDatabase(db);
    else if (auto* tr = dynamic_cast<TIBTransaction*>(owner))
        SetTransaction(tr);
    // Names of lists are compared without regard to case, so AddNamedList refuses "TOTAL" once
    // "Total" is there.
    namedLists_.SetSorted(true);
    namedLists_.SetDuplicates(dupIgnore);
    namedLists_.SetCaseSensitive(false);
}

TIBCustomDataSet::~TIBCustomDataSet() {
    // Set before Close, because InternalClose and DeactivateTransaction look at it: a transaction
    // the dataset started is then rolled back, not committed.
    destroying_ = true;
    try {
        if (Active()) Close();
    } catch (...) {}
    // cursorOpen_ can still be set when Active() is false, for instance after an open that failed
    // once the query had run. The cursor is then closed here. Exceptions are swallowed throughout,
    // since a destructor must not let them out.
    try {
        if (cursorOpen_) InternalClose();
    } catch (...) {}
    if (clientLibraryChecked_) {
        if (updateObject_) {
            try {
                if (updateObject_->GetDataSet() == this) updateObject_->SetDataSet(nullptr);
            } catch (...) {}
            updateObject_ = nullptr;
        }
        masterDataLink_.reset();
        ClearBlobCache();
        DestroyCaches();
        ClearNamedLists();
        dicInterno_.reset();
        // The statements go before the binding they share the connection with.
        printStmt_.reset();
        modifyStmt_.reset();
        selectStmt_.reset();
        refreshStmt_.reset();
        insertStmt_.reset();
        deleteStmt_.reset();
        base_.reset();
    }
}

void TIBCustomDataSet::DestroyCaches() {
    cache_.Release();
    oldCache_.Release();
    modelRecord_.reset();
    oldRecordBuffer_.reset();
}

// The database belongs to the binding and to the six statements alike, so they are switched
// together. An open cursor blocks the change, while setting the same database again is accepted
// even then.
void TIBCustomDataSet::SetDatabase(TIBDatabase* value) {
    if (value == Database()) return;
    if (cursorOpen_) IBError("Dataset open");
    base_->SetDatabase(value);
    for (TIBSQL* s : {deleteStmt_.get(), insertStmt_.get(), refreshStmt_.get(), selectStmt_.get(), modifyStmt_.get(),
                      printStmt_.get()})
        s->SetDatabase(value);
}

void TIBCustomDataSet::SetTransaction(TIBTransaction* value) {
    if (value == Transaction()) return;
    if (cursorOpen_) IBError("Dataset open");
    base_->SetTransaction(value);
    for (TIBSQL* s : {deleteStmt_.get(), insertStmt_.get(), refreshStmt_.get(), selectStmt_.get(), modifyStmt_.get(),
                      printStmt_.get()})
        s->SetTransaction(value);
}

void TIBCustomDataSet::SetBufferChunks(int value) { bufferChunks_ = value <= 0 ? 1000 : value; }

// Switching off cancels the pending updates first and may be done while open. Switching on needs a
// closed cursor, because LayOutRecords sets up oldCache_ for the original records only when the
// dataset opens.
void TIBCustomDataSet::SetCachedUpdates(bool value) {
    if (cachedUpdates_ && !value) CancelUpdates();
    if (!cachedUpdates_ && value && cursorOpen_) IBError("Dataset open");
    cachedUpdates_ = value;
}

// The chunk size is worked out from this flag in LayOutRecords, so it cannot change under an open
// cursor.
void TIBCustomDataSet::SetUniDirectional(bool value) {
    if (cursorOpen_) IBError("Dataset open");
    uniDirectional_ = value;
}

// Keeps the link between dataset and update object one to one. The old object is released first;
// if the new one still serves another dataset, that dataset lets go of it through this same method
// before it is bound here. The object is not owned.
void TIBCustomDataSet::SetUpdateObject(TIBDataSetUpdateObject* value) {
    if (value == updateObject_) return;
    if (updateObject_ && updateObject_->GetDataSet() == this) updateObject_->SetDataSet(nullptr);
    updateObject_ = value;
    if (value) {
        TIBCustomDataSet* other = value->GetDataSet();
        if (other && other != this) other->SetUpdateObject(nullptr);
        value->SetDataSet(this);
    }
}

// The link can be gone already, because the destructor frees it before the statements and the
// binding.
TDataSource* TIBCustomDataSet::GetDataSource() const {
    return masterDataLink_ ? masterDataLink_->DataSource() : nullptr;
}

void TIBCustomDataSet::SetDataSource(TDataSource* value) {
    if (value && IsLinkedTo(value)) IBError("Circular references not permitted");
    if (masterDataLink_) masterDataLink_->SetDataSource(value);
}

void TIBCustomDataSet::SetUpdateRecordTypes(TIBUpdateRecordTypes value) {
    updateRecordTypes_ = value;
    if (Active()) First();
}

// Parameters are known only after a prepare, so asking for them may connect to the database and
// start a transaction for a moment.
TIBXSQLDA& TIBCustomDataSet::GetParams() {
    if (!internalPrepared_) InternalPrepare();
    return selectStmt_->Params();
}

// An unchanged text leaves an open dataset alone. A different one closes it and drops the
// preparation before the statement receives the new lines.
void TIBCustomDataSet::SetStatementSQL(TIBSQL& statement, const TStringList& lines) {
    if (statement.SQL().Text() == lines.Text()) return;
    Disconnect();
    statement.SetSQL(lines);
}

// ---------------------------------------------------------------------------
// Activation

void TIBCustomDataSet::ActivateConnection() {
    if (!Database()) IBError("Database not assigned");
    if (!Transaction()) IBError("Transaction not assigned");
    if (!Database()->Connected()) Database()->Open();
}

bool TIBCustomDataSet::ActivateTransaction() {
    if (!Transaction()) IBError("Transaction not assigned");
    // Returns true only if this call started the transaction, which tells the caller that it must
    // also end it. startedTransaction_ keeps the same fact beyond the call, for InternalClose. A
    // transaction that was already active stays the business of whoever started it.
    if (!Transaction()->Active()) {
        Transaction()->StartTransaction();
        startedTransaction_ = true;
        return true;
    }
    return false;
}

// Meant for catch blocks: rolls back what the failed call started and swallows errors from that,
// so that the caller's throw passes on the original exception. With onlyWhileStarted it does
// nothing if the dataset has meanwhile given up or ended the transaction.
void TIBCustomDataSet::AbandonTransaction(bool didActivate, bool onlyWhileStarted) noexcept {
    if (!didActivate || (onlyWhileStarted && !startedTransaction_)) return;
    try {
        DeactivateTransaction(false);
    } catch (...) {}
}

void TIBCustomDataSet::DeactivateTransaction(bool commit) {
    TIBTransaction* tr = Transaction();
    if (!tr) IBError("Transaction not assigned");
    // If a dataset on this transaction is still active, ending it would close that dataset too.
    // The transaction is then left running and this dataset gives up its claim to end it. Slots of
    // the list can be empty.
    for (int i = 0; i < tr->SQLObjectSlots(); ++i) {
        TIBBase* obj = tr->SQLObjects(i);
        if (!obj) continue;
        if (auto* ds = dynamic_cast<TDataSet*>(obj->Owner()); ds && ds->Active()) {
            startedTransaction_ = false;
            return;
        }
    }
    // The prepared state does not outlast the transaction. A caller that needs it afterwards, as
    // InternalOpen does, activates the transaction before it calls InternalPrepare, which then has
    // nothing to end.
    internalPrepared_ = false;
    // Only an explicit end commits: not the dataset's destruction, not an end
    // reached while an exception unwinds.
    if (destroying_ || std::uncaught_exceptions() > 0) commit = false;
    startedTransaction_ = false;
    if (tr->InTransaction()) {
        if (commit)
            tr->Commit();
        else
            tr->Rollback();
    }
}

void TIBCustomDataSet::CheckDatasetClosed() const {
    if (cursorOpen_) IBError("Dataset open");
}

// ---------------------------------------------------------------------------
// Preparation and execution

void TIBCustomDataSet::InternalPrepare() {
    // Prepares the select, which must have a text, and those of the other statements that have
    // one, then derives the field definitions from the result. Firebird prepares a statement
    // within a transaction, so one is started for the purpose if needed and committed at the end.
    // A second call returns at once.
    if (internalPrepared_) return;
    bool didActivate = false;
    try {
        ActivateConnection();
        didActivate = ActivateTransaction();
        base_->RequireDatabase();
        base_->RequireTransaction();
        if (Trim(selectStmt_->SQL().Text()).empty()) IBError("Empty query");
        if (!selectStmt_->Prepared()) {
            selectStmt_->ParamCheck = ParamCheck;
            selectStmt_->Prepare();
        }
        for (TIBSQL* s :
             {deleteStmt_.get(), insertStmt_.get(), refreshStmt_.get(), modifyStmt_.get(), printStmt_.get()})
            if (!Trim(s->SQL().Text()).empty() && !s->Prepared()) s->Prepare();
        internalPrepared_ = true;
        InternalInitFieldDefs();
        FieldDefs().Updated = true;
    } catch (...) {
        AbandonTransaction(didActivate);
        throw;
    }
    if (didActivate) DeactivateTransaction(true);
}

// Raises an error while the cursor is open, so callers close first, as Disconnect and SQLChanging
// do.
void TIBCustomDataSet::InternalUnPrepare() {
    if (!internalPrepared_) return;
    CheckDatasetClosed();
    FieldDefs().Clear();
    internalPrepared_ = false;
}

// Runs a statement that is not a plain select. A procedure that returns columns may pass, and a
// cursor it leaves open is closed at once. If the transaction was started here, it is committed,
// so the effect lasts; otherwise the commit is left to the owner of the transaction.
void TIBCustomDataSet::InternalExecQuery() {
    bool didActivate = false;
    try {
        ActivateConnection();
        didActivate = ActivateTransaction();
        if (Trim(selectStmt_->SQL().Text()).empty()) IBError("Empty query");
        if (!internalPrepared_) InternalPrepare();
        if (selectStmt_->SQLType() == SQLSelect) IBError("use Open for a Select Statement");
        selectStmt_->ExecQuery();
        if (selectStmt_->Open()) selectStmt_->Close();
    } catch (...) {
        AbandonTransaction(didActivate);
        throw;
    }
    if (didActivate) DeactivateTransaction(true);
}

void TIBCustomDataSet::Disconnect() {
    Close();
    InternalUnPrepare();
}

void TIBCustomDataSet::SQLChanging(TObject*) {
    // A text that changes under an open dataset closes it whole, so the base
    // never shows a cursor that is gone.
    if (Active())
        Close();
    else if (cursorOpen_)
        InternalClose();
    if (internalPrepared_) InternalUnPrepare();
}

// Nothing is left to do after the change: SQLChanging has closed and unprepared the dataset before
// it.
void TIBCustomDataSet::SQLChanged(TObject*) {}

void TIBCustomDataSet::InternalBatchInput(TIBBatchInput& input) { selectStmt_->BatchInput(input); }

// Uses a statement of its own with the same text, so the dataset's cursor and position are not
// disturbed by the output.
void TIBCustomDataSet::InternalBatchOutput(TIBBatchOutput& output) {
    TIBSQL q;
    q.SetDatabase(Database());
    q.SetTransaction(Transaction());
    q.SetSQL(selectStmt_->SQL());
    q.BatchOutput(output);
}

// Runs the query again for the current master record by closing and opening. Controls stay
// disabled in between so that they do not show the empty state, and the scope exit enables them
// even if Open throws. Without an active master, or while a search key is being entered there, the
// detail keeps its rows.
void TIBCustomDataSet::RefreshParams() {
    DisableControls();
    TScopeExit enable([this] { EnableControls(); });
    TDataSource* src = DataSource();
    if (src && src->DataSet() && src->DataSet()->Active() && src->DataSet()->State() != dsSetKey) {
        Close();
        Open();
    }
}

// Copies the master's current values into the select parameters of the same name. A parameter
// without a matching master field keeps the value it had, and a null field clears its parameter.
// TIBDataSet::InternalOpen calls this before the query runs.
void TIBCustomDataSet::InternalSetParamsFromCursor() {
    if (Trim(selectStmt_->SQL().Text()).empty()) IBError("Empty query");
    if (!internalPrepared_) InternalPrepare();
    TDataSource* src = DataSource();
    if (!src || !src->DataSet()) return;
    TIBXSQLDA& params = selectStmt_->Params();
    if (params.Count() == 0) return;
    TDataSet* master = src->DataSet();
    for (int i = 0; i < params.Count(); ++i) {
        TIBXSQLVAR& p = params[i];
        TField* f = master->FindField(p.Name());
        if (!f) continue;
        if (f->IsNull()) {
            p.Clear();
            continue;
        }
        switch (f->DataType()) {
            case ftString:
            case ftFixedChar:
            case ftWideString:
                p.SetAsString(f->AsString());
                break;
            case ftBoolean:
            case ftSmallint:
            case ftWord:
                p.SetAsShort(static_cast<int16_t>(f->AsInteger()));
                break;
            case ftInteger:
                p.SetAsLong(f->AsInteger());
                break;
            case ftLargeint:
                p.SetAsInt64(f->AsLargeInt());
                break;
            case ftFloat:
            case ftCurrency:
                p.SetAsDouble(f->AsFloat());
                break;
            case ftBCD: {
                // Currency parameters are whole numbers of ten-thousandths, so 12.34 is passed as
                // 123400. The scaled value is taken straight from the field where possible; the
                // other path goes through a double and rounds.
                int64_t scaled;
                if (auto* b = dynamic_cast<TBCDField*>(f); b && b->GetScaled(scaled))
                    p.SetAsCurrency(scaled);
                else
                    p.SetAsCurrency(std::llround(f->AsCurrency() * 10000.0));
                break;
            }
            case ftDate:
                p.SetAsDate(f->AsDateTime());
                break;
            case ftTime:
                p.SetAsTime(f->AsDateTime());
                break;
            case ftDateTime:
                p.SetAsDateTime(f->AsDateTime());
                break;
            case ftBlob:
            case ftMemo: {
                std::unique_ptr<TStream> s = master->CreateBlobStream(f, bmRead);
                if (!s) IBError("Unsupported feature");
                p.LoadFromStream(*s);
                break;
            }
            default:
                IBError("Unsupported feature");
        }
    }
}

// ---------------------------------------------------------------------------
// Relays

void TIBCustomDataSet::RelayBeforeDatabaseDisconnect(TObject* sender) {
    if (Active()) Close();
    internalPrepared_ = false;
    if (BeforeDatabaseDisconnect) BeforeDatabaseDisconnect(sender);
}

// The cursor and the statement handles are released while the transaction is still there. Each
// statement has its own try, so one that fails does not keep the following ones from being
// released.
void TIBCustomDataSet::RelayBeforeTransactionEnd(TObject* sender) {
    if (Active()) Close();
    try {
        StatementsReleasing();
    } catch (...) {}
    for (TIBSQL* s : {selectStmt_.get(), deleteStmt_.get(), insertStmt_.get(), modifyStmt_.get(), refreshStmt_.get(),
                      printStmt_.get()}) {
        if (!s) continue;
        try {
            if (s->Open()) s->Close();
            s->FreeHandle();
        } catch (...) {
            // The transaction ends anyway; the statement prepares itself again.
        }
    }
    if (BeforeTransactionEnd) BeforeTransactionEnd(sender);
}

// ---------------------------------------------------------------------------
// Opening and closing

bool TIBCustomDataSet::IsSelectLike() {
    TIBSQLTypes t = selectStmt_->SQLType();
    return t == SQLSelect || (t == SQLExecProcedure && selectStmt_->FieldCount() > 0);
}

void TIBCustomDataSet::InternalOpen() {
    bool didActivate = false;
    try {
        // The transaction is activated before InternalPrepare, which would otherwise start one of
        // its own and lose the prepared state when ending it. After a successful open it stays
        // active, and InternalClose ends it by way of startedTransaction_.
        ActivateConnection();
        didActivate = ActivateTransaction();
        if (Trim(selectStmt_->SQL().Text()).empty()) IBError("Empty query");
        if (!internalPrepared_) InternalPrepare();
        if (IsSelectLike()) {
            if (DefaultFields()) CreateFields();
            BindFields(true);
            // No record is current yet: -1 stands before the first one, whose index is 0.
            currentRecordIndex_ = -1;
            selectStmt_->ExecQuery();
            cursorOpen_ = selectStmt_->Open();
            LayOutRecords();
        } else {
            selectStmt_->ExecQuery();
        }
    } catch (...) {
        // A failed open ends a transaction it started without committing.
        AbandonTransaction(didActivate, true);
        throw;
    }
}

// Computes the layout of a record buffer: header, one state per column, column data, calculated
// fields, then one stream pointer per blob field. The cache sizes follow from it. It reads the
// description of the current cursor, so it must run after ExecQuery and again at each open.
void TIBCustomDataSet::LayOutRecords() {
    int n = selectStmt_->FieldCount();
    columns_.assign(static_cast<size_t>(n), TColumnDesc{});
    XSQLDA* da = selectStmt_->Current().GetXSQLDA();
    int offset = static_cast<int>(sizeof(TRecordHeader) + static_cast<size_t>(n) * sizeof(TColumnState));
    for (int i = 0; i < n; ++i) {
        const XSQLVAR& v = da->sqlvar[i];
        TColumnDesc& d = columns_[static_cast<size_t>(i)];
        d.DataType = static_cast<int16_t>(v.sqltype & ~1);
        d.Scale = v.sqlscale;
        d.Nullable = (v.sqltype & 1) != 0;
        d.IsDBKey = selectStmt_->Current()[i].AliasName() == DBKeyName;
        int size;
        switch (d.DataType) {
            case SQL_TEXT:
            case SQL_VARYING:
                size = v.sqllen;
                break;
            case SQL_SHORT:
            case SQL_LONG:
                // Scaled numbers take 8 bytes as currency or double, unscaled ones 4 as int32.
                // GetFieldValueFromBuffer copies by the same rule, so the two must change
                // together.
                size = d.Scale == 0 ? 4 : 8;
                break;
            case SQL_INT64:
            case SQL_FLOAT:
            case SQL_DOUBLE:
            case SQL_D_FLOAT:
            case SQL_TIMESTAMP:
            case SQL_TYPE_DATE:
            case SQL_TYPE_TIME:
                size = 8;
                break;
            default:
                size = v.sqllen;
                break;
        }
        // The row key has its place in the record header, so its column takes no room among the
        // data.
        if (d.IsDBKey) size = 0;
        d.DataSize = static_cast<uint16_t>(std::max(size, 0));
        d.DataOffset = static_cast<uint32_t>(offset);
        offset += d.DataSize;
    }
    recordDataSize_ = offset;
    calcFieldsOffset_ = recordDataSize_;
    blobCacheOffset_ = calcFieldsOffset_ + CalcFieldsSize();
    recordBufferBytes_ = blobCacheOffset_ + BlobFieldCount() * static_cast<int>(sizeof(TIBBlobStream*));
    // A one-way dataset needs no more than two records in memory. Otherwise a chunk holds
    // bufferChunks_ records: 200 bytes each and 1000 records make 200000 bytes.
    chunkBytes_ = static_cast<int64_t>(recordBufferBytes_) * (uniDirectional_ ? 2 : bufferChunks_);
    cache_.Reset(chunkBytes_);
    if (cachedUpdates_)
        oldCache_.Reset(chunkBytes_);
    else
        oldCache_.Release();
    // The model is an empty record: zeroed bytes, the columns marked null, no record number and no
    // saved old version.
    modelRecord_.reset(new char[static_cast<size_t>(recordBufferBytes_)]());
    TRecordHeader* h = Hdr(modelRecord_.get());
    h->BookmarkFlag = bfCurrent;
    h->FieldCount = static_cast<uint16_t>(n);
    h->RecordNumber = -1;
    h->SavedOffset = NoSavedOffset;
    for (int i = 0; i < n; ++i) ColState(modelRecord_.get(), static_cast<size_t>(i))->IsNull = 1;
    oldRecordBuffer_.reset(AllocRecordBuffer());
}

// Carries the cleanup through even if ending the transaction or closing the statement fails. The
// first failure is remembered and thrown only after the state is reset, so the dataset does not
// stay half open.
void TIBCustomDataSet::InternalClose() {
    std::exception_ptr failure;
    if (startedTransaction_) {
        try {
            DeactivateTransaction(!destroying_);
        } catch (...) { failure = std::current_exception(); }
    }
    try {
        if (selectStmt_->Open()) selectStmt_->Close();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // Record buffers hold bare pointers to the streams owned by blobStreams_. Streams and cached
    // records therefore go together, with no record read in between.
    ClearBlobCache();
    modelRecord_.reset();
    oldRecordBuffer_.reset();
    currentRecordIndex_ = -1;
    cursorOpen_ = false;
    cachedRecordCount_ = 0;
    deletedRecordCount_ = 0;
    recordDataSize_ = 0;
    pendingUpdates_ = false;
    cache_.Release();
    oldCache_.Release();
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    if (Filtered() && GridFiltered) SetFiltered(false);
    if (failure) std::rethrow_exception(failure);
}

// Runs the query again without closing the dataset, so fields, record layout and parameter values
// stay. Setting End to 0 empties the caches but keeps their memory for the new rows.
void TIBCustomDataSet::ReQuery() {
    if (selectStmt_->Open()) selectStmt_->Close();
    ClearBlobCache();
    currentRecordIndex_ = -1;
    cachedRecordCount_ = 0;
    deletedRecordCount_ = 0;
    cache_.End = 0;
    oldCache_.End = 0;
    selectStmt_->ExecQuery();
    cursorOpen_ = selectStmt_->Open();
    First();
}

// ---------------------------------------------------------------------------
// Extensions

void TIBCustomDataSet::SetDicInterno(std::unique_ptr<TDicInternoBase> dictionary) {
    // Two unique_ptrs would hold the same object here, and the parameter would delete it on
    // return. Releasing it leaves the member as the sole owner.
    if (dictionary.get() == dicInterno_.get()) {
        dictionary.release();  // already ours
        return;
    }
    dicInterno_ = std::move(dictionary);
}

void TIBCustomDataSet::SaveParamValues() {
    if (!internalPrepared_) return;
    SavedParams.Clear();
    if (!selectStmt_->Prepared()) return;
    TIBXSQLDA& params = selectStmt_->Params();
    for (int i = 0; i < params.Count(); ++i) {
        TIBXSQLVAR& p = params[i];
        SavedParams.AddVar(p.Name(), p.IsNull() ? Variant::Null() : p.GetAsVariant());
    }
}

// Matches by name, not by position, because a changed statement can have more, fewer or reordered
// parameters. One that was not saved, or was saved as null, is cleared.
void TIBCustomDataSet::RestoreParamValues() {
    if (!internalPrepared_) return;
    TIBXSQLDA& params = selectStmt_->Params();
    for (int i = 0; i < params.Count(); ++i) {
        TIBXSQLVAR& p = params[i];
        int k = SavedParams.IndexOf(p.Name());
        Variant v = k >= 0 ? SavedParams.GetVar(k) : Variant::Null();
        if (k >= 0 && !v.IsNull())
            p.SetAsVariant(v);
        else
            p.Clear();
    }
}

// Writes two digits per byte, high half first, so the byte 0x3A gives "3A" and the key 16
// characters. A key of eight zero bytes counts as no key and gives an empty string.
std::string TIBCustomDataSet::DBKeyToHex(const uint8_t key[8]) {
    static const char digits[] = "0123456789ABCDEF";
    std::string r(16, '0');
    for (int i = 0; i < 8; ++i) {
        r[static_cast<size_t>(2 * i)] = digits[key[i] >> 4];
        r[static_cast<size_t>(2 * i + 1)] = digits[key[i] & 15];
    }
    return r == "0000000000000000" ? std::string() : r;
}

Variant TIBCustomDataSet::GetDBKeyHex() {
    TRecordBuffer b = GetActiveBuf();
    if (!b) return Variant(std::string());
    return Variant(DBKeyToHex(Hdr(b)->DBKey));
}

// Changes one part of the select through its parsed form and brings the dataset back to the state
// it was in, prepared or open, with its parameter values. Returns false if the changed statement
// could not be prepared. An error from the final Open goes to the caller.
bool TIBCustomDataSet::SetSQLModifier(int kind, const std::string& name, const std::string& value, bool replace) {
    if (!selectStmt_) return false;
    bool wasActive = Active();
    bool wasPrepared = internalPrepared_;
    if (wasPrepared) SaveParamValues();
    // A transaction the dataset started stays open over the reopen, so the
    // restored parameter values are not lost with a commit in between.
    bool keepStarted = startedTransaction_;
    // With the flag cleared, InternalClose leaves the transaction alone. The scope exit sets it
    // again after the reopen, so a later close still ends the transaction.
    startedTransaction_ = false;
    TScopeExit keep([this, keepStarted] {
        if (keepStarted && Transaction() && Transaction()->Active()) startedTransaction_ = true;
    });
    Close();
    TOrvParsedSQL* parsed = selectStmt_->GetParsedSQL();
    std::string oldValue;
    parsed->SetModifier(kind, name, value, replace, oldValue);
    bool result = false;
    try {
        SQLChanging(selectStmt_.get());
        // The handle still belongs to the old text; freeing it makes the next prepare use the
        // changed one.
        selectStmt_->FreeHandle();
        if (wasPrepared) {
            if (!internalPrepared_) InternalPrepare();
            RestoreParamValues();
        }
        result = true;
    } catch (...) {
        std::string ignored;
        parsed->SetModifier(kind, name, oldValue, false, ignored);
        try {
            selectStmt_->FreeHandle();
        } catch (...) {}
        if (wasPrepared) {
            if (!internalPrepared_) InternalPrepare();
            RestoreParamValues();
        }
    }
    if (wasActive) Open();
    return result;
}

// Reads a column from a given record buffer, which need not be the active one. With a field, the
// column argument is ignored and looked up instead. An unknown column gives an empty Variant, a
// null value gives Variant::Null, so callers can tell the two apart.
Variant TIBCustomDataSet::GetFieldValueFromBuffer(TRecordBuffer buffer, TField* field, int column) {
    if (field) {
        if (field->FieldNo() < 0) {
            column = -1;
        } else {
            size_t fn = static_cast<size_t>(field->FieldNo());
            // The map holds column positions counted from 1, with 0 for none. An entry of 2 means
            // column index 1, and 0 becomes -1, which the check below turns into an empty result.
            column = fn < fieldPositionMap_.size() ? fieldPositionMap_[fn] - 1 : -1;
        }
    }
    if (column < 0 || column >= static_cast<int>(columns_.size())) return Variant();
    const TColumnDesc& d = columns_[static_cast<size_t>(column)];
    const TColumnState* st = ColState(buffer, static_cast<size_t>(column));
    if (st->IsNull) return Variant::Null();
    // Data offsets are plain sums of column sizes without padding: after a 5-byte text at offset
    // 100 the next column begins at 105. Numbers are therefore copied out with memcpy, not read
    // through a cast pointer.
    const char* data = buffer + d.DataOffset;
    switch (d.DataType) {
        case SQL_TEXT:
        case SQL_VARYING:
            return Variant(base_->ConvertToSys(std::string_view(data, st->DataLength)));
        case SQL_FLOAT:
        case SQL_DOUBLE:
        case SQL_D_FLOAT: {
            double x;
            std::memcpy(&x, data, 8);
            return Variant(x);
        }
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
            if (d.Scale == 0) {
                if (d.DataType == SQL_INT64) {
                    int64_t v;
                    std::memcpy(&v, data, 8);
                    return Variant(v);
                }
                int32_t v;
                std::memcpy(&v, data, 4);
                return Variant(v);
            }
            if (d.Scale < -4) {
                double x;
                std::memcpy(&x, data, 8);
                return Variant(x);
            }
            // Scales from -1 to -4 are held as currency in ten-thousandths, whatever the column's
            // own scale: 1.5 is held as 15000.
            int64_t c;
            std::memcpy(&c, data, 8);
            return Variant::FromCurrencyScaled(c);
        }
        case SQL_TIMESTAMP: {
            double ms;
            std::memcpy(&ms, data, 8);
            return Variant::FromDate(MSecsToDateTime(ms));
        }
        case SQL_TYPE_DATE: {
            int32_t day;
            std::memcpy(&day, data, 4);
            return Variant::FromDate(static_cast<double>(day - DateDelta));
        }
        case SQL_TYPE_TIME: {
            // The time is kept in milliseconds since midnight and becomes a fraction of a day, so
            // noon gives 0.5.
            int32_t ms;
            std::memcpy(&ms, data, 4);
            return Variant::FromDate(ms / MSecsPerDay);
        }
        case SQL_BLOB: {
            // A caller that passed only a column number has no blob index, so the field bound to
            // that column is searched for first.
            TField* f = field;
            if (!f) {
                for (const auto& cand : Fields()) {
                    size_t fn = cand->FieldNo() > 0 ? static_cast<size_t>(cand->FieldNo()) : 0;
                    if (fn > 0 && fn < fieldPositionMap_.size() && fieldPositionMap_[fn] - 1 == column) {
                        f = cand.get();
                        break;
                    }
                }
            }
            if (!f || !f->IsBlob() || f->BlobIndex() < 0 || f->BlobIndex() >= BlobFieldCount()) return Variant();
            TIBBlobStream* slot = GetBlobSlot(buffer, f->BlobIndex());
            // The first access creates the stream, and later ones find it in the record's slot.
            // blobStreams_ owns it, and the slot is a bare pointer. The record is written back to
            // the cache so that the pointer is also there when the record is read again; otherwise
            // another stream would be made each time.
            if (!slot) {
                auto s = std::make_unique<TIBBlobStream>();
                s->SetMode(bmReadWrite);
                s->SetDatabase(Database());
                s->SetTransaction(Transaction());
                ISC_QUAD id;
                std::memcpy(&id, data, sizeof id);
                s->SetBlobID(id);
                if (cachedUpdates_) s->Seek(0, soBeginning);
                slot = s.get();
                SetBlobSlot(buffer, f->BlobIndex(), slot);
                blobStreams_.push_back(std::move(s));
                WriteRecordCache(Hdr(buffer)->RecordNumber, buffer);
            }
            // The wrapper rewinds the shared stream, so the whole value is read even if someone
            // had already read part of it.
            TIBDSBlobStream reader(f, slot, bmRead);
            std::string content = reader.ReadRemaining();
            // Memo text is converted to UTF-8 if its code page calls for it; other blobs come back
            // as raw bytes.
            if (dynamic_cast<TMemoField*>(f)) {
                uint16_t cp = f->CodePage();
                if (cp != CP_NONE && cp != CP_UTF8 && cp != 65535) content = CodePageToUtf8(content, cp);
            }
            return Variant(content);
        }
        default:
            return Variant();
    }
}

// Finds the nearest visible record before the current one and reads the field from it, or gives an
// empty Variant if there is none. It works on a temporary buffer, so neither the active record nor
// the position changes.
Variant TIBCustomDataSet::GetPriorRecordValue(TField* field) {
    Variant result;
    int index = -1;
    if (State() == dsInsert) {
        if (insertRecIndex_ > 0 && insertRecIndex_ < cachedRecordCount_) {
            if (IsEmpty())
                index = insertRecIndex_ - 1;
            else if (GetBookmarkFlag(ActiveBuffer()) == bfEOF)
                index = insertRecIndex_;
            else
                index = insertRecIndex_ - 1;
        }
    } else {
        // Record numbers count from 1 and cache indexes from 0: record 5 has index 4, so its
        // predecessor is 5 - 2 = 3. The first record gives -1 and thus no result.
        index = GetRecNo() - 2;
    }
    if (index < 0) return result;
    TTempBuffer temp(static_cast<size_t>(recordBufferBytes_));
    ReadRecordCache(index, temp.get(), false);
    while (!IsVisible(temp.get())) {
        if (--index < 0) return result;
        ReadRecordCache(index, temp.get(), false);
    }
    return GetFieldValueFromBuffer(temp.get(), field, -1);
}

namespace {
// Wraps a string list as a TObject, so that it can hang on its name in namedLists_ and be freed
// with the entry.
class TNamedList : public TObject {
public:
    const char* ClassName() const noexcept override { return "TNamedList"; }
    TStringList List;
};
}  // namespace

bool TIBCustomDataSet::AddNamedList(const std::string& name) {
    int i;
    if (namedLists_.Find(name, i)) return false;
    namedLists_.AddObject(name, std::make_shared<TNamedList>());
    return true;
}

// The list stays the dataset's property, and the pointer is valid until ClearNamedLists or the
// destruction of the dataset. An unknown name gives null.
TStringList* TIBCustomDataSet::NamedList(const std::string& name) const {
    int i;
    if (!namedLists_.Find(name, i)) return nullptr;
    auto* l = namedLists_.ObjectAs<TNamedList>(i);
    return l ? &l->List : nullptr;
}

void TIBCustomDataSet::ClearNamedLists() { namedLists_.Clear(); }

// ---------------------------------------------------------------------------
// TIBDataSet

TIBDataSet::TIBDataSet(TComponent* owner) : TIBCustomDataSet(owner) {}

TIBDataSet::~TIBDataSet() = default;

namespace {
TStringList LinesOf(std::string_view text) {
    TStringList l;
    l.SetText(text);
    return l;
}
}  // namespace

void TIBDataSet::SetSelectSQLText(std::string_view text) { SetSelectSQL(LinesOf(text)); }
void TIBDataSet::SetInsertSQLText(std::string_view text) { SetInsertSQL(LinesOf(text)); }
void TIBDataSet::SetModifySQLText(std::string_view text) { SetModifySQL(LinesOf(text)); }
void TIBDataSet::SetDeleteSQLText(std::string_view text) { SetDeleteSQL(LinesOf(text)); }
void TIBDataSet::SetRefreshSQLText(std::string_view text) { SetRefreshSQL(LinesOf(text)); }

void TIBDataSet::InternalOpen() {
    ActivateConnection();
    // Started here, before the parameters are filled, because filling them may prepare the
    // statement. The inherited InternalOpen then finds the transaction active and does not count
    // it as its own, so a failure has to be handled in this method as well.
    bool didActivate = ActivateTransaction();
    try {
        InternalSetParamsFromCursor();
        TIBCustomDataSet::InternalOpen();
    } catch (...) {
        // A failed open ends a transaction it started without committing.
        AbandonTransaction(didActivate, true);
        throw;
    }
}

// Changing the filter state of an active dataset opens it again, so the rows are read anew under
// the new setting. Setting the same state passes through without a reopen.
void TIBDataSet::SetFiltered(bool value) {
    if (value == Filtered()) {
        TIBCustomDataSet::SetFiltered(value);
        return;
    }
    TIBCustomDataSet::SetFiltered(value);
    if (Active()) {
        Close();
        Open();
    }
}
