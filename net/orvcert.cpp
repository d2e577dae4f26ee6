/*
 * Holds the settings of a client certificate and turns them, on first demand, into the data handed
 * to the TLS layer. GetSSLData runs Load once and keeps the result until loaded_ is reset, which
 * Invalidate, Clear and Assign do. A change to params_ reports to Invalidate through the callback
 * set in the constructor. An alias is looked up through GetCertificatePFX, which here only throws,
 * so usable data comes from a file name or from inline bytes.
 */
#include "net/orvcert.h"

#include "foundation/orvutils.h"
#include "foundation/sysutils.h"

TOrvCert::TOrvCert() {
    params_.SetOnChange([this] { Invalidate(); });
    Clear();
}

// Writes fileName_ and aliasName_ directly: SetFileName would derive Store from the extension, and
// the store argument has to win.
TOrvCert::TOrvCert(std::string codigo, std::string nombre, std::string descripcion, std::string cert, bool sealed,
                   std::string fileName, std::string password, TOrvCertStore store, std::string aliasName,
                   const std::string& paramsText, bool verifySSLCert)
    : TOrvCert() {
    Codigo = std::move(codigo);
    Nombre = std::move(nombre);
    Descripcion = std::move(descripcion);
    Cert = std::move(cert);
    Sealed = sealed;
    fileName_ = std::move(fileName);
    Password = std::move(password);
    Store = store;
    aliasName_ = std::move(aliasName);
    SetParamsText(paramsText);
    VerifySSLCert = verifySSLCert;
}

void TOrvCert::Clear() {
    Codigo.clear();
    Nombre.clear();
    Descripcion.clear();
    Cert.clear();
    Sealed = false;
    fileName_.clear();
    Password.clear();
    Store = csAuto;
    aliasName_.clear();
    params_.Clear();
    VerifySSLCert = false;
    certBytes_.clear();
    data_ = TSSLData();
    loaded_ = false;
}

// Password, Store and the descriptive fields do not count, so an object with just a password is
// still empty.
bool TOrvCert::IsEmpty() const {
    return Cert.empty() && fileName_.empty() && aliasName_.empty() && Trim(params_.Text()).empty();
}

void TOrvCert::Load() {
    loaded_ = true;
    data_ = TSSLData();
    certBytes_.clear();
    // The first source that is set wins: alias, then file name, then inline bytes.
    if (!aliasName_.empty()) {
        GetCertificatePFX(data_, aliasName_, "MY");
    } else if (!fileName_.empty()) {
        data_.FileName = fileName_;
    } else if (!Cert.empty()) {
        certBytes_ = Cert;
        data_.Value = certBytes_;
    }
}

const TSSLData& TOrvCert::GetSSLData() {
    if (!loaded_) Load();
    return data_;
}

void TOrvCert::SetAliasName(const std::string& text) {
    // The prefix matches in any case: "filtro=abc" clears the alias and sets the parameter text
    // "FILTER=abc".
    if (UpperCase(text.substr(0, 7)) == "FILTRO=") {
        aliasName_.clear();
        SetParamsText("FILTER=" + text.substr(7));
    } else if (text != aliasName_) {
        aliasName_ = text;
    }
}

void TOrvCert::SetFileName(const std::string& text) {
    // An unchanged name returns before Store is derived, so a Store chosen by hand survives.
    if (text == fileName_) return;
    if (text.empty()) {
        Store = csAuto;
    } else {
        std::string ext = ExtractFileExt(text);
        Store = (ext == ".p12" || ext == ".pfx") ? csFileP12 : csFileP11;
    }
    fileName_ = text;
}

void TOrvCert::SetParamsText(const std::string& text) {
    StringToList(text, &params_, false, false, TOrvCharSet{'\n', ',', ';'}, TOrvCharSet{'"', '\''}, '=', false);
}

void TOrvCert::Assign(const TOrvCert& source) {
    Clear();
    Codigo = source.Codigo;
    Nombre = source.Nombre;
    Descripcion = source.Descripcion;
    Cert = source.Cert;
    Sealed = source.Sealed;
    fileName_ = source.fileName_;
    Password = source.Password;
    Store = source.Store;
    aliasName_ = source.aliasName_;
    params_.Assign(source.params_);
    VerifySSLCert = source.VerifySSLCert;
    // data_ and certBytes_ are not copied; the next GetSSLData builds them from the copied fields.
    loaded_ = false;
}

void TOrvCert::AssignIfNotEmpty(const TOrvCert* source) {
    if (source && !source->IsEmpty()) Assign(*source);
}

bool GetCertificatePFX(TSSLData&, const std::string& name, const std::string&) {
    throw Exception("GetCertificatePFX - No se ha encontrado el certificado " + name);
}

void GetCertificateFromFile(const std::string&, const std::string&) {
    throw Exception(
        "GetCertificateFromFile no está implementado para Windows. Añade el certificado al almacén de certificados "
        "de Windows y use su nombre alias para accerderlo.");
}
