// The Firebird connection (TIBDatabase), the transaction (TIBTransaction), the
// binding that ties every statement and dataset to one of each (TIBBase), and
// the builders of the database and transaction parameter blocks.
//
// Texts inside the program are UTF-8. Each connection has a code page taken
// from its lc_ctype parameter (NONE: no conversion; empty: 1252), and every
// text that crosses the connection is converted through TIBBase::ConvertFromSys
// and ConvertToSys.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/classes.h"
#include "fbclient/ibapi.h"

class TIBDatabase;
class TIBTransaction;
class TIBSQL;

// ---------------------------------------------------------------------------
// Parameter blocks
// ---------------------------------------------------------------------------

// The item names of the database parameter block, in code order (the code of a
// name is its index + 1), and of the transaction parameter block.
extern const char* const DPBConstantNames[67];
extern const char* const TPBConstantNames[20];

// The database parameter block for "name=value" lines (user_name=SYSDBA,
// lc_ctype=WIN1252, ...). Raises EIBClientError for an unknown or unsupported
// item, for a value longer than 255 bytes and for a block longer than 32767
// bytes; a number that does not parse raises EConvertError. The messages never
// carry a value, so a password cannot reach a log through them.
std::string BuildDatabaseParamBlock(const TStringList& lines);
// The transaction parameter block for lines such as read_committed,
// rec_version, nowait, lock_read=TABLE. An empty list gives an empty block.
std::string BuildTransactionParamBlock(const TStringList& lines);

// ---------------------------------------------------------------------------
// TIBBase
// ---------------------------------------------------------------------------

// The binding of a statement or dataset (its Owner) to one connection and one
// transaction; relays their notifications to the owner and converts texts.
class TIBBase : public TObject {
public:
    explicit TIBBase(TObject* owner);
    ~TIBBase() override;
    TIBBase(const TIBBase&) = delete;
    TIBBase& operator=(const TIBBase&) = delete;
    const char* ClassName() const noexcept override { return "TIBBase"; }

    TObject* Owner() const { return owner_; }
    TIBDatabase* Database() const { return database_; }
    TIBTransaction* Transaction() const { return transaction_; }
    virtual void SetDatabase(TIBDatabase* value);
    virtual void SetTransaction(TIBTransaction* value);

    // The connection's code page; 1252 without a connection.
    virtual uint16_t GetCodePage() const;
    // UTF-8 -> the connection's code page, and back. Raise a plain Exception
    // naming the owner's class when no connection is bound.
    std::string ConvertFromSys(std::string_view text) const;
    std::string ConvertToSys(std::string_view text) const;
    // Appends the UTF-8 form of a text of the connection's code page (the hot
    // path of reading rows).
    void AppendToSys(std::string& out, std::string_view text) const;

    // Raise unless bound to an open connection / an active transaction.
    virtual void RequireDatabase();
    virtual void RequireTransaction();
    virtual isc_db_handle* GetDatabaseHandle();
    virtual isc_tr_handle* GetTransactionHandle();

    virtual void NotifyAfterDatabaseConnect();
    virtual void NotifyBeforeDatabaseDisconnect();
    virtual void NotifyAfterDatabaseDisconnect();
    virtual void NotifyDatabaseFree();
    virtual void NotifyBeforeTransactionEnd();
    virtual void NotifyAfterTransactionEnd();
    virtual void NotifyTransactionFree();

    // Handlers the owner sets; the sender is this binding.
    TNotifyEvent BeforeDatabaseDisconnect;
    TNotifyEvent AfterDatabaseDisconnect;
    TNotifyEvent AfterDatabaseConnect;
    TNotifyEvent DatabaseFree;
    TNotifyEvent BeforeTransactionEnd;
    TNotifyEvent AfterTransactionEnd;
    TNotifyEvent TransactionFree;

    // Set by a dataset owner: the connection then lists the owner among its
    // datasets (GetDataSet).
    bool OwnerIsDataSet = false;
    // How a transaction that gains a default database hands it to the owner
    // (the owner's Database property); SetDatabase when not set.
    std::function<void(TIBDatabase*)> OwnerSetDatabase;

private:
    friend class TIBDatabase;
    friend class TIBTransaction;
    TIBDatabase* database_ = nullptr;
    int indexInDatabase_ = -1;
    TIBTransaction* transaction_ = nullptr;
    int indexInTransaction_ = -1;
    TObject* owner_;
};

// ---------------------------------------------------------------------------
// TIBDatabase
// ---------------------------------------------------------------------------

enum TTraceFlag : unsigned {
    tfQPrepare = 1 << 0,
    tfQExecute = 1 << 1,
    tfQFetch = 1 << 2,
    tfError = 1 << 3,
    tfStmt = 1 << 4,
    tfConnect = 1 << 5,
    tfTransact = 1 << 6,
    tfBlob = 1 << 7,
    tfService = 1 << 8,
    tfMisc = 1 << 9,
};
using TTraceFlags = unsigned;

using TIBDatabaseLoginEvent = std::function<void(TIBDatabase* database, TStringList& loginParams)>;

enum class TIBConvertDirection { ToSys, FromSys };

class TIBDatabase : public TComponent {
public:
    // Raises EIBClientError SFirebirdLibraryNotFound when the client library is missing.
    explicit TIBDatabase(TComponent* owner = nullptr);
    ~TIBDatabase() override;
    TIBDatabase(const TIBDatabase&) = delete;
    TIBDatabase& operator=(const TIBDatabase&) = delete;
    const char* ClassName() const noexcept override { return "TIBDatabase"; }
    // Opening and closing.
    bool Connected() const { return handle_ != 0; }
    void SetConnected(bool value);
    void Open() { SetConnected(true); }
    void Close() { SetConnected(false); }
    // Closes ignoring the errors of the transactions, the statements and the detach.
    void ForceClose();
    bool TestConnected() const { return Connected(); }
    // The attachment id the server gives this connection (CURRENT_CONNECTION);
    // raises when not connected.
    int64_t AttachmentID();
    // A number of the process for the current attachment (0 while closed):
    // what belongs to one attachment, such as its prepared statements, is
    // told from what belonged to an earlier one by it.
    uint64_t AttachmentSerial() const { return handle_ != 0 ? attachmentSerial_ : 0; }
    // True while the connection is being closed.
    bool Disconnecting() const { return disconnecting_; }
    // Data-definition statements run through this connection: a statement
    // prepared before one of them may describe what has changed since.
    uint64_t DDLCount() const { return ddlCount_; }
    void NoteDDL() { ++ddlCount_; }

    bool AllowStreamedConnected() const { return allowStreamedConnected_; }
    void SetAllowStreamedConnected(bool v) { allowStreamedConnected_ = v; }
    const std::string& DatabaseName() const { return databaseName_; }
    void SetDatabaseName(const std::string& value);
    // "name=value" lines; a change while connected raises "Cannot perform
    // operation -- DB is currently open" and leaves the list as it was.
    TStringList& Params() { return params_; }
    const TStringList& Params() const { return params_; }
    void SetParams(const TStringList& value) { params_.Assign(value); }
    bool LoginPrompt() const { return loginPrompt_; }
    void SetLoginPrompt(bool v) { loginPrompt_ = v; }
    TIBTransaction* DefaultTransaction() const { return defaultTransaction_; }
    void SetDefaultTransaction(TIBTransaction* value);
    int32_t IdleTimer() const { return idleTimer_; }
    void SetIdleTimer(int32_t value);
    int32_t SQLDialect() const { return sqlDialect_; }
    void SetSQLDialect(int32_t value);
    int32_t DBSQLDialect() const { return dbSqlDialect_; }
    TTraceFlags TraceFlags = 0;

    TNotifyEvent BeforeConnect;
    TNotifyEvent AfterConnect;
    TNotifyEvent BeforeDisconnect;
    TNotifyEvent AfterDisconnect;
    TNotifyEvent OnIdleTimer;
    TNotifyEvent OnDialectDowngradeWarning;
    TIBDatabaseLoginEvent OnLogin;

    // Code page of the connection's texts: 1252 after construction, IBCodePageNone
    // for the character set NONE.
    uint16_t CodePage() const { return codePage_; }
    // The UTF-8 form of the bytes 128..255 of a single-byte CodePage (the hot
    // path of reading texts); nullptr for other code pages.
    struct THighByte {
        char Bytes[4];
        uint8_t Length;
    };
    const THighByte* HighByteTable() const { return highBytesValid_ ? highBytes_.data() : nullptr; }
    // Derives CodePage from the lc_ctype parameter; runs after every change of Params.
    void CheckCodePage();
    std::string ConvertText(std::string_view text, TIBConvertDirection direction) const;

    // Bound statements and datasets; a removed entry leaves a hole (nullptr).
    int AddSQLObject(TIBBase* object);
    void RemoveSQLObject(int index);
    void RemoveSQLObjects();
    TIBBase* SQLObjects(int index) const;
    int SQLObjectCount() const;  // entries, holes included
    // Transactions that use this connection; a transaction added here also
    // lists this connection among its databases.
    int AddTransaction(TIBTransaction* transaction);
    int FindTransaction(const TIBTransaction* transaction) const;
    void RemoveTransaction(int index);
    void RemoveTransactions();
    TIBTransaction* Transactions(int index) const;
    int TransactionCount() const;  // entries, holes included
    TIBTransaction* FindDefaultTransaction() const;
    TIBTransaction* InternalTransaction() const { return internalTransaction_.get(); }
    // Owners of bound datasets.
    TObject* GetDataSet(int index) const;
    int GetDataSetCount() const { return static_cast<int>(dataSets_.size()); }

    // The attachment handle passed to the client library.
    isc_db_handle* Handle() { return &handle_; }
    // The call check: notes the activity; with raiseError a failed status raises
    // the connection's Firebird error. Returns the status.
    ISC_STATUS Call(ISC_STATUS status, const ISC_STATUS* vector, bool raiseError);
    // The connection's Firebird error: the status vector's error with its text
    // read in CodePage.
    [[noreturn]] void IBDataBaseError(const ISC_STATUS* vector) const;
    // Raises "Cannot perform operation -- DB is not open" unless attached.
    void CheckActive() const;
    void CheckInactive() const;

    // The idle timer's tick (no platform timer runs in this program; a host loop
    // may call it at the IdleTimer interval).
    void IdleTimerTick();
    void ClearCanTimeout() { canTimeout_ = false; }

private:
    void DoConnect();
    void DoDisconnect();
    void InternalClose(bool force);
    bool Login();
    void ParamsChanging();
    void ParamsChanged();
    TStringList ParamsWithHiddenPassword(const TStringList& source) const;
    void TraceConnect() const;

    std::string hiddenPassword_;
    bool canTimeout_ = false;
    std::vector<TIBBase*> sqlObjects_;
    std::vector<TIBTransaction*> transactions_;
    bool paramsChanged_ = true;
    std::string dpb_;
    isc_db_handle handle_ = 0;
    uint64_t attachmentSerial_ = 0;
    bool disconnecting_ = false;
    uint64_t ddlCount_ = 0;
    std::unique_ptr<TIBTransaction> internalTransaction_;
    std::vector<TObject*> dataSets_;
    bool loginRunning_ = false;
    uint16_t codePage_ = 1252;
    std::array<THighByte, 128> highBytes_{};
    bool highBytesValid_ = false;
    void BuildHighByteTable();
    bool allowStreamedConnected_ = false;
    std::string databaseName_;
    TStringList params_;
    bool loginPrompt_ = true;
    // Set while the object is being destroyed: transactions still open then are
    // rolled back, never ended by their default action.
    bool destroying_ = false;

public:
    bool Destroying() const { return destroying_; }

private:
    TIBTransaction* defaultTransaction_ = nullptr;
    int32_t idleTimer_ = 0;
    int32_t sqlDialect_ = 3;
    int32_t dbSqlDialect_ = 1;
};

// ---------------------------------------------------------------------------
// TIBTransaction
// ---------------------------------------------------------------------------

enum TTransactionAction { TARollback = 0, TACommit = 1, TARollbackRetaining = 2, TACommitRetaining = 3 };

class TIBTransaction : public TComponent {
public:
    // Raises EIBClientError SFirebirdLibraryNotFound when the client library is missing.
    explicit TIBTransaction(TComponent* owner = nullptr);
    // An active transaction ends with DefaultAction.
    ~TIBTransaction() override;
    TIBTransaction(const TIBTransaction&) = delete;
    TIBTransaction& operator=(const TIBTransaction&) = delete;
    const char* ClassName() const noexcept override { return "TIBTransaction"; }
    bool Active() const { return handle_ != 0; }
    bool InTransaction() const { return handle_ != 0; }
    // The number of the transaction open now, unique in the process; 0 while
    // none is open. A retaining commit or rollback keeps it, as it keeps the
    // transaction's view of the data: one number, one snapshot.
    uint64_t Serial() const { return handle_ != 0 ? serial_ : 0; }
    // True starts a transaction when none is open; False rolls back an open one.
    void SetActive(bool value);
    TIBDatabase* DefaultDatabase() const { return defaultDatabase_; }
    void SetDefaultDatabase(TIBDatabase* value);
    int32_t IdleTimer() const { return idleTimer_; }
    void SetIdleTimer(int32_t value);
    TTransactionAction DefaultAction() const { return defaultAction_; }
    void SetDefaultAction(TTransactionAction v) { defaultAction_ = v; }
    // One item per line; a change while active raises "Transaction is active".
    TStringList& Params() { return params_; }
    const TStringList& Params() const { return params_; }
    void SetParams(const TStringList& value) { params_.Assign(value); }
    TNotifyEvent OnIdleTimer;

    void StartTransaction();
    void Commit() { EndTransaction(TACommit, false); }
    void CommitRetaining() { EndTransaction(TACommitRetaining, false); }
    void Rollback() { EndTransaction(TARollback, false); }
    void RollbackRetaining() { EndTransaction(TARollbackRetaining, false); }
    void EndTransaction(TTransactionAction action, bool force);

    // The connection lists this transaction too.
    int AddDatabase(TIBDatabase* database);
    int FindDatabase(const TIBDatabase* database) const;
    void RemoveDatabase(int index);
    void RemoveDatabases();
    TIBDatabase* Databases(int index) const;
    int DatabaseCount() const;  // listed connections, holes not counted
    int DatabaseSlots() const { return static_cast<int>(databases_.size()); }

    int AddSQLObject(TIBBase* object);
    void RemoveSQLObject(int index);
    void RemoveSQLObjects();
    TIBBase* SQLObjects(int index) const;
    int SQLObjectCount() const;  // bound objects, holes not counted
    int SQLObjectSlots() const { return static_cast<int>(sqlObjects_.size()); }

    TIBDatabase* FindDefaultDatabase() const;
    // Called by a connection before it detaches: ends an open transaction with
    // DefaultAction, forced.
    void DatabaseDisconnecting(TIBDatabase* database);
    // Raises "Transaction is not active" unless a transaction is open.
    void RequireActive() const;

    isc_tr_handle* Handle() { return &handle_; }
    // The call check: notes the activity on the transaction and its
    // connections; with raiseError a failed status raises the Firebird error
    // through DefaultDatabase. Returns the status.
    ISC_STATUS Call(ISC_STATUS status, const ISC_STATUS* vector, bool raiseError);
    void IdleTimerTick();

    // A statement of this transaction and its default database with the SQL
    // text given, kept between calls (made on first use, freed with the
    // transaction). Statements outlive the ends of the transaction but not a
    // disconnect: the caller prepares it whenever it is not prepared.
    TIBSQL& KeptStatement(const std::string& sql);

private:
    void ParamsChanging();
    void ClearCanTimeouts();

    bool canTimeout_ = false;
    std::vector<TIBDatabase*> databases_;
    std::vector<TIBBase*> sqlObjects_;
    isc_tr_handle handle_ = 0;
    uint64_t serial_ = 0;
    std::string tpb_;
    bool paramsChanged_ = true;
    bool ending_ = false;
    TIBDatabase* defaultDatabase_ = nullptr;
    int32_t idleTimer_ = 0;
    TTransactionAction defaultAction_ = TACommit;
    TStringList params_;
    std::map<std::string, std::unique_ptr<TIBSQL>> keptStatements_;
};
