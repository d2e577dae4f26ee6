// The batch thread (TDBExecLoteThread): runs one batch of one database from
// start to end. It connects, waits while an exclusive batch runs, reads the
// batch and its active tasks and runs each task: its result rows, its
// recipient list on a connection of the task's user, each row's documents
// (command scripts, SYLK and delimited-text exports, fixed files), the
// grouping of rows into e-mails, their delivery through a TOrvDelivery, and
// the task's error policy.
//
// PDF documents (a SELECT of a document with a report design) and XML
// documents (CREARXML) are made by TOrvDocSteps; ENVIAREMAILDIRECTO and
// RECIBIREMAIL are the mail commands of batch/orvmailcommands.h, and
// spreadsheet documents (KX_DOC) are merged by TSheetDatos.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/unitorvelservicesapp.h"
#include "batch/orvdelivery.h"
#include "batch/orvexport.h"
#include "batch/orvtaskreads.h"
#include "foundation/classes.h"
#include "foundation/variant.h"

class TOrvDB;
class TIBQuery;
class TIBTransaction;
class TTransactionScope;
class TDataSet;
struct TMailCommandContext;

class TDBExecLoteThread : public TDBExecLoteThreadBase {
public:
    // Copies the run values; the thread is started by the caller (Start).
    // Without a delivery, CreateDefaultDelivery's.
    explicit TDBExecLoteThread(const TOrvelServicesParams& params, std::unique_ptr<TOrvDelivery> delivery = nullptr);
    ~TDBExecLoteThread() override;

    bool RunFailed() override;
    std::string RunFailureText() override;

    // Milliseconds of one step of the exclusivity wait (20000); tests shorten it.
    void SetWaitStepMs(uint64_t ms) { m_waitStepMs = ms; }

protected:
    void Execute() override;

private:
    // The run (Execute's guarded part) and its pieces.
    void Run();
    // Frees the run's connections; false when their close was left behind.
    bool Cleanup() noexcept;
    void EsperarLotesExclusivos(TIBQuery* q);
    void EjecutarTarea(int32_t nroLinea);
    // Starts the task connection's read-write transaction into taskWork.
    void CuerpoTarea(std::string& sendResult, std::string& description, std::unique_ptr<TTransactionScope>& taskWork);
    void ProcesarDocumentos();
    // The server's date and time: read with the task's AHORA and carried on
    // by this process's steady clock, so a row need not ask the server.
    TDateTime ServerNow() const;
    // The task's statements may have changed what its connection reads.
    void ForgetTaskWork();
    void AplicarFalloDocumento(const std::exception& e, std::string& description);
    void FreeTaskConnection() noexcept;

    // Results and error mail.
    void WriteResults(const std::string& result, const std::string& sendResult, const std::string& description,
                      bool suspend);
    void EmailError(const std::string& text);

    // Recipient rows and parameters.
    void SubstEmailParams(TOrvEmail& email, std::string& key);
    std::string SubstParamListaDest(const std::string& text);
    // Parameters that the preparation valued (date macros, the first
    // positionalCount positional ones) are left as they are.
    void PonerParamsListaDest(TIBQuery* query, size_t positionalCount = 0);
    std::string DescribeRow(TDataSet* query, int n);
    void AddAttachment();

    // Document scripts.
    void EjecutarScript(const std::string& script, const Variant& values);
    void InternalEjecutarScript(const std::string& statement, const Variant& values);
    void EjecutarSQL(const std::string& statement, const Variant& values);
    void GuardarQueryHeader(TIBQuery* query);
    void GuardarQueryLine(TIBQuery* query);
    void LogEndTransaction(TObject* sender);

    // Exports.
    void CrearSylk(TIBQuery* query);
    void LeerFormato();
    void LeerDiccionario(TIBQuery* query);

    // Delivery frames.
    void EnviarEmail();
    void GuardarDocs();
    TOrvDeliveryContext DeliveryContext() const;

    // Steps of later versions.
    void CrearPdf(TIBQuery* query);
    void CrearXML(const std::string& schema, const TStringList& names, const std::vector<Variant>& values);
    void EnviarEmailDirecto(const std::string& fecha);
    TMailCommandContext MailCommandContext();
    void LeerEmails(const std::string& serverCode);
    void FusionarHoja(const std::string& code);

    // Run values.
    std::string m_instanceBaseName;
    std::string m_dbName;
    std::string m_userName;
    std::string m_roleName;
    std::string m_password;
    int32_t m_maxFileSize = 0;
    int16_t m_sendRetries = 3;
    int32_t m_retryInterval = 5;
    std::string m_codLote;
    TDateTime m_fechaExec = 0;
    uint64_t m_waitStepMs = 20000;

    std::unique_ptr<TOrvDelivery> m_delivery;

    // Run state.
    std::unique_ptr<TOrvDB> m_orvDB;
    int64_t m_idResultado = -1;
    std::string m_errorEmailDest;
    std::string m_errorEmailRemitente;
    TStringList m_params;
    std::unique_ptr<TComponent> m_reportOwner;
    bool m_connectionFailed = false;
    bool m_stopRequest = false;
    bool m_suspendRequest = false;
    std::mutex m_failureLock;
    bool m_runFailed = false;
    std::string m_runFailureText;

    // Task values.
    int32_t m_nroLinea = -1;
    std::string m_nombreTarea;
    std::string m_descripcionTarea;
    bool m_suspenderOnError = true;
    bool m_pararOnError = true;
    bool m_ejecSiempre = false;
    bool m_falloEnvioEsError = false;
    std::string m_codListaDest;
    std::string m_tipoTarea;
    std::string m_emailDe;
    std::string m_emailContestarA;
    std::string m_emailAsunto;
    std::string m_emailCuerpoPrefijo;
    std::string m_emailCuerpo;
    std::string m_emailCuerpoFirma;
    std::string m_conUsuario;
    std::string m_conGrupo;
    std::string m_conContrasena;
    std::string m_servidorSmtp;
    TDateTime m_serverNowAtStart = 0;
    std::chrono::steady_clock::time_point m_serverNowTaken;
    TTaskReads m_taskReads;

    // Recipient list and rows.
    std::unique_ptr<TOrvDB> m_orvDBCon;
    TIBQuery* m_qLD = nullptr;
    bool m_qLDReadWrite = false;
    std::string m_listaNombre;
    std::string m_listaDescripcion;
    bool m_listaEstatica = false;
    std::string m_tipoDocumento;
    std::string m_listaSelect;
    std::string m_listaUpdate;
    TIBQuery* m_qUpdate = nullptr;
    TIBTransaction* m_trUpdate = nullptr;
    std::string m_rowDescription;
    std::string m_nroDoc;
    TOrvEmail m_email;
    std::string m_key;
    bool m_newGroup = true;
    bool m_docFailure = false;
    bool m_emailComputed = false;

    // Current group and document.
    TStringList m_nomDocs;
    std::unordered_map<std::string, int> m_nomDocsTaken;  // AddAttachment's index of m_nomDocs
    TOrvDocumentList m_docs;
    std::unique_ptr<TMemoryStream> m_docActual;
    std::string m_nomAdjunto;
    int32_t m_nroLinDoc = -1;
    std::string m_nombreDoc;
    std::string m_descripcionDoc;
    std::string m_comando;
    std::string m_codFormatoExport;
    std::unique_ptr<TMemoryStream> m_diseno;
    std::string m_textDoc;
    uint16_t m_textDocCodePage;
    std::string m_codHoja;
    std::string m_nombreFicheroHoja;

    // Export state.
    TFormatoRec m_formato;
};

// Registers the batch thread as the one batch mode runs.
void RegisterDBExecLoteThread();
