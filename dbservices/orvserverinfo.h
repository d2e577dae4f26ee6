// Server information: the server's kind and version as its service manager
// reports them, the loaded client library, where the security and users
// databases lie, forced writes, and the database-information items.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TIBDatabase;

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
void SetForcedWrites(const std::string& DBName, const std::string& User, const std::string& Password, bool Value);
