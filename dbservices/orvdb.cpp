/*
 * Holds one database connection with a read-only and a read-write transaction and pools of queries
 * and statements bound to them, opens and closes these as a unit, and reads facts about the
 * database on demand. OpenDB fills slot 0 of the pools, which serves as the default object; the
 * Get and New methods hand out further slots and start the transaction when connected. A freed
 * object leaves an empty slot rather than shifting the others, so indexes stay valid. Ownership
 * flags tell connection and transactions made here from those passed in, and Cleanup frees by
 * them. The information getters cache what they read, and some open the connection just for the
 * reading.
 */
#include "dbservices/orvdb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <type_traits>

#include "fbclient/transactionscope.h"
#include "foundation/orvnetbase.h"
#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

namespace {

// Opens, closes and attachment-id reads of every TOrvDB run one at a time.
std::recursive_timed_mutex& UnitLock() {
    // Recursive, so that a thread already holding it can enter again; timed, so that the guard
    // below can give up waiting.
    static std::recursive_timed_mutex m;
    return m;
}

// In milliseconds; 0 means waiting without limit.
std::atomic<int64_t> g_lockWaitLimitMs{0};

// Holds the unit lock; waits for it at most the limit when one is set.
class TUnitLockGuard {
public:
    TUnitLockGuard() {
        const int64_t limit = g_lockWaitLimitMs.load();
        if (limit <= 0) {
            UnitLock().lock();
        } else if (!UnitLock().try_lock_for(std::chrono::milliseconds(limit))) {
            // Throwing from the constructor means the destructor does not run, so a mutex that was
            // never obtained is not unlocked.
            throw EOrvDBLockTimeout("Otra hebra tiene ocupada la apertura y el cierre de conexiones desde hace más de " +
                                    FormatFloat("0.#", static_cast<double>(limit) / 1000) + " segundos.");
        }
    }
    ~TUnitLockGuard() { UnitLock().unlock(); }
    TUnitLockGuard(const TUnitLockGuard&) = delete;
    TUnitLockGuard& operator=(const TUnitLockGuard&) = delete;
};

// Compares addresses only and gives -1 when there is no match. A null object matches the first
// empty slot, so callers for whom that matters must rule out null first.
template <class T>
int IndexIn(const std::vector<std::unique_ptr<T>>& pool, const void* object) {
    for (size_t i = 0; i < pool.size(); ++i)
        if (pool[i].get() == object) return static_cast<int>(i);
    return -1;
}

// Empties a slot and frees its object as FreeDBComponent frees one handed back.
template <class T>
void FreeSlot(std::unique_ptr<T>& slot) {
    // The slot is emptied before the object is destroyed: the destructor of a pooled object
    // searches the pools for itself through ForgetQuery or ForgetSql and must not find a slot that
    // still owns it.
    T* object = slot.release();
    FreeDBComponent(object);
}

}  // namespace

// A zero or negative value removes the limit. A wait already under way keeps the limit it started
// with.
void LimitOrvDBLockWaits(int64_t ms) { g_lockWaitLimitMs = ms > 0 ? ms : 0; }

int64_t OrvDBLockWaitLimit() { return g_lockWaitLimitMs.load(); }

// ===========================================================================
// TOrvQuery, TOrvSql
// ===========================================================================

namespace {
// The "Parameters:" block of the descriptions of pooled queries and statements.
std::string ParamsDescription(TIBXSQLDA& params) {
    std::string text = std::string("Parameters:") + LineEnding;
    for (int i = 0; i < params.Count(); ++i)
        text += "  " + params[i].Name() + "=" + VariantToText(params[i].GetAsVariant(), false) + LineEnding;
    return text;
}
}  // namespace

TOrvQuery::TOrvQuery(TOrvDB* orvDB, TComponent* owner) : TIBQuery(owner), orvDB_(orvDB) {}

TOrvQuery::~TOrvQuery() {
    // When the query is deleted from outside the pool, its slot must release the pointer, or the
    // pool would later free the same object again. When FreeSlot deletes it, the slot is already
    // empty and nothing is found.
    if (orvDB_ != nullptr) orvDB_->ForgetQuery(this);
}

// Parameters are listed only for a prepared query and field values only for an active one; the SQL
// text comes last in each case.
std::string TOrvQuery::Description() {
    std::string text;
    if (Prepared()) text += ParamsDescription(Params());
    if (Active()) {
        text += std::string("Fields:") + LineEnding;
        for (int i = 0; i < Fields().Count(); ++i) {
            TField* f = Fields()[i];
            text += "  " + f->FieldName() + "=" + VariantToText(f->AsVariant(), false) + LineEnding;
        }
    }
    text += SQL().Text();
    return text;
}

TOrvSql::TOrvSql(TOrvDB* orvDB, TComponent* owner) : TIBSQL(owner), orvDB_(orvDB) {}

TOrvSql::~TOrvSql() {
    if (orvDB_ != nullptr) orvDB_->ForgetSql(this);
}

std::string TOrvSql::Description() {
    std::string text;
    if (Prepared()) text += ParamsDescription(Params());
    if (Open()) {
        text += std::string("Fields:") + LineEnding;
        for (int i = 0; i < FieldCount(); ++i)
            text += "  " + Fields(i).Name() + "=" + VariantToText(Fields(i).GetAsVariant(), false) + LineEnding;
    }
    text += SQL().Text();
    return text;
}

// ===========================================================================
// TOrvQueryObj
// ===========================================================================

TOrvQueryObj::TOrvQueryObj(TIBDatabase* connection, TIBTransaction*& Tr, bool ReadWrite, bool Concurrency) {
    if (connection == nullptr) throw Exception("TOrvQueryObj.Create: aCon not assigned");
    // Both flags are settled before CreateDBComponents runs, because that call fills a null Tr;
    // afterwards a transaction made here could not be told from one passed in.
    if (Tr != nullptr) {
        OwnsTransaction = false;
        TransactionWasActive = Tr->InTransaction();
    } else {
        OwnsTransaction = true;
        TransactionWasActive = false;
    }
    if (!TransactionWasActive) Trace(tlTrace, "Start RWTransaction");
    TIBDatabase* db = connection;
    // The name and credentials are left empty because they serve only to open a new database, and
    // the connection is known to be there. The transaction is started by this call, and one made
    // here also reaches the caller through Tr.
    CreateDBComponents("", "", "", "", db, Tr, Query, true, ReadWrite, Concurrency, "");
    Transaction = Tr;
}

TOrvQueryObj::~TOrvQueryObj() {
    // Work the caller did not commit is rolled back, never committed for it.
    if (!TransactionWasActive && Transaction != nullptr) {
        // A destructor must not let an exception out, so a failed rollback is traced and the
        // freeing below still happens.
        try {
            if (Transaction->InTransaction()) {
                Trace(tlWarning, "Rollback RWTransaction: the transaction of a query handed back was still open.");
                Transaction->Rollback();
            }
        } catch (const std::exception& e) { Trace(tlError, "TOrvQueryObj: rollback failed: " + ExceptionMessage(e)); }
    }
    FreeDBComponent(Query);
    // A transaction passed in is left to its owner, even when it was started here and has just
    // been rolled back.
    if (OwnsTransaction) FreeDBComponent(Transaction);
}

// ===========================================================================
// TOrvDB: construction and destruction
// ===========================================================================

TOrvDB::TOrvDB() = default;

TOrvDB::TOrvDB(const std::string& DBFullName, const std::string& UserName, const std::string& RoleName,
               const std::string& UserPwd, const std::string& AppName, bool Open, bool SnapshotTrans) {
    Create(DBFullName, UserName, RoleName, UserPwd, AppName, Open, SnapshotTrans);
}

void TOrvDB::Create(const std::string& DBFullName, const std::string& UserName, const std::string& RoleName,
                    const std::string& UserPwd, const std::string& AppName, bool Open, bool SnapshotTrans_) {
    destroying_ = false;
    dbFullName_ = DBFullName;
    userName_ = UserName;
    roleName_ = RoleName;
    userPwd_ = UserPwd;
    appName_ = AppName;
    SnapshotTrans = SnapshotTrans_;
    // Fills the five name parts used below. With server srv, service 3050 and path /data/x.fdb, a
    // connection through a server gets the full name srv/3050:/data/x.fdb.
    protocolPreferLocal_ = SplitDBName(DBFullName, serverName_, serviceName_, dbFolder_, dbFile_, dbFolderAndFile_);
    dbClientIsEmbedded_ = IsEmbeddedClient();
    // The embedded server opens the file itself; otherwise a local name goes
    // through the local server and the service is always named.
    if (ProtocolUseLocal())
        dbFullName_ = dbFolderAndFile_;
    else
        dbFullName_ = serverName_ + "/" + serviceName_ + ":" + dbFolderAndFile_;
    // Must come after SplitDBName, since Init works out dbIsLocal_ from the server name.
    Init();
    if (Open) {
        try {
            OpenDB();
        } catch (...) {
            // When this runs inside the constructor, a throw means the destructor is not called,
            // so what OpenDB already made has to be freed here.
            Cleanup();
            throw;
        }
    }
}

// Sets every cache to its "not read yet" mark: -3 for the revision, "UNSET" for the first company
// text, -1 for sizes and forced writes. Pointers are set to null without freeing what they point
// to, so this must run before the object holds a connection or transactions.
void TOrvDB::Init() {
    AutoCommit = true;
    Retry = true;
    connectionID_ = -1;
    connection_ = nullptr;
    rwTransaction_ = nullptr;
    roTransaction_ = nullptr;
    ownsConnection_ = ownsROTransaction_ = ownsRWTransaction_ = false;
    rwQueries_.clear();
    roQueries_.clear();
    rwQueryTrs_.clear();
    rwSqls_.clear();
    roSqls_.clear();
    revision_ = -3;
    empresa_[0] = "UNSET";
    empresa_[1] = empresa_[2] = empresa_[3] = "";
    grantStrategy_ = gsNone;
    relationsRead_ = false;
    relations_.clear();
    serverInfo_ = TServerVersionInfo{};
    serverInfoRead_ = false;
    securityDB_.clear();
    orvelSecDB_.clear();
    securityDBChanged_ = false;
    pageSize_ = pageCount_ = -1;
    forcedWrites_ = -1;
    connectedUsers_.Clear();
    connectedUsersRead_ = false;
    dbIsLocal_ = IsLocalIP(serverName_);
    OrvelControlIsActive = false;
}

std::unique_ptr<TOrvDB> TOrvDB::CreateFromDatabase(TIBDatabase* Database, TIBTransaction* ROTransaction,
                                                   TIBTransaction* RWTransaction, const std::string& AppName) {
    if (Database == nullptr) throw Exception("TOrvDB.CreateFromDatabase: database not assigned");
    std::unique_ptr<TOrvDB> o(new TOrvDB());
    o->destroying_ = false;
    o->SnapshotTrans = false;
    o->dbFullName_ = Database->DatabaseName();
    o->userName_ = Database->Params().Values("user_name");
    o->roleName_ = Database->Params().Values("sql_role_name");
    o->userPwd_ = Database->Params().Values("password");
    // The snapshot setting is taken from the isolation of the read-write transaction passed in, or
    // else of the database's default transaction, so that transactions made later follow it.
    if (RWTransaction != nullptr)
        o->SnapshotTrans = RWTransaction->Params().IndexOf("concurrency") >= 0;
    else if (Database->DefaultTransaction() != nullptr)
        o->SnapshotTrans = Database->DefaultTransaction()->Params().IndexOf("concurrency") >= 0;
    o->appName_ = AppName;
    o->protocolPreferLocal_ =
        SplitDBName(o->dbFullName_, o->serverName_, o->serviceName_, o->dbFolder_, o->dbFile_, o->dbFolderAndFile_);
    o->dbClientIsEmbedded_ = IsEmbeddedClient();
    // Init nulls the connection and transaction pointers, so the objects passed in are assigned
    // further down. Their ownership flags stay false; for a transaction passed as null, OpenDB
    // makes one and marks it as owned.
    o->Init();
    // The character set is a parameter of the attach, so it can be settled only while the database
    // is closed; an open one keeps what it has.
    if (!Database->Connected()) {
        TServerVersionInfo info;
        ReadServerInfo(o->dbFullName_, o->userName_, o->userPwd_, info);
        // Kept as the object's server kind and version; the rest of the
        // server data is read when first asked for.
        o->serverInfo_.DBType = info.DBType;
        o->serverInfo_.Major = info.Major;
        o->serverInfo_.Minor = info.Minor;
        int lc = Database->Params().IndexOfName("lc_ctype");
        // Where the server does not take WIN1252 the lc_ctype line is removed altogether, if there
        // is one.
        if (ServerTakesCharsetWin1252(info.DBType, info.Major, info.Minor)) {
            Database->Params().SetValue("lc_ctype", "WIN1252");
        } else {
            Trace(tlWarning, "TOrvDB.Create: quitar lc_ctype!");
            if (lc >= 0) Database->Params().Delete(lc);
        }
        Database->CheckCodePage();
    }
    o->connection_ = Database;
    o->roTransaction_ = ROTransaction;
    o->rwTransaction_ = RWTransaction;
    o->OpenDB();  // a failure frees the object through the unique_ptr
    return o;
}

std::unique_ptr<TOrvDB> TOrvDB::CreateFrom(const TOrvDB* Other, const std::string& DBFullName,
                                           const std::string& UserName, const std::string& RoleName,
                                           const std::string& UserPwd, const std::string& AppName, bool Open,
                                           bool SnapshotTrans) {
    std::string name = DBFullName, user = UserName, role = RoleName, pwd = UserPwd;
    if (Other != nullptr) {
        // The credentials are taken over as a set: if either user or password is missing, user,
        // role and password all come from Other. A call with user ANA, a role and no password
        // therefore uses neither that user nor that role.
        if (user.empty() || pwd.empty()) {
            user = Other->userName_;
            role = Other->roleName_;
            pwd = Other->userPwd_;
        }
        name = DBNameOnSameServer(Other->dbFullName_, DBFullName);
    }
    return std::make_unique<TOrvDB>(name, user, role, pwd, AppName, Open, SnapshotTrans);
}

TOrvDB::~TOrvDB() { Cleanup(); }

// Runs from the destructor and after a failed open, so it lets nothing out. The order matters:
// close first, then free queries and statements, then the transactions they run in, and the
// connection last. Pointers freed here become null and the flags are reset, so a second run frees
// nothing twice.
void TOrvDB::Cleanup() noexcept {
    // Lifts the ban on taking slot 0 out of a pool in UnregisterQuery and UnregisterSql.
    destroying_ = true;
    try {
        CloseDB();
    } catch (const std::exception& e) { Trace(tlError, "TOrvDB.Destroy: CloseDB: " + ExceptionMessage(e)); }
    auto freeQueries = [](TQueryPool& pool) {
        for (auto& slot : pool) {
            try {
                FreeSlot(slot);
            } catch (...) {}
        }
        pool.clear();
    };
    auto freeSqls = [](TSqlPool& pool) {
        for (auto& slot : pool) FreeSlot(slot);
        pool.clear();
    };
    // Nothing is kept any more: the queries freed now drop their statements.
    if (statementPool_) statementPool_->Close();
    freeQueries(rwQueries_);
    freeQueries(roQueries_);
    // Each of these objects rolls back and frees its own query and transaction, which needs the
    // connection still to exist.
    for (auto& slot : rwQueryTrs_) slot.reset();
    rwQueryTrs_.clear();
    freeSqls(rwSqls_);
    freeSqls(roSqls_);
    if (ownsROTransaction_) FreeDBComponent(roTransaction_);
    if (ownsRWTransaction_) FreeDBComponent(rwTransaction_);
    if (ownsConnection_) FreeDBComponent(connection_);
    ownsROTransaction_ = ownsRWTransaction_ = ownsConnection_ = false;
}

// ===========================================================================
// Opening and closing
// ===========================================================================

void TOrvDB::OpenDB() {
    Trace(tlTrace, "OpenDB ...");
    TUnitLockGuard lock;

    // A new default object stays in this local pointer until CreateDBComponents has succeeded, so
    // a failed open frees it and leaves the pool as it was. It is made here, and not by that call,
    // so that it is a TOrvQuery that knows its pool.
    std::unique_ptr<TIBQuery> newROQuery;
    TIBQuery* defROQuery = !roQueries_.empty() ? roQueries_[0].get() : nullptr;
    if (defROQuery == nullptr) {
        newROQuery = std::make_unique<TOrvQuery>(this, nullptr);
        defROQuery = newROQuery.get();
    }
    std::unique_ptr<TIBSQL> newROSql;
    TIBSQL* defROSql = !roSqls_.empty() ? roSqls_[0].get() : nullptr;
    if (defROSql == nullptr) {
        newROSql = std::make_unique<TOrvSql>(this, nullptr);
        defROSql = newROSql.get();
    }
    // Ownership is decided while the pointers are still null, before CreateDBComponents fills
    // them. On a reopening they are already set and the flags keep their earlier values.
    if (connection_ == nullptr) ownsConnection_ = true;
    if (roTransaction_ == nullptr) ownsROTransaction_ = true;
    if (rwTransaction_ == nullptr) ownsRWTransaction_ = true;

    Trace(tlTrace, "...OpenDB crear RO componentes...");
    CreateDBComponents(dbFullName_, userName_, roleName_, userPwd_, connection_, roTransaction_, defROQuery, false,
                       false, SnapshotTrans, appName_);
    // A default object made here goes to slot 0; one already there stays.
    auto putSlot0 = [](auto& pool, auto& made) {
        // Nothing was made when slot 0 already held an object, which is then kept with whatever
        // the caller has set on it.
        if (!made) return;
        if (pool.empty())
            pool.push_back(std::move(made));
        else
            pool[0] = std::move(made);
    };
    putSlot0(roQueries_, newROQuery);
    // CreateDBComponents binds only the query, so the statement is tied to connection and
    // transaction by hand.
    defROSql->SetDatabase(connection_);
    defROSql->SetTransaction(roTransaction_);
    putSlot0(roSqls_, newROSql);

    {
        // Only read: committed also when the reading fails.
        TTransactionScope scope(roTransaction_, TScopeEnd::Commit, TScopeEnd::Commit);
        // RDB$DATABASE has a single row, which makes it a convenient table for reading a context
        // value. The result is the attachment id that ConnectionID returns.
        defROSql->SetSQLText("select CURRENT_CONNECTION from RDB$DATABASE");
        defROSql->ExecQuery();
        connectionID_ = defROSql->Fields(0).GetAsInt64();
        defROSql->Close();
        scope.Commit();
    }

    std::unique_ptr<TIBQuery> newRWQuery;
    TIBQuery* defRWQuery = !rwQueries_.empty() ? rwQueries_[0].get() : nullptr;
    if (defRWQuery == nullptr) {
        newRWQuery = std::make_unique<TOrvQuery>(this, nullptr);
        defRWQuery = newRWQuery.get();
    }
    std::unique_ptr<TIBSQL> newRWSql;
    TIBSQL* defRWSql = !rwSqls_.empty() ? rwSqls_[0].get() : nullptr;
    if (defRWSql == nullptr) {
        newRWSql = std::make_unique<TOrvSql>(this, nullptr);
        defRWSql = newRWSql.get();
    }
    Trace(tlTrace, "...OpenDB crear RW componentes...");
    // The connection is there by now, so this call adds only what is still null, the read-write
    // transaction, and binds the query to it. The transaction is not started until a query or
    // statement is asked for.
    CreateDBComponents(dbFullName_, userName_, roleName_, userPwd_, connection_, rwTransaction_, defRWQuery, false,
                       true, SnapshotTrans, appName_);
    putSlot0(rwQueries_, newRWQuery);
    defRWSql->SetDatabase(connection_);
    defRWSql->SetTransaction(rwTransaction_);
    putSlot0(rwSqls_, newRWSql);
    UseStatementPool(roQueries_[0].get());
    UseStatementPool(rwQueries_[0].get());
    Trace(tlTrace, "...opened");
}

void TOrvDB::UseStatementPool(TIBQuery* query) {
    if (query == nullptr || connection_ == nullptr) return;
    if (!statementPool_) statementPool_ = std::make_unique<TIBStatementPool>(connection_);
    // A statement pool belongs to the connection it was made for; a query on a different one works
    // without it.
    if (statementPool_->Database() != connection_) return;
    statementPool_->Reopen();
    query->SetStatementPool(statementPool_.get());
}

void TOrvDB::CloseDB() {
    Trace(tlTrace, "CloseDB ...");
    // An object that holds nothing of the server has nothing to close, and
    // does not wait for the lock (an open that failed on it ends here).
    const bool holdsServer = IsConnected() || (roTransaction_ != nullptr && roTransaction_->InTransaction()) ||
                             (rwTransaction_ != nullptr && rwTransaction_->InTransaction());
    // Taken only when there is something to close, and then held to the end of the method.
    std::optional<TUnitLockGuard> lock;
    if (holdsServer) lock.emplace();
    // Open cursors are closed before the transactions they read in are ended.
    for (auto* pool : {&roQueries_, &rwQueries_})
        for (auto& q : *pool)
            if (q != nullptr && q->Active()) q->Close();
    for (auto* pool : {&roSqls_, &rwSqls_})
        for (auto& s : *pool)
            if (s != nullptr && s->Open()) s->Close();
    // The read-only transaction has no changes to lose, so it is committed. The read-write one is
    // rolled back instead: work still open at this point was not confirmed by anybody.
    if (roTransaction_ != nullptr && roTransaction_->InTransaction()) roTransaction_->Commit();
    if (rwTransaction_ != nullptr && rwTransaction_->InTransaction()) {
        Trace(tlWarning,
              "Rollback of RWTransaction. Probably you are using AUTOCOMMIT OFF and has forgotten to put a COMMIT at "
              "the end.");
        rwTransaction_->Rollback();
    }
    if (connection_ != nullptr && connection_->Connected()) {
        // Disconnecting ends every transaction on the connection; the own
        // transactions of handed-out queries are rolled back, not committed.
        for (auto& obj : rwQueryTrs_) {
            // A transaction that was already active when the query was handed out belongs to its
            // caller, so it is not rolled back here.
            if (obj != nullptr && !obj->TransactionWasActive && obj->Transaction != nullptr &&
                obj->Transaction->InTransaction()) {
                Trace(tlWarning, "Rollback of the own transaction of a query not handed back.");
                obj->Transaction->Rollback();
            }
        }
        Trace(tlTrace, "...CloseDB cerrando conexión...");
        connection_->Close();
        // Its statements went with the attachment.
        if (statementPool_) statementPool_->Clear();
        connectionID_ = -1;
        Trace(tlTrace, "...CloseDB conexión cerrado...");
    }
    connectedUsers_.Clear();
    connectedUsersRead_ = false;
    Trace(tlTrace, "...closed");
}

// The result tells whether the connection was open before the call, not whether it is open now.
// Callers keep it and close again only when it was false.
bool TOrvDB::EnsureOpen() {
    if (IsConnected()) return true;
    OpenDB();
    return false;
}

bool TOrvDB::IsConnected() const { return connection_ != nullptr && connection_->Connected(); }

void TOrvDB::SetUserPwd(const std::string& value) {
    if (value == userPwd_) return;
    userPwd_ = value;
    // A connection object that exists but is closed carries the password in its own parameters, so
    // these must change too. One not made yet gets the password from userPwd_ in OpenDB.
    if (connection_ != nullptr && !connection_->Connected()) connection_->Params().SetValue("password", value);
}

int64_t TOrvDB::ConnectionID() const {
    // Waits for an open or close in progress on another thread, so the id is not read halfway;
    // with a wait limit set this can raise EOrvDBLockTimeout. The value is -1 while closed.
    TUnitLockGuard lock;
    return connectionID_;
}

// ===========================================================================
// Pools
// ===========================================================================

void TOrvDB::StartIfNeeded(TIBTransaction* tr, bool traceStart) {
    if (tr != nullptr && !tr->InTransaction()) {
        tr->StartTransaction();
        if (traceStart) Trace(tlTrace, "Start RWTransaction");
    }
}

template <class TObj, class TPooled>
TObj* TOrvDB::GetPooledIn(std::vector<std::unique_ptr<TObj>>& pool, int index, bool rw, const char* what) {
    // An index equal to the size appends. With 3 slots, 0 to 2 return the slot, refilled if it is
    // empty, 3 adds a new one and 4 raises.
    const int count = static_cast<int>(pool.size());
    if (index < 0 || index > count)
        throw Exception(std::string("Index out of bounds in TOrvDB.Get") + (rw ? "RW" : "RO") + what);
    TIBTransaction* tr = rw ? rwTransaction_ : roTransaction_;
    if (index == count || pool[static_cast<size_t>(index)] == nullptr) {
        auto obj = std::make_unique<TPooled>(this, nullptr);
        obj->SetDatabase(connection_);
        obj->SetTransaction(tr);
        // Statement pooling is for queries only; the constexpr test keeps the call from being
        // compiled for TOrvSql, which is no TIBQuery.
        if constexpr (std::is_same_v<TPooled, TOrvQuery>) UseStatementPool(obj.get());
        if (index == count)
            pool.push_back(std::move(obj));
        else
            pool[static_cast<size_t>(index)] = std::move(obj);
    }
    // While the connection is closed the object is still handed out, but no transaction is
    // started.
    if (connection_ != nullptr && connection_->Connected()) StartIfNeeded(tr, rw);
    return pool[static_cast<size_t>(index)].get();
}

TIBQuery* TOrvDB::GetQueryIn(TQueryPool& pool, int index, bool rw) {
    return GetPooledIn<TIBQuery, TOrvQuery>(pool, index, rw, "Query");
}

TIBSQL* TOrvDB::GetSqlIn(TSqlPool& pool, int index, bool rw) {
    return GetPooledIn<TIBSQL, TOrvSql>(pool, index, rw, "Sql");
}

TIBQuery* TOrvDB::GetRWQuery(int index) { return GetQueryIn(rwQueries_, index, true); }
TIBQuery* TOrvDB::GetROQuery(int index) { return GetQueryIn(roQueries_, index, false); }
TIBSQL* TOrvDB::GetRWSql(int index) { return GetSqlIn(rwSqls_, index, true); }
TIBSQL* TOrvDB::GetROSql(int index) { return GetSqlIn(roSqls_, index, false); }

void TOrvDB::SetQueryIn(TQueryPool& pool, int index, TIBQuery* query, bool rw) {
    const int count = static_cast<int>(pool.size());
    // Slot 0 holds the default query and cannot be replaced or emptied from here, hence the lower
    // bound of 1.
    if (index < 1 || index > count)
        throw Exception(rw ? "Index out of bounds in TOrvDB.SetRWQuery" : "Index out of bounds in TOrvDB.SetROQuery");
    if (index == count) {
        if (query == nullptr) throw Exception(rw ? "Cannot add an empty rw query" : "Cannot add an empty query");
        pool.emplace_back(query);  // the pool takes the query over
        return;
    }
    std::unique_ptr<TIBQuery>& slot = pool[static_cast<size_t>(index)];
    // Storing the same query again must do nothing: going on would free it and then keep a pointer
    // to the freed object.
    if (slot.get() == query) return;
    FreeSlot(slot);
    // A null query leaves the slot empty for NewQueryIn to reuse.
    slot.reset(query);
}

void TOrvDB::SetRWQuery(int index, TIBQuery* query) { SetQueryIn(rwQueries_, index, query, true); }
void TOrvDB::SetROQuery(int index, TIBQuery* query) { SetQueryIn(roQueries_, index, query, false); }

TIBQuery* TOrvDB::NewQueryIn(TQueryPool& pool, bool rw) {
    // The lowest empty slot after the default is refilled before the pool grows: with slot 2 of 4
    // empty the new query gets index 2, with none empty it gets index 4.
    for (size_t i = 1; i < pool.size(); ++i)
        if (pool[i] == nullptr) return GetQueryIn(pool, static_cast<int>(i), rw);
    return GetQueryIn(pool, static_cast<int>(pool.size()), rw);
}

TIBQuery* TOrvDB::NewRWQuery() { return NewQueryIn(rwQueries_, true); }
TIBQuery* TOrvDB::NewROQuery() { return NewQueryIn(roQueries_, false); }

void TOrvDB::FreeQueryIn(TQueryPool& pool, TIBQuery* query, bool rw) {
    // Null is turned away first, because IndexIn would match it with an empty slot. The default
    // query is found at index 0, which SetQueryIn then refuses.
    int i = query != nullptr ? IndexIn(pool, query) : -1;
    if (i < 0)
        throw Exception(rw ? "FreeRWQuery: The query seems not to belong to the array"
                           : "FreeROQuery: The query seems not to belong to the array");
    SetQueryIn(pool, i, nullptr, rw);
}

void TOrvDB::FreeRWQuery(TIBQuery* query) { FreeQueryIn(rwQueries_, query, true); }
void TOrvDB::FreeROQuery(TIBQuery* query) { FreeQueryIn(roQueries_, query, false); }

TIBQuery* TOrvDB::NewRWQueryTr(TIBTransaction*& Tr) {
    auto obj = std::make_unique<TOrvQueryObj>(connection_, Tr, true, SnapshotTrans);
    // Read before obj is moved into the list, after which obj is empty.
    TIBQuery* q = obj->Query;
    for (size_t i = 1; i < rwQueryTrs_.size(); ++i) {
        if (rwQueryTrs_[i] == nullptr) {
            rwQueryTrs_[i] = std::move(obj);
            return q;
        }
    }
    rwQueryTrs_.push_back(std::move(obj));
    return q;
}

void TOrvDB::FreeRWQueryTr(TIBQuery* query) {
    for (auto& slot : rwQueryTrs_) {
        if (slot != nullptr && query != nullptr && slot->Query == query) {
            // Destroying the entry rolls back work left uncommitted and frees the query, together
            // with the transaction if it was made for it. The caller must commit before handing
            // the query back and not use such a transaction afterwards.
            slot.reset();
            return;
        }
    }
    throw Exception("FreeRWQueryTr: The query seems not to belong to the array");
}

TIBQuery* TOrvDB::DefaultRWQuery() {
    // The default objects come from OpenDB and are not made here on demand, unlike those of the
    // Get methods.
    if (rwQueries_.empty() || rwQueries_[0] == nullptr) throw Exception("Internal error");
    StartIfNeeded(rwTransaction_, true);
    return rwQueries_[0].get();
}

TIBQuery* TOrvDB::DefaultROQuery() {
    if (roQueries_.empty() || roQueries_[0] == nullptr) throw Exception("Internal error");
    StartIfNeeded(roTransaction_, false);
    return roQueries_[0].get();
}

TIBSQL* TOrvDB::DefaultRWSql() {
    if (rwSqls_.empty() || rwSqls_[0] == nullptr) throw Exception("Internal error");
    StartIfNeeded(rwTransaction_, true);
    return rwSqls_[0].get();
}

TIBSQL* TOrvDB::DefaultROSql() {
    if (roSqls_.empty() || roSqls_[0] == nullptr) throw Exception("Internal error");
    StartIfNeeded(roTransaction_, false);
    return roSqls_[0].get();
}

// Hands ownership to the caller and leaves an empty slot, so the indexes of the other queries do
// not change. The result is null when the query is in neither pool; the default ones can be taken
// only during destruction.
std::unique_ptr<TIBQuery> TOrvDB::UnregisterQuery(TIBQuery* query) {
    int i = IndexIn(roQueries_, query);
    if (i == 0 && !destroying_) throw Exception("You are not allowed to free the default ro query");
    if (i >= 0) return std::move(roQueries_[static_cast<size_t>(i)]);
    i = IndexIn(rwQueries_, query);
    if (i == 0 && !destroying_) throw Exception("You are not allowed to free the default rw query");
    if (i >= 0) return std::move(rwQueries_[static_cast<size_t>(i)]);
    return nullptr;
}

std::unique_ptr<TIBSQL> TOrvDB::UnregisterSql(TIBSQL* sql) {
    int i = IndexIn(roSqls_, sql);
    if (i == 0 && !destroying_) throw Exception("You are not allowed to free the default ro sql");
    if (i >= 0) return std::move(roSqls_[static_cast<size_t>(i)]);
    i = IndexIn(rwSqls_, sql);
    if (i == 0 && !destroying_) throw Exception("You are not allowed to free the default rw sql");
    if (i >= 0) return std::move(rwSqls_[static_cast<size_t>(i)]);
    return nullptr;
}

// The object is already being destroyed: its slot lets go of it without freeing it.
void TOrvDB::ForgetQuery(TIBQuery* query) noexcept {
    for (auto* pool : {&roQueries_, &rwQueries_}) {
        int i = IndexIn(*pool, query);
        // release gives up the pointer without deleting it, as the query's own destructor is what
        // is running.
        if (i >= 0) (void)(*pool)[static_cast<size_t>(i)].release();
    }
}

void TOrvDB::ForgetSql(TIBSQL* sql) noexcept {
    for (auto* pool : {&roSqls_, &rwSqls_}) {
        int i = IndexIn(*pool, sql);
        if (i >= 0) (void)(*pool)[static_cast<size_t>(i)].release();
    }
}

// ===========================================================================
// Database information
// ===========================================================================

template <class F>
void TOrvDB::ReadOnRO(F&& read) {
    // Runs a reading with a statement of its own, so the default objects and their cursors are not
    // disturbed, and leaves the connection open or closed as it found it.
    bool wasOpen = EnsureOpen();
    try {
        TIBSQL q;
        q.SetDatabase(connection_);
        q.SetTransaction(roTransaction_);
        TTransactionScope scope(roTransaction_, TScopeEnd::Commit, TScopeEnd::Commit);
        read(q);
        scope.Commit();
    } catch (...) {
        // The statement and the scope were local to the try block and are gone before the close.
        // An error of the close itself is dropped so that the first exception is the one that
        // reaches the caller.
        if (!wasOpen) {
            try {
                CloseDB();
            } catch (...) {}
        }
        throw;
    }
    if (!wasOpen) CloseDB();
}

void TOrvDB::ReadRelations() {
    if (relationsRead_) return;
    // Collected in a local list, so a reading that fails halfway leaves the cache unread and the
    // next call tries again.
    std::vector<std::string> names;
    ReadOnRO([&](TIBSQL& q) {
        q.SetSQLText("select RDB$RELATION_NAME from RDB$RELATIONS");
        q.ExecQuery();
        while (!q.Eof()) {
            names.push_back(QuoteIdent(q.Fields(0).GetAsString(), true));
            q.Next();
        }
        q.Close();
    });
    // HasRelation uses a binary search, which needs this order.
    std::sort(names.begin(), names.end());
    relations_ = std::move(names);
    relationsRead_ = true;
}

bool TOrvDB::HasRelation(const std::string& Name) {
    ReadRelations();
    // The comparison is exact, case included, so the name must be written as QuoteIdent gave it
    // when the list was read.
    return std::binary_search(relations_.begin(), relations_.end(), Name);
}

void TOrvDB::ReadEmpresa() {
    std::string texts[4];
    TGrantStrategy strategy = grantStrategy_;
    // Asked before the reading below starts, because the first of these calls may run a ReadOnRO
    // of its own and even open and close the connection.
    bool hasEmpresa = HasRelation("EMPRESA");
    bool hasZDatabase = HasRelation("Z_DATABASE");
    ReadOnRO([&](TIBSQL& q) {
        if (hasEmpresa) {
            q.SetSQLText("select CLAVE_INSTALACION, CLAVE_INSTALACION_GRUPO, NOMBRE, NOMBRE_CORTO from EMPRESA");
            q.ExecQuery();
            if (!q.Eof())
                for (int i = 0; i < 4; ++i) texts[i] = q.Fields(i).GetAsString();
            q.Close();
        }
        if (hasZDatabase) {
            q.SetSQLText("select SC_EJEC_PROC_GRANTS_INMEDIATO, SC_EJEC_PROC_GRANTS_FINAL from Z_DATABASE rows 1");
            q.ExecQuery();
            if (!q.Eof()) {
                // The first column wins: S and S give gsImmediate, N and S give gsAtEnd, and with
                // neither set the strategy stays as it was.
                if (q.Fields(0).GetAsString() == "S")
                    strategy = gsImmediate;
                else if (q.Fields(1).GetAsString() == "S")
                    strategy = gsAtEnd;
            }
            q.Close();
        }
    });
    // Copied only once the whole reading has succeeded. With no table or no row the texts become
    // empty, which also replaces "UNSET", so the tables are not read again.
    for (int i = 0; i < 4; ++i) empresa_[i] = texts[i];
    grantStrategy_ = strategy;
}

std::string TOrvDB::GetEmpresaInfo(int index) {
    if (empresa_[0] == "UNSET") ReadEmpresa();
    if (index < 0 || index > 3) return {};
    return empresa_[index];
}

TGrantStrategy TOrvDB::GetGrantStrategy() {
    if (empresa_[0] == "UNSET") ReadEmpresa();
    return grantStrategy_;
}

Variant TOrvDB::GetInstallationValue(const std::string& Name) {
    // Maps the accepted spellings to an index of GetEmpresaInfo: NOM_EMP leads to 2, the NOMBRE
    // column. The match is exact, and an unknown name gives an empty Variant without touching the
    // database.
    static const std::vector<std::pair<std::vector<std::string>, int>> names = {
        {{"CLAVE_INST", "CLAVE_INSTAL", "CLAVE_INSTALACION"}, 0},
        {{"CLAVE_INST_GRUPO", "CLAVE_INSTAL_GRUPO", "CLAVE_INSTALACION_GRUPO", "CLAVE_GRUPO"}, 1},
        {{"NOMBRE_EMPRESA", "NOMBRE_EMP", "NOM_EMPRESA", "NOM_EMP"}, 2},
        {{"NOMBRE_EMPRESA_CORTO", "NOMBRE_EMP_CORTO", "NOM_EMPRESA_CORTO", "NOM_EMP_CORTO"}, 3},
    };
    for (const auto& [list, index] : names)
        for (const std::string& n : list)
            if (n == Name) return Variant(GetEmpresaInfo(index));
    return Variant();
}

int32_t TOrvDB::DatabaseRevision() {
    // The marks are -3 for not read yet, -2 for a database without the version table and -1 for a
    // table without rows. The last two are cached like a real revision.
    if (revision_ != -3) return revision_;
    if (!HasRelation("Z_CONTROL_VERSION")) {
        revision_ = -2;
        return revision_;
    }
    int32_t revision = -1;
    ReadOnRO([&](TIBSQL& q) {
        // Only the first row is used. The order is that of text, so 0120 comes ahead of 0099 and
        // is the one taken.
        q.SetSQLText("select * from Z_CONTROL_VERSION order by NOMBRE desc");
        q.ExecQuery();
        if (!q.Eof()) revision = FileNamePrefixNumber(Trim(q.FieldByName("NOMBRE").GetAsString()));
        q.Close();
    });
    revision_ = revision;
    return revision_;
}

void TOrvDB::LoadServerInfo() {
    if (serverInfoRead_) return;
    TServerVersionInfo info;
    // A failed reading is cached as well, with the version "undefined", so that each getter does
    // not try an unreachable server again.
    if (!ReadServerInfo(dbFullName_, userName_, userPwd_, info)) info.Version = "undefined";
    serverInfo_ = info;
    // Set before the security database is looked up, so an exception from there does not make the
    // next getter repeat the whole reading.
    serverInfoRead_ = true;
    FindSecurityDB(dbFullName_, userName_, userPwd_, securityDB_, orvelSecDB_, securityDBChanged_, true);
}

TDBTYPE TOrvDB::DBType() {
    LoadServerInfo();
    return serverInfo_.DBType;
}

std::string TOrvDB::DBVersion() {
    LoadServerInfo();
    return serverInfo_.Version;
}

int32_t TOrvDB::DBMayorVer() {
    LoadServerInfo();
    return serverInfo_.Major;
}

int32_t TOrvDB::DBMinorVer() {
    LoadServerInfo();
    return serverInfo_.Minor;
}

std::string TOrvDB::DBSO() {
    LoadServerInfo();
    return serverInfo_.OS;
}

std::string TOrvDB::DBLocation() {
    LoadServerInfo();
    return serverInfo_.BaseLocation;
}

std::string TOrvDB::SecurityDB() {
    LoadServerInfo();
    return securityDB_;
}

bool TOrvDB::SecurityDBChanged() {
    LoadServerInfo();
    return securityDBChanged_;
}

std::string TOrvDB::OrvelSecDB() {
    LoadServerInfo();
    return orvelSecDB_;
}

const TStringList& TOrvDB::DBConnectedUsers() {
    // Does not open the connection: while closed the list comes back empty. A negative count means
    // that the reading failed, and the flag then stays false so that the next call tries again.
    // The reference returned is to the member that CloseDB empties.
    if (!connectedUsersRead_) {
        // Read on this object's own open connection (the list belongs to an
        // open; CloseDB empties it).
        if (IsConnected() && GetConnectedUsers(connection_, &connectedUsers_) >= 0) connectedUsersRead_ = true;
    }
    return connectedUsers_;
}

int64_t TOrvDB::DBSize() {
    if (pageSize_ == -1) {
        int32_t pageSize = -1, pages = -1;
        bool wasOpen = EnsureOpen();
        bool read = ReadDBSize(connection_, pageSize, pages);
        // The connection is put back as it was before a failed reading is raised.
        if (!wasOpen) CloseDB();
        if (!read) throw Exception("No se puede leer el tamaño de la base de datos " + dbFullName_ + ".");
        pageSize_ = pageSize;
        pageCount_ = pages;
    }
    // Widened before multiplying, because the product can pass the 32-bit range: 8192 bytes by
    // 300000 pages is 2457600000.
    return static_cast<int64_t>(pageSize_) * pageCount_;
}

bool TOrvDB::DBForcedWrites() {
    // Read once through the read-only transaction; -1 means unknown, 0 off and 1 on.
    if (forcedWrites_ == -1) forcedWrites_ = GetForcedWrites(roTransaction_) ? 1 : 0;
    return forcedWrites_ == 1;
}

void TOrvDB::SetDBForcedWrites(bool value) {
    // An unknown state, -1, passes the test for either value, so the setting is written; a state
    // known to be the wanted one costs no call to the server.
    if ((value && forcedWrites_ != 1) || (!value && forcedWrites_ != 0)) {
        SetForcedWrites(dbFullName_, userName_, userPwd_, value);
        // Back to unknown, so the next DBForcedWrites asks the server instead of relying on the
        // value just sent.
        forcedWrites_ = -1;
    }
}
