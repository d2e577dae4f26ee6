// The program's run parameters (TOrvelServicesParams, built from the command
// line) and the application object (TOrvelServices) with its main run: trace
// set-up, start lines, scheduler mode over the databases, and batch mode, which
// runs one batch thread while serving its synchronisation requests and stops it
// at its run-time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "app/custapp.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

extern const char* const OrvelServicesVersion;  // "1.0.21997.0"
extern const char* const OrvelServicesAppTag;   // "QVPDF", the batch run's connection name

// The default password of the database administrator account is a setting:
// this environment variable, or "pentagram" when it is not set. The scheduler
// also hands its password to each batch process through this variable, so the
// password never stands on a child's command line (which any local user can read).
constexpr const char* AdminPasswordEnvVar = "ORVEL_ADMIN_PASSWORD";
constexpr const char* DeliveredAdminPassword = "pentagram";
std::string DefaultAdminPassword();

// The default FTP server text of -n is a setting too: this environment
// variable, when -n is not given. The scheduler hands its -n value to each
// batch process through it, since the text carries the FTP password.
constexpr const char* DefaultFtpEnvVar = "ORVEL_DEFAULT_FTP";

// Why a batch code cannot be handed to a batch process (on its command line,
// in its instance and trace file names); empty when it can. Refused: an empty
// code, one that begins with "-" (it would read as an option), one holding "|"
// (it ends the code), "/" (a folder in a file name) or a control character
// (line breaks would forge trace lines).
std::string LoteCodeFault(const std::string& code);
// A text as it may stand in a trace line: control characters as \xNN.
std::string VisibleText(const std::string& text);

// The trace file's name for an instance name: the name and ".log", the name
// shortened (ShortenedName) so that the file and its numbered copies fit a
// file name.
std::string TraceFileNameFor(const std::string& instanceName);
constexpr size_t MaxTraceFileName = 240;

// The default sender address shown in the usage text.
constexpr const char* DefaultFromAddress = "root@localhost.localdomain";

class TOrvelServicesParams : public TObject {
public:
    TOrvelServicesParams();
    ~TOrvelServicesParams() override;
    const char* ClassName() const noexcept override { return "TOrvelServicesParams"; }

    // The database at DBIndex; raises Exception
    // "TOrvelServicesParams.GetDBName error de índice (<i>)." outside the list.
    virtual std::string GetDBName() const;
    // The include / exclude part of the database at DBIndex; empty outside the list.
    virtual std::string GetLotesInclude() const;
    virtual std::string GetLotesExclude() const;
    // Copies every value; the lists by content.
    virtual void Assign(const TOrvelServicesParams& source);

    // Writes the usage text (Spanish, fixed) to out; exeName with extension.
    void PrintUsage(std::ostream& out) const;
    void PrintUsage() const;

    // Fills the parameters from the arguments (args[0] is the program). Returns
    // false after -h (the usage text has been printed; the caller ends with exit
    // code 0). error receives the last finding, empty on success. Bad input
    // raises nothing; a failure of the single-instance facility or an unreadable
    // -e date raises.
    bool ParseCommandLine(const std::vector<std::string>& args, std::string& error);

    const std::string& InstanceBaseName() const { return instanceBaseName_; }
    const std::string& InstanceName() const { return instanceName_; }
    const std::string& LogFileName() const { return logFileName_; }
    const TStringList& DBNameList() const { return dbNameList_; }
    int32_t DBIndex() const { return dbIndex_; }
    void SetDBIndex(int32_t index) { dbIndex_ = index; }
    std::string DBName() const { return GetDBName(); }
    const std::string& Password() const { return password_; }
    const std::string& UserName() const { return userName_; }
    const std::string& RoleName() const { return roleName_; }
    const std::string& From() const { return from_; }
    int32_t MaxFileSize() const { return maxFileSize_; }
    int32_t RunTime() const { return runTime_; }
    bool IgnoreLock() const { return ignoreLock_; }
    const std::string& LoteExec() const { return loteExec_; }
    const TStringList& LotesIncludeList() const { return lotesIncludeList_; }
    std::string LotesInclude() const { return GetLotesInclude(); }
    const TStringList& LotesExcludeList() const { return lotesExcludeList_; }
    std::string LotesExclude() const { return GetLotesExclude(); }
    TDateTime FechaExec() const { return fechaExec_; }
    const std::string& DefaultDest() const { return defaultDest_; }
    const std::string& DefaultFtp() const { return defaultFtp_; }
    TTraceLevel TraceLevel() const { return traceLevel_; }
    const std::string& CmdLinePrefix() const { return cmdLinePrefix_; }
    int16_t SendRetries() const { return sendRetries_; }
    int32_t RetryInterval() const { return retryInterval_; }

    // The executable these parameters name (full path); the program's own by
    // default. Tests and tools that run the code inside another executable set it.
    const std::string& ExecutablePath() const { return executablePath_; }
    void SetExecutablePath(const std::string& path);

private:
    std::string executablePath_;
    std::string instanceBaseName_;
    std::string instanceName_;
    std::string logFileName_;
    TStringList dbNameList_;
    int32_t dbIndex_ = -1;
    std::string password_;
    std::string userName_ = "SYSDBA";
    std::string roleName_;
    std::string from_;
    int32_t maxFileSize_ = 50000000;
    int32_t runTime_ = 0;
    bool ignoreLock_ = false;
    std::string loteExec_;
    TStringList lotesIncludeList_;
    TStringList lotesExcludeList_;
    TDateTime fechaExec_;
    std::string defaultDest_;
    std::string defaultFtp_;
    TTraceLevel traceLevel_ = tlWarning;
    std::string cmdLinePrefix_;
    int16_t sendRetries_ = 3;
    int32_t retryInterval_ = 5;
};

// The command line as the program shows it: the program path and each further
// argument after one blank, unquoted.
std::string BuildCommandLine(const std::vector<std::string>& args);
// The same with the password value replaced by five asterisks.
std::string MaskedCommandLine(const std::vector<std::string>& args);

// ---------------------------------------------------------------------------
// The batch thread as batch mode supervises it
// ---------------------------------------------------------------------------

// The thread that runs one batch of one database. Batch mode creates it through
// the registered factory, polls IsRunning, may ask it to terminate, reads its
// attachment id to remove a stuck attachment, and frees it once it no longer
// runs. The running flag and the attachment id are guarded by locks of their own.
class TDBExecLoteThreadBase : public TThread {
public:
    TDBExecLoteThreadBase();
    ~TDBExecLoteThreadBase() override;

    // True from construction until the run's work has ended.
    virtual bool IsRunning();
    // The attachment id of the run's main connection; -1 until connected.
    virtual int64_t GetConnectionID();
    // True when the run's work ended by a failure rather than by finishing or
    // by a termination request; read once the thread no longer runs.
    virtual bool RunFailed() { return false; }
    // What the batch's open result row records of that failure; empty when
    // the failure came before the run reached its database.
    virtual std::string RunFailureText() { return {}; }

protected:
    // The run sets it false as the last step of its work.
    void SetRunning(bool value);
    void SetConnectionID(int64_t id);

private:
    std::mutex runningLock_;
    bool running_ = true;
    std::mutex idLock_;
    int64_t connectionId_ = -1;
};

// Makes and starts the batch thread for the parameters (read during the call).
using TDBExecLoteThreadFactory = std::function<std::unique_ptr<TDBExecLoteThreadBase>(const TOrvelServicesParams&)>;
// The batch execution registers its thread here; without one, batch mode
// reports that batch execution is not available.
void RegisterDBExecLoteThreadFactory(TDBExecLoteThreadFactory factory);
bool HasDBExecLoteThreadFactory();

// ---------------------------------------------------------------------------
// The application object
// ---------------------------------------------------------------------------

class TOrvelServices : public TCustomApplication {
public:
    TOrvelServices();
    ~TOrvelServices() override;
    const char* ClassName() const noexcept override { return "TOrvelServices"; }

    TOrvelServicesParams& Params() { return *params_; }

    // Ends a batch thread that may still run: terminate, wait up to seconds,
    // remove its attachment, wait again. A thread that will not stop is left
    // unfreed (abandoned) and reported by AbandonedThread.
    void StopBatchThread(std::unique_ptr<TDBExecLoteThreadBase>& thread, int seconds);
    bool AbandonedThread() const { return abandoned_; }
    // How long the end of batch mode waits for the lock of the connections,
    // which a thread left blocked in an open or a close keeps.
    static constexpr int64_t EndLockWaitMs = 5000;

    // Milliseconds of one minute of -r (tests shorten it); 60000 by default.
    void SetRunTimeUnitMs(uint64_t ms) { runTimeUnitMs_ = ms; }
    // Milliseconds of one second of the stop waits (tests shorten it); 1000 by default.
    void SetStopWaitUnitMs(uint64_t ms) { stopWaitUnitMs_ = ms; }

protected:
    void DoRun() override;

private:
    int RunBatchMode();
    int RunSchedulerMode();
    void MarkDeadlineInResult();
    // Completes the batch's open result row with "ERROR" and the text; a
    // row that cannot be reached in time is left open, with a trace line.
    void MarkOpenResultError(const std::string& text);

    std::unique_ptr<TOrvelServicesParams> params_;
    bool abandoned_ = false;
    uint64_t runTimeUnitMs_ = 60000;
    uint64_t stopWaitUnitMs_ = 1000;
};

// SIGTERM and SIGINT are taken by the program itself (StartStopSignalWatcher,
// before any other thread starts): the stop is recorded (foundation/stopsignal.h)
// and honoured between steps. A step that may block inside the client library
// (a connection being made) is marked by this guard: when a stop was asked and
// the step has not ended a second later, the process ends at once with the
// end line armed by the scheduler mode.
class TStopInterruptibleStep {
public:
    TStopInterruptibleStep();
    ~TStopInterruptibleStep();
    TStopInterruptibleStep(const TStopInterruptibleStep&) = delete;
    TStopInterruptibleStep& operator=(const TStopInterruptibleStep&) = delete;
};
void StartStopSignalWatcher();

// The port of the companion service is a setting: this environment variable,
// or the service's own port when it is not set.
constexpr const char* CompanionPortEnvVar = "ORVEL_COMPANION_PORT";

// The program's entry: start-up, one run of the application object; returns the
// exit code. configure, when given, adjusts the application object before its
// run (tools that run the program with test hooks).
int OrvelServicesMain(int argc, char** argv, const std::function<void(TOrvelServices&)>& configure = nullptr);
