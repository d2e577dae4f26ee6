/*
 * Moves server, OAuth2 token and e-mail template records between Firebird tables and the objects
 * used for mail. Loads and saves run inside WithRecordQuery, which supplies a query and either
 * joins the caller's active transaction or runs one of its own. The loaders return objects that
 * the caller owns, or null when the code is empty or the database is not connected. TOAuth2Helper
 * ties a loaded server to the saving side: when its OAuth2 object calls OnSaveJson, the token is
 * written back and an event logged.
 */
#include "net/orvserverrecords.h"

#include "dbservices/orvdbutils.h"
#include "fbclient/db.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibsql.h"
#include "fbclient/transactionscope.h"
#include "foundation/orvutils.h"
#include "foundation/scopeexit.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace {

bool Usable(TIBTransaction* tr) {
    return tr != nullptr && tr->DefaultDatabase() != nullptr && tr->DefaultDatabase()->Connected();
}

// Runs fn with a query on the transaction's database; the transaction is
// started when inactive and then committed at the end, whichever way fn ends.
template <class F>
void WithRecordQuery(TIBTransaction* tr, F&& fn) {
    TIBDatabase* db = tr->DefaultDatabase();
    TTransactionScope scope(tr, TScopeEnd::Commit, TScopeEnd::Commit);
    TIBQuery* query = nullptr;
    CreateDBComponents("", "", "", "", db, tr, query, true, false, false, "");
    {
        // The inner block frees the query before the commit, and also when fn throws.
        TScopeExit freeQuery([&query] { FreeDBComponent(query); });
        fn(*query);
    }
    scope.Commit();
}

std::string Text(TIBQuery& q, const char* column) { return q.FieldByName(column)->AsString(); }
bool Flag(TIBQuery& q, const char* column) { return Text(q, column) == "S"; }

// A statement passed here must name its parameter :CODIGO, even where the column is COD_PLANTILLA.
// The query is left open for the caller to read and close.
void Run(TIBQuery& q, const std::string& sql, const std::string& code) {
    if (q.Active()) q.Close();
    q.SetSQLText(sql);
    q.ParamByName("CODIGO").SetAsString(code);
    q.Open();
}

}  // namespace

// For a code that is not in the table the object comes back with none of these fields filled, not
// as null; LoadEmailPlantilla throws in that case.
std::unique_ptr<TServerData> LoadServerData(TIBTransaction* tr, const std::string& code) {
    if (code.empty() || !Usable(tr)) return nullptr;
    auto s = std::make_unique<TServerData>();
    WithRecordQuery(tr, [&](TIBQuery& q) {
        // SERVICIO is an inner join, so a server without its service gives no row; OAUTH_TIPO is a
        // left join and may be absent. CODIGO in the result is the service's code, which is why
        // the server's own is set from the argument.
        Run(q,
            "select a.USUARIO, a.CLAVE, a.PARAMETROS, a.HOST_IPV4, a.HOST_IPV6, a.HOST_NAME, a.HOST_IPV4_ALT, "
            "a.HOST_IPV6_ALT, a.HOST_NAME_ALT, a.CARPETA_MNT_LINUX, a.OAUTH_TOKEN_JSON, a.AUT_NECESARIO, b.CODIGO, "
            "b.PROTOCOLO, b.NOMBRE, b.PUERTO, b.ESQUEMA, c.CODIGO as COD_OAUTH2, c.TENANT_ID, c.CLIENT_ID, "
            "c.CLIENT_SECRET, c.URL_AUTH, c.URL_TOKEN, c.SCOPE, c.CODE_CHALLENGE_METHOD, c.PUERTO_CALLBACK, "
            "c.AUTH_PARAMS, c.TOKEN_PARAMS from SERVIDOR a join SERVICIO b on a.COD_SERVICIO = b.CODIGO left join "
            "OAUTH_TIPO c on a.OAUTH_TIPO = c.CODIGO where a.CODIGO = :CODIGO ",
            code);
        if (!q.Eof()) {
            s->Codigo = code;
            s->UserName = Text(q, "USUARIO");
            s->Passwd = Text(q, "CLAVE");
            s->Servicio = Text(q, "CODIGO");
            s->SetProtStr(Text(q, "PROTOCOLO"));
            s->SetEsquemaStr(Text(q, "ESQUEMA"));
            s->SetParams(Text(q, "PARAMETROS"));
            std::string ports = Text(q, "NOMBRE");
            TField* port = q.FieldByName("PUERTO");
            if (!port->IsNull()) ports = JoinTexts(ports, std::to_string(port->AsInteger()), ";", '\0');
            s->ServerPorts = ports;
            std::string names;
            for (const char* col :
                 {"HOST_NAME", "HOST_IPV4", "HOST_IPV6", "HOST_NAME_ALT", "HOST_IPV4_ALT", "HOST_IPV6_ALT"})
                names = JoinTexts(names, Text(q, col), ";", '\0');
            s->ServerNames = names;
            s->CarpetaMntLinux = Text(q, "CARPETA_MNT_LINUX");
            const std::string provider = Text(q, "COD_OAUTH2");
            if (!provider.empty()) {
                auto o = std::make_unique<TVOAuth2>();
                // The preset first: the provider's columns override it.
                o->SetOAuth2Codigo(provider);
                o->TenantId = Text(q, "TENANT_ID");
                o->ClientId = Text(q, "CLIENT_ID");
                o->ClientSecret = Text(q, "CLIENT_SECRET");
                o->UrlAuth = Text(q, "URL_AUTH");
                o->UrlToken = Text(q, "URL_TOKEN");
                o->SetScope(Text(q, "SCOPE"));
                o->CodeChallengeMethod = StrToCodeChallengeMethod(Text(q, "CODE_CHALLENGE_METHOD"));
                TField* listen = q.FieldByName("PUERTO_CALLBACK");
                o->ListenPort = static_cast<int16_t>(listen->IsNull() ? 0 : listen->AsInteger());
                o->SetAuthParams(Text(q, "AUTH_PARAMS"));
                o->SetTokenParams(Text(q, "TOKEN_PARAMS"));
                o->SetTokenJsonStr(Text(q, "OAUTH_TOKEN_JSON"));
                s->SetOAuth2(std::move(o));
            }
            s->AutNecesario = Text(q, "AUT_NECESARIO") == "S";
        }
        q.Close();
    });
    return s;
}

// The two flags are cleared only after the update has run, so an exception leaves the change
// marked as unsaved. If the transaction was already active, its owner's commit is still to come at
// that point.
void SaveOAuthToken(TIBTransaction* tr, TServerData* server) {
    if (!server || !server->OAuth2() || !Usable(tr)) return;
    WithRecordQuery(tr, [&](TIBQuery& q) {
        q.SetSQLText("update SERVIDOR set OAUTH_TOKEN_JSON = :OAUTH_TOKEN_JSON where CODIGO = :CODIGO ");
        q.ParamByName("OAUTH_TOKEN_JSON").SetAsString(server->OAuth2()->TokenJsonStr());
        q.ParamByName("CODIGO").SetAsString(server->Codigo);
        q.ExecSQL();
    });
    server->SetCambiado(false);
    server->OAuth2()->Modified = false;
}

// The save callback captures the two pointers and not this, so it works after the helper is gone;
// transaction and server must last as long as it can be called. The text it receives is ignored,
// since SaveOAuthToken reads the token from the server.
TOAuth2Helper::TOAuth2Helper(TIBTransaction* tr, TServerData* server) : tr_(tr), server_(server) {
    if (!server || !server->OAuth2()) return;
    server->OAuth2()->DebugOut = &TOAuth2Helper::DoDebugOut;
    server->OAuth2()->OnSaveJson = [tr, server](const std::string&) { SaveJson(tr, server); };
}

void TOAuth2Helper::DoDebugOut(TVDebugLevel level, const std::string& msg) {
    // Indexed by the level itself, so the order must follow TVDebugLevel from vdlTrace to
    // vdlError. A level outside that range is traced as an error without touching the table.
    static const TTraceLevel kLevels[] = {tlTrace, tlInfo, tlWarning, tlError};
    Trace(level >= vdlTrace && level <= vdlError ? kLevels[level] : tlError, msg);
}

void TOAuth2Helper::DoSaveJson(const std::string&) { SaveJson(tr_, server_); }

void TOAuth2Helper::SaveJson(TIBTransaction* tr, TServerData* server) {
    Trace(tlTrace, "Guardar cambios de token OAuth2 para " + server->Codigo);
    if (!Usable(tr)) {
        SaveOAuthToken(tr, server);
        return;
    }
    // The token and its event in one unit of work: committed here only when
    // the transaction was started here, also when saving fails.
    TTransactionScope scope(tr, TScopeEnd::Commit, TScopeEnd::Commit);
    // The scope inside WithRecordQuery finds the transaction active and leaves the commit to the
    // one here, which keeps token and event together.
    SaveOAuthToken(tr, server);
    LogEvento(tlInfo, "OAUTH2", server->Codigo, "", "", "Cambios guardados", "", tr, false);
    scope.Commit();
}

// Runs three queries in turn on one query object: the record, its recipients and its attachments.
// Throws when the code has no record or a recipient has an unknown type; the half-filled object is
// then freed.
std::unique_ptr<TEmailPlantilla> LoadEmailPlantilla(TIBTransaction* tr, const std::string& code) {
    if (code.empty() || !Usable(tr)) return nullptr;
    auto t = std::make_unique<TEmailPlantilla>();
    WithRecordQuery(tr, [&](TIBQuery& q) {
        Run(q, "select * from EMAIL_PLANTILLA a where a.CODIGO = :CODIGO ", code);
        if (!q.Eof()) {
            t->Codigo = code;
            t->Descripcion = Text(q, "DESCRIPCION");
            t->Remitente = Text(q, "REMITENTE");
            t->ContestarA = Text(q, "CONTESTAR_A");
            t->Asunto = Text(q, "ASUNTO");
            t->CuerpoPrefijo = Text(q, "CUERPO_PREFIJO");
            t->Cuerpo = Text(q, "CUERPO");
            t->CuerpoFirma = Text(q, "CUERPO_FIRMA");
            t->CodServidorSMTP = Text(q, "COD_SERVIDOR_SMTP");
            t->CodInforme = Text(q, "COD_INFORME");
            t->PlantillaSel = Text(q, "PLANTILLA_SEL");
            t->SalvarEnvio = Flag(q, "SALVAR_ENVIO");
            t->AcuseDeRecibo = Flag(q, "ACUSE_DE_RECIBO");
            t->CuerpoSoloLectura = Flag(q, "CUERPO_SOLO_LECTURA");
            t->AsuntoSoloLectura = Flag(q, "ASUNTO_SOLO_LECTURA");
            t->PorDefecto = Flag(q, "POR_DEFECTO");
            const std::string headers = Text(q, "CABECERAS");
            if (!headers.empty()) {
                // Cut at LF, with Trim removing the CR before it: "A: 1\r\nB: 2" gives "A: 1" and
                // "B: 2". Text that ends in LF adds an empty last line.
                size_t start = 0;
                for (;;) {
                    const size_t lf = headers.find('\n', start);
                    t->Cabeceras().Add(Trim(headers.substr(start, lf == std::string::npos ? lf : lf - start)));
                    if (lf == std::string::npos) break;
                    start = lf + 1;
                }
            }
        }
        q.Close();
        if (t->Codigo.empty()) throw Exception("No existe la plantilla " + code);

        Run(q, "select * from EMAIL_PLANTILLA_DEST a where a.COD_PLANTILLA = :CODIGO ", code);
        while (!q.Eof()) {
            const std::string type = Text(q, "TIPO_DESTINATARIO");
            std::string rest = Text(q, "DESTINATARIO");
            std::string piece;
            // One row may hold several recipients: "ana; ;luis" gives two, the blank piece being
            // skipped. The type is tested per piece, so a row with no recipient in it passes
            // whatever its type.
            while (GetToken(rest, piece, TOrvCharSet{',', ';', '\n'})) {
                piece = Trim(piece);
                if (piece.empty()) continue;
                if (type == "TO")
                    t->Paras().Add(piece);
                else if (type == "CC")
                    t->Ccs().Add(piece);
                else if (type == "BCC")
                    t->Bccs().Add(piece);
                else
                    throw Exception("Tipo de destinatario " + type + " no soportado.");
            }
            q.Next();
        }
        q.Close();

        // Subtype 0 is binary in Firebird, so the content arrives without character set
        // conversion.
        Run(q,
            "select a.NOMBRE_FICHERO, a.INTERNO, cast(a.CONTENIDO as blob sub_type 0) as CONTENIDO from "
            "EMAIL_PLANTILLA_ADJUNTO a where a.COD_PLANTILLA = :CODIGO ",
            code);
        while (!q.Eof()) {
            TField* content = q.FieldByName("CONTENIDO");
            if (!content->IsNull()) {
                auto a = std::make_unique<TEmailAttachment>();
                auto* blob = dynamic_cast<TBlobField*>(content);
                a->Data().WriteString(blob ? blob->GetRawContent() : content->AsString());
                // Writing leaves the position at the end; it goes back to 0 so that a reader
                // starts at the first byte.
                a->Data().SetPosition(0);
                a->NombreFichero = Text(q, "NOMBRE_FICHERO");
                a->Interno = Flag(q, "INTERNO");
                t->Attachments().push_back(std::move(a));
            }
            q.Next();
        }
        q.Close();
    });
    return t;
}
