// Connection set-up: connections, transactions and queries made for a
// routine and freed again, and the information routines that need a
// connection or a transaction of their own.
#pragma once

#include <cstdint>
#include <string>

#include "dbservices/orvserverinfo.h"
#include "foundation/classes.h"

class TIBDatabase;
class TIBTransaction;
class TIBSQL;
class TIBQuery;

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
// Information through a connection of its own
// ---------------------------------------------------------------------------

bool FindSecurityDB(const std::string& DBName, const std::string& User, const std::string& Password,
                    std::string& SecurityDB, std::string& UsersDB, bool& UsersInSecurityDB, bool AskService);
int32_t GetConnectedUsers(TIBDatabase* Database, TStringList* Users);
bool ReadDBSize(TIBDatabase* Database, int32_t& PageSize, int32_t& Pages);
bool GetForcedWrites(TIBTransaction* Tr);
void DesconectarConexion(const std::string& DBName, const std::string& User, const std::string& Role,
                         const std::string& Password, int64_t AttachmentID);
