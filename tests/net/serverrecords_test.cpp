// E-mail templates, server records and token storage against the fixture database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fbclient/ibdatabase.h"
#include "foundation/sysutils.h"
#include "net/orvserverrecords.h"
#include "tests/net/nettestdb.h"

namespace {

using nettest::MailDatabase;
using nettest::RawConnection;
using Strings = std::vector<std::string>;

// The unnamed namespace gives this helper internal linkage, so other test sources can define the
// same name and still be linked together.
Strings Lines(const TStringList& l) {
    Strings v;
    for (int i = 0; i < l.Count(); ++i) v.push_back(l[i]);
    return v;
}

// Turns a refusal into its message, so a test can compare the exact text. A call that does not
// throw yields "no exception", which then fails the comparison. Exceptions not derived from
// std::exception pass through.
std::string Raise(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) { return ExceptionMessage(e); }
    return "no exception";
}

TEST(LoadEmailPlantilla, FillsTextsFlagsRecipientsHeadersAndAttachments) {
    RawConnection c(MailDatabase());
    auto t = LoadEmailPlantilla(c.tr.get(), "FACT");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Codigo, "FACT");
    EXPECT_EQ(t->Descripcion, "Facturas");
    EXPECT_EQ(t->Remitente, "facturas@orvel.es");
    EXPECT_EQ(t->ContestarA, "atencion@orvel.es");
    // The two escaped bytes are ñ in UTF-8, so the loaded texts must arrive in that encoding.
    EXPECT_EQ(t->Asunto, "Factura \xC3\xB1");
    EXPECT_EQ(t->CuerpoPrefijo, "<p>Pre</p>");
    EXPECT_EQ(t->Cuerpo, "Cuerpo");
    EXPECT_EQ(t->CuerpoFirma, "Firma");
    EXPECT_EQ(t->CodServidorSMTP, "SMTP1");
    EXPECT_EQ(t->CodInforme, "INF");
    EXPECT_EQ(t->PlantillaSel, "sel");
    EXPECT_TRUE(t->SalvarEnvio);
    EXPECT_FALSE(t->AcuseDeRecibo);
    EXPECT_FALSE(t->CuerpoSoloLectura);  // a lower-case s is no S
    EXPECT_TRUE(t->AsuntoSoloLectura);
    EXPECT_TRUE(t->PorDefecto);
    // Two header lines with an empty line between them give three lines.
    EXPECT_EQ(Lines(t->Cabeceras()), (Strings{"X-A: 1", "", "X-B: 2"}));
    EXPECT_EQ(Lines(t->Paras()), (Strings{"a@x.es", "z@x.es"}));
    EXPECT_EQ(Lines(t->Ccs()), (Strings{"b@x.es", "c@x.es", "d@x.es"}));
    EXPECT_EQ(Lines(t->Bccs()), (Strings{"e@x.es"}));
    // The row with a null content adds nothing.
    ASSERT_EQ(t->GetAttachmentCount(), 2);
    // The order of the attachments is not part of the contract checked here, so the name and flag
    // pairs are sorted before the comparison.
    std::vector<std::pair<std::string, bool>> names;
    for (int i = 0; i < 2; ++i) names.emplace_back(t->GetAttachment(i)->NombreFichero, t->GetAttachment(i)->Interno);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::pair<std::string, bool>>{{"condiciones.pdf", false}, {"logo.png", true}}));
    // The expected content is picked by file name for the same reason. The PNG bytes contain a NUL
    // at the ninth position, hence the explicit length 10: a load that treated the blob as C text
    // would lose the end.
    for (int i = 0; i < 2; ++i) {
        const auto* a = t->GetAttachment(i);
        EXPECT_EQ(a->Data().DataString(),
                  a->NombreFichero == "logo.png" ? std::string("\x89PNG\r\n\x1a\n\0\xFF", 10) : std::string("%PDF\n"));
    }
}

TEST(LoadEmailPlantilla, NullColumnsReadEmpty) {
    RawConnection c(MailDatabase());
    auto t = LoadEmailPlantilla(c.tr.get(), "VACIA");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Codigo, "VACIA");
    // A joined text is empty only if each part is, so one comparison covers the three columns; the
    // sum of counts below works the same way.
    EXPECT_EQ(t->Asunto + t->Cuerpo + t->Remitente, "");
    EXPECT_EQ(t->Cabeceras().Count() + t->Paras().Count() + t->GetAttachmentCount(), 0);
    EXPECT_FALSE(t->PorDefecto);
}

// Two kinds of failure are kept apart. An unknown code or an unsupported recipient type raises an
// exception with a fixed message. An empty code, a null transaction, a transaction without a
// database or one on a closed database returns null, so a caller has to be ready for both.
TEST(LoadEmailPlantilla, RefusalsAndNulls) {
    RawConnection c(MailDatabase());
    EXPECT_EQ(Raise([&] { LoadEmailPlantilla(c.tr.get(), "NOHAY"); }), "No existe la plantilla NOHAY");
    EXPECT_EQ(Raise([&] { LoadEmailPlantilla(c.tr.get(), "MIXTO"); }), "Tipo de destinatario Cc no soportado.");
    EXPECT_EQ(LoadEmailPlantilla(c.tr.get(), ""), nullptr);
    EXPECT_EQ(LoadEmailPlantilla(nullptr, "FACT"), nullptr);
    TIBTransaction noDb;
    EXPECT_EQ(LoadEmailPlantilla(&noDb, "FACT"), nullptr);
    TIBDatabase closed;
    // Here a database is assigned but was never opened, unlike the case before, which has none.
    TIBTransaction onClosed;
    onClosed.SetDefaultDatabase(&closed);
    EXPECT_EQ(LoadEmailPlantilla(&onClosed, "FACT"), nullptr);
}

TEST(LoadEmailPlantilla, TransactionsAreLeftAsFound) {
    RawConnection c(MailDatabase());
    // Inactive: started for the load and committed, also when the load fails.
    ASSERT_FALSE(c.tr->InTransaction());
    ASSERT_NE(LoadEmailPlantilla(c.tr.get(), "FACT"), nullptr);
    EXPECT_FALSE(c.tr->InTransaction());
    EXPECT_THROW(LoadEmailPlantilla(c.tr.get(), "NOHAY"), Exception);
    EXPECT_FALSE(c.tr->InTransaction());
    EXPECT_THROW(LoadEmailPlantilla(c.tr.get(), "MIXTO"), Exception);
    EXPECT_FALSE(c.tr->InTransaction());
    // Active: stays active and uncommitted, with the caller's work in it.
    c.tr->StartTransaction();
    // The row is inserted but not committed, so the load can find PENDIENTE only by reading inside
    // the caller's transaction.
    TIBSQL q;
    q.SetDatabase(c.db.get());
    q.SetTransaction(c.tr.get());
    q.SetSQLText("insert into EMAIL_PLANTILLA (CODIGO, ASUNTO) values ('PENDIENTE', 'p')");
    q.ExecQuery();
    ASSERT_NE(LoadEmailPlantilla(c.tr.get(), "PENDIENTE"), nullptr);
    // A failed load must not end a transaction it did not start, or the caller would lose the
    // pending insert.
    EXPECT_THROW(LoadEmailPlantilla(c.tr.get(), "NOHAY"), Exception);
    EXPECT_TRUE(c.tr->InTransaction());
    // A count of 0 after the rollback shows that neither load committed the caller's work on the
    // way.
    c.tr->Rollback();
    EXPECT_EQ(c.Scalar("select count(*) from EMAIL_PLANTILLA where CODIGO = 'PENDIENTE'"), "0");
}

}  // namespace

namespace {

// Follows one complete record into the descriptor and its OAuth client: plain columns, the parsed
// protocol, the joined host and port lists, and the stored token. The expected values are tied to
// the fixture row S_FULL, and the client's to the GOOGLE provider row, so a change in either has
// to be made here too.
TEST(LoadServerData, FillsTheDescriptorAndItsOAuthClient) {
    RawConnection c(MailDatabase());
    auto s = LoadServerData(c.tr.get(), "S_FULL");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Codigo, "S_FULL");
    EXPECT_EQ(s->UserName, "ana");
    EXPECT_EQ(s->Passwd, "clave");
    EXPECT_EQ(s->Servicio, "SMTP");
    EXPECT_EQ(s->Protocolo, qvpTCP);
    EXPECT_EQ(s->Esquema, qvxNone);
    // The empty item between the two semicolons survives the load, both in the text and as an
    // empty line in the list.
    EXPECT_EQ(s->Params(), "TLS=N;;FROM=x@y.es");
    EXPECT_EQ(Lines(s->ParamArr()), (Strings{"TLS=N", "", "FROM=x@y.es"}));
    EXPECT_EQ(s->ServerPorts, "smtp;2526");
    // Names, IPv4 and IPv6 addresses share one semicolon list whose order is checked. The first
    // item need not be a name: S_TWO in the next test starts with an address.
    EXPECT_EQ(s->ServerNames, "h.example;10.0.0.1;::5;h2.example;::6");
    EXPECT_EQ(s->CarpetaMntLinux, "/mnt/docs");
    EXPECT_TRUE(s->AutNecesario);
    // The client belongs to the descriptor, so this pointer is good only while s keeps it.
    TVOAuth2* o = s->OAuth2();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->OAuth2Type(), votGoogle);
    EXPECT_EQ(o->OAuth2Codigo(), "GOOGLE");
    EXPECT_EQ(o->TenantId, "tn");
    EXPECT_EQ(o->ClientId, "orvel-client");
    EXPECT_EQ(o->ClientSecret, "cs-7f3a9b");
    EXPECT_EQ(o->UrlToken, "https://127.0.0.1:9443/token");  // the record overrides the preset
    EXPECT_EQ(o->UrlAuth, "https://127.0.0.1:9443/authorize");
    EXPECT_EQ(o->GetScope(), "email profile mail");
    EXPECT_EQ(o->CodeChallengeMethod, vccmPlain);
    EXPECT_EQ(o->ListenPort, 8123);
    EXPECT_EQ(o->GetAuthParams(), "&prompt=consent");
    EXPECT_EQ(o->GetTokenParams(), "&x=1");
    // Both tokens are read out of the stored JSON, not from columns of their own.
    EXPECT_EQ(o->GetAccessTokenFromJson(), "at-stale");
    EXPECT_EQ(o->GetRefreshToken(), "rt-1");
    EXPECT_EQ(o->RefreshTokenPath, "refresh_token");  // from the preset
}

TEST(LoadServerData, EdgeCasesOfHostsPortsProvidersAndFlags) {
    RawConnection c(MailDatabase());
    auto none = LoadServerData(c.tr.get(), "S_NOHOST");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->ServerNames, "");
    EXPECT_EQ(none->ServerPorts, "imap");  // a null port is left out
    EXPECT_FALSE(none->AutNecesario);      // a lower-case s is no S
    EXPECT_EQ(none->OAuth2(), nullptr);    // and the token JSON (no JSON at all) is not read
    auto two = LoadServerData(c.tr.get(), "S_TWO");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->ServerNames, "10.0.0.1;alt.example");
    EXPECT_EQ(two->ServerPorts, "imap;993");
    EXPECT_EQ(two->OAuth2(), nullptr);  // the provider names no OAUTH_TIPO row
    auto web = LoadServerData(c.tr.get(), "S_WEB");
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->ServerPorts, "443");  // an empty NOMBRE is left out
    EXPECT_EQ(web->Esquema, qvxHTTPS);
    // No record, or one whose service is missing (inner join): a cleared descriptor.
    for (const char* code : {"NOHAY", "S_NOSERV"}) {
        auto cleared = LoadServerData(c.tr.get(), code);
        ASSERT_NE(cleared, nullptr) << code;
        EXPECT_EQ(cleared->Codigo + cleared->ServerNames + cleared->ServerPorts + cleared->Servicio, "") << code;
        EXPECT_EQ(cleared->OAuth2(), nullptr);
    }
    // Null is the answer to a call that cannot be made at all: no code or no transaction.
    EXPECT_EQ(LoadServerData(c.tr.get(), ""), nullptr);
    EXPECT_EQ(LoadServerData(nullptr, "S_FULL"), nullptr);
}

// Runs the same refusals with an inactive and with an active transaction. When the load starts the
// transaction itself, it must also end it on the error path, or the next call on it would find it
// open.
TEST(LoadServerData, RefusedTextsFailTheLoadAndLeaveTheTransactionAsFound) {
    RawConnection c(MailDatabase());
    EXPECT_EQ(Raise([&] { LoadServerData(c.tr.get(), "S_BADPROT"); }), "El protocolo 'XYZ' no está implementado.");
    EXPECT_FALSE(c.tr->InTransaction());
    EXPECT_EQ(Raise([&] { LoadServerData(c.tr.get(), "S_BADPROV"); }), "Tipo de autenticación desconocido (RARO)");
    EXPECT_FALSE(c.tr->InTransaction());
    // A good load after two failed ones shows that the transaction object is still usable.
    ASSERT_NE(LoadServerData(c.tr.get(), "S_FULL"), nullptr);
    EXPECT_FALSE(c.tr->InTransaction());
    c.tr->StartTransaction();
    ASSERT_NE(LoadServerData(c.tr.get(), "S_FULL"), nullptr);
    // The exception passes through the caller's transaction without closing it; ending it stays
    // the caller's task, as the commit below does.
    EXPECT_THROW(LoadServerData(c.tr.get(), "S_BADPROT"), Exception);
    EXPECT_TRUE(c.tr->InTransaction());
    c.tr->Commit();
}

TEST(SaveOAuthToken, StoresTheJsonAndClearsTheFlags) {
    RawConnection c(MailDatabase());
    c.Exec("update SERVIDOR set CODIGO = CODIGO where CODIGO = 'S_FULL'");
    auto s = LoadServerData(c.tr.get(), "S_FULL");
    ASSERT_NE(s, nullptr);
    s->OAuth2()->SetTokenJsonStr(R"({"access_token":"at-new","refresh_token":"rt-1","token_type":"Bearer"})");
    s->SetCambiado(true);
    ASSERT_TRUE(s->GetCambiado());
    // An active transaction stays active and uncommitted.
    c.tr->StartTransaction();
    // The flags are cleared when the save is done, not when the transaction is committed.
    SaveOAuthToken(c.tr.get(), s.get());
    EXPECT_TRUE(c.tr->InTransaction());
    EXPECT_FALSE(s->GetCambiado());
    // After this rollback the row holds the old token again while the descriptor holds the new one
    // with its flags cleared. A caller that rolls back has to mark the token as modified itself,
    // as is done before the next save.
    c.tr->Rollback();
    EXPECT_NE(c.Scalar("select OAUTH_TOKEN_JSON from SERVIDOR where CODIGO = 'S_FULL'").find("at-stale"),
              std::string::npos);
    // An inactive one is started and committed.
    s->OAuth2()->Modified = true;
    // With no transaction active the save commits on its own, so the new token can be read back
    // right after it.
    SaveOAuthToken(c.tr.get(), s.get());
    EXPECT_FALSE(c.tr->InTransaction());
    EXPECT_FALSE(s->GetCambiado());
    EXPECT_FALSE(s->OAuth2()->Modified);
    const std::string stored = c.Scalar("select OAUTH_TOKEN_JSON from SERVIDOR where CODIGO = 'S_FULL'");
    EXPECT_EQ(stored, s->OAuth2()->TokenJsonStr());
    // The token was set as JSON on a single line but is stored with line breaks and an indent of
    // two spaces: what reaches the column is the text from TokenJsonStr(), not the one passed in.
    EXPECT_NE(stored.find("\n  \"access_token\": \"at-new\""), std::string::npos) << stored;
    // Put the record back for the other tests.
    s->OAuth2()->SetTokenJsonStr(R"({"access_token":"at-stale","refresh_token":"rt-1","token_type":"Bearer"})");
    // This save also runs without an active transaction, so the restored token is committed. Since
    // the first save the checks have been EXPECTs, which do not return, so a failed one still lets
    // the row be put back; other tests look for "at-stale" and "rt-1" in it.
    SaveOAuthToken(c.tr.get(), s.get());
    // Without a client nothing happens.
    auto plain = LoadServerData(c.tr.get(), "S_NOHOST");
    // Neither a descriptor without an OAuth client nor a null one is an error. The column must
    // still read "no json", so the call may not overwrite it with an empty token.
    SaveOAuthToken(c.tr.get(), plain.get());
    SaveOAuthToken(c.tr.get(), nullptr);
    EXPECT_EQ(c.Scalar("select OAUTH_TOKEN_JSON from SERVIDOR where CODIGO = 'S_NOHOST'"), "no json");
}

// Each debug level must reach the trace with its own label. The labels are padded to seven
// characters, the length of "warning", so "info" is followed by three spaces; the expected texts
// depend on that padding.
TEST(TOAuth2Helper, DebugLevelsGoToTheTrace) {
    testsupport::TraceCapture trace(2);
    TOAuth2Helper::DoDebugOut(vdlTrace, "d-trace");
    TOAuth2Helper::DoDebugOut(vdlInfo, "d-info");
    TOAuth2Helper::DoDebugOut(vdlWarning, "d-warning");
    TOAuth2Helper::DoDebugOut(vdlError, "d-error");
    const std::string t = trace.Text();
    for (const char* l : {"(trace  , 65001): d-trace", "(info   , 65001): d-info", "(warning, 65001): d-warning",
                          "(error  , 65001): d-error"})
        EXPECT_NE(t.find(l), std::string::npos) << l << "\n" << t;
}

}  // namespace
