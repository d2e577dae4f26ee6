// The scheduler's pass over one database, against the fixture database, with
// the batch processes' start recorded instead of made.
#include <gtest/gtest.h>

#include <regex>

#include "tests/app/apptestdb.h"
#include "tests/app/apptestutil.h"
#include "tests/support/companionstandin.h"
#include "dbservices/orvdbutils.h"
#include "foundation/orvutilsbase.h"
#include "tests/support/testsupport.h"
#include "app/unitorvelserviceslote.h"

namespace {

using apptest::Query;
using apptest::QueryOne;
using apptest::TraceCapture;
using testsupport::RunIsql;

// Parses claim the instance name of the program they name: one of this test
// process's own, so that tests running side by side do not refuse each other.
const std::string kName = testsupport::RunName("orvsched");
// The folder part, /opt/orvel, is what the tests expect as the start directory. The recorder
// stands in for the real start, so no program has to lie there.
const std::string kExe = "/opt/orvel/" + kName;

// One start as the scheduler asked for it. args leaves the program out, so without a prefix
// command args[0] is "-e" and args[1] is the batch code and date, such as "L1|20240301"; Run and
// Codes rely on that position.
struct StartCall {
    std::string program;
    std::vector<std::string> args;
    std::string dir;
};

// The tests share one database, so each builds its own candidates after SetUp has emptied the
// tables. A test normally goes Candidate, Params, Run, and then reads back the recorded starts,
// the tables and the trace.
class SchedulerTest : public ::testing::Test {
protected:
    // The static local creates the database on the first call and keeps its name for the rest of
    // the process, so later tests pay nothing for it but do see the rows left behind.
    static std::string& DB() {
        static std::string db =
            testsupport::CreateFixtureDatabase("app_sched", {"dbservices_base.sql", "app_scheduler.sql"});
        return db;
    }

    // Tests with several cases also call this between cases, because they insert the same batch
    // codes again and count rows from zero.
    void SetUp() override {
        RunIsql(DB(),
                "delete from TEST_LOTES_EJEC; delete from TEST_LOTES_FALLO; delete from QV_RESULTADO;"
                "delete from QV_LOTE; delete from Z_LOG_CAPTURA; delete from Z_LATIDO; commit;");
    }

    // A candidate row and its batch, whose repeat date is set.
    void Candidate(int order, const std::string& code, const std::string& running, const std::string& dateSql,
                   const std::string& minutesSql = "null") {
        // dateSql and minutesSql are pasted in as SQL expressions, so a literal date needs its own
        // quotes while null or dateadd(...) goes in bare. The repeat date is the same for each
        // batch: reading it back as 05/03/2024 08:00:00 means the scheduler left it alone, and
        // null means it was cleared.
        RunIsql(DB(), "insert into TEST_LOTES_EJEC values (" + std::to_string(order) + ", '" + code + "', '" + running +
                          "', " + dateSql + ", " + minutesSql +
                          "); insert into QV_LOTE (CODIGO, FECHA_EJEC_REPETIR) values ('" + code +
                          "', '2024-03-05 08:00:00'); commit;");
    }
    // A result row of the batch whose FECHA lies seconds in the past.
    void ResultRow(const std::string& code, int secondsAgo, const std::string& result = "null") {
        // The age is taken from the server's clock, so it keeps growing until the scheduler looks
        // at it. result is also raw SQL: the default null makes an open row, and a finished one
        // needs quotes, as in "'OK'".
        RunIsql(DB(), "insert into QV_RESULTADO (COD_LOTE, FECHA, RESULTADO) values ('" + code + "', dateadd(-" +
                          std::to_string(secondsAgo) + " second to current_timestamp), " + result + "); commit;");
    }

    // Puts the executable, database and password in front of the options of the test. An empty db
    // stands for the fixture database; a test may pass another name or a list separated by
    // semicolons.
    std::unique_ptr<TOrvelServicesParams> Params(std::vector<std::string> extra, const std::string& db = "") {
        auto p = std::make_unique<TOrvelServicesParams>();
        p->SetExecutablePath(kExe);
        std::vector<std::string> args = {kExe, "-d", db.empty() ? DB() : db, "-p", testsupport::FbPassword()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one.
        EXPECT_TRUE(p->ParseCommandLine(args, error));
        EXPECT_EQ(error, "");
        return p;
    }

    // Runs one whole pass and returns the starts in the order they were asked for. ok receives the
    // "code|date" argument and decides whether that start succeeds; without it each start
    // succeeds. calls is declared before lote, so it outlives the starter that refers to it.
    std::vector<StartCall> Run(const TOrvelServicesParams& p, std::function<bool(const std::string&)> ok = nullptr) {
        std::vector<StartCall> calls;
        TOrvelServicesLote lote(p);
        lote.SetProcessStarter(
            [&](const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
                // Recorded before ok is asked, so a start that is made to fail still appears in
                // the list.
                calls.push_back({program, args, dir});
                return ok ? ok(args.at(1)) : true;
            });
        lote.Execute();
        return calls;
    }

    static std::vector<std::string> Codes(const std::vector<StartCall>& calls) {
        std::vector<std::string> codes;
        // Cuts "L1|20240301" at the bar to give "L1". This holds for runs without a prefix
        // command, which would shift the arguments.
        for (const auto& c : calls) codes.push_back(c.args.at(1).substr(0, c.args.at(1).find('|')));
        return codes;
    }

    // Must give the same text as the scheduler's own instance name: one test lets another process
    // hold this name, and others look for it in the trace and in the event.
    std::string Instance(const std::string& code) { return kName + "_" + DatabaseAlias(DB(), true) + "_" + code; }
};

// Follows a single due batch through the whole pass: its arguments, its row in QV_LOTE, its new
// result row, the heartbeat and the trace.
TEST_F(SchedulerTest, DueBatchIsRecordedAndStarted) {
    Candidate(1, "L1", "N", "'2024-03-01 10:30:00'");
    TraceCapture trace;
    auto calls = Run(*Params({"-i"}));
    ASSERT_EQ(calls.size(), 1u) << trace.Text();
    EXPECT_EQ(calls[0].program, kExe);
    EXPECT_EQ(calls[0].dir, "/opt/orvel");
    // The date travels as 20240301, without the 10:30 of the candidate. The password given by
    // Params does not appear among the arguments.
    EXPECT_EQ(calls[0].args,
              (std::vector<std::string>{"-e", "L1|20240301", "-d", DB(), "-u", "SYSDBA", "-s", "50000000", "-i"}));
    // Repeat date cleared, one open result row numbered by the generator, one heartbeat.
    EXPECT_EQ(Query(DB(), "select FECHA_EJEC_REPETIR, TRG_OFF from QV_LOTE where CODIGO = 'L1'"),
              (std::vector<std::vector<std::string>>{{"<null>", "S"}}));
    // Query returns text, with SQL null as "<null>"; a null RESULTADO is what marks the row as
    // still open.
    auto rows = Query(DB(), "select ID, COD_LOTE, RESULTADO, NRO_LIN_TAREA from QV_RESULTADO");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GT(std::stoll(rows[0][0]), 1000);
    EXPECT_EQ(rows[0][1], "L1");
    EXPECT_EQ(rows[0][2], "<null>");
    EXPECT_EQ(QueryOne(DB(), "select count(*) from Z_LATIDO"), "1");
    std::string t = trace.Text();
    EXPECT_NE(t.find("Lote L1, instancia " + Instance("L1") + ": comprobar que no se está ejecutando..."),
              std::string::npos);
    EXPECT_NE(t.find("...ejecutar el lote L1(01/03/2024 10:30:00)..."), std::string::npos);
    EXPECT_NE(t.find("...TOrvelServicesLote.Execute para bd " + DB() + " terminado."), std::string::npos);
}

// One pass over seven candidates, each in a different state. With the limit of 8 hours, or 28800
// seconds, RUN100 at 100 seconds counts as running and HUNG at 28900 as hung.
TEST_F(SchedulerTest, RunningHungAndLaterBatches) {
    Candidate(1, "LATER", "N", "dateadd(1 day to cast('TODAY' as timestamp))");
    // Ten o'clock of the current day is expected to be put off just like tomorrow's date, and the
    // test does not look at the hour it runs at.
    Candidate(2, "TODAY10", "N", "dateadd(10 hour to cast('TODAY' as timestamp))");
    Candidate(3, "RUN100", "S", "null");
    ResultRow("RUN100", 100);
    Candidate(4, "HUNG", "S", "null");
    ResultRow("HUNG", 28900);
    Candidate(5, "DONE", "S", "null");
    ResultRow("DONE", 90000);
    // The open row of 90000 seconds alone would be past the 8 hours, but the batch also has this
    // newer finished row, so it is started and not suspended.
    ResultRow("DONE", 50, "'OK'");
    // Marked as running but without any result row to show it, so it is expected to start.
    Candidate(6, "NOROW", "S", "'2024-02-29 00:00:00'");
    Candidate(7, "NULLDATE", "N", "null");
    TraceCapture trace;
    auto calls = Run(*Params({"-i"}));
    // The starts follow the order numbers 5, 6 and 7. A candidate without a date is started too,
    // and its date travels as 19000101.
    EXPECT_EQ(Codes(calls), (std::vector<std::string>{"DONE", "NOROW", "NULLDATE"}));
    EXPECT_EQ(calls.at(1).args.at(1), "NOROW|20240229");
    EXPECT_EQ(calls.at(2).args.at(1), "NULLDATE|19000101");
    EXPECT_EQ(Query(DB(), "select CODIGO, SUSPENDIDO, TRG_OFF from QV_LOTE where SUSPENDIDO = 'S'"),
              (std::vector<std::vector<std::string>>{{"HUNG", "S", "S"}}));
    // Skipped batches keep their repeat date.
    EXPECT_EQ(QueryOne(DB(), "select count(*) from QV_LOTE where FECHA_EJEC_REPETIR is null"), "3");
    std::string t = trace.Text();
    // The row was written 100 s in the past a few moments ago.
    std::smatch age;
    // The age is captured instead of compared as fixed text, because the inserts and the pass take
    // time; the checks below leave room for almost a minute.
    ASSERT_TRUE(std::regex_search(t, age, std::regex("El lote RUN100 ya corre desde hace ([0-9]+) segundos\\.")));
    EXPECT_GE(std::stoi(age[1]), 100);
    EXPECT_LT(std::stoi(age[1]), 160);
    EXPECT_NE(t.find("El lote HUNG parece que se ha colgado, ya corre más que 8 horas. Lo marcamos suspendido."),
              std::string::npos);
    EXPECT_NE(t.find("...el lote LATER se ejecuta la próxima vez el "), std::string::npos);
    EXPECT_NE(t.find("...el lote TODAY10 se ejecuta la próxima vez el "), std::string::npos);
}

TEST_F(SchedulerTest, BatchWithLiveMarkerIsSkipped) {
    Candidate(1, "L1", "N", "null");
    Candidate(2, "L2", "N", "null");
    // A separate process takes the instance name of L1 and keeps it while holder is in scope,
    // which covers the run below.
    apptest::ChildProcess holder({apptest::ToolPath("app_instance"), "hold", Instance("L1")});
    // Without this wait the scheduler could look for the name before the other process has taken
    // it, and L1 would start.
    ASSERT_TRUE(holder.WaitForLine("held", 5000));
    TraceCapture trace;
    auto calls = Run(*Params({"-i"}));
    EXPECT_EQ(Codes(calls), (std::vector<std::string>{"L2"}));
    EXPECT_TRUE(trace.Contains("El lote L1 sigue funcionando, no lo tratamos."));
    EXPECT_EQ(QueryOne(DB(), "select count(*) from QV_RESULTADO where COD_LOTE = 'L1'"), "0");
}

TEST_F(SchedulerTest, IncludeAndExcludeLists) {
    // Commas separate codes and semicolons separate databases: "L1,L2" is passed as "L1,L2;X",
    // whose first part belongs to the fixture database. An empty include list lets the exclude
    // list decide. In "L1, L2" the second code is " L2" with its blank, which matches no batch.
    struct Case {
        std::string include, exclude;
        std::vector<std::string> started;
    } cases[] = {
        {"L1,L2", "L3,L1", {"L1", "L2"}},  // the include list decides alone
        {"", "L3", {"L1", "L2"}},
        {"", "", {"L1", "L2", "L3"}},
        {"L1, L2", "", {"L1"}},  // codes compare exactly, blanks included
        {"l1", "", {}},
    };
    for (const auto& c : cases) {
        SetUp();
        Candidate(1, "L1", "N", "null");
        Candidate(2, "L2", "N", "null");
        Candidate(3, "L3", "N", "null");
        // The lists of the first of two databases.
        auto p = Params({"-i", "-c", c.include + ";X", "-y", c.exclude + ";X"}, DB() + ";otra.fdb");
        EXPECT_EQ(Codes(Run(*p)), c.started) << c.include << " / " << c.exclude;
    }
}

// The minutes of the candidate come before the -r option of the scheduler: 45 wins over 10, null
// falls back to 10, and 0 means no limit even though -r is given.
TEST_F(SchedulerTest, RunTimeLimitOfTheBatchProcess) {
    Candidate(1, "M45", "N", "null", "45");
    Candidate(2, "MNULL", "N", "null", "null");
    Candidate(3, "M0", "N", "null", "0");
    auto find = [](const StartCall& c, const std::string& opt) {
        auto it = std::find(c.args.begin(), c.args.end(), opt);
        return it == c.args.end() || it + 1 == c.args.end() ? std::string("<none>") : *(it + 1);
    };
    auto withLimit = Run(*Params({"-i", "-r", "10"}));
    ASSERT_EQ(withLimit.size(), 3u);
    EXPECT_EQ(find(withLimit[0], "-r"), "45");
    EXPECT_EQ(find(withLimit[1], "-r"), "10");
    EXPECT_EQ(find(withLimit[2], "-r"), "<none>");
    // The second run has neither minutes nor -r, so no limit may appear. The tables are emptied so
    // that MNULL is the sole candidate.
    SetUp();
    Candidate(2, "MNULL", "N", "null", "null");
    auto without = Run(*Params({"-i"}));
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(find(without[0], "-r"), "<none>");
}

// Calls BuildLoteCommandLine directly, without a pass, so x.fdb is just a name here. The expected
// arguments have a fixed order whatever the order of the options. User SYSDBA and -s 50000000
// appear when not given, -s 0 drops that option, and -p, -l, -j, -k and -t are not handed on.
TEST_F(SchedulerTest, CommandLineOfTheBatchProcess) {
    struct Case {
        std::vector<std::string> options;
        std::string program;
        std::vector<std::string> args;
    } cases[] = {
        {{}, kExe, {"-e", "C1|20240301", "-d", "x.fdb", "-u", "SYSDBA", "-s", "50000000"}},
        {{"-p", "SECRETO", "-u", "ANA", "-l", "ROL", "-s", "0", "-j", "9", "-k", "2", "-t", "/tmp"},
         kExe,
         {"-e", "C1|20240301", "-d", "x.fdb", "-u", "ANA"}},
        {{"-f", "f@x.es", "-m", "m@x.es", "-n", "h;u;pw;S", "-v", "-w", "-i"},
         kExe,
         // -n carries a password: it reaches the batch process through its environment.
         {"-e", "C1|20240301", "-d", "x.fdb", "-u", "SYSDBA", "-f", "f@x.es", "-s", "50000000", "-m", "m@x.es", "-v",
          "-w", "-i"}},
        {{"-v"}, kExe, {"-e", "C1|20240301", "-d", "x.fdb", "-u", "SYSDBA", "-s", "50000000", "-v"}},
        {{"-w"}, kExe, {"-e", "C1|20240301", "-d", "x.fdb", "-u", "SYSDBA", "-s", "50000000", "-w"}},
        {{"-x", "xvfb-run -a"},
         "xvfb-run",
         {"-a", kExe, "-e", "C1|20240301", "-d", "x.fdb", "-u", "SYSDBA", "-s", "50000000"}},
        {{"--prefix=\t wrap  \"a b\"\n'c' "},
         "wrap",
         {"a b", "c", kExe, "-e", "C1|20240301", "-d", "x.fdb", "-u", "SYSDBA", "-s", "50000000"}},
        {{"--prefix=   "}, kExe, {"-e", "C1|20240301", "-d", "x.fdb", "-u", "SYSDBA", "-s", "50000000"}},
    };
    for (const auto& c : cases) {
        auto p = Params(c.options, "x.fdb");
        TOrvelServicesLote lote(*p);
        std::string program;
        std::vector<std::string> args;
        // With a prefix the first word becomes the program and kExe moves into the arguments. The
        // prefix splits at blanks, tabs and line breaks, and quotes hold a word together: "a b"
        // stays one argument and 'c' becomes c. A prefix of blanks counts as none. The 0 minutes
        // add no -r.
        lote.BuildLoteCommandLine("C1", EncodeDate(2024, 3, 1), 0, program, args);
        EXPECT_EQ(program, c.program) << ::testing::PrintToString(c.options);
        EXPECT_EQ(args, c.args) << ::testing::PrintToString(c.options);
    }
    auto p = Params({}, "x.fdb");
    TOrvelServicesLote lote(*p);
    std::string program;
    std::vector<std::string> args;
    // The null date is written as 19000101, and a limit above zero is appended as -r 45.
    lote.BuildLoteCommandLine("C2", NullDate(), 45, program, args);
    EXPECT_EQ(args, (std::vector<std::string>{"-e", "C2|19000101", "-d", "x.fdb", "-u", "SYSDBA", "-s", "50000000",
                                              "-r", "45"}));
}

// Without -i the scheduler asks the companion service for a lock before it serves the database; OK
// lets it go on, while MTO and MAL stop it. With -i it does not ask at all, which is why the other
// tests that execute a pass give that option.
TEST_F(SchedulerTest, CompanionServiceLock) {
    testsupport::TCompanionStandIn standIn;
    TCompanionServiceSettings saved = GetCompanionServiceSettings();
    TCompanionServiceSettings settings = saved;
    settings.Port = standIn.PortText();
    settings.LockReplyWaitMs = 2000;
    SetCompanionServiceSettings(settings);
    struct Case {
        std::string reply;
        bool ignore;
        bool served;
        bool asked;
    } cases[] = {
        {"MTO;", false, false, true},
        {"MAL;", false, false, true},
        {"OK;", false, true, true},
        {"MTO;", true, true, false},
    };
    for (const auto& c : cases) {
        SetUp();
        Candidate(1, "L1", "N", "null");
        standIn.SetReply(c.reply);
        standIn.ClearRequests();
        TraceCapture trace;
        auto calls = Run(*Params(c.ignore ? std::vector<std::string>{"-i"} : std::vector<std::string>{}));
        EXPECT_EQ(calls.size(), c.served ? 1u : 0u) << c.reply;
        // A refused database gets no heartbeat either, so the lock is settled before anything is
        // written to it.
        EXPECT_EQ(QueryOne(DB(), "select count(*) from Z_LATIDO"), c.served ? "1" : "0") << c.reply;
        EXPECT_EQ(standIn.Requests().size(), c.asked ? 1u : 0u) << c.reply;
        if (c.asked) { EXPECT_NE(standIn.Requests()[0].Line.find("LOCK:"), std::string::npos); }
        EXPECT_EQ(trace.Contains("La base de datos " + DB() + " está en proceso de reconstrucción"), !c.served)
            << c.reply;
    }
    SetCompanionServiceSettings(saved);
}

// A row in TEST_LOTES_FALLO makes the procedure that selects the candidates raise an error. L1 is
// due but must not start, and Execute must log the error and return instead of throwing.
TEST_F(SchedulerTest, FailingProcedureIsRecordedAndReturns) {
    Candidate(1, "L1", "N", "null");
    RunIsql(DB(), "insert into TEST_LOTES_FALLO values ('prueba'); commit;");
    TraceCapture trace;
    std::vector<StartCall> calls;
    EXPECT_NO_THROW(calls = Run(*Params({"-i"})));
    EXPECT_TRUE(calls.empty());
    auto events = Query(DB(), "select NIVEL, TIPO_OBJETO, MENSAJE, DETALLE from Z_LOG_CAPTURA");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][0], "ERROR");
    EXPECT_EQ(events[0][1], "QV_LOTE");
    EXPECT_EQ(events[0][2], "Error grave");
    EXPECT_NE(events[0][3].find("Fallo provocado en QV_SEL_LOTES_EJEC"), std::string::npos);
    EXPECT_TRUE(trace.Contains("...TOrvelServicesLote.Execute para bd " + DB() + " ha terminado con una excepción: "));
    // The pass closes with one of two trace messages, so the normal one must be missing after a
    // failure.
    EXPECT_FALSE(trace.Contains("...TOrvelServicesLote.Execute para bd " + DB() + " terminado."));
}

TEST_F(SchedulerTest, FailureWhileRecordingTheEventStillReturns) {
    // Uses a database of its own, because dropping Z_LOG_MSG from the shared one would break the
    // event checks of the other tests. The inserted row makes the pass fail, and the dropped
    // procedure then makes the logging of that failure fail as well.
    static std::string noLog = [] {
        std::string db =
            testsupport::CreateFixtureDatabase("app_sched_nolog", {"dbservices_base.sql", "app_scheduler.sql"});
        RunIsql(db, "drop procedure Z_LOG_MSG; insert into TEST_LOTES_FALLO values ('x'); commit;");
        return db;
    }();
    TraceCapture trace;
    auto p = Params({"-i"}, noLog);
    // No starter is set: this database has no candidates and its selection fails, so the pass does
    // not get as far as a start.
    TOrvelServicesLote lote(*p);
    EXPECT_NO_THROW(lote.Execute());
    EXPECT_TRUE(trace.Contains("...TOrvelServicesLote.Execute: no se puede registrar el evento: "));
    EXPECT_TRUE(trace.Contains(" ha terminado con una excepción: "));
}

// With no connection there is no event table to write to, so the trace is where the failure can be
// seen.
TEST_F(SchedulerTest, UnreachableDatabaseIsTracedOnly) {
    TraceCapture trace;
    std::string missing = testsupport::TestDatabaseName(testsupport::FbDatabaseDir() + "/no_existe.fdb");
    auto p = Params({"-i"}, missing);
    TOrvelServicesLote lote(*p);
    EXPECT_NO_THROW(lote.Execute());
    EXPECT_TRUE(
        trace.Contains("...TOrvelServicesLote.Execute para bd " + missing + " ha terminado con una excepción: "));
}

TEST_F(SchedulerTest, FailedStartCompletesItsRowAndGoesOn) {
    Candidate(1, "L1", "N", "'2024-03-01 00:00:00'");
    Candidate(2, "L2", "N", "'2024-03-01 00:00:00'");
    TraceCapture trace;
    // rfind with position 0 tests for a prefix: the start fails for "L1|20240301" and succeeds for
    // L2. The bar keeps a code such as L10 from matching.
    auto calls = Run(*Params({"-i"}), [](const std::string& exec) { return exec.rfind("L1|", 0) != 0; });
    EXPECT_EQ(Codes(calls), (std::vector<std::string>{"L1", "L2"}));
    // The row of L1 is not removed but closed with ERROR, so it cannot pass for a running batch
    // later. The row of L2 stays open, as its process is taken to be running.
    EXPECT_EQ(Query(DB(), "select COD_LOTE, RESULTADO, DESCRIPCION from QV_RESULTADO order by COD_LOTE"),
              (std::vector<std::vector<std::string>>{{"L1", "ERROR", "Error al arrancar el proceso (" + kExe + ")."},
                                                     {"L2", "<null>", "<null>"}}));
    // The repeat date of the batch that did not start is kept for the next run.
    EXPECT_EQ(Query(DB(), "select CODIGO, FECHA_EJEC_REPETIR from QV_LOTE order by CODIGO"),
              (std::vector<std::vector<std::string>>{{"L1", "05/03/2024 08:00:00"}, {"L2", "<null>"}}));
    auto events = Query(DB(), "select NIVEL, CLAVE, EXTRA, MENSAJE from Z_LOG_CAPTURA");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (std::vector<std::string>{"ERROR", "L1", Instance("L1"),
                                                   "Error al arrancar el proceso (" + kExe + ")."}));
}

// The bar is what separates code and date in the argument, and "-x" would read like an option. The
// good batch comes last, to show that the pass goes on after the refused ones.
TEST_F(SchedulerTest, BatchCodesThatCannotTravelAreSkippedUnrecorded) {
    const std::vector<std::string> bad = {"", "-x", "A|B", "A/B", "A\nB"};
    int order = 1;
    for (const auto& code : bad) Candidate(order++, code, "N", "'2024-03-01 00:00:00'");
    Candidate(order++, "LBUENO", "N", "'2024-03-01 00:00:00'");
    TraceCapture trace;
    TOrvelServicesLote lote(*Params({"-i"}));
    std::vector<StartCall> calls;
    lote.SetProcessStarter(
        [&](const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
            calls.push_back({program, args, dir});
            return true;
        });
    lote.Execute();
    // A refused code is a warning for that batch and does not make the pass count as failed.
    EXPECT_FALSE(lote.Failed());
    EXPECT_EQ(Codes(calls), (std::vector<std::string>{"LBUENO"}));
    EXPECT_EQ(Query(DB(), "select COD_LOTE from QV_RESULTADO"), (std::vector<std::vector<std::string>>{{"LBUENO"}}));
    // Their repeat dates are kept; each has an event naming it; no trace line
    // carries a line break of a code.
    EXPECT_EQ(QueryOne(DB(), "select count(*) from QV_LOTE where FECHA_EJEC_REPETIR is not null"), "5");
    // Ordering by ID gives the events in candidate order, so event i belongs to bad[i] in the loop
    // below.
    auto events = Query(DB(), "select NIVEL, CLAVE, MENSAJE from Z_LOG_CAPTURA order by ID");
    ASSERT_EQ(events.size(), bad.size());
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(events[i][0], "AVISO");
        // The empty code is stored as null, and VisibleText turns the line break of "A\nB" into
        // the visible text \x0A.
        EXPECT_EQ(events[i][1], bad[i].empty() ? "<null>" : VisibleText(bad[i]));
        EXPECT_EQ(events[i][2].rfind("El código de lote \"" + VisibleText(bad[i]) + "\" no se puede pasar", 0), 0u)
            << events[i][2];
    }
    EXPECT_TRUE(
        trace.Contains("El código de lote \"\" no se puede pasar a un proceso de lote (está vacío); "
                       "no se arranca."));
    EXPECT_TRUE(
        trace.Contains("El código de lote \"A\\x0AB\" no se puede pasar a un proceso de lote (contiene un "
                       "carácter de control); no se arranca."));
    EXPECT_EQ(trace.Count("\nB"), 0u);
}

// The quote in the prefix is never closed, so it cannot be split into words. Each batch fails on
// its own: both get an event, keep their repeat date and leave no result row, which shows that the
// command line is built before anything is recorded.
TEST_F(SchedulerTest, CommandLineThatCannotBeBuiltRecordsNothing) {
    Candidate(1, "L1", "N", "'2024-03-01 00:00:00'");
    Candidate(2, "L2", "N", "'2024-03-01 00:00:00'");
    TraceCapture trace;
    TOrvelServicesLote lote(*Params({"-i", "-x", "xvfb-run \"-a"}));
    int starts = 0;
    lote.SetProcessStarter([&](const std::string&, const std::vector<std::string>&, const std::string&) {
        ++starts;
        return true;
    });
    lote.Execute();
    EXPECT_FALSE(lote.Failed()) << trace.Text();
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(QueryOne(DB(), "select count(*) from QV_RESULTADO"), "0");
    EXPECT_EQ(Query(DB(), "select CODIGO, FECHA_EJEC_REPETIR from QV_LOTE order by CODIGO"),
              (std::vector<std::vector<std::string>>{{"L1", "05/03/2024 08:00:00"}, {"L2", "05/03/2024 08:00:00"}}));
    auto events = Query(DB(), "select NIVEL, CLAVE, MENSAJE from Z_LOG_CAPTURA order by ID");
    // Two events, one for each batch, show that the first failure does not end the pass.
    ASSERT_EQ(events.size(), 2u) << trace.Text();
    EXPECT_EQ(events[1][1], "L2");
    EXPECT_EQ(events[0][2].rfind("La línea de comando del lote L1 no se puede formar: ", 0), 0u) << events[0][2];
    EXPECT_FALSE(trace.Contains("ha terminado con una excepción"));
}

}  // namespace
