// Turning a server descriptor into a logged-in connection: every host of
// ServerNames for each port of ServerPorts in turn, with the descriptor's TLS
// switches, default ports, credentials and OAuth 2.0 client.
#pragma once

#include <string>

class TServerData;
class TNetClient;
class TVSMTPSend;
class TPOP3Send;
class TVIMAPSend;
class TFTPSend;
class THTTPSend;

bool ConnectSMTP(TServerData* server, TVSMTPSend* client);
bool ConnectPOP3(TServerData* server, TPOP3Send* client);
bool ConnectIMAP(TServerData* server, TVIMAPSend* client);
bool ConnectFTP(TServerData* server, TFTPSend* client);
// Only prepares the client's target; nothing is connected.
bool SetupHTTP(TServerData* server, THTTPSend* client);
// A shared folder is reached through its mount folder (CarpetaMntLinux);
// without a host nothing needs connecting. Raises "No se puede conectar con la
// carpeta compartida " + path when the mount folder is missing.
bool ConnectShare(TServerData* server, const std::string& subFolder);
// "\\" + host + "\" + the CARPETA parameter joined with subFolder.
std::string SharePath(const TServerData& server, const std::string& subFolder);
// The port number of a port text (a number or a service name); 0 when none.
int ResolvePort(const std::string& port);
