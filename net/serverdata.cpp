/*
 * Turns server descriptors into URLs and back, keeps their single connection, and stores, fetches
 * or checks files over HTTP(S), FTP(S) and shared or local folders. Esquema picks the branch
 * everywhere: SetConnected builds the matching connection object, and PutFile and
 * GetFileFromServerInt run their own switch on it. Both file routines note the target folder in
 * TmpFolder before they connect, and the FTP and folder branches put the connection state back at
 * the end. Folder, file and search text travel as the CARPETA, FICHERO and BUSQUEDA parameters,
 * which UrlToServerData writes and ServerDataToUrl reads. Socket hooks capture the descriptor, so
 * they are taken off before it goes away.
 */
#include "net/serverdata.h"

#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/scopeexit.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/connections.h"
#include "net/mailclients.h"
#include "net/orveloauth2.h"
#include "net/orvinet.h"

// LogSocketStatus indexes this table with the numeric value of the reason, so the order must
// follow the enumeration; the size 14 is repeated in the range check there and both must change
// together.
const char* const HookSocketReasonNames[14] = {
    "ResolvingBegin", "ResolvingEnd", "SocketCreate", "SocketClose", "Bind",       "Connect", "CanRead",
    "CanWrite",       "Listen",       "Accept",       "ReadCount",   "WriteCount", "Wait",    "Error"};

namespace {

// The position of a text is the numeric value of its TServerProtocol, in both directions. Entries
// are upper case because SetProtStr folds its input with UpperCase before searching.
const char* const ProtocolTexts[3] = {"", "TCP", "UDP"};
// Same scheme as the protocol table, but in lower case to match the folding in SetEsquemaStr.
// Adding a scheme means adding it at the same position as in TServerScheme, or the casts give the
// wrong one.
const char* const SchemeTexts[7] = {"", "http", "https", "ftp", "ftps", "sftp", "file"};

// The scheme's default port; empty for the schemes without one.
std::string DefaultPort(TServerScheme scheme) {
    // UrlToServerData fills in this port when a URL names none, and ServerDataToUrl leaves it out
    // again when it matches, so a change here affects both directions. 990 is the port of implicit
    // TLS, not that of plain FTP upgraded later.
    switch (scheme) {
        case qvxHTTP:
            return "80";
        case qvxHTTPS:
            return "443";
        case qvxFTP:
            return "21";
        case qvxFTPS:
            return "990";
        default:
            return "";
    }
}

// The position of an already case-folded text in a name table, or the
// error naming the unknown value.
template <size_t N>
int TextIndex(const char* const (&texts)[N], const std::string& text, const std::string& what) {
    // The comparison is exact, so callers fold the case first. Empty text matches entry 0 and is
    // therefore a valid value, not an error: "tcp" folded to "TCP" gives 1, "" gives 0, and "ICMP"
    // raises.
    for (size_t i = 0; i < N; ++i)
        if (text == texts[i]) return static_cast<int>(i);
    throw Exception(what + " '" + text + "' no está implementado.");
}

template <size_t N>
std::string IndexText(const char* const (&texts)[N], int n, const std::string& routine) {
    // The enumeration arrives as a plain int and could hold a value outside the table, so it is
    // checked before it is used as an index. For the seven schemes, 0 to 6 pass and 7 raises.
    if (n < 0 || n >= static_cast<int>(N))
        throw Exception("TServerData." + routine + " error interno: índice fuera de rango (" + IntToStr(n) + ").");
    return texts[n];
}

// An empty folder stays where the login left it.
void ChangeFtpFolder(TFTPSend* ftp, const std::string& folder, const std::string& serverNames) {
    if (folder.empty()) return;
    Trace(tlTrace, "Cambiar a la carpeta " + folder);
    // The server's full reply goes to the trace only; the exception carries just the folder and
    // the server names.
    if (!ftp->ChangeWorkingDir(folder)) {
        Trace(tlWarning, "No se puede cambiar a la carpeta " + folder + ":\r\n" + ftp->FullResult());
        throw Exception("No se puede cambiar a la carpeta " + folder + " del servidor ftp " + serverNames);
    }
}

// Taken by value because GetToken consumes the text it splits. With "a;b" the result is "a"; the
// later items of a server or port list are not looked at.
std::string FirstItem(std::string text) {
    std::string token;
    GetToken(text, token, TOrvCharSet{';'});
    return token;
}

}  // namespace

// Clear gives the scalar fields their starting values, so a new field with a neutral value belongs
// there and is then covered for both construction and reuse.
TServerData::TServerData() { Clear(); }

// Delegating first means every field is already reset when the body runs, and that the destructor
// runs if the body throws. The parameters go through SetParams rather than a plain assignment so
// that the split list is filled too.
TServerData::TServerData(std::string codigo, std::string serverNames, std::string serverPorts,
                         TServerProtocol protocolo, std::string userName, std::string passwd, const std::string& params,
                         std::string servicio, TServerScheme esquema, std::string carpetaMntLinux)
    : TServerData() {
    Codigo = std::move(codigo);
    ServerNames = std::move(serverNames);
    ServerPorts = std::move(serverPorts);
    Protocolo = protocolo;
    UserName = std::move(userName);
    Passwd = std::move(passwd);
    SetParams(params);
    Servicio = std::move(servicio);
    Esquema = esquema;
    CarpetaMntLinux = std::move(carpetaMntLinux);
}

TServerData::~TServerData() {
    // An exception leaving a destructor ends the program, and SetConnected(false) can throw from
    // the FTP logout, so it is caught here.
    try {
        SetConnected(false);
    } catch (...) {
        // A failed logout while the descriptor goes away loses nothing: the
        // connection is closed either way.
        connection_.reset();
    }
    // Needed even after a clean disconnect: SetConnected returns at once when connection_ is null,
    // yet a socket handed to SetSocketHooks from elsewhere may still hold callbacks that point to
    // this object.
    SetSocketHooks(nullptr);
}

// The descriptor takes ownership; a client set earlier is destroyed here, so pointers to it must
// not be kept across this call.
void TServerData::SetOAuth2(std::unique_ptr<TVOAuth2> client) { oauth2_ = std::move(client); }

void TServerData::Clear() {
    // Disconnecting comes first, while the fields still describe the open connection. If the
    // logout throws, the remaining lines do not run and the descriptor keeps its data.
    SetConnected(false);
    Codigo.clear();
    ServerNames.clear();
    ServerPorts.clear();
    UserName.clear();
    Passwd.clear();
    params_.clear();
    Servicio.clear();
    CarpetaMntLinux.clear();
    TmpFolder.clear();
    Protocolo = qvpNone;
    Esquema = qvxNone;
    paramArr_.Clear();
    // The OAuth 2.0 client goes as well, and with it its Modified flag; together with cambiado_
    // below this makes GetCambiado return false after a Clear.
    oauth2_.reset();
    AutNecesario = false;
    cambiado_ = false;
}

void TServerData::SetParams(const std::string& text) {
    // params_ and paramArr_ hold the same data in two forms and must change together. Identical
    // text leaves both alone; otherwise the list is emptied before it is refilled, or old items
    // would remain next to the new ones. "A=1;B=2" becomes the two items "A=1" and "B=2".
    if (text == params_) return;
    params_ = text;
    paramArr_.Clear();
    std::string rest = text, item;
    while (GetToken(rest, item, TOrvCharSet{';'})) paramArr_.Add(item);
}

void TServerData::SetProtStr(const std::string& text) {
    Protocolo = static_cast<TServerProtocol>(TextIndex(ProtocolTexts, UpperCase(text), "El protocolo"));
}

std::string TServerData::GetProtoStr() const {
    return IndexText(ProtocolTexts, static_cast<int>(Protocolo), "GetProtoStr");
}

void TServerData::SetEsquemaStr(const std::string& text) {
    Esquema = static_cast<TServerScheme>(TextIndex(SchemeTexts, LowerCase(text), "El esquema"));
}

std::string TServerData::GetEsquemaStr() const {
    return IndexText(SchemeTexts, static_cast<int>(Esquema), "GetEsquemaStr");
}

// Two sources count as a change: the descriptor's own flag and a token altered inside the OAuth
// 2.0 client. Without a client only the first is asked.
bool TServerData::GetCambiado() const { return cambiado_ || (oauth2_ && oauth2_->Modified); }

THookSocketStatus TServerData::GetOnSocketStatus() {
    // A handler set by the caller wins over the built-in logger. Without one, the logger is
    // attached only at the most detailed trace level; otherwise the empty function returned leaves
    // the socket without a status callback.
    if (OnSocketStatus) return OnSocketStatus;
    if (SetTraceLevel(tlIgnore) == tlAll)
        return [this](TObject* s, THookSocketReason r, const std::string& v) { LogSocketStatus(s, r, v); };
    return nullptr;
}

// Follows the same choice as GetOnSocketStatus, for the raw data. The logger captures this, so the
// function must not outlive the descriptor.
THookMonitor TServerData::GetOnSocketMonitor() {
    if (OnSocketMonitor) return OnSocketMonitor;
    if (SetTraceLevel(tlIgnore) == tlAll)
        return [this](TObject* s, bool w, const void* b, int n) { LogSocketData(s, w, b, n); };
    return nullptr;
}

void TServerData::SetSocketHooks(TBlockSocket* socket) {
    // Hooking the same socket again does nothing, so a handler or trace level changed later does
    // not reach it until the hooks are removed with a null socket and set again.
    if (socket == hookedSocket_) return;
    // At most one socket is hooked at a time: the old one loses its three callbacks before the new
    // one is taken, otherwise it would go on calling into this descriptor.
    if (hookedSocket_) {
        hookedSocket_->OnStatus = nullptr;
        hookedSocket_->OnMonitor = nullptr;
        hookedSocket_->OnRelease = nullptr;
        hookedSocket_ = nullptr;
    }
    if (!socket) return;
    hookedSocket_ = socket;
    // The client may go before the descriptor: the descriptor then forgets it.
    socket->OnRelease = [this](TBlockSocket* s) {
        // The check keeps the release of a socket that is no longer the hooked one from clearing
        // the pointer to its successor.
        if (hookedSocket_ == s) hookedSocket_ = nullptr;
    };
    socket->OnStatus = GetOnSocketStatus();
    socket->OnMonitor = GetOnSocketMonitor();
}

void TServerData::LogSocketStatus(TObject*, THookSocketReason reason, const std::string& value) {
    int r = static_cast<int>(reason);
    // A reason outside 0 to 13 is logged as "?" instead of reading past the table.
    const char* name = (r >= 0 && r < 14) ? HookSocketReasonNames[r] : "?";
    Trace(tlAll, std::string("##### ") + name + ": " + value + " #####");
}

void TServerData::LogSocketData(TObject*, bool writing, const void* buffer, int len) {
    // A write reported without a buffer still leaves a line with its byte count, while a read
    // without one is dropped below.
    if (writing && !buffer) {
        Trace(tlAll, ">> " + IntToStr(len) + " bytes");
        return;
    }
    if (!buffer) return;
    // At most 128 bytes are shown: 300 bytes give the first 128 followed by "...", and exactly 128
    // give no dots. The explicit length matters because the buffer need not end in NUL.
    int n = len < 128 ? len : 128;
    std::string text = StringToASCII(std::string_view(static_cast<const char*>(buffer), n), "?", true, false, false);
    if (len > 128) text += "...";
    Trace(tlAll, (writing ? ">> " : "<< ") + text);
}

// ---------------------------------------------------------------------------
// URL form
// ---------------------------------------------------------------------------

std::string MaskUrlPassword(const std::string& url) {
    // Used for every URL that goes to the trace or into an error text. The user part
    // "ana:clave@srv" comes out as "ana:***@srv".
    size_t sep = url.find("://");
    if (sep == std::string::npos) return url;
    size_t start = sep + 3;
    size_t at = url.find('@', start);
    if (at == std::string::npos) return url;
    // A colon counts as the start of a password only when it lies before the "@". In
    // "ana@srv:2121" it introduces the port, so the text is returned unchanged.
    size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::unique_ptr<TServerData> UrlToServerData(const std::string& text) {
    Trace(tlTrace, "UrlToServerData(" + MaskUrlPassword(text) + ")...");
    try {
        auto sd = std::make_unique<TServerData>();
        std::string r = text;
        std::string path;
        char d = '/';
        bool hasPath = false;
        // Going through SetParams keeps the split list in step with each added item; appending to
        // the text alone would leave Param without the new value.
        auto append = [&](const std::string& item) { sd->SetParams(AppendItem(sd->Params(), item, ";")); };
        std::string busqueda;
        size_t sep = r.find("://");
        if (sep != std::string::npos) {
            sd->Servicio = UpperCase(r.substr(0, sep));
            // An unknown scheme raises here and the handler at the end turns that into a null
            // result, so callers see one kind of failure for all unusable text.
            sd->SetEsquemaStr(sd->Servicio);
            // Set first as a fallback; a port written after the host replaces it further down.
            sd->ServerPorts = DefaultPort(sd->Esquema);
            r = r.substr(sep + 3);
            size_t at = r.find('@');
            if (at != std::string::npos) {
                std::string user = r.substr(0, at);
                r = r.substr(at + 1);
                // An "@" with nothing before it makes the whole text invalid, whereas text without
                // any "@" is accepted and leaves the user empty.
                if (user.empty()) return nullptr;
                size_t c = user.find(':');
                if (c != std::string::npos) {
                    sd->UserName = user.substr(0, c);
                    sd->Passwd = user.substr(c + 1);
                } else {
                    sd->UserName = user;
                }
            }
            // The search part is cut off before the first slash is looked for, so a slash inside
            // it cannot be taken for the start of the path.
            size_t q = r.find('?');
            if (q != std::string::npos) {
                append("BUSQUEDA=" + r.substr(q + 1));
                r = r.substr(0, q);
            }
            size_t slash = r.find('/');
            if (slash != std::string::npos) {
                sd->ServerNames = r.substr(0, slash);
                path = r.substr(slash + 1);
                hasPath = true;
            } else {
                sd->ServerNames = r;
            }
            // Done once the path is gone, so only a colon in the host part counts: "srv:2121"
            // gives the host "srv" and the port "2121".
            size_t c = sd->ServerNames.find(':');
            if (c != std::string::npos) {
                sd->ServerPorts = sd->ServerNames.substr(c + 1);
                sd->ServerNames = sd->ServerNames.substr(0, c);
            }
        } else if (r.rfind("\\\\", 0) == 0) {
            // A network path uses backslashes only; d tells the common path code below which
            // separator to split at.
            d = '\\';
            sd->Esquema = qvxFILE;
            r = r.substr(2);
            size_t bs = r.find('\\');
            if (bs != std::string::npos) {
                sd->ServerNames = r.substr(0, bs);
                path = r.substr(bs + 1);
            } else {
                sd->ServerNames = r;
            }
            hasPath = true;
        } else if (r.find(":\\") == 1) {
            d = '\\';
            sd->Esquema = qvxFILE;
            // A drive path keeps its drive letter in the folder: "C:\docs\a.txt" ends as
            // CARPETA=C:\docs and FICHERO=a.txt, with no host.
            path = r;
            hasPath = true;
        } else if (!r.empty() && (r[0] == '/' || r[0] == '\\')) {
            d = r[0];
            sd->Esquema = qvxFILE;
            path = r;
            hasPath = true;
        }
        if (hasPath) {
            size_t lastD = path.rfind(d);
            size_t lastDot = path.rfind('.');
            // Positions are counted from 1 so that 0 can mean not found. The last part is a file
            // name only if its dot comes after the last separator. In "docs/a.txt" they are 5 and
            // 7, giving FICHERO=a.txt and CARPETA=docs; in "docs.old/readme" they are 9 and 5, so
            // the whole path is the folder.
            long posD = lastD == std::string::npos ? 0 : static_cast<long>(lastD) + 1;
            long posDot = lastDot == std::string::npos ? 0 : static_cast<long>(lastDot) + 1;
            if (posDot > posD) {
                append("FICHERO=" + path.substr(static_cast<size_t>(posD)));
                path = lastD == std::string::npos ? std::string() : path.substr(0, lastD);
            }
            if (!path.empty()) append("CARPETA=" + path);
        }
        Trace(tlTrace, "Dominio/IP: " + sd->ServerNames);
        Trace(tlTrace, "Puertos:    " + sd->ServerPorts);
        Trace(tlTrace, "Servicio:   " + sd->Servicio);
        Trace(tlTrace, "Esquema:    " + sd->GetEsquemaStr());
        Trace(tlTrace, "Parametros: " + sd->Params());
        // Text that fits none of the four forms, or has an empty scheme, ends up here without a
        // scheme and gives null.
        if (sd->Esquema == qvxNone) return nullptr;
        return sd;
    } catch (const std::exception&) { return nullptr; }
}

std::string ServerDataToUrl(const TServerData& server, const std::string& fileName) {
    Trace(tlTrace, "ServerDataToUrl(" + server.Codigo + ", " + fileName + ")");
    std::string h = FirstItem(server.ServerNames);
    std::string n = FirstItem(server.ServerPorts);
    // A default port is left out of the URL: "21" disappears for ftp, "2121" stays.
    if (!n.empty() && n == DefaultPort(server.Esquema) && server.Esquema != qvxNone) n.clear();
    std::string scheme = server.GetEsquemaStr();
    std::string url;
    // The separator is a backslash unless there is both a scheme and a host. "local" goes with it
    // and decides whether user, port and search text may appear at all.
    char s = '\\';
    bool local = true;
    if (!scheme.empty()) {
        url = scheme + ":";
        if (!h.empty()) {
            s = '/';
            local = false;
        }
    }
    // The opposite separator, which normalise replaces by s so that folders stored in either style
    // give a uniform URL.
    char o = s == '\\' ? '/' : '\\';
    if (!h.empty()) {
        url += s;
        url += s;
        // The password is written in clear because the result is used for connecting; anything
        // that logs it must pass it through MaskUrlPassword, as the trace at the end does.
        if (!local && !server.UserName.empty())
            url += server.Passwd.empty() ? server.UserName + "@" : server.UserName + ":" + server.Passwd + "@";
        url += h;
        if (!local && !n.empty()) url += ":" + n;
    }
    std::string busqueda = server.Param("BUSQUEDA");
    if (local && (!server.UserName.empty() || !n.empty() || !busqueda.empty()))
        Trace(tlWarning,
              "ServerDataToUrl " + server.Codigo + " - se suprime el nombre de usuario y/o el puerto y/o la búsqueda.");
    auto normalise = [&](std::string t) {
        if (t.empty()) return t;
        for (char& c : t)
            if (c == o) c = s;
        // One separator is removed at each end, since the joins below add their own: "/docs/2024/"
        // becomes "docs/2024". Text of a single separator is empty after the first step, hence the
        // second emptiness test.
        if (!t.empty() && t.front() == s) t.erase(0, 1);
        if (!t.empty() && t.back() == s) t.pop_back();
        return t;
    };
    std::string f = normalise(fileName);
    std::string c = normalise(server.Param("CARPETA"));
    if (!c.empty()) f = f.empty() ? c : c + s + f;
    if (!f.empty()) url += s + f;
    std::string fichero = server.Param("FICHERO");
    if (!fichero.empty()) url += s + fichero;
    // The question mark is added only when missing, since UrlToServerData stores the search text
    // without it: "a=1" and "?a=1" both end as "?a=1".
    if (!local && !busqueda.empty()) url += busqueda[0] == '?' ? busqueda : "?" + busqueda;
    Trace(tlTrace, "...ServerDataToUrl: " + MaskUrlPassword(url));
    return url;
}

std::string BareFileName(const std::string& fileName) {
    // Both separators count whatever the platform, so "a/b\c.txt" gives "c.txt". A name that ends
    // in a separator gives an empty string.
    size_t p = fileName.find_last_of("/\\");
    return p == std::string::npos ? fileName : fileName.substr(p + 1);
}

void CheckProtocolValue(const std::string& what, const std::string& value, bool secret) {
    // The length 3 is required: built from the literal alone, the set would stop at its NUL and
    // that character would not be searched for.
    if (value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) return;
    // For a secret the message names only the field, so the value does not reach a log through the
    // exception text.
    if (secret) throw Exception("Valor no permitido (contiene CR, LF o NUL) en " + what);
    throw Exception("Valor no permitido (contiene CR, LF o NUL) en " + what + ": " +
                    StringToASCII(value, "?", false, false, true));
}

// ---------------------------------------------------------------------------
// Connection and file operations
// ---------------------------------------------------------------------------

namespace {

// The connection object of a shared or local folder: nothing to hold open.
class TShareConnection : public TObject {
public:
    const char* ClassName() const noexcept override { return "TShareConnection"; }
};

// Leaves the descriptor disconnected again when it was so before. A failed
// QUIT is dropped: the file operation's own outcome matters more.
auto RestoreConnected(TServerData& sd, bool was) {
    // The caller must keep the returned object in a variable, created before SetConnected(true),
    // so that it acts on every way out of the block. A connection that was already open stays open
    // for the next operation. It refers to the descriptor, which must outlive it.
    return TScopeExit([&sd, was] {
        if (!was) sd.SetConnected(false);
    });
}

std::string FirstHost(const TServerData& sd) {
    std::string rest = sd.ServerNames, h;
    GetToken(rest, h, TOrvCharSet{';'});
    return h;
}

// The folder on this machine where a shared or local folder's files live.
std::string LocalFolder(const TServerData& sd, const std::string& folder) {
    // With a host, the files are reached below the mount point in CarpetaMntLinux and CARPETA is
    // not added here; without one, CARPETA itself is the base folder.
    if (!FirstHost(sd).empty()) return JoinFolders(sd.CarpetaMntLinux, folder, '/');
    return JoinFolders(sd.Param("CARPETA"), folder, '/');
}

std::string WithSlash(const std::string& path) {
    if (path.empty() || path.back() == '/') return path;
    return path + "/";
}

}  // namespace

void TServerData::SetConnected(bool value) {
    // Asking for the present state is a no-op, so an open connection is reused and a second
    // disconnect is harmless. It also means that a changed Esquema or TmpFolder has no effect on a
    // connection that is already open.
    if ((connection_ != nullptr) == value) return;
    if (value) {
        try {
            switch (Esquema) {
                case qvxHTTP:
                case qvxHTTPS: {
                    auto http = std::make_unique<THTTPSend>();
                    THTTPSend* c = http.get();
                    // The object is stored before it is set up, so the handler below can dispose
                    // of it if the set-up throws; the raw pointer stays valid because only the
                    // ownership moved.
                    connection_ = std::move(http);
                    SetupHTTP(this, c);
                    break;
                }
                case qvxFTP:
                case qvxFTPS: {
                    auto ftp = std::make_unique<TFTPSend>();
                    TFTPSend* c = ftp.get();
                    connection_ = std::move(ftp);
                    ConnectFTP(this, c);
                    break;
                }
                case qvxFILE:
                    // SetConnected judges the state by whether connection_ is null, so a folder
                    // needs an object too, even with nothing to hold.
                    connection_ = std::make_unique<TShareConnection>();
                    ConnectShare(this, TmpFolder);
                    break;
                // The other schemes create no object: the call returns without an error and the
                // descriptor stays disconnected.
                default:
                    break;
            }
        } catch (...) {
            // A failed set-up leaves the descriptor as if never connected: the callbacks go while
            // the socket can still exist, then the object, and the caller gets the original error.
            SetSocketHooks(nullptr);
            connection_.reset();
            throw;
        }
    } else {
        // Only an FTP connection has a session to end. If Logout throws, the two lines below are
        // skipped and the connection stays in place.
        if (auto* ftp = dynamic_cast<TFTPSend*>(connection_.get())) ftp->Logout();
        SetSocketHooks(nullptr);
        connection_.reset();
    }
}

bool TServerData::PutFile(TStream* stream, const std::string& fileName, const std::string& folder, bool overwrite) {
    Trace(tlTrace,
          "PutFile(" + fileName + "/" + (stream ? std::to_string(stream->Size()) : std::string("0")) + " bytes)...");
    bool result = false;
    if (stream) {
        std::string n = BareFileName(fileName);
        bool wasConnected = GetConnected();
        // Must precede SetConnected, which passes TmpFolder to ConnectShare for shared folders.
        TmpFolder = folder;
        // The whole stream is stored, wherever the caller had left its position.
        stream->SetPosition(0);
        switch (Esquema) {
            case qvxHTTP:
            case qvxHTTPS:
                throw Exception("No se puede guardar un fichero en un servidor HTTP(S).");
            case qvxFTP:
            case qvxFTPS: {
                Trace(tlInfo, "Subir documento al servidor ftp " + ServerNames);
                auto restore = RestoreConnected(*this, wasConnected);
                SetConnected(true);
                auto* ftp = dynamic_cast<TFTPSend*>(connection_.get());
                std::string d = JoinFolders(Param("CARPETA"), folder, '/');
                ChangeFtpFolder(ftp, d, ServerNames);
                Trace(tlTrace, "Subir el fichero " + n);
                // A size of 0 or more means that the file exists. Refusing to replace it is an
                // ordinary false result, unlike a failed upload, which raises.
                if (!overwrite && ftp->FileSize(n) >= 0) {
                    Trace(tlInfo, "El fichero " + n + " ya existe en el servidor ftp y no podemos sustituirlo.");
                    result = false;
                } else {
                    std::string data = stream->ReadRemaining();
                    if (!ftp->StoreFile(n, data)) {
                        Trace(tlWarning,
                              "No se puede subir el fichero " + n + " a la carpeta " + d + ":\r\n" + ftp->FullResult());
                        throw Exception("No se puede subir el fichero " + n + " al servidor ftp " + ServerNames +
                                        " en la carpeta " + d + ".");
                    }
                    result = true;
                }
                break;
            }
            case qvxFILE: {
                // The rule of the FTP server's names: no line breaks or NUL in a file's name.
                CheckProtocolValue("fichero", n);
                auto restore = RestoreConnected(*this, wasConnected);
                SetConnected(true);
                std::string h = FirstHost(*this);
                std::string local = WithSlash(LocalFolder(*this, folder));
                std::string target;
                if (!h.empty()) {
                    std::string path = SharePath(*this, folder);
                    Trace(tlInfo, "Subir documento " + n + " a la carpeta compartida " + path);
                    target = local + n;
                } else {
                    Trace(tlInfo, "Guardar documento " + n + " en la carpeta local " + LocalFolder(*this, folder));
                    target = local + n;
                }
                // The existence test comes before the stream is opened because fmCreate would
                // empty an existing file.
                if (overwrite || !FileExists(target)) {
                    try {
                        TFileStream out(target, fmCreate);
                        out.CopyFrom(*stream, 0);
                    } catch (const std::exception&) { throw Exception("No se puede escribir al documento " + target); }
                    result = true;
                } else {
                    Trace(tlInfo, "El fichero " + target + " ya existe y no lo podemos sustituir.");
                    result = false;
                }
                break;
            }
            default:
                result = false;
                break;
        }
    }
    Trace(tlTrace, result ? "...PutFile ok" : "...PutFile NO ok");
    return result;
}

bool TServerData::GetFileFromServerInt(std::unique_ptr<TStream>& out, const std::string& fileName,
                                       const std::string& folder, bool checkOnly) {
    Trace(tlInfo, checkOnly ? "GetFileFromServerInt: Comprobar existencia del fichero " + fileName + "..."
                            : "GetFileFromServerInt: Bajar el fichero " + fileName + "...");
    // The caller's stream is dropped at the start, so out is filled only after a successful
    // download; it stays null for a check and for an unsupported scheme.
    out.reset();
    TmpFolder = folder;
    bool wasConnected = GetConnected();
    try {
        switch (Esquema) {
            case qvxHTTP:
            case qvxHTTPS: {
                std::string u = ServerDataToUrl(*this, fileName);
                Trace(tlInfo, "Servidor http: " + MaskUrlPassword(u));
                TOrvInetParams p;
                p.URL = u;
                std::string verify = Param("VERIFICAR_CERT");
                // Only the first letter counts, in either case: "N", "no" and "NO" switch the
                // verification off, while an empty or other value leaves the default of
                // TOrvInetParams.
                if (!verify.empty() && UpperCase(verify.substr(0, 1)) == "N") p.VerifySSLCert = false;
                if (checkOnly) {
                    // HEAD asks for the headers without the body, so a check transfers no document
                    // and needs no response stream.
                    p.Method = "HEAD";
                    return GetInetResource(p);
                }
                auto body = std::make_unique<TMemoryStream>();
                // The request only borrows the stream; body keeps ownership until it is moved to
                // out, so a failed download frees it.
                p.ResponseStream = body.get();
                if (!GetInetResource(p)) throw Exception("No se puede bajar el documento desde " + MaskUrlPassword(u));
                // Writing the response leaves the position at its end; without this the caller
                // would read nothing.
                body->SetPosition(0);
                out = std::move(body);
                return true;
            }
            case qvxFTP:
            case qvxFTPS: {
                Trace(tlInfo, "Servidor ftp: " + ServerNames);
                auto restore = RestoreConnected(*this, wasConnected);
                SetConnected(true);
                auto* ftp = dynamic_cast<TFTPSend*>(connection_.get());
                std::string d = JoinFolders(Param("CARPETA"), folder, '/');
                ChangeFtpFolder(ftp, d, ServerNames);
                if (checkOnly) return ftp->FileSize(BareFileName(fileName)) >= 0;
                std::string data;
                if (!ftp->RetrieveFile(BareFileName(fileName), data)) {
                    Trace(tlWarning, "No se puede bajar el fichero " + fileName + " de la carpeta " + d + ":\r\n" +
                                         ftp->FullResult());
                    throw Exception("No se puede bajar el fichero " + fileName + " del servidor ftp " + ServerNames +
                                    " de la carpeta " + d + ".");
                }
                // The content is already in memory, so the stream remains usable after the guard
                // closes the connection on return.
                out = std::make_unique<TMemoryStream>(std::move(data));
                return true;
            }
            case qvxFILE: {
                auto restore = RestoreConnected(*this, wasConnected);
                SetConnected(true);
                std::string h = FirstHost(*this);
                std::string path = WithSlash(LocalFolder(*this, folder)) + BareFileName(fileName);
                if (!h.empty())
                    Trace(tlInfo, "Documento compartido: " + SharePath(*this, folder) + "\\" + BareFileName(fileName));
                else
                    Trace(tlInfo, "Documento local: " + path);
                if (checkOnly) return FileExists(path);
                try {
                    // Sharing without restrictions lets others open the file while the caller
                    // still holds this stream. Unlike the other two branches, the content is read
                    // from disk as the caller asks for it.
                    out = std::make_unique<TFileStream>(path, fmOpenRead | fmShareDenyNone);
                } catch (const std::exception&) { throw Exception("No se puede abrir el documento " + path); }
                return true;
            }
            default:
                return false;
        }
    } catch (...) {
        // No half-prepared stream is left with the caller when an error passes through.
        out.reset();
        throw;
    }
}
