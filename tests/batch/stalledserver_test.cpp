// From outside: the real scheduler starts the real batch process against the
// real server through a relay that freezes (the server stops answering while
// its connections stay open) at a chosen moment of the batch run. Whatever the
// moment, the batch process ends by itself with exit code 1 soon after its
// run-time limit of one minute, its single-instance marker goes with it, and no
// recipient line is marked sent that was not delivered.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "dbservices/orvconnectlimit.h"
#include "foundation/orvutilsbase.h"
#include "tests/app/apptestutil.h"
#include "tests/batch/batchtestutil.h"
#include "tests/support/faultrelay.h"
#include "tests/support/firebirdturns.h"

namespace {

using namespace batchtest;
using testsupport::RunIsql;
using testsupport::TFirebirdTurns;
using TTurn = testsupport::TFaultRelay::TTurn;
namespace fs = std::filesystem;

constexpr int FirebirdPort = 3050;
constexpr int RunTimeMinutes = 1;
constexpr int ConnectLimitSeconds = 15;

double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

enum class TStall { FirstOpen, TaskQuery, FinalClose, SchedulerClose };

std::ostream& operator<<(std::ostream& out, TStall stall) {
    switch (stall) {
        case TStall::FirstOpen:
            return out << "FirstOpen";
        case TStall::TaskQuery:
            return out << "TaskQuery";
        case TStall::FinalClose:
            return out << "FinalClose";
        case TStall::SchedulerClose:
            return out << "SchedulerClose";
    }
    return out;
}

// One batch of one task over a static list of four lines, each line its own
// e-mail with a SYLK document, delivered to a folder; the scheduler gives
// the batch process a run-time limit of one minute.
class TStalledRun {
public:
    TStalledRun() : db_(DB()), path_(db_.substr(db_.find(':') + 1)), relay_(FirebirdPort), turns_(path_) {
        relayDb_ = relay_.DatabaseName(path_);
        ResetBatchTables(db_);
        RunIsql(db_,
                "delete from TEST_LOTES_EJEC;"
                "insert into TEST_LOTES_EJEC values (1, 'LSTALL', 'N', '2024-03-01 00:00:00', " +
                    std::to_string(RunTimeMinutes) +
                    ");"
                    "insert into QV_LOTE (CODIGO) values ('LSTALL');"
                    "insert into Z_FORMATO_EXPORT (CODIGO, ES_EXCEL, LINEA_DE_TITULO) values ('SLK', 'S', 'S');"
                    "insert into QV_LISTA_DEST (CODIGO, NOMBRE, ESTATICA) values ('AVISOS', 'Avisos', 'S');"
                    "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (1, 'AVISOS', 'AV', "
                    "'a1@x');"
                    "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (2, 'AVISOS', 'AV', "
                    "'a2@x');"
                    "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (3, 'AVISOS', 'AV', "
                    "'a3@x');"
                    "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (4, 'AVISOS', 'AV', "
                    "'a4@x');"
                    "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, TIPO_TAREA, EMAIL_ASUNTO) "
                    "values ('LSTALL', 1, 'Avisos', 'AVISOS', 'AV', 'Aviso');"
                    "insert into QV_TAREA_DEST values ('LSTALL', 1, 1, 'TO', null, 'EMAIL');"
                    "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, COD_FORMATO_EXPORT, "
                    "NOMBRE_FICHERO) values ('LSTALL', 1, 1, 'S', 'select ID, NOMBRE from CLIENTE order by ID', "
                    "'SLK', 'clientes');"
                    "commit;");
        name_ = testsupport::RunName("orvst");
        prog_ = apptest::CopyProgram(apptest::ProgramPath(), progDir_.Path(), name_);
        // The batch process becomes this process's child when the scheduler
        // that started it has ended, so that its exit code can be read.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~TStalledRun() {
        relay_.FreezeWhen(nullptr);
        if (batch_ > 0) {
            ::kill(batch_, SIGKILL);
            ::waitpid(batch_, nullptr, 0);
        }
    }

    void Stall(TStall where) {
        relay_.FreezeWhen([this, where](const TTurn& t) {
            const int attachment = turns_.Attachment(t);
            const bool afterAttach = turns_.FirstAfterAttach(t);
            bool freeze = false;
            switch (where) {
                case TStall::FirstOpen:
                    freeze = attachment == 2 && afterAttach;
                    break;
                case TStall::TaskQuery:
                    // Once the first e-mail has been delivered.
                    freeze = attachment == 3 && t.Number > 0 && fs::exists(out_.File("0001"));
                    break;
                case TStall::FinalClose:
                    // The batch thread says it is ending once every result is
                    // written and the task's connection is closed; what its
                    // connection says next is its close.
                    freeze = attachment == 2 && t.Number > 0 &&
                             apptest::ReadFile(BatchLogFile()).find("...terminando DBExecLoteThread") !=
                                 std::string::npos;
                    break;
                case TStall::SchedulerClose:
                    // The scheduler's connection, once its close has begun.
                    freeze = attachment == 1 && t.Number > 0 &&
                             apptest::ReadFile(SchedulerLogFile()).find("CloseDB ...") != std::string::npos;
                    break;
            }
            if (freeze) froze_ = true;
            return freeze;
        });
    }

    // Runs the scheduler, which starts the batch process; false when it did not.
    bool Start() {
        started_ = std::chrono::steady_clock::now();
        auto r = Run({"-d", relayDb_, "-p", testsupport::FbPassword(), "-w", "-i"});
        EXPECT_EQ(r.ExitCode, 0) << r.Output;
        batch_ = ChildNamed(name_);
        return batch_ > 0;
    }

    // Runs the scheduler alone: the batch process it starts is a program that
    // does nothing.
    testsupport::ProcessResult RunSchedulerAlone() {
        return Run({"-d", relayDb_, "-p", testsupport::FbPassword(), "-w", "-i", "-x", "/bin/true"});
    }
    std::string SchedulerLogFile() const { return progDir_.File(name_ + ".log"); }

    // Waits at most timeoutSeconds for the batch process; its exit code, or -1
    // when it had to be killed.
    int WaitBatch(double timeoutSeconds) {
        const auto t0 = std::chrono::steady_clock::now();
        int status = 0;
        while (::waitpid(batch_, &status, WNOHANG) == 0) {
            if (SecondsSince(t0) > timeoutSeconds) {
                ::kill(batch_, SIGKILL);
                ::waitpid(batch_, nullptr, 0);
                batch_ = -1;
                lifetime_ = SecondsSince(started_);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        batch_ = -1;
        lifetime_ = SecondsSince(started_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The same batch started by hand at once, after the server is back.
    testsupport::ProcessResult RunByHand() {
        relay_.Cut();
        relay_.Thaw();
        relay_.FreezeWhen(nullptr);
        return Run({"-d", relayDb_, "-e", "LSTALL|20240301", "-p", testsupport::FbPassword(), "-w"});
    }

    // The addresses delivered so far, and those marked sent.
    std::multiset<std::string> Delivered() const {
        std::multiset<std::string> to;
        for (const auto& e : fs::directory_iterator(out_.Path()))
            for (const auto& line : apptest::Lines(apptest::ReadFile(e.path().string() + "/envio.txt")))
                if (line.rfind("To: ", 0) == 0) to.insert(line.substr(4));
        return to;
    }
    std::set<std::string> MarkedSent() const {
        std::set<std::string> marked;
        for (const auto& row : Query(db_, "select EMAIL from QV_LISTA_DEST_LIN where FECHA_ENVIADO is not null"))
            marked.insert(row[0]);
        return marked;
    }
    // Fails the test for a line marked sent that was not delivered.
    void ExpectMarkedOnlyWhenDelivered() const {
        const auto delivered = Delivered();
        for (const auto& m : MarkedSent()) EXPECT_TRUE(delivered.count(m) > 0) << m << " marked sent, not delivered";
    }

    std::string BatchLogFile() const {
        return progDir_.File(name_ + "_" + DatabaseAlias(relayDb_, true) + "_LSTALL.log");
    }
    std::vector<std::string> BatchLog() const { return apptest::Lines(apptest::ReadFile(BatchLogFile())); }
    // The lines the batch thread wrote (each line begins with its thread's id).
    std::vector<std::string> BatchThreadLines() const {
        auto log = BatchLog();
        std::string id;
        for (const auto& l : log)
            if (l.find("Arrancando DBExecLoteThread") != std::string::npos) id = l.substr(0, l.find(' '));
        std::vector<std::string> lines;
        if (id.empty()) return lines;
        for (const auto& l : log)
            if (l.rfind(id + " ", 0) == 0) lines.push_back(l);
        return lines;
    }

    bool Froze() const { return froze_; }
    pid_t Batch() const { return batch_; }
    double Lifetime() const { return lifetime_; }
    const std::string& Name() const { return name_; }
    const std::string& DatabaseName() const { return relayDb_; }

private:
    testsupport::ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), prog_);
        return testsupport::RunProcess(args, "", true,
                                       {"ORVEL_DELIVERY_DIR=" + out_.Path(),
                                        std::string(ConnectTimeoutEnvVar) + "=" + std::to_string(ConnectLimitSeconds)});
    }
    // A child of this process running the program of that name, zombies included.
    static pid_t ChildNamed(const std::string& name) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string stat = apptest::ReadFile(e.path().string() + "/stat");
            const size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == name.substr(0, 15))
                return std::stoi(stat.substr(0, open));
        }
        return -1;
    }

    std::string db_, path_;
    testsupport::TFaultRelay relay_;
    TFirebirdTurns turns_;
    std::string relayDb_;
    testsupport::TempDir progDir_{"orvstall"};
    testsupport::TempDir out_{"orvstallenv"};
    std::string name_, prog_;
    std::atomic<bool> froze_{false};
    std::chrono::steady_clock::time_point started_;
    pid_t batch_ = -1;
    double lifetime_ = 0;
};

// Index of the last line of lines holding text, -1 when none.
int LastLineOf(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// The run-time limit, the stop waits after it (twice five seconds), the
// attaches of the main thread's own connections (each within the connect
// limit) and the lock wait of the result row, with a margin for a loaded machine.
constexpr double EndBound = RunTimeMinutes * 60 + 10 + 2 * ConnectLimitSeconds + 5 + 15;

class StalledServer : public ::testing::TestWithParam<TStall> {};

TEST_P(StalledServer, BatchProcessEndsByItselfSoonAfterItsLimit) {
    TStalledRun run;
    run.Stall(GetParam());
    ASSERT_TRUE(run.Start());
    const int code = run.WaitBatch(EndBound + 30);
    std::cout << "batch process lifetime " << run.Lifetime() << " s, exit code " << code << std::endl;
    ASSERT_TRUE(run.Froze());
    EXPECT_EQ(code, 1);
    EXPECT_LT(run.Lifetime(), EndBound);

    // The stall came where it was meant to, and the process says how it ended.
    const auto log = run.BatchLog();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("***** " + run.Name() + " terminado *****"), std::string::npos) << log.back();
    const auto thread = run.BatchThreadLines();
    switch (GetParam()) {
        case TStall::FirstOpen:
            EXPECT_GE(LastLineOf(thread, "...OpenDB crear RO componentes..."), 0);
            EXPECT_EQ(LastLineOf(thread, "...OpenDB crear RW componentes..."), -1);
            EXPECT_GE(LastLineOf(log, "El lote LSTALL se ha parado al superar su tiempo máximo de ejecución (1 minutos)."),
                      0);
            // The open holds the lock of the connections: the row is left alone.
            EXPECT_GE(LastLineOf(log, "...el resultado del lote LSTALL queda abierto para la regla de los lotes "
                                      "colgados: Otra hebra tiene ocupada la apertura y el cierre de conexiones desde "
                                      "hace más de 5 segundos."),
                      0);
            break;
        case TStall::TaskQuery:
            EXPECT_GE(LastLineOf(thread, "Ejectuar tarea 1 (Avisos) del lote LSTALL..."), 0);
            EXPECT_EQ(LastLineOf(thread, "...tarea 1 (Avisos) del lote LSTALL: OK"), -1);
            EXPECT_GE(LastLineOf(log, "El lote LSTALL se ha parado al superar su tiempo máximo de ejecución (1 minutos)."),
                      0);
            break;
        case TStall::FinalClose: {
            EXPECT_GE(LastLineOf(log, "...el cierre de la conexión con la bd " + run.DatabaseName() + " no termina en " +
                                          std::to_string(ConnectLimitSeconds) + " segundos: se abandona."),
                      0);
            const int end = LastLineOf(log, "...terminando DBExecLoteThread para bd");
            const int close = LastLineOf(log, "CloseDB ...");
            ASSERT_GE(end, 0);
            EXPECT_GT(close, end);
            const std::string closer = log[close].substr(0, log[close].find(' ')) + " ";
            for (size_t i = close; i < log.size(); ++i)
                EXPECT_FALSE(log[i].rfind(closer, 0) == 0 && log[i].find("...closed") != std::string::npos) << log[i];
            break;
        }
        case TStall::SchedulerClose:
            break;
    }
    run.ExpectMarkedOnlyWhenDelivered();

    // The marker went with the process: the same batch runs at once by hand.
    auto byHand = run.RunByHand();
    EXPECT_EQ(byHand.ExitCode, 0) << byHand.Output;
    EXPECT_EQ(byHand.Output.find("Ya está corriendo"), std::string::npos) << byHand.Output;
    run.ExpectMarkedOnlyWhenDelivered();
    EXPECT_EQ(run.MarkedSent(), (std::set<std::string>{"a1@x", "a2@x", "a3@x", "a4@x"}));
}

INSTANTIATE_TEST_SUITE_P(Moments, StalledServer,
                         ::testing::Values(TStall::FirstOpen, TStall::TaskQuery, TStall::FinalClose),
                         [](const auto& info) {
                             std::ostringstream name;
                             name << info.param;
                             return name.str();
                         });

// The scheduler's own close comes after its commits: a server that stops
// answering then does not keep the scheduler (and its instance marker) alive.
TEST(StalledServerScheduler, StalledCloseIsLeftBehindAfterTheConnectLimit) {
    TStalledRun run;
    run.Stall(TStall::SchedulerClose);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run.RunSchedulerAlone();
    const double seconds = SecondsSince(t0);
    std::cout << "scheduler lifetime " << seconds << " s, exit code " << r.ExitCode << std::endl;
    ASSERT_TRUE(run.Froze());
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_LT(seconds, ConnectLimitSeconds + 20.0);
    const auto log = apptest::Lines(apptest::ReadFile(run.SchedulerLogFile()));
    EXPECT_GE(LastLineOf(log, "...el cierre de la conexión con la bd " + run.DatabaseName() + " no termina en " +
                                  std::to_string(ConnectLimitSeconds) + " segundos: se abandona."),
              0);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("***** " + run.Name() + " terminado *****"), std::string::npos) << log.back();
}

TEST(StalledServerSignal, SigtermDuringTheStalledFirstOpenEndsTheProcessAtOnce) {
    TStalledRun run;
    run.Stall(TStall::FirstOpen);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(apptest::WaitUntil(
        [&] {
            return run.Froze() && LastLineOf(run.BatchThreadLines(), "...OpenDB crear RO componentes...") >= 0;
        },
        30000));
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(run.Batch(), SIGTERM);
    const int code = run.WaitBatch(60);
    const double seconds = SecondsSince(t0);
    std::cout << "batch process ended " << seconds << " s after SIGTERM, exit code " << code << std::endl;
    EXPECT_EQ(code, 1);
    EXPECT_LT(seconds, 5.0);
    const auto log = run.BatchLog();
    EXPECT_GE(LastLineOf(log, "Señal SIGTERM recibida"), 0);
    EXPECT_GE(LastLineOf(log, "...el resultado del lote LSTALL queda abierto para la regla de los lotes colgados: el "
                              "lote se ha parado por la señal SIGTERM."),
              0);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("***** " + run.Name() + " terminado *****"), std::string::npos) << log.back();

    auto byHand = run.RunByHand();
    EXPECT_EQ(byHand.ExitCode, 0) << byHand.Output;
    EXPECT_EQ(byHand.Output.find("Ya está corriendo"), std::string::npos) << byHand.Output;
    run.ExpectMarkedOnlyWhenDelivered();
}

}  // namespace
