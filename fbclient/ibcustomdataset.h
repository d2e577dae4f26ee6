// The buffered Firebird dataset: a dataset over one SELECT (or EXECUTE
// PROCEDURE with output columns) that fetches rows on demand into a record
// cache, lets the dataset base navigate, show and edit them, and writes changes
// back through its insert, modify, delete and refresh statements (or an update
// object). Also the dataset's field classes, the stream a blob field reads and
// writes through, the master/detail link, the update object and the generator
// binding, and the concrete dataset that publishes all six SQL texts.
//
// Record layout (one block of RecordBufferBytes): a header (bookmark flag,
// update statuses, record number, saved offset of the previous version, DB
// key, column count), one small state per select column (is-null and the length
// of a text), the column data in the stored forms below, the calculated-field
// area and one blob-stream slot per blob field. The column descriptors that
// are the same for every record (type, scale, nullable, size, offset) are kept
// once per open rather than in every record, so the cache holds little more
// than the rows' data.
//
// Stored forms: CHAR and VARCHAR the bytes in the connection's code page;
// SMALLINT and INTEGER 32-bit; scaled integers with 1 to 4 decimals the value x
// 10000 in 64 bits, with more decimals a 64-bit float; BIGINT 64-bit; FLOAT and
// DOUBLE 64-bit float; TIMESTAMP a float of day number x 86400000 + ms; DATE a
// 32-bit day number; TIME 32-bit ms; BLOB, ARRAY and others their id bytes.
// The day number counts from 0001-01-01 as day 1.
//
// Transactions: opening (or preparing, or executing) starts the transaction
// when it is not active and remembers that; closing commits it again unless
// another dataset of that transaction is still open. Freeing the dataset, or a
// close that runs while an exception unwinds, or a failed open, rolls such a
// transaction back instead: only an explicit close commits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fbclient/db.h"
#include "fbclient/ibblob.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "foundation/orvclassesbase.h"

class TIBCustomDataSet;
class TDicInternoBase;

// Record statuses of cached updates.
enum TCachedUpdateStatus : uint8_t { cusUnmodified, cusModified, cusInserted, cusDeleted, cusUninserted };
// A set of cached-update statuses (bit 1 << status).
using TIBUpdateRecordTypes = unsigned;
constexpr TIBUpdateRecordTypes UpdateRecordType(TCachedUpdateStatus s) { return 1u << s; }

enum TUpdateKind { ukModify, ukInsert, ukDelete };
enum TIBUpdateAction { uaFail, uaAbort, uaSkip, uaRetry, uaApply, uaApplied };
using TIBUpdateErrorEvent =
    std::function<void(TDataSet* dataSet, const Exception& e, TUpdateKind kind, TIBUpdateAction& action)>;
using TIBUpdateRecordEvent = std::function<void(TDataSet* dataSet, TUpdateKind kind, TIBUpdateAction& action)>;

// The field type, size and precision the dataset gives a column of a SQL type
// (sqltype with or without the nullable bit), scale and sub-type; ftUnknown
// for a column that gets no field. Size is left 0 for texts (their declared
// length is the caller's).
TFieldType FieldTypeOfColumn(int sqlType, int scale, int subType, int& size, int& precision);

// Whether a name may be written into a statement as an identifier: a plain
// identifier (letter, then letters, digits, "_" or "$"), or one in double
// quotes with its inner quotes doubled.
bool IsSQLIdentifier(std::string_view name);
// A column or table name as an identifier: kept when it is a plain upper-case
// identifier, else in double quotes with inner quotes doubled.
std::string QuoteSQLIdentifier(std::string_view name);

// ---------------------------------------------------------------------------
// Field classes
// ---------------------------------------------------------------------------

class TIBStringField : public TStringField {
public:
    TIBStringField();
    const char* ClassName() const noexcept override { return "TIBStringField"; }
    // Every size is accepted.
    static void CheckTypeSize(int) {}
    // Assigning an empty text stores NULL.
    bool EmptyStrIsNull = true;
};

class TIBMemoField : public TMemoField {
public:
    TIBMemoField();
    const char* ClassName() const noexcept override { return "TIBMemoField"; }
    bool EmptyStrIsNull = true;
};

// The currency form of the dataset: value x 10000 in 64 bits. Size is the
// number of decimals.
class TIBBCDField : public TBCDField {
public:
    TIBBCDField();
    const char* ClassName() const noexcept override { return "TIBBCDField"; }
    static void CheckTypeSize(int) {}
    int GetDataSize() const override { return 8; }
};

// ---------------------------------------------------------------------------
// The stream of a blob field
// ---------------------------------------------------------------------------

// A view of the record's blob stream (which the dataset's blob cache owns).
class TIBDSBlobStream : public TStream {
public:
    // Positions the blob stream at its start; write mode empties it.
    TIBDSBlobStream(TField* field, TIBBlobStream* blobStream, TBlobStreamMode mode);
    int64_t Read(void* buffer, int64_t count) override;
    // Only in the edit and insert states ("Not in edit mode"); marks the
    // dataset and the field modified and reports the field change.
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    void SetSize(int64_t size) override;

private:
    TField* field_;
    TIBBlobStream* blobStream_;
};

// ---------------------------------------------------------------------------
// The link of a detail dataset to its master's data source
// ---------------------------------------------------------------------------

class TIBDataLink : public TDetailDataLink {
public:
    explicit TIBDataLink(TIBCustomDataSet* dataSet);
    ~TIBDataLink() override;
    const char* ClassName() const noexcept override { return "TIBDataLink"; }
    TDataSet* GetDetailDataSet() const override;

protected:
    void ActiveChanged() override;
    void CheckBrowseMode() override;
    void RecordChanged(TField* field) override;

private:
    friend class TIBCustomDataSet;
    TIBCustomDataSet* dataSet_;
};

// ---------------------------------------------------------------------------
// Update object and generator
// ---------------------------------------------------------------------------

// Writes a dataset's changes in place of its own statements.
class TIBDataSetUpdateObject : public TComponent {
public:
    explicit TIBDataSetUpdateObject(TComponent* owner = nullptr);
    ~TIBDataSetUpdateObject() override;
    const char* ClassName() const noexcept override { return "TIBDataSetUpdateObject"; }
    TStringList& RefreshSQL() { return refreshSQL_; }
    const TStringList& RefreshSQL() const { return refreshSQL_; }
    void SetRefreshSQL(const TStringList& lines) { refreshSQL_.Assign(lines); }

    virtual TIBCustomDataSet* GetDataSet() const = 0;
    virtual void SetDataSet(TIBCustomDataSet* dataSet) = 0;
    // Writes the record in buffer (the dataset's record buffer) for the kind.
    virtual void Apply(TUpdateKind kind, TRecordBuffer buffer) = 0;
    virtual TStringList& GetSQL(TUpdateKind kind) = 0;

private:
    TStringList refreshSQL_;
};

enum TIBGeneratorApplyOnEvent { gaeOnNewRecord, gaeOnPostRecord };

// Fills a field of its dataset from a Firebird generator when a record is
// inserted or when an insert is posted.
class TIBGenerator {
public:
    explicit TIBGenerator(TIBCustomDataSet* owner);
    TIBGeneratorApplyOnEvent ApplyOnEvent = gaeOnNewRecord;
    // Name of the field to fill and of the generator (written into the
    // statement as given: a name that is not a plain identifier is refused).
    std::string Field;
    std::string Generator;
    int32_t Increment() const { return increment_; }
    // A negative increment raises "A Generator Increment cannot be negative".
    void SetIncrement(int32_t value);
    // Gen_ID(Generator, Increment) in that transaction (started when not active).
    int64_t GetNextValue(TIBDatabase* database, TIBTransaction* transaction);
    // Fills Field when it is null.
    void Apply();

private:
    TIBCustomDataSet* owner_;
    int32_t increment_ = 1;
};

// ---------------------------------------------------------------------------
// TIBCustomDataSet
// ---------------------------------------------------------------------------

class TIBCustomDataSet : public TDataSet {
public:
    // Raises when the client library is missing (as the connection does).
    explicit TIBCustomDataSet(TComponent* owner = nullptr);
    // Closes the dataset; a transaction it started is rolled back. (A
    // descendant whose close does more closes itself in its own destructor:
    // by the time this one runs, only this class's steps are left.)
    ~TIBCustomDataSet() override;
    const char* ClassName() const noexcept override { return "TIBCustomDataSet"; }

    // Connection and transaction ("Dataset open" while a cursor is open).
    TIBDatabase* Database() const { return base_->Database(); }
    void SetDatabase(TIBDatabase* value);
    TIBTransaction* Transaction() const { return base_->Transaction(); }
    void SetTransaction(TIBTransaction* value);
    TIBBase* Base() const { return base_.get(); }

    // Settings.
    int BufferChunks() const { return bufferChunks_; }
    void SetBufferChunks(int value);  // 0 or less means 1000
    bool CachedUpdates() const { return cachedUpdates_; }
    void SetCachedUpdates(bool value);
    bool UniDirectional() const { return uniDirectional_; }
    void SetUniDirectional(bool value);
    bool ForcedRefresh = false;
    bool ParamCheck = true;
    TIBGenerator& GeneratorField() { return *generatorField_; }
    TIBDataSetUpdateObject* UpdateObject() const { return updateObject_; }
    void SetUpdateObject(TIBDataSetUpdateObject* value);
    TDataSource* GetDataSource() const override;
    TDataSource* DataSource() const { return GetDataSource(); }
    // "Circular references not permitted" for a source that follows this dataset.
    void SetDataSource(TDataSource* value);
    TIBUpdateRecordTypes UpdateRecordTypes() const { return updateRecordTypes_; }
    void SetUpdateRecordTypes(TIBUpdateRecordTypes value);
    bool UpdatesPending() const { return pendingUpdates_; }

    // Statements.
    TIBXSQLDA& GetParams();
    TIBXSQLDA& Params() { return GetParams(); }
    TIBSQLTypes GetStatementType() { return selectStmt_->SQLType(); }
    // The pool the select statement keeps its server statement in (TIBSQL::StatementPool).
    void SetStatementPool(TIBStatementPool* pool) { selectStmt_->StatementPool = pool; }
    // The select statement was taken over from the pool at its last preparation.
    bool StatementReused() const { return selectStmt_->Reused(); }
    bool GetPrepared() const { return internalPrepared_; }
    bool Prepared() const { return internalPrepared_; }
    void Prepare() { InternalPrepare(); }
    void UnPrepare() { InternalUnPrepare(); }
    // Executes a statement that returns no rows ("use Open for a Select Statement").
    void ExecSQL() { InternalExecQuery(); }
    // Closes and unprepares.
    virtual void Disconnect();
    // Runs the select again and goes to the first record.
    void ReQuery();
    // Called by the master link when the master opens or moves.
    void RefreshParams();

    // Cursor (see the record protocol below).
    int GetRecNo() const override;
    void SetRecNo(int value) override;
    int GetRecordCount() const override;
    bool IsSequenced() const override;
    bool BookmarkValid(const TBookmark& bookmark) const override;
    int CompareBookmarks(const TBookmark& a, const TBookmark& b) const override;
    bool GetCurrentRecord(TRecordBuffer buffer) override;
    bool Locate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options) override;
    Variant Lookup(const std::string& keyFields, const Variant& keyValues, const std::string& resultFields) override;

    // Editing.
    TUpdateStatus UpdateStatus() const override;
    void RevertRecord();
    void CancelUpdates();
    bool CanEdit() const;
    bool CanInsert() const;
    bool CanDelete() const;
    bool CanRefresh() const;

    // Fields.
    TFieldClass GetFieldClass(TFieldType type) const override;
    bool GetFieldData(TField* field, void* buffer) override;
    void SetFieldData(TField* field, const void* buffer) override;
    std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;

    // The system's extensions.
    int32_t Level = -1;
    int32_t Zone = -1;
    bool GridFiltered = false;
    // The data dictionary of the dataset (owned); nullptr until one is set.
    TDicInternoBase* DicInterno() const { return dicInterno_.get(); }
    virtual void SetDicInterno(std::unique_ptr<TDicInternoBase> dictionary);
    // Primary-key field names of the dataset's table, in key order.
    TStringList PrimaryKeyFields;
    // Parameter name -> value saved over a new preparation.
    TOrvVarSL SavedParams;
    int InsertRecIndex() const { return insertRecIndex_; }
    virtual void SaveParamValues();
    virtual void RestoreParamValues();
    // The DB key of the active record as 16 hexadecimal digits; empty without
    // one (or when it is all zeros).
    virtual Variant GetDBKeyHex();
    static std::string DBKeyToHex(const uint8_t key[8]);
    // Sets (replace off: replaces or, with an empty value, removes) the named
    // WHERE condition (kind 0) or ORDER BY item (kind 1) of the select and
    // prepares again, keeping parameter values and reopening an open dataset.
    // False when there is no select statement or the change failed (it is then
    // undone). Raises when the select text cannot be parsed.
    virtual bool SetSQLModifier(int kind, const std::string& name, const std::string& value, bool replace);
    virtual Variant GetPriorRecordValue(TField* field);
    // A new empty named list (names compared without case); false when it exists.
    virtual bool AddNamedList(const std::string& name);
    TStringList* NamedList(const std::string& name) const;
    void ClearNamedLists();

    // Relayed from the connection and the transaction (sender: the binding).
    TNotifyEvent BeforeDatabaseDisconnect;
    TNotifyEvent AfterDatabaseDisconnect;
    TNotifyEvent DatabaseFree;
    TNotifyEvent BeforeTransactionEnd;
    TNotifyEvent AfterTransactionEnd;
    TNotifyEvent TransactionFree;
    TIBUpdateErrorEvent OnUpdateError;
    TIBUpdateRecordEvent OnUpdateRecord;

    // The record cache as it stands (bytes allocated, records fetched).
    int64_t CacheSize() const { return cache_.Size(); }
    int64_t OldCacheSize() const { return oldCache_.Size(); }
    int CachedRecordCount() const { return cachedRecordCount_; }
    int RecordBufferBytes() const { return recordBufferBytes_; }
    int RecordDataSize() const { return recordDataSize_; }
    int CurrentRecordIndex() const { return currentRecordIndex_; }
    bool RowNeedsRefresh() const { return rowNeedsRefresh_; }
    // Whether a posted row is read back (a descendant may skip it for a post).
    void SetRowNeedsRefresh(bool value) { rowNeedsRefresh_ = value; }
    int64_t ChunkBytes() const { return chunkBytes_; }

protected:
    // Statements for descendants.
    TIBSQL& SelectStatement() const { return *selectStmt_; }
    TIBSQL& InsertStatement() const { return *insertStmt_; }
    TIBSQL& ModifyStatement() const { return *modifyStmt_; }
    TIBSQL& DeleteStatement() const { return *deleteStmt_; }
    TIBSQL& RefreshStatement() const { return *refreshStmt_; }
    TIBSQL& PrintStatement() const { return *printStmt_; }
    // The rule of every SQL text: a different text disconnects first.
    void SetStatementSQL(TIBSQL& statement, const TStringList& lines);

    // Activation.
    void ActivateConnection();
    bool ActivateTransaction();
    // Commits a transaction this dataset started (unless another dataset of it
    // is open); rolls it back instead when commit is false.
    void DeactivateTransaction(bool commit = true);
    // On a failing path: rolls back, without raising, a transaction this call
    // activated (with onlyWhileStarted, only while the dataset still counts it
    // as started by itself).
    void AbandonTransaction(bool didActivate, bool onlyWhileStarted = false) noexcept;
    void CheckDatasetClosed() const;

    // Preparation and execution.
    virtual void InternalDeleteRecord(TIBSQL& statement, TRecordBuffer buffer);
    virtual bool InternalLocate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options);
    virtual void InternalPostRecord(TIBSQL& statement, TRecordBuffer buffer);
    virtual void InternalRevertRecord(int recordNumber);
    virtual void SQLChanging(TObject* sender);
    virtual TGetResult InternalGetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck);
    virtual void SQLChanged(TObject* sender);
    virtual void InternalBatchInput(TIBBatchInput& input);
    virtual void InternalBatchOutput(TIBBatchOutput& output);
    virtual void InternalPrepare();
    virtual void InternalUnPrepare();
    virtual void InternalExecQuery();
    virtual void InternalRefreshRow();
    virtual void InternalSetParamsFromCursor();
    virtual bool InternalGetFieldData(TField* field, void* buffer);
    virtual void InternalSetFieldData(TField* field, const void* buffer);

    // Record protocol.
    TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(TRecordBuffer& buffer) override;
    TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
    int GetRecordSize() const override { return recordBufferBytes_; }
    void InternalInitRecord(TRecordBuffer buffer) override;
    void InitRecord(TRecordBuffer buffer) override;
    void GetBookmarkData(TRecordBuffer buffer, void* data) const override;
    void SetBookmarkData(TRecordBuffer buffer, const void* data) override;
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override;
    void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
    void InternalGotoBookmark(const void* bookmark) override;
    void InternalSetToRecord(TRecordBuffer buffer) override;
    void InternalFirst() override;
    void InternalLast() override;
    void InternalOpen() override;
    void InternalClose() override;
    bool IsCursorOpen() const override { return cursorOpen_; }
    void InternalInitFieldDefs() override;
    void InternalInsert() override;
    void InternalPost() override;
    void InternalCancel() override;
    void InternalDelete() override;
    void InternalRefresh() override;
    void InternalAddRecord(TRecordBuffer buffer, bool append) override;
    bool GetCanModify() const override;
    void ClearCalcFields(TRecordBuffer buffer) override;
    void DoBeforeEdit() override;
    void DoBeforeDelete() override;
    void DoBeforeInsert() override;
    void DoAfterInsert() override;
    void DoBeforePost() override;

    // The buffer the current operation works on (by state).
    TRecordBuffer GetActiveBuf() const;
    bool IsVisible(TRecordBuffer buffer) const;
    void SetInternalSQLParams(TIBSQL& statement, TRecordBuffer buffer);
    // The value of a column in a record buffer (field or, without field, column).
    Variant GetFieldValueFromBuffer(TRecordBuffer buffer, TField* field, int column);
    // Copies the current row of a statement into the buffer as that record.
    void FetchCurrentRecordToBuffer(TIBSQL& statement, int recordNumber, TRecordBuffer buffer);
    void ReadRecordCache(int recordNumber, TRecordBuffer buffer, bool readOldBuffer);
    void WriteRecordCache(int recordNumber, TRecordBuffer buffer);
    void ClearBlobCache();
    bool StartedTransaction() const { return startedTransaction_; }
    // Called when the transaction ends, before the statements release their
    // handles (and with them the select's parameter values).
    virtual void StatementsReleasing() {}

private:
    friend class TIBDSBlobStream;
    friend class TIBGenerator;
    friend class TIBDataLink;

    // Per select column, the same for every record.
    struct TColumnDesc {
        int16_t DataType = 0;  // SQL type without the nullable bit
        int16_t Scale = 0;
        bool Nullable = false;
        bool IsDBKey = false;  // the "IBX_INTERNAL_DBKEY" column: no data space
        uint16_t DataSize = 0;
        uint32_t DataOffset = 0;
    };

    // One cache: chunks of ChunkBytes so that growing never copies what is there.
    class TRecordCache {
    public:
        void Reset(int64_t chunkBytes);
        void Release();
        int64_t Size() const { return static_cast<int64_t>(chunks_.size()) * chunkBytes_; }
        // The bytes at a position (a record never straddles two chunks).
        char* At(int64_t position);
        // Grows by whole chunks until position lies inside.
        void EnsureBeyond(int64_t position);
        int64_t End = 0;

    private:
        std::vector<std::unique_ptr<char[]>> chunks_;
        int64_t chunkBytes_ = 0;
    };

    void RelayBeforeDatabaseDisconnect(TObject* sender);
    void RelayBeforeTransactionEnd(TObject* sender);
    bool IsSelectLike();
    void AdjustRecordOnInsert(TRecordBuffer buffer);
    TGetResult AdjustCurrentRecord(TRecordBuffer buffer, TGetMode mode);
    void CheckEditState() const;
    void SaveOldBuffer(TRecordBuffer buffer);
    void CopyRecordBuffer(TRecordBuffer source, TRecordBuffer dest) const;
    void LayOutRecords();
    // The slots sit at any byte offset: read and written by copy.
    TIBBlobStream* GetBlobSlot(TRecordBuffer buffer, int blobIndex) const;
    void SetBlobSlot(TRecordBuffer buffer, int blobIndex, TIBBlobStream* stream) const;
    void ClearBlobSlots(TRecordBuffer buffer) const;
    void StoreColumn(const TColumnDesc& desc, char* stateBytes, char* data, const XSQLVAR& var, bool sameShape);
    void DestroyCaches();

    std::unique_ptr<TIBGenerator> generatorField_;
    bool rowNeedsRefresh_ = false;
    bool startedTransaction_ = false;
    bool clientLibraryChecked_ = false;
    std::unique_ptr<TIBBase> base_;
    int blobCacheOffset_ = 0;
    std::vector<std::unique_ptr<TIBBlobStream>> blobStreams_;
    int bufferChunks_ = 1000;
    TRecordCache cache_;
    TRecordCache oldCache_;
    int64_t chunkBytes_ = 0;
    TRecordBuffer filterBuffer_ = nullptr;
    bool cachedUpdates_ = false;
    int calcFieldsOffset_ = 0;
    int currentRecordIndex_ = -1;
    int deletedRecordCount_ = 0;
    std::unique_ptr<char[]> modelRecord_;
    std::unique_ptr<char[]> oldRecordBuffer_;
    bool cursorOpen_ = false;
    bool internalPrepared_ = false;
    std::unique_ptr<TIBSQL> deleteStmt_;
    std::unique_ptr<TIBSQL> insertStmt_;
    std::unique_ptr<TIBSQL> refreshStmt_;
    std::unique_ptr<TIBSQL> selectStmt_;
    std::unique_ptr<TIBSQL> modifyStmt_;
    std::unique_ptr<TIBSQL> printStmt_;
    int recordBufferBytes_ = 0;
    int cachedRecordCount_ = 0;
    int recordDataSize_ = 0;
    bool uniDirectional_ = false;
    TIBDataSetUpdateObject* updateObject_ = nullptr;
    bool pendingUpdates_ = false;
    TIBUpdateRecordTypes updateRecordTypes_ =
        UpdateRecordType(cusUnmodified) | UpdateRecordType(cusModified) | UpdateRecordType(cusInserted);
    std::vector<int> fieldPositionMap_;  // index = field number
    std::unique_ptr<TIBDataLink> masterDataLink_;
    std::vector<TColumnDesc> columns_;
    std::unique_ptr<TDicInternoBase> dicInterno_;
    int insertRecIndex_ = -1;
    TStringList namedLists_;
    bool destroying_ = false;
};

// ---------------------------------------------------------------------------
// TIBDataSet
// ---------------------------------------------------------------------------

class TIBDataSet : public TIBCustomDataSet {
public:
    explicit TIBDataSet(TComponent* owner = nullptr);
    ~TIBDataSet() override;
    const char* ClassName() const noexcept override { return "TIBDataSet"; }

    // The six SQL texts: reading gives the statement's list; setting a text
    // that differs from the current one closes and unprepares first.
    TStringList& SelectSQL() { return SelectStatement().SQL(); }
    TStringList& InsertSQL() { return InsertStatement().SQL(); }
    TStringList& ModifySQL() { return ModifyStatement().SQL(); }
    TStringList& DeleteSQL() { return DeleteStatement().SQL(); }
    TStringList& RefreshSQL() { return RefreshStatement().SQL(); }
    TStringList& PrintSQL() { return PrintStatement().SQL(); }
    void SetSelectSQL(const TStringList& v) { SetStatementSQL(SelectStatement(), v); }
    void SetInsertSQL(const TStringList& v) { SetStatementSQL(InsertStatement(), v); }
    void SetModifySQL(const TStringList& v) { SetStatementSQL(ModifyStatement(), v); }
    void SetDeleteSQL(const TStringList& v) { SetStatementSQL(DeleteStatement(), v); }
    void SetRefreshSQL(const TStringList& v) { SetStatementSQL(RefreshStatement(), v); }
    void SetPrintSQL(const TStringList& v) { SetStatementSQL(PrintStatement(), v); }
    // Text forms of the same.
    void SetSelectSQLText(std::string_view text);
    void SetInsertSQLText(std::string_view text);
    void SetModifySQLText(std::string_view text);
    void SetDeleteSQLText(std::string_view text);
    void SetRefreshSQLText(std::string_view text);

    // Switching on an open dataset reopens it.
    void SetFiltered(bool value) override;

protected:
    void InternalOpen() override;
};
