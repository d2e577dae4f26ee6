/*
 * Decides which batches of one database are due and launches a process for each. Execute connects
 * and hands over to Pass, which filters the candidate rows one by one and passes the survivors to
 * StartLote; SkipLote logs those that cannot be started. Candidates are read with the read-only
 * statement while every update goes through the shared read-write statement, so the open cursor
 * and the updates do not disturb each other. Pass, StartLote and SkipLote use db_ unchecked and
 * need a successful Connect first. A failed process start is dealt with per batch, whereas an
 * exception that escapes Pass ends the pass in Execute's handler.
 */
#include "app/unitorvelserviceslote.h"

#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "dbservices/orvconnectlimit.h"
#include "dbservices/orvdb.h"
#include "dbservices/orvdbutils.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/stopsignal.h"
#include "foundation/trace.h"
#include "app/uniqueinstanceraw.h"

namespace {

// Turns a recorded stop signal into an exception, so a stop leaves through Execute's handler and
// counts as a failed pass. It is called before connecting and before each candidate, which lets a
// start already under way finish its records.
void RaiseIfStopRequested() {
    if (StopRequested()) throw Exception("Ejecución interrumpida por la señal " + StopSignalName() + ".");
}

const char* const kSqlCandidates = "select * from QV_SEL_LOTES_EJEC(null, null, null) ";
// Gives a row only when the newest result of the batch, the one with the highest ID, is still
// open. Once that one has a RESULTADO, older open rows are ignored and the query comes back empty.
const char* const kSqlOpenRunAge =
    "select datediff(SECOND,a.FECHA,CURRENT_TIMESTAMP) from QV_RESULTADO a join (select max(b.ID) as MAX_ID from "
    "QV_RESULTADO b where b.COD_LOTE = :codLote) c on a.ID = c.MAX_ID and a.RESULTADO is null ";
const char* const kSqlSuspend = "update QV_LOTE set SUSPENDIDO = 'S', TRG_OFF = 'S' where CODIGO = :codLote ";
const char* const kSqlClearRepeat =
    "update QV_LOTE set FECHA_EJEC_REPETIR = NULL, TRG_OFF = 'S' where CODIGO = :codLote ";
const char* const kSqlInsertResult = "insert into QV_RESULTADO (COD_LOTE) values (:codLote) ";
// What a start that fails must put right: the repeat date it cleared and the
// result row it opened.
const char* const kSqlReadRepeat = "select FECHA_EJEC_REPETIR from QV_LOTE where CODIGO = :codLote ";
// Run right after the insert in the same transaction, so the highest ID is taken as the row just
// opened.
const char* const kSqlNewResultId =
    "select max(ID) from QV_RESULTADO where COD_LOTE = :codLote and NRO_LIN_TAREA is null ";
const char* const kSqlRestoreRepeat =
    "update QV_LOTE set FECHA_EJEC_REPETIR = :fecha, TRG_OFF = 'S' where CODIGO = :codLote ";
const char* const kSqlFailResult =
    "update QV_RESULTADO set RESULTADO = 'ERROR', DESCRIPCION = :descripcion where ID = :id ";

// Prepares one statement with the batch code bound.
TIBSQL& Bind(TIBSQL& st, const char* sql, const std::string& code) {
    // The one read-write statement serves all updates in turn, so its previous cursor is closed
    // before the text changes. The SQL must contain :codLote; further parameters can be set on the
    // returned statement before it is executed.
    st.Close();
    st.SetSQLText(sql);
    st.Prepare();
    st.ParamByName("codLote").SetAsString(code);
    return st;
}

// Makes the work so far permanent but keeps the transaction active, so the next batch can go on
// writing without starting a new one. A null or inactive transaction is left alone.
void CommitRetainingIfActive(TIBTransaction* tr) {
    if (tr && tr->InTransaction()) tr->CommitRetaining();
}

}  // namespace

bool StartLoteProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir) {
    // Each argument stays an element of its own, so a blank inside a path needs no quoting here.
    std::vector<Variant> values;
    values.reserve(args.size());
    for (const auto& a : args) values.emplace_back(a);
    return ExecProgram(program, workDir, Variant::ArrayOf(values), false, false);
}

// Works on its own copy of the parameters, so a caller that moves on to another DBIndex does not
// change the database of this object.
TOrvelServicesLote::TOrvelServicesLote(const TOrvelServicesParams& params)
    : params_(std::make_unique<TOrvelServicesParams>()), starter_(StartLoteProcess) {
    params_->Assign(params);
}

TOrvelServicesLote::~TOrvelServicesLote() {
    // An exception leaving a destructor would end the program, so a failing commit or close is
    // only traced.
    try {
        Disconnect();
    } catch (const std::exception& e) { Trace(tlError, "TOrvelServicesLote.Disconnect: " + ExceptionMessage(e)); }
    db_.reset();
}

bool TOrvelServicesLote::Connect() {
    // A live connection is reused without a new lock test or heartbeat.
    if (db_ && db_->IsConnected()) return true;
    const std::string dbName = params_->DBName();
    RaiseIfStopRequested();
    Trace(tlTrace, "Conectando base de datos " + dbName + "...");
    // May block in the client library up to the connect time limit.
    TStopInterruptibleStep blocking;
    // Any negative test result is taken as a rebuild in progress. It returns false instead of
    // raising, so Execute skips the pass without setting failed_. With IgnoreLock the test is not
    // made at all.
    if (!params_->IgnoreLock()) {
        if (TestDB(dbName, "", "") < 0) {
            Trace(tlWarning, "La base de datos " + dbName + " está en proceso de reconstrucción");
            return false;
        }
    }
    if (!db_) {
        db_ = std::make_unique<TOrvDB>(dbName, params_->UserName(), "", params_->Password(), "", true, false);
        db_->AutoCommit = false;
        db_->Retry = false;
    } else {
        // Reached when the object exists but is not connected; it is reopened with the AutoCommit
        // and Retry values set when it was created.
        db_->OpenDB();
    }
    ExecProc(db_->RWTransaction(), "Z_LOG_LATIDO", Variant(), true);
    // Pass and StartLote issue their updates without starting a transaction themselves, so one
    // must be open whatever the heartbeat call left behind.
    if (!db_->RWTransaction()->InTransaction()) db_->RWTransaction()->StartTransaction();
    Trace(tlTrace, "...conectado");
    return true;
}

void TOrvelServicesLote::Disconnect() {
    if (!db_ || !db_->IsConnected()) return;
    // The commit comes before the close is handed over, because a close that runs into the time
    // limit may not be waited for.
    if (db_->RWTransaction() && db_->RWTransaction()->InTransaction()) db_->RWTransaction()->Commit();
    // Everything is committed: a stalled server cannot keep this run (and its
    // instance marker) alive.
    std::shared_ptr<TOrvDB> db(std::move(db_));
    // The lambda holds its own share of the database object, which keeps it alive for a close that
    // outlasts the limit. db_ is already null by then, so a later Connect builds a new object.
    CloseWithinConnectLimit(params_->DBName(), [db] { db->Close(); });
}

void TOrvelServicesLote::Execute() {
    const std::string dbName = params_->DBName();
    Trace(tlTrace, "TOrvelServicesLote.Execute para bd " + dbName + "...");
    // Declared outside the try block so that the handler can name the batch in hand when the
    // failure came. Both are still empty if it came before the first candidate.
    std::string code;
    std::string instance;
    try {
        if (Connect()) Pass(code, instance);
    } catch (const std::exception& e) {
        const std::string msg = ExceptionMessage(e);
        // Whatever fails while this is recorded is only traced: the run goes on
        // with the next database.
        if (db_) {
            // The rollback discards the unfinished changes of the current batch before the event
            // is written through the same transaction. Batches committed earlier in the pass keep
            // their records.
            try {
                if (db_->RWTransaction() && db_->RWTransaction()->InTransaction()) db_->RWTransaction()->Rollback();
            } catch (const std::exception& e2) {
                Trace(tlError,
                      "...TOrvelServicesLote.Execute: no se puede deshacer la transacción: " + ExceptionMessage(e2));
            }
            try {
                LogEvento(tlError, "QV_LOTE", code, "", instance, "Error grave", msg, db_->RWTransaction(), false);
            } catch (const std::exception& e3) {
                Trace(tlError,
                      "...TOrvelServicesLote.Execute: no se puede registrar el evento: " + ExceptionMessage(e3));
            }
        }
        Trace(tlError, "...TOrvelServicesLote.Execute para bd " + dbName + " ha terminado con una excepción: " + msg);
        failed_ = true;
        return;
    }
    Trace(tlTrace, "...TOrvelServicesLote.Execute para bd " + dbName + " terminado.");
}

// The checks run in a fixed order: lists, usable code, live instance, running mark in the
// database, planned date. The first one that rules a batch out moves on to the next candidate.
void TOrvelServicesLote::Pass(std::string& code, std::string& instance) {
    const std::string dbName = params_->DBName();
    const std::string include = params_->LotesInclude();
    const std::string exclude = params_->LotesExclude();
    const std::string alias = DatabaseAlias(dbName, true);
    const TOrvCharSet comma{','};
    TIBTransaction* rwTr = db_->RWTransaction();
    TIBTransaction* roTr = db_->ROTransaction();

    const TDateTime today = GetServerDate(roTr);
    TIBSQL& candidates = *db_->DefaultROSql();
    TIBSQL& rw = *db_->DefaultRWSql();
    candidates.Close();
    candidates.SetSQLText(kSqlCandidates);
    candidates.ExecQuery();
    // The field references are fetched once and show the values of the current row after each
    // Next.
    TIBXSQLVAR& fCode = candidates.FieldByName("S_COD_LOTE");
    TIBXSQLVAR& fRunning = candidates.FieldByName("S_EJECUTANDO");
    TIBXSQLVAR& fDate = candidates.FieldByName("S_FECHA");
    TIBXSQLVAR& fMinutes = candidates.FieldByName("S_MAX_EJEC_MINUTOS");
    for (; !candidates.Eof(); candidates.Next()) {
        RaiseIfStopRequested();
        code = fCode.GetAsString();
        // Cleared so that a failure before the new name is built is not logged under the previous
        // batch's instance.
        instance.clear();
        // The include list, when given, decides alone; codes compare exactly.
        if (!include.empty()) {
            // With include "A1,B2" and exclude "A1", batch A1 goes on and C3 is dropped: the
            // exclude list is not consulted.
            if (WordPosition(include, code, comma) == 0) continue;
        } else if (!exclude.empty()) {
            if (WordPosition(exclude, code, comma) > 0) continue;
        }
        const bool running = !fRunning.IsNull() && fRunning.GetAsString() == "S";
        instance = params_->InstanceBaseName() + "_" + alias + "_" + code;
        // Tested before the name is used for the instance check, and before any result row is
        // opened for the batch.
        if (std::string fault = LoteCodeFault(code); !fault.empty()) {
            SkipLote(code, instance,
                     "El código de lote \"" + VisibleText(code) + "\" no se puede pasar a un proceso de lote (" +
                         fault + "); no se arranca.");
            continue;
        }
        Trace(tlInfo, "Lote " + code + ", instancia " + instance + ": comprobar que no se está ejecutando...");
        // A live instance settles the matter before the age test, so a batch whose instance is
        // found is not suspended here, however long it has been running.
        if (InstanceAlreadyRunning(instance, false, false)) {
            Trace(tlInfo, "El lote " + code + " sigue funcionando, no lo tratamos.");
            continue;
        }
        if (running) {
            CommitRetainingIfActive(rwTr);
            Bind(rw, kSqlOpenRunAge, code).ExecQuery();
            const bool hasRow = !rw.Eof();
            const int64_t age = hasRow ? rw.Fields(0).GetAsInt64() : 0;
            rw.Close();
            if (hasRow) {
                // An age of exactly 28800 seconds still counts as running; 28801 suspends the
                // batch. In both cases it is not started in this pass.
                if (age > LoteHungSeconds) {
                    Trace(tlWarning,
                          "El lote " + code +
                              " parece que se ha colgado, ya corre más que 8 horas. Lo marcamos suspendido.");
                    Bind(rw, kSqlSuspend, code).ExecQuery();
                } else {
                    Trace(tlInfo, "El lote " + code + " ya corre desde hace " + IntToStr(age) + " segundos.");
                }
            }
            CommitRetainingIfActive(rwTr);
            // Without an open result row the running mark alone does not hold the batch back: it
            // goes on to the date check and may be started.
            if (hasRow) continue;
        }
        const TDateTime planned = fDate.IsNull() ? NullDate() : fDate.GetAsDateTime();
        int32_t minutes = 0;
        // The batch's own limit wins whenever it is not null, even when it is 0. With a null field
        // and a RunTime of 30 the result is 30; a field of 0 stays 0, and the command line then
        // gets no -r.
        if (!fMinutes.IsNull())
            minutes = fMinutes.GetAsLong();
        else if (params_->RunTime() > 0)
            minutes = params_->RunTime();
        // Only a later date waits; a batch planned for today or overdue is started now.
        if (planned > today) {
            Trace(tlTrace, "...el lote " + code + " se ejecuta la próxima vez el " + DateTimeToStr(planned) + "...");
            continue;
        }
        StartLote(code, planned, minutes, instance);
    }
    candidates.Close();
    if (rwTr->InTransaction()) rwTr->Commit();
    if (roTr->InTransaction()) roTr->Commit();
}

// The start is recorded and committed before the process is launched, so a launch that fails can
// no longer be rolled back. It is made good by explicit updates and a second commit instead.
void TOrvelServicesLote::StartLote(const std::string& code, TDateTime planned, int32_t minutes,
                                   const std::string& instance) {
    TIBTransaction* rwTr = db_->RWTransaction();
    TIBSQL& rw = *db_->DefaultRWSql();
    Trace(tlInfo, "...ejecutar el lote " + code + "(" + DateTimeToStr(planned) + ")...");

    // The command line is built before anything is recorded: one that cannot be
    // built leaves the batch as it was.
    std::string program;
    std::vector<std::string> args;
    try {
        BuildLoteCommandLine(code, planned, minutes, program, args);
    } catch (const std::exception& e) {
        SkipLote(code, instance,
                 "La línea de comando del lote " + code + " no se puede formar: " + ExceptionMessage(e) +
                     "; no se arranca.");
        return;
    }

    // Read before the next statement clears it, otherwise a failed start would have nothing to put
    // back.
    Bind(rw, kSqlReadRepeat, code).ExecQuery();
    const bool hadRepeat = !rw.Eof() && !rw.Fields(0).IsNull();
    const TDateTime repeat = hadRepeat ? rw.Fields(0).GetAsDateTime() : 0;
    rw.Close();
    Bind(rw, kSqlClearRepeat, code).ExecQuery();
    Bind(rw, kSqlInsertResult, code).ExecQuery();
    Bind(rw, kSqlNewResultId, code).ExecQuery();
    // With -1 the failure path leaves the result table alone and reports only through the trace
    // and the event.
    const int64_t resultId = (!rw.Eof() && !rw.Fields(0).IsNull()) ? rw.Fields(0).GetAsInt64() : -1;
    rw.Close();
    // The batch process must find its result row: commit before it starts.
    CommitRetainingIfActive(rwTr);

    // Success means that the process was started, not that the batch has ended; its result row
    // stays open. The working folder is that of the executable, even when a prefix program is what
    // gets started.
    if (starter_(program, args, ExtractFileDir(params_->ExecutablePath()))) return;

    // The batch did not start: its result row says so and its repeat date is
    // kept for the next run; the other batches of the database go on.
    const std::string msg = "Error al arrancar el proceso (" + program + ").";
    Trace(tlError, "...el lote " + code + " no se ha podido arrancar: " + msg);
    // Bind does not fit here, since this statement is keyed by row ID and has no :codLote.
    if (resultId >= 0) {
        rw.Close();
        rw.SetSQLText(kSqlFailResult);
        rw.Prepare();
        rw.ParamByName("descripcion").SetAsString(msg);
        rw.ParamByName("id").SetAsInt64(resultId);
        rw.ExecQuery();
    }
    if (hadRepeat) {
        Bind(rw, kSqlRestoreRepeat, code);
        rw.ParamByName("fecha").SetAsDateTime(repeat);
        rw.ExecQuery();
    }
    CommitRetainingIfActive(rwTr);
    LogEvento(tlError, "QV_LOTE", code, "", instance, msg, "", rwTr, false);
}

void TOrvelServicesLote::SkipLote(const std::string& code, const std::string& instance, const std::string& msg) {
    // The event's trace line names the code too: shown as VisibleText there.
    TIBTransaction* rwTr = db_->RWTransaction();
    // The message is converted as a whole because it can carry the text of an exception.
    LogEvento(tlWarning, "QV_LOTE", VisibleText(code), "", VisibleText(instance), VisibleText(msg), "", rwTr, false);
    CommitRetainingIfActive(rwTr);
}

void TOrvelServicesLote::BuildLoteCommandLine(const std::string& code, TDateTime planned, int32_t minutes,
                                              std::string& program, std::vector<std::string>& args) const {
    const TOrvelServicesParams& p = *params_;
    program.clear();
    args.clear();
    // The first word of the prefix becomes the program and the rest its leading arguments,
    // followed by the executable's path. A prefix "p x y" gives program p with x, y, the path and
    // then the batch options.
    if (!p.CmdLinePrefix().empty()) {
        TStringList tokens;
        std::string rest;
        TokenizeStr(p.CmdLinePrefix(), "\"0: = \t\n\r\"", false, true, -1, tokens, skStrings, 0, "", false, rest);
        if (tokens.Count() > 0) {
            program = tokens[0];
            for (int i = 1; i < tokens.Count(); ++i) args.push_back(StripQuotes(tokens[i]));
            args.push_back(p.ExecutablePath());
        }
    }
    // Covers both an empty prefix and one that yields no token; the executable is then started
    // directly.
    if (program.empty()) program = p.ExecutablePath();
    args.push_back("-e");
    // The bar separates the code from the planned day, written as eight digits, which is why
    // LoteCodeFault refuses a code containing one.
    args.push_back(code + "|" + FormatDateTime("yyyymmdd", planned));
    args.push_back("-d");
    args.push_back(p.DBName());
    args.push_back("-u");
    args.push_back(p.UserName());
    // The password goes through the environment (AdminPasswordEnvVar), never
    // on the command line, which every local user can read.
    if (!p.From().empty()) {
        args.push_back("-f");
        args.push_back(p.From());
    }
    if (p.MaxFileSize() > 0) {
        args.push_back("-s");
        args.push_back(IntToStr(p.MaxFileSize()));
    }
    if (minutes > 0) {
        args.push_back("-r");
        args.push_back(IntToStr(minutes));
    }
    if (!p.DefaultDest().empty()) {
        args.push_back("-m");
        args.push_back(p.DefaultDest());
    }
    // The FTP server text carries a password: it goes through the environment
    // (DefaultFtpEnvVar), never on the command line.
    switch (p.TraceLevel()) {
        case tlAll:
            args.push_back("-v");
            args.push_back("-w");
            break;
        case tlInfo:
            args.push_back("-v");
            break;
        case tlTrace:
            args.push_back("-w");
            break;
        // Other levels send no option, so the batch process keeps its own default level.
        default:
            break;
    }
    if (p.IgnoreLock()) args.push_back("-i");
}
