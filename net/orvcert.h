// A TLS client certificate (TOrvCert): a PKCS#12 file or the PKCS#12 bytes
// given inline, turned into the certificate data the TLS layer presents.
#pragma once

#include <string>

#include "foundation/classes.h"

enum TOrvCertStore : int { csAuto = 0, csWindows, csMac, csMozilla, csDni, csFileP12, csFileP11 };

// What the TLS layer is given: a PKCS#12 file name or the PKCS#12 bytes.
struct TSSLData {
    std::string FileName;
    std::string Value;
    bool Empty() const { return FileName.empty() && Value.empty(); }
};

class TOrvCert : public TObject {
public:
    TOrvCert();
    TOrvCert(std::string codigo, std::string nombre, std::string descripcion, std::string cert, bool sealed,
             std::string fileName, std::string password, TOrvCertStore store, std::string aliasName,
             const std::string& paramsText, bool verifySSLCert);
    const char* ClassName() const noexcept override { return "TOrvCert"; }

    std::string Codigo, Nombre, Descripcion;
    std::string Cert;  // PKCS#12 bytes
    bool Sealed = false;
    std::string Password;
    TOrvCertStore Store = csAuto;
    bool VerifySSLCert = false;

    const std::string& FileName() const { return fileName_; }
    virtual void SetFileName(const std::string& text);
    const std::string& AliasName() const { return aliasName_; }
    virtual void SetAliasName(const std::string& text);
    const TStringList& Params() const { return params_; }
    TStringList& MutableParams() { return params_; }
    void SetParamsText(const std::string& text);

    virtual void Assign(const TOrvCert& source);
    virtual void AssignIfNotEmpty(const TOrvCert* source);
    virtual void Clear();
    virtual void Invalidate() { loaded_ = false; }
    virtual bool IsEmpty() const;
    virtual void Load();
    const TSSLData& GetSSLData();

private:
    std::string fileName_;
    std::string aliasName_;
    TStringList params_;
    std::string certBytes_;
    TSSLData data_;
    bool loaded_ = false;
};

// The certificate store of Windows has no counterpart here: these refuse with
// their messages.
bool GetCertificatePFX(TSSLData& data, const std::string& name, const std::string& storeName);
void GetCertificateFromFile(const std::string& fileName, const std::string& password);
