/*
 * Carries out HTTP requests on libcurl. GetInetResource takes everything from a TOrvInetParams,
 * follows redirects itself, may repeat a request once with a new OAuth2 token, and writes the
 * outcome back into the same object. PostURL and PostForm send a form through the shared DoPost
 * and differ in what they count as success. During a transfer the curl callbacks share one
 * Transfer: the header callback sets the state by which the write callback then decides where the
 * body goes.
 */
#include "net/orvinet.h"

#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/curlclient.h"
#include "net/orveloauth2.h"
#include "net/serverdata.h"

namespace {

// State of one exchange, handed to the callbacks as their user pointer, so it must outlive
// Perform. GetInetResource keeps the same one over all the redirects of a pass.
struct Transfer {
    TStream* sink = nullptr;          // body of the final response
    TMemoryStream* packed = nullptr;  // body to decompress afterwards
    std::string* text = nullptr;      // body as text when there is no stream
    std::vector<std::string> headers;
    long status = 0;
    std::string statusText;
    bool redirect = false;
    // Body bytes of the current response are to be dropped.
    bool discard = false;
    bool headersDone = false;
    bool traceData = false;
    // Room for the body was already asked for; it is done once at most.
    bool reserved = false;
    // -1 when the header is missing or is not a number.
    int64_t contentLength = -1;
    std::string* collected = nullptr;  // the client's copy of what it receives
    // As given by GetContentEncoding: 0 plain, 1 compress, 2 gzip, 3 unknown.
    int encoding = 0;
    // May be null, as in DoPost; the body then counts as not encoded.
    const TOrvInetParams* params = nullptr;
};

// libcurl calls this once for each header line, the closing empty line included. Returning
// anything but the full size would abort the transfer.
size_t HeaderCallback(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A status line opens a new response, for example after a 100 or a redirect, so the headers of
    // the one before are dropped. "HTTP/1.1 404 Not Found" gives status 404 and text "Not Found".
    if (line.rfind("HTTP/", 0) == 0) {
        t->headers.clear();
        t->headersDone = false;
        size_t sp = line.find(' ');
        std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        t->status = StrToIntDef(rest.substr(0, 3), 0);
        t->statusText = rest.size() > 4 ? rest.substr(4) : "";
    } else if (line.empty()) {
        t->headersDone = true;
        TStringList l;
        for (auto& h : t->headers) l.Add(h);
        std::string loc;
        // A 3xx status without a Location is an ordinary final response, whose body is kept.
        t->redirect = t->status >= 300 && t->status < 400 && GetHeaderValue(l, "Location", loc) >= 0 && !loc.empty();
        t->discard = t->redirect || t->status == 100;
        // Settled here, before the first body byte, because the write callback picks its target by
        // it.
        t->encoding = t->params ? t->params->GetContentEncoding(l) : 0;
        std::string len;
        t->contentLength = GetHeaderValue(l, "Content-Length", len) >= 0 ? StrToInt64Def(len, -1) : -1;
        if (t->collected && t->contentLength > 0 && !t->discard)
            t->collected->reserve(t->collected->size() + static_cast<size_t>(t->contentLength) + 4096);
        if (t->traceData) {
            Trace(tlTrace, "Response headers received:");
            for (auto& h : t->headers) Trace(tlTrace, h);
        }
    } else {
        t->headers.push_back(line);
    }
    return size * n;
}

// The stream takes precedence: text is filled only when there is no sink. Dropped bytes still
// count as written, since a smaller return value would make libcurl fail the transfer.
size_t WriteCallback(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    if (t->discard) return len;
    if (t->sink) {
        // Compressed bodies wait in packed until the transfer ends. An unknown encoding (3) goes
        // to the sink as it came, and GetInetResource then raises an error.
        TStream* target = (t->encoding == 1 || t->encoding == 2) ? t->packed : t->sink;
        // A body of known length lands in one allocation.
        if (!t->reserved && t->contentLength > 0) {
            if (auto* m = dynamic_cast<TMemoryStream*>(target))
                m->MutableData().reserve(static_cast<size_t>(m->Position() + t->contentLength));
            // Set for other kinds of stream too, so the type is tested only once.
            t->reserved = true;
        }
        target->WriteBuffer(data, static_cast<int64_t>(len));
    } else if (t->text) {
        t->text->append(data, len);
    }
    return len;
}

// Only traces; any return value but 0 would cancel the transfer.
int ProgressCallback(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(userp);
    if (!t->headersDone)
        Trace(tlTrace, "Reading headers: " + std::to_string(dlnow) + " bytes.");
    else if (dltotal <= 0)
        Trace(tlTrace, "Reading data (no length available) : " + std::to_string(dlnow) + " bytes.");
    else
        Trace(tlTrace, "Reading data: " + std::to_string(dlnow) + " bytes of " + std::to_string(dltotal));
    return 0;
}

std::string UrlPath(const std::string& url) {
    size_t s = url.find("://");
    size_t p = url.find('/', s == std::string::npos ? 0 : s + 3);
    return p == std::string::npos ? "/" : url.substr(p);
}

// scheme://host:port of a URL, lower case.
std::string Origin(const std::string& url) {
    size_t s = url.find("://");
    if (s == std::string::npos) return "";
    size_t end = url.find_first_of("/?#", s + 3);
    return LowerCase(url.substr(0, end));
}

std::string MaskForm(const std::string& form, const TVOAuth2* masker) {
    return masker ? masker->Mask(form) : MaskSecretValues(form);
}

}  // namespace

// The streams and Auth are only let go, not freed: they belong to the caller. A timeout of 0
// leaves the client's own value in force.
void TOrvInetParams::Clear() {
    IOTimeout = 0;
    ConnectTimeout = 0;
    HTTPVersion = "1.1";
    URL.clear();
    Method = "GET";
    RequestHeaders.Clear();
    RequestBody = nullptr;
    VerifySSLCert = true;
    CACertFile.clear();
    ResultCode.clear();
    ResultText.clear();
    ResponseHeaders.Clear();
    ResponseStream = nullptr;
    OnData = nullptr;
    ErrorMessage.clear();
    RaiseOnError = false;
    SentData.clear();
    ReceivedData.clear();
    Auth = nullptr;
}

// The first Content-Encoding header decides: 1 compress, 2 gzip, 0 identity or no header, 3
// anything else. Only the start of the value is compared, in upper case, so "gzip" gives 2 and
// "deflate" gives 3. It serves both request and response headers.
int TOrvInetParams::GetContentEncoding(const TStringList& headers) const {
    for (int i = 0; i < headers.Count(); ++i) {
        std::string u = UpperCase(headers[i]);
        if (u.rfind("CONTENT-ENCODING:", 0) != 0) continue;
        std::string v = Trim(u.substr(17));
        if (v.rfind("COMPRESS", 0) == 0) return 1;
        if (v.rfind("GZIP", 0) == 0) return 2;
        if (v.rfind("IDENTITY", 0) == 0) return 0;
        return 3;
    }
    return 0;
}

// Null unless Auth is a certificate. The result points at data held on the certificate's side, so
// the caller must not free it.
const TSSLData* TOrvInetParams::GetClientCertSSLData() {
    auto* c = dynamic_cast<TVAuthCert*>(Auth);
    if (!c) return nullptr;
    c->Cert().Invalidate();
    return &c->Cert().GetSSLData();
}

// Takes a list such as "201; 204,409", with spaces around the codes ignored. An empty code matches
// nothing, not even an empty item.
bool TOrvInetParams::IsAcceptedResultCode(const std::string& code) const {
    std::string rest = AcceptedResultCodes, item;
    std::string c = Trim(code);
    while (GetToken(rest, item, TOrvCharSet{';', ','}))
        if (Trim(item) == c && !c.empty()) return true;
    return false;
}

// Gives the index of the first header with that name, or -1 with value empty. The name must be
// followed by a colon, with spaces allowed before it, so asking for "Content" passes over
// "Content-Length: 5".
int GetHeaderValue(const TStringList& list, const std::string& name, std::string& value) {
    value.clear();
    for (int i = 0; i < list.Count(); ++i) {
        const std::string& l = list[i];
        if (l.compare(0, name.size(), name) != 0) continue;
        size_t p = name.size();
        while (p < l.size() && l[p] == ' ') ++p;
        if (p < l.size() && l[p] == ':') {
            value = Trim(l.substr(p + 1));
            return i;
        }
    }
    return -1;
}

// Replaces the first header of that name where it stands, otherwise appends a new one.
void SetHeaderValue(TStringList& list, const std::string& name, const std::string& value) {
    std::string old;
    int i = GetHeaderValue(list, name, old);
    if (i >= 0)
        list.Put(i, name + ": " + value);
    else
        list.Add(name + ": " + value);
}

void RemoveEmptyHeaders(TStringList& list) {
    // Goes from the end, so a deletion does not shift the lines still to be looked at.
    for (int i = list.Count() - 1; i >= 0; --i)
        if (Trim(list[i]).empty() || list[i][0] == '\0') list.Delete(i);
}

// Sets up the server certificate check on the client. With checking on, CACertFile is used first
// and the default file next; if neither is found this raises an exception rather than go on
// unchecked. ApplyTLS comes last in both branches, once the TLS fields are set.
void VerifySSLCert(TOrvInetParams& params, TCurlClient& client) {
    client.TLS.Verify = params.VerifySSLCert;
    if (!params.VerifySSLCert) {
        client.ApplyTLS();
        return;
    }
    std::string ca = params.CACertFile;
    if (ca.empty()) ca = DefaultCACertFile();
    if (ca.empty())
        throw Exception(
            "VerifySSLCert: no se ha encontrado el fichero de CAs de confianza (cacert.pem) junto al ejecutable. "
            "Indíquelo en CACertFile.");
    if (!FileExists(ca)) throw Exception("No existe el fichero de CAs de confianza \"" + ca + "\".");
    client.TLS.CAFile = ca;
    client.ApplyTLS();
    Trace(tlTrace, "...verificar certificado del servidor con CAs de " + ca);
}

// Reports only and never changes the outcome of the request. A verify result of 0 is OpenSSL's
// code for a valid chain.
static void TraceVerifyResult(TCurlClient& client, const TOrvInetParams& params, const std::string& url) {
    if (!params.VerifySSLCert || LowerCase(url).rfind("https:", 0) != 0) return;
    long result = 0;
    if (curl_easy_getinfo(client.Handle(), CURLINFO_SSL_VERIFYRESULT, &result) != CURLE_OK) return;
    if (result == 0)
        Trace(tlTrace, "...certificado del servidor verificado OK");
    else
        Trace(tlWarning, "Certificado del servidor no válido (X509 verify result " + std::to_string(result) + ")");
}

// A status other than -1 makes this a dry run: nothing is sent, and that status is judged as if a
// server had returned it. Errors inside the try end up in ErrorMessage with a false result; only
// the last step may turn them into an exception for the caller.
bool GetInetResource(TOrvInetParams& p, int status) {
    bool result = false;
    bool dryRun = status != -1;
    Trace(tlTrace, "GetInetResource(" + MaskUrlPassword(p.URL) + ")...");
    bool traceData = TraceWanted(tlTrace);
    // The request body is brought into memory once, so a redirect can send it again without
    // reading RequestBody a second time.
    TMemoryStream bodyCopy;
    bool hasBody = false;
    try {
        TCurlClient client;
        if (p.ConnectTimeout > 0) client.ConnectTimeoutMs = p.ConnectTimeout;
        if (p.IOTimeout > 0) client.IdleTimeoutMs = p.IOTimeout;
        // The client collects what goes over the wire; the per-piece event
        // only when someone listens.
        client.CollectData = true;
        // The event is set only when somebody wants the pieces. The caller's OnData gets them as
        // they are, while the trace gets them masked.
        if (p.OnData || traceData)
            client.OnData = [&p, traceData](int dir, const std::string& data) {
                if (p.OnData) p.OnData(dir, data);
                if (traceData) Trace(tlTrace, (dir == 0 ? "<<<<" : ">>>>") + TCurlClient::MaskLine(data));
            };
        if (p.RequestBody) {
            hasBody = true;
            // The caller gives a plain body and asks for compression through the Content-Encoding
            // request header.
            int enc = p.GetContentEncoding(p.RequestHeaders);
            if (enc == 1 || enc == 2) {
                CompressStream(p.RequestBody, &bodyCopy, nullptr, enc, 10);
            } else if (enc == 3) {
                throw Exception("Tipo de compresión de salida desconocida");
            } else {
                p.RequestBody->SetPosition(0);
                bodyCopy.CopyFrom(*p.RequestBody, 0);
            }
            // Nothing crosses the wire in a dry run, so the body is recorded here instead.
            if (dryRun) p.SentData += bodyCopy.DataString();
        }
        auto* oauth = dynamic_cast<TVOAuth2*>(p.Auth);
        bool headerSent = false;
        // The second pass happens only after a 401 with an OAuth2 header; every other case leaves
        // at the end of the first.
        for (int pass = 0; pass < 2; ++pass) {
            TStringList headers;
            // A copy, so that adding Authorization, or removing it on a redirect, leaves the
            // caller's headers alone.
            headers.Assign(p.RequestHeaders);
            if (p.Auth) {
                // Asked again on the second pass, by which time the rejected token has been
                // emptied.
                std::string h = p.Auth->GetHeader();
                if (!h.empty()) {
                    SetHeaderValue(headers, "Authorization", h);
                    headerSent = true;
                }
            }
            std::string url = p.URL;
            std::string method = UpperCase(p.Method);
            bool head = method == "HEAD";
            if (!head) {
                Trace(tlTrace, ">>>>> Request >>>>>");
                Trace(tlTrace, p.Method + " " + UrlPath(url) + " HTTP/" + p.HTTPVersion);
                // HEAD is handled apart and never reaches this test. The exception is caught below
                // like any other error.
                if (method != "GET" && method != "POST" && method != "PUT")
                    throw Exception("GetInetResource(" + p.URL + "): método " + p.Method + " no soportado.");
            }
            Transfer t;
            t.params = &p;
            t.traceData = traceData;
            std::string bodyText;
            TMemoryStream packed;
            // In a dry run the given status stands in for the server's.
            long code = status;
            if (!dryRun) {
                // Emptied on each pass, so the body of a 401 does not stay in front of the second
                // answer. A HEAD request leaves the stream untouched.
                if (p.ResponseStream && !head) {
                    p.ResponseStream->SetSize(0);
                    p.ResponseStream->SetPosition(0);
                }
                // One turn per URL. Redirects are followed here so that method, body and
                // credentials can be adjusted between hops.
                for (int hop = 0;; ++hop) {
                    // Clears the options of the hop before, so everything below is set again on
                    // each turn.
                    client.Reset();
                    bool https = LowerCase(url).rfind("https:", 0) == 0;
                    if (https) {
                        Trace(tlTrace, "TOrvInetParams.DoOnGetSocketHandler(UseSSL=True)");
                        // The client certificate is looked for only on https and is used only when
                        // it has content.
                        if (const TSSLData* cert = p.GetClientCertSSLData(); cert && !cert->Empty()) {
                            client.TLS.CertFile = cert->FileName;
                            client.TLS.CertBlob = cert->Value;
                            // This cast cannot give null: cert is set only when Auth is a
                            // TVAuthCert.
                            client.TLS.KeyPassword = dynamic_cast<TVAuthCert*>(p.Auth)->Cert().Password;
                            Trace(tlTrace, "...CertPFX assigned...");
                        }
                        VerifySSLCert(p, client);
                    } else {
                        Trace(tlTrace, "TOrvInetParams.DoOnGetSocketHandler(UseSSL=False)");
                    }
                    CURL* h = client.Handle();
                    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
                    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                                     p.HTTPVersion == "1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
                    TCurlSlist list;
                    for (int i = 0; i < headers.Count(); ++i) {
                        // The append returns the head of the list, or null on failure with the old
                        // list intact. Ownership is released before reset takes the head;
                        // otherwise reset could free the very list that was just extended.
                        curl_slist* n = curl_slist_append(list.get(), headers[i].c_str());
                        if (n) {
                            (void)list.release();
                            list.reset(n);
                        }
                    }
                    // A header name with nothing after the colon removes the one libcurl would
                    // add, so a large body goes out without waiting for a 100 Continue.
                    curl_slist* n = curl_slist_append(list.get(), "Expect:");
                    if (n) {
                        (void)list.release();
                        list.reset(n);
                    }
                    // libcurl keeps only the pointer, so list must live until Perform returns.
                    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
                    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderCallback);
                    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
                    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteCallback);
                    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
                    if (traceData) {
                        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
                        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
                        // Progress reports are off by default in libcurl; without this the
                        // callback would not be called.
                        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
                    }
                    if (head) {
                        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
                    } else if (method == "POST" || method == "PUT") {
                        curl_easy_setopt(h, CURLOPT_POST, 1L);
                        // The bytes are not copied by libcurl, so bodyCopy must not change before
                        // Perform ends. The explicit size lets bodies with zero bytes through
                        // whole.
                        curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodyCopy.Memory());
                        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyCopy.Size()));
                        // Still sent the way a POST is; only the verb on the request line changes.
                        if (method == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
                    }
                    t.sink = head ? nullptr : p.ResponseStream;
                    // Lets the header callback reserve room in the client's own record once the
                    // length is known.
                    t.collected = &client.ReceivedData;
                    t.packed = &packed;
                    t.text = head ? nullptr : &bodyText;
                    CURLcode rc = client.Perform();
                    // Moves the record of the first hop and appends the later ones, so SentData
                    // and ReceivedData hold the whole conversation. This comes before the check of
                    // rc, so a failed transfer is recorded too.
                    for (auto [from, to] :
                         {std::pair{&client.SentData, &p.SentData}, std::pair{&client.ReceivedData, &p.ReceivedData}}) {
                        if (to->empty())
                            *to = std::move(*from);
                        else
                            *to += *from;
                        // Emptied so the next hop does not add the same bytes again.
                        from->clear();
                    }
                    TraceVerifyResult(client, p, url);
                    if (rc != CURLE_OK)
                        throw Exception("No se puede conectar con la url \"" + MaskUrlPassword(url) + "\" (" +
                                        std::to_string(client.Sock().LastError) + "): " + client.Sock().LastErrorDesc);
                    // The string belongs to the curl handle, so it must be copied into url before
                    // the next Reset.
                    char* next = nullptr;
                    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
                    // Up to 20 redirects are followed. A further one is taken as the final
                    // response, with its 3xx status judged like any other.
                    if (t.redirect && next && hop < 20) {
                        Trace(tlTrace,
                              "Following redirect from " + MaskUrlPassword(url) + "  ==> " + MaskUrlPassword(next));
                        // Credentials stay with the server they were meant for.
                        if (Origin(next) != Origin(url)) {
                            std::string old;
                            int i;
                            while ((i = GetHeaderValue(headers, "Authorization", old)) >= 0) headers.Delete(i);
                        }
                        url = next;
                        // 303 turns any method into GET; 301 and 302 do so for POST only. The
                        // other redirects, such as 307, repeat the method with its body.
                        if (t.status == 303 || ((t.status == 301 || t.status == 302) && method == "POST")) {
                            method = "GET";
                            bodyCopy.Clear();
                        }
                        continue;
                    }
                    break;
                }
                code = t.status;
            }
            TStringList respHeaders;
            for (auto& hl : t.headers) respHeaders.Add(hl);
            if (head) {
                Trace(tlTrace, "<<<<< Response <<<<<");
                for (auto& hl : t.headers) Trace(tlTrace, hl);
                // HEAD has its own rule: only 200 succeeds, without AcceptedResultCodes or a
                // second pass, and a dry run succeeds with any status.
                if (!dryRun && code != 200) {
                    std::string msg = "Error en la petición HEAD a la url \"" + MaskUrlPassword(p.URL) +
                                      "\" (resultado " + std::to_string(code) + ").";
                    Trace(tlTrace, "HEAD error: " + msg);
                    p.ErrorMessage = msg;
                    result = false;
                } else {
                    p.ResponseHeaders.Assign(respHeaders);
                    RemoveEmptyHeaders(p.ResponseHeaders);
                    result = true;
                }
                break;
            }
            Trace(tlTrace, "<<<<< Response <<<<<");
            Trace(tlTrace, "HTTP/" + p.HTTPVersion + " " + std::to_string(code) + " " + t.statusText);
            for (auto& hl : t.headers) Trace(tlTrace, hl);
            if (!dryRun) {
                if (p.ResponseStream) {
                    int enc = p.GetContentEncoding(respHeaders);
                    // Counts the bytes as received, before they are unpacked.
                    int64_t size = (enc == 1 || enc == 2) ? packed.Size() : p.ResponseStream->Size();
                    Trace(tlTrace, std::to_string(size) + " bytes recibidos.");
                    if (enc == 1 || enc == 2) {
                        DecompressStream(&packed, p.ResponseStream, nullptr, enc, 10);
                        // Rewound so the caller reads from the first byte.
                        p.ResponseStream->SetPosition(0);
                    } else if (enc == 3) {
                        throw Exception("Compresión de entrada desconocida");
                    } else {
                        p.ResponseStream->SetPosition(0);
                    }
                } else {
                    Trace(tlTrace,
                          "Datos recibidos: " + bodyText.substr(0, 1024) + (bodyText.size() > 1024 ? "..." : ""));
                }
            }
            std::string codeText = std::to_string(code);
            bool retry = false;
            // Tested before the accepted codes, so listing 401 there does not make it a success.
            if (code == 401) {
                p.ErrorMessage =
                    "No tiene privilegios para acceder la url \"" + MaskUrlPassword(p.URL) + "\" (resultado 401).";
                // Worth repeating only if a token was really sent. Emptying it makes the second
                // pass ask for another, and the pass test prevents an endless loop.
                if (oauth && headerSent && pass == 0) {
                    oauth->SetAccessToken("");
                    retry = true;
                } else if (oauth && !headerSent) {
                    Trace(tlWarning, "GetInetResource OAuth2: no se puede refrescar el AccessToken");
                }
            } else if (code == 200) {
                result = true;
            } else if (p.IsAcceptedResultCode(codeText)) {
                // Comes before the 404 case, so a caller that accepts "404" gets success and no
                // error message.
                result = true;
            } else if (code == 404) {
                p.ErrorMessage = "No se ha encontrado la url \"" + MaskUrlPassword(p.URL) + "\" (resultado 404).";
            } else {
                p.ErrorMessage =
                    "Error en la petición a la url \"" + MaskUrlPassword(p.URL) + "\" (resultado " + codeText + ").";
            }
            // Filled in on failure too; after a retry the second answer replaces the first.
            p.ResultCode = codeText;
            p.ResultText = t.statusText;
            p.ResponseHeaders.Assign(respHeaders);
            RemoveEmptyHeaders(p.ResponseHeaders);
            // Also removes the 401 message left by the first pass when the second succeeds.
            if (result) p.ErrorMessage.clear();
            if (!retry) break;
        }
    } catch (const std::exception& e) {
        Trace(tlWarning, std::string("GetInetResource excepción: ") + e.what());
        p.ErrorMessage = e.what();
        result = false;
    }
    (void)hasBody;
    if (result)
        Trace(tlTrace, "...GetInetResource OK");
    else
        Trace(tlWarning, "...GetInetResource: No se puede bajar la url '" + MaskUrlPassword(p.URL) + "'.");
    // Stands outside the try, so its own exception is not caught there.
    if (!result && p.RaiseOnError && !p.ErrorMessage.empty()) throw Exception(p.ErrorMessage);
    return result;
}

// Sends one form and gives true whenever an HTTP answer arrived, whatever its status; false means
// no exchange, with the reason in error. status, received and statusText are set only on true.
static bool DoPost(const std::string& url, const std::string& formData, TStream* response, const std::string& user,
                   const std::string& password, int& status, std::vector<std::string>& sent,
                   std::vector<std::string>& received, std::string& statusText, std::string& error) {
    TCurlClient client;
    std::string ca = DefaultCACertFile();
    // Without a CA file an https request is refused before any connection is made.
    if (LowerCase(url).rfind("https:", 0) == 0 && ca.empty()) {
        error = "VerifySSLCert: no se ha encontrado el fichero de CAs de confianza (cacert.pem) junto al ejecutable.";
        return false;
    }
    client.TLS.CAFile = ca;
    client.Reset();
    CURL* h = client.Handle();
    Transfer t;
    std::string body;
    t.text = &body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, formData.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(formData.size()));
    TCurlSlist list(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    curl_slist* n = curl_slist_append(list.get(), "Expect:");
    if (n) {
        (void)list.release();
        list.reset(n);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    // Basic authentication is set up only if a user or a password is given.
    if (!user.empty() || !password.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Keeps only the outgoing pieces (dir 1), which PostURL needs for its trace.
    client.OnData = [&sent](int dir, const std::string& data) {
        if (dir == 1) sent.push_back(data);
    };
    CURLcode rc = client.Perform();
    if (rc != CURLE_OK) {
        error = client.Sock().LastErrorDesc;
        return false;
    }
    received = t.headers;
    status = static_cast<int>(t.status);
    statusText = t.statusText;
    // Written only after a completed exchange, so a failed connection leaves the caller's stream
    // as it was.
    if (response) response->WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
    if (response) response->SetPosition(0);
    return true;
}

// Only status 200 counts as success; anything else is traced in detail. The masker, when given,
// hides the values it knows in the form, the sent headers and the received data.
bool PostURL(const std::string& url, const std::string& formData, TStream* response, const std::string& user,
             const std::string& password, const TVOAuth2* masker) {
    int status = 0;
    std::vector<std::string> sent, received;
    std::string statusText, error;
    TMemoryStream local;
    // Without a stream from the caller a local one takes the body, so that it can still be traced
    // on failure.
    TStream* out = response ? response : &local;
    bool exchanged = DoPost(url, formData, out, user, password, status, sent, received, statusText, error);
    if (exchanged && status == 200) return true;
    std::string headersSent;
    if (!sent.empty()) headersSent = TCurlClient::MaskLine(sent.front());
    if (masker) headersSent = masker->Mask(headersSent);
    std::string recvText;
    for (auto& l : received) recvText += l + "\r\n";
    Trace(tlInfo, "PostURL(" + url + ", " + MaskForm(formData, masker) + "): " + std::to_string(status) + ": " +
                      (exchanged ? statusText : error));
    Trace(tlInfo, "Headers env: " + headersSent);
    Trace(tlInfo, "Headers rec: " + recvText);
    if (out->Size() > 0) {
        // Read from the start for the trace, then rewound so the caller can still read the error
        // body.
        out->SetPosition(0);
        std::string data = out->ReadRemaining();
        out->SetPosition(0);
        Trace(tlInfo, "Datos rec: " + (masker ? masker->Mask(data) : data));
    }
    return false;
}

// True means that the server answered, even with an error status, so the caller must look at
// status itself. Only a failed exchange is traced, and status then keeps the value the caller gave
// it.
bool PostForm(const std::string& url, const std::string& formData, TStream* response, int& status,
              const TVOAuth2* masker) {
    std::vector<std::string> sent, received;
    std::string statusText, error;
    bool ok = DoPost(url, formData, response, "", "", status, sent, received, statusText, error);
    if (!ok) Trace(tlInfo, "PostForm(" + url + ", " + MaskForm(formData, masker) + "): " + error);
    return ok;
}
