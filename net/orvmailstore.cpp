#include "net/orvmailstore.h"

#include "dbservices/orvdbutils.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "foundation/classes.h"
#include "foundation/codepage.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace {

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string r;
    for (const auto& l : lines) r += l + "\r\n";
    return r;
}

bool StoredAsBytes(const std::string& primary) {
    std::string u = UpperCase(primary);
    return u == "IMAGE" || u == "APPLICATION" || u == "VIDEO" || u == "AUDIO";
}

}  // namespace

namespace {
// A new message's ID is drawn from GEN_EMAIL_CAB by the row's own statement,
// which hands it back: no round trip of its own.
const char* const kStatements[] = {
    "delete from EMAIL_DEST where ID_EMAIL = :ID_EMAIL ",
    "delete from EMAIL_PARTES_MIME where ID_EMAIL = :ID_EMAIL ",
    "update or insert into EMAIL_CAB ( ID, COD_SERVIDOR, UID, FECHA, REMITENTE, CONTESTAR_A, ASUNTO, MENSAJE, "
    "ID_MENSAJE, CAB_HTTP ) values ( coalesce(:ID, gen_id(GEN_EMAIL_CAB, 1)), :COD_SERVIDOR, :UID, :FECHA, "
    ":REMITENTE, :CONTESTAR_A, :ASUNTO, :MENSAJE, :ID_MENSAJE, :CAB_HTTP) returning ID ",
    "insert into EMAIL_DEST ( ID_EMAIL, NRO_LINEA, DESTINATARIO, TIPO_DESTINATARIO ) values ( :ID_EMAIL, "
    ":NRO_LINEA, :DESTINATARIO, :TIPO_DESTINATARIO) ",
    "insert into EMAIL_PARTES_MIME ( ID_EMAIL, NRO_LINEA, TIPO_PRIMARIO, TIPO_SECUNDARIO, CODIFICACION, CHARSET, "
    "DESCRIPCION, DISPOSICION, ID_CONTENIDO, BOUNDARY, NOMBRE_FICHERO, CONTENIDO_TEXTO, CONTENIDO_BIN ) values ( "
    ":ID_EMAIL, :NRO_LINEA, :TIPO_PRIMARIO, :TIPO_SECUNDARIO, :CODIFICACION, :CHARSET, :DESCRIPCION, "
    ":DISPOSICION, :ID_CONTENIDO, :BOUNDARY, :NOMBRE_FICHERO, :CONTENIDO_TEXTO, :CONTENIDO_BIN) ",
    "update EMAIL_CAB set CAB_HTTP = :CAB_HTTP where ID = :ID ",
};
}  // namespace

TMailStatements::TMailStatements(TIBTransaction* tr) : tr_(tr) {}
TMailStatements::~TMailStatements() = default;

TIBSQL& TMailStatements::Get(int which) {
    auto& q = q_[which];
    if (!q) {
        q = std::make_unique<TIBSQL>();
        q->SetDatabase(tr_->DefaultDatabase());
        q->SetTransaction(tr_);
        q->InlineBlobParams = true;
        q->SetSQLText(kStatements[which]);
    }
    if (q->Open()) q->Close();
    return *q;
}

TIBSQL& TMailStatements::DeleteDest() { return Get(0); }
TIBSQL& TMailStatements::DeleteParts() { return Get(1); }
TIBSQL& TMailStatements::Cab() { return Get(2); }
TIBSQL& TMailStatements::Dest() { return Get(3); }
TIBSQL& TMailStatements::Parts() { return Get(4); }
TIBSQL& TMailStatements::CabHttp() { return Get(5); }

void SetTruncatedParam(TIBSQL& statement, const std::string& column, size_t size, const std::string& value) {
    std::string v = value;
    if (Utf8Length(v) > size) {
        v = std::string(Utf8TruncateChars(v, size));
        Trace(tlWarning, "El contenido no cabe en el campo " + column + ".");
        Trace(tlWarning, "Se corta a " + std::to_string(size) + " caracteres.");
        Trace(tlWarning, "Contenido original: " + value);
    }
    if (Trim(v).empty())
        statement.ParamByName(column).Clear();
    else
        statement.ParamByName(column).SetAsString(v);
}

void StoreMimeParts(TIBSQL& statement, const TMimePart& part) {
    Trace(tlTrace, std::string("  Tipo del parte mime=") + MimePrimaryName(part.PrimaryCode));
    if (part.PrimaryCode == MP_MULTIPART) {
        Trace(tlTrace, "  Tipo multipart, seguir con sus partes...");
    } else {
        Trace(tlTrace, "  Tipo=" + part.Primary + "/" + part.Secondary);
        Trace(tlTrace, "  Codificación/Charset=" + part.Encoding + "/" + part.Charset);
        Trace(tlTrace, "  Descripcion=" + part.Description);
        Trace(tlTrace, "  Disposición/ID=" + part.Disposition + "/" + part.ContentID);
        Trace(tlTrace, "  Boundary=" + part.Boundary);
        Trace(tlTrace, "  Nombre fichero=" + part.FileName);
        SetTruncatedParam(statement, "TIPO_PRIMARIO", 60, part.Primary);
        SetTruncatedParam(statement, "TIPO_SECUNDARIO", 60, part.Secondary);
        SetTruncatedParam(statement, "CODIFICACION", 60, part.Encoding);
        SetTruncatedParam(statement, "CHARSET", 60, part.Charset);
        SetTruncatedParam(statement, "DESCRIPCION", 254, part.Description);
        SetTruncatedParam(statement, "DISPOSICION", 60, part.Disposition);
        SetTruncatedParam(statement, "ID_CONTENIDO", 254, part.ContentID);
        SetTruncatedParam(statement, "BOUNDARY", 254, part.Boundary);
        SetTruncatedParam(statement, "NOMBRE_FICHERO", 254, part.FileName);
        if (StoredAsBytes(part.Primary)) {
            statement.ParamByName("CONTENIDO_TEXTO").Clear();
            TMemoryStream bytes(part.Content);
            statement.ParamByName("CONTENIDO_BIN").LoadFromStream(bytes);
        } else {
            std::string text = part.PrimaryCode == MP_MESSAGE ? RawToUtf8(part.Content) : part.ContentText();
            if (!part.Headers.empty()) text = JoinLines(part.Headers) + "\r\n" + text;
            statement.ParamByName("CONTENIDO_TEXTO").SetAsString(text);
            statement.ParamByName("CONTENIDO_BIN").Clear();
            Trace(tlTrace, "  Contenido=" + TruncateWithSuffix(text, 100, "..."));
        }
        statement.ExecQuery();
    }
    for (const auto& sub : part.SubParts) StoreMimeParts(statement, *sub);
}

int64_t StoreReadMessage(TIBTransaction* tr, TMailStatements& sql, const std::string& serverCode, const TReadMessage& m,
                         TMessageSource& source, TMimeMess& mime) {
    int64_t id = 0;
    if (m.Found) {
        id = m.FoundId;
        for (TIBSQL* del : {&sql.DeleteDest(), &sql.DeleteParts()}) {
            del->ParamByName("ID_EMAIL").SetAsInt64(id);
            del->ExecQuery();
        }
    }

    mime.Clear();
    std::string readError;
    bool fetched;
    {
        Trace(tlTrace, m.Folder.empty() ? "  ...fetch POP3..." : "  ...fetch IMAP...");
        std::string error;
        fetched = source.FetchMessage(m, mime.Lines, error);
        if (!fetched) {
            LogEvento(tlError, "EMAIL", serverCode, m.Uid, m.Folder, "Error al leer el mensaje.", error, tr, false);
            readError = "Error al leer el mensaje " + m.Uid + ":\r\n" + error;
        } else {
            Trace(tlTrace, "  ...decode message...");
            mime.DecodeMessage();
        }
    }

    Trace(tlTrace, "  ...insertar mensaje...");
    TIBSQL* cab = &sql.Cab();
    if (m.Found)
        cab->ParamByName("ID").SetAsInt64(id);
    else
        cab->ParamByName("ID").Clear();
    cab->ParamByName("COD_SERVIDOR").SetAsString(serverCode);
    const std::string stored = m.StoredUid();
    if (!fetched) {
        Trace(tlTrace, "Error de lectura:");
        Trace(tlTrace, "  UID=" + stored);
        SetTruncatedParam(*cab, "UID", kMaxStoredUid, stored);
        for (const char* c : {"FECHA", "REMITENTE", "CONTESTAR_A", "ASUNTO", "ID_MENSAJE", "CAB_HTTP"})
            cab->ParamByName(c).Clear();
        Trace(tlTrace, "  MENSAJE=" + readError);
        cab->ParamByName("MENSAJE").SetAsString(readError);
    } else {
        Trace(tlTrace, "Header:");
        Trace(tlTrace, "  UID=" + stored);
        SetTruncatedParam(*cab, "UID", kMaxStoredUid, stored);
        if (mime.HasDate) {
            Trace(tlTrace, "  Fecha=" + DateTimeToISO(mime.Date));
            cab->ParamByName("FECHA").SetAsDateTime(mime.Date);
        } else {
            Trace(tlTrace, "  Fecha=");
            cab->ParamByName("FECHA").Clear();
        }
        Trace(tlTrace, "  Remitente=" + mime.From);
        SetTruncatedParam(*cab, "REMITENTE", 254, mime.From);
        Trace(tlTrace, "  Contestar a=" + mime.ReplyTo);
        SetTruncatedParam(*cab, "CONTESTAR_A", 254, mime.ReplyTo);
        Trace(tlTrace, "  Asunto=" + mime.Subject);
        SetTruncatedParam(*cab, "ASUNTO", 254, mime.Subject);
        Trace(tlTrace, "  Message-Id=" + mime.MessageID);
        SetTruncatedParam(*cab, "ID_MENSAJE", 254, mime.MessageID);
        cab->ParamByName("CAB_HTTP").Clear();
        cab->ParamByName("MENSAJE").SetAsString(RawToUtf8(mime.Lines));
    }
    cab->ExecQuery();
    id = cab->Fields(0).GetAsInt64();
    cab->Close();
    if (!fetched) return id;

    source.ClearSocketError();
    Trace(tlTrace, "Destinatarios:");
    TIBSQL* dest = &sql.Dest();
    dest->ParamByName("ID_EMAIL").SetAsInt64(id);
    dest->ParamByName("NRO_LINEA").Clear();
    for (const auto& [kind, list] :
         {std::pair<const char*, const std::vector<std::string>*>{"TO", &mime.ToList}, {"CC", &mime.CCList}}) {
        dest->ParamByName("TIPO_DESTINATARIO").SetAsString(kind);
        for (const auto& entry : *list) {
            Trace(tlTrace, std::string(kind[0] == 'T' ? "  To=" : "  Cc=") + entry);
            SetTruncatedParam(*dest, "DESTINATARIO", 126, entry);
            dest->ExecQuery();
        }
    }

    Trace(tlTrace, "Partes mime:");
    TIBSQL* parts = &sql.Parts();
    parts->ParamByName("ID_EMAIL").SetAsInt64(id);
    parts->ParamByName("NRO_LINEA").Clear();
    StoreMimeParts(*parts, mime.MessagePart);

    std::string custom = JoinLines(mime.CustomHeaders);
    TIBSQL* upd = &sql.CabHttp();
    if (custom.empty())
        upd->ParamByName("CAB_HTTP").Clear();
    else
        upd->ParamByName("CAB_HTTP").SetAsString(custom);
    upd->ParamByName("ID").SetAsInt64(id);
    upd->ExecQuery();
    return id;
}
