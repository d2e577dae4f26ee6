/*
 * Opens and frees database connections, transactions and queries, and reads facts about a server
 * or database through them. SetUpConnection is the common path: it builds only the objects the
 * caller left null, opens the database, and notes what it made in a TMadeHere so that a failure
 * frees just that. CreateDBComponents adds a query and the application's registration to it, while
 * the information routines run it on a given database or through a short-lived TOwnConnection. Two
 * process-wide caches, each behind its own mutex, keep the server kind and the presence of one
 * procedure, and stay filled until ClearServerInfoCaches. The FreeDBComponent overloads swallow
 * errors on closing, because cleanup paths and a destructor depend on them not throwing.
 */
#include "dbservices/orvconnection.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "dbservices/orvdb.h"
#include "dbservices/orvdbutils.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibsql.h"
#include "fbclient/transactionscope.h"
#include "foundation/scopeexit.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

// ===========================================================================
// Connection set-up
// ===========================================================================

namespace {

// Kind and version by server, read once per process through the service
// manager: a server does not change its version while this program runs.
struct TServerKindCache {
    std::mutex lock;
    std::map<std::string, TServerVersionInfo> entries;
};

// The function-local static is built on first use, and the language makes that first construction
// thread-safe.
TServerKindCache& ServerKinds() {
    static TServerKindCache c;
    return c;
}

// Looks the server up by key and asks it only on a miss. All local databases share the one key
// "<local>"; a remote one is keyed by server and service, so server "srv" with service "3050"
// gives "srv/3050" whatever the database file.
TServerVersionInfo ServerKindFor(const std::string& connName, const std::string& User, const std::string& Password) {
    std::string server, service, folder, fileName, path;
    bool local = SplitDBName(connName, server, service, folder, fileName, path);
    std::string key = local ? std::string("<local>") : server + "/" + service;
    {
        // The mutex covers only the map lookup and is released before the server is asked, so a
        // slow server does not hold up other threads. Two threads that miss together both ask, and
        // the later answer overwrites the earlier.
        std::lock_guard<std::mutex> lock(ServerKinds().lock);
        auto it = ServerKinds().entries.find(key);
        if (it != ServerKinds().entries.end()) return it->second;
    }
    TServerVersionInfo info;
    // Only a successful read is kept. After a failure the caller gets a default TServerVersionInfo
    // and the next call asks again.
    if (ReadServerInfo(connName, User, Password, info)) {
        std::lock_guard<std::mutex> lock(ServerKinds().lock);
        ServerKinds().entries[key] = info;
    }
    return info;
}

// Whether a database has Z_SET_CONEXION, by database name, read once per process.
struct TSetConexionCache {
    std::mutex lock;
    std::map<std::string, bool> entries;
};

TSetConexionCache& SetConexionKnown() {
    static TSetConexionCache c;
    return c;
}

}  // namespace

void ClearServerInfoCaches() {
    {
        // The inner block drops this lock before the second is taken; the two mutexes are never
        // held together, so no lock order has to be kept.
        std::lock_guard<std::mutex> lock(ServerKinds().lock);
        ServerKinds().entries.clear();
    }
    std::lock_guard<std::mutex> lock(SetConexionKnown().lock);
    SetConexionKnown().entries.clear();
}

// Only a local database under the embedded client keeps its name as given. Otherwise the name is
// rebuilt from its parts: server "srv", service "3050" and path "/data/a.fdb" give
// "srv/3050:/data/a.fdb".
std::string ConnectionName(const std::string& DBName) {
    std::string server, service, folder, fileName, path;
    bool local = SplitDBName(DBName, server, service, folder, fileName, path);
    if (local && IsEmbeddedClient()) return DBName;
    return server + "/" + service + ":" + path;
}

void BuildConnectionParams(TStringList& params, const std::string& User, const std::string& Role,
                           const std::string& Password, TDBTYPE type, int32_t major, int32_t minor) {
    params.Clear();
    params.Add("user_name=" + User);
    params.Add("password=" + Password);
    if (!Role.empty()) params.Add("sql_role_name=" + Role);
    // The character set is asked for only where the server's kind and version accept it, which is
    // why the server must be identified before these parameters are built.
    if (ServerTakesCharsetWin1252(type, major, minor)) params.Add("lc_ctype=WIN1252");
}

// ReadWrite false with Concurrency false gives read, nowait, rec_version, read_committed; both
// true give nowait, concurrency. With nowait a lock conflict raises an error at once instead of
// waiting for the other transaction.
void BuildTransactionParams(TStringList& params, bool ReadWrite, bool Concurrency) {
    params.Clear();
    if (!ReadWrite) params.Add("read");
    params.Add("nowait");
    if (Concurrency) {
        params.Add("concurrency");
    } else {
        params.Add("rec_version");
        params.Add("read_committed");
    }
}

// The in/out forms below take the object over from the caller's variable and
// free it at the end of the call.

void FreeDBComponent(TIBDatabase*& DB) {
    if (DB == nullptr) return;
    // The caller's variable is null before anything that can throw runs, so it never points at a
    // freed object, and the unique_ptr deletes the object on every way out.
    std::unique_ptr<TIBDatabase> owned(std::exchange(DB, nullptr));
    try {
        if (owned->Connected()) owned->Close();
    } catch (...) {
        // A refused normal close falls back to a forced one; an error from that is dropped too,
        // since the object is deleted in either case.
        try {
            owned->ForceClose();
        } catch (...) {}
    }
}

void FreeDBComponent(TIBTransaction*& Tr) {
    if (Tr == nullptr) return;
    std::unique_ptr<TIBTransaction> owned(std::exchange(Tr, nullptr));
    try {
        // Uncommitted work is rolled back here, so whoever wants to keep changes must commit
        // before freeing the transaction.
        if (owned->InTransaction()) owned->Rollback();
    } catch (...) {}
}

void FreeDBComponent(TIBSQL*& Sql) {
    if (Sql == nullptr) return;
    // A pooled statement comes out of its pool, which refuses its default one.
    std::unique_ptr<TIBSQL> owned;
    if (auto* pooled = dynamic_cast<TOrvSql*>(Sql); pooled != nullptr && pooled->OrvDB() != nullptr)
        owned = pooled->OrvDB()->UnregisterSql(Sql);
    if (owned == nullptr) owned.reset(Sql);
    Sql = nullptr;
    try {
        // Only a select leaves a cursor to close.
        if (owned->SQLType() == SQLSelect && owned->Open()) owned->Close();
    } catch (...) {}
}

namespace {

// What one set-up call made itself, so that a failure frees exactly that.
struct TMadeHere {
    bool db = false;
    bool tr = false;
    // Not used for freeing: it tells CreateDBComponents that the connection was opened by this
    // call and the application still has to be registered.
    bool connected = false;
};

void FreeMadeHere(TIBDatabase*& DB, TIBTransaction*& Tr, const TMadeHere& made) noexcept {
    // The transaction goes first because it refers to the database and may still have to roll back
    // over its connection. The function is noexcept since it runs inside catch blocks that rethrow
    // the first error.
    if (made.tr) FreeDBComponent(Tr);
    if (made.db) FreeDBComponent(DB);
}

// Steps of the set-up that concern the connection and the transaction; the
// result is true when the transaction was already active.
bool SetUpConnection(const std::string& DBName, const std::string& User, const std::string& Role,
                     const std::string& Password, TIBDatabase*& DB, TIBTransaction*& Tr, bool Start, bool ReadWrite,
                     bool Concurrency, TMadeHere& made) {
    bool result = false;
    try {
        // Name, user, role and password count only when the database is built here. That is why
        // callers that pass an existing database give empty strings for them.
        if (DB == nullptr) {
            std::string connName = ConnectionName(DBName);
            TServerVersionInfo info = ServerKindFor(connName, User, Password);
            DB = new TIBDatabase();
            // Set directly after the allocation, so that an error in any later step already finds
            // the object marked for freeing.
            made.db = true;
            DB->SetDatabaseName(connName);
            Trace(tlAll, "CreateDBComponents new.DB(" + connName + ")");
            DB->SetLoginPrompt(false);
            BuildConnectionParams(DB->Params(), User, Role, Password, info.DBType, info.Major, info.Minor);
        }
        if (!DB->Connected()) {
            DB->Open();
            made.connected = true;
        }
        // ReadWrite and Concurrency shape only a transaction made here; one passed in keeps its
        // own parameters.
        if (Tr == nullptr) {
            Tr = new TIBTransaction();
            made.tr = true;
            BuildTransactionParams(Tr->Params(), ReadWrite, Concurrency);
            Tr->SetDefaultDatabase(DB);
        }
        // A database the caller brought keeps the default transaction it had.
        if (made.db) DB->SetDefaultTransaction(Tr);
        // A transaction already running is left alone whatever Start says, and true tells the
        // caller that it did not begin here.
        if (Tr->InTransaction())
            result = true;
        else if (Start)
            Tr->StartTransaction();
    } catch (...) {
        FreeMadeHere(DB, Tr, made);
        throw;
    }
    return result;
}

// Records the application on a connection just opened, where the database
// has the procedure for it.
void RegisterApplication(TIBDatabase* DB, const std::string& AppName) {
    const std::string key = DB->DatabaseName();
    bool known = false, exists = false;
    {
        std::lock_guard<std::mutex> lock(SetConexionKnown().lock);
        auto it = SetConexionKnown().entries.find(key);
        if (it != SetConexionKnown().entries.end()) {
            known = true;
            exists = it->second;
        }
    }
    // The lookup runs without the lock, because ProcedureExists queries the database. The answer,
    // yes or no, is kept by database name, so a procedure created later goes unnoticed until the
    // caches are cleared.
    if (!known) {
        exists = ProcedureExists(DB, "Z_SET_CONEXION");
        std::lock_guard<std::mutex> lock(SetConexionKnown().lock);
        SetConexionKnown().entries[key] = exists;
    }
    if (!exists) return;
    // The procedure takes six inputs; only the first, the application name, is filled and the
    // other five go as NULL.
    Variant inputs = Variant::ArrayOf(
        {Variant(AppName), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null()});
    // Runs on the database's internal transaction, so the transaction handed to the caller is not
    // touched by it.
    ExecProc(DB->InternalTransaction(), "Z_SET_CONEXION", inputs, true);
}

// A connection with a started transaction of its own for the information
// routines; both are freed with the object.
class TOwnConnection {
public:
    // If the set-up throws, the destructor does not run, but SetUpConnection has by then freed
    // what it made. The transaction is always read committed, as Concurrency is passed as false.
    TOwnConnection(const std::string& DBName, const std::string& User, const std::string& Role,
                   const std::string& Password, bool ReadWrite, bool Start) {
        TMadeHere made;
        SetUpConnection(DBName, User, Role, Password, db_, tr_, Start, ReadWrite, false, made);
    }
    // An active transaction is rolled back here, so users of this class that change data must
    // commit first.
    ~TOwnConnection() {
        FreeDBComponent(tr_);
        FreeDBComponent(db_);
    }
    // The raw pointers are owned, so a copy would free the same objects twice.
    TOwnConnection(const TOwnConnection&) = delete;
    TOwnConnection& operator=(const TOwnConnection&) = delete;
    TIBDatabase* DB() const { return db_; }
    TIBTransaction* Tr() const { return tr_; }

private:
    TIBDatabase* db_ = nullptr;
    TIBTransaction* tr_ = nullptr;
};

}  // namespace

bool ProcedureExists(TIBDatabase* Database, const std::string& ProcName) {
    if (Database == nullptr) throw Exception("WRONG_PARAMETER");
    // The database's default transaction is used when there is one; when it is null,
    // SetUpConnection makes one, which is freed at the end.
    TIBTransaction* tr = Database->DefaultTransaction();
    TMadeHere made;
    TIBDatabase* db = Database;
    SetUpConnection("", "", "", "", db, tr, false, true, false, made);
    // Declared before the scope and the statement, hence destroyed after them: the statement goes
    // first, then the scope rolls back, and only then is the transaction freed.
    TScopeExit freeTr([&] {
        if (made.tr) FreeDBComponent(tr);
    });
    // Only read: what this call started is rolled back.
    TTransactionScope scope(tr, TScopeEnd::Rollback);
    TIBSQL q;
    q.SetDatabase(db);
    q.SetTransaction(tr);
    q.SetSQLText("select 1 as EXISTE from RDB$PROCEDURES where RDB$PROCEDURE_NAME = :procedureName ");
    q.Prepare();
    q.ParamByName("procedureName").SetAsString(QuoteIdent(ProcName, false));
    q.ExecQuery();
    bool result = !q.Eof();
    q.Close();
    return result;
}

// Fills Users with "name=address" entries and returns their count, or -1 when reading fails. A
// null list throws before the try block and so reaches the caller, while database errors are only
// traced. After a failure the list may hold part of the users.
int32_t GetConnectedUsers(TIBDatabase* Database, TStringList* Users) {
    int32_t result = -1;
    Trace(tlInfo, "Read connected users...");
    if (Users == nullptr) throw Exception("GetConnectedUsers: userList not assigned");
    Users->Clear();
    try {
        TIBTransaction* tr = nullptr;
        TMadeHere made;
        TIBDatabase* db = Database;
        SetUpConnection("", "", "", "", db, tr, false, true, false, made);
        TScopeExit freeTr([&tr] { FreeDBComponent(tr); });
        TTransactionScope scope(tr);
        TIBSQL q;
        q.SetDatabase(db);
        q.SetTransaction(tr);
        q.SetSQLText(
            "select RDB$RELATION_NAME from RDB$RELATIONS where RDB$RELATION_NAME in ('TMP$ATTACHMENTS', "
            "'MON$ATTACHMENTS') ");
        q.ExecQuery();
        if (q.Eof()) {
            q.Close();
            Trace(tlInfo, "  using TIBDatabaseInfo to get connected users.");
            // This source gives names without addresses; the "=" is still added so that entries
            // have the same form in both branches.
            for (const std::string& name : DatabaseInfoUserNames(db)) Users->Add(name + "=");
        } else {
            // System names can come back padded with blanks, and the comparison below needs the
            // bare name to choose the right columns.
            std::string table = Trim(q.Fields(0).GetAsString());
            q.Close();
            Trace(tlInfo, "  using table " + table + " to get connected users.");
            q.SetSQLText(table == "MON$ATTACHMENTS"
                             ? "select MON$USER, MON$REMOTE_ADDRESS from MON$ATTACHMENTS "
                             : "select TMP$USER, TMP$USER_IP_ADDR from TMP$ATTACHMENTS where TMP$USER <> 'COLLECTOR' ");
            q.ExecQuery();
            while (!q.Eof()) {
                Users->Add(Trim(q.Fields(0).GetAsString()) + "=" + Trim(q.Fields(1).GetAsString()));
                q.Next();
            }
            q.Close();
        }
        scope.Commit();
        // Set only after the commit, so an error in any step before leaves the result at -1.
        result = Users->Count();
        TStringList shown;
        shown.AddStrings(*Users);
        Trace(tlInfo, "  users connected: " + shown.CommaText());
    } catch (const std::exception& e) { Trace(tlError, "Could not read connected users: " + ExceptionMessage(e)); }
    return result;
}

// Returns true only when both numbers were read; the database size is their product, so 8192 and
// 1000 mean 8,192,000 bytes. If MON$DATABASE gives no row, both outputs keep the caller's values
// and the result is false.
bool ReadDBSize(TIBDatabase* Database, int32_t& PageSize, int32_t& Pages) {
    bool result = false;
    Trace(tlInfo, "Read database size...");
    try {
        TIBTransaction* tr = nullptr;
        TMadeHere made;
        TIBDatabase* db = Database;
        SetUpConnection("", "", "", "", db, tr, false, true, false, made);
        TScopeExit freeTr([&tr] { FreeDBComponent(tr); });
        TTransactionScope scope(tr);
        TIBSQL q;
        q.SetDatabase(db);
        q.SetTransaction(tr);
        q.SetSQLText("select RDB$RELATION_NAME from RDB$RELATIONS where RDB$RELATION_NAME in ('MON$DATABASE') ");
        q.ExecQuery();
        bool hasMon = !q.Eof();
        // The same statement object gets a new text below, so its cursor is closed first.
        q.Close();
        if (!hasMon) {
            Trace(tlInfo, "  using TIBDatabaseInfo to get database size.");
            result = DatabaseInfoSize(db, PageSize, Pages);
        } else {
            q.SetSQLText("select MON$PAGE_SIZE, MON$PAGES from MON$DATABASE ");
            q.ExecQuery();
            if (!q.Eof()) {
                PageSize = q.Fields(0).GetAsLong();
                Pages = static_cast<int32_t>(q.Fields(1).GetAsInt64());
                result = true;
            }
            q.Close();
        }
        scope.Commit();
        Trace(tlInfo, "PageSize: " + IntToStr(PageSize) + " / Pages: " + IntToStr(Pages));
    } catch (const std::exception& e) {
        Trace(tlError, "Could not read database size: " + ExceptionMessage(e));
        result = false;
    }
    return result;
}

// Unlike the two readers above, this one passes its errors on: a missing transaction, a closed
// database and an unreadable value all raise. It works on the caller's transaction and frees
// nothing.
bool GetForcedWrites(TIBTransaction* Tr) {
    Trace(tlInfo, "Leer FORCED_WRITES para la base de datos...");
    if (Tr == nullptr || Tr->DefaultDatabase() == nullptr)
        throw Exception("Transacción no asigndada o no tiene base de datos asignada.");
    if (!Tr->DefaultDatabase()->Connected()) throw Exception("Base de datos cerrada.");
    TIBSQL q;
    q.SetDatabase(Tr->DefaultDatabase());
    q.SetTransaction(Tr);
    // Read only: what this call started is committed on every way out.
    TTransactionScope scope(Tr, TScopeEnd::Commit, TScopeEnd::Commit);
    q.SetSQLText("select MON$FORCED_WRITES from MON$DATABASE ");
    q.ExecQuery();
    // No row or a NULL raises, because returning false would read as forced writes being off.
    if (q.Eof() || q.Fields(0).IsNull()) {
        q.Close();
        throw Exception("No se puede leer el modo 'forced-writes'.");
    }
    bool result = q.Fields(0).GetAsLong() != 0;
    q.Close();
    scope.Commit();
    return result;
}

void DesconectarConexion(const std::string& DBName, const std::string& User, const std::string& Role,
                         const std::string& Password, int64_t AttachmentID) {
    // -1 stands for no connection, so nothing is opened.
    if (AttachmentID == -1) return;
    TOwnConnection con(DBName, User, Role, Password, true, true);
    Trace(tlWarning, "Desconectar la conexión nro. " + IntToStr(AttachmentID) + " a la base de datos " + DBName + ".");
    TIBSQL q;
    q.SetDatabase(con.DB());
    q.SetTransaction(con.Tr());
    // On Firebird, deleting a row of MON$ATTACHMENTS makes the server end that connection.
    q.SetSQLText("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = " + IntToStr(AttachmentID));
    q.ExecQuery();
    // Needed because the destructor of con rolls back whatever is still open.
    con.Tr()->Commit();
}

// Narrows the two locations down step by step: first what SecurityDBLocations derives, then the
// service's answer if no users database is known, then a trial connection, and last the security
// database itself. An output left empty means not found or not reachable. False comes back only
// when the server's information cannot be read.
bool FindSecurityDB(const std::string& DBName, const std::string& User, const std::string& Password,
                    std::string& SecurityDB, std::string& UsersDB, bool& UsersInSecurityDB, bool AskService) {
    SecurityDB.clear();
    UsersDB.clear();
    UsersInSecurityDB = false;
    try {
        std::string server, service, folder, fileName, path;
        bool localEmbedded = SplitDBName(DBName, server, service, folder, fileName, path) && IsEmbeddedClient();
        TServerVersionInfo info;
        if (!ReadServerInfo(DBName, User, Password, info)) return false;
        SecurityDBLocations(DBName, localEmbedded, info, SecurityDB, UsersDB);
        if (!localEmbedded && AskService && UsersDB.empty()) AskOrvelSec(DBName, UsersDB);
        if (!UsersDB.empty()) {
            try {
                // Opened only to see whether the login works, with no transaction started, and
                // closed at once. A failure empties UsersDB, which lets the fallback below run.
                TOwnConnection probe(UsersDB, User, "", Password, false, false);
            } catch (const std::exception&) { UsersDB.clear(); }
        }
        // The fallback is for InterBase and for Firebird before 2: major 1 qualifies, major 2 does
        // not. There the USER_PW table shows that the security database itself holds the users.
        if (UsersDB.empty() && !SecurityDB.empty() &&
            (info.DBType == DBTYPE_IB || (info.DBType == DBTYPE_FB && info.Major < 2))) {
            try {
                TOwnConnection sec(SecurityDB, User, "", Password, false, true);
                TIBSQL q;
                q.SetDatabase(sec.DB());
                q.SetTransaction(sec.Tr());
                q.SetSQLText("select 1 as indic from RDB$RELATIONS where RDB$RELATION_NAME = 'USER_PW' ");
                q.ExecQuery();
                if (!q.Eof()) {
                    UsersInSecurityDB = true;
                    UsersDB = SecurityDB;
                }
                q.Close();
                sec.Tr()->Commit();
            } catch (const std::exception&) { SecurityDB.clear(); }
        }
        return true;
    } catch (...) {
        // The outputs are emptied again before the error goes on, so a caller that catches it does
        // not find half-filled values.
        SecurityDB.clear();
        UsersDB.clear();
        UsersInSecurityDB = false;
        throw;
    }
}

// ===========================================================================
// Connection set-up with a query
// ===========================================================================

bool CreateDBComponents(const std::string& DBName, const std::string& User, const std::string& Role,
                        const std::string& Password, TIBDatabase*& DB, TIBTransaction*& Tr, TIBQuery*& Query,
                        bool Start, bool ReadWrite, bool Concurrency, const std::string& AppName) {
    TMadeHere made;
    bool result = SetUpConnection(DBName, User, Role, Password, DB, Tr, Start, ReadWrite, Concurrency, made);
    // Holds a query made here until the very end, so an error on the way still deletes it; a query
    // the caller passed in never enters this pointer.
    std::unique_ptr<TIBQuery> madeQuery;
    try {
        if (Query == nullptr) {
            madeQuery = std::make_unique<TIBQuery>();
            Query = madeQuery.get();
        }
        // If either link is missing, both are set, so the query never pairs a database with a
        // transaction from elsewhere. A query that has both keeps them, even if they differ from
        // DB and Tr.
        if (Query->Database() == nullptr || Query->Transaction() == nullptr) {
            Query->SetDatabase(DB);
            Query->SetTransaction(Tr);
        }
        // Only a connection opened by this call is registered, so reusing an open database does
        // not record the application again. An error here undoes the whole set-up.
        if (made.connected && !AppName.empty()) RegisterApplication(DB, AppName);
    } catch (...) {
        // The local pointer is about to delete the query, so the caller's variable must not keep
        // its address.
        if (madeQuery) Query = nullptr;
        FreeMadeHere(DB, Tr, made);
        throw;
    }
    (void)madeQuery.release();  // the caller's from here on
    return result;
}

void FreeDBComponent(TIBQuery*& Query) {
    if (Query == nullptr) return;
    // A pooled query comes out of its pool, which refuses its default one.
    std::unique_ptr<TIBQuery> owned;
    // The pool hands ownership back on unregistering, so the query is then deleted here and not by
    // its pool as well.
    if (auto* pooled = dynamic_cast<TOrvQuery*>(Query); pooled != nullptr && pooled->OrvDB() != nullptr)
        owned = pooled->OrvDB()->UnregisterQuery(Query);
    if (owned == nullptr) owned.reset(Query);
    Query = nullptr;
    try {
        // An error on closing is dropped; the query is deleted regardless.
        if (owned->Active()) owned->Close();
    } catch (...) {}
}
