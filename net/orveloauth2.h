// How an outgoing connection authenticates: the common descriptor (TVAuth),
// client-certificate authentication (TVAuthCert) and the OAuth 2.0 client
// (TVOAuth2) with its provider presets, token JSON, token refresh and the
// interactive consent; small helpers for random strings, SHA-256 and base64url.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/classes.h"
#include "foundation/orvclassesbase.h"
#include "net/orvbase64.h"
#include "net/orvcert.h"

// A connection can work against TVAuth alone: AuthType tells which kind it holds, and the
// differences come through virtual methods such as GetHeader, GetTokenType and Clear. TVAuthCert
// adds no state, since the certificate already lives in the base, while TVOAuth2 adds endpoints,
// scopes, parameter lists and one JSON document with the tokens. The StrTo functions turn stored
// text into the enums and the JSON object these classes use. Tracing, waiting, macro expansion,
// opening a URL and saving the JSON are left to callbacks that the owner assigns.
enum TVAuthType : int { vatCustom = 0, vatBasic, vatCert, vatJWT, vatOAuth2 };
enum TVAuthSubType : int { vstNone = 0, vstClientCred, vstUserCred };
enum TVOAuth2Type : int { votCustom = 0, votGoogle, votOffice365, votTarga, votDocuware };
enum TVTokenType : int { vttNone = 0, vttBasic, vttBearer };
enum TVCodeChallengeMethod : int { vccmNone = 0, vccmS256, vccmPlain };
enum TVDebugLevel : int { vdlTrace = 0, vdlInfo, vdlWarning, vdlError };

using TVDebug = std::function<void(TVDebugLevel level, const std::string& msg)>;
using TVWaitFunc = std::function<bool()>;
using TVOpenWithExplorer = std::function<void(const std::string& url)>;
using TVSaveJson = std::function<void(const std::string& json)>;
using TVReplaceMacrosEvent = std::function<std::string(const std::string& text, bool urlEncode)>;

using TJsonObject = nlohmann::ordered_json;

TVAuthType StrToAuthType(const std::string& text);
TVOAuth2Type StrToOAuth2Type(const std::string& text);
TVTokenType StrToTokenType(const std::string& text);
TVCodeChallengeMethod StrToCodeChallengeMethod(const std::string& text);
std::string GetJsonPathValue(const TJsonObject& json, const std::string& path);
// The caller owns the result and has to test it before dereferencing, since a unique_ptr can be
// null.
std::unique_ptr<TJsonObject> StrToJsonObject(const std::string& text);
std::string ShortenForLog(const std::string& text);
// Cryptographically strong (RAND_bytes); an empty alphabet gives raw bytes.
std::string RandomString(int16_t length, const std::string& alphabet);
// A SHA-256 digest is 32 bytes, or 64 characters as hex. The raw form can contain zero bytes, so
// take its length from size() and not from a C string. An S256 code challenge is built on the raw
// form: 32 bytes give 43 base64url characters without padding.
std::string Sha256(const std::string& text, bool asHex);
std::string Base64UrlEncode(const std::string& bytes);
// Percent-encoding of a URL element (the set the token requests use).
std::string UrlElementEncode(const std::string& text);
std::string UrlElementDecode(const std::string& text);

// The provider host names of the presets are settings: environment variables
// with the providers' published hosts as defaults.
struct TOAuth2ProviderHosts {
    std::string GoogleAccounts, GoogleApi, GoogleMail;
    std::string MsLogin, MsMail;
    std::string TargaSso;
    std::string DocuwareLogin, DocuwareOrganisation;
};
// Returned by value, so a caller holds a snapshot that later changes to the environment do not
// reach.
TOAuth2ProviderHosts OAuth2ProviderHosts();

class TVAuth : public TComponent {
public:
    explicit TVAuth(TComponent* owner = nullptr);
    ~TVAuth() override;
    // Copying is disabled; settings go from one object to another through the virtual AssignTo,
    // which also lets a descendant carry over its own fields.
    TVAuth(const TVAuth&) = delete;
    TVAuth& operator=(const TVAuth&) = delete;
    const char* ClassName() const noexcept override { return "TVAuth"; }

    std::string Codigo, Nombre, Descripcion;
    TOrvDep Dep = odNone;
    std::string UserName, Password;
    // Invoking an empty std::function throws std::bad_function_call, so test this and the other
    // callbacks before calling them.
    TVDebug DebugOut;
    TVWaitFunc WaitFunc;
    bool Modified = false;
    bool RaiseEx = false;
    std::string LastErrorMessage;
    TVReplaceMacrosEvent OnReplaceMacros;

    TVAuthType AuthType() const { return authType_; }
    virtual void SetAuthType(TVAuthType value);
    TVAuthSubType AuthSubType() const { return authSubType_; }
    virtual void SetAuthSubType(TVAuthSubType value) { authSubType_ = value; }
    // Hands out the member itself: edits happen in place, no setter runs, and Modified is not
    // touched by the access. The reference is valid only as long as this object lives.
    TOrvCert& Cert() { return cert_; }
    const TOrvCert& Cert() const { return cert_; }
    TStringList& ParamsList() { return paramsList_; }
    const TStringList& ParamsList() const { return paramsList_; }

    // Virtual, but a call made while the TVAuth constructor runs reaches this version and not an
    // override, because the descendant does not exist yet. Defaults of a descendant therefore have
    // to be set from its own constructor.
    virtual void Clear();
    virtual void SetError(const std::string& message);
    virtual std::string ReplaceMacros(const std::string& text, bool urlEncode);
    virtual TVTokenType GetTokenType() { return tokenType_; }
    virtual void SetParams(const std::string& text);
    virtual std::string GetParams();
    // The base has no header to offer and returns an empty string; TVOAuth2 overrides this.
    virtual std::string GetHeader() { return ""; }
    virtual void AddParams(const std::string& text);
    virtual void DoDebug(TVDebugLevel level, const std::string& msg);
    virtual void AssignTo(TVAuth& dest) const;

protected:
    std::string ParamText(const TStringList& list);
    // tokenType_ is private, so this is how a descendant changes the value that the base
    // GetTokenType returns.
    void SetStoredTokenType(TVTokenType t) { tokenType_ = t; }
    // Stores the kind without clearing (for the Clear of the descendants).
    void StoreAuthType(TVAuthType t) { authType_ = t; }

private:
    TVAuthType authType_ = vatCustom;
    TVAuthSubType authSubType_ = vstNone;
    TVTokenType tokenType_ = vttNone;
    TOrvCert cert_;
    TStringList paramsList_;
};

// The certificate is the base member behind Cert(), so this class declares no data and overrides
// only Clear and the class name.
class TVAuthCert : public TVAuth {
public:
    explicit TVAuthCert(TComponent* owner = nullptr);
    const char* ClassName() const noexcept override { return "TVAuthCert"; }
    void Clear() override;
};

class TVOAuth2 : public TVAuth {
public:
    explicit TVOAuth2(TComponent* owner = nullptr);
    ~TVOAuth2() override;
    const char* ClassName() const noexcept override { return "TVOAuth2"; }

    std::string OAuth2Nombre, OAuth2Descripcion;
    std::string TenantId, ClientId, ClientSecret;
    std::string UrlAuth, UrlToken;  // as stored, macros unexpanded
    TVCodeChallengeMethod CodeChallengeMethod = vccmNone;
    int16_t ListenPort = 0;
    TVAuthType AuthAuthType = vatCustom;
    TVOpenWithExplorer OpenWithExplorer;
    std::string AccessTokenPath, RefreshTokenPath, TokenTypePath, AuthCodePath, ScopePath, ErrorPath, ErrorDescPath,
        ErrorUriPath, ErrorCodePath, ErrorMessagePath;
    TVSaveJson OnSaveJson;

    TVOAuth2Type OAuth2Type() const { return oauth2Type_; }
    virtual void SetOAuth2Type(TVOAuth2Type value);
    // Read-only here; a change has to go through the virtual SetOAuth2Codigo so that an override
    // sees it.
    const std::string& OAuth2Codigo() const { return oauth2Codigo_; }
    virtual void SetOAuth2Codigo(const std::string& text);
    // These three accessors return the live lists. Editing a list directly bypasses SetScope,
    // SetAuthParams and SetTokenParams and whatever an override does there.
    TStringList& ScopeList() { return scopeList_; }
    TStringList& AuthParamsList() { return authParamsList_; }
    TStringList& TokenParamsList() { return tokenParamsList_; }
    // A reference to the stored text, not a copy: a caller who wants to compare the JSON before
    // and after a token change must copy it first.
    const std::string& TokenJsonStr() const { return tokenJsonStr_; }

    void Clear() override;
    std::string ReplaceMacros(const std::string& text, bool urlEncode) override;
    TVTokenType GetTokenType() override;
    std::string GetHeader() override;
    // The parameter is the base type, so the destination need not be a TVOAuth2; its real type is
    // known only at run time.
    void AssignTo(TVAuth& dest) const override;

    virtual std::string GetAccessTokenFromJson();
    virtual std::string GetRefreshTokenFromJson();
    virtual std::string GetUrlAuth();
    virtual std::string GetUrlToken();
    virtual void SetTokenJsonStr(const std::string& text);
    virtual void SetAccessToken(const std::string& value);
    virtual std::string GetAccessToken();
    virtual void SetRefreshToken(const std::string& value);
    // Reads straight from the JSON document, so there is no separate refresh token field to keep
    // in step.
    virtual std::string GetRefreshToken() { return GetRefreshTokenFromJson(); }
    virtual void SetRedirectUri(const std::string& text);
    virtual std::string GetRedirectUri();
    virtual void SetScope(const std::string& text);
    virtual std::string GetScope();
    virtual std::string GetTokenScope();
    virtual void SetAuthParams(const std::string& text);
    virtual std::string GetAuthParams() { return ParamText(authParamsList_); }
    virtual void SetTokenParams(const std::string& text);
    virtual std::string GetTokenParams() { return ParamText(tokenParamsList_); }

    // The bool is the result to test; the token itself comes back through the reference.
    bool RefreshAccessToken(std::string& token);
    bool NewAccessToken(std::string& token);

    // A text as it may be traced: every secret this client holds, and the
    // values of secret members and form fields, masked.
    std::string Mask(const std::string& text) const;

private:
    std::string JsonValue(const std::string& path) const;
    void SetJsonValue(const std::string& path, const std::string& value);
    void Reformat();

    TVOAuth2Type oauth2Type_ = votCustom;
    std::string oauth2Codigo_;
    TStringList scopeList_;
    TStringList authParamsList_;
    TStringList tokenParamsList_;
    std::string redirectUri_;
    std::string tokenJsonStr_;
    // The parsed counterpart of tokenJsonStr_. It starts out null, so it needs a test before use,
    // and code that changes one of the two has to keep the other matching.
    std::unique_ptr<TJsonObject> tokenJson_;
    std::string verifier_;  // of the running consent, for masking
};
