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
#include "fbclient/orvdicbase.h"
#include "fbclient/orvsqlparser.h"
#include "fbclient/transactionscope.h"

namespace {

// Header of every record buffer.
struct TRecordHeader {
    uint8_t BookmarkFlag;
    uint8_t CachedUpdateStatus;
    uint8_t UpdateStatus;
    uint8_t Reserved;
    uint16_t FieldCount;
    uint16_t Reserved2;
    int32_t RecordNumber;
    uint32_t SavedOffset;
    uint8_t DBKey[8];
};
static_assert(sizeof(TRecordHeader) == 24);

// What varies per record for one column.
struct TColumnState {
    uint8_t IsNull;
    uint8_t Reserved;
    uint16_t DataLength;
};
static_assert(sizeof(TColumnState) == 4);

constexpr uint32_t NoSavedOffset = 0xFFFFFFFFu;
const char* const DBKeyName = "IBX_INTERNAL_DBKEY";
// Days from 0001-01-01 (day 1) to the Firebird date origin 1858-11-17 (day 0).
constexpr int32_t FirebirdDateOffset = 678576;

inline TRecordHeader* Hdr(TRecordBuffer b) { return reinterpret_cast<TRecordHeader*>(b); }
inline const TRecordHeader* Hdr(const char* b) { return reinterpret_cast<const TRecordHeader*>(b); }
inline TColumnState* ColState(TRecordBuffer b, size_t j) {
    return reinterpret_cast<TColumnState*>(b + sizeof(TRecordHeader) + j * sizeof(TColumnState));
}

int64_t Pow10(int n) {
    int64_t r = 1;
    while (n-- > 0) r *= 10;
    return r;
}

bool IsText(int t) { return t == SQL_TEXT || t == SQL_VARYING; }

// A record buffer of the dataset's size freed on every path.
struct TTempBuffer {
    std::unique_ptr<char[]> p;
    explicit TTempBuffer(size_t n) : p(new char[n]()) {}
    char* get() { return p.get(); }
};

}  // namespace

bool IsSQLIdentifier(std::string_view s) {
    if (s.empty()) return false;
    if (s.front() == '"') {
        if (s.size() < 3 || s.back() != '"') return false;
        for (size_t i = 1; i + 1 < s.size(); ++i) {
            if (s[i] == '"') {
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

TFieldType FieldTypeOfColumn(int sqlType, int scale, int subType, int& size, int& precision) {
    size = 0;
    precision = 0;
    switch (sqlType & ~1) {
        case SQL_VARYING:
        case SQL_TEXT:
            return ftString;
        case SQL_DOUBLE:
        case SQL_FLOAT:
            return ftFloat;
        case SQL_LONG:
            if (scale == 0) return ftInteger;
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
    blobStream_->Seek(0, soBeginning);
    if (mode == bmWrite) blobStream_->SetSize(0);
}

int64_t TIBDSBlobStream::Read(void* buffer, int64_t count) { return blobStream_->Read(buffer, count); }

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

void TIBDataLink::ActiveChanged() {
    if (dataSet_ && dataSet_->Active()) dataSet_->RefreshParams();
}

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

void TIBGenerator::SetIncrement(int32_t value) {
    if (value < 0) throw Exception("A Generator Increment cannot be negative");
    increment_ = value;
}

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
    TScopeExit close([&q] {
        if (q.Open()) q.Close();
    });
    q.Prepare();
    q.ExecQuery();
    return q.FieldByName("ID").GetAsInt64();
}

void TIBGenerator::Apply() {
    if (Generator.empty() || Field.empty()) return;
    TField* f = owner_->FieldByName(Field);
    if (f->IsNull()) f->SetAsLargeInt(GetNextValue(owner_->Database(), owner_->Transaction()));
}

// ---------------------------------------------------------------------------
// The record cache

void TIBCustomDataSet::TRecordCache::Reset(int64_t chunkBytes) {
    Release();
    chunkBytes_ = chunkBytes;
    if (chunkBytes_ > 0) chunks_.push_back(std::make_unique<char[]>(static_cast<size_t>(chunkBytes_)));
}

void TIBCustomDataSet::TRecordCache::Release() {
    chunks_.clear();
    chunkBytes_ = 0;
    End = 0;
}

char* TIBCustomDataSet::TRecordCache::At(int64_t position) {
    return chunks_[static_cast<size_t>(position / chunkBytes_)].get() + position % chunkBytes_;
}

void TIBCustomDataSet::TRecordCache::EnsureBeyond(int64_t position) {
    if (chunkBytes_ <= 0) IBError("The record cache is not allocated");
    while (position >= Size()) chunks_.push_back(std::make_unique<char[]>(static_cast<size_t>(chunkBytes_)));
}

// ---------------------------------------------------------------------------
// TIBCustomDataSet: construction

TIBCustomDataSet::TIBCustomDataSet(TComponent* owner) : TDataSet(owner) {
    CheckFbClientLoaded();
    clientLibraryChecked_ = true;
    base_ = std::make_unique<TIBBase>(this);
    base_->OwnerIsDataSet = true;
    base_->OwnerSetDatabase = [this](TIBDatabase* db) { SetDatabase(db); };
    generatorField_ = std::make_unique<TIBGenerator>(this);
    masterDataLink_ = std::make_unique<TIBDataLink>(this);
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
    if (auto* db = dynamic_cast<TIBDatabase*>(owner))
        SetDatabase(db);
    else if (auto* tr = dynamic_cast<TIBTransaction*>(owner))
        SetTransaction(tr);
    namedLists_.SetSorted(true);
    namedLists_.SetDuplicates(dupIgnore);
    namedLists_.SetCaseSensitive(false);
}

TIBCustomDataSet::~TIBCustomDataSet() {
    destroying_ = true;
    try {
        if (Active()) Close();
    } catch (...) {}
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

void TIBCustomDataSet::SetCachedUpdates(bool value) {
    if (cachedUpdates_ && !value) CancelUpdates();
    if (!cachedUpdates_ && value && cursorOpen_) IBError("Dataset open");
    cachedUpdates_ = value;
}

void TIBCustomDataSet::SetUniDirectional(bool value) {
    if (cursorOpen_) IBError("Dataset open");
    uniDirectional_ = value;
}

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

TIBXSQLDA& TIBCustomDataSet::GetParams() {
    if (!internalPrepared_) InternalPrepare();
    return selectStmt_->Params();
}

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
    if (!Transaction()->Active()) {
        Transaction()->StartTransaction();
        startedTransaction_ = true;
        return true;
    }
    return false;
}

void TIBCustomDataSet::AbandonTransaction(bool didActivate, bool onlyWhileStarted) noexcept {
    if (!didActivate || (onlyWhileStarted && !startedTransaction_)) return;
    try {
        DeactivateTransaction(false);
    } catch (...) {}
}

void TIBCustomDataSet::DeactivateTransaction(bool commit) {
    TIBTransaction* tr = Transaction();
    if (!tr) IBError("Transaction not assigned");
    for (int i = 0; i < tr->SQLObjectSlots(); ++i) {
        TIBBase* obj = tr->SQLObjects(i);
        if (!obj) continue;
        if (auto* ds = dynamic_cast<TDataSet*>(obj->Owner()); ds && ds->Active()) {
            startedTransaction_ = false;
            return;
        }
    }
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

void TIBCustomDataSet::InternalUnPrepare() {
    if (!internalPrepared_) return;
    CheckDatasetClosed();
    FieldDefs().Clear();
    internalPrepared_ = false;
}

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

void TIBCustomDataSet::SQLChanged(TObject*) {}

void TIBCustomDataSet::InternalBatchInput(TIBBatchInput& input) { selectStmt_->BatchInput(input); }

void TIBCustomDataSet::InternalBatchOutput(TIBBatchOutput& output) {
    TIBSQL q;
    q.SetDatabase(Database());
    q.SetTransaction(Transaction());
    q.SetSQL(selectStmt_->SQL());
    q.BatchOutput(output);
}

void TIBCustomDataSet::RefreshParams() {
    DisableControls();
    TScopeExit enable([this] { EnableControls(); });
    TDataSource* src = DataSource();
    if (src && src->DataSet() && src->DataSet()->Active() && src->DataSet()->State() != dsSetKey) {
        Close();
        Open();
    }
}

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
        ActivateConnection();
        didActivate = ActivateTransaction();
        if (Trim(selectStmt_->SQL().Text()).empty()) IBError("Empty query");
        if (!internalPrepared_) InternalPrepare();
        if (IsSelectLike()) {
            if (DefaultFields()) CreateFields();
            BindFields(true);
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
        if (d.IsDBKey) size = 0;
        d.DataSize = static_cast<uint16_t>(std::max(size, 0));
        d.DataOffset = static_cast<uint32_t>(offset);
        offset += d.DataSize;
    }
    recordDataSize_ = offset;
    calcFieldsOffset_ = recordDataSize_;
    blobCacheOffset_ = calcFieldsOffset_ + CalcFieldsSize();
    recordBufferBytes_ = blobCacheOffset_ + BlobFieldCount() * static_cast<int>(sizeof(TIBBlobStream*));
    chunkBytes_ = static_cast<int64_t>(recordBufferBytes_) * (uniDirectional_ ? 2 : bufferChunks_);
    cache_.Reset(chunkBytes_);
    if (cachedUpdates_)
        oldCache_.Reset(chunkBytes_);
    else
        oldCache_.Release();
    modelRecord_.reset(new char[static_cast<size_t>(recordBufferBytes_)]());
    TRecordHeader* h = Hdr(modelRecord_.get());
    h->BookmarkFlag = bfCurrent;
    h->FieldCount = static_cast<uint16_t>(n);
    h->RecordNumber = -1;
    h->SavedOffset = NoSavedOffset;
    for (int i = 0; i < n; ++i) ColState(modelRecord_.get(), static_cast<size_t>(i))->IsNull = 1;
    oldRecordBuffer_.reset(AllocRecordBuffer());
}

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
// Record buffers and the cache

TRecordBuffer TIBCustomDataSet::AllocRecordBuffer() {
    size_t n = static_cast<size_t>(std::max<int>(recordBufferBytes_, sizeof(TRecordHeader)));
    char* b = new char[n]();
    if (modelRecord_) std::memcpy(b, modelRecord_.get(), static_cast<size_t>(recordBufferBytes_));
    return b;
}

void TIBCustomDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
    delete[] buffer;
    buffer = nullptr;
}

void TIBCustomDataSet::CopyRecordBuffer(TRecordBuffer source, TRecordBuffer dest) const {
    std::memcpy(dest, source, static_cast<size_t>(recordBufferBytes_));
}

void TIBCustomDataSet::InternalInitRecord(TRecordBuffer buffer) {
    if (modelRecord_) CopyRecordBuffer(modelRecord_.get(), buffer);
}

void TIBCustomDataSet::InitRecord(TRecordBuffer buffer) {
    TDataSet::InitRecord(buffer);
    TRecordHeader* h = Hdr(buffer);
    h->UpdateStatus = usInserted;
    h->BookmarkFlag = bfInserted;
    h->RecordNumber = -1;
}

TIBBlobStream* TIBCustomDataSet::GetBlobSlot(TRecordBuffer buffer, int blobIndex) const {
    TIBBlobStream* s;
    std::memcpy(&s, buffer + blobCacheOffset_ + static_cast<size_t>(blobIndex) * sizeof(TIBBlobStream*), sizeof s);
    return s;
}

void TIBCustomDataSet::SetBlobSlot(TRecordBuffer buffer, int blobIndex, TIBBlobStream* stream) const {
    std::memcpy(buffer + blobCacheOffset_ + static_cast<size_t>(blobIndex) * sizeof(TIBBlobStream*), &stream,
                sizeof stream);
}

void TIBCustomDataSet::ClearBlobSlots(TRecordBuffer buffer) const {
    if (BlobFieldCount() > 0)
        std::memset(buffer + blobCacheOffset_, 0, static_cast<size_t>(BlobFieldCount()) * sizeof(TIBBlobStream*));
}

void TIBCustomDataSet::ClearCalcFields(TRecordBuffer buffer) {
    if (CalcFieldsSize() > 0) std::memset(buffer + calcFieldsOffset_, 0, static_cast<size_t>(CalcFieldsSize()));
}

void TIBCustomDataSet::ClearBlobCache() { blobStreams_.clear(); }

void TIBCustomDataSet::WriteRecordCache(int recordNumber, TRecordBuffer buffer) {
    if (recordNumber < 0) return;
    int64_t slot = uniDirectional_ ? recordNumber % 2 : recordNumber;
    int64_t pos = slot * recordBufferBytes_;
    cache_.EnsureBeyond(pos);
    std::memcpy(cache_.At(pos), buffer, static_cast<size_t>(recordBufferBytes_));
    pos += recordBufferBytes_;
    cache_.EnsureBeyond(pos);
    if (pos > cache_.End) cache_.End = pos;
}

void TIBCustomDataSet::ReadRecordCache(int recordNumber, TRecordBuffer buffer, bool readOldBuffer) {
    if (recordNumber < 0) {
        CopyRecordBuffer(modelRecord_.get(), buffer);
        return;
    }
    int64_t slot = recordNumber;
    if (uniDirectional_) {
        // Only the last two records are held: an older one would be another's.
        if (recordNumber < cachedRecordCount_ - 2)
            IBError(fmt::format("Record {} is no longer held by the uni-directional dataset", recordNumber + 1));
        slot = recordNumber % 2;
    }
    int64_t pos = slot * recordBufferBytes_;
    cache_.EnsureBeyond(pos);
    std::memcpy(buffer, cache_.At(pos), static_cast<size_t>(recordBufferBytes_));
    cache_.EnsureBeyond(pos + recordBufferBytes_);
    if (!readOldBuffer) return;
    uint32_t saved = Hdr(buffer)->SavedOffset;
    if (cachedUpdates_ && saved != NoSavedOffset) {
        std::memcpy(buffer, oldCache_.At(saved), static_cast<size_t>(recordBufferBytes_));
    } else if (oldRecordBuffer_ && Hdr(oldRecordBuffer_.get())->RecordNumber == recordNumber) {
        CopyRecordBuffer(oldRecordBuffer_.get(), buffer);
    }
}

void TIBCustomDataSet::StoreColumn(const TColumnDesc& d, char* stateBytes, char* data, const XSQLVAR& v,
                                   bool sameShape) {
    auto* st = reinterpret_cast<TColumnState*>(stateBytes);
    bool isNull = (v.sqltype & 1) && v.sqlind && *v.sqlind == -1;
    st->IsNull = isNull ? 1 : 0;
    if (isNull) {
        st->DataLength = 0;
        return;
    }
    int vt = v.sqltype & ~1;
    if (!sameShape) {
        // A column of another statement (the refresh) of another shape: by value.
        sameShape =
            vt == d.DataType && v.sqlscale == d.Scale &&
            (IsText(vt) ? v.sqllen <= d.DataSize : (vt != SQL_BLOB && vt != SQL_ARRAY) || v.sqllen == d.DataSize);
        if (!sameShape && !(IsText(vt) && IsText(d.DataType))) {
            st->IsNull = 1;
            IBError(fmt::format("Column of type {} cannot be read into a column of type {}", vt, d.DataType));
        }
    }
    const char* src = v.sqldata;
    switch (vt) {
        case SQL_TEXT: {
            uint16_t n = static_cast<uint16_t>(std::min<int>(v.sqllen, d.DataSize));
            std::memcpy(data, src, n);
            st->DataLength = n;
            break;
        }
        case SQL_VARYING: {
            uint16_t len =
                static_cast<uint16_t>(static_cast<unsigned char>(src[0]) | (static_cast<unsigned char>(src[1]) << 8));
            if (len > d.DataSize) len = d.DataSize;
            if (len) std::memcpy(data, src + 2, len);
            st->DataLength = len;
            break;
        }
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
            int64_t value;
            if (vt == SQL_SHORT) {
                int16_t s;
                std::memcpy(&s, src, 2);
                value = s;
            } else if (vt == SQL_LONG) {
                int32_t l;
                std::memcpy(&l, src, 4);
                value = l;
            } else {
                std::memcpy(&value, src, 8);
            }
            if (d.Scale == 0) {
                if (vt == SQL_INT64) {
                    std::memcpy(data, &value, 8);
                } else {
                    auto i = static_cast<int32_t>(value);
                    std::memcpy(data, &i, 4);
                }
            } else if (d.Scale >= -4) {
                int64_t factor = Pow10(4 + d.Scale);
                int64_t scaled;
                if (__builtin_mul_overflow(value, factor, &scaled))
                    IBError(fmt::format("Value {} with {} decimals is out of the range of the currency form", value,
                                        -d.Scale));
                std::memcpy(data, &scaled, 8);
            } else {
                double x = static_cast<double>(value) / static_cast<double>(Pow10(-d.Scale));
                std::memcpy(data, &x, 8);
            }
            break;
        }
        case SQL_FLOAT: {
            float f;
            std::memcpy(&f, src, 4);
            double x = f;
            std::memcpy(data, &x, 8);
            break;
        }
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
            std::memcpy(data, src, 8);
            break;
        case SQL_TIMESTAMP: {
            ISC_TIMESTAMP ts;
            std::memcpy(&ts, src, sizeof ts);
            double ms = (static_cast<double>(ts.timestamp_date) + FirebirdDateOffset) * MSecsPerDay +
                        static_cast<double>(ts.timestamp_time / 10);
            std::memcpy(data, &ms, 8);
            break;
        }
        case SQL_TYPE_DATE: {
            ISC_DATE dt;
            std::memcpy(&dt, src, sizeof dt);
            int32_t day = dt + FirebirdDateOffset;
            std::memcpy(data, &day, 4);
            break;
        }
        case SQL_TYPE_TIME: {
            ISC_TIME t;
            std::memcpy(&t, src, sizeof t);
            int32_t ms = static_cast<int32_t>(t / 10);
            std::memcpy(data, &ms, 4);
            break;
        }
        default:
            std::memcpy(data, src, std::min<size_t>(static_cast<size_t>(std::max<short>(v.sqllen, 0)), d.DataSize));
    }
}

void TIBCustomDataSet::FetchCurrentRecordToBuffer(TIBSQL& statement, int recordNumber, TRecordBuffer buffer) {
    if (recordNumber >= 0) ClearBlobSlots(buffer);
    TRecordHeader* h = Hdr(buffer);
    h->BookmarkFlag = bfCurrent;
    h->FieldCount = static_cast<uint16_t>(columns_.size());
    h->RecordNumber = recordNumber;
    h->UpdateStatus = usUnmodified;
    h->CachedUpdateStatus = cusUnmodified;
    h->SavedOffset = NoSavedOffset;
    TIBXSQLDA& row = statement.Current();
    XSQLDA* da = row.GetXSQLDA();
    bool isSelect = &statement == selectStmt_.get();
    int n = statement.FieldCount();
    size_t matched = 0;
    for (int i = 0; i < n; ++i) {
        int j;
        if (isSelect) {
            j = i;
        } else {
            if (matched >= columns_.size()) break;
            j = selectStmt_->GetFieldIndex(row[i].Name());
            if (j < 0) continue;
            ++matched;
        }
        const TColumnDesc& d = columns_[static_cast<size_t>(j)];
        const XSQLVAR& v = da->sqlvar[i];
        if (d.IsDBKey) {
            if (v.sqllen <= 8) {
                std::memset(h->DBKey, 0, 8);
                bool isNull = (v.sqltype & 1) && v.sqlind && *v.sqlind == -1;
                if (!isNull && v.sqllen > 0) std::memcpy(h->DBKey, v.sqldata, static_cast<size_t>(v.sqllen));
            }
            continue;
        }
        StoreColumn(d, reinterpret_cast<char*>(ColState(buffer, static_cast<size_t>(j))), buffer + d.DataOffset, v,
                    isSelect);
    }
    WriteRecordCache(recordNumber, buffer);
}

// ---------------------------------------------------------------------------
// Record retrieval

bool TIBCustomDataSet::IsVisible(TRecordBuffer buffer) const {
    if (State() == dsOldValue) return true;
    const TRecordHeader* h = Hdr(buffer);
    return (updateRecordTypes_ & (1u << h->CachedUpdateStatus)) != 0 &&
           !(h->CachedUpdateStatus == cusUnmodified && h->UpdateStatus == usDeleted);
}

TGetResult TIBCustomDataSet::AdjustCurrentRecord(TRecordBuffer buffer, TGetMode mode) {
    while (!IsVisible(buffer)) {
        if (mode == gmPrior) {
            --currentRecordIndex_;
            if (currentRecordIndex_ < 0) {
                currentRecordIndex_ = -1;
                return grBOF;
            }
            ReadRecordCache(currentRecordIndex_, buffer, false);
        } else {
            ++currentRecordIndex_;
            if (currentRecordIndex_ >= cachedRecordCount_) {
                currentRecordIndex_ = cachedRecordCount_;
                if (!selectStmt_->Eof() && selectStmt_->Next()) {
                    FetchCurrentRecordToBuffer(*selectStmt_, currentRecordIndex_, buffer);
                    ++cachedRecordCount_;
                } else {
                    return grEOF;
                }
            } else {
                ReadRecordCache(currentRecordIndex_, buffer, false);
            }
        }
    }
    return grOK;
}

TGetResult TIBCustomDataSet::InternalGetRecord(TRecordBuffer buffer, TGetMode mode, bool) {
    if (!modelRecord_) {
        Hdr(buffer)->BookmarkFlag = bfEOF;
        return grEOF;
    }
    TGetResult result = grOK;
    switch (mode) {
        case gmCurrent:
            if (currentRecordIndex_ < 0) {
                result = grBOF;
            } else if (currentRecordIndex_ < cachedRecordCount_) {
                ReadRecordCache(currentRecordIndex_, buffer, false);
            } else {
                // Rows up to the cursor's index are fetched; none beyond it.
                while (currentRecordIndex_ >= cachedRecordCount_ && !selectStmt_->Eof() && selectStmt_->Next()) {
                    FetchCurrentRecordToBuffer(*selectStmt_, cachedRecordCount_, buffer);
                    ++cachedRecordCount_;
                }
                currentRecordIndex_ = cachedRecordCount_ - 1;
                if (currentRecordIndex_ >= 0)
                    ReadRecordCache(currentRecordIndex_, buffer, false);
                else
                    result = grEOF;
            }
            break;
        case gmNext:
            if (currentRecordIndex_ >= cachedRecordCount_) {
                result = grEOF;
            } else if (currentRecordIndex_ == cachedRecordCount_ - 1) {
                if (!selectStmt_->Eof()) {
                    selectStmt_->Next();
                    ++currentRecordIndex_;
                }
                if (selectStmt_->Eof()) {
                    result = grEOF;
                } else {
                    ++cachedRecordCount_;
                    FetchCurrentRecordToBuffer(*selectStmt_, currentRecordIndex_, buffer);
                }
            } else {
                ++currentRecordIndex_;
                ReadRecordCache(currentRecordIndex_, buffer, false);
            }
            break;
        case gmPrior:
            if (currentRecordIndex_ == 0) {
                currentRecordIndex_ = -1;
                result = grBOF;
            } else if (currentRecordIndex_ > 0 && currentRecordIndex_ <= cachedRecordCount_) {
                --currentRecordIndex_;
                ReadRecordCache(currentRecordIndex_, buffer, false);
            } else if (currentRecordIndex_ == -1) {
                result = grBOF;
            } else {
                result = grError;
            }
            break;
    }
    if (result == grOK) result = AdjustCurrentRecord(buffer, mode);
    if (result == grOK) {
        Hdr(buffer)->BookmarkFlag = bfCurrent;
        GetCalcFields(buffer);
    } else {
        CopyRecordBuffer(modelRecord_.get(), buffer);
        Hdr(buffer)->BookmarkFlag = result == grBOF ? bfBOF : bfEOF;
    }
    return result;
}

TGetResult TIBCustomDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
    if (!Filtered() || !OnFilterRecord) return InternalGetRecord(buffer, mode, doCheck);
    TDataSetState saved = SetTempState(dsFilter);
    TScopeExit restore([this, saved] {
        RestoreState(saved);
        filterBuffer_ = nullptr;
    });
    TGetResult result;
    bool accept;
    do {
        result = InternalGetRecord(buffer, mode, doCheck);
        if (result != grOK) break;
        filterBuffer_ = buffer;
        accept = true;
        // A handler that fails reports its failure: no record is taken on trust.
        OnFilterRecord(this, accept);
        if (!accept && mode == gmCurrent) mode = gmPrior;
    } while (!accept);
    return result;
}

void TIBCustomDataSet::InternalFirst() { currentRecordIndex_ = -1; }

void TIBCustomDataSet::InternalLast() {
    if (selectStmt_->Eof()) {
        currentRecordIndex_ = cachedRecordCount_;
        return;
    }
    TTempBuffer temp(static_cast<size_t>(recordBufferBytes_));
    CopyRecordBuffer(modelRecord_.get(), temp.get());
    while (selectStmt_->Next()) {
        FetchCurrentRecordToBuffer(*selectStmt_, cachedRecordCount_, temp.get());
        ++cachedRecordCount_;
    }
    currentRecordIndex_ = cachedRecordCount_;
}

void TIBCustomDataSet::GetBookmarkData(TRecordBuffer buffer, void* data) const {
    std::memcpy(data, &Hdr(buffer)->RecordNumber, 4);
}

void TIBCustomDataSet::SetBookmarkData(TRecordBuffer buffer, const void* data) {
    std::memcpy(&Hdr(buffer)->RecordNumber, data, 4);
}

TBookmarkFlag TIBCustomDataSet::GetBookmarkFlag(TRecordBuffer buffer) const {
    return static_cast<TBookmarkFlag>(Hdr(buffer)->BookmarkFlag);
}

void TIBCustomDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
    Hdr(buffer)->BookmarkFlag = static_cast<uint8_t>(flag);
}

void TIBCustomDataSet::InternalGotoBookmark(const void* bookmark) { std::memcpy(&currentRecordIndex_, bookmark, 4); }

void TIBCustomDataSet::InternalSetToRecord(TRecordBuffer buffer) { currentRecordIndex_ = Hdr(buffer)->RecordNumber; }

bool TIBCustomDataSet::BookmarkValid(const TBookmark& bookmark) const {
    if (bookmark.size() != 4) return false;
    int32_t n;
    std::memcpy(&n, bookmark.data(), 4);
    return n >= 0 && n < cachedRecordCount_;
}

int TIBCustomDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    int32_t na = 0, nb = 0;
    std::memcpy(&na, a.data(), std::min<size_t>(4, a.size()));
    std::memcpy(&nb, b.data(), std::min<size_t>(4, b.size()));
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

TRecordBuffer TIBCustomDataSet::GetActiveBuf() const {
    switch (State()) {
        case dsBrowse:
            return IsEmpty() ? nullptr : ActiveBuffer();
        case dsEdit:
        case dsInsert:
            return ActiveBuffer();
        case dsCalcFields:
            return CalcBuffer();
        case dsFilter:
            return filterBuffer_;
        case dsNewValue:
            return ActiveBuffer();
        case dsOldValue: {
            TRecordBuffer a = ActiveBuffer();
            if (oldRecordBuffer_ && a && Hdr(oldRecordBuffer_.get())->RecordNumber == Hdr(a)->RecordNumber)
                return oldRecordBuffer_.get();
            return a;
        }
        default:
            return cursorOpen_ ? ActiveBuffer() : nullptr;
    }
}

int TIBCustomDataSet::GetRecNo() const {
    TRecordBuffer b = GetActiveBuf();
    return b ? Hdr(b)->RecordNumber + 1 : 0;
}

void TIBCustomDataSet::SetRecNo(int value) {
    CheckBrowseMode();
    if (value < 1) value = 1;
    if (value > cachedRecordCount_) {
        InternalLast();
        value = std::min(value, cachedRecordCount_);
    }
    if (value != GetRecNo()) {
        DoBeforeScroll();
        currentRecordIndex_ = value - 1;
        Resync(0);
        DoAfterScroll();
    }
}

int TIBCustomDataSet::GetRecordCount() const { return cachedRecordCount_ - deletedRecordCount_; }

bool TIBCustomDataSet::IsSequenced() const { return selectStmt_ && selectStmt_->Eof(); }

bool TIBCustomDataSet::GetCurrentRecord(TRecordBuffer buffer) {
    if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
    UpdateCursorPos();
    ReadRecordCache(currentRecordIndex_, buffer, false);
    return true;
}

// ---------------------------------------------------------------------------
// Searching

namespace {

// The field value in the lookup value's Variant kind; false when it does not convert.
bool ConvertLike(const Variant& value, const Variant& like, Variant& out) {
    try {
        switch (like.VarType()) {
            case varString:
            case varOleStr:
                out = Variant(value.AsString());
                break;
            case varSmallint:
            case varInteger:
            case varShortInt:
            case varByte:
            case varWord:
            case varLongWord:
            case varInt64:
            case varQWord:
                out = Variant(value.AsInt64());
                break;
            case varSingle:
            case varDouble:
                out = Variant(value.AsDouble());
                break;
            case varCurrency:
                out = Variant::FromCurrencyScaled(value.AsCurrencyScaled());
                break;
            case varDate:
                out = Variant::FromDate(value.AsDateTime());
                break;
            case varBoolean:
                out = Variant(value.AsBoolean());
                break;
            default:
                out = value;
                break;
        }
        return true;
    } catch (const Exception&) { return false; }
}

bool VariantsEqual(const Variant& a, const Variant& b) {
    try {
        return a == b;
    } catch (const Exception&) { return false; }
}

}  // namespace

bool TIBCustomDataSet::InternalLocate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options) {
    if (keyFields == DBKeyName) {
        TBookmark current = GetBookmark();
        bool found = false;
        while (!found && !Eof()) {
            found = VariantsEqual(GetDBKeyHex(), keyValues);
            if (!found) Next();
        }
        if (found)
            CursorPosChanged();
        else
            GotoBookmark(current);
        return found;
    }
    std::vector<TField*> fields = GetFieldList(keyFields);
    TBookmark current = GetBookmark();
    bool found = false;
    bool caseInsensitive = (options & loCaseInsensitive) != 0;
    bool partial = (options & loPartialKey) != 0;
    if (!Eof()) {
        std::vector<Variant> lookup(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            if (keyValues.IsArray())
                lookup[i] = keyValues[keyValues.LowBound() + static_cast<int>(i)];
            else
                lookup[i] = i == 0 ? keyValues : Variant::Null();
            bool isText = fields[i]->DataType() == ftString || fields[i]->DataType() == ftFixedChar ||
                          fields[i]->DataType() == ftWideString;
            if (isText && !lookup[i].IsClear() && caseInsensitive) lookup[i] = Variant(UpperCase(lookup[i].AsString()));
        }
        while (!found && !Eof()) {
            found = true;
            for (size_t i = 0; i < fields.size() && found; ++i) {
                TField* f = fields[i];
                Variant fv = f->AsVariant();
                found = fv.IsClear() == lookup[i].IsClear();
                if (!found || fv.IsClear()) continue;
                bool isText =
                    f->DataType() == ftString || f->DataType() == ftFixedChar || f->DataType() == ftWideString;
                if (isText) {
                    std::string text = f->AsString();
                    if (caseInsensitive) text = UpperCase(text);
                    std::string key = lookup[i].AsString();
                    found = partial ? text.compare(0, key.size(), key) == 0 : text == key;
                } else {
                    Variant converted;
                    found = ConvertLike(fv, lookup[i], converted) && VariantsEqual(lookup[i], converted);
                }
            }
            if (!found) Next();
        }
    }
    if (found)
        CursorPosChanged();
    else
        GotoBookmark(current);
    return found;
}

bool TIBCustomDataSet::Locate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options) {
    DisableControls();
    TScopeExit enable([this] { EnableControls(); });
    TBookmark current = GetBookmark();
    First();
    bool found = InternalLocate(keyFields, keyValues, options);
    if (!found) GotoBookmark(current);
    return found;
}

Variant TIBCustomDataSet::Lookup(const std::string& keyFields, const Variant& keyValues,
                                 const std::string& resultFields) {
    DisableControls();
    TScopeExit enable([this] { EnableControls(); });
    TBookmark current = GetBookmark();
    TScopeExit back([this, &current] { GotoBookmark(current); });
    First();
    Variant result = Variant::Null();
    if (InternalLocate(keyFields, keyValues, 0) && !resultFields.empty()) result = GetFieldValues(resultFields);
    back.Release();
    GotoBookmark(current);
    return result;
}

// ---------------------------------------------------------------------------
// Field definitions and field data

namespace {
struct TRelationEntry {
    std::string FieldName;
    bool HasDefault;
    bool Computed;
};
struct TRelationNode {
    std::string Name;
    std::vector<TRelationEntry> Entries;
};
}  // namespace

void TIBCustomDataSet::InternalInitFieldDefs() {
    if (!internalPrepared_) {
        InternalPrepare();
        return;
    }
    std::vector<TRelationNode> relations;
    rowNeedsRefresh_ = false;
    TIBTransaction* itr = Database()->InternalTransaction();
    // Committed after the reading, also after a failed one.
    TTransactionScope scope(itr, TScopeEnd::Commit, TScopeEnd::Commit);
    auto q = std::make_unique<TIBSQL>();
    q->GoToFirstRecordOnExecute = false;
    q->SetDatabase(Database());
    q->SetTransaction(itr);
    FieldDefs().BeginUpdate();
    std::exception_ptr failure;
    try {
        FieldDefs().Clear();
        int n = selectStmt_->FieldCount();
        if (static_cast<int>(fieldPositionMap_.size()) < n + 1) fieldPositionMap_.resize(static_cast<size_t>(n) + 1, 0);
        q->SetSQLText(
            "Select F.RDB$COMPUTED_BLR, F.RDB$DEFAULT_VALUE, R.RDB$FIELD_NAME from RDB$RELATION_FIELDS R, RDB$FIELDS F "
            "where R.RDB$RELATION_NAME = :RELATION and R.RDB$FIELD_SOURCE = F.RDB$FIELD_NAME and ((not "
            "F.RDB$COMPUTED_BLR is NULL) or      (not F.RDB$DEFAULT_VALUE is NULL)) ");
        q->Prepare();
        auto lookup = [&](const std::string& rel, const std::string& col, bool& computed, bool& hasDefault) {
            TRelationNode* node = nullptr;
            for (auto& r : relations)
                if (r.Name == rel) {
                    node = &r;
                    break;
                }
            if (!node) {
                relations.insert(relations.begin(), TRelationNode{rel, {}});
                node = &relations.front();
                q->ParamByName("RELATION").SetAsString(rel);
                q->ExecQuery();
                TScopeExit close([&q] {
                    if (q->Open()) q->Close();
                });
                while (q->Next()) {
                    TIBXSQLVAR& computedBlr = q->Fields(0);
                    TIBXSQLVAR& defaultValue = q->Fields(1);
                    std::string name = TrimRight(q->Fields(2).GetAsString());
                    node->Entries.insert(node->Entries.begin(),
                                         TRelationEntry{name, !defaultValue.IsNull(), !computedBlr.IsNull()});
                }
            }
            for (const auto& e : node->Entries)
                if (e.FieldName == col) {
                    computed = e.Computed;
                    hasDefault = e.HasDefault;
                    return true;
                }
            return false;
        };
        uint16_t codePage = base_->GetCodePage();
        int fieldIndex = 0;
        for (int i = 0; i < n; ++i) {
            TIBXSQLVAR& v = selectStmt_->Current()[i];
            std::string alias = v.AliasName();
            std::string relation = v.RelationName();
            std::string column = v.SQLName();
            int size, precision;
            TFieldType type =
                FieldTypeOfColumn(v.GetAsXSQLVAR()->sqltype, v.SQLScale(), v.SQLSubtype(), size, precision);
            if (type == ftString) size = v.Size();
            bool nullable = v.GetIsNullable();
            if (type == ftUnknown || alias == DBKeyName) continue;
            ++fieldIndex;
            fieldPositionMap_[static_cast<size_t>(fieldIndex)] = i + 1;
            TFieldDef* def = FieldDefs().Add(alias, type, size, !nullable);
            def->Precision = precision;
            def->FieldNo = fieldIndex;
            def->CodePage = codePage;
            def->InternalCalcField = false;
            if (!relation.empty() && !column.empty()) {
                bool computed = false, hasDefault = false;
                bool found = lookup(relation, column, computed, hasDefault);
                if (found && computed) {
                    def->Attributes |= faReadonly;
                    def->InternalCalcField = true;
                    rowNeedsRefresh_ = true;
                } else if (found && hasDefault) {
                    if (!nullable) def->Attributes |= faRequired;
                } else {
                    rowNeedsRefresh_ = true;
                }
            }
        }
    } catch (...) { failure = std::current_exception(); }
    try {
        q.reset();
        relations.clear();
        scope.Commit();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    FieldDefs().EndUpdate();
    if (failure) std::rethrow_exception(failure);
}

TFieldClass TIBCustomDataSet::GetFieldClass(TFieldType type) const {
    switch (type) {
        case ftString:
            return &MakeField<TIBStringField>;
        case ftBCD:
            return &MakeField<TIBBCDField>;
        case ftMemo:
        case ftOraClob:
            return &MakeField<TIBMemoField>;
        default:
            return TDataSet::GetFieldClass(type);
    }
}

bool TIBCustomDataSet::GetFieldData(TField* field, void* buffer) { return InternalGetFieldData(field, buffer); }

void TIBCustomDataSet::SetFieldData(TField* field, const void* buffer) { InternalSetFieldData(field, buffer); }

bool TIBCustomDataSet::InternalGetFieldData(TField* field, void* buffer) {
    TRecordBuffer b = GetActiveBuf();
    if (!b || !IsVisible(b) || !field->DataSet()) return false;
    if (field->FieldNo() < 0) {
        char* p = b + calcFieldsOffset_ + field->Offset();
        if (*p && buffer) std::memcpy(buffer, p + 1, static_cast<size_t>(field->DataSize()));
        return *p != 0;
    }
    size_t fn = static_cast<size_t>(field->FieldNo());
    if (fn >= fieldPositionMap_.size()) return false;
    int col = fieldPositionMap_[fn];
    if (col <= 0 || col > Hdr(b)->FieldCount || col > static_cast<int>(columns_.size())) return false;
    const TColumnState* st = ColState(b, static_cast<size_t>(col - 1));
    if (st->IsNull) return false;
    if (buffer) {
        const TColumnDesc& d = columns_[static_cast<size_t>(col - 1)];
        const char* data = b + d.DataOffset;
        if (IsText(d.DataType)) {
            if (st->DataLength > field->Size())
                IBError(fmt::format("Field {} is too small to receive the data", field->FieldName()));
            std::memcpy(buffer, data, st->DataLength);
            static_cast<char*>(buffer)[st->DataLength] = '\0';
        } else {
            std::memcpy(buffer, data, std::min<size_t>(static_cast<size_t>(field->DataSize()), d.DataSize));
        }
    }
    return true;
}

void TIBCustomDataSet::InternalSetFieldData(TField* field, const void* buffer) {
    TRecordBuffer b = GetActiveBuf();
    if (!b) IBError("Not in edit mode");
    if (field->FieldNo() < 0) {
        char* p = b + calcFieldsOffset_ + field->Offset();
        *p = buffer != nullptr;
        if (buffer) std::memcpy(p + 1, buffer, static_cast<size_t>(field->DataSize()));
        WriteRecordCache(Hdr(b)->RecordNumber, b);
    } else {
        CheckEditState();
        AdjustRecordOnInsert(b);
        size_t fn = static_cast<size_t>(field->FieldNo());
        int col = fn < fieldPositionMap_.size() ? fieldPositionMap_[fn] : 0;
        if (col > 0 && col <= Hdr(b)->FieldCount && col <= static_cast<int>(columns_.size())) {
            field->Validate(buffer);
            const TColumnDesc& d = columns_[static_cast<size_t>(col - 1)];
            TColumnState* st = ColState(b, static_cast<size_t>(col - 1));
            bool emptyIsNull = false;
            if (buffer && static_cast<const char*>(buffer)[0] == '\0') {
                if (auto* sf = dynamic_cast<TIBStringField*>(field))
                    emptyIsNull = sf->EmptyStrIsNull;
                else if (auto* mf = dynamic_cast<TIBMemoField*>(field))
                    emptyIsNull = mf->EmptyStrIsNull;
            }
            if (!buffer || emptyIsNull) {
                st->IsNull = 1;
            } else {
                char* data = b + d.DataOffset;
                if (IsText(d.DataType)) {
                    size_t n = strnlen(static_cast<const char*>(buffer),
                                       std::min<size_t>(d.DataSize, static_cast<size_t>(field->DataSize())));
                    std::memcpy(data, buffer, n);
                    st->DataLength = static_cast<uint16_t>(n);
                } else {
                    std::memcpy(data, buffer, std::min<size_t>(d.DataSize, 8));
                }
                st->IsNull = 0;
                TRecordHeader* h = Hdr(b);
                if (h->UpdateStatus == usUnmodified) {
                    if (cachedUpdates_) {
                        pendingUpdates_ = true;
                        if (State() == dsInsert)
                            h->CachedUpdateStatus = cusInserted;
                        else if (State() == dsEdit)
                            h->CachedUpdateStatus = cusModified;
                    }
                    h->UpdateStatus = State() == dsInsert ? usInserted : usModified;
                }
                WriteRecordCache(h->RecordNumber, b);
                SetModified(true);
            }
        }
    }
    TDataSetState s = State();
    if (s != dsCalcFields && s != dsFilter && s != dsNewValue)
        DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
}

std::unique_ptr<TStream> TIBCustomDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
    TRecordBuffer b = GetActiveBuf();
    auto makeStream = [this]() {
        auto s = std::make_unique<TIBBlobStream>();
        s->SetMode(bmReadWrite);
        s->SetDatabase(Database());
        s->SetTransaction(Transaction());
        return s;
    };
    if (!b || field->BlobIndex() < 0 || field->BlobIndex() >= BlobFieldCount()) {
        auto s = makeStream();
        TIBBlobStream* raw = s.get();
        blobStreams_.push_back(std::move(s));
        return std::make_unique<TIBDSBlobStream>(field, raw, mode);
    }
    TIBBlobStream* slot = GetBlobSlot(b, field->BlobIndex());
    if (!slot) {
        AdjustRecordOnInsert(b);
        auto s = makeStream();
        ISC_QUAD id{0, 0};
        size_t fn = static_cast<size_t>(field->FieldNo());
        int col = fn < fieldPositionMap_.size() ? fieldPositionMap_[fn] : 0;
        if (col > 0 && col <= static_cast<int>(columns_.size()) && !ColState(b, static_cast<size_t>(col - 1))->IsNull) {
            const TColumnDesc& d = columns_[static_cast<size_t>(col - 1)];
            std::memcpy(&id, b + d.DataOffset, std::min<size_t>(sizeof id, d.DataSize));
        }
        s->SetBlobID(id);
        if (cachedUpdates_) {
            bool openedDb = false;
            if (!Database()->Connected()) {
                Database()->Open();
                openedDb = true;
            }
            TTransactionScope scope(Transaction());
            s->Seek(0, soBeginning);
            scope.Commit();
            if (openedDb) Database()->Close();
        }
        slot = s.get();
        SetBlobSlot(b, field->BlobIndex(), slot);
        blobStreams_.push_back(std::move(s));
        WriteRecordCache(Hdr(b)->RecordNumber, b);
    }
    return std::make_unique<TIBDSBlobStream>(field, slot, mode);
}

// ---------------------------------------------------------------------------
// Editing

bool TIBCustomDataSet::CanEdit() const {
    if (!Trim(modifyStmt_->SQL().Text()).empty()) return true;
    if (updateObject_ && !Trim(updateObject_->GetSQL(ukModify).Text()).empty()) return true;
    TRecordBuffer b = ActiveBuffer();
    return cachedUpdates_ && b && !IsEmpty() && Hdr(b)->CachedUpdateStatus == cusInserted;
}

bool TIBCustomDataSet::CanInsert() const {
    if (!Trim(insertStmt_->SQL().Text()).empty()) return true;
    return updateObject_ && !Trim(updateObject_->GetSQL(ukInsert).Text()).empty();
}

bool TIBCustomDataSet::CanDelete() const {
    if (!Trim(deleteStmt_->SQL().Text()).empty()) return true;
    return updateObject_ && !Trim(updateObject_->GetSQL(ukDelete).Text()).empty();
}

bool TIBCustomDataSet::CanRefresh() const {
    if (!Trim(refreshStmt_->SQL().Text()).empty()) return true;
    return updateObject_ && !Trim(updateObject_->RefreshSQL().Text()).empty();
}

bool TIBCustomDataSet::GetCanModify() const {
    return !Trim(insertStmt_->SQL().Text()).empty() || !Trim(modifyStmt_->SQL().Text()).empty() ||
           !Trim(deleteStmt_->SQL().Text()).empty() || updateObject_ != nullptr;
}

void TIBCustomDataSet::CheckEditState() const {
    switch (State()) {
        case dsEdit:
            if (!CanEdit()) IBError("Cannot update. (No update query)");
            break;
        case dsInsert:
            if (!CanInsert()) IBError("Cannot insert into dataset. (No insert query)");
            break;
        case dsSetKey:
        case dsCalcFields:
        case dsFilter:
        case dsNewValue:
        case dsInternalCalc:
            break;
        default:
            IBError("Not in edit mode");
    }
}

void TIBCustomDataSet::DoBeforeEdit() {
    if (!CanEdit() && modifyStmt_->SQL().Count() == 0 && !(cachedUpdates_ && OnUpdateRecord))
        IBError("Cannot update. (No update query)");
    TRecordBuffer b = ActiveBuffer();
    if (cachedUpdates_ && (Hdr(b)->CachedUpdateStatus == cusUnmodified || Hdr(b)->CachedUpdateStatus == cusInserted))
        SaveOldBuffer(b);
    CopyRecordBuffer(b, oldRecordBuffer_.get());
    TDataSet::DoBeforeEdit();
}

void TIBCustomDataSet::DoBeforeDelete() {
    if (!CanDelete()) IBError("Cannot delete from dataset. (No delete query)");
    TRecordBuffer b = ActiveBuffer();
    if (cachedUpdates_ && Hdr(b)->CachedUpdateStatus == cusUnmodified) SaveOldBuffer(b);
    TDataSet::DoBeforeDelete();
}

void TIBCustomDataSet::DoBeforeInsert() {
    if (!CanInsert()) IBError("Cannot insert into dataset. (No insert query)");
    insertRecIndex_ = GetRecNo() - 1;
    TDataSet::DoBeforeInsert();
}

void TIBCustomDataSet::DoAfterInsert() {
    if (generatorField_->ApplyOnEvent == gaeOnNewRecord) generatorField_->Apply();
    TDataSet::DoAfterInsert();
}

void TIBCustomDataSet::DoBeforePost() {
    TDataSet::DoBeforePost();
    if (State() == dsInsert && generatorField_->ApplyOnEvent == gaeOnPostRecord) generatorField_->Apply();
}

void TIBCustomDataSet::AdjustRecordOnInsert(TRecordBuffer buffer) {
    if (State() == dsInsert && !Modified()) {
        Hdr(buffer)->RecordNumber = cachedRecordCount_;
        currentRecordIndex_ = cachedRecordCount_;
    }
}

void TIBCustomDataSet::InternalInsert() { CursorPosChanged(); }

TUpdateStatus TIBCustomDataSet::UpdateStatus() const {
    if (!Active()) return usUnmodified;
    TRecordBuffer b = GetActiveBuf();
    return b ? static_cast<TUpdateStatus>(Hdr(b)->UpdateStatus) : usUnmodified;
}

void TIBCustomDataSet::InternalPost() {
    TRecordBuffer b = GetActiveBuf();
    CheckEditState();
    AdjustRecordOnInsert(b);
    TRecordHeader* h = Hdr(b);
    TIBSQL* statement;
    bool inserting = State() == dsInsert;
    if (inserting) {
        statement = insertStmt_.get();
        h->UpdateStatus = usInserted;
        h->CachedUpdateStatus = cusInserted;
        WriteRecordCache(cachedRecordCount_, b);
        currentRecordIndex_ = cachedRecordCount_;
    } else {
        statement = modifyStmt_.get();
        if (h->CachedUpdateStatus == cusUnmodified) {
            h->UpdateStatus = usModified;
            h->CachedUpdateStatus = cusModified;
        } else if (h->CachedUpdateStatus == cusUninserted) {
            h->CachedUpdateStatus = cusInserted;
            --deletedRecordCount_;
        }
    }
    if (!cachedUpdates_) {
        InternalPostRecord(*statement, b);
    } else {
        WriteRecordCache(h->RecordNumber, b);
        pendingUpdates_ = true;
    }
    if (inserting) ++cachedRecordCount_;
}

void TIBCustomDataSet::InternalAddRecord(TRecordBuffer buffer, bool) {
    CheckEditState();
    AdjustRecordOnInsert(buffer);
    Hdr(buffer)->UpdateStatus = usInserted;
    Hdr(buffer)->CachedUpdateStatus = cusInserted;
    if (!cachedUpdates_) {
        InternalPostRecord(*insertStmt_, buffer);
    } else {
        WriteRecordCache(currentRecordIndex_, buffer);
        pendingUpdates_ = true;
    }
    ++cachedRecordCount_;
    InternalSetToRecord(buffer);
}

void TIBCustomDataSet::InternalPostRecord(TIBSQL& statement, TRecordBuffer buffer) {
    for (const auto& f : Fields()) {
        if (!f->IsBlob() || f->BlobIndex() < 0 || f->BlobIndex() >= BlobFieldCount()) continue;
        TIBBlobStream* s = GetBlobSlot(buffer, f->BlobIndex());
        // A stream only read keeps the blob it was read from.
        if (!s || !s->Modified()) continue;
        size_t fn = static_cast<size_t>(f->FieldNo());
        int col = fn < fieldPositionMap_.size() ? fieldPositionMap_[fn] : 0;
        if (col <= 0 || col > static_cast<int>(columns_.size())) continue;
        s->Finalize();
        const TColumnDesc& d = columns_[static_cast<size_t>(col - 1)];
        ISC_QUAD id = s->BlobID();
        std::memcpy(buffer + d.DataOffset, &id, std::min<size_t>(sizeof id, d.DataSize));
        ColState(buffer, static_cast<size_t>(col - 1))->IsNull = s->Size() == 0 ? 1 : 0;
    }
    if (updateObject_) {
        TUpdateKind kind = &statement == deleteStmt_.get()   ? ukDelete
                           : &statement == insertStmt_.get() ? ukInsert
                                                             : ukModify;
        updateObject_->Apply(kind, buffer);
    } else {
        SetInternalSQLParams(statement, buffer);
        statement.ExecQuery();
        if (statement.Open()) statement.Close();
    }
    TRecordHeader* h = Hdr(buffer);
    h->UpdateStatus = usUnmodified;
    h->CachedUpdateStatus = cusUnmodified;
    SetModified(false);
    WriteRecordCache(h->RecordNumber, buffer);
    if ((ForcedRefresh || rowNeedsRefresh_) && CanRefresh()) InternalRefreshRow();
}

void TIBCustomDataSet::InternalDelete() {
    if (!CanDelete()) IBError("Cannot delete from dataset. (No delete query)");
    TRecordBuffer b = GetActiveBuf();
    TRecordHeader* h = Hdr(b);
    if (!cachedUpdates_) {
        InternalDeleteRecord(*deleteStmt_, b);
    } else {
        if (h->CachedUpdateStatus == cusInserted) {
            h->CachedUpdateStatus = cusUninserted;
        } else {
            h->UpdateStatus = usDeleted;
            h->CachedUpdateStatus = cusDeleted;
        }
        WriteRecordCache(h->RecordNumber, b);
    }
    ++deletedRecordCount_;
    pendingUpdates_ = true;
}

void TIBCustomDataSet::InternalDeleteRecord(TIBSQL&, TRecordBuffer buffer) {
    if (updateObject_ && !Trim(updateObject_->GetSQL(ukDelete).Text()).empty()) {
        updateObject_->Apply(ukDelete, buffer);
    } else {
        SetInternalSQLParams(*deleteStmt_, buffer);
        deleteStmt_->ExecQuery();
        if (deleteStmt_->Open()) deleteStmt_->Close();
    }
    TRecordHeader* h = Hdr(buffer);
    h->UpdateStatus = usDeleted;
    h->CachedUpdateStatus = cusUnmodified;
    WriteRecordCache(h->RecordNumber, buffer);
}

void TIBCustomDataSet::InternalCancel() {
    TDataSet::InternalCancel();
    TRecordBuffer b = GetActiveBuf();
    if (!b) return;
    int saved = currentRecordIndex_;
    AdjustRecordOnInsert(b);
    if (State() == dsEdit) {
        CopyRecordBuffer(oldRecordBuffer_.get(), b);
        ClearBlobSlots(b);
        WriteRecordCache(Hdr(b)->RecordNumber, b);
    } else {
        CopyRecordBuffer(modelRecord_.get(), b);
        TRecordHeader* h = Hdr(b);
        h->UpdateStatus = usDeleted;
        h->CachedUpdateStatus = cusUnmodified;
        h->BookmarkFlag = bfEOF;
        currentRecordIndex_ = saved;
    }
}

void TIBCustomDataSet::InternalRefresh() {
    TDataSet::InternalRefresh();
    InternalRefreshRow();
}

void TIBCustomDataSet::InternalRefreshRow() {
    if (!CanRefresh()) IBError("Cannot refresh row. (No refresh query)");
    TRecordBuffer b = GetActiveBuf();
    if (!b) return;
    std::unique_ptr<TIBSQL> temp;
    TIBSQL* q = refreshStmt_.get();
    if (updateObject_ && !Trim(updateObject_->RefreshSQL().Text()).empty()) {
        temp = std::make_unique<TIBSQL>();
        temp->SetDatabase(Database());
        temp->SetTransaction(Transaction());
        temp->GoToFirstRecordOnExecute = false;
        temp->SetSQL(updateObject_->RefreshSQL());
        q = temp.get();
    }
    TScopeExit close([q] {
        if (q->Open()) q->Close();
    });
    SetInternalSQLParams(*q, b);
    q->ExecQuery();
    if (q->SQLType() == SQLExecProcedure || q->Next() != nullptr) {
        TRecordHeader* h = Hdr(b);
        uint32_t savedOffset = h->SavedOffset;
        FetchCurrentRecordToBuffer(*q, h->RecordNumber, b);
        if (cachedUpdates_ && savedOffset != NoSavedOffset) {
            h->SavedOffset = savedOffset;
            WriteRecordCache(h->RecordNumber, b);
            SaveOldBuffer(b);
        }
    }
}

void TIBCustomDataSet::SetInternalSQLParams(TIBSQL& statement, TRecordBuffer buffer) {
    if (!buffer) IBError("Buffer not set");
    if (!internalPrepared_) InternalPrepare();
    std::unique_ptr<char[]> oldBuffer;
    TIBXSQLDA& params = statement.Params();
    for (int i = 0; i < params.Count(); ++i) {
        TIBXSQLVAR& p = params[i];
        std::string name = p.Name();
        TRecordBuffer source = buffer;
        if (StartsStr("OLD_", name)) {
            name = name.substr(4);
            if (!oldBuffer) {
                oldBuffer.reset(new char[static_cast<size_t>(recordBufferBytes_)]());
                int recNo = Hdr(buffer)->RecordNumber;
                if (recNo < 0)
                    CopyRecordBuffer(buffer, oldBuffer.get());
                else
                    ReadRecordCache(recNo, oldBuffer.get(), true);
            }
            source = oldBuffer.get();
        } else if (StartsStr("NEW_", name)) {
            name = name.substr(4);
        }
        int j = selectStmt_->GetFieldIndex(name);
        if (j < 0) continue;
        if (p.Name() == DBKeyName) {
            int len = std::max(p.Size(), 8);
            std::vector<char> key(static_cast<size_t>(len), '\0');
            std::memcpy(key.data(), Hdr(source)->DBKey, 8);
            p.SetAsPointer(key.data());
            continue;
        }
        if (static_cast<size_t>(j) >= columns_.size()) continue;
        const TColumnDesc& d = columns_[static_cast<size_t>(j)];
        const TColumnState* st = ColState(source, static_cast<size_t>(j));
        if (st->IsNull) {
            p.Clear();
            continue;
        }
        const char* data = source + d.DataOffset;
        switch (d.DataType) {
            case SQL_TEXT:
            case SQL_VARYING:
                p.SetAsString(base_->ConvertToSys(std::string_view(data, st->DataLength)));
                break;
            case SQL_FLOAT:
            case SQL_DOUBLE:
            case SQL_D_FLOAT: {
                double x;
                std::memcpy(&x, data, 8);
                p.SetAsDouble(x);
                break;
            }
            case SQL_SHORT:
            case SQL_LONG:
            case SQL_INT64: {
                if (d.Scale == 0) {
                    if (d.DataType == SQL_INT64) {
                        int64_t v;
                        std::memcpy(&v, data, 8);
                        p.SetAsInt64(v);
                    } else {
                        int32_t v;
                        std::memcpy(&v, data, 4);
                        p.SetAsLong(v);
                    }
                } else if (d.Scale < -4) {
                    double x;
                    std::memcpy(&x, data, 8);
                    p.SetAsDouble(x);
                } else {
                    int64_t c;
                    std::memcpy(&c, data, 8);
                    p.SetAsCurrency(c);
                }
                break;
            }
            case SQL_TIMESTAMP: {
                double ms;
                std::memcpy(&ms, data, 8);
                p.SetAsDateTime(MSecsToDateTime(ms));
                break;
            }
            case SQL_TYPE_DATE: {
                int32_t day;
                std::memcpy(&day, data, 4);
                p.SetAsDate(static_cast<double>(day - DateDelta));
                break;
            }
            case SQL_TYPE_TIME: {
                int32_t ms;
                std::memcpy(&ms, data, 4);
                p.SetAsTime(ms / MSecsPerDay);
                break;
            }
            case SQL_BLOB:
            case SQL_ARRAY:
            case SQL_QUAD: {
                ISC_QUAD id;
                std::memcpy(&id, data, sizeof id);
                p.SetAsQuad(id);
                break;
            }
            default:
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Cached updates

void TIBCustomDataSet::SaveOldBuffer(TRecordBuffer buffer) {
    TRecordHeader* h = Hdr(buffer);
    if (h->RecordNumber < 0 || !cachedUpdates_) return;
    TTempBuffer temp(static_cast<size_t>(recordBufferBytes_));
    if (h->SavedOffset == NoSavedOffset) {
        int64_t pos = oldCache_.End;
        if (pos + recordBufferBytes_ > static_cast<int64_t>(NoSavedOffset))
            IBError("The cache of previous record versions is full");
        h->SavedOffset = static_cast<uint32_t>(pos);
        CopyRecordBuffer(buffer, temp.get());
        ClearBlobSlots(temp.get());
        oldCache_.EnsureBeyond(pos);
        std::memcpy(oldCache_.At(pos), temp.get(), static_cast<size_t>(recordBufferBytes_));
        oldCache_.EnsureBeyond(pos + recordBufferBytes_);
        oldCache_.End = pos + recordBufferBytes_;
        WriteRecordCache(h->RecordNumber, buffer);
    } else {
        CopyRecordBuffer(buffer, temp.get());
        ClearBlobSlots(temp.get());
        std::memcpy(oldCache_.At(h->SavedOffset), temp.get(), static_cast<size_t>(recordBufferBytes_));
    }
}

void TIBCustomDataSet::InternalRevertRecord(int recordNumber) {
    TTempBuffer record(static_cast<size_t>(recordBufferBytes_));
    TTempBuffer previous(static_cast<size_t>(recordBufferBytes_));
    ReadRecordCache(recordNumber, record.get(), false);
    ReadRecordCache(recordNumber, previous.get(), true);
    TRecordHeader* h = Hdr(record.get());
    switch (h->CachedUpdateStatus) {
        case cusInserted:
            h->CachedUpdateStatus = cusUninserted;
            ++deletedRecordCount_;
            break;
        case cusDeleted:
            --deletedRecordCount_;
            [[fallthrough]];
        case cusModified:
            CopyRecordBuffer(previous.get(), record.get());
            break;
        default:
            break;
    }
    if (State() == dsEdit || State() == dsInsert || State() == dsSetKey) Cancel();
    WriteRecordCache(recordNumber, record.get());
    if (Hdr(record.get())->CachedUpdateStatus == cusUninserted) Resync(0);
}

void TIBCustomDataSet::RevertRecord() {
    if (!(cachedUpdates_ && pendingUpdates_)) return;
    TRecordBuffer b = GetActiveBuf();
    if (!b) return;
    int recordNumber = Hdr(b)->RecordNumber;
    InternalRevertRecord(recordNumber);
    // An uninserted record has left the view (the cursor moved on); any other
    // is shown as it now stands.
    TTempBuffer check(static_cast<size_t>(recordBufferBytes_));
    ReadRecordCache(recordNumber, check.get(), false);
    if (Hdr(check.get())->CachedUpdateStatus != cusUninserted) {
        TRecordBuffer active = GetActiveBuf();
        if (active) ReadRecordCache(recordNumber, active, false);
    }
    DataEvent(deRecordChange, 0);
}

void TIBCustomDataSet::CancelUpdates() {
    if (State() == dsEdit || State() == dsInsert) Post();
    if (!(cachedUpdates_ && pendingUpdates_)) return;
    DisableControls();
    TIBUpdateRecordTypes saved = updateRecordTypes_;
    // Left in this order: the flags are reset whatever the move back did.
    TScopeExit flags([this] {
        pendingUpdates_ = false;
        EnableControls();
    });
    TScopeExit restore([this, saved] {
        updateRecordTypes_ = saved;
        if (Active()) First();
    });
    SetUpdateRecordTypes(UpdateRecordType(cusModified) | UpdateRecordType(cusInserted) | UpdateRecordType(cusDeleted));
    First();
    while (!Eof()) {
        if (UpdateStatus() == usInserted) {
            RevertRecord();
        } else {
            RevertRecord();
            Next();
        }
    }
}

// ---------------------------------------------------------------------------
// Extensions

void TIBCustomDataSet::SetDicInterno(std::unique_ptr<TDicInternoBase> dictionary) {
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

bool TIBCustomDataSet::SetSQLModifier(int kind, const std::string& name, const std::string& value, bool replace) {
    if (!selectStmt_) return false;
    bool wasActive = Active();
    bool wasPrepared = internalPrepared_;
    if (wasPrepared) SaveParamValues();
    // A transaction the dataset started stays open over the reopen, so the
    // restored parameter values are not lost with a commit in between.
    bool keepStarted = startedTransaction_;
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

Variant TIBCustomDataSet::GetFieldValueFromBuffer(TRecordBuffer buffer, TField* field, int column) {
    if (field) {
        if (field->FieldNo() < 0) {
            column = -1;
        } else {
            size_t fn = static_cast<size_t>(field->FieldNo());
            column = fn < fieldPositionMap_.size() ? fieldPositionMap_[fn] - 1 : -1;
        }
    }
    if (column < 0 || column >= static_cast<int>(columns_.size())) return Variant();
    const TColumnDesc& d = columns_[static_cast<size_t>(column)];
    const TColumnState* st = ColState(buffer, static_cast<size_t>(column));
    if (st->IsNull) return Variant::Null();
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
            int32_t ms;
            std::memcpy(&ms, data, 4);
            return Variant::FromDate(ms / MSecsPerDay);
        }
        case SQL_BLOB: {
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
            TIBDSBlobStream reader(f, slot, bmRead);
            std::string content = reader.ReadRemaining();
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
