#include "app/unitorvelservicesapp.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <limits>
#include <ostream>
#include <sstream>

#include "fbclient/ibsql.h"
#include "fbclient/transactionscope.h"
#include "dbservices/orvconnectlimit.h"
#include "dbservices/orvdb.h"
#include "dbservices/orvdbutils.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/scopeexit.h"
#include "foundation/stopsignal.h"
#include "app/uniqueinstanceraw.h"
#include "app/unitorvelserviceslote.h"

const char* const OrvelServicesVersion = "1.0.21997.0";
const char* const OrvelServicesAppTag = "QVPDF";

std::string DefaultAdminPassword() {
    std::string value = GetEnvironmentVariable(AdminPasswordEnvVar);
    return value.empty() ? std::string(DeliveredAdminPassword) : value;
}

// ---------------------------------------------------------------------------
// Run parameters
// ---------------------------------------------------------------------------

std::string LoteCodeFault(const std::string& code) {
    if (code.empty()) return "está vacío";
    if (code[0] == '-') return "empieza por \"-\"";
    if (code.find('|') != std::string::npos) return "contiene \"|\"";
    if (code.find('/') != std::string::npos) return "contiene \"/\"";
    for (unsigned char c : code)
        if (c < 0x20 || c == 0x7F) return "contiene un carácter de control";
    return {};
}

std::string VisibleText(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string TraceFileNameFor(const std::string& instanceName) {
    return ShortenedName(instanceName, MaxTraceFileName - 4) + ".log";
}

TOrvelServicesParams::TOrvelServicesParams()
    : password_(DefaultAdminPassword()), fechaExec_(NullDate()), defaultFtp_(GetEnvironmentVariable(DefaultFtpEnvVar)) {
    SetExecutablePath(::ExecutablePath());
}

TOrvelServicesParams::~TOrvelServicesParams() = default;

void TOrvelServicesParams::SetExecutablePath(const std::string& path) {
    executablePath_ = path;
    instanceBaseName_ = ChangeFileExt(ExtractFileName(path), "");
    instanceName_ = instanceBaseName_;
    logFileName_ = ChangeFileExt(path, ".log");
}

std::string TOrvelServicesParams::GetDBName() const {
    if (dbIndex_ < 0 || dbIndex_ >= dbNameList_.Count())
        throw Exception("TOrvelServicesParams.GetDBName error de índice (" + IntToStr(dbIndex_) + ").");
    return dbNameList_[dbIndex_];
}

std::string TOrvelServicesParams::GetLotesInclude() const {
    if (dbIndex_ < 0 || dbIndex_ >= lotesIncludeList_.Count()) return {};
    return lotesIncludeList_[dbIndex_];
}

std::string TOrvelServicesParams::GetLotesExclude() const {
    if (dbIndex_ < 0 || dbIndex_ >= lotesExcludeList_.Count()) return {};
    return lotesExcludeList_[dbIndex_];
}

void TOrvelServicesParams::Assign(const TOrvelServicesParams& source) {
    if (&source == this) return;
    executablePath_ = source.executablePath_;
    instanceBaseName_ = source.instanceBaseName_;
    instanceName_ = source.instanceName_;
    logFileName_ = source.logFileName_;
    dbNameList_.Assign(source.dbNameList_);
    dbIndex_ = source.dbIndex_;
    password_ = source.password_;
    userName_ = source.userName_;
    roleName_ = source.roleName_;
    from_ = source.from_;
    maxFileSize_ = source.maxFileSize_;
    runTime_ = source.runTime_;
    ignoreLock_ = source.ignoreLock_;
    loteExec_ = source.loteExec_;
    lotesIncludeList_.Assign(source.lotesIncludeList_);
    lotesExcludeList_.Assign(source.lotesExcludeList_);
    fechaExec_ = source.fechaExec_;
    defaultDest_ = source.defaultDest_;
    defaultFtp_ = source.defaultFtp_;
    traceLevel_ = source.traceLevel_;
    cmdLinePrefix_ = source.cmdLinePrefix_;
    sendRetries_ = source.sendRetries_;
    retryInterval_ = source.retryInterval_;
}

void TOrvelServicesParams::PrintUsage() const {
    PrintUsage(std::cout);
    std::cout.flush();
}

void TOrvelServicesParams::PrintUsage(std::ostream& out) const {
    const std::string exe = ExtractFileName(executablePath_);
    const std::string from = DefaultFromAddress;
    const char* const lines[] = {
        nullptr,  // 1: version line
        nullptr,  // 2: usage line
        "         -d|-database nombre_bd_1[;nombre_bd_2;...]",
        "         [-h|-help]",
        "         [-u|-user nombre_usuario]",
        "         [-l|-role nombre_grupo]",
        "         [-p|-password password]",
        "         [-t|-temp carpeta_temporal]",
        "         [-s|-size max_tamano_fichero]",
        "         [-f|-from email_remitente]",
        "         [-v|-verbose]",
        "         [-w|-veryverbose]",
        "         [-r|-runtime max_minutos]",
        "         [-e|-exec codigo_de_lote]",
        "         [-c|-include codigos_de_lote]",
        "         [-y|-exclude codigos_de_lote]",
        "         [-i|-ignore]",
        "         [-m|-defaultdest destino_email_por_defecto]",
        "         [-n|-defaultftp servidor_ftp_por_defecto]",
        "         [-x|-prefix prefijo_linea_de_comando]",
        "         [-j|-sendretries numero_reintentos_enviar]",
        "         [-k|-retryinterval segundos_espera_entre_reintentos]",
    };
    out << exe << " version " << OrvelServicesVersion << "\n";
    out << "Usage: " << exe << "\n";
    for (size_t i = 2; i < std::size(lines); ++i) out << lines[i] << "\n";
    out << "  por ejemplo: " << exe << " -d /ibdata/qvdemo.gdb;/ibdata/qvhist.gdb -v\n";
    out << "\n";
    out << "  Valores por defecto:\n";
    out << "    carpeta_temporal: /var/OrvelServices\n";
    out << "    max_tamano_fichero: 50000000 (50MB)\n";
    out << "    user: SYSDBA\n";
    // The default password is a secret: only a mask is shown.
    out << "    password: *****\n";
    out << "    from: " << from << "\n";
    out << "    max_minutos: 0\n";
    out << "    sendretries: 3\n";
    out << "    retryinterval: 5\n";
    out << "\n";
    out << "Con la opción -from se puede definir un remitente distincto al por\n";
    out << "defecto " << from << ". Eso es necesario en caso de que se manda\n";
    out << "el mail a través de un gateway donde hace falta que existe esa cuenta.\n";
    out << "\n";
    out << "Si se da un valor mayor que 0 en la opción -runtime,\n";
    out << "el programa termina forzadamente después haber corrido runtime minutos.\n";
    out << "Esta opción solo se toma en cuenta al ejecutar un lote en concreto (opción -e).\n";
    out << "\n";
    out << "Si se usa la opción -ignore entonces se ejecuta el programa\n";
    out << "a pesar de que existe un fichero lock en el servidor.\n";
    out << "\n";
    out << "Con la opción -prefix se puede añadir un comando al principio de cada\n";
    out << "llamada de ejecutar un lote, por ejemplo 'xvfb-run' para ejecutar\n";
    out << "orvelservicespdf con un monitor virtual.\n";
    out << "\n";
    out << "Con la opción -include y -exclude se puede definir que lotes\n";
    out << "de cada base de datos se deben ejecutar u omitir. Los códigos de lotes\n";
    out << "se separan por coma, y los lotes de cada base de datos se separan por punto-coma.\n";
    out << "Si seguimos el ejemplo de arriba con dos bases de datos, los lotes a incluir\n";
    out << "pueden ser: -c LOT000001,LOT000002;LOT000001\n";
    out << "En este caso se ejecutan los lotes LOT000001 y LOT000002 en la base de datos qvdemo,\n";
    out << "y el lote LOT000001 en la base de datos qvhist.\n";
    out << "Es obligatorio, si se usa este parámetro, que tenga la misma cantidad de\n";
    out << "partes separados por ; como el parámetro -d.\n";
    out << "\n";
    out << "Con la opción -test se puede probar el funcionamiento del programa.\n";
    out << "Solo se va a ajecutar el número de lote dado, y ningún otro lote.\n";
    out << "También para hacer pruebas sirven las opciones -defaultdest y -defaultftp.\n";
    out << "La primera opción requiere como parámetro una dirección de email,\n";
    out << "que se usará en lugar de cualquier destinatario definido en las tareas,\n";
    out << "La segunda opción necesita una cadena de la siguiente forma:\n";
    out << "ftp.ejemplo.com/carpeta;usuario;clave;s\n";
    out << "Cualquier destinatario de tipo ftp definido en las tareas se reemplaza por este nuevo.\n";
    out << "La 's' al final de la cadena significa 'usar modo pasivo'.\n";
}

namespace {

const char* const kShortOptions = "hivwd:u:l:p:t:s:f:r:e:m:n:x:c:y:j:k:";
const std::vector<std::string> kLongOptions = {
    "help",        "ignore",  "verbose",  "veryverbose", "database:",    "user:",          "role:",
    "password:",   "temp:",   "size:",    "from:",       "runtime:",     "exec:",          "defaultdest:",
    "defaultftp:", "prefix:", "include:", "exclude:",    "sendretries:", "retryinterval:",
};

// Cuts a ";"-separated option value into a list: fields between two ";" may be
// empty and count, nothing after a final ";" counts.
void AppendParts(const std::string& value, TStringList& list) {
    std::string rest = value;
    std::string token;
    TOrvCharSet delims{';'};
    while (GetToken(rest, token, delims)) list.Add(token);
}

// A whole number within [lo, hi]; false (value untouched) otherwise.
bool ReadNumber(const std::string& text, int64_t lo, int64_t hi, int64_t& value) {
    int32_t v;
    if (!TryStrToInt(text, v)) return false;
    if (v < lo || v > hi) return false;
    value = v;
    return true;
}

}  // namespace

bool TOrvelServicesParams::ParseCommandLine(const std::vector<std::string>& args, std::string& error) {
    error.clear();
    TOptionParser parser(args);
    // 1. The first fault against the option lists ends the parse at once.
    std::string fault = parser.CheckOptions(kShortOptions, kLongOptions);
    if (!fault.empty()) {
        error = fault;
        return true;
    }
    // 2. Help.
    if (parser.HasOption('h', "help")) {
        PrintUsage();
        return false;
    }
    // 3. The options, in order.
    if (parser.HasOption('i', "ignore")) ignoreLock_ = true;
    bool verbose = parser.HasOption('v', "verbose");
    bool veryVerbose = parser.HasOption('w', "veryverbose");
    if (verbose && veryVerbose)
        traceLevel_ = tlAll;
    else if (veryVerbose)
        traceLevel_ = tlTrace;
    else if (verbose)
        traceLevel_ = tlInfo;
    if (parser.HasOption('d', "database")) AppendParts(parser.GetOptionValue('d', "database"), dbNameList_);
    if (parser.HasOption('u', "user")) userName_ = parser.GetOptionValue('u', "user");
    if (parser.HasOption('l', "role")) roleName_ = parser.GetOptionValue('l', "role");
    if (parser.HasOption('p', "password")) password_ = parser.GetOptionValue('p', "password");
    int64_t number;
    if (parser.HasOption('s', "size")) {
        if (ReadNumber(parser.GetOptionValue('s', "size"), 0, std::numeric_limits<int32_t>::max(), number))
            maxFileSize_ = static_cast<int32_t>(number);
        else
            error = "Error en el parametro -s/--size: falta el numero de bytes.";
    }
    if (parser.HasOption('f', "from")) from_ = parser.GetOptionValue('f', "from");
    if (parser.HasOption('r', "runtime")) {
        if (ReadNumber(parser.GetOptionValue('r', "runtime"), std::numeric_limits<int32_t>::min(),
                       std::numeric_limits<int32_t>::max(), number))
            runTime_ = static_cast<int32_t>(number);
        else
            error = "Error en el parametro -r/--runtime: faltan los minutos.";
    }
    if (parser.HasOption('e', "exec")) loteExec_ = parser.GetOptionValue('e', "exec");
    if (parser.HasOption('c', "include")) AppendParts(parser.GetOptionValue('c', "include"), lotesIncludeList_);
    if (parser.HasOption('y', "exclude")) AppendParts(parser.GetOptionValue('y', "exclude"), lotesExcludeList_);
    if (parser.HasOption('m', "defaultdest")) defaultDest_ = parser.GetOptionValue('m', "defaultdest");
    if (parser.HasOption('n', "defaultftp")) defaultFtp_ = parser.GetOptionValue('n', "defaultftp");
    if (parser.HasOption('x', "prefix")) cmdLinePrefix_ = parser.GetOptionValue('x', "prefix");
    if (parser.HasOption('j', "sendretries")) {
        // SendRetries is 16-bit: a larger number is refused instead of wrapping.
        if (ReadNumber(parser.GetOptionValue('j', "sendretries"), 0, std::numeric_limits<int16_t>::max(), number))
            sendRetries_ = static_cast<int16_t>(number);
        else
            error = "Error en el parametro -j,--sendretries: falta el número de reintentos.";
    }
    if (parser.HasOption('k', "retryinterval")) {
        // Seconds that the retry wait turns into 32-bit milliseconds.
        if (ReadNumber(parser.GetOptionValue('k', "retryinterval"), 0, std::numeric_limits<int32_t>::max() / 1000,
                       number))
            retryInterval_ = static_cast<int32_t>(number);
        else
            error = "Error en el parametro -k/--retryinterval: faltan los segundos de espera entre reintentos.";
    }
    // 4. Consistency.
    if (dbNameList_.Count() == 0)
        error = "Error en el parametro -d/--database: hay que dar el nombre de por lo menos una base de datos.";
    else if (!loteExec_.empty() && dbNameList_.Count() > 1)
        error =
            "Error en los parámetros: solo se puede dar el nombre de una base de datos cuando se quiere ejecutar "
            "un lote en concreto.";
    else if (lotesIncludeList_.Count() > 0 && lotesIncludeList_.Count() != dbNameList_.Count())
        error =
            "Error en los parámetros: El número de parámetros de -c/-include no coincide con el número de bases "
            "de datos.";
    else if (lotesExcludeList_.Count() > 0 && lotesExcludeList_.Count() != dbNameList_.Count())
        error =
            "Error en los parámetros: El número de parámetros de -y/-exclude no coincide con el número de bases "
            "de datos.";
    // 5.
    dbIndex_ = 0;
    // 6. Batch mode: code, run date and instance name.
    if (!loteExec_.empty()) {
        size_t bar = loteExec_.find('|');
        if (bar != std::string::npos) {
            std::string dateText = loteExec_.substr(bar + 1);
            // An empty date asks the batch run for the batch's stored last-run date.
            fechaExec_ = dateText.empty() ? 0.0 : ParseDateLoose(dateText);
            loteExec_.resize(bar);
        }
        // A code that cannot name this process's instance and trace file ends
        // the parse here, as a fault of the parser does: an empty one would
        // otherwise leave the process in scheduler mode.
        if (std::string fault = LoteCodeFault(loteExec_); !fault.empty()) {
            error = loteExec_.empty() ? std::string("Error en el parametro -e/--exec: falta el código del lote.")
                                      : "Error en el parametro -e/--exec: el código de lote " + VisibleText(loteExec_) +
                                            " no es válido (" + fault + ").";
            return true;
        }
        if (dbNameList_.Count() > 0)
            instanceName_ = instanceBaseName_ + "_" + DatabaseAlias(dbNameList_[0], true) + "_" + loteExec_;
    }
    // 7. Single-instance check (also after an earlier finding).
    if (InstanceAlreadyRunning(instanceName_, false, true))
        error = "Ya está corriendo el programa " + ExtractFileName(executablePath_) + " (instancia " + instanceName_ +
                "). NO CONTINUAMOS.";
    // 8.
    logFileName_ = IncludeTrailingPathDelimiter(ExtractFileDir(executablePath_)) + TraceFileNameFor(instanceName_);
    return true;
}

// ---------------------------------------------------------------------------
// Command line texts
// ---------------------------------------------------------------------------

std::string BuildCommandLine(const std::vector<std::string>& args) {
    std::string text;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) text += ' ';
        text += args[i];
    }
    return text;
}

std::string MaskedCommandLine(const std::vector<std::string>& args) {
    return BuildCommandLine(MaskSecretsInArgs(args));
}

// ---------------------------------------------------------------------------
// Batch thread interface and its factory
// ---------------------------------------------------------------------------

TDBExecLoteThreadBase::TDBExecLoteThreadBase() : TThread(true) {}

TDBExecLoteThreadBase::~TDBExecLoteThreadBase() = default;

bool TDBExecLoteThreadBase::IsRunning() {
    std::lock_guard<std::mutex> lock(runningLock_);
    return running_;
}

int64_t TDBExecLoteThreadBase::GetConnectionID() {
    std::lock_guard<std::mutex> lock(idLock_);
    return connectionId_;
}

void TDBExecLoteThreadBase::SetRunning(bool value) {
    std::lock_guard<std::mutex> lock(runningLock_);
    running_ = value;
}

void TDBExecLoteThreadBase::SetConnectionID(int64_t id) {
    std::lock_guard<std::mutex> lock(idLock_);
    connectionId_ = id;
}

namespace {

TDBExecLoteThreadFactory& ThreadFactory() {
    static TDBExecLoteThreadFactory factory;
    return factory;
}

}  // namespace

void RegisterDBExecLoteThreadFactory(TDBExecLoteThreadFactory factory) { ThreadFactory() = std::move(factory); }

namespace {

// A thread whose work ended without clearing its running flag (it failed on
// its way out) does not run either; waiting for it would never end.
bool StillRunning(TDBExecLoteThreadBase& thread) { return thread.IsRunning() && !thread.Finished(); }

// The most a connection of the end of a batch run may take: the TCP check and
// the attach each within the connect limit, its statements within one more,
// after the wait for the lock of the connections.
uint64_t EndWorkBoundMs() { return TOrvelServices::EndLockWaitMs + 3 * static_cast<uint64_t>(ConnectTimeLimit()) * 1000; }

std::string NoAnswerText() {
    return "la base de datos no contesta en " + IntToStr(static_cast<int64_t>(EndWorkBoundMs() / 1000)) + " segundos.";
}

// The one trace line of a result row that stays without result: the
// scheduler's rule for hung runs deals with it.
void TraceResultLeftOpen(const std::string& code, const std::string& why) {
    Trace(tlError, "...el resultado del lote " + code + " queda abierto para la regla de los lotes colgados: " + why);
}

}  // namespace

bool HasDBExecLoteThreadFactory() { return static_cast<bool>(ThreadFactory()); }

// ---------------------------------------------------------------------------
// The application object
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Stop signals
// ---------------------------------------------------------------------------

namespace {

// What the signal watcher needs to end a run stuck in the client library.
struct TStopWatch {
    std::atomic<int> blockingSteps{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> anyGood{false};
    std::mutex lock;
    std::string endLine;
};

TStopWatch& StopWatch() {
    static TStopWatch* w = new TStopWatch();  // used by the watcher until the process ends
    return *w;
}

void ArmForcedEnd(const std::string& endLine) {
    TStopWatch& w = StopWatch();
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.endLine = endLine;
    }
    w.armed = true;
}

// After a stop: a blocking step that lasts a second longer ends the process.
[[noreturn]] void EndWhenStuck() {
    TStopWatch& w = StopWatch();
    auto stuckSince = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto now = std::chrono::steady_clock::now();
        if (!w.armed || w.blockingSteps.load() == 0) {
            stuckSince = now;
            continue;
        }
        if (now - stuckSince < std::chrono::seconds(1)) continue;
        std::string endLine;
        {
            std::lock_guard<std::mutex> guard(w.lock);
            endLine = w.endLine;
        }
        Trace(tlError, "...la conexión en curso no termina tras la señal " + StopSignalName() + ": se abandona.");
        Trace(tlWarning, endLine);
        std::fflush(nullptr);
        ReleaseInstanceMarkers();
        std::_Exit(w.anyGood ? 0 : 2);
    }
}

}  // namespace

TStopInterruptibleStep::TStopInterruptibleStep() { ++StopWatch().blockingSteps; }

TStopInterruptibleStep::~TStopInterruptibleStep() { --StopWatch().blockingSteps; }

void StartStopSignalWatcher() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        // Blocked here, before any other thread starts, so in every thread: the
        // watcher alone takes them (the client library's handler never runs).
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set] {
            for (;;) {
                int sig = 0;
                if (::sigwait(&set, &sig) != 0) continue;
                if (StopRequested()) continue;
                RequestStop(sig);
                Trace(tlWarning,
                      "Señal " + StopSignalName() + " recibida: la ejecución termina tras el paso en curso.");
                EndWhenStuck();
            }
        }).detach();
    });
}

namespace {

// Whether the trace file can be written: an existing one must open for
// appending (which leaves it untouched), a missing one needs a writable folder.
// why receives the system's reason.
bool LogFileWritable(const std::string& fileName, std::string& why) {
    struct stat st;
    // A link is never followed: the trace itself refuses it, says so once on
    // standard error and writes its lines there.
    if (::lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    if (::stat(fileName.c_str(), &st) == 0) {
        int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    } else {
        std::string dir = ExtractFileDir(fileName);
        if (dir.empty()) dir = ".";
        if (::access(dir.c_str(), W_OK | X_OK) == 0) return true;
    }
    why = SysErrorMessage(errno);
    return false;
}

}  // namespace

TOrvelServices::TOrvelServices() : params_(std::make_unique<TOrvelServicesParams>()) { StopOnException = true; }

TOrvelServices::~TOrvelServices() = default;

void TOrvelServices::DoRun() {
    const std::vector<std::string>& args = Arguments();
    TOrvelServicesParams& p = *params_;
    const std::string exeName = ExtractFileName(p.ExecutablePath());

    // Parse. Every failure before the start lines ends the run with exit code 1.
    std::string error;
    try {
        if (!p.ParseCommandLine(args, error)) {
            Terminate(0);  // -h
            return;
        }
    } catch (const std::exception& e) {
        ShowException(ExceptionClassName(e), ExceptionMessage(e) + " (" + MaskedCommandLine(args) + ")");
        Terminate(1);
        return;
    }
    if (!error.empty()) {
        ShowException("Exception", error + " (" + MaskedCommandLine(args) + ")");
        Terminate(1);
        return;
    }

    // The scheduler hands its password to the batch processes through their
    // environment, never on their command line. Set once, here, before any
    // other thread of this process can read the environment.
    if (p.LoteExec().empty()) {
        ::setenv(AdminPasswordEnvVar, p.Password().c_str(), 1);
        if (!p.DefaultFtp().empty()) ::setenv(DefaultFtpEnvVar, p.DefaultFtp().c_str(), 1);
    }

    // Trace set-up.
    SetTraceParams(p.TraceLevel(), p.LogFileName(), ".old%", 5, true, true);
    std::string why;
    if (!LogFileWritable(p.LogFileName(), why)) {
        ShowException("EInOutError", "No se puede escribir el fichero de traza " + p.LogFileName() + ": " + why);
        Terminate(1);
        return;
    }

    // Start lines.
    Trace(tlWarning, "***** Starting " + exeName + " version " + OrvelServicesVersion + " *****");
    Trace(tlWarning, "  Línea de comando:" + MaskedCommandLine(args));
    Trace(tlWarning, "  Instancia:" + p.InstanceName());
    for (int i = 0; i < p.LotesIncludeList().Count(); ++i)
        Trace(tlInfo, "  Incluir lotes para la base de datos " +
                          (i < p.DBNameList().Count() ? p.DBNameList()[i] : std::string("<desconocido>")) + ":" +
                          p.LotesIncludeList()[i]);
    for (int i = 0; i < p.LotesExcludeList().Count(); ++i)
        Trace(tlInfo, "  Excluir lotes para la base de datos " +
                          (i < p.DBNameList().Count() ? p.DBNameList()[i] : std::string("<desconocido>")) + ":" +
                          p.LotesExcludeList()[i]);

    int exitCode = 0;
    try {
        exitCode = p.LoteExec().empty() ? RunSchedulerMode() : RunBatchMode();
    } catch (const std::exception& e) {
        Trace(tlError, "HALT(1): " + ExceptionMessage(e));
        ShowException(e);
        Terminate(1);
        return;
    }
    Trace(tlWarning, "***** " + exeName + " terminado *****");
    Terminate(exitCode);
}

int TOrvelServices::RunSchedulerMode() {
    TOrvelServicesParams& p = *params_;
    // Exit code 2 when no database's turn ended without a failure, so that cron
    // tells a run that reached no database from a good one.
    bool anyGood = false;
    ArmForcedEnd("***** " + ExtractFileName(p.ExecutablePath()) + " terminado *****");
    for (int i = 0; i < p.DBNameList().Count(); ++i) {
        if (StopRequested()) {
            Trace(tlWarning, "...la señal " + StopSignalName() + " detiene la ejecución: quedan sin visitar " +
                                 IntToStr(p.DBNameList().Count() - i) + " bases de datos.");
            break;
        }
        p.SetDBIndex(i);
        Trace(tlInfo, "Buscar lotes a ejecutar en la bd " + p.DBName() + "...");
        // A failure in one database's turn never ends the run: the next follows.
        try {
            TOrvelServicesLote lote(p);
            lote.Execute();
            if (!lote.Failed()) {
                anyGood = true;
                StopWatch().anyGood = true;
            }
        } catch (const std::exception& e) {
            Trace(tlError, "...lotes de la bd " + p.DBName() + ": " + ExceptionMessage(e));
        }
        Trace(tlInfo, "...lotes de la bd " + p.DBName() + " ejecutados.");
    }
    return anyGood ? 0 : 2;
}

int TOrvelServices::RunBatchMode() {
    TOrvelServicesParams& p = *params_;
    if (!HasDBExecLoteThreadFactory()) {
        std::string msg = "La ejecución de lotes no está disponible en esta versión de " +
                          ExtractFileName(p.ExecutablePath()) + ": el lote " + p.LoteExec() + " no se ejecuta.";
        Trace(tlError, msg);
        ShowException("Exception", msg);
        return 1;
    }
    std::unique_ptr<TDBExecLoteThreadBase> thread = ThreadFactory()(p);
    if (!thread) throw Exception("No se ha podido crear la hebra del lote " + p.LoteExec() + ".");
    thread->Start();
    bool deadlinePassed = false;
    bool stopped = false;
    bool runFailed = false;
    std::string failureText;
    {
        // The thread is stopped on every way out; after a stop signal each of
        // the two waits is one second.
        TScopeExit stop([this, &thread] { StopBatchThread(thread, StopRequested() ? 1 : 5); });
        Trace(tlInfo, "Ejecutar el lote " + p.LoteExec() + " en la bd " + p.DBName() + "...");
        const bool limited = p.RunTime() > 0;
        const uint64_t deadline = limited ? GetTickCount64() + static_cast<uint64_t>(p.RunTime()) * runTimeUnitMs_ : 0;
        for (;;) {
            // Serves the requests the batch thread hands to the main thread; wakes
            // at once on a request, and polls the thread and the deadline every 500 ms.
            CheckSynchronize(500);
            if (!StillRunning(*thread)) break;
            if (StopRequested()) {
                stopped = true;
                break;
            }
            if (limited && GetTickCount64() > deadline) {
                deadlinePassed = true;
                break;
            }
        }
        if (!StillRunning(*thread)) {
            Trace(tlInfo, "...lote " + p.LoteExec() + " en la bd " + p.DBName() + " ejecutado.");
            runFailed = thread->RunFailed();
            if (runFailed) failureText = thread->RunFailureText();
        }
    }
    // A thread left running may keep the lock of the connections for ever:
    // the result row waits for it a few seconds only.
    const int64_t lockWaits = OrvDBLockWaitLimit();
    LimitOrvDBLockWaits(EndLockWaitMs);
    TScopeExit unlimit([lockWaits] { LimitOrvDBLockWaits(lockWaits); });
    if (deadlinePassed) {
        MarkDeadlineInResult();
        return 1;
    }
    if (stopped) {
        // No connection is made after a stop signal.
        TraceResultLeftOpen(p.LoteExec(), "el lote se ha parado por la señal " + StopSignalName() + ".");
        return 1;
    }
    if (runFailed) {
        // A run that failed after reaching its database leaves its start row
        // open; it would later count as hung. It is completed as the deadline does.
        if (!failureText.empty()) MarkOpenResultError(failureText);
        return 1;
    }
    return 0;
}

void TOrvelServices::StopBatchThread(std::unique_ptr<TDBExecLoteThreadBase>& thread, int seconds) {
    if (!thread) return;
    TOrvelServicesParams& p = *params_;
    try {
        if (!StillRunning(*thread)) {
            thread.reset();  // waits for the end of its run
            return;
        }
        Trace(tlWarning, "...forzar parada de la hebra que ejecuta el lote " + p.LoteExec() + "...");
        thread->Terminate();
        // No synchronisation requests are served during these waits.
        auto waitStopped = [&] {
            for (int i = 0; i < seconds && StillRunning(*thread); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(stopWaitUnitMs_));
            return !StillRunning(*thread);
        };
        if (waitStopped()) {
            thread.reset();
            return;
        }
        try {
            // A server that takes the connection and then stops answering
            // holds the removal no longer than the end of a result row.
            const std::string db = p.DBName(), user = p.UserName(), role = p.RoleName(), password = p.Password();
            const int64_t id = thread->GetConnectionID();
            if (!RunWithin(EndWorkBoundMs(),
                           [db, user, role, password, id] { DesconectarConexion(db, user, role, password, id); }))
                Trace(tlError, "...no se ha podido quitar la conexión de la hebra: " + NoAnswerText());
        } catch (const std::exception& e) {
            Trace(tlError, "...no se ha podido quitar la conexión de la hebra: " + ExceptionMessage(e));
        }
        if (!waitStopped()) {
            Trace(tlWarning, "...NO se puede parar, no se libera la hebra.");
            // Left running until the process ends right after the end line.
            thread->Abandon();
            (void)thread.release();
            abandoned_ = true;
            return;
        }
        Trace(tlWarning, "...hebra liberada.");
        thread.reset();
    } catch (const std::exception& e) { Trace(tlError, "StopBatchThread: " + ExceptionMessage(e)); }
}

void TOrvelServices::MarkDeadlineInResult() {
    TOrvelServicesParams& p = *params_;
    const std::string msg = "El lote " + p.LoteExec() + " se ha parado al superar su tiempo máximo de ejecución (" +
                            IntToStr(p.RunTime()) + " minutos).";
    Trace(tlError, msg);
    MarkOpenResultError(msg);
}

void TOrvelServices::MarkOpenResultError(const std::string& msg) {
    TOrvelServicesParams& p = *params_;
    const std::string db = p.DBName(), user = p.UserName(), role = p.RoleName(), password = p.Password(),
                      code = p.LoteExec();
    auto failed = [code](const std::exception& e) {
        Trace(tlError, "...no se ha podido anotar el resultado del lote " + code + ": " + ExceptionMessage(e));
    };
    // Over a connection of our own: the batch thread's may be gone or stuck.
    // On a thread of its own, so that a server that stops answering after
    // the connect cannot hold the end of the process.
    auto mark = [db, user, role, password, code, msg, failed] {
        try {
            TOrvDB orvDB(db, user, role, password, "", true, false);
            TTransactionScope work(orvDB.RWTransaction());
            TIBSQL& st = *orvDB.DefaultRWSql();
            st.SetSQLText(
                "update QV_RESULTADO set RESULTADO = 'ERROR', DESCRIPCION = COALESCE(DESCRIPCION,'') || :descripcion "
                "where ID = (select max(b.ID) from QV_RESULTADO b where b.COD_LOTE = :codLote) and RESULTADO is null ");
            st.Prepare();
            st.ParamByName("descripcion").SetAsString(msg);
            st.ParamByName("codLote").SetAsString(code);
            st.ExecQuery();
            work.Commit();
            orvDB.Close();
        } catch (const EOrvDBLockTimeout& e) {
            TraceResultLeftOpen(code, e.Message());
        } catch (const std::exception& e) { failed(e); }
    };
    try {
        if (!RunWithin(EndWorkBoundMs(), mark)) TraceResultLeftOpen(code, NoAnswerText());
    } catch (const std::exception& e) { failed(e); }
}

// ---------------------------------------------------------------------------
// Program entry
// ---------------------------------------------------------------------------

int OrvelServicesMain(int argc, char** argv, const std::function<void(TOrvelServices&)>& configure) {
    int exitCode = 1;
    bool abandoned = false;
    try {
        StartStopSignalWatcher();
        // Switches the run-time services to multi-threaded operation before
        // any other thread or library starts.
        StartDummyThread();
        std::string port = GetEnvironmentVariable(CompanionPortEnvVar);
        if (!port.empty()) {
            TCompanionServiceSettings settings = GetCompanionServiceSettings();
            settings.Port = port;
            SetCompanionServiceSettings(settings);
        }
        TOrvelServices app;
        app.Title = "orvelservicespdf";
        app.SetArguments(std::vector<std::string>(argv, argv + argc));
        if (configure) configure(app);
        exitCode = app.Run();
        abandoned = AbandonedThreads() > 0;
        if (abandoned) {
            // A thread that would not stop (the batch thread, or a close or a
            // result row left behind) still runs: end the process now, without
            // tearing down what that thread may still be using.
            std::fflush(nullptr);
            ReleaseInstanceMarkers();
            std::_Exit(exitCode);
        }
    } catch (const std::exception& e) {
        TCustomApplication::ShowException(e);
        exitCode = 1;
    }
    return exitCode;
}
