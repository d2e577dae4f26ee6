#include "dbservices/orvdbutils.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "foundation/codepage.h"
#include "fbclient/ibapi.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/orvcrypt.h"
#include "dbservices/orvdb.h"
#include "dbservices/tcpblocksocket.h"

// ===========================================================================
// Database names
// ===========================================================================

bool SplitDBName(const std::string& name, std::string& Server, std::string& Service, std::string& Folder,
                 std::string& FileName, std::string& Path) {
    Server.clear();
    Service.clear();
    Folder.clear();
    FileName.clear();
    Path.clear();
    bool local = false;
    size_t p = name.find(':');
    // A ":" at position 1 or 2 is a drive letter of a local path.
    if (p != std::string::npos && p + 1 > 2) {
        Server = name.substr(0, p);
        Path = name.substr(p + 1);
    } else {
        Server = "localhost";
        Path = name;
        local = true;
    }
    size_t q = Server.find('/');
    if (q == std::string::npos) {
        Service = "gds_db";
    } else {
        Service = Server.substr(q + 1);
        Server.erase(q);
    }
    size_t r = Path.rfind('/');
    if (r == std::string::npos) r = Path.rfind('\\');
    if (r == std::string::npos) {
        Folder = ".";
        FileName = Path;
    } else {
        Folder = Path.substr(0, r);
        FileName = Path.substr(r + 1);
    }
    return local;
}

void DBNameOnSameServer(const std::string& name, const std::string& other, std::string& result) {
    result.clear();
    std::string server, service, folder, fileName, path;
    SplitDBName(name, server, service, folder, fileName, path);
    if (other.empty()) return;
    std::string servicePart = service == "gds_db" ? std::string() : "/" + service;
    size_t colon = other.find(':');
    if (colon != std::string::npos && colon + 1 >= 3) {
        result = other;
    } else if (other.find_first_of(":\\/") == std::string::npos) {
        char sep = path.find('\\') != std::string::npos ? '\\' : '/';
        result = server + servicePart + ":" + folder + sep + other;
    } else {
        result = server + servicePart + ":" + other;
    }
}

std::string DBNameOnSameServer(const std::string& name, const std::string& other) {
    std::string result;
    DBNameOnSameServer(name, other, result);
    return result;
}

// ===========================================================================
// SQL script reader
// ===========================================================================

namespace {

bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The state of one ParseInput call.
class TScriptReader {
public:
    TScriptReader(TStream& stream, char& term, int& lineNo, char blockTerm)
        : stream_(stream), term_(term), lineNo_(lineNo), blockTerm_(blockTerm) {
        auto* hs = dynamic_cast<THandleStream*>(&stream);
        interactive_ = hs != nullptr && hs->Handle() == STDIN_FILENO;
    }

    // Reads one byte; false at the end of the stream (cur then 0).
    bool ReadChar() {
        prev_ = cur_;
        char c;
        if (stream_.Read(&c, 1) != 1) {
            cur_ = 0;
            return false;
        }
        cur_ = c;
        ++offset_;
        if (c == '\n') {
            ++lineNo_;
            if (interactive_) {
                std::fputs("> ", stdout);
                std::fflush(stdout);
            }
        }
        return true;
    }

    void ClearWords() {
        word_.clear();
        w1_.clear();
        w2_.clear();
        w3_.clear();
        count_ = 0;
        wordStartText_ = w1StartText_ = w2StartText_ = 0;
        wordStartOffset_ = w1StartOffset_ = w2StartOffset_ = 0;
        wordStartLine_ = w1StartLine_ = w2StartLine_ = 0;
    }

    void WordStep() {
        if (prev_ == '/' && cur_ == '*') {
            if (!word_.empty() && word_.back() == '/') word_.pop_back();
            return;
        }
        // A line comment is no word: the statement's first word is the one
        // after leading comment lines, so FOREACH and IF are found behind them.
        if (prev_ == '-' && cur_ == '-') {
            if (!word_.empty() && word_.back() == '-') word_.pop_back();
            return;
        }
        bool boundary = IsBlankChar(cur_) || cur_ == 0 || cur_ == term_;
        if (!boundary && count_ == 0 && blockTerm_ != 0 && cur_ == blockTerm_ && UpperCase(Trim(word_)) == "END")
            boundary = true;
        if (!boundary) {
            if (word_.empty()) {
                // Where the word began, so that a statement can give back the
                // text from a word on (see the COMMIT WORK case).
                wordStartText_ = text_.size();
                wordStartOffset_ = offset_ - 1;
                wordStartLine_ = lineNo_;
            }
            word_ += cur_;
            return;
        }
        FinishWord();
    }

    void FinishWord() {
        if (!word_.empty()) {
            w3_ = w2_;
            w2_ = w1_;
            w1_ = Trim(word_);
            w2StartText_ = w1StartText_;
            w2StartOffset_ = w1StartOffset_;
            w2StartLine_ = w1StartLine_;
            w1StartText_ = wordStartText_;
            w1StartOffset_ = wordStartOffset_;
            w1StartLine_ = wordStartLine_;
            word_.clear();
            ++count_;
        }
    }

    // Copies a comment or quoted string that begins at the current character.
    void CommentOrString() {
        std::string copied;
        if (prev_ == '-' && cur_ == '-') {
            while (ReadChar()) {
                copied += cur_;
                if (cur_ == '\n') break;
            }
            Append(copied);
            Trace(tlAll, "Coment: " + copied);
            // The line feed that ends the comment ends the word before it.
            FinishWord();
        } else if (prev_ == '/' && cur_ == '*') {
            bool starRead = false;
            bool closed = false;
            while (ReadChar()) {
                copied += cur_;
                if (starRead && cur_ == '/') {
                    closed = true;
                    break;
                }
                starRead = cur_ == '*';
            }
            if (!closed) throw Exception("Parser error: Comment not closed.");
            Append(copied);
            Trace(tlAll, "Coment: " + copied);
        } else if (cur_ == '\'' || cur_ == '"') {
            char quote = cur_;
            bool closed = false;
            while (ReadChar()) {
                copied += cur_;
                if (cur_ == quote) {
                    closed = true;
                    break;
                }
            }
            if (!closed) throw Exception(std::string("Parser error: String (") + quote + ") not closed.");
            Append(copied);
            Trace(tlAll, "Cadena: " + copied);
        }
    }

    // SET TERM x: true when the terminator changed.
    bool TermChange() {
        if (count_ == 3 && UpperCase(w3_) == "SET" && UpperCase(w2_) == "TERM") {
            if (w1_.size() != 1) throw Exception("Linea " + IntToStr(lineNo_) + ": Error en el comando SET TERM");
            Trace(tlAll, std::string("DelimiterChange: ") + term_ + " -> " + w1_ + ".");
            term_ = w1_[0];
            return true;
        }
        return false;
    }

    void Append(const std::string& s) {
        if (started_) text_ += s;
    }

    TStream& stream_;
    char& term_;
    int& lineNo_;
    char blockTerm_;
    bool interactive_ = false;
    bool started_ = false;
    char cur_ = 0;
    char prev_ = 0;
    int64_t offset_ = 0;  // bytes read by this call
    std::string text_;
    std::string word_, w1_, w2_, w3_;
    int count_ = 0;
    size_t wordStartText_ = 0, w1StartText_ = 0, w2StartText_ = 0;
    int64_t wordStartOffset_ = 0, w1StartOffset_ = 0, w2StartOffset_ = 0;
    int wordStartLine_ = 0, w1StartLine_ = 0, w2StartLine_ = 0;
};

}  // namespace

namespace {

// The first word of a statement is the keyword, also when its bracket follows
// without a blank ("IF(").
bool IsStatementKeyword(const std::string& word, const char* keyword) {
    std::string w = UpperCase(word);
    size_t n = std::strlen(keyword);
    return w.compare(0, n, keyword) == 0 && (w.size() == n || w[n] == '(');
}

// IfBlock: the block is the THEN block of an IF, which an END ELSE BEGIN
// continues into its ELSE block.
void ParseInputImpl(TStream& Stream, char& Term, int& LineNo, int& StmtLine, char BlockTerm, uint16_t CodePage,
                    std::string& Stmt, uint16_t* StmtCodePage, bool IfBlock) {
    Trace(tlTrace, "ParseInput...");
    Stmt.clear();
    TScriptReader r(Stream, Term, LineNo, BlockTerm);
    const bool inBlock = BlockTerm != 0;
    r.started_ = inBlock;
    r.ClearWords();
    bool foreach = false;
    bool ifStmt = false;
    bool done = false;
    // Where this call began reading, for giving back a bare COMMIT WORK.
    int64_t startPos = -1;
    if (!inBlock && !r.interactive_) {
        try {
            startPos = Stream.Position();
        } catch (const std::exception&) { startPos = -1; }
    }

    while (!done && r.ReadChar()) {
        char c = r.cur_;
        if (!r.started_) {
            if (IsBlankChar(c) || c == '/' || c == Term) continue;
            if (!(r.prev_ == '/' && c == '*')) {
                r.started_ = true;
                r.WordStep();
                StmtLine = LineNo;
                r.text_ += c;
            }
            r.CommentOrString();
            continue;
        }
        r.WordStep();
        if (c == '\n' && UpperCase(r.w2_) == "COMMIT" && UpperCase(r.w1_) == "WORK") {
            // A COMMIT WORK line without terminator is a statement of its own.
            // When an unterminated statement stands before it, that statement
            // is returned now and the stream is set back to the COMMIT, so the
            // next call returns it; nothing of the script is dropped.
            std::string before = Trim(std::string_view(r.text_).substr(0, r.w2StartText_));
            if (!inBlock && r.count_ > 2 && !before.empty() && startPos >= 0) {
                int64_t target = startPos + r.w2StartOffset_;
                int64_t got = -1;
                try {
                    got = Stream.Seek(target, soBeginning);
                } catch (const std::exception&) { got = -1; }
                if (got == target) {
                    LineNo = r.w2StartLine_;
                    Trace(tlInfo, "COMMIT WORK without termination after an unterminated statement.");
                    Stmt = before;
                    done = true;
                    break;
                }
            }
            Trace(tlInfo, "COMMIT WORK without termination.");
            Stmt = "COMMIT";
            done = true;
            break;
        }
        if (r.count_ == 1 && UpperCase(r.w1_) == "END" && inBlock && c == BlockTerm) {
            Stmt = r.text_;
            done = true;
            break;
        }
        if (c == Term) {
            if (inBlock) {
                r.text_ += c;
                r.TermChange();
            } else {
                r.started_ = false;
                if (r.TermChange()) {
                    r.text_.clear();
                } else {
                    Stmt = Trim(r.text_);
                    r.text_.clear();
                    if (!Stmt.empty()) done = true;
                }
            }
            r.ClearWords();
            continue;
        }
        r.text_ += c;
        r.CommentOrString();
        if (IfBlock && r.count_ == 3 && UpperCase(r.w3_) == "END" && UpperCase(r.w2_) == "ELSE" &&
            UpperCase(r.w1_) == "BEGIN") {
            // The ELSE block follows in the same block text; its statements
            // are counted from their own first word.
            r.ClearWords();
            continue;
        }
        if (r.count_ == 1 && IsStatementKeyword(r.w1_, "FOREACH")) {
            foreach
                = true;
            continue;
        }
        if (r.count_ == 1 && IsStatementKeyword(r.w1_, "IF")) {
            ifStmt = true;
            continue;
        }
        const bool foreachBody = foreach && UpperCase(r.w2_) == "DO" && UpperCase(r.w1_) == "BEGIN";
        const bool ifBody = ifStmt && UpperCase(r.w2_) == "THEN" && UpperCase(r.w1_) == "BEGIN";
        if (foreachBody || ifBody) {
            char innerTerm = Term;
            int scratchLine = 0;
            std::string block;
            ParseInputImpl(Stream, innerTerm, LineNo, scratchLine, Term, CodePage, block, nullptr, ifBody);
            r.text_ += block;
            if (!inBlock) {
                Stmt = Trim(r.text_);
                done = true;
                break;
            }
            r.text_ += Term;
            foreach
                = false;
            ifStmt = false;
            r.ClearWords();
        }
    }
    if (!done && r.started_) {
        if (inBlock) {
            Stmt = r.text_;
        } else {
            r.cur_ = 0;
            r.WordStep();
            if (!r.TermChange()) Stmt = Trim(r.text_);
        }
    }
    uint16_t cp = CodePage != 65535 ? CodePage : DefaultSystemCodePage;
    if (StmtCodePage != nullptr) *StmtCodePage = cp;
    Trace(tlTrace, "...ParseInput (devuelve CP " + IntToStr(cp) + "):");
    Trace(tlTrace, Stmt, cp);
}

}  // namespace

void ParseInput(TStream& Stream, char& Term, int& LineNo, int& StmtLine, char BlockTerm, uint16_t CodePage,
                std::string& Stmt, uint16_t* StmtCodePage) {
    ParseInputImpl(Stream, Term, LineNo, StmtLine, BlockTerm, CodePage, Stmt, StmtCodePage, false);
}

// ===========================================================================
// Companion-service client
// ===========================================================================

namespace {

std::mutex& CompanionSettingsMutex() {
    static std::mutex m;
    return m;
}

TCompanionServiceSettings& CompanionSettings() {
    static TCompanionServiceSettings s;
    return s;
}

}  // namespace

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
        key = key.size() > 3 ? key.substr(3) : std::string();
        if (key.size() < 3) return 1;

        sock.Connect(server, settings.Port, settings.ConnectTimeoutMs);
        if (sock.LastError() != 0) {
            Trace(tlTrace, "TestDB: no se puede conectar con el servidor " + server);
            return 1;
        }
        std::string line = "LOCK:" + key;
        if (service != "gds_db") line += ";" + service;
        std::string cipher;
        if (!User.empty()) {
            line += ";" + User;
            if (!Password.empty()) {
                cipher = CryptPw(Password);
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

// ===========================================================================
// Server version and client library
// ===========================================================================

namespace {

// Appends one item with a one-byte length to a service or database parameter block.
void AddBlockItem(std::string& block, char item, const std::string& value) {
    block += item;
    block += static_cast<char>(value.size() > 255 ? 255 : value.size());
    block.append(value, 0, 255);
}

// An attachment to a server's service manager, detached on every path.
class TServiceManager {
public:
    TServiceManager(const std::string& DBName, const std::string& User, const std::string& Password) {
        std::string server, service, folder, fileName, path;
        bool local = SplitDBName(DBName, server, service, folder, fileName, path);
        std::string name =
            local && IsEmbeddedClient() ? std::string("service_mgr") : server + "/" + service + ":service_mgr";
        std::string spb;
        spb += static_cast<char>(isc_spb_version);
        spb += static_cast<char>(isc_spb_current_version);
        AddBlockItem(spb, isc_spb_user_name, User);
        AddBlockItem(spb, isc_spb_password, Password);
        ISC_STATUS_ARRAY status{};
        const TFbClientApi& api = FbApi();
        if (api.isc_service_attach(status, static_cast<unsigned short>(name.size()), name.c_str(), &handle_,
                                   static_cast<unsigned short>(spb.size()), spb.data()) != 0) {
            handle_ = 0;
            IBDataBaseError(status, 0);
        }
    }
    ~TServiceManager() {
        if (handle_ != 0) {
            ISC_STATUS_ARRAY status{};
            FbApi().isc_service_detach(status, &handle_);
        }
    }
    TServiceManager(const TServiceManager&) = delete;
    TServiceManager& operator=(const TServiceManager&) = delete;

    // Asks for text items; returns them by item code.
    std::vector<std::pair<int, std::string>> QueryTexts(const std::string& items) {
        std::vector<char> buffer(16384);
        ISC_STATUS_ARRAY status{};
        if (FbApi().isc_service_query(status, &handle_, nullptr, 0, nullptr, static_cast<unsigned short>(items.size()),
                                      items.data(), static_cast<unsigned short>(buffer.size()), buffer.data()) != 0)
            IBDataBaseError(status, 0);
        std::vector<std::pair<int, std::string>> result;
        size_t p = 0;
        while (p < buffer.size() && static_cast<unsigned char>(buffer[p]) != isc_info_end) {
            int item = static_cast<unsigned char>(buffer[p++]);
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

struct TClientLibraryCache {
    std::mutex lock;
    bool filled = false;
    std::string name;
    std::string version;
    int64_t size = 0;
    int64_t sizeOverride = -1;
};

TClientLibraryCache& ClientLibrary() {
    static TClientLibraryCache c;
    return c;
}

}  // namespace

void InterpretServerVersion(const std::string& versionText, const std::string& implementationText,
                            TServerVersionInfo& info) {
    std::string impl = UpperCase(implementationText);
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
    if (dash == std::string::npos) return;
    size_t start = dash + 2;
    if (start > v.size()) return;
    size_t dot1 = v.find('.', start);
    if (dot1 == std::string::npos) return;
    int32_t major;
    if (!TryStrToInt(v.substr(start, dot1 - start), major)) return;
    info.Major = major;
    size_t dot2 = v.find('.', dot1 + 1);
    if (dot2 == std::string::npos) return;
    int32_t minor;
    if (!TryStrToInt(v.substr(dot1 + 1, dot2 - dot1 - 1), minor)) return;
    info.Minor = minor;
}

bool ReadServerInfo(const std::string& DBName, const std::string& User, const std::string& Password,
                    TServerVersionInfo& info) {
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

bool ServerTakesCharsetWin1252(TDBTYPE type, int32_t major, int32_t minor) {
    return type == DBTYPE_FB && (major > 2 || (major == 2 && minor >= 5));
}

void ReadIBClientInfo() {
    TClientLibraryCache& c = ClientLibrary();
    std::lock_guard<std::mutex> lock(c.lock);
    if (c.filled) return;
    if (!TryLoadFbClient()) return;
    // The file of the module that holds the loaded entry points.
    Dl_info where{};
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

bool IsEmbeddedClient() {
    ReadIBClientInfo();
    TClientLibraryCache& c = ClientLibrary();
    std::lock_guard<std::mutex> lock(c.lock);
    int64_t size = c.sizeOverride >= 0 ? c.sizeOverride : c.size;
    return size > 2000000;
}

std::string IBClientLibraryName() {
    ReadIBClientInfo();
    std::lock_guard<std::mutex> lock(ClientLibrary().lock);
    return ClientLibrary().name;
}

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
// Status errors
// ===========================================================================

void RaiseStatusError(const std::string& Msg, const intptr_t* StatusVector) {
    if (StatusVector == nullptr || StatusVector[0] != 1 || StatusVector[1] == 0) return;
    const ISC_STATUS* status = reinterpret_cast<const ISC_STATUS*>(StatusVector);
    const TFbClientApi& api = FbApi();
    int64_t sqlCode = api.isc_sqlcode(status);
    std::string texts;
    const ISC_STATUS* p = status;
    char buf[1024];
    while (api.fb_interpret(buf, sizeof buf, &p) > 0) texts += std::string("\r\n -") + buf;
    char state[6] = {};
    api.fb_sqlstate(state, status);
    std::vector<int64_t> codes;
    for (const ISC_STATUS* s = status; *s != isc_arg_end; s += 2) {
        if (*s == isc_arg_gds) codes.push_back(s[1]);
        if (*s == isc_arg_cstring) ++s;
    }
    throw EIBInterBaseError(Msg + " : " + texts, sqlCode, StatusVector[1], state, std::move(codes));
}

// ===========================================================================
// Server and database information: locations and forced writes
// ===========================================================================

std::string SecurityDBFileName(TDBTYPE type, int32_t major) {
    if (type == DBTYPE_IB) return major < 7 ? "isc4.gdb" : "admin.ib";
    if (type == DBTYPE_FB) {
        if (major < 2) return "security.fdb";
        if (major < 3) return "security2.fdb";
        return "security3.fdb";
    }
    return {};
}

void SecurityDBLocations(const std::string& DBName, bool LocalEmbedded, const TServerVersionInfo& info,
                         std::string& SecurityDB, std::string& UsersDB) {
    SecurityDB.clear();
    UsersDB.clear();
    if (info.BaseLocation.empty()) return;
    std::string base = info.BaseLocation;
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
        if (!SecurityDB.empty()) SecurityDB = prefix + SecurityDB;
        UsersDB = prefix + UsersDB;
    }
}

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
    dpb += static_cast<char>(isc_dpb_force_write);
    dpb += static_cast<char>(1);
    dpb += static_cast<char>(Value ? 1 : 0);
    const TFbClientApi& api = FbApi();
    ISC_STATUS_ARRAY status{};
    isc_db_handle handle = 0;
    api.isc_attach_database(status, static_cast<short>(DBName.size()), DBName.c_str(), &handle,
                            static_cast<short>(dpb.size()), dpb.data());
    RaiseStatusError("StartDatabase attach", status);
    api.isc_detach_database(status, &handle);
    RaiseStatusError("StartDatabase detach", status);
    Trace(tlInfo, "...set FORCED_WRITES OK");
}

// ===========================================================================
// Identifiers, event levels, column cuts
// ===========================================================================

namespace {

bool IsIdentFirst(char c, bool caseSensitive) {
    return c == '$' || c == '_' || (c >= 'A' && c <= 'Z') || (!caseSensitive && c >= 'a' && c <= 'z');
}

bool IsIdentNext(char c, bool caseSensitive) { return IsIdentFirst(c, caseSensitive) || (c >= '0' && c <= '9'); }

}  // namespace

std::string QuoteIdent(const std::string& Ident, bool CaseSensitive) {
    std::string s = Trim(Ident);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s;
    if (s.empty()) return s;
    bool plain = IsIdentFirst(s[0], CaseSensitive);
    for (size_t i = 1; plain && i < s.size(); ++i) plain = IsIdentNext(s[i], CaseSensitive);
    if (plain) return UpperCase(s);
    return "\"" + StringReplace(s, "\"", "\"\"", rfReplaceAll) + "\"";
}

std::string UnquoteIdent(const std::string& Ident) {
    std::string s = Trim(Ident);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return UpperCase(s);
}

std::string EventLevelName(TTraceLevel Level) {
    int i = static_cast<int>(Level);
    if (i < 0 || i > 6) i = 6;
    return UpperCase(Trim(TraceLevelNamesEs[i]));
}

std::string CutToColumn(const std::string& text, size_t maxBytes, uint16_t connectionCodePage) {
    // Without conversion (character set NONE, or a UTF-8 connection) the bytes
    // are UTF-8: cut on a character boundary.
    if (connectionCodePage == CP_NONE || connectionCodePage == 65535 || connectionCodePage == CP_UTF8)
        return std::string(Utf8TruncateBytes(text, maxBytes));
    std::string converted = Utf8ToCodePage(text, connectionCodePage);
    if (converted.size() <= maxBytes) return text;
    // The single-byte code pages of the connections hold one character per byte.
    return CodePageToUtf8(std::string_view(converted).substr(0, maxBytes), connectionCodePage);
}

// ===========================================================================
// Query helpers and database logging
// ===========================================================================

namespace {

// Notes whether a transaction was active and starts it when it was not; the
// owner of the guard decides at the end whether it commits.
struct TStartedTransaction {
    explicit TStartedTransaction(TIBTransaction* tr) : tr_(tr) {
        wasActive_ = tr_->InTransaction();
        if (!wasActive_) tr_->StartTransaction();
    }
    bool StartedHere() const { return !wasActive_; }
    // Commits when this call started it (and it is still open).
    void CommitIfStarted() {
        if (!wasActive_ && tr_->InTransaction()) tr_->Commit();
    }
    // The same on a path that is already failing: a second failure is dropped.
    void CommitIfStartedNoThrow() noexcept {
        try {
            CommitIfStarted();
        } catch (...) {}
    }
    void RollbackIfStarted() noexcept {
        try {
            if (!wasActive_ && tr_->InTransaction()) tr_->Rollback();
        } catch (...) {}
    }
    TIBTransaction* tr_;
    bool wasActive_ = false;
};

// A statement of the routine's own on a transaction and its default database.
std::unique_ptr<TIBSQL> NewStatement(TIBTransaction* tr) {
    auto sql = std::make_unique<TIBSQL>();
    sql->SetDatabase(tr->DefaultDatabase());
    sql->SetTransaction(tr);
    return sql;
}

uint16_t ConnectionCodePage(TIBTransaction* tr) {
    TIBDatabase* db = tr != nullptr ? tr->DefaultDatabase() : nullptr;
    return db != nullptr ? db->CodePage() : CP_WIN1252;
}

// The input parameters of a stored procedure, read once per database name and
// procedure (a stored procedure's signature does not change during a run).
struct TProcInput {
    std::string Name;
    int FieldType = 0;
    int SubType = 0;
    bool HasDefault = false;
};

struct TProcParamCache {
    std::mutex lock;
    std::map<std::string, std::vector<TProcInput>> entries;
};

TProcParamCache& ProcParams() {
    static TProcParamCache c;
    return c;
}

std::string ProcCacheKey(TIBTransaction* tr, const std::string& proc) {
    TIBDatabase* db = tr->DefaultDatabase();
    return (db != nullptr ? db->DatabaseName() : std::string()) + '\n' + proc;
}

std::vector<TProcInput> ReadProcInputs(TIBTransaction* tr, const std::string& procName) {
    auto q = NewStatement(tr);
    q->SetSQLText(
        "select a.RDB$PARAMETER_NAME, b.RDB$FIELD_TYPE, b.RDB$FIELD_SUB_TYPE, a.RDB$DEFAULT_SOURCE as SOURCE1, "
        "b.RDB$DEFAULT_SOURCE as SOURCE2 from RDB$PROCEDURE_PARAMETERS a join RDB$FIELDS b on a.RDB$FIELD_SOURCE = "
        "b.RDB$FIELD_NAME and a.RDB$PARAMETER_TYPE = 0 and a.RDB$PROCEDURE_NAME = :procName order by "
        "a.RDB$PARAMETER_NUMBER ");
    q->Prepare();
    q->ParamByName("procName").SetAsString(procName);
    q->ExecQuery();
    std::vector<TProcInput> inputs;
    while (!q->Eof()) {
        TProcInput in;
        in.Name = Trim(q->Fields(0).GetAsString());
        in.FieldType = q->Fields(1).GetAsLong();
        in.SubType = q->Fields(2).IsNull() ? 0 : q->Fields(2).GetAsLong();
        in.HasDefault = !q->Fields(3).IsNull() || !q->Fields(4).IsNull();
        inputs.push_back(std::move(in));
        q->Next();
    }
    q->Close();
    return inputs;
}

}  // namespace

void ClearProcParamCache() {
    std::lock_guard<std::mutex> lock(ProcParams().lock);
    ProcParams().entries.clear();
}

void ExecProc(TIBTransaction* Tr, const std::string& Proc, const Variant& Inputs, bool CommitRetaining,
              Variant& Outputs) {
    Outputs = Variant();
    std::vector<const Variant*> values;
    if (Inputs.IsArray() && Inputs.DimCount() == 1)
        for (int i = Inputs.LowBound(); i <= Inputs.HighBound(); ++i) values.push_back(&Inputs[i]);
    const size_t n = values.size();
    if (Tr == nullptr) throw Exception("ExecProc: transaction not assigned");

    TStartedTransaction started(Tr);
    auto endTransaction = [&] {
        if (started.StartedHere()) {
            if (Tr->InTransaction()) Tr->Commit();
        } else if (CommitRetaining && Tr->InTransaction()) {
            Tr->CommitRetaining();
        }
    };
    try {
        const std::string procIdent = QuoteIdent(Proc, false);
        const std::string catalogueName = UnquoteIdent(procIdent);
        const std::string key = ProcCacheKey(Tr, catalogueName);
        std::vector<TProcInput> inputs;
        bool cached = false;
        {
            std::lock_guard<std::mutex> lock(ProcParams().lock);
            auto it = ProcParams().entries.find(key);
            if (it != ProcParams().entries.end()) {
                inputs = it->second;
                cached = true;
            }
        }
        auto choose = [&](const std::vector<TProcInput>& all, std::vector<const TProcInput*>& chosen) {
            chosen.clear();
            for (size_t k = 0; k < all.size(); ++k) {
                // Parameters past the values given keep their defaults.
                if (k + 1 > n && all[k].HasDefault) break;
                chosen.push_back(&all[k]);
            }
            return chosen.size() == n;
        };
        std::vector<const TProcInput*> chosen;
        if (!cached || !choose(inputs, chosen)) {
            // A count that does not fit a remembered signature is checked
            // against the catalogue before it is refused.
            inputs = ReadProcInputs(Tr, catalogueName);
            {
                std::lock_guard<std::mutex> lock(ProcParams().lock);
                ProcParams().entries[key] = inputs;
            }
            cached = false;
            if (!choose(inputs, chosen)) throw Exception("Número de parámetros de entrada está mal");
        }
        std::string list;
        for (const TProcInput* in : chosen) {
            if (!list.empty()) list += ", ";
            list += ":" + in->Name;
        }
        auto st = NewStatement(Tr);
        st->SetSQLText("execute procedure " + procIdent + " " + list);
        try {
            st->Prepare();
        } catch (...) {
            std::lock_guard<std::mutex> lock(ProcParams().lock);
            ProcParams().entries.erase(key);
            throw;
        }
        for (size_t i = 0; i < n; ++i) {
            const Variant& v = *values[i];
            TIBXSQLVAR& p = st->Params()[static_cast<int>(i)];
            if (v.IsClear()) {
                p.SetIsNull(true);
            } else if (chosen[i]->FieldType == 261 && chosen[i]->SubType != 1) {
                TMemoryStream bytes(v.AsString());
                p.LoadFromStream(bytes);
            } else {
                p.SetAsVariant(v);
            }
        }
        st->ExecQuery();
        int cols = st->FieldCount();
        if (cols > 0) {
            std::vector<Variant> out;
            out.reserve(static_cast<size_t>(cols));
            for (int c = 0; c < cols; ++c) {
                TIBXSQLVAR& f = st->Fields(c);
                if (f.IsNull())
                    out.push_back(Variant::Null());
                else if (f.SQLType() == SQL_BLOB)
                    out.emplace_back(f.GetAsString());
                else
                    out.push_back(f.GetAsVariant());
            }
            Outputs = Variant::ArrayOf(out);
        }
        st->Close();
    } catch (...) {
        try {
            endTransaction();
        } catch (...) {}
        throw;
    }
    endTransaction();
}

void ExecProc(TIBTransaction* Tr, const std::string& Proc, const Variant& Inputs, bool CommitRetaining) {
    Variant outputs;
    ExecProc(Tr, Proc, Inputs, CommitRetaining, outputs);
}

namespace {

TDateTime ServerTimestamp(TIBTransaction* Tr, const char* sql) {
    if (Tr == nullptr) return 0;
    auto st = NewStatement(Tr);
    TStartedTransaction started(Tr);
    TDateTime result = 0;
    try {
        st->SetSQLText(sql);
        st->ExecQuery();
        result = st->Fields(0).GetAsDateTime();
        st->Close();
    } catch (...) {
        started.CommitIfStartedNoThrow();
        throw;
    }
    started.CommitIfStarted();
    return result;
}

}  // namespace

TDateTime GetServerDate(TIBTransaction* Tr) {
    return ServerTimestamp(Tr, "select cast('today' as timestamp) from rdb$database");
}

TDateTime GetServerNow(TIBTransaction* Tr) {
    return ServerTimestamp(Tr, "select cast('now' as timestamp) from rdb$database");
}

void LogEvento(TTraceLevel Level, const std::string& ObjType, const std::string& Key, const std::string& Name,
               const std::string& Extra, const std::string& Msg, const std::string& Detail, TIBTransaction* Tr,
               bool Flag) {
    std::string keys = AppendItem(AppendItem(Key, Name, ";", 0), Extra, ";", 0);
    Trace(Level, "[" + keys + "]: " + Msg);
    if (!Detail.empty()) Trace(Level, Detail);
    uint16_t cp = ConnectionCodePage(Tr);
    auto text = [&](const std::string& s, size_t cut) {
        return s.empty() ? Variant::Null() : Variant(CutToColumn(s, cut, cp));
    };
    Variant inputs = Variant::ArrayOf({
        Variant(CutToColumn(EventLevelName(Level), 10, cp)),
        text(ObjType, 20),
        text(Key, 60),
        text(Name, 60),
        text(Extra, 60),
        text(Msg, 255),
        Detail.empty() ? Variant::Null() : Variant(Detail),
        Variant(std::string(Flag ? "S" : "N")),
    });
    ExecProc(Tr, "Z_LOG_MSG", inputs, false);
}

void RegistraDepuracion(const std::string& Objeto, const std::string& Texto, TIBTransaction* Tr) {
    if (Tr == nullptr) return;
    auto q = NewStatement(Tr);
    q->SetSQLText("execute procedure Z_REGISTRA_DEPURACION (:objeto, :texto) ");
    TStartedTransaction started(Tr);
    try {
        q->Prepare();
        uint16_t cp = ConnectionCodePage(Tr);
        q->ParamByName("objeto").SetAsString(CutToColumn(Objeto, 60, cp));
        q->ParamByName("texto").SetAsString(CutToColumn(Texto, 255, cp));
        q->ExecQuery();
        started.CommitIfStarted();
    } catch (...) {
        started.RollbackIfStarted();
        throw;
    }
}

int64_t GetGeneratorValue(TIBTransaction* Tr, const std::string& GeneratorName) {
    if (Tr == nullptr) throw Exception("No se puede leer la secuencia " + GeneratorName + ".");
    auto q = NewStatement(Tr);
    TStartedTransaction started(Tr);
    try {
        q->SetSQLText("select GEN_ID(" + QuoteIdent(GeneratorName, false) + ",1) as SECUENCIA from rdb$database ");
        q->ExecQuery();
        if (q->Eof()) throw Exception("No se puede leer la secuencia " + GeneratorName + ".");
        int64_t value = q->FieldByName("SECUENCIA").GetAsInt64();
        q->Close();
        started.CommitIfStarted();
        return value;
    } catch (...) {
        started.RollbackIfStarted();
        throw;
    }
}

// ===========================================================================
// Database information items (what the component set's database-information
// object reports)
// ===========================================================================

namespace {

// The reply of isc_database_info for the items.
std::string DatabaseInfoReply(TIBDatabase* db, const std::string& items) {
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

TServerKindCache& ServerKinds() {
    static TServerKindCache c;
    return c;
}

TServerVersionInfo ServerKindFor(const std::string& connName, const std::string& User, const std::string& Password) {
    std::string server, service, folder, fileName, path;
    bool local = SplitDBName(connName, server, service, folder, fileName, path);
    std::string key = local ? std::string("<local>") : server + "/" + service;
    {
        std::lock_guard<std::mutex> lock(ServerKinds().lock);
        auto it = ServerKinds().entries.find(key);
        if (it != ServerKinds().entries.end()) return it->second;
    }
    TServerVersionInfo info;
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
        std::lock_guard<std::mutex> lock(ServerKinds().lock);
        ServerKinds().entries.clear();
    }
    std::lock_guard<std::mutex> lock(SetConexionKnown().lock);
    SetConexionKnown().entries.clear();
}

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
    if (ServerTakesCharsetWin1252(type, major, minor)) params.Add("lc_ctype=WIN1252");
}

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

void FreeDBComponent(TIBDatabase*& DB) {
    if (DB == nullptr) return;
    try {
        if (DB->Connected()) DB->Close();
    } catch (...) {
        try {
            DB->ForceClose();
        } catch (...) {}
    }
    delete DB;
    DB = nullptr;
}

void FreeDBComponent(TIBTransaction*& Tr) {
    if (Tr == nullptr) return;
    try {
        if (Tr->InTransaction()) Tr->Rollback();
    } catch (...) {}
    delete Tr;
    Tr = nullptr;
}

void FreeDBComponent(TIBSQL*& Sql) {
    if (Sql == nullptr) return;
    if (auto* pooled = dynamic_cast<TOrvSql*>(Sql); pooled != nullptr && pooled->OrvDB() != nullptr)
        pooled->OrvDB()->UnregisterSql(Sql);
    try {
        if (Sql->SQLType() == SQLSelect && Sql->Open()) Sql->Close();
    } catch (...) {}
    delete Sql;
    Sql = nullptr;
}

namespace {

// What one set-up call made itself, so that a failure frees exactly that.
struct TMadeHere {
    bool db = false;
    bool tr = false;
    bool connected = false;
};

void FreeMadeHere(TIBDatabase*& DB, TIBTransaction*& Tr, const TMadeHere& made) noexcept {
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
        if (DB == nullptr) {
            std::string connName = ConnectionName(DBName);
            TServerVersionInfo info = ServerKindFor(connName, User, Password);
            DB = new TIBDatabase();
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
        if (Tr == nullptr) {
            Tr = new TIBTransaction();
            made.tr = true;
            BuildTransactionParams(Tr->Params(), ReadWrite, Concurrency);
            Tr->SetDefaultDatabase(DB);
        }
        if (made.db) DB->SetDefaultTransaction(Tr);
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
    if (!known) {
        exists = ProcedureExists(DB, "Z_SET_CONEXION");
        std::lock_guard<std::mutex> lock(SetConexionKnown().lock);
        SetConexionKnown().entries[key] = exists;
    }
    if (!exists) return;
    Variant inputs = Variant::ArrayOf(
        {Variant(AppName), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null()});
    ExecProc(DB->InternalTransaction(), "Z_SET_CONEXION", inputs, true);
}

// Frees (rolling back) a transaction made by the routine on every path.
struct TFreeOnExit {
    explicit TFreeOnExit(TIBTransaction*& tr) : tr_(tr) {}
    ~TFreeOnExit() { FreeDBComponent(tr_); }
    TIBTransaction*& tr_;
};

// A connection with a started transaction of its own for the information
// routines; both are freed with the object.
class TOwnConnection {
public:
    TOwnConnection(const std::string& DBName, const std::string& User, const std::string& Role,
                   const std::string& Password, bool ReadWrite, bool Start) {
        TMadeHere made;
        SetUpConnection(DBName, User, Role, Password, db_, tr_, Start, ReadWrite, false, made);
    }
    ~TOwnConnection() {
        FreeDBComponent(tr_);
        FreeDBComponent(db_);
    }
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
    TIBTransaction* tr = Database->DefaultTransaction();
    TMadeHere made;
    TIBDatabase* db = Database;
    bool wasActive = SetUpConnection("", "", "", "", db, tr, true, true, false, made);
    bool result = false;
    try {
        TIBSQL q;
        q.SetDatabase(db);
        q.SetTransaction(tr);
        q.SetSQLText("select 1 as EXISTE from RDB$PROCEDURES where RDB$PROCEDURE_NAME = :procedureName ");
        q.Prepare();
        q.ParamByName("procedureName").SetAsString(QuoteIdent(ProcName, false));
        q.ExecQuery();
        result = !q.Eof();
        q.Close();
    } catch (...) {
        if (!wasActive && tr->InTransaction()) {
            try {
                tr->Rollback();
            } catch (...) {}
        }
        if (made.tr) FreeDBComponent(tr);
        throw;
    }
    if (!wasActive && tr->InTransaction()) tr->Rollback();
    if (made.tr) FreeDBComponent(tr);
    return result;
}

int32_t GetConnectedUsers(TIBDatabase* Database, TStringList* Users) {
    int32_t result = -1;
    Trace(tlInfo, "Read connected users...");
    if (Users == nullptr) throw Exception("GetConnectedUsers: userList not assigned");
    Users->Clear();
    try {
        TIBTransaction* tr = nullptr;
        TMadeHere made;
        TIBDatabase* db = Database;
        SetUpConnection("", "", "", "", db, tr, true, true, false, made);
        TFreeOnExit freeTr(tr);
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
            for (const std::string& name : DatabaseInfoUserNames(db)) Users->Add(name + "=");
        } else {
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
        tr->Commit();
        result = Users->Count();
        TStringList shown;
        shown.AddStrings(*Users);
        Trace(tlInfo, "  users connected: " + shown.CommaText());
    } catch (const std::exception& e) { Trace(tlError, "Could not read connected users: " + ExceptionMessage(e)); }
    return result;
}

bool ReadDBSize(TIBDatabase* Database, int32_t& PageSize, int32_t& Pages) {
    bool result = false;
    Trace(tlInfo, "Read database size...");
    try {
        TIBTransaction* tr = nullptr;
        TMadeHere made;
        TIBDatabase* db = Database;
        SetUpConnection("", "", "", "", db, tr, true, true, false, made);
        TFreeOnExit freeTr(tr);
        TIBSQL q;
        q.SetDatabase(db);
        q.SetTransaction(tr);
        q.SetSQLText("select RDB$RELATION_NAME from RDB$RELATIONS where RDB$RELATION_NAME in ('MON$DATABASE') ");
        q.ExecQuery();
        bool hasMon = !q.Eof();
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
        tr->Commit();
        Trace(tlInfo, "PageSize: " + IntToStr(PageSize) + " / Pages: " + IntToStr(Pages));
    } catch (const std::exception& e) {
        Trace(tlError, "Could not read database size: " + ExceptionMessage(e));
        result = false;
    }
    return result;
}

bool GetForcedWrites(TIBTransaction* Tr) {
    Trace(tlInfo, "Leer FORCED_WRITES para la base de datos...");
    if (Tr == nullptr || Tr->DefaultDatabase() == nullptr)
        throw Exception("Transacción no asigndada o no tiene base de datos asignada.");
    if (!Tr->DefaultDatabase()->Connected()) throw Exception("Base de datos cerrada.");
    auto q = NewStatement(Tr);
    TStartedTransaction started(Tr);
    bool result = false;
    try {
        q->SetSQLText("select MON$FORCED_WRITES from MON$DATABASE ");
        q->ExecQuery();
        if (q->Eof() || q->Fields(0).IsNull()) {
            q->Close();
            throw Exception("No se puede leer el modo 'forced-writes'.");
        }
        result = q->Fields(0).GetAsLong() != 0;
        q->Close();
    } catch (...) {
        started.CommitIfStartedNoThrow();
        throw;
    }
    started.CommitIfStarted();
    return result;
}

void DesconectarConexion(const std::string& DBName, const std::string& User, const std::string& Role,
                         const std::string& Password, int64_t AttachmentID) {
    if (AttachmentID == -1) return;
    TOwnConnection con(DBName, User, Role, Password, true, true);
    Trace(tlWarning, "Desconectar la conexión nro. " + IntToStr(AttachmentID) + " a la base de datos " + DBName + ".");
    TIBSQL q;
    q.SetDatabase(con.DB());
    q.SetTransaction(con.Tr());
    q.SetSQLText("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = " + IntToStr(AttachmentID));
    q.ExecQuery();
    con.Tr()->Commit();
}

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
                TOwnConnection probe(UsersDB, User, "", Password, false, false);
            } catch (const std::exception&) { UsersDB.clear(); }
        }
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
    bool queryMade = false;
    try {
        if (Query == nullptr) {
            Query = new TIBQuery();
            queryMade = true;
        }
        if (Query->Database() == nullptr || Query->Transaction() == nullptr) {
            Query->SetDatabase(DB);
            Query->SetTransaction(Tr);
        }
        if (made.connected && !AppName.empty()) RegisterApplication(DB, AppName);
    } catch (...) {
        if (queryMade) {
            delete Query;
            Query = nullptr;
        }
        FreeMadeHere(DB, Tr, made);
        throw;
    }
    return result;
}

void FreeDBComponent(TIBQuery*& Query) {
    if (Query == nullptr) return;
    // A pooled query is handed back to its pool, which refuses its default one.
    if (auto* pooled = dynamic_cast<TOrvQuery*>(Query); pooled != nullptr && pooled->OrvDB() != nullptr)
        pooled->OrvDB()->UnregisterQuery(Query);
    try {
        if (Query->Active()) Query->Close();
    } catch (...) {}
    delete Query;
    Query = nullptr;
}

// ===========================================================================
// Query preparation with date macros and positional parameters
// ===========================================================================

namespace {

bool IsIdentChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Replaces every occurrence of a macro. A bare ":_FE" is replaced only where
// it stands alone: not where it begins a ":_FE(" macro or a longer name.
std::string ReplaceMacro(const std::string& sql, const std::string& macro, const std::string& name, bool bare) {
    std::string out;
    size_t p = 0;
    for (;;) {
        size_t q = sql.find(macro, p);
        if (q == std::string::npos) break;
        size_t after = q + macro.size();
        bool alone = !bare || after >= sql.size() || (sql[after] != '(' && !IsIdentChar(sql[after]));
        out.append(sql, p, q - p);
        out += alone ? name : macro;
        p = after;
    }
    out.append(sql, p, std::string::npos);
    return out;
}

}  // namespace

void PrepareQuery(TIBQuery* Query, const std::string& SQL, const std::vector<Variant>& Values,
                  const TStringList* NamedParams, bool SkipCheck, TDateTime RefDate) {
    const std::string queryName = Query->Name();
    Trace(tlTrace, "PrepareQuery " + queryName + ": " + SQL);
    Trace(tlTrace, SQL);
    if (RefDate == 0) RefDate = Now();

    std::string sql = SQL;
    TStringList macros, dateParams;
    int c = 0;
    size_t from = 0;
    for (;;) {
        TStringList args;
        int cmdPos = 0, endPos = 0;
        std::string rest = sql.substr(from);
        if (!ExtractCommandArgs(":_FE", rest, args, cmdPos, endPos)) break;
        size_t start = from + static_cast<size_t>(cmdPos) - 1;
        size_t end = from + static_cast<size_t>(endPos) - 1;
        std::string macro = sql.substr(start, end - start);
        bool bare = macro == ":_FE";
        if (bare && end < sql.size() && IsIdentChar(sql[end])) {
            // ":_FE" as the start of another name is no macro.
            from = end;
            continue;
        }
        std::string name = ":$FE" + IntToStr(c);
        std::string expression = args.Count() == 0 ? std::string("FE") : "FE(" + args[0] + ")";
        sql = ReplaceMacro(sql, macro, name, bare);
        macros.Add(macro.substr(1));
        dateParams.Add("$FE" + IntToStr(c) + "=" + expression);
        ++c;
        from = start;
    }

    TStringList lines;
    lines.SetText(sql);
    Trace(tlTrace, "...sql cambiado:");
    Trace(tlTrace, sql);
    Trace(tlTrace, "Lineas:");
    for (const auto& item : lines) Trace(tlTrace, item.Str);
    Trace(tlTrace, "sl.Text:" + lines.Text());
    Trace(tlTrace, "Lineas:");
    TStringList scratch;
    scratch.SetText(sql);
    Trace(tlTrace, "q2.SQL.Text:" + scratch.Text());

    Query->SQL().Clear();
    Query->SQL().SetText(sql);
    Trace(tlTrace, std::string("q.SQL.Text:") + Query->ClassName());
    Trace(tlTrace, Query->SQL().Text());
    Trace(tlTrace, "Lineas:");
    for (const auto& item : Query->SQL()) Trace(tlTrace, item.Str);

    Query->Prepare();
    TIBXSQLDA& params = Query->Params();
    for (int i = 0; i < params.Count(); ++i) params[i].Clear();

    for (int k = 0; k < dateParams.Count(); ++k) {
        TDateTime date = 0;
        ParseFecha(dateParams.ValueFromIndex(k), date, "FE", RefDate);
        Trace(tlTrace, "Setting parameter " + macros[k] + " to " + FormatDateTime("yyyy-mm-dd hh:nn:ss", date));
        if (TIBXSQLVAR* p = params.GetXSQLVARByName("$FE" + IntToStr(k))) p->SetAsDateTime(date);
    }
    for (size_t i = 0; i < Values.size(); ++i)
        if (TIBXSQLVAR* p = params.GetXSQLVARByName("_" + IntToStr(static_cast<int64_t>(i))))
            p->SetAsVariant(Values[i]);
    if (NamedParams != nullptr) {
        for (int k = 0; k < NamedParams->Count(); ++k) {
            std::string name = NamedParams->Names(k);
            if (name.empty()) continue;
            if (TIBXSQLVAR* p = params.GetXSQLVARByName(name))
                p->SetAsString(ValueOfPair((*NamedParams)[k], TOrvCharSet{}));
        }
    }
    if (!SkipCheck) {
        for (int i = 0; i < params.Count(); ++i) {
            const std::string& name = params[i].Name();
            if (StartsStr("$FE", name)) continue;
            if (NamedParams != nullptr && NamedParams->IndexOfName(name) >= 0) continue;
            if (name.size() > 1 && name[0] == '_') {
                int32_t k;
                if (TryStrToInt(name.substr(1), k) && k >= 0 && static_cast<size_t>(k) < Values.size()) continue;
            }
            throw Exception("No hay valor para el parametro '" + name + "' en el sql '" + sql + "'");
        }
    }
    Trace(tlTrace, "...PrepareQuery " + queryName);
}

// ===========================================================================
// Process-wide state of the SELECT analysis
// ===========================================================================

namespace {

struct TSelectAnalysisState {
    std::recursive_mutex lock;
    std::unique_ptr<TObject> lexer;
    std::unique_ptr<TObject> parser;
    std::string applicationCode = "_NA_";
};

TSelectAnalysisState& SelectAnalysis() {
    static TSelectAnalysisState s;
    return s;
}

}  // namespace

std::recursive_mutex& SelectAnalysisLock() { return SelectAnalysis().lock; }

void SetSelectAnalysisObjects(TObject* Lexer, TObject* Parser) {
    TSelectAnalysisState& s = SelectAnalysis();
    if (s.lexer.get() != Lexer) s.lexer.reset(Lexer);
    if (s.parser.get() != Parser) s.parser.reset(Parser);
}

TObject* SelectAnalysisLexer() { return SelectAnalysis().lexer.get(); }
TObject* SelectAnalysisParser() { return SelectAnalysis().parser.get(); }
std::string& CachedApplicationCode() { return SelectAnalysis().applicationCode; }
