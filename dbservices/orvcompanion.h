// The client of the companion service that runs beside every database server.
#pragma once

#include <cstdint>
#include <string>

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
