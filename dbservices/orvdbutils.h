// The shared database routines: database names, connection set-up, query and
// stored-procedure helpers, the event and debug logs, the SQL script reader,
// query preparation with date macros and positional parameters, server and
// database information, and the client of the companion service that runs
// beside every database server.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "foundation/variant.h"

class TIBDatabase;
class TIBTransaction;
class TIBSQL;
class TIBQuery;

// ---------------------------------------------------------------------------
// Database names
// ---------------------------------------------------------------------------

// Cuts a Firebird database name into its parts; true when the name has no
// server part (Server is then "localhost"). A first ":" at position 1 or 2 (a
// drive letter) belongs to a local path.
bool SplitDBName(const std::string& name, std::string& Server, std::string& Service, std::string& Folder,
                 std::string& FileName, std::string& Path);
// The full name of another database on the server of the given one.
void DBNameOnSameServer(const std::string& name, const std::string& other, std::string& result);
std::string DBNameOnSameServer(const std::string& name, const std::string& other);

// ---------------------------------------------------------------------------
// Server version and client library
// ---------------------------------------------------------------------------

enum TDBTYPE : int { DBTYPE_UNKNOWN = 0, DBTYPE_IB = 1, DBTYPE_FB = 2, DBTYPE_SQLSERVER = 3, DBTYPE_ODBC = 4 };

// What the service manager reports about a server; ReadServerInfo fills it.
struct TServerVersionInfo {
    TDBTYPE DBType = DBTYPE_UNKNOWN;
    std::string Version;
    std::string OS;
    int32_t Major = 0;
    int32_t Minor = 0;
    std::string BaseLocation;
    // The users (security) database the service manager names, when it does.
    std::string SecurityDatabase;
};

// Asks the server's service manager for its kind, version, operating system
// and (for SYSDBA) base folder. Never raises; false when the version could
// not be fetched.
bool ReadServerInfo(const std::string& DBName, const std::string& User, const std::string& Password, TDBTYPE& DBType,
                    std::string& Version, std::string& OS, int32_t& Major, int32_t& Minor, std::string& BaseLocation);
bool ReadServerInfo(const std::string& DBName, const std::string& User, const std::string& Password,
                    TServerVersionInfo& info);
// Interprets the version and implementation texts of the service manager
// (kind, version up to the first blank, OS code, major and minor number);
// the part of ReadServerInfo that needs no server.
void InterpretServerVersion(const std::string& versionText, const std::string& implementationText,
                            TServerVersionInfo& info);
// Fills the process-wide cache of the loaded client library once.
void ReadIBClientInfo();
bool IsEmbeddedClient();
// The cached client library data (file name, version text, size in bytes).
std::string IBClientLibraryName();
int64_t IBClientLibrarySize();
// Tests: replace the cached size (-1 restores reading the real library).
void SetIBClientLibrarySizeForTest(int64_t size);
// True for a Firebird server of version 2.5 or later (connections then name
// the character set WIN1252).
bool ServerTakesCharsetWin1252(TDBTYPE type, int32_t major, int32_t minor);

// ---------------------------------------------------------------------------
// Connection set-up
// ---------------------------------------------------------------------------

// Creates whatever of DB, Tr and Query is none (a new DB is opened from
// DBName with the credentials), connects, optionally starts the transaction
// and registers AppName on a connection it opened itself. True when the
// transaction was already active. Objects created by a failing call are freed
// and their variables left none.
bool CreateDBComponents(const std::string& DBName, const std::string& User, const std::string& Role,
                        const std::string& Password, TIBDatabase*& DB, TIBTransaction*& Tr, TIBQuery*& Query,
                        bool Start, bool ReadWrite, bool Concurrency, const std::string& AppName);
// Closes (errors swallowed) and frees one object; sets the variable to none.
void FreeDBComponent(TIBDatabase*& DB);
void FreeDBComponent(TIBTransaction*& Tr);
void FreeDBComponent(TIBQuery*& Query);
void FreeDBComponent(TIBSQL*& Sql);
// The connection name CreateDBComponents gives a database name: a local name
// goes through the local server (server/service:path) unless the client is
// the embedded server.
std::string ConnectionName(const std::string& DBName);
// The parameter lines of a new connection and of a new transaction.
void BuildConnectionParams(TStringList& params, const std::string& User, const std::string& Role,
                           const std::string& Password, TDBTYPE type, int32_t major, int32_t minor);
void BuildTransactionParams(TStringList& params, bool ReadWrite, bool Concurrency);
// Forgets the server kinds and procedure probes remembered by the connection set-up.
void ClearServerInfoCaches();
// True when the database has a stored procedure of that name.
bool ProcedureExists(TIBDatabase* Database, const std::string& ProcName);

// ---------------------------------------------------------------------------
// Query helpers and database logging
// ---------------------------------------------------------------------------

std::string QuoteIdent(const std::string& Ident, bool CaseSensitive);
std::string UnquoteIdent(const std::string& Ident);
void RegistraDepuracion(const std::string& Objeto, const std::string& Texto, TIBTransaction* Tr);
void LogEvento(TTraceLevel Level, const std::string& ObjType, const std::string& Key, const std::string& Name,
               const std::string& Extra, const std::string& Msg, const std::string& Detail, TIBTransaction* Tr,
               bool Flag);
TDateTime GetServerDate(TIBTransaction* Tr);
TDateTime GetServerNow(TIBTransaction* Tr);
// Raises EIBError for a status vector that holds an error; nothing otherwise.
void RaiseStatusError(const std::string& Msg, const intptr_t* StatusVector);
int64_t GetGeneratorValue(TIBTransaction* Tr, const std::string& GeneratorName);
// Runs a stored procedure with its inputs bound by position; Outputs receives
// a variant array of the output columns (empty when there are none).
void ExecProc(TIBTransaction* Tr, const std::string& Proc, const Variant& Inputs, bool CommitRetaining,
              Variant& Outputs);
void ExecProc(TIBTransaction* Tr, const std::string& Proc, const Variant& Inputs, bool CommitRetaining = false);
// The Spanish event level name as Z_LOG_MSG receives it (trimmed, upper case).
std::string EventLevelName(TTraceLevel Level);
// A text as a column of maxBytes bytes of the connection's code page holds it:
// cut after conversion, never inside a character; returned in UTF-8.
std::string CutToColumn(const std::string& text, size_t maxBytes, uint16_t connectionCodePage);
// Forgets the cached input-parameter lists of ExecProc (all databases).
void ClearProcParamCache();

// ---------------------------------------------------------------------------
// SQL script reader
// ---------------------------------------------------------------------------

// Reads the next statement of a script (trimmed, without its terminator); the
// empty text when the script is exhausted. Term and LineNo are kept by the
// caller between calls; StmtLine receives the line of the statement's first
// character. BlockTerm is 0 for a top-level call. CodePage 65535 leaves the
// statement's code page as the system's; StmtCodePage (when given) receives it.
void ParseInput(TStream& Stream, char& Term, int& LineNo, int& StmtLine, char BlockTerm, uint16_t CodePage,
                std::string& Stmt, uint16_t* StmtCodePage = nullptr);

// ---------------------------------------------------------------------------
// Query preparation with date macros and positional parameters
// ---------------------------------------------------------------------------

void PrepareQuery(TIBQuery* Query, const std::string& SQL, const std::vector<Variant>& Values,
                  const TStringList* NamedParams, bool SkipCheck, TDateTime RefDate);

// ---------------------------------------------------------------------------
// Server and database information
// ---------------------------------------------------------------------------

// Security database file name by server kind and major version (empty for an
// unknown server).
std::string SecurityDBFileName(TDBTYPE type, int32_t major);
// The location part of FindSecurityDB, from what the server reported.
void SecurityDBLocations(const std::string& DBName, bool LocalEmbedded, const TServerVersionInfo& info,
                         std::string& SecurityDB, std::string& UsersDB);
// What the database-information items report: the attached user names, and
// the page size and allocated pages (false when either is missing).
std::vector<std::string> DatabaseInfoUserNames(TIBDatabase* db);
bool DatabaseInfoSize(TIBDatabase* db, int32_t& PageSize, int32_t& Pages);
bool FindSecurityDB(const std::string& DBName, const std::string& User, const std::string& Password,
                    std::string& SecurityDB, std::string& UsersDB, bool& UsersInSecurityDB, bool AskService);
int32_t GetConnectedUsers(TIBDatabase* Database, TStringList* Users);
bool ReadDBSize(TIBDatabase* Database, int32_t& PageSize, int32_t& Pages);
bool GetForcedWrites(TIBTransaction* Tr);
void SetForcedWrites(const std::string& DBName, const std::string& User, const std::string& Password, bool Value);
void DesconectarConexion(const std::string& DBName, const std::string& User, const std::string& Role,
                         const std::string& Password, int64_t AttachmentID);

// Process-wide state of the SELECT analysis of the dictionary layer: its lock,
// the slots of its shared lexer and parser (owned here from the moment they
// are set, freed at shut-down), and the cached application code of the
// connection ("_NA_" until read). The slots and the code are used under the lock.
std::recursive_mutex& SelectAnalysisLock();
void SetSelectAnalysisObjects(TObject* Lexer, TObject* Parser);
TObject* SelectAnalysisLexer();
TObject* SelectAnalysisParser();
std::string& CachedApplicationCode();

// ---------------------------------------------------------------------------
// Companion-service client
// ---------------------------------------------------------------------------

// Where and how long the client talks to the companion service. The port and
// waits are settings so tests can run their own stand-in; the defaults are
// the service's.
struct TCompanionServiceSettings {
    std::string Port = "15000";
    int32_t LockReplyWaitMs = 10000;
    int32_t UsersDBReplyWaitMs = 3000;
    // An unreachable host must not stall a database's turn.
    int32_t ConnectTimeoutMs = 5000;
};
TCompanionServiceSettings GetCompanionServiceSettings();
void SetCompanionServiceSettings(const TCompanionServiceSettings& settings);

// Is the database locked for rebuilding? -2 ("MTO"), -1 ("MAL"), 0 (another
// answer), 1 (no answer or no service). Never raises.
int32_t TestDB(const std::string& DBName, const std::string& User, const std::string& Password);
// Where lies the system's users database on this server? True when the
// service could be reached. Never raises.
bool AskOrvelSec(const std::string& DBName, std::string& UsersDB);

// The catalogue, condition, lookup and dataset routines of this unit are kept in
// headers of their own; callers of the unit reach them through this one.
#include "dbservices/orvcatalog.h"
#include "dbservices/orvcondition.h"
#include "dbservices/orvdsutils.h"
#include "dbservices/orvlookup.h"
