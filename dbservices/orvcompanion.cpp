/*
 * Asks the companion service of a database server two questions over TCP: whether a database is
 * locked, and where the users database lies. Each call copies the shared settings, opens its own
 * socket, sends one request line and waits for a reply ending in a semicolon. Failures become
 * return values, so callers need no exception handling.
 */
#include "dbservices/orvcompanion.h"

#include <mutex>

#include "dbservices/orvdbutils.h"
#include "dbservices/tcpblocksocket.h"
#include "foundation/orvcrypt.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

// ===========================================================================
// Companion-service client
// ===========================================================================

namespace {

// A local static is made on first use, so the settings can be read even while other static objects
// are still being constructed.
std::mutex& CompanionSettingsMutex() {
    static std::mutex m;
    return m;
}

TCompanionServiceSettings& CompanionSettings() {
    static TCompanionServiceSettings s;
    return s;
}

}  // namespace

// Returns a copy, so the mutex is not held during the slow network calls.
TCompanionServiceSettings GetCompanionServiceSettings() {
    std::lock_guard<std::mutex> lock(CompanionSettingsMutex());
    return CompanionSettings();
}

void SetCompanionServiceSettings(const TCompanionServiceSettings& settings) {
    std::lock_guard<std::mutex> lock(CompanionSettingsMutex());
    CompanionSettings() = settings;
}

int32_t TestDB(const std::string& DBName, const std::string& User, const std::string& Password) {
    int32_t result = 1;
    try {
        TCompanionServiceSettings settings = GetCompanionServiceSettings();
        TTCPBlockSocket sock;
        std::string server, service, folder, fileName, path;
        SplitDBName(DBName, server, service, folder, fileName, path);
        std::string key = fileName;
        size_t dot = key.rfind('.');
        if (dot != std::string::npos) key.erase(dot);
        // The key is the file name without extension and without its first three characters:
        // "xyzabc.fdb" gives "abc". "xyzab.fdb" leaves only "ab", which is too short, and the
        // answer is 1 without connecting.
        key = key.size() > 3 ? key.substr(3) : std::string();
        if (key.size() < 3) return 1;

        sock.Connect(server, settings.Port, settings.ConnectTimeoutMs);
        if (sock.LastError() != 0) {
            Trace(tlTrace, "TestDB: no se puede conectar con el servidor " + server);
            return 1;
        }
        std::string line = "LOCK:" + key;
        // The service name is sent only when it differs from the default.
        if (service != "gds_db") line += ";" + service;
        std::string cipher;
        if (!User.empty()) {
            line += ";" + User;
            if (!Password.empty()) {
                cipher = CryptPw(Password);
                // The request line announces the length of the encrypted password, which follows
                // after the line break without a terminator. A password without a user is not
                // sent.
                line += ";" + IntToStr(static_cast<int64_t>(cipher.size()));
            }
        }
        Trace(tlTrace, "TestDB enviar string '" + line + "'");
        sock.SendString(line + "\r\n");
        if (!cipher.empty()) {
            Trace(tlTrace, "Enviar cryptPasswd '" + std::string("*****") + "'");
            sock.SendString(cipher);
        }
        std::string reply = sock.RecvTerminated(settings.LockReplyWaitMs, ';');
        Trace(tlTrace, "Recibido '" + reply + "'");
        if (reply == "MTO")
            result = -2;
        else if (reply == "MAL")
            result = -1;
        else if (reply.empty())
            result = 1;
        else
            result = 0;
    } catch (const std::exception& e) {
        Trace(tlError, "TestDB Exception: " + ExceptionMessage(e));
        result = 1;
    }
    return result;
}

bool AskOrvelSec(const std::string& DBName, std::string& UsersDB) {
    bool result = false;
    UsersDB.clear();
    try {
        TCompanionServiceSettings settings = GetCompanionServiceSettings();
        TTCPBlockSocket sock;
        std::string server, service, folder, fileName, path;
        SplitDBName(DBName, server, service, folder, fileName, path);
        sock.Connect(server, settings.Port, settings.ConnectTimeoutMs);
        if (sock.LastError() == 0) {
            // Set on connection, before the reply: an empty or "ERROR" answer still returns true,
            // with UsersDB left empty.
            result = true;
            sock.SendString("ORVEL_SEC:" + service + "\r\n");
            std::string reply = sock.RecvTerminated(settings.UsersDBReplyWaitMs, ';');
            if (!reply.empty() && reply != "ERROR") UsersDB = server + "/" + service + ":" + reply;
        }
    } catch (const std::exception&) {
        result = false;
        UsersDB.clear();
    }
    return result;
}
