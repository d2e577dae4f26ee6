/*
 * Runs one batch on its own thread: it connects, waits for batches that exclude it, then goes
 * through the active tasks in line order. A task opens a second connection under its own user,
 * walks its recipient list, builds the documents of each row and sends or files them once for
 * consecutive rows with the same e-mail key. Separate transactions keep the task's work, the
 * list's updates and the written results apart, so one can be undone without the others. A task's
 * error becomes its result, and the stop and suspend flags decide what follows.
 */
#include "batch/unitdbexeclotethread.h"

#include <chrono>
#include <thread>

#include "app/uniqueinstanceraw.h"
#include "batch/orvmailcommands.h"
#include "batch/orvreportdoc.h"
#include "batch/unitdbexeclotethreadimpl.h"
#include "batch/unitsheetdatos.h"
#include "dbservices/orvconnectlimit.h"
#include "dbservices/orvdb.h"
#include "dbservices/orvdbutils.h"
#include "dictionary/leedicint.h"
#include "fbclient/ibapi.h"
#include "fbclient/ibquery.h"
#include "fbclient/transactionscope.h"
#include "foundation/codepage.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/scopeexit.h"
#include "foundation/trace.h"

using namespace dbexeclote;

namespace {

// The SMTP server is the task's own, else that of its user, else that of EMPRESA_COMUNICACION. The
// left joins keep the task's row when there is no such user or company row; SERVIDOR_SMTP is then
// null unless another source gives it.
const char* const TaskSQL =
    "select t.NOMBRE, t.DESCRIPCION, t.SUSPENDER_ON_ERROR, t.PARAR_ON_ERROR, t.EJEC_SIEMPRE, "
    "t.FALLO_ENVIO_ES_ERROR, t.COD_LISTA_DEST, t.COD_EMAIL_PLANTILLA, t.EMAIL_ASUNTO, t.EMAIL_CUERPO_PREFIJO, "
    "t.EMAIL_CUERPO, t.EMAIL_CUERPO_FIRMA, t.CON_USUARIO, t.CON_GRUPO, t.CON_CONTRASENA, t.EMAIL_DE, "
    "t.EMAIL_CONTESTAR_A, t.TIPO_TAREA, coalesce(t.COD_SERVIDOR_SMTP, u.SERVIDOR_SMTP, ec.SERVIDOR_SMTP) as "
    "SERVIDOR_SMTP from QV_TAREA t left join USUARIO u on u.CODIGO = t.CON_USUARIO left join "
    "EMPRESA_COMUNICACION ec on 1=1 where t.COD_LOTE = :codLote and t.NRO_LINEA = :nroLinea ";

// A null transaction is normal here: a list without an update has no m_trUpdate. The InTransaction
// test lets callers use it without knowing whether a row has started one.
void RollbackIfActive(TIBTransaction* tr) {
    if (tr != nullptr && tr->InTransaction()) tr->Rollback();
}

void CommitIfActive(TIBTransaction* tr) {
    if (tr != nullptr && tr->InTransaction()) tr->Commit();
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The text starts with the server's own error code when the exception carries one, else with the
// SQL code, and is the bare message for other exceptions.
std::string ErrorText(const std::exception& e) {
    if (auto* ib = dynamic_cast<const EIBInterBaseError*>(&e))
        return "IB(" + IntToStr(ib->IBErrorCode()) + "):" + ib->Message();
    if (auto* ib = dynamic_cast<const EIBError*>(&e)) return "IB(" + IntToStr(ib->SQLCode()) + "):" + ib->Message();
    return ExceptionMessage(e);
}

// Hands back a task's recipient query and the list's update query (of the run
// connection, runDB), then closes the task connection.
void FreeTaskConnectionOf(TIBQuery*& qLD, bool qLDReadWrite, std::unique_ptr<TOrvDB>& con, TIBQuery*& qUpdate,
                          TIBTransaction*& trUpdate, TOrvDB* runDB) noexcept {
    // Each part has its own try, so a failure in one does not keep the next from being released.
    // The list query goes back before its connection con is closed, and the update query goes back
    // to runDB, which must therefore still be open.
    try {
        if (qLD != nullptr && con) {
            // The handler calls into the thread object; it is removed before Close, which may end
            // the transaction.
            qLD->BeforeTransactionEnd = nullptr;
            qLD->Close();
            // A query must go back the way it was taken, and m_pararOnError may have changed
            // since, so the caller passes the mode it noted when it made the query.
            if (qLDReadWrite)
                con->FreeRWQuery(qLD);
            else
                con->FreeROQuery(qLD);
        }
    } catch (const std::exception& e) {
        Trace(tlError, "...error al cerrar la lista de destinatarios: " + ExceptionMessage(e));
    }
    // The pointers are the caller's own, passed by reference. They become null even after a failed
    // release, so a second call finds nothing to do.
    qLD = nullptr;
    try {
        if (qUpdate != nullptr && runDB) {
            // Updates of rows whose group was not delivered stay pending.
            RollbackIfActive(trUpdate);
            runDB->FreeRWQueryTr(qUpdate);
        }
    } catch (const std::exception& e) {
        Trace(tlError, "...error al liberar el update de la lista: " + ExceptionMessage(e));
    }
    qUpdate = nullptr;
    trUpdate = nullptr;
    try {
        con.reset();
    } catch (...) { Trace(tlError, "...error al cerrar la conexión de la tarea"); }
}

}  // namespace

// ===========================================================================
// Creation and life
// ===========================================================================

TDBExecLoteThread::TDBExecLoteThread(const TOrvelServicesParams& params, std::unique_ptr<TOrvDelivery> delivery)
    : m_instanceBaseName(params.InstanceBaseName()),
      m_dbName(params.DBName()),
      m_userName(params.UserName()),
      m_roleName(params.RoleName()),
      m_password(params.Password()),
      m_maxFileSize(params.MaxFileSize()),
      m_sendRetries(params.SendRetries()),
      m_retryInterval(params.RetryInterval()),
      m_codLote(params.LoteExec()),
      m_fechaExec(params.FechaExec()),
      m_delivery(delivery ? std::move(delivery) : CreateDefaultDelivery()),
      m_textDocCodePage(DefaultSystemCodePage) {}

TDBExecLoteThread::~TDBExecLoteThread() {
    Trace(tlTrace, "DBExecLoteThread Destroy...");
    // Execute must have ended before the members it uses go.
    Terminate();
    WaitFor();
    Trace(tlTrace, "...DBExecLoteThread Destroy OK");
}

// Execute writes the flag and its text together under this lock at the end of the run, so both
// have their final value once the thread has ended.
bool TDBExecLoteThread::RunFailed() {
    std::lock_guard<std::mutex> lock(m_failureLock);
    return m_runFailed;
}

std::string TDBExecLoteThread::RunFailureText() {
    std::lock_guard<std::mutex> lock(m_failureLock);
    return m_runFailureText;
}

// The inner try keeps the text of ordinary exceptions and the outer one catches the rest, so
// nothing leaves the thread function and Cleanup runs in either case.
void TDBExecLoteThread::Execute() {
    bool failed = false;
    std::string failure;
    bool connected = false;
    try {
        Trace(tlTrace, "Arrancando DBExecLoteThread para bd " + m_dbName + " y lote " + m_codLote + ": ...");
        try {
            Run();
        } catch (const std::exception& e) {
            failed = true;
            failure = ErrorText(e);
        }
    } catch (...) {
        failed = true;
        failure = "Excepción desconocida";
    }
    // Read before Cleanup, which moves m_orvDB away.
    connected = m_orvDB != nullptr;
    // A close left behind fails the run: the process reports it (its results
    // were written before).
    const bool closed = Cleanup();
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        // A run that was asked to stop does not count as failed. The text is given just when the
        // run had a connection, and it is empty when the close is the sole failure.
        m_runFailed = (failed || !closed) && !Terminated();
        m_runFailureText = m_runFailed && connected ? failure : std::string();
    }
    SetRunning(false);
    if (failed) Trace(tlError, "...EXCEPTION: " + failure);
}

// Returns false when the close had to be left behind, which Execute counts as a failure. It also
// runs when Run failed before connecting; then there is nothing to close.
bool TDBExecLoteThread::Cleanup() noexcept {
    bool closed = true;
    SetConnectionID(-1);
    if (m_orvDB || m_orvDBCon) {
        // Everything to keep is committed by now. The connections close on a
        // thread of their own, and a close that the server does not answer
        // within the connect limit is left behind, so that the run can end.
        struct TConnections {
            // The raw pointers travel with the connections they belong to, so the closing thread
            // needs nothing of this object.
            std::unique_ptr<TOrvDB> run, task;
            TIBQuery* qLD;
            bool qLDReadWrite;
            TIBQuery* qUpdate;
            TIBTransaction* trUpdate;
        };
        // Shared with the closure: if the wait is given up, the closing thread still owns the
        // connections and destroys them when it gets that far. After the moves this thread holds
        // no connection.
        auto c = std::make_shared<TConnections>(TConnections{std::move(m_orvDB), std::move(m_orvDBCon), m_qLD,
                                                             m_qLDReadWrite, m_qUpdate, m_trUpdate});
        m_qLD = nullptr;
        m_qUpdate = nullptr;
        m_trUpdate = nullptr;
        try {
            closed = CloseWithinConnectLimit(m_dbName, [c] {
                // The task's part goes first, because the update query is handed back to the run
                // connection.
                FreeTaskConnectionOf(c->qLD, c->qLDReadWrite, c->task, c->qUpdate, c->trUpdate, c->run.get());
                c->run.reset();
            });
        } catch (...) {
            // Freeing a connection does not raise; should it, the run is over anyway.
            Trace(tlError, "...DBExecLoteThread: error al liberar la conexión");
        }
    }
    m_params.Clear();
    m_reportOwner.reset();
    return closed;
}

// Leaves by an exception when the connection, the wait or the reading of a task's definition
// fails; an error inside a task's body is dealt with in EjecutarTarea and does not end the loop.
void TDBExecLoteThread::Run() {
    m_params.Clear();
    m_reportOwner = std::make_unique<TComponent>();
    SetRunning(true);

    Trace(tlTrace, "...connect " + m_dbName + "...");
    m_orvDB = std::make_unique<TOrvDB>(m_dbName, m_userName, m_roleName, m_password, OrvelServicesAppTag, true, true);
    SetConnectionID(m_orvDB->ConnectionID());

    TIBQuery* q = m_orvDB->GetDefaultROQuery();
    EsperarLotesExclusivos(q);

    q->SetSQLText("select * from QV_LOTE where CODIGO = :codLote ");
    q->ParamByName("codLote").SetAsString(m_codLote);
    q->Open();
    // An execution date given by the caller wins; 0 means none was given. The batch's last
    // execution date is then taken, and it stays 0 when the batch is missing or has not recorded
    // one.
    if (m_fechaExec == 0) {
        TField* f = q->FieldByName("FECHA_ULTIMA_EJECUCION");
        m_fechaExec = q->Eof() || f->IsNull() ? 0 : f->AsDateTime();
    }
    // FindField gives null where FieldByName would raise, so a database without these columns
    // works too. Empty addresses make EmailError return at once.
    if (q->FindField("ERROR_EMAIL_DESTINATARIO") != nullptr && !q->Eof()) {
        m_errorEmailDest = Text(q, "ERROR_EMAIL_DESTINATARIO");
        m_errorEmailRemitente = q->FindField("ERROR_EMAIL_REMITENTE") ? Text(q, "ERROR_EMAIL_REMITENTE") : "";
    } else {
        m_errorEmailDest.clear();
        m_errorEmailRemitente.clear();
    }
    q->Close();

    // The task cursor stays open while the tasks run and they use the default read-only query
    // themselves, so it needs a query of its own.
    TIBQuery* tasks = m_orvDB->NewROQuery();
    TScopeExit giveBack([&] {
        tasks->BeforeTransactionEnd = nullptr;
        if (m_orvDB) m_orvDB->FreeROQuery(tasks);
    });
    tasks->BeforeTransactionEnd = [this](TObject* sender) { LogEndTransaction(sender); };
    tasks->SetSQLText("select NRO_LINEA from QV_TAREA where COD_LOTE = :codLote and ACTIVO = 'S' order by NRO_LINEA ");
    tasks->ParamByName("codLote").SetAsString(m_codLote);
    tasks->Open();
    // After a stop request the loop still visits the remaining tasks: EjecutarTarea skips them,
    // except those marked to run in any case.
    m_stopRequest = false;
    m_suspendRequest = false;
    while (!tasks->Eof()) {
        EjecutarTarea(tasks->FieldByName("NRO_LINEA")->AsInteger());
        tasks->Next();
    }
    tasks->Close();
    Trace(tlTrace, "...terminando DBExecLoteThread para bd " + m_dbName + " y instrucción " + m_codLote);
}

// ===========================================================================
// Exclusivity wait
// ===========================================================================

void TDBExecLoteThread::EsperarLotesExclusivos(TIBQuery* q) {
    // Precedence goes by ID among the rows of QV_RESULTADO that have no task number. max() gives
    // one row even when it finds nothing, with a null in it; a batch without such a row has no
    // place in the order and does not wait.
    q->SetSQLText("select max(ID) from QV_RESULTADO where COD_LOTE = :codLote and NRO_LIN_TAREA is null ");
    q->ParamByName("codLote").SetAsString(m_codLote);
    q->Open();
    const bool noRow = q->Eof() || q->Fields()[0]->IsNull();
    const int64_t ownId = noRow ? 0 : q->Fields()[0]->AsLargeInt();
    q->Close();
    if (noRow) return;

    for (int n = 0;; ++n) {
        // A new transaction for each round: in the old snapshot the rows other batches have
        // written since would stay unseen, and the wait could go on without end.
        TIBTransaction* tr = q->Transaction();
        if (tr->InTransaction()) tr->Commit();
        tr->StartTransaction();
        q->SetSQLText(
            "select a.COD_LOTE_EX, max(b.ID) as ID_RESULTADO from QV_LOTE_EXCLUSIVO a left join QV_RESULTADO b on "
            "a.COD_LOTE_EX = b.COD_LOTE and b.NRO_LIN_TAREA is null where a.COD_LOTE = :codLote group by "
            "a.COD_LOTE_EX ");
        q->ParamByName("codLote").SetAsString(m_codLote);
        q->Open();
        bool wait = false;
        while (!q->Eof() && !wait) {
            const std::string other = Text(q, "COD_LOTE_EX");
            TField* idField = q->FieldByName("ID_RESULTADO");
            const std::string marker = m_instanceBaseName + "_" + DatabaseAlias(m_dbName, true) + "_" + other;
            // A listed batch holds us up while it is running and has no ID or a lower one. With
            // our ID 120, a running batch with 115 goes first and one with 130 does not hold us
            // up. One batch that holds us up is enough to end the round.
            if (InstanceAlreadyRunning(marker, false, false)) {
                if (idField->IsNull()) {
                    Trace(tlTrace, "El lote " + other + " ya está corriendo, tenemos que esperar...");
                    wait = true;
                } else if (idField->AsLargeInt() < ownId) {
                    Trace(tlTrace, "El lote " + other + " tiene preferencia (" + IntToStr(idField->AsLargeInt()) +
                                       "), tenemos que esperar...");
                    wait = true;
                } else {
                    Trace(tlTrace,
                          "El lote " + other + " también está corriendo y esperando, pero va detrás de nosotros");
                }
            }
            q->Next();
        }
        q->Close();
        if (!wait) {
            Trace(tlInfo, "...ningún lote concurrente funcionando, continuamos...");
            return;
        }
        // Rounds 0, 6, 12 and so on are logged as information, those between as trace, so that a
        // long wait does not fill the log.
        if (n % 6 == 0)
            Trace(tlInfo, "...lotes concurrentes funcionando, esperar...");
        else
            Trace(tlTrace, "...lotes concurrentes funcionando, esperar 20 segs...");
        // The step ends early when the thread is asked to stop; the run then ends.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_waitStepMs);
        // Sleeps at most 50 milliseconds at a time, so a stop request is noticed within about that
        // time and not after the whole step.
        while (!Terminated() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(m_waitStepMs, 50)));
        // Leaves Run by an exception. As the thread is terminated, Execute does not report it as a
        // failed run.
        if (Terminated()) throw EAbort("Espera de lotes exclusivos interrumpida");
    }
}

// ===========================================================================
// Task step and error policy
// ===========================================================================

void TDBExecLoteThread::EjecutarTarea(int32_t nroLinea) {
    // Loads the task into the members that the rest of the run works with, runs its body and
    // applies its error policy. An error of the body ends here as the task's result; a task that
    // cannot be found is raised and ends the run.
    m_nroLinea = nroLinea;
    TIBQuery* q = m_orvDB->GetDefaultROQuery();
    q->SetSQLText(TaskSQL);
    q->ParamByName("codLote").SetAsString(m_codLote);
    q->ParamByName("nroLinea").SetAsLong(m_nroLinea);
    q->Open();
    if (q->Eof()) {
        q->Close();
        throw Exception("No existe la tarea " + IntToStr(m_nroLinea) + " del lote " + m_codLote);
    }
    m_nombreTarea = Text(q, "NOMBRE");
    m_descripcionTarea = Text(q, "DESCRIPCION");
    m_suspenderOnError = Flag(q, "SUSPENDER_ON_ERROR");
    m_pararOnError = Flag(q, "PARAR_ON_ERROR");
    m_ejecSiempre = Flag(q, "EJEC_SIEMPRE");
    m_falloEnvioEsError = Flag(q, "FALLO_ENVIO_ES_ERROR");
    m_codListaDest = Text(q, "COD_LISTA_DEST");
    m_emailAsunto = Text(q, "EMAIL_ASUNTO");
    m_emailCuerpoPrefijo = Text(q, "EMAIL_CUERPO_PREFIJO");
    m_emailCuerpo = Text(q, "EMAIL_CUERPO");
    m_emailCuerpoFirma = Text(q, "EMAIL_CUERPO_FIRMA");
    m_conUsuario = Text(q, "CON_USUARIO");
    m_conGrupo = Text(q, "CON_GRUPO");
    m_conContrasena = Text(q, "CON_CONTRASENA");
    m_emailDe = Text(q, "EMAIL_DE");
    m_emailContestarA = Text(q, "EMAIL_CONTESTAR_A");
    m_tipoTarea = Text(q, "TIPO_TAREA");
    m_servidorSmtp = Text(q, "SERVIDOR_SMTP");
    q->Close();

    const std::string taskText = "tarea " + IntToStr(m_nroLinea) +
                                 (m_nombreTarea.empty() ? std::string() : " (" + m_nombreTarea + ")") + " del lote " +
                                 m_codLote;
    // At -1, WriteResults may take over the batch's open result row; a task after one that has its
    // row gets -2 instead, which makes it draw a new ID.
    if (m_idResultado >= 0) m_idResultado = -2;
    // Written before any work, so the row stands without a result while the task runs. A skipped
    // task leaves it that way.
    WriteResults("", "", "", false);
    if (m_stopRequest && !m_ejecSiempre) {
        Trace(tlInfo, "Saltar " + taskText + "...");
        return;
    }
    std::string sendResult;
    std::string description;
    Trace(tlTrace, "Ejectuar " + taskText + "...");
    // The task connection lives until the task's result has been written.
    TScopeExit freeTask([this] {
        // The kept rows go after the connection: they are filed under the address of their
        // transaction, which a later connection could use again.
        FreeTaskConnection();
        m_taskReads.Clear();
    });
    // A statement's dictionary is read once per task, and so is what every
    // recipient row reads of the task's definitions.
    TDicReadScope dicScope;
    m_taskReads.Clear();
    try {
        {
            // The task's work on its connection: committed when the body has
            // returned, rolled back before the error policy when it raises.
            std::unique_ptr<TTransactionScope> taskWork;
            // taskWork is filled by the body but declared out here, so the commit comes after the
            // list is closed. A commit that raises is treated like any other failure of the task.
            CuerpoTarea(sendResult, description, taskWork);
            Trace(tlTrace, "..." + taskText + ": OK");
            if (taskWork) taskWork->Commit();
        }
        // The result is OK even when sendResult says ERROR: ignored send failures are told apart
        // in RESULTADO_ENVIO and the description.
        WriteResults("OK", sendResult, description, false);
    } catch (const std::exception& e) {
        const std::string msg = ExceptionMessage(e);
        Trace(tlError, "...Error " + taskText + ": " + msg);
        std::string evento = "Error";
        // Suspending is stored in the batch itself by WriteResults, while stopping below concerns
        // the remaining tasks of this run. With both, the event reads "Error, lote suspendido y
        // parado"; with the stop alone, "Error, lote parado".
        if (m_suspenderOnError) {
            Trace(tlError, "...suspender lote...");
            m_suspendRequest = true;
            evento += ", lote suspendido";
        }
        description = AppendItem(description, msg, CRLF);
        WriteResults("ERROR", sendResult, description, m_suspendRequest);
        // The flag may have been changed by the task's script since it was loaded.
        if (m_pararOnError) {
            Trace(tlError, "...parar lote...");
            m_stopRequest = true;
            evento += m_suspenderOnError ? " y parado" : ", lote parado";
        }
        LogEvento(tlError, "QV_LOTE", m_codLote, m_nombreTarea, "", evento, msg, m_orvDB->RWTransaction(), false);
        EmailError(description);
    }
}

// The body makes the update query before the task connection, so after an early failure just one
// of them may exist; each is tested by itself.
void TDBExecLoteThread::FreeTaskConnection() noexcept {
    FreeTaskConnectionOf(m_qLD, m_qLDReadWrite, m_orvDBCon, m_qUpdate, m_trUpdate, m_orvDB.get());
}

// ===========================================================================
// Task body: recipient list, rows, grouping, delivery
// ===========================================================================

void TDBExecLoteThread::CuerpoTarea(std::string& sendResult, std::string& description,
                                    std::unique_ptr<TTransactionScope>& taskWork) {
    // 1. The list.
    m_listaEstatica = false;
    // The previous task's list must not show through: a task without a list sets just the select
    // and the name below, and an update or document type left over would be applied to it.
    m_tipoDocumento.clear();
    m_listaSelect.clear();
    m_listaUpdate.clear();
    m_listaNombre.clear();
    m_listaDescripcion.clear();
    if (!m_codListaDest.empty()) {
        TIBQuery* q = m_orvDB->GetDefaultROQuery();
        q->SetSQLText("select * from QV_LISTA_DEST where CODIGO = :codLista ");
        q->ParamByName("codLista").SetAsString(m_codListaDest);
        q->Open();
        if (q->Eof()) {
            q->Close();
            throw Exception("No existe la lista de destinatarios " + m_codListaDest);
        }
        m_listaEstatica = Flag(q, "ESTATICA");
        if (m_listaEstatica) {
            // A fixed list gives the lines without a task type every time, and those of this type
            // until they have a sent date, which the update below sets.
            m_listaSelect =
                "select * from QV_LISTA_DEST_LIN where COD_LISTA = :COD_LISTA and ((TIPO_TAREA = :TIPO_TAREA and "
                "FECHA_ENVIADO is null) or (TIPO_TAREA is null)) ";
            m_listaUpdate =
                "update QV_LISTA_DEST_LIN set FECHA_ENVIADO = 'now', ID_RESULTADO =:idResultado, TRG_OFF = 'S' where "
                "ID = :ID ";
        } else {
            m_tipoDocumento = Text(q, "TIPO_DOCUMENTO");
            m_listaSelect = Text(q, "SELECT_SQL");
            m_listaUpdate = Text(q, "UPDATE_SQL");
        }
        if (!m_listaUpdate.empty()) {
            // The updates run on the run connection in a transaction of their own, so they can be
            // committed when a group is delivered, or undone, without touching the task's work.
            m_trUpdate = nullptr;
            m_qUpdate = m_orvDB->NewRWQueryTr(m_trUpdate);
            // Prepared once for the task: each row's commit hands the
            // statement to the connection's pool, the next row takes it back.
            m_qUpdate->SetStatementPool(m_orvDB->StatementPool());
            m_qUpdate->SetSQLText(m_listaUpdate);
        }
        if (Trim(m_listaSelect).empty()) {
            q->Close();
            throw Exception("La lista de destinatarios " + m_codListaDest + " no tiene ningún select definido.");
        }
        m_listaNombre = Text(q, "NOMBRE");
        m_listaDescripcion = Text(q, "DESCRIPCION");
        q->Close();
    } else {
        // One row, so the task's documents are built once. There is no update and nothing to mark.
        m_listaSelect = "select 1 from RDB$DATABASE ";
        m_listaNombre = "Lista por defecto";
    }

    // 2. The task's user.
    if (m_conUsuario.empty()) {
        // User, role and password are replaced together: a task without a user runs entirely as
        // the batch's own.
        m_conUsuario = m_userName;
        m_conGrupo = m_roleName;
        m_conContrasena = m_password;
    }

    // 3. The parameters of the list select (empty values kept as lines).
    m_params.Clear();
    m_params.Add("COD_LOTE=" + m_codLote);
    m_params.Add("COD_LISTA=" + m_codListaDest);
    m_params.Add("NRO_LINEA=" + IntToStr(m_nroLinea));
    // The server's clock is asked once per task. The steady clock noted beside it lets ServerNow()
    // move the time on without another query.
    m_serverNowAtStart = GetServerNow(m_orvDB->ROTransaction());
    m_serverNowTaken = std::chrono::steady_clock::now();
    m_params.Add("AHORA=" + FormatDateTime("dd/mm/yyyy hh:nn:ss", m_serverNowAtStart));
    m_params.Add("TIPO_TAREA=" + m_tipoTarea);

    // 4. The task connection; its transactions are the task's own.
    m_orvDBCon = std::make_unique<TOrvDB>(m_dbName, m_conUsuario, m_conGrupo, m_conContrasena, "", true, true);
    // Starts the task's read-write transaction and hands its end to the caller, which commits
    // after this method has returned. If this method raises, the scope rolls back.
    taskWork = std::make_unique<TTransactionScope>(m_orvDBCon->RWTransaction());
    // Started before the first read, so the read-only snapshot stands from here to the end of the
    // task.
    EnsureStarted(m_orvDBCon->ROTransaction());

    // 5 - 7. The recipient query.
    m_qLDReadWrite = m_pararOnError;
    // Without the stop flag the read-write transaction is committed or rolled back, retaining,
    // after each row while the list is still open; the list then reads in the read-only one. The
    // mode is noted because a script may change the flag later.
    m_qLD = m_qLDReadWrite ? m_orvDBCon->NewRWQuery() : m_orvDBCon->NewROQuery();
    m_qLD->BeforeTransactionEnd = [this](TObject* sender) { LogEndTransaction(sender); };
    PrepareQuery(m_qLD, m_listaSelect, {}, &m_params, false, m_fechaExec);
    // An empty type is bound as null. No TIPO_TAREA equals null, so a fixed list then gives just
    // its lines without a type.
    if (m_tipoTarea.empty())
        if (TIBXSQLVAR* p = m_qLD->Params().GetXSQLVARByName("TIPO_TAREA")) p->Clear();

    // 8. The first row's e-mail.
    m_qLD->Open();
    // True while m_email already belongs to the row m_qLD stands on, so that it is not built
    // twice.
    bool emailForRow = false;
    if (!m_qLD->Eof()) {
        SubstEmailParams(m_email, m_key);
        emailForRow = true;
    }

    // 9. The rows.
    m_newGroup = true;
    m_docFailure = false;
    // Counts e-mails, not rows: a group held back adds one.
    int heldBack = 0;
    bool heldByConnection = false;
    // A round updates the row's mark, builds its documents and looks at the next row. While the
    // next row has the same key the round ends early and the documents pile up; otherwise the
    // group is delivered and its updates are settled.
    while (!m_qLD->Eof()) {
        m_rowDescription = DescribeRow(m_qLD, 3);
        m_nroDoc.clear();
        if (m_qUpdate != nullptr) {
            // Does nothing for the later rows of a group, so the updates of the whole group lie in
            // one transaction, which delivery commits or rolls back as a unit.
            EnsureStarted(m_trUpdate);
            TIBXSQLDA& params = m_qUpdate->Params();
            for (int i = 0; i < params.Count(); ++i) {
                TIBXSQLVAR& p = params[i];
                // A parameter takes the list's field of the same name. idResultado has no field
                // and takes the task's result ID; a name that fits neither raises before the
                // update runs.
                if (TField* f = m_qLD->FindField(p.Name()))
                    p.SetAsVariant(f->Value());
                else if (SameText(p.Name(), "idResultado"))
                    p.SetAsInt64(m_idResultado);
                else
                    throw Exception("Lista de destinatarios " + m_codListaDest + ": No existe el parámetro " +
                                    p.Name() + " del update en el select");
            }
            m_qUpdate->ExecSQL();
        }
        if (!m_tipoDocumento.empty()) {
            TField* f = m_qLD->FindField("NRO_DOC");
            if (f == nullptr || f->IsNull())
                throw Exception(
                    "Cuando se define una lista de destinatarios con un \"Tipo de documento\", el select tiene que "
                    "devolver el campo NRO_DOC de DOC_PERFIL.");
            m_nroDoc = f->AsString();
        }
        if (m_newGroup && !emailForRow) {
            SubstEmailParams(m_email, m_key);
            emailForRow = true;
        }
        Trace(tlTrace, "...asunto <" + m_email.Subject + "> para <" + m_email.To + ">...");
        // Names and documents are dropped when a new group starts, not after delivery, and always
        // together.
        if (m_newGroup) {
            m_nomDocs.Clear();
            m_docs.clear();
        }

        try {
            ProcesarDocumentos();
        } catch (const std::exception& e) {
            // With the stop flag the error ends the task and undoes its open work; without it just
            // this row is given up and the loop goes on.
            if (m_pararOnError) throw;
            AplicarFalloDocumento(e, description);
        }

        // Grouping: the next row joins while its e-mail is the same.
        m_qLD->Next();
        bool lookAhead = false;
        TOrvEmail nextEmail;
        std::string nextKey;
        // A row with a failed document ends its group. When filing, a group also ends once it has
        // 20 documents: with 3 per row, the seventh row may still join at 18 and the group closes
        // at 21. The next row's e-mail is then built at the start of its round.
        if (!m_docFailure && !m_qLD->Eof() && (m_tipoDocumento.empty() || m_docs.size() < 20)) {
            SubstEmailParams(nextEmail, nextKey);
            lookAhead = true;
            if (nextKey == m_key) {
                // The joined row skips the delivery below and the clearing above, and
                // ProcesarDocumentos does not attach the fixed files again. m_key stays as it is,
                // being equal.
                m_newGroup = false;
                m_email = std::move(nextEmail);
                emailForRow = true;
                continue;
            }
        }
        m_newGroup = true;
        const std::string who = Quoted(m_email.Subject) + " de " + Quoted(m_emailDe) + "/" + Quoted(m_emailContestarA) +
                                " a " + Quoted(m_email.To) + "/" + Quoted(m_email.Cc) + "/" + Quoted(m_email.Bcc) +
                                "...";
        if (m_docFailure)
            Trace(tlWarning, "Saltar envío por error al crear los documentos: " + who);
        else if (m_tipoDocumento.empty())
            Trace(tlInfo, "Enviar " + who);
        else
            Trace(tlTrace, "Guardar documentos de tipo " + m_tipoDocumento + "...");

        if (m_docFailure) {
            // The documents built so far are not sent, and AplicarFalloDocumento has already
            // settled the updates. sendResult stays untouched, since no sending failed.
            m_docFailure = false;
        } else {
            try {
                if (m_tipoDocumento.empty()) {
                    // After one failed send the rest of the task's e-mails are held back. If the
                    // second of five fails, three are held back and reported at the end.
                    // m_connectionFailed may also have been set by an earlier task or by a mail
                    // command in a script.
                    if (sendResult == "ERROR" || m_connectionFailed) {
                        Trace(tlInfo, "...no se envía por el error que había en el último envío...");
                        // Held back: not sent, so its rows stay pending.
                        ++heldBack;
                        heldByConnection = heldByConnection || m_connectionFailed;
                        sendResult = "ERROR";
                        RollbackIfActive(m_trUpdate);
                    } else {
                        // The order is send, then commit: the marks of the rows are kept once
                        // SendEmail has returned without raising.
                        EnviarEmail();
                        CommitIfActive(m_trUpdate);
                        std::string detail = "Asunto: " + m_email.Subject + CRLF + "De: " + m_emailDe;
                        if (!m_email.To.empty()) detail += CRLF + std::string("To: ") + m_email.To;
                        if (!m_email.Cc.empty()) detail += CRLF + std::string("Cc: ") + m_email.Cc;
                        if (!m_email.Bcc.empty()) detail += CRLF + std::string("Bcc: ") + m_email.Bcc;
                        for (int i = 0; i < m_nomDocs.Count(); ++i)
                            detail += CRLF + std::string("Adjunto ") + IntToStr(i + 1) + ": " + m_nomDocs[i];
                        LogEvento(tlInfo, "QV_LOTE", m_codLote, m_nombreTarea, "", "Enviado", detail,
                                  m_orvDB->RWTransaction(), false);
                    }
                } else {
                    GuardarDocs();
                    // Filed like sent: the rows count as handled.
                    CommitIfActive(m_trUpdate);
                }
            } catch (const std::exception& e) {
                // Set before the rethrow, because the caller writes sendResult into the result of
                // a failed task too. On the rethrow the pending updates are rolled back when the
                // task connection is freed.
                sendResult = "ERROR";
                if (m_falloEnvioEsError) throw;
                // Not delivered: its rows stay pending for the next run.
                RollbackIfActive(m_trUpdate);
                const std::string msg = ExceptionMessage(e);
                description = AppendItem(description, msg, CRLF);
                LogEvento(tlWarning, "QV_LOTE", m_codLote, m_nombreTarea, "", "Error de envío ignorado", msg,
                          m_orvDB->RWTransaction(), false);
                Trace(tlWarning, "Ignorar error de envío: " + msg);
            }
        }
        // The e-mail built while looking ahead is the first of the next group; without one it has
        // to be built when that row's round starts.
        if (lookAhead) {
            m_email = std::move(nextEmail);
            m_key = nextKey;
            emailForRow = true;
        } else {
            emailForRow = false;
        }
    }
    m_qLD->Close();
    // Held-back e-mails raise no error of their own, so the result's description is where they are
    // reported.
    if (heldBack > 0)
        description = AppendItem(description,
                                 "No se han enviado " + IntToStr(heldBack) + " correos por " +
                                     (heldByConnection ? std::string("no poder conectar con el servidor de correo.")
                                                       : std::string("el error que había en un envío anterior.")),
                                 CRLF);
}

// Builds the documents of the current recipient row and adds them to the group's m_nomDocs and
// m_docs. The definitions are read in the task's read-write transaction, where a script may change
// them; they are kept between rows until ForgetTaskWork drops them.
void TDBExecLoteThread::ProcesarDocumentos() {
    TPooledQuery pooledDq(m_orvDBCon, true);
    TIBQuery* dq = pooledDq.get();
    const auto docs = m_taskReads.Select(
        dq,
        "select * from QV_DOC where COD_LOTE = :codLote and NRO_LIN_TAREA = :nroLinTarea and ACTIVO = 'S' order by "
        "NRO_LINEA ",
        {{"codLote", m_codLote}, {"nroLinTarea", m_nroLinea}});
    for (int d = 0; d < docs->Count(); ++d) {
        // Text and names are set again for each document; text left from the one before would end
        // up in this attachment.
        m_textDoc.clear();
        m_textDocCodePage = DefaultSystemCodePage;
        // Must come before the SubstParamListaDest call below, which reads the parameters of this
        // line.
        m_nroLinDoc = StrToInt(docs->Text(d, "NRO_LINEA"));
        m_codHoja.clear();
        m_nombreDoc = docs->Text(d, "NOMBRE");
        m_descripcionDoc = docs->Text(d, "DESCRIPCION");
        m_comando = docs->Text(d, "COMANDO");
        m_codFormatoExport = docs->Text(d, "COD_FORMATO_EXPORT");
        m_nomAdjunto = SubstParamListaDest(docs->Text(d, "NOMBRE_FICHERO"));
        Trace(tlTrace, "...adjunto <" + m_nombreDoc + ">...");
        const bool fixed = !docs->IsNull(d, "FICHERO") && docs->IsBlob("FICHERO");
        // A fixed file is the same for every row, so it is attached once, with the first row of
        // the group.
        if (fixed && !m_newGroup) {
            Trace(tlTrace, "  adjunto fijo, ya se ha añadido");
            continue;
        }
        // Runs after each document, also when it fails. A stream left in m_docActual would make
        // the next export raise, and a design left in m_diseno would turn the next select into a
        // PDF.
        TScopeExit freeDoc([this] {
            m_docActual.reset();
            m_diseno.reset();
        });
        if (m_nomAdjunto.empty())
            m_nomAdjunto = "Adjunto_" + m_codLote + "_" + IntToStr(m_nroLinea) + "_" + IntToStr(m_nroLinDoc);
        if (!docs->IsNull(d, "DISENO_LAZ") && docs->IsBlob("DISENO_LAZ"))
            m_diseno = std::make_unique<TMemoryStream>(docs->Value(d, "DISENO_LAZ").Raw);
        if (fixed)
            m_docActual = std::make_unique<TMemoryStream>(docs->Value(d, "FICHERO").Raw);
        else
            EjecutarScript(m_comando, Variant());
        // The gathered text counts just when the script made no document of its own. It is
        // converted unless the document's code page is already UTF-8.
        if (!m_docActual && !m_textDoc.empty())
            m_docActual = std::make_unique<TMemoryStream>(
                m_textDocCodePage == CP_UTF8 ? m_textDoc : Utf8ToCodePage(m_textDoc, m_textDocCodePage));
        // A script that gives neither a document nor text adds no attachment.
        if (m_docActual) AddAttachment();
    }

    // Spreadsheet documents, where the database has them.
    const bool hasSheets =
        !m_taskReads
             .Select(dq,
                     "select 1 from rdb$relation_fields where rdb$relation_name = 'KX_DOC' and rdb$field_name = "
                     "'COD_LOTE_QV' ",
                     {})
             ->Empty();
    // The column is looked up in the system tables first, since a select that names it would fail
    // in a database without it.
    if (hasSheets) {
        dq->SetSQLText(
            "select CODIGO, NOMBRE, DESCRIPCION, NOMBRE_FICHERO, NOMBRE_FICHERO_EXP, FICHERO from KX_DOC where "
            "CONFIRMADO = 'S' and COD_LOTE_QV = :codLote and NRO_LIN_TAREA_QV = :nroLinTarea ");
        dq->ParamByName("codLote").SetAsString(m_codLote);
        dq->ParamByName("nroLinTarea").SetAsLong(m_nroLinea);
        dq->Open();
        while (!dq->Eof()) {
            m_codHoja = Text(dq, "CODIGO");
            // A sheet is no line of the task's documents; -1 keeps the line of the document before
            // from lending its parameters to the file name.
            m_nroLinDoc = -1;
            m_nombreDoc = Text(dq, "NOMBRE");
            m_descripcionDoc = Text(dq, "DESCRIPCION");
            m_nombreFicheroHoja = Text(dq, "NOMBRE_FICHERO");
            m_nomAdjunto = SubstParamListaDest(Text(dq, "NOMBRE_FICHERO_EXP"));
            m_textDoc.clear();
            m_comando.clear();
            m_codFormatoExport.clear();
            m_textDocCodePage = DefaultSystemCodePage;
            Trace(tlTrace, "...sheet <" + m_codHoja + "/" + m_nombreDoc + ">...");
            if (m_nomAdjunto.empty())
                m_nomAdjunto = "Adjunto_" + m_codLote + "_" + IntToStr(m_nroLinea) + "_" + m_codHoja;
            if (dq->FieldByName("FICHERO")->IsNull())
                throw Exception("OrvelSheet " + m_codHoja + " sin hoja de cálcuo guardada.");
            TScopeExit freeDoc([this] {
                m_docActual.reset();
                m_diseno.reset();
            });
            // Here m_diseno holds the stored workbook, which FusionarHoja merges into m_docActual;
            // it must be set before that call.
            m_diseno =
                std::make_unique<TMemoryStream>(dynamic_cast<TBlobField*>(dq->FieldByName("FICHERO"))->GetRawContent());
            FusionarHoja(m_codHoja);
            if (m_docActual) AddAttachment();
            dq->Next();
        }
        dq->Close();
    }

    // Without the stop flag each row's work stays, whatever a later row does.
    if (!m_pararOnError && m_orvDBCon->RWTransaction()->InTransaction()) m_orvDBCon->RWTransaction()->CommitRetaining();
}

// Gives the start time plus the steady clock's progress, so a change of the local clock does not
// matter. Before a task has taken its start time, the server is asked.
TDateTime TDBExecLoteThread::ServerNow() const {
    if (m_serverNowAtStart == 0) return GetServerNow(m_orvDB->ROTransaction());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_serverNowTaken).count();
    // A TDateTime counts days, so the seconds are divided: 43200 seconds add 0.5.
    return m_serverNowAtStart + elapsed / SecsPerDay;
}

// Drops the rows read in the task's read-write transaction. Those of its read-only snapshot and of
// the run connection stay, as the task's statements do not show there.
void TDBExecLoteThread::ForgetTaskWork() {
    if (m_orvDBCon) m_taskReads.Forget(m_orvDBCon->RWTransaction());
}

// Must be called while m_qLD still stands on the failed row, since the update is bound from it
// once more.
void TDBExecLoteThread::AplicarFalloDocumento(const std::exception& e, std::string& description) {
    m_docFailure = true;
    TIBTransaction* tr = m_orvDBCon->RWTransaction();
    // Undoes what was done since the last retaining commit, which ProcesarDocumentos makes after
    // each row; the work of earlier rows stays.
    if (tr->InTransaction()) tr->RollbackRetaining();
    // The row counts as handled; the other rows of its group were never
    // delivered, so their updates are undone and only this row's is kept.
    if (m_qUpdate != nullptr) {
        // If the third row of a group fails, the updates of all three are undone and just the
        // third is written and committed again. The first two stay pending, the third is not tried
        // again as unhandled.
        RollbackIfActive(m_trUpdate);
        TTransactionScope rowUpdate(m_trUpdate);
        TIBXSQLDA& params = m_qUpdate->Params();
        // A parameter without a field needs no error here: CuerpoTarea has bound the same update
        // for this row already and would have raised.
        for (int i = 0; i < params.Count(); ++i) {
            TIBXSQLVAR& p = params[i];
            if (TField* f = m_qLD->FindField(p.Name()))
                p.SetAsVariant(f->Value());
            else if (SameText(p.Name(), "idResultado"))
                p.SetAsInt64(m_idResultado);
        }
        m_qUpdate->ExecSQL();
        rowUpdate.Commit();
    }
    const std::string errorText = "Error para " + m_rowDescription + ":" + CRLF + ExceptionMessage(e);
    description = AppendItem(description, errorText, CRLF);
    Trace(tlWarning, "Ignorar " + errorText);
    LogEvento(tlWarning, "QV_LOTE", m_codLote, "", "", "Error ignorado", errorText, m_orvDB->RWTransaction(), false);
    EmailError(errorText);
}

// Gives the first n fields as title and value for messages, such as "CODIGO=12,ZONA=Norte", each
// value shortened so that a long text does not swamp the description.
std::string TDBExecLoteThread::DescribeRow(TDataSet* query, int n) {
    std::string text;
    for (int i = 0; i < n && i < query->FieldCount(); ++i) {
        TField* f = query->Fields()[i];
        std::string item = ExportFieldTitle(*f) + "=" + TruncateWithSuffix(VariantToText(f->Value(), false), 60, "...");
        text = AppendItem(text, item, ",");
    }
    return text;
}

// Settles the final name and moves m_docActual into the group. Names and documents are added in
// pairs and must stay equally long, which EnviarEmail and GuardarDocs check.
void TDBExecLoteThread::AddAttachment() {
    std::string name = m_nomAdjunto.empty() ? std::string("Adjunto") : m_nomAdjunto;
    std::string ext = ExtractFileExt(name);
    if (ext.empty()) ext = ".txt";
    const std::string base = ChangeFileExt(name, "");
    // The names the group holds, in upper case as they are compared, each
    // with the first number still worth trying after it: a group of many
    // documents of one name costs each of them a look-up, not the group.
    if (m_nomDocs.Count() == 0) m_nomDocsTaken.clear();
    if (!m_tipoDocumento.empty()) {
        // When filing, the name carries the document number in front, as in 15=acta.pdf, and equal
        // names are not numbered.
        name = m_nroDoc + "=" + base + ext;
    } else {
        name = base + ext;
        auto first = m_nomDocsTaken.find(UpperCase(name));
        if (first != m_nomDocsTaken.end()) {
            // Three files named a.txt become a.txt, a_1.txt and a_2.txt: the second starts at 1
            // and leaves 2 for the third. A number already taken by another file's own name is
            // stepped over.
            int k = first->second;
            while (m_nomDocsTaken.count(UpperCase(base + "_" + IntToStr(k) + ext)) > 0) ++k;
            first->second = k + 1;
            name = base + "_" + IntToStr(k) + ext;
        }
    }
    // The numbered name is entered as well, so a later file that has it from the start is numbered
    // in turn.
    m_nomDocsTaken.emplace(UpperCase(name), 1);
    m_nomAdjunto = name;
    Trace(tlTrace, "...añadir fichero nº " + IntToStr(static_cast<int64_t>(m_docs.size()) + 1) + ": " + name + "...");
    m_nomDocs.Add(name);
    m_docs.push_back(std::move(m_docActual));
}

// ===========================================================================
// Results
// ===========================================================================

void TDBExecLoteThread::WriteResults(const std::string& result, const std::string& sendResult,
                                     const std::string& description, bool suspend) {
    // Writes the task's row in QV_RESULTADO, at the start with no result and at the end with its
    // outcome. A failed write is traced and not raised, so it does not change how the task ended.
    Trace(tlTrace, "WriteResults (" + result + ", " + sendResult + ", " + description + ")...");
    if (!m_orvDB) {
        Trace(tlError, "WriteResults error: m_orvDB not assigned.");
        return;
    }
    try {
        TIBTransaction* tr = m_orvDB->RWTransaction();
        if (Terminated()) {
            Trace(tlTrace, "...interrumpido con Ctrl-C");
            return;
        }
        // A write that fails is rolled back: a later commit would keep half of it.
        TScopeExit undo([tr] { RollbackIfActive(tr); });
        TIBQuery* q = m_orvDB->GetDefaultRWQuery();
        // The first write of the run looks at the batch's latest result row and takes it over if
        // it has no result yet.
        if (m_idResultado == -1) {
            q->SetSQLText(
                "select a.ID from QV_RESULTADO a join (select max(b.ID) as MAX_ID from QV_RESULTADO b where b.COD_LOTE "
                "= :COD_LOTE) c on a.ID = c.MAX_ID and a.RESULTADO is null ");
            q->ParamByName("COD_LOTE").SetAsString(m_codLote);
            q->Open();
            if (!q->Eof()) m_idResultado = q->Fields()[0]->AsLargeInt();
            q->Close();
        }
        // No row to take over, or a later task: a new ID is drawn.
        if (m_idResultado < 0) m_idResultado = GetGeneratorValue(tr, "GEN_QV_RESULTADO");
        // With no matching columns named, Firebird compares the primary key, so the second call
        // for a task updates the row that the first one made.
        q->SetSQLText(
            "update or insert into QV_RESULTADO (ID, COD_LOTE, NRO_LIN_TAREA, FECHA_EJEC) VALUES (:ID, :COD_LOTE, "
            ":NRO_LIN_TAREA, :FECHA_EJEC) ");
        q->ParamByName("ID").SetAsInt64(m_idResultado);
        q->ParamByName("COD_LOTE").SetAsString(m_codLote);
        q->ParamByName("NRO_LIN_TAREA").SetAsLong(m_nroLinea);
        q->ParamByName("FECHA_EJEC").SetAsDateTime(m_fechaExec);
        q->ExecSQL();

        // The appended description is cut to what the column still holds.
        std::string desc = description;
        if (!desc.empty()) {
            q->SetSQLText(
                "select r.DESCRIPCION, coalesce(f.RDB$CHARACTER_LENGTH, f.RDB$FIELD_LENGTH) from QV_RESULTADO r, "
                "RDB$RELATION_FIELDS rf join RDB$FIELDS f on f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE where r.ID = :ID "
                "and rf.RDB$RELATION_NAME = 'QV_RESULTADO' and rf.RDB$FIELD_NAME = 'DESCRIPCION' ");
            q->ParamByName("ID").SetAsInt64(m_idResultado);
            q->Open();
            if (!q->Eof()) {
                const uint16_t cp = m_orvDB->Connection()->CodePage();
                const std::string current = q->Fields()[0]->IsNull() ? std::string() : q->Fields()[0]->AsString();
                const size_t length = static_cast<size_t>(q->Fields()[1]->AsInteger());
                // Both lengths are counted in the connection's code page, as the column counts
                // them, not in the bytes of the text.
                const size_t used = ColumnLength(current, cp);
                if (used + ColumnLength(desc, cp) > length) {
                    // With a column of 100 and 90 used, a text of 20 has room for 10: 7 of it and
                    // three dots. With room for 2 just two dots fit, and with none desc is empty
                    // and the description is left out of the update.
                    const size_t room = length > used ? length - used : 0;
                    desc = room > 3 ? CutToColumn(desc, room - 3, cp) + "..." : std::string("...").substr(0, room);
                }
            }
            q->Close();
        }
        // An empty send result or description leaves its column untouched; the description is
        // added to what the row already has.
        const std::string sql = std::string("update QV_RESULTADO set RESULTADO=:RESULTADO") +
                                (sendResult.empty() ? "" : ", RESULTADO_ENVIO=:RESULTADO_ENVIO") +
                                (desc.empty() ? "" : ", DESCRIPCION=COALESCE(DESCRIPCION,'') || :DESCRIPCION") +
                                " where ID = :ID ";
        Trace(tlTrace, "SQL: " + sql);
        q->SetSQLText(sql);
        q->ParamByName("ID").SetAsInt64(m_idResultado);
        // Null marks a task that has not finished. Longer results are cut to 10 characters.
        if (result.empty())
            q->ParamByName("RESULTADO").Clear();
        else
            q->ParamByName("RESULTADO").SetAsString(Copy(result, 1, 10));
        if (!sendResult.empty()) q->ParamByName("RESULTADO_ENVIO").SetAsString(Copy(sendResult, 1, 10));
        if (!desc.empty()) q->ParamByName("DESCRIPCION").SetAsString(desc);
        q->ExecSQL();
        if (suspend) {
            const std::string s = "update QV_LOTE set SUSPENDIDO = 'S', TRG_OFF = 'S' where CODIGO = :CODIGO ";
            Trace(tlTrace, "SQL: " + s);
            q->SetSQLText(s);
            q->ParamByName("CODIGO").SetAsString(m_codLote);
            q->ExecSQL();
        }
        // The date just moves forward: a run for an earlier date than the one stored leaves it as
        // it is. It is written for each task that ends well, not once for the batch.
        if (result == "OK") {
            const std::string s =
                "update QV_LOTE set FECHA_ULTIMA_EJECUCION = :FECHA_ULTIMA_EJECUCION, TRG_OFF = 'S' where CODIGO = "
                ":CODIGO and (FECHA_ULTIMA_EJECUCION IS NULL or FECHA_ULTIMA_EJECUCION < :FECHA_ULTIMA_EJECUCION) ";
            Trace(tlTrace, "SQL: " + s);
            q->SetSQLText(s);
            q->ParamByName("FECHA_ULTIMA_EJECUCION").SetAsDateTime(m_fechaExec);
            q->ParamByName("CODIGO").SetAsString(m_codLote);
            q->ExecSQL();
        }
        // Committed before the message is sent, so a failure there cannot undo the result.
        tr->Commit();

        Trace(tlTrace, "...mandando mensaje al usuario " + m_conUsuario + " ...");
        TTransactionScope message(tr);
        q->SetSQLText("execute procedure UT_ENVIO_MENSAJE_USUARIO :USUARIO, :TEXTO");
        q->ParamByName("USUARIO").SetAsString(m_conUsuario);
        q->ParamByName("TEXTO").SetAsString("RTL:");
        q->ExecSQL();
        message.Commit();
        undo.Release();
        Trace(tlTrace, "...WriteResults OK");
    } catch (const std::exception& e) { Trace(tlError, "...WriteResults EXCEPTION: " + ExceptionMessage(e)); }
}

// ===========================================================================
// Delivery frames and error mail
// ===========================================================================

TOrvDeliveryContext TDBExecLoteThread::DeliveryContext() const {
    // Built anew for each delivery, as the line, name and server belong to the current task. RunDB
    // is lent and stays owned by this object.
    TOrvDeliveryContext c;
    c.RunDB = m_orvDB.get();
    c.CodLote = m_codLote;
    c.NroLinTarea = m_nroLinea;
    c.TaskName = m_nombreTarea;
    c.SendRetries = m_sendRetries;
    c.RetryInterval = m_retryInterval;
    c.ErrorRecipient = m_errorEmailDest;
    c.ErrorSender = m_errorEmailRemitente;
    c.SmtpServer = m_servidorSmtp;
    return c;
}

// Sends the current group's e-mail with its documents. A return means it was handed over and the
// caller may commit the updates; a failure is raised with the subject and addresses added.
void TDBExecLoteThread::EnviarEmail() {
    Trace(tlTrace, "EnviarEmail...");
    if (!m_orvDB) {
        Trace(tlError, "EnviarEmail error: m_orvDB not assigned.");
        return;
    }
    try {
        if (m_servidorSmtp.empty()) throw Exception("No se ha asignado ningún servidor smtp en los datos de empresa");
        if (m_nomDocs.Count() != static_cast<int>(m_docs.size()))
            throw Exception("EnviarEmail error interno: m_nomDocs y m_docs tienen un tamaño diferente.");
        try {
            m_delivery->SendEmail(DeliveryContext(), m_email, m_emailDe, m_emailContestarA, m_servidorSmtp, m_nomDocs,
                                  m_docs);
        } catch (const std::exception& e) {
            std::string text = ExceptionMessage(e);
            // Tells an unreachable server from other failures, by type or by the start of the
            // text. It has to happen here, because the exception raised below is a plain one and
            // the type is lost.
            if (dynamic_cast<const EDeliveryConnectionFailed*>(&e) != nullptr ||
                StartsStr("No se puede conectar", text))
                m_connectionFailed = true;
            if (!m_email.Subject.empty()) text += CRLF + std::string("Asunto: ") + m_email.Subject;
            if (!m_email.To.empty()) text += CRLF + std::string("To: ") + m_email.To;
            if (!m_email.Cc.empty()) text += CRLF + std::string("Cc: ") + m_email.Cc;
            if (!m_email.Bcc.empty()) text += CRLF + std::string("Bcc: ") + m_email.Bcc;
            throw Exception("EnviarEmail error - " + text);
        }
        Trace(tlTrace, "...EnviarEmail OK");
    } catch (const std::exception& e) {
        Trace(tlError, "...EnviarEmail EXCEPTION: " + ExceptionMessage(e));
        throw;
    }
}

// The counterpart of EnviarEmail for lists with a document type; the names carry the document
// number that AddAttachment put in front. A failure counts as a failed delivery in CuerpoTarea.
void TDBExecLoteThread::GuardarDocs() {
    Trace(tlTrace, "GuardarDocs...");
    if (!m_orvDB) {
        Trace(tlError, "GuardarDocs error: m_orvDB not assigned.");
        return;
    }
    if (m_nomDocs.Count() != static_cast<int>(m_docs.size()))
        throw Exception("GuardarDocs error interno: m_nomDocs y m_docs tienen un tamaño diferente.");
    try {
        m_delivery->FileDocuments(DeliveryContext(), m_tipoDocumento, m_nomDocs, m_docs);
        Trace(tlTrace, "...GuardarDocs OK");
    } catch (const std::exception& e) {
        Trace(tlError, "...GuardarDocs EXCEPTION: " + ExceptionMessage(e));
        throw;
    }
}

// Called while another error is being handled, so its own failures, the missing server included,
// are traced and go no further. Without both addresses nothing is sent.
void TDBExecLoteThread::EmailError(const std::string& text) {
    if (m_errorEmailDest.empty() || m_errorEmailRemitente.empty()) return;
    Trace(tlTrace, "EmailError...");
    try {
        if (m_servidorSmtp.empty()) throw Exception("No se ha asignado ningún servidor smtp en los datos de empresa");
        try {
            m_delivery->SendErrorMail(DeliveryContext(), text);
        } catch (const std::exception& e) { throw Exception("EmailError error - " + ExceptionMessage(e)); }
        Trace(tlTrace, "...EmailError OK");
    } catch (const std::exception& e) { Trace(tlError, "...EmailError EXCEPTION: " + ExceptionMessage(e)); }
}

// ===========================================================================
// Steps of later versions
// ===========================================================================

void TDBExecLoteThread::CrearPdf(TIBQuery* query) {
    // The finished PDF goes to m_docActual, which ProcesarDocumentos attaches. The design stays
    // owned by the thread, and the report owner lives from Run to Cleanup.
    TOrvDocSteps({m_orvDBCon.get(), m_codLote, m_nroLinea, m_nroLinDoc, m_codHoja})
        .CrearPdf(query, m_diseno.get(), m_docActual, m_nomAdjunto, m_reportOwner.get());
}

void TDBExecLoteThread::CrearXML(const std::string& schema, const TStringList& names,
                                 const std::vector<Variant>& values) {
    // names and values belong together by position, as the CREARXML command built them.
    TOrvDocSteps({m_orvDBCon.get(), m_codLote, m_nroLinea, m_nroLinDoc, m_codHoja})
        .CrearXML(schema, names, values, m_docActual);
}

// The leading :: picks the free function; without it the method's own name would hide it.
void TDBExecLoteThread::EnviarEmailDirecto(const std::string& fecha) {
    ::EnviarEmailDirecto(MailCommandContext(), fecha);
}

// Taken when a command runs, so a SET in the script before it already counts. ConnectionFailed
// points at the member itself: a command that cannot reach the server can thereby hold back the
// e-mails that follow.
TMailCommandContext TDBExecLoteThread::MailCommandContext() {
    TMailCommandContext c;
    c.RunDB = m_orvDB.get();
    c.TaskDB = m_orvDBCon.get();
    c.CodLote = m_codLote;
    c.TaskName = m_nombreTarea;
    c.FalloEnvioEsError = m_falloEnvioEsError;
    c.SendRetries = m_sendRetries;
    c.RetryInterval = m_retryInterval;
    c.ConnectionFailed = &m_connectionFailed;
    return c;
}

void TDBExecLoteThread::LeerEmails(const std::string& serverCode) { ::LeerEmails(MailCommandContext(), serverCode); }

// Needs the workbook in m_diseno and the recipient query on the current row, both set up by
// ProcesarDocumentos.
void TDBExecLoteThread::FusionarHoja(const std::string& code) {
    ForgetTaskWork();
    // The data sources run in the task's read-write transaction: opening them
    // commits the task's work so far, keeping the context.
    TSheetDatos datos(m_orvDBCon->RWTransaction(), code);
    m_docActual = datos.Fusionar(m_nombreFicheroHoja, *m_diseno, m_qLD);
}

// ===========================================================================
// Registration
// ===========================================================================

void RegisterDBExecLoteThread() {
    // Callers get the thread through its base class, and none is made until the factory is called.
    RegisterDBExecLoteThreadFactory([](const TOrvelServicesParams& params) -> std::unique_ptr<TDBExecLoteThreadBase> {
        return std::make_unique<TDBExecLoteThread>(params);
    });
}
