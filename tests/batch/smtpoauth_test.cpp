// A batch whose SMTP server record logs in with XOAUTH2 and a stale token: the
// token refreshed during the send is stored in the record, committed, with
// one "OAUTH2" event.
#include <gtest/gtest.h>

#include "net/orvinet.h"
#include "tests/batch/smtpdeliverytest.h"

namespace {

using batchtest::QueryOne;
using batchtest::Sql;
using smtptest::Address;
using testsupport::RunIsql;

// Switches of the OAuth 2.0 stand-in for one client id.
void StandInControl(const std::string& client, const std::string& fields) {
    std::string json = "{\"client\": \"" + client + "\", " + fields + "}";
    TOrvInetParams p;
    p.URL = "https://127.0.0.1:9443/control";
    p.Method = "POST";
    TMemoryStream body(json);
    p.RequestBody = &body;
    ASSERT_TRUE(GetInetResource(p)) << p.ErrorMessage;
}

TEST(SmtpOAuth, StaleTokenRefreshedDuringTheSendIsStoredAndCommitted) {
    const std::string db = smtptest::DB();
    smtptest::Reset(db);
    // A client of this test alone whose refresh answers carry no refresh
    // token: the stored one must be kept.
    const std::string client = testsupport::RunName("orvel-client-batch");
    StandInControl(client, "\"drop_refresh\": true");
    const std::string to = Address("oauth");
    RunIsql(db, "update OAUTH_TIPO set CLIENT_ID = " + Sql(client) +
                    " where CODIGO = 'GOOGLE';"
                    "update SERVIDOR set OAUTH_TOKEN_JSON = "
                    "'{\"access_token\":\"at-stale\",\"refresh_token\":\"rt-1\",\"token_type\":\"Bearer\"}' "
                    "where CODIGO = 'SMTP_OAUTH';"
                    "insert into QV_LOTE (CODIGO) values ('LO');"
                    "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, EMAIL_ASUNTO, EMAIL_DE, COD_SERVIDOR_SMTP) "
                    "values ('LO', 1, 'OAuth', 'OAuth', 'lotes@orvel.es', 'SMTP_OAUTH');"
                    "insert into QV_TAREA_DEST values ('LO', 1, 1, 'TO', " +
                    Sql(to) + ", null); commit;");
    auto r = smtptest::RunBatch(db, "LO");
    ASSERT_FALSE(r.Failed) << r.FailureText;
    // Sent (to the STARTTLS peer of scripts/netpeers.sh, which keeps no messages).
    EXPECT_EQ(QueryOne(db, "select coalesce(RESULTADO_ENVIO, '') || RESULTADO from QV_RESULTADO"), "OK");
    EXPECT_EQ(QueryOne(db, "select count(*) from Z_LOG_CAPTURA where MENSAJE = 'Enviado'"), "1");

    const std::string stored = QueryOne(db, "select OAUTH_TOKEN_JSON from SERVIDOR where CODIGO = 'SMTP_OAUTH'");
    EXPECT_EQ(stored.find("at-stale"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"access_token\": \"at-"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"refresh_token\": \"rt-1\""), std::string::npos) << stored;
    EXPECT_EQ(QueryOne(db, "select count(*) from Z_LOG_CAPTURA where TIPO_OBJETO = 'OAUTH2' and CLAVE = 'SMTP_OAUTH'"),
              "1");
}

}  // namespace
