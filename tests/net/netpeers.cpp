#include "tests/net/netpeers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "foundation/sysutils.h"
#include "net/orvinet.h"
#include "tests/support/testsupport.h"

namespace netpeers {

namespace {
// The preset hosts are settings: every test program points them at the stand-in.
struct PresetHosts {
    PresetHosts() {
        setenv("ORVEL_OAUTH_GOOGLE_API_HOST", "127.0.0.1:9443", 1);
        setenv("ORVEL_OAUTH_GOOGLE_ACCOUNTS_HOST", "127.0.0.1:9443", 1);
        setenv("ORVEL_OAUTH_MS_LOGIN_HOST", "127.0.0.1:9443", 1);
        setenv("ORVEL_OAUTH_TARGA_SSO_HOST", "127.0.0.1:9443", 1);
    }
} presetHosts;
}  // namespace

std::string Dir() {
    const char* d = std::getenv("ORVEL_NETPEERS_DIR");
    return d && *d ? d : "/tmp/orvel-netpeers";
}

std::string CertFile(const std::string& name) { return Dir() + "/certs/" + name; }

// A missing file reads as empty, just like a truncated one.
std::string Log(const std::string& name) {
    std::string f = Dir() + "/log/" + name;
    return FileExists(f) ? ReadFileToString(f) : std::string();
}

void TruncateLog(const std::string& name) { std::ofstream(Dir() + "/log/" + name, std::ios::trunc); }

std::string UniqueClient(const std::string& tag) {
    static int n = 0;
    return std::string(ClientId) + "-" + tag + "-" + testsupport::RunTag() + "-" + std::to_string(++n);
}

// The fields are spliced in unescaped: client c with "reset": true becomes {"client": "c",
// "reset": true}.
void Control(const std::string& client, const std::string& fields) {
    std::string json = "{\"client\": \"" + client + "\"" + (fields.empty() ? "" : ", " + fields) + "}";
    TOrvInetParams p;
    p.URL = "https://127.0.0.1:9443/control";
    p.Method = "POST";
    TMemoryStream body(json);
    p.RequestBody = &body;
    // ASSERT_TRUE returns from this function alone, so the calling test runs on after a failure.
    ASSERT_TRUE(GetInetResource(p)) << p.ErrorMessage;
}

std::string StandInState(const std::string& client) {
    TOrvInetParams p;
    p.URL = "https://127.0.0.1:9443/state?client=" + client;
    TMemoryStream out;
    p.ResponseStream = &out;
    EXPECT_TRUE(GetInetResource(p)) << p.ErrorMessage;
    return out.DataString();
}

std::unique_ptr<TVOAuth2> StandInClient(const std::string& tokenJson, const std::string& client) {
    auto o = std::make_unique<TVOAuth2>();
    o->SetOAuth2Codigo("GOOGLE");
    o->ClientId = client;
    o->ClientSecret = ClientSecret;
    o->UserName = "ana";
    if (!tokenJson.empty()) o->SetTokenJsonStr(tokenJson);
    // Cleared last because SetTokenJsonStr can raise it; a later true then comes from the test's
    // own steps.
    o->Modified = false;
    return o;
}

}  // namespace netpeers
