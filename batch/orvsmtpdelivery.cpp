/*
 * Sends a group's e-mail and the error mail through an SMTP server record, and files documents on
 * a server, in a folder or in the DOC_PERFIL row itself. A step that uses a server loads it with
 * LoadRunServer and then puts a TRunTokenStore around it, so that a token refreshed during the
 * transfer is committed however the step ends. The steps share no state of their own; they work
 * from the context and its run connection. Failures are thrown, and SendEmail alone tells a server
 * that cannot be reached from other errors.
 */
#include "batch/orvsmtpdelivery.h"

#include <memory>
#include <vector>

#include "batch/orvpooledquery.h"
#include "dbservices/orvdb.h"
#include "fbclient/dbfields.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "foundation/orvutilsbase.h"
#include "foundation/scopeexit.h"
#include "foundation/trace.h"
#include "net/orveloauth2.h"
#include "net/orvsendemail.h"
#include "net/orvserverrecords.h"
#include "net/serverdata.h"

namespace {

// The run connection's server record of that code with its socket hooks; the
// texts are those of the step (mail or filing) that loads it.
std::unique_ptr<TServerData> LoadRunServer(TOrvDB* db, const std::string& code, const std::string& missingText) {
    std::unique_ptr<TServerData> server = LoadServerData(db->ROTransaction(), code);
    // The code is appended directly, so the texts passed in end with a space.
    if (!server) throw Exception(missingText + code);
    // A cleared descriptor: no record has the code. Said as such rather than
    // as a failed connection, which would stop every later e-mail of the run.
    if (server->Codigo.empty()) throw Exception("No existe el servidor " + code);
    server->OnSocketMonitor = &LogSocketDataLote;
    server->OnSocketStatus = &LogSocketStatusLote;
    return server;
}

// Stores a token refreshed while the step runs in the run connection's
// read-write transaction with its event, and commits it by the step's end
// (retaining, when the transaction was already open), sent or not.
class TRunTokenStore {
public:
    // The helper is built before the client's hook is read, so original_ holds the hook the helper
    // left there; the members must keep this order. A server without an OAuth2 client gives null,
    // and the object then does nothing.
    TRunTokenStore(TOrvDB* db, TServerData* server)
        : tr_(db->RWTransaction()), helper_(tr_, server), client_(server->OAuth2()) {
        if (client_) {
            original_ = client_->OnSaveJson;
            // The original hook saves first. If it throws, saved_ stays false and the destructor
            // commits nothing on its account.
            client_->OnSaveJson = [this](const std::string& json) {
                original_(json);
                saved_ = true;
            };
        }
    }
    ~TRunTokenStore() {
        // The helper's own hook again, which holds no reference to this object.
        if (client_) client_->OnSaveJson = original_;
        // The destructor may run while a failed send is unwinding, where a second exception would
        // end the program, so a failed commit is only traced.
        try {
            if (saved_ && tr_->InTransaction()) tr_->CommitRetaining();
        } catch (...) { Trace(tlError, "No se puede confirmar el token OAuth2 guardado."); }
    }
    // The installed hook captures this, so a copy would leave it pointing at the wrong object.
    TRunTokenStore(const TRunTokenStore&) = delete;
    TRunTokenStore& operator=(const TRunTokenStore&) = delete;

private:
    TIBTransaction* tr_;
    TOAuth2Helper helper_;
    TVOAuth2* client_;
    TVSaveJson original_;
    bool saved_ = false;
};

// NULL and a value of blanks both come back as an empty string.
std::string FieldText(TIBQuery* q, const char* name) {
    TField* f = q->FieldByName(name);
    return f->IsNull() ? std::string() : Trim(f->AsString());
}

// The kind of failure is read from the start of the message: a text beginning "No se puede
// conectar" becomes EDeliveryConnectionFailed, any other a plain Exception. Rewording that message
// where it is made would change how the failure is classed.
[[noreturn]] void RaiseSendFailure(const std::string& error) {
    if (StartsStr("No se puede conectar", error)) throw EDeliveryConnectionFailed(error);
    throw Exception(error);
}

}  // namespace

// Both slashes count as separators on any platform: "C:\docs\a.pdf" gives "a.pdf", while "docs/"
// leaves nothing and is refused.
std::string FilingFileName(const std::string& name) {
    std::string base = name;
    const size_t cut = base.find_last_of("/\\");
    if (cut != std::string::npos) base = base.substr(cut + 1);
    if (base.empty() || base == "." || base == "..") throw Exception("Nombre de documento no válido: \"" + name + "\"");
    return base;
}

void TOrvSmtpDelivery::SendEmail(const TOrvDeliveryContext& context, const TOrvEmail& email, const std::string& from,
                                 const std::string& replyTo, const std::string& smtpServer, const TStringList& names,
                                 const TOrvDocumentList& docs) {
    TOrvDB* db = context.RunDB;
    if (!db) throw Exception("EnviarEmail error: m_orvDB not assigned.");
    TPooledQuery q(db, false);
    if (smtpServer.empty()) throw Exception("No se ha asignado ningún servidor smtp en los datos de empresa");
    std::unique_ptr<TServerData> server = LoadRunServer(db, smtpServer, "Error en los datos del servidor smtp ");
    // Declared after server, so it is destroyed first and puts the hook back while the server
    // still exists.
    TRunTokenStore tokens(db, server.get());

    TEmailStreamList attachments;
    // Owns the picture streams, while attachments holds bare pointers to them; both must last
    // until SendEmailSMTP returns. The document streams stay with the caller.
    std::vector<std::unique_ptr<TMemoryStream>> images;
    q->SetSQLText(
        "select NOMBRE_FICHERO, CONTENIDO from QV_TAREA_EMAIL_IMAGENES where COD_LOTE = :COD_LOTE and NRO_LIN_TAREA "
        "= :NRO_LIN_TAREA ");
    q->ParamByName("COD_LOTE").SetAsString(context.CodLote);
    q->ParamByName("NRO_LIN_TAREA").SetAsLong(context.NroLinTarea);
    q->Open();
    while (!q->Eof()) {
        auto image = std::make_unique<TMemoryStream>();
        TField* content = q->FieldByName("CONTENIDO");
        if (auto* blob = dynamic_cast<TBlobField*>(content))
            blob->SaveToStream(*image);
        else if (!content->IsNull())
            image->WriteString(content->AsString());
        // Writing leaves the position at the end, so the stream is rewound to be read from its
        // start.
        image->SetPosition(0);
        attachments.push_back({q->FieldByName("NOMBRE_FICHERO")->AsString(), image.get()});
        images.push_back(std::move(image));
        q->Next();
    }
    q->Close();

    // names and docs are parallel lists: entry i of one belongs to entry i of the other, so
    // unequal sizes are refused before indexing.
    if (names.Count() != static_cast<int>(docs.size()))
        throw Exception("EnviarEmail error interno: m_nomDocs y m_docs tienen un tamaño diferente.");
    for (int i = 0; i < names.Count(); ++i) {
        docs[static_cast<size_t>(i)]->SetPosition(0);
        attachments.push_back({names[i], docs[static_cast<size_t>(i)].get()});
    }

    std::string error;
    // The interval is kept in seconds and passed in milliseconds: 5 becomes 5000.
    const bool sent = SendEmailSMTP(error, server.get(), from, email.To, email.Cc, email.Bcc, email.Subject, email.Body,
                                    "", email.BodyPrefix, email.Signature, &attachments, replyTo, context.SendRetries,
                                    context.RetryInterval * 1000, true, "", &email.Headers);
    if (!sent) RaiseSendFailure(error);
}

void TOrvSmtpDelivery::SendErrorMail(const TOrvDeliveryContext& context, const std::string& text) {
    TOrvDB* db = context.RunDB;
    if (!db) throw Exception("EmailError error: m_orvDB not assigned.");
    if (context.SmtpServer.empty()) throw Exception("No se ha asignado ningún servidor smtp en los datos de empresa");
    std::unique_ptr<TServerData> server =
        LoadRunServer(db, context.SmtpServer, "Error en los datos del servidor smtp ");
    TRunTokenStore tokens(db, server.get());
    std::string error;
    // Passes 1 where SendEmail passes the configured retries, and no attachments. A failed
    // connection is thrown here as a plain Exception like any other failure.
    const bool sent = SendEmailSMTP(error, server.get(), context.ErrorSender, context.ErrorRecipient, "", "",
                                    "Error en el lote " + context.CodLote + ", tarea " + context.TaskName, text, "", "",
                                    "", nullptr, "", 1, 5000, true, "", nullptr);
    if (!sent) throw Exception(error);
}

// The target is chosen once from the document type and holds for all the documents. Each one is
// stored, its row updated and committed before the next begins, so when the third fails the first
// two stay filed.
void TOrvSmtpDelivery::FileDocuments(const TOrvDeliveryContext& context, const std::string& docType,
                                     const TStringList& names, const TOrvDocumentList& docs) {
    TOrvDB* db = context.RunDB;
    if (!db) throw Exception("GuardarDocs error: m_orvDB not assigned.");
    if (names.Count() != static_cast<int>(docs.size()))
        throw Exception("GuardarDocs error interno: m_nomDocs y m_docs tienen un tamaño diferente.");
    TPooledQuery ro(db, false);
    TPooledQuery rw(db, true);

    ro->SetSQLText("select * from TIPO_DOCUMENTO where CODIGO = :CODIGO ");
    ro->ParamByName("CODIGO").SetAsString(docType);
    ro->Open();
    if (ro->Eof()) throw Exception("No existe el tipo de documento " + docType);
    std::string serverCode, folder;
    // The first server code that is not NULL decides, DMZ before INT, and the folder comes from
    // the same pair. With neither, CARPETA_LOCAL applies, and if that is empty too the content
    // goes into DOCUMENTO.
    if (!ro->FieldByName("COD_SERVIDOR_DMZ")->IsNull()) {
        serverCode = FieldText(ro.operator->(), "COD_SERVIDOR_DMZ");
        folder = FieldText(ro.operator->(), "CARPETA_DMZ");
    } else if (!ro->FieldByName("COD_SERVIDOR_INT")->IsNull()) {
        serverCode = FieldText(ro.operator->(), "COD_SERVIDOR_INT");
        folder = FieldText(ro.operator->(), "CARPETA_INT");
    } else {
        folder = FieldText(ro.operator->(), "CARPETA_LOCAL");
    }
    ro->Close();

    std::unique_ptr<TServerData> server;
    std::unique_ptr<TRunTokenStore> tokens;
    if (!serverCode.empty()) {
        server = LoadRunServer(db, serverCode, "Error en los datos del servidor ");
        tokens = std::make_unique<TRunTokenStore>(db, server.get());
    }

    rw->SetSQLText(
        "update DOC_PERFIL set TRG_OFF = 'S', DOCUMENTO = :DOCUMENTO, UUID = :UUID, CREAR_INFORME = 'N' where NRO_DOC "
        "= :NRO_DOC ");
    TIBTransaction* tr = db->RWTransaction();
    for (int i = 0; i < names.Count(); ++i) {
        TMemoryStream& doc = *docs[static_cast<size_t>(i)];
        // Each entry has the form number=name: "1234=/tmp/factura.pdf" updates row 1234, stores
        // the file as "factura.pdf" and sets UUID to "factura".
        const std::string nroDoc = names.Names(i);
        const std::string given = names.ValueFromIndex(i);
        const std::string fileName = FilingFileName(given);
        doc.SetPosition(0);
        // Stays NULL when the file goes to a server or folder; only the last branch below fills
        // it.
        rw->ParamByName("DOCUMENTO").Clear();
        rw->ParamByName("NRO_DOC").SetAsString(nroDoc);
        rw->ParamByName("UUID").SetAsString(ChangeFileExt(fileName, ""));
        if (server) {
            // A store the server refused leaves the row as it was.
            if (!server->PutFile(&doc, fileName, folder, true))
                throw Exception("No se puede guardar el documento " + fileName + " en el servidor " + serverCode);
        } else if (!folder.empty()) {
            // The rule of the FTP server's names: no line breaks or NUL in a file's name.
            CheckProtocolValue("fichero", fileName);
            // fmCreate replaces a file that already has this name.
            TFileStream out(IncludeTrailingPathDelimiter(folder) + fileName, fmCreate);
            out.WriteBuffer(doc.Memory(), doc.Size());
        } else {
            rw->ParamByName("DOCUMENTO").LoadFromStream(doc);
        }
        if (!tr->InTransaction()) tr->StartTransaction();
        rw->ExecSQL();
        // Retaining keeps the transaction open for the next document. It also commits whatever
        // else is pending there, such as a token saved during PutFile.
        tr->CommitRetaining();
    }
}
