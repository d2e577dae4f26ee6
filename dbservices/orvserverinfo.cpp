/*
 * Talks to the Firebird client library to find out what server and which client library are in
 * use. Server questions go through a short-lived service manager attachment, whose tagged replies
 * are cut into items and then interpreted as kind, version and folders. Those results in turn
 * decide file names and locations of the security and users databases. Facts about the client
 * library sit in one mutex-guarded cache for the process, filled on demand, and they also
 * influence how the service manager is addressed. Database information and the forced-writes
 * switch bypass the service manager and use a database attachment instead.
 */
#include "dbservices/orvserverinfo.h"

#include <dlfcn.h>
#include <filesystem>
#include <mutex>

#include "dbservices/orvconnectlimit.h"
#include "dbservices/orvdbutils.h"
#include "fbclient/ibapi.h"
#include "fbclient/ibdatabase.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

// ===========================================================================
// Server version and client library
// ===========================================================================

namespace {

// Appends one item with a one-byte length to a service or database parameter block.
void AddBlockItem(std::string& block, char item, const std::string& value) {
    // The length has to fit one byte, so a longer value is cut and the length byte agrees with
    // what is appended: 300 bytes become the length 255 followed by the first 255 bytes.
    block += item;
    block += static_cast<char>(value.size() > 255 ? 255 : value.size());
    block.append(value, 0, 255);
}

// An attachment to a server's service manager, detached on every path.
class TServiceManager {
public:
    // A local database with an embedded client gets the bare service name; every other case is
    // addressed as server/service:service_mgr. If the attach fails the constructor throws, so the
    // destructor does not run and no detach is tried.
    TServiceManager(const std::string& DBName, const std::string& User, const std::string& Password) {
        std::string server, service, folder, fileName, path;
        bool local = SplitDBName(DBName, server, service, folder, fileName, path);
        std::string name =
            local && IsEmbeddedClient() ? std::string("service_mgr") : server + "/" + service + ":service_mgr";
        std::string spb;
        // The two version bytes must stand before the first item, because the client library reads
        // the block's format from them.
        spb += static_cast<char>(isc_spb_version);
        spb += static_cast<char>(isc_spb_current_version);
        AddBlockItem(spb, isc_spb_user_name, User);
        AddBlockItem(spb, isc_spb_password, Password);
        // The connection set-up's time limit holds for this attach too.
        const uint32_t limit = static_cast<uint32_t>(ConnectTimeLimit());
        std::string limitBytes;
        // The limit is sent as four bytes, lowest first, whatever the byte order of this machine:
        // 300 is 0x012C and goes out as 2C 01 00 00.
        for (int k = 0; k < 4; ++k) limitBytes += static_cast<char>((limit >> (8 * k)) & 0xFF);
        AddBlockItem(spb, isc_spb_connect_timeout, limitBytes);
        ISC_STATUS_ARRAY status{};
        const TFbClientApi& api = FbApi();
        if (api.isc_service_attach(status, static_cast<unsigned short>(name.size()), name.c_str(), &handle_,
                                   static_cast<unsigned short>(spb.size()), spb.data()) != 0) {
            handle_ = 0;
            try {
                // Turns the status vector into an exception. A network error is passed to
                // NoteNetworkFailure under the database name first, then the same exception goes
                // on to the caller.
                IBDataBaseError(status, 0);
            } catch (const EIBInterBaseError& e) {
                if (IsNetworkErrorCode(e.IBErrorCode())) NoteNetworkFailure(DBName, e.Message());
                throw;
            }
        }
    }
    ~TServiceManager() {
        if (handle_ != 0) {
            // The status of the detach is dropped, since a destructor must not throw.
            ISC_STATUS_ARRAY status{};
            FbApi().isc_service_detach(status, &handle_);
        }
    }
    // A copy would hold the same handle and detach it a second time.
    TServiceManager(const TServiceManager&) = delete;
    TServiceManager& operator=(const TServiceManager&) = delete;

    // Asks for text items; returns them by item code.
    std::vector<std::pair<int, std::string>> QueryTexts(const std::string& items) {
        // The size is passed as an unsigned short, so the buffer may not grow beyond 65535 bytes.
        std::vector<char> buffer(16384);
        ISC_STATUS_ARRAY status{};
        if (FbApi().isc_service_query(status, &handle_, nullptr, 0, nullptr, static_cast<unsigned short>(items.size()),
                                      items.data(), static_cast<unsigned short>(buffer.size()), buffer.data()) != 0)
            IBDataBaseError(status, 0);
        std::vector<std::pair<int, std::string>> result;
        size_t p = 0;
        // Each item is a code byte, a two-byte length with the low byte first, and the text. A
        // five-character text has the length bytes 05 00 and moves p on by 1 + 2 + 5 = 8.
        while (p < buffer.size() && static_cast<unsigned char>(buffer[p]) != isc_info_end) {
            int item = static_cast<unsigned char>(buffer[p++]);
            // A truncation or error mark, or a length that would run past the buffer, ends the
            // parse. Items collected up to there are still returned, so callers must cope with one
            // that is absent.
            if (item == isc_info_truncated || item == isc_info_error || p + 2 > buffer.size()) break;
            int len = VaxInteger(buffer.data() + p, 2);
            p += 2;
            if (len < 0 || p + static_cast<size_t>(len) > buffer.size()) break;
            result.emplace_back(item, std::string(buffer.data() + p, static_cast<size_t>(len)));
            p += static_cast<size_t>(len);
        }
        return result;
    }

private:
    isc_svc_handle handle_ = 0;
};

// All fields are read and written under lock. A negative sizeOverride means that no override is
// set; filled stays false until a file size above zero was found.
struct TClientLibraryCache {
    std::mutex lock;
    bool filled = false;
    std::string name;
    std::string version;
    int64_t size = 0;
    int64_t sizeOverride = -1;
};

// The local static is built on first use, and the language makes that construction thread-safe, so
// the cache does not depend on the order in which globals are initialised.
TClientLibraryCache& ClientLibrary() {
    static TClientLibraryCache c;
    return c;
}

}  // namespace

// Fills info as far as the texts can be read. Each early return leaves Major or Minor at the value
// the caller brought in, so info should arrive freshly initialised, as ReadServerInfo passes it.
void InterpretServerVersion(const std::string& versionText, const std::string& implementationText,
                            TServerVersionInfo& info) {
    std::string impl = UpperCase(implementationText);
    // The order matters for a text that holds both names: it counts as InterBase.
    if (impl.find("INTERBASE") != std::string::npos)
        info.DBType = DBTYPE_IB;
    else if (impl.find("FIREBIRD") != std::string::npos)
        info.DBType = DBTYPE_FB;
    else
        info.DBType = DBTYPE_UNKNOWN;
    size_t blank = versionText.find(' ');
    info.Version = blank == std::string::npos ? versionText : versionText.substr(0, blank);
    // LI-V3.0.7.33374: system code, "-", build letter, major "." minor "." ...
    const std::string& v = info.Version;
    size_t dash = v.find('-');
    std::string os = dash == std::string::npos ? v : v.substr(0, dash);
    if (os == "LI")
        info.OS = "Linux";
    else if (os == "WI")
        info.OS = "Windows";
    else
        info.OS = os;
    // Without a dash there is no build letter to skip, so the numbers are not looked for.
    if (dash == std::string::npos) return;
    // Skips the dash and the build letter. In LI-V3.0.7.33374 the dash is at 2, so start is 4; the
    // dots at 5 and 7 enclose "3" as major and "0" as minor. A bare "LI-" gives a start beyond its
    // end and stops here.
    size_t start = dash + 2;
    if (start > v.size()) return;
    size_t dot1 = v.find('.', start);
    if (dot1 == std::string::npos) return;
    int32_t major;
    if (!TryStrToInt(v.substr(start, dot1 - start), major)) return;
    info.Major = major;
    size_t dot2 = v.find('.', dot1 + 1);
    // The minor number needs a dot behind it: "LI-V3.0" sets Major to 3 and leaves Minor alone.
    if (dot2 == std::string::npos) return;
    int32_t minor;
    if (!TryStrToInt(v.substr(dot1 + 1, dot2 - dot1 - 1), minor)) return;
    info.Minor = minor;
}

// Two queries share one attachment, each with its own handler, so a failed version query does not
// prevent the base location query. The result depends on the first query alone; the outer handler
// covers a failed attach.
bool ReadServerInfo(const std::string& DBName, const std::string& User, const std::string& Password,
                    TServerVersionInfo& info) {
    // Clears what an earlier call left, so that a failure cannot leave another server's data in
    // info.
    info = TServerVersionInfo{};
    bool result = false;
    Trace(tlTrace, "Read type and version of database server...");
    try {
        TServiceManager svc(DBName, User, Password);
        try {
            std::string items;
            items += static_cast<char>(isc_info_svc_server_version);
            items += static_cast<char>(isc_info_svc_implementation);
            std::string version, implementation;
            for (auto& [item, text] : svc.QueryTexts(items)) {
                if (item == isc_info_svc_server_version) version = text;
                if (item == isc_info_svc_implementation) implementation = text;
            }
            InterpretServerVersion(version, implementation, info);
            result = true;
            if (info.DBType == DBTYPE_IB)
                Trace(tlTrace, "Interbase server");
            else if (info.DBType == DBTYPE_FB)
                Trace(tlTrace, "Firebird server");
            else
                Trace(tlWarning, "Unknown database server type");
            Trace(tlTrace,
                  "  Version: " + info.Version + " (" + IntToStr(info.Major) + "." + IntToStr(info.Minor) + ")");
            Trace(tlTrace, "  System: " + info.OS);
        } catch (const std::exception& e) { Trace(tlError, "Cannot read server information: " + ExceptionMessage(e)); }
        // The comparison is exact, so "sysdba" skips this query and BaseLocation and
        // SecurityDatabase stay empty. A failure inside is only traced and does not change the
        // result.
        if (User == "SYSDBA") {
            try {
                std::string items;
                items += static_cast<char>(isc_info_svc_get_env);
                items += static_cast<char>(isc_info_svc_user_dbpath);
                for (auto& [item, text] : svc.QueryTexts(items)) {
                    if (item == isc_info_svc_get_env) info.BaseLocation = text;
                    if (item == isc_info_svc_user_dbpath) info.SecurityDatabase = text;
                }
                Trace(tlTrace, "  Base location: " + info.BaseLocation);
            } catch (const std::exception& e) {
                Trace(tlError, "Cannot read server base location: " + ExceptionMessage(e));
            }
        }
    } catch (const std::exception& e) {
        Trace(tlError, "Could not read server information: " + ExceptionMessage(e));
        result = false;
    }
    return result;
}

// The outputs are assigned on failure too. After a failed attach they hold DBTYPE_UNKNOWN, empty
// texts and zeros, not the caller's earlier values.
bool ReadServerInfo(const std::string& DBName, const std::string& User, const std::string& Password, TDBTYPE& DBType,
                    std::string& Version, std::string& OS, int32_t& Major, int32_t& Minor, std::string& BaseLocation) {
    TServerVersionInfo info;
    bool result = ReadServerInfo(DBName, User, Password, info);
    DBType = info.DBType;
    Version = info.Version;
    OS = info.OS;
    Major = info.Major;
    Minor = info.Minor;
    BaseLocation = info.BaseLocation;
    return result;
}

// Major and minor are compared as a pair: 2.5 and 3.0 pass, 2.1 does not. A version that could not
// be read, 0.0, gives false.
bool ServerTakesCharsetWin1252(TDBTYPE type, int32_t major, int32_t minor) {
    return type == DBTYPE_FB && (major > 2 || (major == 2 && minor >= 5));
}

// Takes the cache's lock itself, and std::mutex is not recursive, so a caller must not hold that
// lock. If the library cannot be loaded or its file has no readable size, filled stays false and
// the next call tries again.
void ReadIBClientInfo() {
    TClientLibraryCache& c = ClientLibrary();
    std::lock_guard<std::mutex> lock(c.lock);
    if (c.filled) return;
    if (!TryLoadFbClient()) return;
    // The file of the module that holds the loaded entry points.
    Dl_info where{};
    // dladdr maps the address of an entry point back to the file it was loaded from, which gives
    // the library actually in use, not a name that was searched for.
    if (::dladdr(reinterpret_cast<const void*>(FbApi().isc_attach_database), &where) != 0 && where.dli_fname != nullptr)
        c.name = where.dli_fname;
    if (c.name.empty()) return;
    std::error_code ec;
    auto size = std::filesystem::file_size(c.name, ec);
    c.size = ec ? 0 : static_cast<int64_t>(size);
    c.version = GetFileVers(c.name);
    c.filled = c.size > 0;
    Trace(tlTrace, "ReadIBClientInfo libraryname: " + c.name + " ver. " + c.version + ", Size: " + IntToStr(c.size));
}

// Judges by file size alone: more than 2000000 bytes counts as embedded, exactly 2000000 does not,
// and neither does an unknown size of 0. An override of 0 or more takes precedence over the real
// size.
bool IsEmbeddedClient() {
    ReadIBClientInfo();
    TClientLibraryCache& c = ClientLibrary();
    std::lock_guard<std::mutex> lock(c.lock);
    int64_t size = c.sizeOverride >= 0 ? c.sizeOverride : c.size;
    return size > 2000000;
}

// The name is copied while the lock is held, so the caller's string is independent of the cache.
// It is empty when no library could be loaded.
std::string IBClientLibraryName() {
    ReadIBClientInfo();
    std::lock_guard<std::mutex> lock(ClientLibrary().lock);
    return ClientLibrary().name;
}

// Reports the measured size even when an override is set; only IsEmbeddedClient looks at the
// override.
int64_t IBClientLibrarySize() {
    ReadIBClientInfo();
    std::lock_guard<std::mutex> lock(ClientLibrary().lock);
    return ClientLibrary().size;
}

void SetIBClientLibrarySizeForTest(int64_t size) {
    std::lock_guard<std::mutex> lock(ClientLibrary().lock);
    ClientLibrary().sizeOverride = size;
}

// ===========================================================================
// Server and database information: locations and forced writes
// ===========================================================================

std::string SecurityDBFileName(TDBTYPE type, int32_t major) {
    // A major version of 0, as left by an unreadable version text, falls into the lowest branch of
    // its kind: "isc4.gdb" or "security.fdb".
    if (type == DBTYPE_IB) return major < 7 ? "isc4.gdb" : "admin.ib";
    if (type == DBTYPE_FB) {
        if (major < 2) return "security.fdb";
        if (major < 3) return "security2.fdb";
        return "security3.fdb";
    }
    return {};
}

// Both results stay empty when the base location is unknown, which is the case unless the server
// information was read as SYSDBA.
void SecurityDBLocations(const std::string& DBName, bool LocalEmbedded, const TServerVersionInfo& info,
                         std::string& SecurityDB, std::string& UsersDB) {
    SecurityDB.clear();
    UsersDB.clear();
    if (info.BaseLocation.empty()) return;
    std::string base = info.BaseLocation;
    // One trailing separator is removed because one is added again below: "/opt/fb/" with Firebird
    // 2 on Linux gives "/opt/fb/security2.fdb". The separator follows the server's system, not the
    // one this program runs on.
    if (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    std::string sep = info.OS == "Windows" ? "\\" : "/";
    std::string file = SecurityDBFileName(info.DBType, info.Major);
    // Firebird 3 keeps its users database where its configuration says, and
    // its service manager tells where that is.
    if (!info.SecurityDatabase.empty() && info.DBType == DBTYPE_FB && info.Major >= 3)
        SecurityDB = info.SecurityDatabase;
    else if (!file.empty())
        SecurityDB = base + sep + file;
    UsersDB = base + sep + "orvelsec.fdb";
    if (!LocalEmbedded) {
        std::string server, service, folder, fileName, path;
        SplitDBName(DBName, server, service, folder, fileName, path);
        std::string prefix = server + "/" + service + ":";
        // An empty SecurityDB, from an unknown server kind, must stay empty; with the prefix it
        // would look like a real location. With server "srv" and service "3050" the prefix is
        // "srv/3050:".
        if (!SecurityDB.empty()) SecurityDB = prefix + SecurityDB;
        UsersDB = prefix + UsersDB;
    }
}

// The setting travels as an attach parameter, so attaching is what changes it and the database is
// detached again at once. Another user is refused before any connection is made.
void SetForcedWrites(const std::string& DBName, const std::string& User, const std::string& Password, bool Value) {
    if (User != "SYSDBA") throw Exception("Solo el usuario SYSDBA puede cambiar esta opción.");
    Trace(tlInfo,
          std::string(Value ? "Encender" : "Apagar") + " FORCED_WRITES para la base de datos " + DBName + "...");
    std::string dpb;
    dpb += static_cast<char>(isc_dpb_version1);
    if (!User.empty()) {
        AddBlockItem(dpb, isc_dpb_user_name, User);
        if (!Password.empty()) AddBlockItem(dpb, isc_dpb_password, Password);
    }
    // A numeric item is written by hand as code, length 1 and the value 1 or 0.
    dpb += static_cast<char>(isc_dpb_force_write);
    dpb += static_cast<char>(1);
    dpb += static_cast<char>(Value ? 1 : 0);
    const TFbClientApi& api = FbApi();
    ISC_STATUS_ARRAY status{};
    isc_db_handle handle = 0;
    api.isc_attach_database(status, static_cast<short>(DBName.size()), DBName.c_str(), &handle,
                            static_cast<short>(dpb.size()), dpb.data());
    // Must come before the detach: after a failed attach there is no valid handle to give back.
    RaiseStatusError("StartDatabase attach", status);
    api.isc_detach_database(status, &handle);
    RaiseStatusError("StartDatabase detach", status);
    Trace(tlInfo, "...set FORCED_WRITES OK");
}

// ===========================================================================
// Database information items (what the component set's database-information
// object reports)
// ===========================================================================

namespace {

// The reply of isc_database_info for the items.
std::string DatabaseInfoReply(TIBDatabase* db, const std::string& items) {
    // Tries buffers of 1024, 4096 and 16384 bytes, then a last one whose stated length is capped
    // at 32767, the largest value of the short parameter. The reply to that last try is returned
    // even if it is truncated.
    db->CheckActive();
    std::string request = items + static_cast<char>(isc_info_end);
    for (size_t size = 1024; size <= 1024 * 1024; size *= 4) {
        std::string reply(size, '\0');
        ISC_STATUS_ARRAY status{};
        db->Call(
            FbApi().isc_database_info(status, db->Handle(), static_cast<short>(request.size()), request.data(),
                                      static_cast<short>(reply.size() > 32767 ? 32767 : reply.size()), reply.data()),
            status, true);
        // A reply that did not fit ends with the truncation mark: ask again with more room.
        bool truncated = false;
        size_t p = 0;
        // Walks from item to item instead of searching for the mark, since the same byte value can
        // also occur inside an item's data.
        while (p < reply.size() && static_cast<unsigned char>(reply[p]) != isc_info_end) {
            if (static_cast<unsigned char>(reply[p]) == isc_info_truncated) {
                truncated = true;
                break;
            }
            if (p + 3 > reply.size()) break;
            int len = VaxInteger(reply.data() + p + 1, 2);
            p += 3 + static_cast<size_t>(len);
        }
        if (!truncated || size >= 32767) return reply;
    }
    return {};
}

}  // namespace

// Each name comes as an item of its own, with a second, one-byte length in front of the name. For
// SYSDBA the item length is 7, the inner length 6, and p moves on by 10. The first other code,
// such as the end or truncation mark, ends the list; duplicates are kept.
std::vector<std::string> DatabaseInfoUserNames(TIBDatabase* db) {
    std::string reply = DatabaseInfoReply(db, std::string(1, static_cast<char>(isc_info_user_names)));
    std::vector<std::string> names;
    size_t p = 0;
    while (p + 3 <= reply.size() && static_cast<unsigned char>(reply[p]) == isc_info_user_names) {
        int len = VaxInteger(reply.data() + p + 1, 2);
        size_t item = p + 3;
        if (len > 0 && item < reply.size()) {
            size_t nameLen = static_cast<unsigned char>(reply[item]);
            names.push_back(reply.substr(item + 1, nameLen));
        }
        p = item + static_cast<size_t>(len);
    }
    return names;
}

// PageSize and Pages are written as soon as their item is found, so one of them may have changed
// even when the result is false.
bool DatabaseInfoSize(TIBDatabase* db, int32_t& PageSize, int32_t& Pages) {
    std::string items;
    items += static_cast<char>(isc_info_page_size);
    items += static_cast<char>(isc_info_allocation);
    std::string reply = DatabaseInfoReply(db, items);
    bool gotSize = false, gotPages = false;
    size_t p = 0;
    while (p + 3 <= reply.size() && static_cast<unsigned char>(reply[p]) != isc_info_end) {
        int code = static_cast<unsigned char>(reply[p]);
        int len = VaxInteger(reply.data() + p + 1, 2);
        // Checked before the value is read, so that VaxInteger does not run past the reply. A
        // four-byte value of 00 20 00 00 yields 8192.
        if (p + 3 + static_cast<size_t>(len) > reply.size()) break;
        int32_t value = VaxInteger(reply.data() + p + 3, len);
        if (code == isc_info_page_size) {
            PageSize = value;
            gotSize = true;
        } else if (code == isc_info_allocation) {
            Pages = value;
            gotPages = true;
        }
        p += 3 + static_cast<size_t>(len);
    }
    return gotSize && gotPages;
}
