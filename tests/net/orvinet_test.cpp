/*
 * Sends requests through GetInetResource and PostURL to local HTTP and HTTPS peers and checks the
 * body, result code, error text and trace that come back. For GetInetResource a test fills a
 * TOrvInetParams with a URL and, where needed, a method, headers, streams or an Auth object, then
 * reads the outcome from that same object. Streams and Auth objects are handed over by address and
 * stay owned by the test, so they must outlive the call. The peers have to be running beforehand,
 * and a trace capture has to exist before the request it is meant to see.
 */
#include "net/orvinet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"
#include "net/orveloauth2.h"
#include "tests/net/netpeers.h"
#include "tests/support/testsupport.h"

namespace {

using namespace netpeers;

// Only the Http port gives the http scheme; any other port number is taken as TLS, so a further
// plain peer would need its own case here.
std::string Url(int port, const std::string& path) {
    return (port == Http ? "http" : "https") + std::string("://127.0.0.1:") + std::to_string(port) + path;
}

TEST(OrvInet, GetIntoAStreamAndIntoText) {
    TOrvInetParams p;
    p.URL = Url(Https, "/hello.txt");
    TMemoryStream out;
    p.ResponseStream = &out;
    ASSERT_TRUE(GetInetResource(p)) << p.ErrorMessage;
    EXPECT_EQ(out.DataString(), "hello");
    EXPECT_EQ(p.ResultCode, "200");
    EXPECT_EQ(p.ResultText, "OK");
    std::string ct;
    // GetHeaderValue returns the position of the header, so 0 is a hit and only a negative result
    // means it was not found.
    EXPECT_GE(GetHeaderValue(p.ResponseHeaders, "Content-Type", ct), 0);
    EXPECT_EQ(ct, "text/plain");
    TOrvInetParams q;
    q.URL = Url(Http, "/hello.txt");
    q.OnData = [](int, const std::string&) {};
    EXPECT_TRUE(GetInetResource(q));
    // No ResponseStream is set on q; the body and the request line are looked for in the exchange
    // recorded on the request object.
    EXPECT_NE(q.ReceivedData.find("hello"), std::string::npos);
    EXPECT_NE(q.SentData.find("GET /hello.txt HTTP/1.1"), std::string::npos);
}

TEST(OrvInet, StatusCodesRedirectAndHead) {
    testsupport::TraceCapture cap(tlTrace);
    TOrvInetParams p;
    p.URL = Url(Https, "/redirect");
    TMemoryStream out;
    p.ResponseStream = &out;
    ASSERT_TRUE(GetInetResource(p)) << p.ErrorMessage;
    EXPECT_EQ(out.DataString(), "hello");
    // The count of exactly one shows that the redirect was followed a single time.
    EXPECT_EQ(
        cap.Count("Following redirect from https://127.0.0.1:8443/redirect  ==> https://127.0.0.1:8443/hello.txt"), 1u);

    TOrvInetParams nm;
    nm.URL = Url(Https, "/notmodified");
    EXPECT_FALSE(GetInetResource(nm));
    EXPECT_EQ(nm.ResultCode, "304");
    EXPECT_EQ(nm.ErrorMessage, "Error en la petición a la url \"" + nm.URL + "\" (resultado 304).");
    nm.AcceptedResultCodes = "200;304";
    // Clear runs after the list is set, and only the URL is assigned again, so the success
    // expected below relies on AcceptedResultCodes outliving Clear.
    nm.Clear();
    nm.URL = Url(Https, "/notmodified");
    EXPECT_TRUE(GetInetResource(nm)) << nm.ErrorMessage;

    TOrvInetParams nf;
    nf.URL = Url(Https, "/missing");
    EXPECT_FALSE(GetInetResource(nf));
    EXPECT_EQ(nf.ErrorMessage, "No se ha encontrado la url \"" + nf.URL + "\" (resultado 404).");
    // With RaiseOnError the same 404 that was returned as false leaves the call as an Exception.
    nf.RaiseOnError = true;
    EXPECT_THROW(GetInetResource(nf), Exception);

    TOrvInetParams head;
    head.URL = Url(Https, "/missing");
    head.Method = "HEAD";
    EXPECT_FALSE(GetInetResource(head));
    // For HEAD a 404 shows only in the return value and ErrorMessage. ResultCode stays empty, so a
    // caller cannot branch on the code.
    EXPECT_TRUE(head.ResultCode.empty());
    EXPECT_FALSE(head.ErrorMessage.empty());
    head.URL = Url(Https, "/hello.txt");
    head.ErrorMessage.clear();
    EXPECT_TRUE(GetInetResource(head));

    TOrvInetParams del;
    del.URL = Url(Https, "/hello.txt");
    del.Method = "DELETE";
    EXPECT_FALSE(GetInetResource(del));
    EXPECT_EQ(del.ErrorMessage, "GetInetResource(" + del.URL + "): método DELETE no soportado.");

    TOrvInetParams dry;
    dry.URL = "https://127.0.0.1:1/never";
    dry.Method = "POST";
    TMemoryStream body(std::string("abc"));
    dry.RequestBody = &body;
    // With 200 as second argument the call succeeds although the URL names port 1, and SentData
    // holds exactly the three body bytes, without request line or headers.
    EXPECT_TRUE(GetInetResource(dry, 200));
    EXPECT_EQ(dry.SentData, "abc");
}

TEST(OrvInet, ContentEncodingsBothWays) {
    TOrvInetParams p;
    p.URL = Url(Https, "/echo");
    p.Method = "POST";
    p.RequestHeaders.Add("Content-Encoding: gzip");
    // One repeated character compresses very well: 5000 bytes must leave in under 1000, headers
    // included, while the echoed body has to equal the uncompressed text. Together the two checks
    // show that compression took place on the way out.
    std::string text(5000, 'z');
    TMemoryStream body(text);
    p.RequestBody = &body;
    TMemoryStream out;
    p.ResponseStream = &out;
    ASSERT_TRUE(GetInetResource(p)) << p.ErrorMessage;
    auto json = StrToJsonObject(out.DataString());
    EXPECT_EQ((*json)["encoding"], "gzip");
    EXPECT_EQ((*json)["body"], text);
    EXPECT_LT(p.SentData.size(), 1000u);

    TOrvInetParams br;
    br.URL = Url(Https, "/echo");
    br.Method = "POST";
    br.RequestHeaders.Add("Content-Encoding: br");
    br.RequestBody = &body;
    EXPECT_FALSE(GetInetResource(br));
    // An outgoing encoding that is not supported ends the call with an error; the body is not sent
    // uncompressed instead.
    EXPECT_EQ(br.ErrorMessage, "Tipo de compresión de salida desconocida");

    TOrvInetParams gz;
    gz.URL = Url(Https, "/gzip.txt");
    TMemoryStream plain;
    gz.ResponseStream = &plain;
    ASSERT_TRUE(GetInetResource(gz)) << gz.ErrorMessage;
    std::string expected;
    // The 17 characters repeated 100 times make 1700, the length after decompression.
    for (int i = 0; i < 100; ++i) expected += "compressed hello ";
    EXPECT_EQ(plain.DataString(), expected);
    // The stream is left at its start, so a caller can read the decompressed body without seeking.
    EXPECT_EQ(plain.Position(), 0);
}

TEST(OrvInet, ServerCertificateChecks) {
    // Each row is a peer, the VerifySSLCert setting and the expected result. The peers with
    // another name or a self-signed certificate appear twice, failing with the check on and
    // passing with it off, which pins the failure to the certificate and not to the connection.
    struct Case {
        int port;
        bool verify;
        bool ok;
    } cases[] = {{Https, true, true},
                 {HttpsOtherName, true, false},
                 {HttpsSelfSigned, true, false},
                 {HttpsOtherName, false, true},
                 {HttpsSelfSigned, false, true}};
    for (const auto& c : cases) {
        TOrvInetParams p;
        p.URL = Url(c.port, "/hello.txt");
        p.VerifySSLCert = c.verify;
        EXPECT_EQ(GetInetResource(p), c.ok) << c.port << " " << p.ErrorMessage;
    }
    TOrvInetParams p;
    p.URL = Url(Https, "/hello.txt");
    p.CACertFile = "/nonexistent/ca.pem";
    EXPECT_FALSE(GetInetResource(p));
    EXPECT_EQ(p.ErrorMessage, "No existe el fichero de CAs de confianza \"/nonexistent/ca.pem\".");
    // A CA list that does not hold the test CA.
    p.ErrorMessage.clear();
    p.CACertFile = CertFile("self.pem");
    EXPECT_FALSE(GetInetResource(p));
}

// The default CA list is "cacert.pem" beside the program: a copy of this test
// program in a folder without one runs the request and reports.
TEST(OrvInet, NoCaFileBesideTheProgram) {
    // The test runs in two roles. The parent copies its own binary and starts the copy with this
    // variable set; the copy finds the variable and makes the requests.
    const char* child = std::getenv("ORVEL_NET_NO_CA_CHILD");
    TOrvInetParams p;
    p.URL = Url(Https, "/hello.txt");
    if (child) {
        EXPECT_FALSE(GetInetResource(p));
        EXPECT_EQ(p.ErrorMessage,
                  "VerifySSLCert: no se ha encontrado el fichero de CAs de confianza (cacert.pem) junto al ejecutable. "
                  "Indíquelo en CACertFile.");
        // Without verification no CA list is needed, so the same request passes in the same
        // folder.
        p.VerifySSLCert = false;
        EXPECT_TRUE(GetInetResource(p));
        // Returning here keeps the child from copying and starting itself again without end.
        return;
    }
    testsupport::TempDir dir("orvnoca");
    std::string copy = dir.File("test_net");
    // On Linux this link leads to the running binary. Only the binary is copied, so no cacert.pem
    // lies beside the new program.
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    auto r = testsupport::RunProcess({copy, "--gtest_filter=OrvInet.NoCaFileBesideTheProgram"}, "", true,
                                     {"ORVEL_NET_NO_CA_CHILD=1"});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    // A filter that matches nothing also ends with exit code 0 in GoogleTest, so the output must
    // show that one test really ran.
    EXPECT_NE(r.Output.find("[  PASSED  ] 1 test"), std::string::npos) << r.Output;
}

TEST(OrvInet, ClientCertificateFromFileAndBytes) {
    TOrvInetParams p;
    p.URL = Url(HttpsClientCert, "/hello.txt");
    EXPECT_FALSE(GetInetResource(p));
    TVAuthCert file;
    file.Cert().SetFileName(CertFile("client.p12"));
    file.Cert().Password = "clientpw";
    // The test never assigns Store; it must read csFileP12 once the file name and password are
    // set.
    EXPECT_EQ(file.Cert().Store, csFileP12);
    p.Auth = &file;
    p.ErrorMessage.clear();
    EXPECT_TRUE(GetInetResource(p)) << p.ErrorMessage;
    TVAuthCert bytes;
    // Here Cert receives the contents of the file, not its path.
    bytes.Cert().Cert = ReadFileToString(CertFile("client.p12"));
    bytes.Cert().Password = "clientpw";
    p.Auth = &bytes;
    EXPECT_TRUE(GetInetResource(p)) << p.ErrorMessage;
    // p still points to this object, so the new password counts for the next request, and the
    // earlier success must not hide it.
    bytes.Cert().Password = "wrong";
    EXPECT_FALSE(GetInetResource(p));
}

// The stored token is refused, a new one is obtained with the refresh token, and the request is
// repeated with it. The caller sees only the final body, while the client object keeps the new
// token.
TEST(OrvInet, BearerRetriedOnceWithARefreshedToken) {
    std::string cid = UniqueClient("bearer");
    testsupport::TraceCapture cap(tlAll);
    auto o = StandInClient(R"({"access_token":"at-stale","token_type":"Bearer","refresh_token":"rt-1"})", cid);
    TOrvInetParams p;
    p.URL = Url(Https, "/bearer");
    p.Auth = o.get();
    TMemoryStream out;
    p.ResponseStream = &out;
    ASSERT_TRUE(GetInetResource(p)) << p.ErrorMessage;
    EXPECT_EQ(out.DataString(), "hola ana");
    EXPECT_NE(o->GetAccessTokenFromJson(), "at-stale");
    std::string t = cap.Text();
    // The list is built after the request, so it covers the old token and also the refreshed ones.
    for (const std::string& secret : {std::string("at-stale"), std::string("rt-1"), std::string(ClientSecret),
                                      o->GetAccessTokenFromJson(), o->GetRefreshToken()})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret;
    EXPECT_NE(t.find("Authorization: Bearer *****"), std::string::npos);

    // A redirect keeps the header on the same server and drops it for another one.
    TOrvInetParams same;
    same.URL = Url(Https, "/redirect-bearer");
    same.Auth = o.get();
    EXPECT_TRUE(GetInetResource(same)) << same.ErrorMessage;
    TOrvInetParams other;
    other.URL = Url(Https, "/redirect-bearer-other");
    other.Auth = o.get();
    EXPECT_FALSE(GetInetResource(other));
    EXPECT_EQ(other.ResultCode, "401");
    int toOther = 0;
    // Cuts SentData into single requests, each running from one "GET " to the next; the last takes
    // the rest of the text. The search resumes at p + 4 to step past the current match.
    for (size_t p = other.SentData.find("GET "); p != std::string::npos;) {
        size_t next = other.SentData.find("GET ", p + 4);
        std::string request = other.SentData.substr(p, next == std::string::npos ? std::string::npos : next - p);
        if (request.find("Host: 127.0.0.1:8080") != std::string::npos) {
            ++toOther;
            EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
        }
        p = next;
    }
    // The other server is reached twice, once per pass: the first 401 causes one repeat, which
    // follows the redirect again.
    EXPECT_EQ(toOther, 2);

    Control(cid, R"("refuse_new": true)");
    o->SetAccessToken("at-stale");
    TOrvInetParams q;
    q.URL = Url(Https, "/bearer");
    q.Auth = o.get();
    // With the peer set this way, going back to the old token leaves the request at 401, and the
    // error text is the one for lacking privileges.
    EXPECT_FALSE(GetInetResource(q));
    EXPECT_EQ(q.ErrorMessage, "No tiene privilegios para acceder la url \"" + q.URL + "\" (resultado 401).");
}

TEST(OrvInet, PostUrlTracesRefusalsMasked) {
    testsupport::TraceCapture cap(tlAll);
    TMemoryStream out;
    EXPECT_FALSE(PostURL(Url(Https, "/bad"), "client_secret=cs-7f3a9b&refresh_token=r9x8&x=1", &out, "u", "pw-4471"));
    std::string t = cap.Text();
    // Masking replaces the values of the two secret fields and keeps their names and the harmless
    // x=1, so the trace still shows what was posted.
    EXPECT_NE(t.find("PostURL(https://127.0.0.1:8443/bad, client_secret=*****&refresh_token=*****&x=1): 400: "),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("Datos rec: {\"error\": \"invalid_request\""), std::string::npos);
    EXPECT_NE(t.find("Headers env: "), std::string::npos);
    for (const char* secret : {"cs-7f3a9b", "r9x8", "pw-4471", "dTpwdy00NDcx"})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(PostURL(Url(Https, "/echo"), "a=1", &out, "", ""));
}

TEST(OrvInet, HeaderHelpers) {
    TStringList l;
    l.Add("Content-Type : text/plain");
    l.Add("X: 1");
    std::string v;
    EXPECT_EQ(GetHeaderValue(l, "Content-Type", v), 0);
    EXPECT_EQ(v, "text/plain");
    // The name is compared with case, although a blank before the colon is tolerated.
    EXPECT_EQ(GetHeaderValue(l, "content-type", v), -1);
    SetHeaderValue(l, "X", "2");
    SetHeaderValue(l, "Y", "3");
    EXPECT_EQ(l[1], "X: 2");
    EXPECT_EQ(l[2], "Y: 3");
    l.Add("   ");
    // The explicit length is needed because a plain literal would end at the NUL. An entry that
    // starts with NUL counts as empty, so five entries shrink to three.
    l.Add(std::string("\0x", 2));
    RemoveEmptyHeaders(l);
    EXPECT_EQ(l.Count(), 3);
    TOrvInetParams p;
    TStringList h;
    h.Add("content-encoding: x-gzip");
    // Unlike GetHeaderValue, this lookup ignores the case of the header name; the next check shows
    // that blanks and case in the value do not matter either.
    EXPECT_EQ(p.GetContentEncoding(h), 3);
    h.Put(0, "Content-Encoding:  Compress");
    EXPECT_EQ(p.GetContentEncoding(h), 1);
    p.AcceptedResultCodes = " 200 , 304";
    EXPECT_TRUE(p.IsAcceptedResultCode("304 "));
    // Codes are compared whole after trimming, so "30" does not match by being the start of 304.
    EXPECT_FALSE(p.IsAcceptedResultCode("30"));
}

}  // namespace
