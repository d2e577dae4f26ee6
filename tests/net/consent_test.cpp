/*
 * Runs TVOAuth2::NewAccessToken through its browser step. The object hands an authorization URL to
 * OpenWithExplorer, waits on ListenPort for the redirect that brings the code, and exchanges the
 * code for tokens. Browser takes the user's place by fetching that URL from inside the callback,
 * and the token server keeps what it received under the client id. A test needs ClientId,
 * ClientSecret, ListenPort and the callback set before the call; the failure cases leave one out
 * or answer with an error.
 */
#include <gtest/gtest.h>

#include <regex>

#include "foundation/trace.h"
#include "net/consentlistener.h"
#include "net/orveloauth2.h"
#include "net/orvinet.h"
#include "tests/net/netpeers.h"
#include "tests/support/testsupport.h"

namespace {

using namespace netpeers;

// A port number that was closed when asked for. It is not reserved, so it is fetched just before
// use.
int FreePort() { return std::stoi(testsupport::ClosedPort()); }

// The browser: follows the authorization URL to the loopback listener.
struct Browser {
    std::vector<std::string> urls;
    std::string page;
    std::string headers;
    // The request runs to its end inside the callback, so the listener has to answer while
    // OpenWithExplorer has not yet returned. page holds the last answer, while headers gathers
    // those of successive calls.
    void Open(const std::string& url) {
        urls.push_back(url);
        TOrvInetParams p;
        p.URL = url;
        TMemoryStream out;
        p.ResponseStream = &out;
        GetInetResource(p);
        page = out.DataString();
        for (int i = 0; i < p.ResponseHeaders.Count(); ++i) headers += p.ResponseHeaders[i] + "\n";
    }
};

// Returns the value still percent-encoded, or an empty string if the parameter is missing. The
// leading [?&] and the "=" pin the whole name, so code_challenge does not match
// code_challenge_method.
std::string QueryValue(const std::string& url, const std::string& name) {
    std::smatch m;
    std::regex re("[?&]" + name + "=([^&]*)");
    return std::regex_search(url, m, re) ? m[1].str() : "";
}

TEST(Consent, AuthorizationCodeWithPkceS256AndPlain) {
    for (const char* provider : {"GOOGLE", "MS"}) {
        SCOPED_TRACE(provider);
        std::string cid = UniqueClient(std::string("consent-") + provider);
        TVOAuth2 o;
        o.SetOAuth2Codigo(provider);
        o.TenantId = "tn";
        o.ClientId = cid;
        o.ClientSecret = ClientSecret;
        // ListenPort is a signed 16-bit field: port 50000 is stored as -15536, and the cast to
        // uint16_t gives 50000 back wherever the number is printed.
        o.ListenPort = static_cast<int16_t>(FreePort());
        Browser browser;
        o.OpenWithExplorer = [&](const std::string& url) { browser.Open(url); };
        std::vector<std::string> debug;
        o.DebugOut = [&](TVDebugLevel, const std::string& m) { debug.push_back(m); };
        auto cap = std::make_unique<testsupport::TraceCapture>(tlAll);
        std::string token;
        ASSERT_TRUE(o.NewAccessToken(token)) << o.LastErrorMessage;
        std::string all = cap->Text();
        cap.reset();
        for (auto& d : debug) all += d + "\n";
        EXPECT_EQ(token, o.GetAccessTokenFromJson());
        EXPECT_FALSE(o.GetRefreshToken().empty());
        EXPECT_TRUE(o.Modified);
        ASSERT_EQ(browser.urls.size(), 1u);
        const std::string& url = browser.urls[0];
        std::string challenge = QueryValue(url, "code_challenge");
        // 43 characters are 32 bytes in Base64url without padding, the length of a SHA-256 digest.
        EXPECT_EQ(challenge.size(), 43u);
        bool s256 = std::string(provider) == "GOOGLE";
        EXPECT_EQ(QueryValue(url, "code_challenge_method"), s256 ? "S256" : "plain");
        EXPECT_EQ(QueryValue(url, "redirect_uri"),
                  "http%3A%2F%2Flocalhost%3A" + std::to_string(static_cast<uint16_t>(o.ListenPort)) + "%2F");
        EXPECT_NE(browser.page.find("La aplicación ahora tiene acceso.<br><br>Puede cerrar el explorador."),
                  std::string::npos);
        std::string state = StandInState(cid);
        // The code travelled percent-encoded once and came back as issued.
        EXPECT_NE(state.find("\"grant_type\": \"authorization_code\""), std::string::npos) << state;
        // The verifier is read from what the token server received, as the client keeps it to
        // itself.
        std::regex verifierRe(R"re("code_verifier": "([^"]+)")re");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(state, m, verifierRe)) << state;
        std::string verifier = m[1].str();
        EXPECT_EQ(verifier.size(), 43u);
        // With "plain" the challenge is the verifier, in the authorization URL.
        if (!s256) {
            EXPECT_EQ(verifier, challenge);
        } else {
            // With S256 the URL carries the hash alone, so the verifier must not show up in the
            // trace. With "plain" it is part of the traced URL and cannot be checked this way.
            EXPECT_EQ(all.find(verifier), std::string::npos);
        }
        for (const std::string& secret : {token, o.GetRefreshToken(), std::string(ClientSecret)})
            EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

// The same object goes through three failures in a row, each showing that the one before left it
// usable; custom then starts afresh.
TEST(Consent, WithoutCallbackOrWaitAndWithoutCode) {
    TVOAuth2 o;
    o.SetOAuth2Codigo("GOOGLE");
    o.ClientId = UniqueClient("nocb");
    o.ClientSecret = ClientSecret;
    std::string token;
    EXPECT_FALSE(o.NewAccessToken(token));
    EXPECT_EQ(o.LastErrorMessage, "NewAccessToken: Can not open explorer (OpenWithExplorer unset).");

    o.ListenPort = static_cast<int16_t>(FreePort());
    int calls = 0;
    o.OpenWithExplorer = [](const std::string&) {};
    // True twice, then false: the wait ends at the third call, with nothing having arrived.
    o.WaitFunc = [&] { return ++calls < 3; };
    EXPECT_FALSE(o.NewAccessToken(token));
    EXPECT_EQ(o.LastErrorMessage, "Esperando afirmación OAuth2 del usuario");
    EXPECT_EQ(calls, 3);

    Browser browser;
    // Without WaitFunc the wait ends through the request itself, which reports an error in place
    // of a code.
    o.WaitFunc = nullptr;
    o.OpenWithExplorer = [&](const std::string&) {
        browser.Open("http://127.0.0.1:" + std::to_string(static_cast<uint16_t>(o.ListenPort)) +
                     "/?error=access_denied");
    };
    EXPECT_FALSE(o.NewAccessToken(token));
    EXPECT_EQ(o.LastErrorMessage, "Esperando afirmación OAuth2 del usuario");
    std::string page = THTTPServerThread::ReplyPage(false);
    EXPECT_EQ(browser.page, page);
    EXPECT_NE(
        page.find("Algo no ha funcionado.<br><br>La aplicación NO tiene acceso.<br><br>Puede cerrar el explorador."),
        std::string::npos);
    // The announced length is compared with the page in bytes; the accented letters take two each
    // in UTF-8.
    EXPECT_NE(browser.headers.find("Content-length: " + std::to_string(page.size())), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 2), "\r\n");

    TVOAuth2 custom;
    custom.SetOAuth2Type(votCustom);
    EXPECT_FALSE(custom.NewAccessToken(token));
    EXPECT_EQ(custom.LastErrorMessage, "NewAccessToken: Scope list not set.");
}

TEST(Consent, AnswerWithoutRefreshTokenKeepsTheStoredJson) {
    std::string cid = UniqueClient("norefresh");
    // Makes the token server leave the refresh token out of its answer.
    Control(cid, R"("drop_refresh": true)");
    TVOAuth2 o;
    o.SetOAuth2Codigo("GOOGLE");
    o.ClientId = cid;
    o.ClientSecret = ClientSecret;
    o.SetTokenJsonStr(R"({"access_token":"old","refresh_token":"old-r"})");
    // Cleared after the JSON is loaded, so that a true at the end could come from NewAccessToken
    // alone.
    o.Modified = false;
    o.ListenPort = static_cast<int16_t>(FreePort());
    Browser browser;
    o.OpenWithExplorer = [&](const std::string& url) { browser.Open(url); };
    std::string token;
    EXPECT_TRUE(o.NewAccessToken(token));
    EXPECT_FALSE(token.empty());
    EXPECT_NE(token, "old");
    // The call succeeds and still leaves a message, so a caller should judge by the result and not
    // by an empty LastErrorMessage. The new token serves this once: it is returned but not stored,
    // and the old JSON with its refresh token survives.
    EXPECT_EQ(o.LastErrorMessage.rfind("NewAccessToken: Respuesta sin identificador de acceso o refresco (", 0), 0u);
    EXPECT_EQ(o.LastErrorMessage.find(token), std::string::npos);
    EXPECT_EQ(o.GetAccessTokenFromJson(), "old");
    EXPECT_FALSE(o.Modified);
}

}  // namespace
