#include "net/orvserverrecords.h"

#include "dbservices/orvdbutils.h"
#include "fbclient/db.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibsql.h"
#include "foundation/orvutils.h"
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
    TIBQuery* query = nullptr;
    const bool wasActive = CreateDBComponents("", "", "", "", db, tr, query, true, false, false, "");
    auto finish = [&]() {
        FreeDBComponent(query);
        if (!wasActive && tr->InTransaction()) tr->Commit();
    };
    try {
        fn(*query);
    } catch (...) {
        try {
            finish();
        } catch (const std::exception& e) {
            Trace(tlError, "No se puede terminar la transacción tras un error: " + ExceptionMessage(e));
        }
        throw;
    }
    finish();
}

std::string Text(TIBQuery& q, const char* column) { return q.FieldByName(column)->AsString(); }
bool Flag(TIBQuery& q, const char* column) { return Text(q, column) == "S"; }

void Run(TIBQuery& q, const std::string& sql, const std::string& code) {
    if (q.Active()) q.Close();
    q.SetSQLText(sql);
    q.ParamByName("CODIGO").SetAsString(code);
    q.Open();
}

}  // namespace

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
