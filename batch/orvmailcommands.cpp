/*
 * Sends the mails waiting in the database queue and fetches incoming mail, importing its XML
 * attachments. Sending finds the company's SMTP server, walks the due rows, completes each with
 * its template and commits the outcome row by row. Receiving stores the mailbox through POP3,
 * commits, then imports the open XML parts, marking each part and finally its mail. Both read
 * through a separate read-committed query and write through the task's read-write transaction,
 * whose retaining commits save progress without ending the loop. A connection failure flag in the
 * context, when given, stops the sending and keeps later calls from starting.
 */
#include "batch/orvmailcommands.h"

#include <memory>
#include <vector>

#include "batch/orvpooledquery.h"
#include "batch/orvbatchhooks.h"
#include "dbservices/orvconnection.h"
#include "dbservices/orvdb.h"
#include "dbservices/orvdbutils.h"
#include "dictionary/orvxml.h"
#include "fbclient/dbfields.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/scopeexit.h"
#include "foundation/trace.h"
#include "net/orveloauth2.h"
#include "net/orvmailimport.h"
#include "net/orvemailplantilla.h"
#include "net/orvsendemail.h"
#include "net/orvserverrecords.h"
#include "net/serverdata.h"

namespace {

const char* const CRLF = "\r\n";

// The aggregates return one row even when nothing matches, with null columns. A missing server
// therefore shows as an empty code, not as an empty result.
const char* const CompanySmtpSQL =
    "select max(a.DOM_SERVER) as DOM_SERVER, max(b.SERVIDOR_SMTP) as SERVIDOR_SMTP, max(c.USUARIO) as USUARIO, "
    "max(c.PARAMETROS) as PARAMETROS from EMPRESA a join EMPRESA_COMUNICACION b ON a.CODIGO = b.CODIGO join "
    "SERVIDOR c ON b.SERVIDOR_SMTP = c.CODIGO ";

// Takes the newest result row of each shipment, and takes it only while its send date is null.
// With results 5 and 8 both unsent, the shipment appears once, with ID_RESULTADO 8. If 8 has been
// sent, the shipment is not due, even though 5 has no date.
const char* const QueueSQL =
    "select a.ID as ID_ENVIO, a.CODIGO, a.TIPO, a.REMITENTE, a.CONTESTAR_A, a.PARA, a.CC, a.BCC, a.ASUNTO, "
    "a.MENSAJE, a.COD_PLANTILLA, c.ID as ID_RESULTADO from EMAIL_ENVIO_DIRECTO a join (select max(r.ID) as ID, "
    "r.ID_ENVIO from EMAIL_ENV_DIR_RESULTADOS r group by r.id_envio) b on a.ID = b.ID_ENVIO join "
    "EMAIL_ENV_DIR_RESULTADOS c on b.ID = c.ID and c.FECHA_ENVIO is null where a.CONFIRMADO = 'S' and c.FECHA >= "
    ":FECHA_DESDE ";

// Firebird turns the literal 'NOW' into the server's current time.
const char* const SentSQL = "update EMAIL_ENV_DIR_RESULTADOS set FECHA_ENVIO = 'NOW' where ID = :ID_RESULTADO ";
// Clears the unsent results that the sent one replaces; in the case of 5 and 8, row 5 goes once 8
// is sent. Rows with a send date stay as history.
const char* const OlderSQL =
    "delete from EMAIL_ENV_DIR_RESULTADOS where ID < :ID_RESULTADO and ID_ENVIO = :ID_ENVIO and FECHA_ENVIO is "
    "null ";

// The order by ID_EMAIL keeps the parts of one mail together, which LeerEmails needs to notice
// where a mail ends. Parts already marked are left out, so an interrupted run goes on with the
// remaining ones.
const char* const PartsSQL =
    "select b.ID_EMAIL, b.NRO_LINEA, b.NOMBRE_FICHERO, b.CONTENIDO_TEXTO from EMAIL_CAB a left join "
    "EMAIL_PARTES_MIME b on a.ID = b.ID_EMAIL and b.IMPORTADO = 'N' where a.COD_SERVIDOR = :COD_SERVIDOR and "
    "a.TRATADO = 'N' order by 1 ";
const char* const ImportedSQL =
    "update EMAIL_PARTES_MIME set IMPORTADO = 'S', IMPORT_RESULTADO = :IMPORT_RESULTADO where ID_EMAIL = :ID_EMAIL "
    "and NRO_LINEA = :NRO_LINEA ";
const char* const TreatedSQL = "update EMAIL_CAB set TRATADO = 'S' where ID = :ID_EMAIL ";
// Reads the declared length from Firebird's system tables, in characters rather than bytes. It is
// null for a column that is not of a character type.
const char* const ResultLengthSQL =
    "select f.RDB$CHARACTER_LENGTH from RDB$RELATION_FIELDS rf join RDB$FIELDS f on f.RDB$FIELD_NAME = "
    "rf.RDB$FIELD_SOURCE where rf.RDB$RELATION_NAME = 'EMAIL_PARTES_MIME' and rf.RDB$FIELD_NAME = "
    "'IMPORT_RESULTADO' ";

// Null and empty text become the same, so the fallbacks to the template cover both.
std::string Text(TDataSet* q, const char* name) {
    TField* f = q->FieldByName(name);
    return f->IsNull() ? std::string() : f->AsString();
}

int64_t Integer(TDataSet* q, const char* name) {
    TField* f = q->FieldByName(name);
    return f->IsNull() ? 0 : f->AsLargeInt();
}

// A retaining commit makes the changes permanent but keeps the transaction and its open cursors.
// Without an active transaction nothing happens.
void CommitRetainingIfActive(TIBTransaction* tr) {
    if (tr != nullptr && tr->InTransaction()) tr->CommitRetaining();
}

// A read-only, read-committed query of its own on a connection. The task's
// read-only transaction is a snapshot from the task's start: through it a
// second ENVIAREMAILDIRECTO of the task would see the rows the first one sent
// as still due, and RECIBIREMAIL would not see the mail it has just read.
class TFreshQuery {
public:
    explicit TFreshQuery(TOrvDB* db) {
        TIBDatabase* con = db->Connection();
        // Fills both pointers; the object owns the query and the transaction from here on.
        CreateDBComponents("", "", "", "", con, tr_, q_, true, false, false, "");
    }
    ~TFreshQuery() {
        // The query goes before the transaction it runs in.
        FreeDBComponent(q_);
        FreeDBComponent(tr_);
    }
    // A copy would free the same two components a second time.
    TFreshQuery(const TFreshQuery&) = delete;
    TFreshQuery& operator=(const TFreshQuery&) = delete;
    TIBQuery* get() const { return q_; }
    TIBQuery* operator->() const { return q_; }

private:
    TIBTransaction* tr_ = nullptr;
    TIBQuery* q_ = nullptr;
};

// A token refreshed while sending is stored through the run connection and
// committed at once (retaining), sent or not.
void HookTokenStore(TOrvDB* runDB, TServerData* server, std::unique_ptr<TOAuth2Helper>& helper) {
    TIBTransaction* tr = runDB->RWTransaction();
    // The helper is handed back to the caller because the callback below keeps a plain pointer to
    // it. It must live for as long as the server may refresh its token.
    helper = std::make_unique<TOAuth2Helper>(tr, server);
    // A server without OAuth2 has no client, and then no callback is set.
    if (TVOAuth2* client = server->OAuth2()) {
        TOAuth2Helper* h = helper.get();
        client->OnSaveJson = [h, tr](const std::string& json) {
            h->DoSaveJson(json);
            CommitRetainingIfActive(tr);
        };
    }
}

// The recipients of a queue text: cut at ",", ";" and CR LF; blanks around an
// address are not part of it.
void AddRecipients(const std::string& text, TStringList& list) {
    static const std::vector<std::string> delims{";", ",", "\r\n"};
    std::string rest = text;
    std::string item;
    // Each round takes one item off the front of rest. The text "uno; dos,,tres" adds uno, dos and
    // tres; pieces that are blank after trimming are not added.
    while (GetTokenS2(rest, item, delims, TOrvCharSet{})) {
        item = Trim(item);
        if (!item.empty()) list.Add(item);
    }
}

}  // namespace

// Sends every due mail dated from fecha on. When FalloEnvioEsError is set, the first failing row
// ends the call with an exception; otherwise the failure is logged as a warning and the next row
// follows. A missing RunDB or a failed connection noted earlier is traced and returns normally,
// while a missing TaskDB or server record raises.
void EnviarEmailDirecto(const TMailCommandContext& c, const std::string& fecha) {
    Trace(tlTrace, "EnviarEmailDirecto...");
    if (c.RunDB == nullptr) {
        Trace(tlError, "EnviarEmailDirecto error: m_orvDB not assigned.");
        return;
    }
    if (c.ConnectionFailed != nullptr && *c.ConnectionFailed) {
        Trace(tlError, "EnviarEmailDirecto error: No se puede conectar con el servidor smtp.");
        return;
    }
    try {
        if (c.TaskDB == nullptr) throw Exception("EnviarEmailDirecto error interno: m_orvDBCon sin asignar.");
        std::string codServidor;
        {
            TPooledQuery q(c.TaskDB, false);
            q->SetSQLText(CompanySmtpSQL);
            q->Open();
            if (!q->Eof()) codServidor = Trim(Text(q.get(), "SERVIDOR_SMTP"));
            q->Close();
        }
        if (codServidor.empty()) throw Exception("No se ha asignado ningún servidor smtp en los datos de empresa");
        std::unique_ptr<TServerData> server = LoadServerData(c.RunDB->ROTransaction(), codServidor);
        if (!server) throw Exception("Error en los datos del servidor smtp " + codServidor);
        // No record of that code: said as such, before any row is tried, rather
        // than as a failed connection that would stop all mail of the run.
        if (server->Codigo.empty()) throw Exception("No existe el servidor " + codServidor);
        server->OnSocketMonitor = &LogSocketDataLote;
        server->OnSocketStatus = &LogSocketStatusLote;
        std::unique_ptr<TOAuth2Helper> tokens;
        HookTokenStore(c.RunDB, server.get(), tokens);

        // Without a date the limit is the year 1900, early enough to let the whole queue through.
        // A given date must be written as yyyy-mm-dd.
        const TDateTime desde = fecha.empty() ? EncodeDate(1900, 1, 1) : StringToDateTime(fecha, "yyyy-mm-dd");
        TFreshQuery queue(c.TaskDB);
        TPooledQuery upd(c.TaskDB, true);
        // The writes go through this transaction while the queue's cursor stays open in its own,
        // so committing after each mail does not disturb the loop.
        TIBTransaction* rw = c.TaskDB->RWTransaction();
        queue->SetSQLText(QueueSQL);
        queue->ParamByName("FECHA_DESDE").SetAsDateTime(desde);
        queue->Open();
        // The flag is tested before each row, so the row that finds the server unreachable is
        // still logged, and the ones after it are not tried.
        while (!(c.ConnectionFailed != nullptr && *c.ConnectionFailed) && !queue->Eof()) {
            // Declared outside the try so that the handler can name the shipment. It stays empty
            // if reading the row fails before the ID.
            std::string idEnvioText;
            try {
                const std::string remitente = Text(queue.get(), "REMITENTE");
                const std::string contestarA = Text(queue.get(), "CONTESTAR_A");
                const std::string para = Text(queue.get(), "PARA");
                const std::string cc = Text(queue.get(), "CC");
                const std::string bcc = Text(queue.get(), "BCC");
                const std::string asunto = Text(queue.get(), "ASUNTO");
                const std::string mensaje = Text(queue.get(), "MENSAJE");
                const int64_t idEnvio = Integer(queue.get(), "ID_ENVIO");
                const int64_t idResultado = Integer(queue.get(), "ID_RESULTADO");
                idEnvioText = IntToStr(idEnvio);
                const std::string codPlantilla = Trim(Text(queue.get(), "COD_PLANTILLA"));

                std::unique_ptr<TEmailPlantilla> plantilla;
                // Loaded anew for each row, because the recipients of the row are added to the
                // template object and must not carry over to the next mail.
                if (!codPlantilla.empty()) plantilla = LoadEmailPlantilla(c.RunDB->ROTransaction(), codPlantilla);
                // A row without a template, or with a code that yields none, gets an empty one, so
                // the steps below need no second path.
                if (!plantilla) plantilla = std::make_unique<TEmailPlantilla>();

                // The row's own subject and text win; the template fills in what the row leaves
                // empty. Recipients work differently: those of the row are added to the
                // template's.
                const std::string subject = asunto.empty() ? plantilla->Asunto : asunto;
                const std::string body = mensaje.empty() ? plantilla->Cuerpo : mensaje;
                AddRecipients(para, plantilla->Paras());
                AddRecipients(cc, plantilla->Ccs());
                AddRecipients(bcc, plantilla->Bccs());
                // Runs after the three lists are filled, since a row may repeat an address the
                // template already has.
                plantilla->RemoveDuplicateRecipients();
                const std::string to = plantilla->Paras().CommaText();
                const std::string ccText = plantilla->Ccs().CommaText();
                const std::string bccText = plantilla->Bccs().CommaText();

                TEmailStreamList attachments;
                for (int i = 0; i < plantilla->GetAttachmentCount(); ++i) {
                    TEmailAttachment* a = plantilla->GetAttachment(i);
                    // The stream may stand at its end after loading, so it is rewound before
                    // sending. The list holds pointers into the template, which must outlive the
                    // send.
                    a->Data().SetPosition(0);
                    attachments.push_back({a->NombreFichero, &a->Data()});
                }

                std::string error;
                // RetryInterval is multiplied by 1000 on the way: 5 is handed over as 5000.
                const bool sent = SendEmailSMTP(error, server.get(), remitente, to, ccText, bccText, subject, body, "",
                                                plantilla->CuerpoPrefijo, plantilla->CuerpoFirma, &attachments,
                                                contestarA, c.SendRetries, c.RetryInterval * 1000, false, "", nullptr);
                if (!sent) {
                    // A connection failure is recognised by the start of the error text. If
                    // SendEmailSMTP words that message differently, the flag is no longer set and
                    // each remaining row tries the server again.
                    if (StartsStr("No se puede conectar", error) && c.ConnectionFailed != nullptr)
                        *c.ConnectionFailed = true;
                    throw Exception(error + CRLF + "Servidor: " + codServidor + CRLF + "ID envío: " + idEnvioText +
                                    CRLF + "Asunto:   " + subject + CRLF + "To:       " + to);
                }
                // From here the event, the send date and the removal of older results belong to
                // one transaction and are committed together. They follow the send, so a row is
                // not dated before its mail has gone out.
                if (!rw->InTransaction()) rw->StartTransaction();
                LogEvento(tlInfo, "QV_LOTE", c.CodLote, c.TaskName, idEnvioText, "Enviado", "", rw, false);
                upd->SetSQLText(SentSQL);
                upd->ParamByName("ID_RESULTADO").SetAsInt64(idResultado);
                upd->ExecSQL();
                upd->SetSQLText(OlderSQL);
                upd->ParamByName("ID_RESULTADO").SetAsInt64(idResultado);
                upd->ParamByName("ID_ENVIO").SetAsInt64(idEnvio);
                upd->ExecSQL();
                rw->CommitRetaining();
            } catch (const std::exception& e) {
                const std::string msg = ExceptionMessage(e);
                if (c.FalloEnvioEsError) {
                    Trace(tlError, "EnviarEmailDirecto EXCEPTION: " + msg);
                    // Leaves the loop through the outer handler, which traces the error once more
                    // and passes it on.
                    throw Exception(msg);
                }
                if (!rw->InTransaction()) rw->StartTransaction();
                // The result row is not dated here, so after a failed send the shipment stays due
                // for a later call. This call moves on without trying it again.
                LogEvento(tlWarning, "QV_LOTE", c.CodLote, c.TaskName, idEnvioText, "Error de envío ignorado", msg, rw,
                          false);
                rw->CommitRetaining();
            }
            queue->Next();
        }
        queue->Close();
        Trace(tlTrace, "...EnviarEmailDirecto OK");
    } catch (const std::exception& e) {
        Trace(tlError, "...EnviarEmailDirecto EXCEPTION: " + ExceptionMessage(e));
        throw;
    }
}

// Reads one mailbox and imports its XML attachments. An empty server code does nothing. A failing
// import is recorded in its part and the loop goes on, while errors elsewhere end the call; what
// was committed before them stays.
void LeerEmails(const TMailCommandContext& c, const std::string& serverCode) {
    Trace(tlTrace, "LeerEmails(" + serverCode + ")...");
    if (serverCode.empty()) return;
    try {
        if (c.TaskDB == nullptr) throw Exception("LeerEmails error interno: m_orvDBCon sin asignar.");
        TIBTransaction* rw = c.TaskDB->RWTransaction();
        THookSocketStatus onStatus;
        THookMonitor onMonitor;
        // The call is made for its return value: the socket hooks are set when that is tlTrace,
        // and stay empty otherwise.
        if (SetTraceLevel(tlIgnore) == tlTrace) {
            onStatus = &LogSocketStatusLote;
            onMonitor = &LogSocketDataLote;
        }
        ImportFromPOP3(rw, serverCode, 7, onStatus, onMonitor);
        // Retaining: a recipient query on this transaction keeps its cursor.
        CommitRetainingIfActive(rw);

        TFreshQuery parts(c.TaskDB);
        TPooledQuery upd(c.TaskDB, true);
        // A result longer than its column would fail the mark, and the part
        // with it every later RECIBIREMAIL: it is cut to the column.
        int64_t resultLength = 0;
        // The same query object first fetches the column length and then, after Close, runs the
        // list of parts.
        parts->SetSQLText(ResultLengthSQL);
        parts->Open();
        if (!parts->Eof()) resultLength = Integer(parts.get(), "RDB$CHARACTER_LENGTH");
        parts->Close();
        parts->SetSQLText(PartsSQL);
        parts->ParamByName("COD_SERVIDOR").SetAsString(serverCode);
        parts->Open();
        while (!parts->Eof()) {
            // Kept for the whole round, as the comparison after Next needs the ID of the row just
            // handled.
            const int64_t idEmail = Integer(parts.get(), "ID_EMAIL");
            TField* contenido = parts->FieldByName("CONTENIDO_TEXTO");
            const std::string nombre = Text(parts.get(), "NOMBRE_FICHERO");
            // The extension is compared without regard to case. Parts of other kinds, or without
            // content, are not marked as imported, yet they do not hold back the mark on their
            // mail.
            if (!contenido->IsNull() && LowerCase(ExtractFileExt(nombre)) == ".xml") {
                const int64_t nroLinea = Integer(parts.get(), "NRO_LINEA");
                // The import works inside the task's transaction, so that its
                // rows are committed together with the part's mark below.
                if (!rw->InTransaction()) rw->StartTransaction();
                std::string resultado = "OK";
                try {
                    TMemoryStream data(contenido->AsString());
                    std::string messages;
                    ImportFromXML(rw, "", data, &LogXmlImportLote, messages, {}, nullptr);
                } catch (const std::exception& e) {
                    const std::string msg = ExceptionMessage(e);
                    Trace(tlError, "XML import excepción: " + msg);
                    // The error text takes the place of "OK" and the part is marked all the same,
                    // so a file that cannot be imported is not tried again on each call.
                    resultado = "ERROR: " + msg;
                }
                upd->SetSQLText(ImportedSQL);
                // Without the column's length (or with one too short to mark a cut), as it is.
                upd->ParamByName("IMPORT_RESULTADO")
                    .SetAsString(resultLength > 3 ? TruncateWithSuffix(resultado, static_cast<int>(resultLength), "...")
                                                  : resultado);
                upd->ParamByName("ID_EMAIL").SetAsInt64(idEmail);
                upd->ParamByName("NRO_LINEA").SetAsInt64(nroLinea);
                upd->ExecSQL();
                // Committed part by part: a later failure does not undo the parts already handled.
                rw->CommitRetaining();
            }
            parts->Next();
            // The mail is closed when the next row belongs to another one or there is none. For
            // rows of mails 4, 4 and 7, mail 4 is marked after the second row and mail 7 at the
            // end. Eof is tested first, since there is no row to read after the last.
            if (parts->Eof() || Integer(parts.get(), "ID_EMAIL") != idEmail) {
                if (!rw->InTransaction()) rw->StartTransaction();
                upd->SetSQLText(TreatedSQL);
                upd->ParamByName("ID_EMAIL").SetAsInt64(idEmail);
                upd->ExecSQL();
                rw->CommitRetaining();
            }
        }
        parts->Close();
        Trace(tlTrace, "...LeerEmails(" + serverCode + ")");
    } catch (const std::exception&) {
        // Names just the mailbox; the exception itself goes on to the caller with its message.
        Trace(tlError, "...LeerEmails(" + serverCode + "): EXCEPTION");
        throw;
    }
}
