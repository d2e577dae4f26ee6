// A send with XOAUTH2 whose stored token is stale: the refresh during the login
// is stored through TOAuth2Helper in the caller's transaction with its event.
#include <gtest/gtest.h>

#include <string>

#include "fbclient/ibdatabase.h"
#include "foundation/sysutils.h"
#include "net/orvsendemail.h"
#include "net/orvserverrecords.h"
#include "tests/net/netpeers.h"
#include "tests/net/nettestdb.h"
#include "tests/support/testsupport.h"

namespace {

using nettest::MailDatabase;
using nettest::RawConnection;

TEST(SendEmailSMTP, StaleTokenIsRefreshedStoredAndRecorded) {
    RawConnection c(MailDatabase());
    // A client of the stand-in of this test alone, whose refresh answers carry
    // no refresh token: the stored one must be kept.
    const std::string client = netpeers::UniqueClient("mail");
    netpeers::Control(client, "\"drop_refresh\": true");
    c.Exec("update OAUTH_TIPO set CLIENT_ID = '" + client + "' where CODIGO = 'GOOGLE'");
    const std::string before = c.Scalar("select count(*) from Z_LOG_CAPTURA where TIPO_OBJETO = 'OAUTH2'");
    auto server = LoadServerData(c.tr.get(), "S_XOAUTH");
    ASSERT_NE(server, nullptr);
    ASSERT_NE(server->OAuth2(), nullptr);
    server->ServerPorts = "2525";  // STARTTLS with the test CA; credentials require it
    // As a batch step does: the helper on the read-write transaction, which the
    // step commits at its end.
    c.tr->StartTransaction();
    TOAuth2Helper helper(c.tr.get(), server.get());
    testsupport::TraceCapture trace(1);
    std::string error;
    const bool sent = SendEmailSMTP(error, server.get(), "remitente@orvel.es", "oauth@test.local", "", "", "OAuth",
                                    "Hola", "", "", "", nullptr, "", 1, 0, true, "", nullptr);
    EXPECT_TRUE(sent) << error;
    EXPECT_TRUE(c.tr->InTransaction());
    c.tr->Commit();

    const std::string stored = c.Scalar("select OAUTH_TOKEN_JSON from SERVIDOR where CODIGO = 'S_XOAUTH'");
    EXPECT_EQ(stored.find("at-stale"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"access_token\": \"at-"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"refresh_token\": \"rt-1\""), std::string::npos) << stored;
    EXPECT_EQ(stored, server->OAuth2()->TokenJsonStr());
    EXPECT_FALSE(server->GetCambiado());
    EXPECT_EQ(std::stoi(c.Scalar("select count(*) from Z_LOG_CAPTURA where TIPO_OBJETO = 'OAUTH2'")),
              std::stoi(before) + 1);
    EXPECT_EQ(c.Scalar("select MENSAJE from Z_LOG_CAPTURA where TIPO_OBJETO = 'OAUTH2' and CLAVE = 'S_XOAUTH' "
                       "order by ID desc rows 1"),
              "Cambios guardados");
    EXPECT_TRUE(trace.Contains("Guardar cambios de token OAuth2 para S_XOAUTH"));
    // Neither the tokens nor the client secret reach the trace.
    const std::string t = trace.Text();
    const std::string fresh = server->OAuth2()->GetAccessTokenFromJson();
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(t.find(fresh), std::string::npos);
    EXPECT_EQ(t.find("at-stale"), std::string::npos);
    EXPECT_EQ(t.find("cs-7f3a9b"), std::string::npos);
}

}  // namespace
