// One HTTP(S) request described by a TOrvInetParams (GetInetResource):
// redirects followed one hop at a time, request and response bodies
// compressed as the headers say, the Authorization header of an OAuth 2.0
// client with one retry after a refused token, a client certificate and the
// server certificate checked; form posts for the token requests (PostURL).
#pragma once

#include <functional>
#include <string>

#include "foundation/classes.h"
#include "foundation/orvclassesbase.h"

class TVAuth;
class TVOAuth2;
class TCurlClient;
struct TSSLData;

class TOrvInetParams : public TObject {
public:
    TOrvInetParams() { Clear(); }
    const char* ClassName() const noexcept override { return "TOrvInetParams"; }

    int IOTimeout = 0;       // ms; 0: the idle time-out setting
    int ConnectTimeout = 0;  // ms; 0: the connect time-out setting
    std::string HTTPVersion;
    std::string URL;
    std::string Method;
    TOrvStringList RequestHeaders;
    TStream* RequestBody = nullptr;
    bool VerifySSLCert = true;
    std::string CACertFile;
    std::string AcceptedResultCodes;
    std::string ResultCode;
    std::string ResultText;
    TOrvStringList ResponseHeaders;
    TStream* ResponseStream = nullptr;
    std::function<void(int direction, const std::string& data)> OnData;
    std::string ErrorMessage;
    bool RaiseOnError = false;
    std::string SentData;
    std::string ReceivedData;
    TVAuth* Auth = nullptr;

    virtual void Clear();
    // 0 none / identity, 1 compress, 2 gzip, 3 other.
    virtual int GetContentEncoding(const TStringList& headers) const;
    // The client certificate of a TVAuthCert (invalidated first), else null.
    virtual const TSSLData* GetClientCertSSLData();
    bool IsAcceptedResultCode(const std::string& code) const;
};

int GetHeaderValue(const TStringList& list, const std::string& name, std::string& value);
void SetHeaderValue(TStringList& list, const std::string& name, const std::string& value);
void RemoveEmptyHeaders(TStringList& list);

// status -1 performs the request; any other value is a dry run taking that
// value as the response status.
bool GetInetResource(TOrvInetParams& params, int status = -1);
// Configures the server-certificate check of one client from the parameters.
void VerifySSLCert(TOrvInetParams& params, TCurlClient& client);
// Posts form data (basic authentication when a user or password is given);
// true only for status 200. masker, when given, masks the secrets it knows.
bool PostURL(const std::string& url, const std::string& formData, TStream* response, const std::string& user,
             const std::string& password, const TVOAuth2* masker = nullptr);
// Posts form data; true when the exchange took place, whatever the status.
bool PostForm(const std::string& url, const std::string& formData, TStream* response, int& status,
              const TVOAuth2* masker = nullptr);
