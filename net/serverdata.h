// The descriptor of one endpoint the system talks to (TServerData: a mail,
// file or web server, a shared or a local folder), its URL form, and its file
// operations: storing a file (PutFile) and testing for or fetching one
// (GetFileFromServerInt).
#pragma once

#include <memory>
#include <string>

#include "foundation/classes.h"
#include "net/blocksocket.h"

class TVOAuth2;

enum TServerProtocol : int { qvpNone = 0, qvpTCP, qvpUDP };
enum TServerScheme : int { qvxNone = 0, qvxHTTP, qvxHTTPS, qvxFTP, qvxFTPS, qvxSFTP, qvxFILE };

class TServerData : public TObject {
public:
    TServerData();
    TServerData(std::string codigo, std::string serverNames, std::string serverPorts, TServerProtocol protocolo,
                std::string userName, std::string passwd, const std::string& params, std::string servicio,
                TServerScheme esquema, std::string carpetaMntLinux);
    ~TServerData() override;
    TServerData(const TServerData&) = delete;
    TServerData& operator=(const TServerData&) = delete;
    const char* ClassName() const noexcept override { return "TServerData"; }

    std::string Codigo;
    std::string ServerNames;  // ";"-separated alternatives
    std::string ServerPorts;  // ";"-separated alternatives, as written
    TServerProtocol Protocolo = qvpNone;
    std::string UserName;
    std::string Passwd;
    std::string Servicio;
    TServerScheme Esquema = qvxNone;
    std::string CarpetaMntLinux;
    std::string TmpFolder;
    bool AutNecesario = false;
    // Caller's handlers for the sockets of this descriptor's connections.
    THookSocketStatus OnSocketStatus;
    THookMonitor OnSocketMonitor;

    const std::string& Params() const { return params_; }
    virtual void SetParams(const std::string& text);
    const TStringList& ParamArr() const { return paramArr_; }
    // The value of a parameter, names compared without regard to case.
    std::string Param(const std::string& name) const { return paramArr_.Values(name); }

    virtual void SetProtStr(const std::string& text);
    virtual std::string GetProtoStr() const;
    virtual void SetEsquemaStr(const std::string& text);
    virtual std::string GetEsquemaStr() const;

    TVOAuth2* OAuth2() const { return oauth2_.get(); }
    void SetOAuth2(std::unique_ptr<TVOAuth2> client);

    TObject* Connection() const { return connection_.get(); }
    virtual bool GetConnected() const { return connection_ != nullptr; }
    virtual void SetConnected(bool value);

    virtual bool GetCambiado() const;
    void SetCambiado(bool value) { cambiado_ = value; }

    void Clear();

    // The handler a socket gets: the caller's, else the default one at tlAll.
    THookSocketStatus GetOnSocketStatus();
    THookMonitor GetOnSocketMonitor();
    void SetSocketHooks(TBlockSocket* socket);
    void LogSocketStatus(TObject* sender, THookSocketReason reason, const std::string& value);
    void LogSocketData(TObject* sender, bool writing, const void* buffer, int len);

    // Stores the stream as fileName in folder (FTP(S), shared or local folder).
    bool PutFile(TStream* stream, const std::string& fileName, const std::string& folder, bool overwrite);
    // With checkOnly, whether the file exists; otherwise its content in out.
    virtual bool GetFileFromServerInt(std::unique_ptr<TStream>& out, const std::string& fileName,
                                      const std::string& folder, bool checkOnly);

private:
    std::string params_;
    TStringList paramArr_;
    std::unique_ptr<TObject> connection_;
    std::unique_ptr<TVOAuth2> oauth2_;
    TBlockSocket* hookedSocket_ = nullptr;
    bool cambiado_ = false;
};

// A new descriptor from a URL, a UNC path or a local path; null when the text
// cannot be analysed.
std::unique_ptr<TServerData> UrlToServerData(const std::string& text);
// The URL (or UNC or local path) of a file on the descriptor's endpoint.
std::string ServerDataToUrl(const TServerData& server, const std::string& fileName);
// A URL as it may be traced: the password of its user information as "***".
std::string MaskUrlPassword(const std::string& url);

// The file name without any folder part written with "/" or "\".
std::string BareFileName(const std::string& fileName);
// Refuses a value bound for a protocol command that holds CR, LF or NUL; the
// message names the value (a secret only by what it is).
void CheckProtocolValue(const std::string& what, const std::string& value, bool secret = false);
