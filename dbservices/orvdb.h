// The system's connection object for one Firebird database (TOrvDB): one
// connection, a read-write and a read-only transaction, and pools of queries
// and statements bound to them (TOrvQuery, TOrvSql) and of queries with a
// read-write transaction of their own (TOrvQueryObj). It also answers, once
// each, questions about its database and server (company data, revision,
// server version, security databases, attached users, size, forced writes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibsql.h"
#include "dbservices/orvdbutils.h"
#include "foundation/variant.h"

class TOrvDB;

enum TGrantStrategy : int { gsNone = 0, gsImmediate = 1, gsAtEnd = 2 };

// A query of a TOrvDB pool. Freeing it (FreeDBComponent, or the pool's own
// Free calls) empties its slot; the default query (slot 0) is only freed with
// its TOrvDB.
class TOrvQuery : public TIBQuery {
public:
    TOrvQuery(TOrvDB* orvDB, TComponent* owner);
    ~TOrvQuery() override;
    const char* ClassName() const noexcept override { return "TOrvQuery"; }
    TOrvDB* OrvDB() const { return orvDB_; }
    void SetOrvDB(TOrvDB* value) { orvDB_ = value; }
    // Parameters (when prepared), fields of the current row (when open) and the SQL text.
    std::string Description();

private:
    TOrvDB* orvDB_;
};

// A statement of a TOrvDB pool; freeing it follows the rules of TOrvQuery.
class TOrvSql : public TIBSQL {
public:
    TOrvSql(TOrvDB* orvDB, TComponent* owner);
    ~TOrvSql() override;
    const char* ClassName() const noexcept override { return "TOrvSql"; }
    TOrvDB* OrvDB() const { return orvDB_; }
    void SetOrvDB(TOrvDB* value) { orvDB_ = value; }
    std::string Description();

private:
    TOrvDB* orvDB_;
};

// A query with a read-write transaction: its own (made here, freed with it)
// or one handed in. Freeing it rolls back a transaction that it started and
// that is still open: work is committed only by the caller.
class TOrvQueryObj : public TObject {
public:
    // Tr: none makes a new transaction (handed back in Tr).
    TOrvQueryObj(TIBDatabase* connection, TIBTransaction*& Tr, bool ReadWrite, bool Concurrency);
    ~TOrvQueryObj() override;
    TOrvQueryObj(const TOrvQueryObj&) = delete;
    TOrvQueryObj& operator=(const TOrvQueryObj&) = delete;
    const char* ClassName() const noexcept override { return "TOrvQueryObj"; }

    TIBQuery* Query = nullptr;
    TIBTransaction* Transaction = nullptr;
    bool OwnsTransaction = false;
    bool TransactionWasActive = false;
};

// The opens, closes and attachment-id reads of all TOrvDB objects of the
// process take one lock, so that they run one at a time. A thread that was
// left blocked inside an open or a close keeps it; from LimitOrvDBLockWaits
// on, a wait for the lock ends after ms with EOrvDBLockTimeout (0: waits
// without bound, as at the start).
class EOrvDBLockTimeout : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const noexcept override { return "EOrvDBLockTimeout"; }
};
void LimitOrvDBLockWaits(int64_t ms);
int64_t OrvDBLockWaitLimit();

class TOrvDB : public TObject {
public:
    // Connects at once when Open is set (failures raise; the object is then
    // not made).
    TOrvDB(const std::string& DBFullName, const std::string& UserName, const std::string& RoleName,
           const std::string& UserPwd, const std::string& AppName, bool Open, bool SnapshotTrans);
    // An object over an existing connection, opened at once. The connection
    // stays the caller's; missing transactions are made and owned here.
    static std::unique_ptr<TOrvDB> CreateFromDatabase(TIBDatabase* Database, TIBTransaction* ROTransaction,
                                                      TIBTransaction* RWTransaction, const std::string& AppName);
    // An object for another database of Other's server; with an empty user or
    // password the credentials are Other's.
    static std::unique_ptr<TOrvDB> CreateFrom(const TOrvDB* Other, const std::string& DBFullName,
                                              const std::string& UserName, const std::string& RoleName,
                                              const std::string& UserPwd, const std::string& AppName, bool Open,
                                              bool SnapshotTrans);
    ~TOrvDB() override;
    TOrvDB(const TOrvDB&) = delete;
    TOrvDB& operator=(const TOrvDB&) = delete;
    const char* ClassName() const noexcept override { return "TOrvDB"; }

    // Opening and closing.
    virtual void OpenDB();
    // Closes the pooled queries and statements, commits the read-only and
    // rolls back the read-write transaction (with a warning), disconnects.
    virtual void CloseDB();
    // True when already connected; otherwise opens and returns false.
    virtual bool EnsureOpen();
    void Open() { EnsureOpen(); }
    void Close() { CloseDB(); }
    bool IsConnected() const;
    void SetUserPwd(const std::string& value);

    // Names and credentials.
    const std::string& DBFullName() const { return dbFullName_; }
    const std::string& UserName() const { return userName_; }
    const std::string& RoleName() const { return roleName_; }
    const std::string& UserPwd() const { return userPwd_; }
    const std::string& AppName() const { return appName_; }
    const std::string& ServerName() const { return serverName_; }
    const std::string& ServiceName() const { return serviceName_; }
    const std::string& DBFolder() const { return dbFolder_; }
    const std::string& DBFile() const { return dbFile_; }
    const std::string& DBFolderAndFile() const { return dbFolderAndFile_; }
    bool SnapshotTrans = false;
    bool AutoCommit = true;
    bool Retry = true;
    bool OrvelControlIsActive = false;
    bool DBIsLocal() const { return dbIsLocal_; }
    bool DBClientIsEmbedded() const { return dbClientIsEmbedded_; }
    bool ProtocolPreferLocal() const { return protocolPreferLocal_; }
    bool ProtocolUseLocal() const { return dbClientIsEmbedded_ && protocolPreferLocal_; }

    // Components.
    TIBDatabase* Connection() const { return connection_; }
    // The attachment id (CURRENT_CONNECTION) of the open connection; -1 while closed.
    int64_t ConnectionID() const;
    TIBTransaction* RWTransaction() const { return rwTransaction_; }
    TIBTransaction* ROTransaction() const { return roTransaction_; }

    // Default objects (slot 0), their transaction started; "Internal error"
    // before the first open.
    TIBQuery* DefaultRWQuery();
    TIBQuery* DefaultROQuery();
    TIBSQL* DefaultRWSql();
    TIBSQL* DefaultROSql();
    TIBQuery* GetDefaultRWQuery() { return DefaultRWQuery(); }
    TIBQuery* GetDefaultROQuery() { return DefaultROQuery(); }

    // Pools. A query from NewRWQuery / NewROQuery stays owned by this object;
    // hand it back with FreeRWQuery / FreeROQuery (its slot is reused).
    TIBQuery* NewRWQuery();
    TIBQuery* NewROQuery();
    void FreeRWQuery(TIBQuery* query);
    void FreeROQuery(TIBQuery* query);
    // A query with a read-write transaction of its own (Tr none) or of Tr.
    // FreeRWQueryTr rolls back a transaction it started that is still open:
    // commit first what must be kept.
    TIBQuery* NewRWQueryTr(TIBTransaction*& Tr);
    void FreeRWQueryTr(TIBQuery* query);
    TIBQuery* GetRWQuery(int index);
    void SetRWQuery(int index, TIBQuery* query);
    TIBQuery* GetROQuery(int index);
    void SetROQuery(int index, TIBQuery* query);
    TIBSQL* GetRWSql(int index);
    TIBSQL* GetROSql(int index);
    int RWQueryCount() const { return static_cast<int>(rwQueries_.size()); }
    int ROQueryCount() const { return static_cast<int>(roQueries_.size()); }
    int RWQueryTrCount() const { return static_cast<int>(rwQueryTrs_.size()); }
    int RWSqlCount() const { return static_cast<int>(rwSqls_.size()); }
    int ROSqlCount() const { return static_cast<int>(roSqls_.size()); }
    // Called when a pooled object is freed: raise for a default object while
    // the TOrvDB is not being destroyed, otherwise empty its slot and hand the
    // object over (none when it is in no slot).
    std::unique_ptr<TIBQuery> UnregisterQuery(TIBQuery* query);
    std::unique_ptr<TIBSQL> UnregisterSql(TIBSQL* sql);
    bool Destroying() const { return destroying_; }
    // The prepared statements the pooled queries hand back (none before the
    // first open): a query that prepares a text prepared before on the same
    // attachment takes the server's statement over instead of preparing it.
    TIBStatementPool* StatementPool() const { return statementPool_.get(); }

    // Database information, read once each.
    int32_t DatabaseRevision();
    std::string GetEmpresaInfo(int index);
    std::string InstalationName() { return GetEmpresaInfo(0); }
    std::string InstalationGroup() { return GetEmpresaInfo(1); }
    std::string EmpNombre() { return GetEmpresaInfo(2); }
    std::string EmpNombreCorto() { return GetEmpresaInfo(3); }
    TGrantStrategy GetGrantStrategy();
    TGrantStrategy GrantStrategy() { return GetGrantStrategy(); }
    // The company text for a report variable name; unassigned for other names.
    Variant GetInstallationValue(const std::string& Name);
    void ReadEmpresa();
    // Whether the database has a table or view of that name (upper-case
    // identifier, as the catalogue keeps it), read once per open.
    bool HasRelation(const std::string& Name);

    virtual void LoadServerInfo();
    TDBTYPE DBType();
    std::string DBVersion();
    int32_t DBMayorVer();
    int32_t DBMinorVer();
    std::string DBSO();
    std::string DBLocation();
    std::string SecurityDB();
    bool SecurityDBChanged();
    std::string OrvelSecDB();
    // "user=address" entries of the attached users; read once per open.
    const TStringList& DBConnectedUsers();
    // Page size times pages in bytes; raises when the size cannot be read.
    int64_t DBSize();
    bool DBForcedWrites();
    void SetDBForcedWrites(bool value);

    // Catalogue lists, read once each (orvdbinfo.cpp). TableList holds the
    // system tables, user tables, system views and user views in that order;
    // TriggerTables the "trigger=table" entries read with TriggerList.
    const TStringList& TableList();
    const TStringList& UserTableList();
    const TStringList& SysTableList();
    const TStringList& UserViewList();
    const TStringList& SysViewList();
    const TStringList& ProcedureList();
    const TStringList& TriggerList();
    const TStringList& TriggerTables();
    const TStringList& IndexList();
    const TStringList& ConstraintList();
    const TStringList& CheckConstraintList();
    const TStringList& DomainList();
    // Point-of-sale data of TPV_DATOS_EMPRESA, read once; the three
    // properties raise when it cannot be read.
    virtual void LoadTPVInfo();
    bool DBIsSyncClient();
    bool DBIsSyncServer();
    bool DBIsTPV();
    // Closes and reopens the connection, carrying the attachment's row of
    // TPV_DATOS_CONEXION over to the new attachment.
    virtual void Reconnect();

protected:
    TOrvDB();
    void Create(const std::string& DBFullName, const std::string& UserName, const std::string& RoleName,
                const std::string& UserPwd, const std::string& AppName, bool Open, bool SnapshotTrans);
    virtual void Init();

private:
    void StartIfNeeded(TIBTransaction* tr, bool traceStart);
    // The pools own their objects; an empty slot is none.
    using TQueryPool = std::vector<std::unique_ptr<TIBQuery>>;
    using TSqlPool = std::vector<std::unique_ptr<TIBSQL>>;
    template <class TObj, class TPooled>
    TObj* GetPooledIn(std::vector<std::unique_ptr<TObj>>& pool, int index, bool rw, const char* what);
    TIBQuery* GetQueryIn(TQueryPool& pool, int index, bool rw);
    TIBSQL* GetSqlIn(TSqlPool& pool, int index, bool rw);
    TIBQuery* NewQueryIn(TQueryPool& pool, bool rw);
    void SetQueryIn(TQueryPool& pool, int index, TIBQuery* query, bool rw);
    void FreeQueryIn(TQueryPool& pool, TIBQuery* query, bool rw);
    void ReadRelations();
    // Makes the pool on the first connection and lets the query use it.
    void UseStatementPool(TIBQuery* query);
    void Cleanup() noexcept;
    // A read of the information properties on a connection of this object:
    // opens it when closed (and closes it again afterwards) and runs the
    // statement on a statement of its own in the read-only transaction, which
    // is committed only when the read started it.
    template <class F>
    void ReadOnRO(F&& read);
    friend class TOrvQuery;
    friend class TOrvSql;
    // Called by the destructors: empties the slot without any check.
    void ForgetQuery(TIBQuery* query) noexcept;
    void ForgetSql(TIBSQL* sql) noexcept;

    std::string dbFullName_, userName_, roleName_, userPwd_, appName_;
    std::string serverName_, serviceName_, dbFolder_, dbFile_, dbFolderAndFile_;
    bool dbIsLocal_ = false;
    bool dbClientIsEmbedded_ = false;
    bool protocolPreferLocal_ = false;
    bool destroying_ = false;
    bool ownsConnection_ = false, ownsROTransaction_ = false, ownsRWTransaction_ = false;
    // Declared before the pools: the queries give their statements back to it
    // until they are freed.
    std::unique_ptr<TIBStatementPool> statementPool_;

    TIBDatabase* connection_ = nullptr;
    TIBTransaction* rwTransaction_ = nullptr;
    TIBTransaction* roTransaction_ = nullptr;
    int64_t connectionID_ = -1;
    TQueryPool rwQueries_, roQueries_;
    std::vector<std::unique_ptr<TOrvQueryObj>> rwQueryTrs_;
    TSqlPool rwSqls_, roSqls_;

    // Information caches.
    int32_t revision_ = -3;
    std::string empresa_[4] = {"UNSET", "", "", ""};
    TGrantStrategy grantStrategy_ = gsNone;
    bool relationsRead_ = false;
    std::vector<std::string> relations_;  // sorted
    TServerVersionInfo serverInfo_;
    bool serverInfoRead_ = false;
    std::string securityDB_, orvelSecDB_;
    bool securityDBChanged_ = false;
    int32_t pageSize_ = -1, pageCount_ = -1;
    int16_t forcedWrites_ = -1;
    TStringList connectedUsers_;
    bool connectedUsersRead_ = false;
    // The catalogue lists and point-of-sale data (orvdbinfo.cpp), made at
    // their first use.
    std::shared_ptr<struct TOrvDBInfoLists> infoLists_;
    TOrvDBInfoLists& InfoLists();
};
