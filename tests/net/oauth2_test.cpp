#include "net/orveloauth2.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "foundation/trace.h"
#include "tests/net/netpeers.h"
#include "tests/support/testsupport.h"

namespace {

using namespace netpeers;

// The unsigned loop variable keeps c >> 4 within 0 to 15; a negative char would index before the
// table. Byte 0xBA gives "ba".
std::string Hex(const std::string& bytes) {
    static const char* h = "0123456789abcdef";
    std::string r;
    for (unsigned char c : bytes) {
        r += h[c >> 4];
        r += h[c & 15];
    }
    return r;
}

// The digest is copied with its explicit size because it may contain zero bytes, which would cut a
// C string short.
std::string Sha256Lower(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return Hex(std::string(reinterpret_cast<char*>(d), sizeof d));
}

// Collects the debug messages of a client.
struct DebugLog {
    std::vector<std::string> lines;
    // The callback holds a pointer to this log, so the log must stay alive and in place while the
    // client can still write messages.
    void Attach(TVAuth& a) {
        a.DebugOut = [this](TVDebugLevel, const std::string& m) { lines.push_back(m); };
    }
    std::string All() const {
        std::string r;
        for (auto& l : lines) r += l + "\n";
        return r;
    }
};

TEST(OAuth2, ConversionsAndCodes) {
    EXPECT_EQ(StrToAuthType("OAUTH2"), vatOAuth2);
    EXPECT_EQ(StrToAuthType(""), vatCustom);
    EXPECT_EQ(StrToTokenType("bearer"), vttBearer);
    EXPECT_EQ(StrToCodeChallengeMethod("PLAIN"), vccmPlain);
    // Calls that must throw, each with its exact message. The code "ms" fails because the match is
    // case-sensitive there, while "bearer" and "PLAIN" above are accepted.
    struct Bad {
        std::function<void()> call;
        std::string message;
    } bad[] = {
        {[] { StrToAuthType("basic"); }, "Tipo de autenticación desconocido (basic)"},
        {[] { StrToOAuth2Type("ms"); }, "Tipo de autenticación desconocido (ms)"},
        {[] { StrToTokenType("mac"); }, "Tipo de autenticación desconocido (mac)"},
        {[] { StrToCodeChallengeMethod("S512"); }, "Método code challenge desconocido (S512)"},
    };
    for (auto& b : bad) {
        try {
            b.call();
            // Reached when the call did not throw; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << b.message;
        } catch (const Exception& e) { EXPECT_EQ(e.what(), b.message); }
    }
    // A space becomes %20 and a plus sign %2B, so a form decoder that reads + as a space still
    // recovers the text.
    EXPECT_EQ(UrlElementEncode("a b/c:d?e=f&g+h%i~j*k(l)!'$,.-_"), "a%20b%2Fc%3Ad%3Fe%3Df%26g%2Bh%25i~j*k(l)!'$,.-_");
    // Escaping works on bytes: the two UTF-8 bytes of one letter give two escapes.
    EXPECT_EQ(UrlElementEncode("\xc3\xb1\x7f"), "%C3%B1%7F");
    // The 24 bits split into the values 62, 63, 63, 62, which the URL alphabet writes as - and _
    // where plain Base64 has + and /.
    EXPECT_EQ(Base64UrlEncode("\xfb\xff\xfe"), "-__-");
    EXPECT_EQ(Base64Encode("ab"), "YWI=");
    EXPECT_EQ(Sha256("abc", true), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // One character over the limit: 100 are kept and the dots come on top.
    EXPECT_EQ(ShortenForLog(std::string(101, 'x')), std::string(100, 'x') + "...");
    std::string r = RandomString(64, "ab");
    EXPECT_EQ(r.size(), 64u);
    EXPECT_EQ(r.find_first_not_of("ab"), std::string::npos);
    EXPECT_EQ(RandomString(32, "").size(), 32u);
    EXPECT_NE(RandomString(32, ""), RandomString(32, ""));
}

TEST(OAuth2, PresetsAndMacros) {
    TVOAuth2 o;
    o.SetOAuth2Codigo("MS");
    o.TenantId = "abc";
    // TenantId was set after the preset, so the tenant must be filled in when the URL is read, not
    // when the preset is loaded.
    EXPECT_NE(o.GetUrlToken().find("/abc/oauth2/v2.0/token"), std::string::npos);
    EXPECT_NE(o.GetUrlAuth().find("/abc/oauth2/v2.0/authorize"), std::string::npos);
    EXPECT_EQ(o.ScopeList().Count(), 6);
    std::string scope = o.GetScope();
    EXPECT_EQ(scope.rfind("openid profile offline_access https://", 0), 0u) << scope;
    EXPECT_NE(scope.find("/IMAP.AccessAsUser.All"), std::string::npos);
    EXPECT_EQ(o.CodeChallengeMethod, vccmPlain);
    EXPECT_EQ(o.AccessTokenPath, "access_token");
    EXPECT_EQ(o.ErrorCodePath, "error.code");
    EXPECT_THROW(o.SetOAuth2Codigo("ms"), Exception);
    // The rejected code must leave the earlier type in place.
    EXPECT_EQ(o.OAuth2Codigo(), "MS");

    TVOAuth2 targa;
    targa.SetOAuth2Type(votTarga);
    EXPECT_EQ(targa.AuthAuthType, vatBasic);
    // For this type the field holds a grant name instead of a JSON path; the refresh test below
    // expects it as the grant_type.
    EXPECT_EQ(targa.RefreshTokenPath, "client_credentials");
    TVOAuth2 dw;
    dw.SetOAuth2Type(votDocuware);
    EXPECT_TRUE(dw.RefreshTokenPath.empty());
    EXPECT_EQ(dw.GetScope(), "docuware.platform");

    TVOAuth2 custom;
    custom.SetOAuth2Type(votCustom);
    EXPECT_TRUE(custom.AccessTokenPath.empty());
    custom.UrlToken = "https://127.0.0.1:9443/token";
    custom.ClientId = "c";
    custom.ClientSecret = "s";
    std::string token;
    // URL, id and secret are filled in, which leaves the empty RefreshTokenPath as the reason for
    // the refusal.
    EXPECT_FALSE(custom.RefreshAccessToken(token));
    EXPECT_EQ(custom.LastErrorMessage, "RefreshAccessToken: RefreshTokenPath not set.");

    TVAuth a;
    a.UserName = "j k";
    a.ParamsList().Add("a={USER_NAME}");
    a.ParamsList().Add("b");
    // Each entry gets a leading ampersand, and the macro's value is URL-encoded: "j k" turns into
    // j%20k. An entry without an equals sign passes through unchanged.
    EXPECT_EQ(a.GetParams(), "&a=j%20k&b");
    a.ParamsList().Clear();
    EXPECT_EQ(a.GetParams(), "");
    a.Password = "p";
    // Macro names match in either case, and false leaves the value unencoded.
    EXPECT_EQ(a.ReplaceMacros("{user_name}:{Password}", false), "j k:p");
    custom.ClientId = "cid";
    custom.UserName = "u";
    custom.Password = "p";
    // The underscore in a macro name is optional. TVOAuth2 leaves {PASSWORD} as text here even
    // though Password is set, unlike the TVAuth object above.
    EXPECT_EQ(custom.ReplaceMacros("{CLIENT_ID}/{clientsecret}/{PASSWORD}", false), "cid/s/{PASSWORD}");
}

TEST(OAuth2, RedirectUriAndTokenJson) {
    TVOAuth2 o;
    o.SetRedirectUri("http://localhost:8080/cb");
    EXPECT_EQ(o.ListenPort, 8080);
    o.SetRedirectUri("http://localhost/cb");
    // Without a port in the URI, the HTTP default of 80 applies.
    EXPECT_EQ(o.ListenPort, 80);
    TVOAuth2 p;
    EXPECT_EQ(p.GetRedirectUri(), "http://localhost/");
    p.ListenPort = 5123;
    EXPECT_EQ(p.GetRedirectUri(), "http://localhost:5123/");
    p.SetRedirectUri("http://localhost:40000/");
    // 40000 does not fit a signed 16-bit field, where it would read as -25536; the cast makes the
    // comparison hold for either signedness.
    EXPECT_EQ(static_cast<uint16_t>(p.ListenPort), 40000);
    EXPECT_EQ(p.GetRedirectUri(), "http://localhost:40000/");

    DebugLog log;
    log.Attach(o);
    o.SetOAuth2Type(votGoogle);
    o.SetAccessToken("x");
    // Setting a token before there is any JSON is reported through the debug output and does not
    // throw.
    EXPECT_EQ(log.All(), "Can not set access token, TokenJson not initialized.\n");
    o.SetTokenJsonStr(R"({"access_token":"a1","token_type":"Bearer","refresh_token":"r1","error":{"code":"c"}})");
    EXPECT_TRUE(o.Modified);
    EXPECT_EQ(o.TokenJsonStr(),
              "{\n  \"access_token\": \"a1\",\n  \"token_type\": \"Bearer\",\n  \"refresh_token\": \"r1\",\n  "
              "\"error\": {\n    \"code\": \"c\"\n  }\n}");
    EXPECT_EQ(GetJsonPathValue(*StrToJsonObject(o.TokenJsonStr()), "error.code"), "c");
    EXPECT_EQ(o.GetHeader(), "Bearer a1");
    o.Modified = false;
    o.SetTokenJsonStr(
        R"({"access_token": "a1", "token_type": "Bearer", "refresh_token": "r1", "error": {"code": "c"}})");
    // The same members with other spacing do not count as a change.
    EXPECT_FALSE(o.Modified);
    try {
        o.SetTokenJsonStr("[1,2]");
        FAIL();
    } catch (const Exception& e) { EXPECT_STREQ(e.what(), "Can not convert string to json ([1,2])"); }
    // The failed parse of the array must not disturb the JSON already stored.
    EXPECT_EQ(o.GetAccessTokenFromJson(), "a1");
    o.SetRefreshToken("r2");
    EXPECT_EQ(o.GetRefreshToken(), "r2");
    o.ScopePath = "scope.granted";
    o.SetAccessToken("");
    EXPECT_EQ(o.GetAccessTokenFromJson(), "");
    // Modified was still false after the equal JSON, so the token changes since then raised it.
    EXPECT_TRUE(o.Modified);
}

TEST(OAuth2, RefreshBodiesAgainstTheEchoResource) {
    // The expected bodies are compared by hash, so they must match byte for byte: parameter order,
    // the escaped rt%2F1 and the double ampersand before x=1 all count.
    struct Case {
        const char* name;
        TVOAuth2Type type;
        TVAuthSubType sub;
        std::string json;
        std::string tokenParams;
        std::string body;
    } cases[] = {
        {"google", votGoogle, vstNone, R"({"access_token":"","refresh_token":"rt/1"})", "x=1",
         "client_id=orvel-client&client_secret=cs-7f3a9b&refresh_token=rt%2F1&grant_type=refresh_token&&x=1"},
        {"no refresh token", votGoogle, vstNone, "", "",
         "client_id=orvel-client&client_secret=cs-7f3a9b&grant_type=refresh_token"},
        {"targa", votTarga, vstNone, "", "", "grant_type=client_credentials"},
        {"password", votDocuware, vstUserCred, "", "",
         "grant_type=password&scope=docuware.platform&client_id=orvel-client&username=ana&password=ana-pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TVOAuth2 o;
        o.SetOAuth2Type(c.type);
        o.SetAuthSubType(c.sub);
        // Set after the type, so that loading the preset cannot replace the echo address.
        o.UrlToken = "https://127.0.0.1:8443/echo";
        o.ClientId = ClientId;
        o.ClientSecret = ClientSecret;
        o.UserName = "ana";
        o.Password = "ana-pw";
        if (!c.tokenParams.empty()) o.SetTokenParams(c.tokenParams);
        if (!c.json.empty()) o.SetTokenJsonStr(c.json);
        DebugLog log;
        log.Attach(o);
        std::string token;
        // The echo answer brings no usable token, so the refresh fails in each row and ends
        // waiting for user consent.
        EXPECT_FALSE(o.RefreshAccessToken(token));
        EXPECT_EQ(o.LastErrorMessage, "RefreshAccessToken: Esperando afirmación OAuth2 del usuario");
        // Searching for the hash lets the test confirm the body while still requiring that its
        // secrets stay out of the log.
        EXPECT_NE(log.All().find(Sha256Lower(c.body)), std::string::npos) << log.All();
        // The refresh token is looked for both raw and URL-encoded, since the body carries the
        // encoded form.
        for (const char* secret : {ClientSecret, "ana-pw", "rt/1", "rt%2F1"})
            EXPECT_EQ(log.All().find(secret), std::string::npos) << secret;
    }
}

TEST(OAuth2, RefreshWithTheStandIn) {
    std::string cid = UniqueClient("refresh");
    // Targa: client credentials with basic authentication.
    {
        TVOAuth2 o;
        o.SetOAuth2Type(votTarga);
        o.ClientId = cid;
        o.ClientSecret = ClientSecret;
        std::string token;
        ASSERT_TRUE(o.RefreshAccessToken(token)) << o.LastErrorMessage;
        EXPECT_EQ(o.GetHeader(), "Bearer " + token);
        std::string st = StandInState(cid);
        // The form holds just the grant type, which shows that the id and secret travelled in the
        // basic authentication header and not in the body.
        EXPECT_NE(st.find(R"({"path": "/token", "form": {"grant_type": "client_credentials"}, "basic": true})"),
                  std::string::npos)
            << st;
    }
    // The answer without a refresh token keeps the stored one; OnSaveJson gets the new JSON.
    Control(cid, R"("drop_refresh": true)");
    {
        auto o = StandInClient(R"({"access_token":"old","token_type":"Bearer","refresh_token":"rt-1"})", cid);
        std::string saved;
        o->OnSaveJson = [&](const std::string& j) { saved = j; };
        std::string token;
        ASSERT_TRUE(o->RefreshAccessToken(token)) << o->LastErrorMessage;
        EXPECT_EQ(o->GetRefreshToken(), "rt-1");
        EXPECT_EQ(o->GetAccessTokenFromJson(), token);
        EXPECT_EQ(saved, o->TokenJsonStr());
        // StandInClient hands the client over with Modified false, so the refresh itself set it.
        EXPECT_TRUE(o->Modified);
    }
    // invalid_grant: consent attempted for vstNone only; the provider's error is the message.
    Control(cid, R"("invalid_grant": true)");
    for (TVAuthSubType sub : {vstNone, vstClientCred}) {
        auto o = StandInClient(R"({"access_token":"","refresh_token":"rt-1"})", cid);
        o->SetAuthSubType(sub);
        DebugLog log;
        log.Attach(*o);
        std::string token;
        EXPECT_FALSE(o->RefreshAccessToken(token));
        EXPECT_EQ(o->LastErrorMessage, "RefreshAccessToken: invalid_grant - Token has been expired or revoked.");
        // One comparison covers both passes: the consent message must appear for vstNone and be
        // absent for vstClientCred.
        EXPECT_EQ(log.All().find("NewAccessToken(get user consent)...") != std::string::npos, sub == vstNone);
        // With RaiseEx set, the same failure is thrown instead of being returned as false.
        o->RaiseEx = true;
        EXPECT_THROW(o->RefreshAccessToken(token), Exception);
    }
    // Password grant.
    Control(cid, R"("reset": true)");
    {
        auto o = StandInClient("", cid);
        o->SetAuthSubType(vstUserCred);
        o->Password = "ana-pw";
        std::string token;
        ASSERT_TRUE(o->RefreshAccessToken(token)) << o->LastErrorMessage;
        // The client started without token JSON, so this refresh token can only come from the
        // answer.
        EXPECT_FALSE(o->GetRefreshToken().empty());
    }
    // An unreachable endpoint.
    {
        auto o = StandInClient("", cid);
        o->UrlToken = "https://127.0.0.1:9/token";
        std::string token;
        EXPECT_FALSE(o->RefreshAccessToken(token));
        // No answer arrives, so the message names the URL instead of a provider error.
        EXPECT_EQ(o->LastErrorMessage,
                  "RefreshAccessToken: Error al conectar con la url \"https://127.0.0.1:9/token\"");
    }
}

TEST(OAuth2, AssignCopiesTheClient) {
    std::string cid = UniqueClient("assign");
    auto src = StandInClient(R"({"access_token":"a","token_type":"Bearer"})", cid);
    src->TenantId = "t";
    src->SetRedirectUri("http://localhost:7000/");
    TVOAuth2 dst;
    src->AssignTo(dst);
    EXPECT_EQ(dst.OAuth2Type(), votGoogle);
    EXPECT_EQ(dst.ClientSecret, ClientSecret);
    EXPECT_EQ(dst.ClientId, cid);
    // The port was never set directly; it comes from the redirect URI given to the source.
    EXPECT_EQ(dst.ListenPort, 7000);
    EXPECT_EQ(dst.GetAccessTokenFromJson(), "a");
    // The source's resolved URL is compared with the copy's plain field, so the copy must carry an
    // address that needs no further substitution.
    EXPECT_EQ(dst.UrlToken, src->GetUrlToken());
    EXPECT_EQ(dst.ScopeList().Count(), 3);
}

}  // namespace
