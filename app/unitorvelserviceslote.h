// The scheduler's work for one database in one run: connect, record a
// heartbeat, read the candidate batches, keep those the include and exclude
// lists allow, leave alone those still running and those not yet due, suspend
// hung ones, and for each remaining batch record its start and launch a batch
// process of this executable (option -e), without waiting for it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "app/unitorvelservicesapp.h"

class TOrvDB;

// Seconds after which a batch that the database marks as running, with an open
// result row, counts as hung.
constexpr int64_t LoteHungSeconds = 28800;

// How a batch process is started: program, arguments (the program not among
// them) and working folder. True when the start succeeded.
using TLoteProcessStarter =
    std::function<bool(const std::string& program, const std::vector<std::string>& args, const std::string& workDir)>;

class TOrvelServicesLote : public TObject {
public:
    explicit TOrvelServicesLote(const TOrvelServicesParams& params);
    ~TOrvelServicesLote() override;
    const char* ClassName() const noexcept override { return "TOrvelServicesLote"; }

    // True when connected (or already was); false when the database is locked
    // for rebuilding.
    bool Connect();
    // Commits an open read-write transaction and closes the connection.
    void Disconnect();
    // The scheduling pass over the current database; raises nothing.
    void Execute();
    // Whether the pass ended with a failure (its handler ran). A locked database
    // is no failure.
    bool Failed() const { return failed_; }

    // The batch process's command line: the program to start and its arguments
    // (the program not repeated among them). planned: the batch's planned date;
    // minutes: its run-time limit (0: none).
    void BuildLoteCommandLine(const std::string& code, TDateTime planned, int32_t minutes, std::string& program,
                              std::vector<std::string>& args) const;

    // Replaces the way batch processes are started (tests).
    void SetProcessStarter(TLoteProcessStarter starter) { starter_ = std::move(starter); }

    TOrvelServicesParams& Params() { return *params_; }
    TOrvDB* DB() { return db_.get(); }

private:
    void Pass(std::string& code, std::string& instance);
    void StartLote(const std::string& code, TDateTime planned, int32_t minutes, const std::string& instance);
    // A batch that is not started: a warning, an event naming it, nothing else recorded.
    void SkipLote(const std::string& code, const std::string& instance, const std::string& msg);

    std::unique_ptr<TOrvelServicesParams> params_;
    std::unique_ptr<TOrvDB> db_;
    TLoteProcessStarter starter_;
    bool failed_ = false;
};

// The default starter: ExecProgram, detached, no shell, no inherited descriptors;
// the child inherits this process's environment, which carries the password.
bool StartLoteProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir);
