/*
 * Turns a server descriptor into a logged-in protocol client by copying its credentials and TLS
 * switches into the client and calling Login for port after port and host after host until one
 * succeeds. The mail and FTP entry points share one routine and differ in the rules row they pass;
 * SMTP and IMAP also fetch an OAuth client first. HTTP stops once a target is filled in, and a
 * shared folder is only checked for its local mount. An empty port list is overwritten in the
 * descriptor itself, so later calls with it see the chosen default.
 */
#include "net/connections.h"

#include <netdb.h>

#include <filesystem>
#include <set>

#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/mailclients.h"
#include "net/orveloauth2.h"
#include "net/serverdata.h"

namespace {

struct TProtoRules {
    std::string startTlsChars;
    bool versions;
    const char* defImplicit;
    const char* defPlain;
    const char* implicitPort;
    const char* implicitName;
    bool oauth;
};

// The only row that reads versions: TLS=V1_2 both asks for STARTTLS, as V is in its letters, and
// sets the minimum version.
const TProtoRules SmtpRules{"SY1TV", true, "465", "25", "465", "SMTPS", true};
const TProtoRules Pop3Rules{"SY1", false, "995", "110", "995", "POP3S", false};
const TProtoRules ImapRules{"SY1", false, "993", "143", "993", "IMAPS", true};
const TProtoRules FtpRules{"SY1", false, "990", "21", "990", "FTPS", false};

struct TSwitches {
    bool startTls = false;
    long version = 0;
    bool implicit = false;
    bool verify = true;
};

// STARTTLS starts out wanted and implicit TLS unwanted: v begins as S, which is in every row's
// letters, and ssl begins as N.
TSwitches ReadSwitches(TServerData& server, const TProtoRules& rules) {
    TSwitches s;
    std::string v = "S";
    const TStringList& items = server.ParamArr();
    // A quick test on the whole text; the loop then needs the exact name, so a parameter such as
    // XTLS=N passes here but leaves v at S. The first TLS entry wins.
    if (UpperCase(server.Params()).find("TLS=") != std::string::npos) {
        for (int i = 0; i < items.Count(); ++i)
            if (UpperCase(NameOfPair(items[i], TOrvCharSet{})) == "TLS") {
                v = UpperCase(ValueOfPair(items[i], TOrvCharSet{}));
                break;
            }
    }
    if (rules.versions) {
        if (v == "V1")
            s.version = CURL_SSLVERSION_TLSv1_0;
        else if (v == "V1_1")
            s.version = CURL_SSLVERSION_TLSv1_1;
        else if (v == "V1_2")
            s.version = CURL_SSLVERSION_TLSv1_2;
        else if (!v.empty() && v[0] == 'V')
            throw Exception("Versión TLS desconocida: " + v);
    }
    // The first letter decides: TLS=yes gives Y and turns STARTTLS on, TLS=No gives N and turns it
    // off, and so does an empty value.
    s.startTls = !v.empty() && rules.startTlsChars.find(v[0]) != std::string::npos;
    std::string ssl = "N";
    for (int i = 0; i < items.Count(); ++i)
        if (UpperCase(NameOfPair(items[i], TOrvCharSet{})) == "SSL") {
            std::string val = ValueOfPair(items[i], TOrvCharSet{});
            ssl = val.empty() ? "" : UpperCase(val.substr(0, 1));
            break;
        }
    s.implicit = !ssl.empty() && std::string("SY1T").find(ssl[0]) != std::string::npos;
    std::string verify = server.Param("VERIFICAR_CERT");
    // Checking stays on unless the value begins with N, so a missing or empty parameter still
    // verifies.
    s.verify = !(!verify.empty() && UpperCase(verify.substr(0, 1)) == "N");
    return s;
}

// Ports are the outer loop: ports 465;25 with hosts a;b are tried as a:465, b:465, a:25, b:25.
bool ConnectWith(TServerData* server, TNetClient* client, const TProtoRules& rules, bool hasOAuth) {
    if (!server || server->ServerNames.empty() || !client) return false;
    server->SetSocketHooks(&client->Sock());
    TSwitches sw = ReadSwitches(*server, rules);
    if (server->ServerPorts.empty()) server->ServerPorts = sw.implicit ? rules.defImplicit : rules.defPlain;
    CheckProtocolValue("usuario", server->UserName);
    CheckProtocolValue("contraseña", server->Passwd, true);
    client->UserName = server->UserName;
    client->Password = server->Passwd;
    client->TLS.Verify = sw.verify;
    // With credentials, a STARTTLS switch means TLS or nothing: a peer that
    // hides STARTTLS must not get them in the clear.
    bool credentials = !server->UserName.empty() || !server->Passwd.empty() || (rules.oauth && hasOAuth);
    // Holds resolved numbers, so 25;smtp is tried once and the first spelling is the one used.
    std::set<int> tried;
    std::string ports = server->ServerPorts, p;
    while (GetToken(ports, p, TOrvCharSet{';'})) {
        if (p.empty()) continue;
        int number = ResolvePort(p);
        if (number == 0 || !tried.insert(number).second) continue;
        client->TargetPort = std::to_string(number);
        // Copied afresh for each port, because GetToken uses up the string it reads.
        std::string hosts = server->ServerNames, h;
        while (GetToken(hosts, h, TOrvCharSet{';'})) {
            if (h.empty()) continue;
            // Compared with the port as written: for IMAP, 993 or imaps means TLS from the first
            // byte, while the SSL switch means it on whatever port is listed.
            bool implicit = p == rules.implicitPort || UpperCase(p) == rules.implicitName || sw.implicit;
            client->FullSSL = implicit;
            client->AutoTLS = !implicit && sw.startTls;
            client->RequireTLS = client->AutoTLS && credentials;
            // The version comes from the STARTTLS switch, so an implicit TLS connection negotiates
            // its own.
            client->TLS.Version = (!implicit && sw.startTls) ? sw.version : 0;
            client->TargetHost = h;
            // A refused login is handled like an unreachable host: it is traced and the next host
            // or port is tried.
            if (client->Login()) {
                Trace(tlTrace, "Conectado con " + h + " en el puerto " + p);
                return true;
            }
            Trace(tlWarning, "No se puede conectar con " + h + " en el puerto " + p + " (" +
                                 std::to_string(client->Sock().LastError) + "): " + client->Sock().LastErrorDesc);
        }
    }
    return false;
}

}  // namespace

int ResolvePort(const std::string& port) {
    if (port.empty()) return 0;
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // The length test keeps std::stol from overflowing; 0, 65536 and longer texts all give 0.
        long n = port.size() > 6 ? 0 : std::stol(port);
        return n > 0 && n < 65536 ? static_cast<int>(n) : 0;
    }
    servent result{}, *found = nullptr;
    char buf[1024];
    std::string name = LowerCase(port);
    // The reentrant lookup keeps its strings in buf, so threads do not share a static result.
    if (getservbyname_r(name.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 || !found) return 0;
    // s_port is in network byte order: on a little-endian machine port 25 reads as 6400 until it
    // is swapped.
    return ntohs(static_cast<uint16_t>(found->s_port));
}

bool ConnectSMTP(TServerData* server, TVSMTPSend* client) {
    // Repeated here because server and client are used before ConnectWith makes the same test.
    if (!server || server->ServerNames.empty() || !client) return false;
    if (!client->Auth) client->Auth = server->OAuth2();
    return ConnectWith(server, client, SmtpRules, client->Auth != nullptr);
}

bool ConnectPOP3(TServerData* server, TPOP3Send* client) { return ConnectWith(server, client, Pop3Rules, false); }

bool ConnectIMAP(TServerData* server, TVIMAPSend* client) {
    if (!server || server->ServerNames.empty() || !client) return false;
    if (!client->Auth) client->Auth = server->OAuth2();
    return ConnectWith(server, client, ImapRules, client->Auth != nullptr);
}

bool ConnectFTP(TServerData* server, TFTPSend* client) { return ConnectWith(server, client, FtpRules, false); }

bool SetupHTTP(TServerData* server, THTTPSend* client) {
    if (!server || !client) return false;
    server->SetSocketHooks(&client->Sock());
    // Only the implicit and verify switches are used below. The POP3 row ignores versions, so a V
    // value does not raise here.
    TSwitches sw = ReadSwitches(*server, Pop3Rules);
    if (server->ServerPorts.empty()) server->ServerPorts = sw.implicit ? "443" : "80";
    client->UserName = server->UserName;
    client->Password = server->Passwd;
    client->TLS.Verify = sw.verify;
    std::string ports = server->ServerPorts, p;
    bool found = false;
    // The first port that resolves is taken, with no fallback to the later ones, since nothing is
    // connected here.
    while (GetToken(ports, p, TOrvCharSet{';'}))
        if (int n = ResolvePort(p)) {
            client->TargetPort = std::to_string(n);
            found = true;
            break;
        }
    if (!found) return false;
    std::string hosts = server->ServerNames, h;
    while (GetToken(hosts, h, TOrvCharSet{';'}))
        if (!h.empty()) {
            client->TargetHost = h;
            return true;
        }
    return false;
}

std::string SharePath(const TServerData& server, const std::string& subFolder) {
    std::string rest = server.ServerNames, h;
    GetToken(rest, h, TOrvCharSet{';'});
    std::string f = JoinFolders(server.Param("CARPETA"), subFolder, '\\');
    // The backslashes are cut only as a pair, and the size test keeps a lone one from making the
    // length wrap below zero.
    if (f.size() >= 2 && f.front() == '\\' && f.back() == '\\') f = f.substr(1, f.size() - 2);
    return "\\\\" + h + "\\" + f;
}

bool ConnectShare(TServerData* server, const std::string& subFolder) {
    std::string rest = server->ServerNames, h;
    GetToken(rest, h, TOrvCharSet{';'});
    if (h.empty()) return true;
    std::string path = SharePath(*server, subFolder);
    Trace(tlTrace, "Conectar con la carpeta compartida " + path);
    std::error_code ec;
    // The path serves only the messages; what is tested is the mount folder. With ec, a file
    // system error counts as a missing folder instead of raising its own exception.
    if (server->CarpetaMntLinux.empty() || !std::filesystem::is_directory(server->CarpetaMntLinux, ec))
        throw Exception("No se puede conectar con la carpeta compartida " + path);
    return true;
}
