// The real program from outside: command line, exit codes, the guard between
// processes, and scheduler mode against the fixture database with a recorder
// program in place of the batch processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "dbservices/orvconnectlimit.h"
#include "tests/app/apptestdb.h"
#include "tests/app/apptestutil.h"
#include "tests/support/companionstandin.h"
#include "tests/support/silentlistener.h"
#include "foundation/orvutilsbase.h"
#include "tests/support/testsupport.h"
#include "app/unitorvelservicesapp.h"

namespace {

using apptest::ChildProcess;
using apptest::Lines;
using apptest::Query;
using apptest::QueryOne;
using apptest::ReadFile;
using apptest::ToolPath;
using testsupport::ProcessResult;
using testsupport::RunIsql;
using testsupport::RunProcess;
using testsupport::TempDir;

// A copy of the program under a name of this test process: its instance name
// and its trace file are this test's own.
struct ProgramCopy {
    // Initialised before the constructor body runs, which copies the program into this folder. The
    // trace file is written beside the program, so it lands here too.
    TempDir dir{"orvprog"};
    std::string name;
    std::string path;
    // The source is the real program unless a test passes another one, as the test with the batch
    // stub does.
    explicit ProgramCopy(const std::string& tag, const std::string& source = apptest::ProgramPath()) {
        name = testsupport::RunName("orv" + tag);
        path = apptest::CopyProgram(source, dir.Path(), name);
    }
    // This is the trace file of scheduler mode. In batch mode the name also carries the database
    // alias and the batch code, so those tests build it themselves.
    std::string Log() const { return dir.File(name + ".log"); }
    // Returns standard output alone. Tests that look for error messages use RunMerged, which adds
    // standard error to the same text.
    ProcessResult Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
        args.insert(args.begin(), path);
        return RunProcess(args, "", false, env);
    }
    ProcessResult RunMerged(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
        args.insert(args.begin(), path);
        return RunProcess(args, "", true, env);
    }
};

const std::string& DB() {
    // Created at the first call and shared by the tests of this process, so a test that counts
    // rows calls ResetDB first.
    static std::string db =
        testsupport::CreateFixtureDatabase("app_prog", {"dbservices_base.sql", "app_scheduler.sql"});
    return db;
}

// Removes what earlier tests left, including the forced failure in TEST_LOTES_FALLO. Tests then
// count rows of QV_RESULTADO and Z_LATIDO from zero.
void ResetDB(const std::string& db) {
    RunIsql(db,
            "delete from TEST_LOTES_EJEC; delete from TEST_LOTES_FALLO; delete from QV_RESULTADO;"
            "delete from QV_LOTE; delete from Z_LOG_CAPTURA; delete from Z_LATIDO; commit;");
}

// Makes one batch due. The first date reaches the batch process as code|20240301. The second is
// the repeat date: it is cleared once the batch has been started and stays when the start fails.
// The code goes into the SQL text as it is, so it must not contain a quote.
void DueBatch(const std::string& db, const std::string& code) {
    RunIsql(db, "insert into TEST_LOTES_EJEC values (1, '" + code +
                    "', 'N', '2024-03-01 00:00:00', null);"
                    "insert into QV_LOTE (CODIGO, FECHA_EJEC_REPETIR) values ('" +
                    code + "', '2024-03-05 00:00:00'); commit;");
}

// Gives the index of the first line at or after from that contains the text, or -1. Comparing two
// results checks the order of two lines, but a missing line counts as -1 and needs a check of its
// own.
int LineOf(const std::vector<std::string>& log, const std::string& text, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < log.size(); ++i)
        if (log[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// The blocks the recorder wrote, each as its lines.
std::vector<std::vector<std::string>> Recorded(const std::string& file) {
    std::vector<std::vector<std::string>> blocks;
    for (const auto& line : Lines(ReadFile(file))) {
        // BEGIN opens a block, and the BEGIN and END lines themselves are left out. Anything
        // before the first BEGIN is dropped.
        if (line.rfind("BEGIN ", 0) == 0) blocks.emplace_back();
        if (!blocks.empty() && line != "END" && line.rfind("BEGIN ", 0) != 0) blocks.back().push_back(line);
    }
    return blocks;
}

// Runs the program under its own name, because the expected text contains it. The help ends the
// run with code 0 before the database is needed, so x.fdb does not have to exist.
TEST(Program, HelpPrintsTheUsageText) {
    ProcessResult r = RunProcess({apptest::ProgramPath(), "-d", "x.fdb", "-h"}, "", false);
    EXPECT_EQ(r.ExitCode, 0);
    auto lines = Lines(r.Output);
    ASSERT_EQ(lines.size(), 68u);
    EXPECT_EQ(lines[0], "orvelservicespdf version 1.0.21997.0");
    EXPECT_EQ(lines[28], "    password: *****");
    EXPECT_EQ(lines[67], "La 's' al final de la cadena significa 'usar modo pasivo'.");
}

// A rejected command line ends with code 1 and the message is followed by the command line between
// brackets, with the password masked. The rows cover passwords in forms that are themselves the
// fault, such as -dp and the unknown letter -P, where the next word is masked too.
TEST(Program, BadCommandLines) {
    ProgramCopy prog("bad");
    const std::string& p = prog.path;
    struct Case {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{},
         "Error en el parametro -d/--database: hay que dar el nombre de por lo menos una base de datos. (" + p + ")"},
        {{"-h", "-q"}, "Invalid option at position 2: \"q\" (" + p + " -h -q)"},
        {{"-d", "a.fdb", "-s", "12x", "-p", "SECRET"},
         "Error en el parametro -s/--size: falta el numero de bytes. (" + p + " -d a.fdb -s 12x -p *****)"},
        {{"-d", "a.fdb", "--password", "SECRET"},
         "Option at position 3 needs an argument : password (" + p + " -d a.fdb --password *****)"},
        {{"-d", "a.fdb", "-pSECRET"}, "Option at position 3 needs an argument : p (" + p + " -d a.fdb -p*****)"},
        {{"-d", "a.fdb", "--password=SECRET", "-j", "70000"},
         "Error en el parametro -j,--sendretries: falta el número de reintentos. (" + p +
             " -d a.fdb --password=***** -j 70000)"},
        {{"-d", "a;b", "-e", "L1", "-c", "x"},
         "Error en los parámetros: solo se puede dar el nombre de una base de datos cuando se quiere ejecutar un "
         "lote en concreto. (" +
             p + " -d a;b -e L1 -c x)"},
        {{"-d", "a.fdb", "-e", "|20240301"},
         "Error en el parametro -e/--exec: falta el código del lote. (" + p + " -d a.fdb -e |20240301)"},
        {{"-dp", "SECRET"}, "Option at position 1 needs an argument : d (" + p + " -dp *****)"},
        {{"-d", "a.fdb", "-P", "SECRET"}, "Invalid option at position 3: \"P\" (" + p + " -d a.fdb -P *****)"},
        {{"-d", "a.fdb", "-e", "L1|2024x301"},
         "StringToDateTime: el formato yyyymmdd y la fecha 2024x301 no coinciden. (" + p + " -d a.fdb -e L1|2024x301)"},
    };
    for (const auto& c : cases) {
        ProcessResult r = prog.RunMerged(c.args);
        EXPECT_EQ(r.ExitCode, 1) << r.Output;
        EXPECT_NE(r.Output.find(c.shown), std::string::npos) << r.Output;
        EXPECT_EQ(r.Output.find("SECRET"), std::string::npos) << r.Output;
        // Nothing is traced before the trace is set up.
        EXPECT_FALSE(FileExists(prog.Log()));
    }
}

TEST(Program, UnwritableTraceFileEndsWithExitCode1) {
    ProgramCopy prog("nolog");
    // A folder cannot be opened for writing even by root, so the failure does not depend on the
    // user who runs the tests.
    ASSERT_EQ(::mkdir(prog.Log().c_str(), 0755), 0);  // the trace file's name is taken by a folder
    ProcessResult r = prog.RunMerged({"-d", "a.fdb", "-i"});
    // Code 1 means that the run ended before its database turns. A run whose turns all fail ends
    // with 2.
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Output.find("No se puede escribir el fichero de traza " + prog.Log()), std::string::npos) << r.Output;
}

TEST(Program, BatchModeRunsTheBatchThread) {
    // This database has no task tables: the run starts, fails and says so, and
    // completes its open result row, which would otherwise count as hung.
    ResetDB(DB());
    // The fixed ID lets the check below read exactly this row. It starts without a result, as a
    // batch in progress does.
    RunIsql(DB(), "insert into QV_RESULTADO (ID, COD_LOTE) values (77, 'L1'); commit;");
    ProgramCopy prog("batchrun");
    ProcessResult r = prog.RunMerged({"-d", DB(), "-p", testsupport::FbPassword(), "-w", "-e", "L1|20240301"});
    EXPECT_EQ(r.ExitCode, 1) << r.Output;
    EXPECT_EQ(r.Output.find("no está disponible"), std::string::npos) << r.Output;
    // Built from the same parts as the instance name: program, database alias and batch code.
    std::string logName = prog.dir.File(prog.name + "_" + DatabaseAlias(DB(), true) + "_L1.log");
    auto log = Lines(ReadFile(logName));
    EXPECT_GE(LineOf(log, "***** Starting " + prog.name + " version 1.0.21997.0 *****"), 0);
    EXPECT_GE(LineOf(log, "Arrancando DBExecLoteThread para bd " + DB() + " y lote L1: ..."), 0);
    EXPECT_GE(LineOf(log, "(error  , 65001): ...EXCEPTION: "), 0);
    auto rows = Query(DB(), "select RESULTADO, DESCRIPCION from QV_RESULTADO where ID = 77");
    ASSERT_EQ(rows.size(), 1u);
    // The failed run must close the row that was already open, with the database error as its
    // description.
    EXPECT_EQ(rows[0][0], "ERROR");
    EXPECT_EQ(rows[0][1].rfind("IB(", 0), 0u) << rows[0][1];
}

// The instance name is held by another process, so the refusal has to work between processes. The
// database does not exist on purpose: a refused run ends with 1, while a run that gets past the
// guard ends with 2, so the exit codes tell the two apart.
TEST(Program, SecondSchedulerRefusedUntilTheFirstIsKilled) {
    ProgramCopy prog("guard");
    ChildProcess holder({ToolPath("app_instance"), "hold", prog.name});
    // Without this wait the program could start before the helper holds the name, and would not be
    // refused.
    ASSERT_TRUE(holder.WaitForLine("held", 5000));
    std::string missing = testsupport::TestDatabaseName(testsupport::FbDatabaseDir() + "/no_existe.fdb");
    ProcessResult refused = prog.RunMerged({"-d", missing, "-i"});
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_NE(refused.Output.find("Ya está corriendo el programa " + prog.name + " (instancia " + prog.name +
                                  "). NO CONTINUAMOS. (" + prog.path + " -d " + missing + " -i)"),
              std::string::npos)
        << refused.Output;
    // SIGKILL cannot be caught, so the holder releases nothing itself. The next run succeeds only
    // if the claim ends with the process.
    holder.Kill(SIGKILL);
    // Waits until the holder is really gone, so the next start does not race with its end.
    holder.Wait();
    auto t0 = std::chrono::steady_clock::now();
    ProcessResult next = prog.RunMerged({"-d", missing, "-i"});
    EXPECT_EQ(next.ExitCode, 2) << next.Output;  // it ran, and reached no database
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 30.0);
    EXPECT_NE(ReadFile(prog.Log()).find("ha terminado con una excepción"), std::string::npos);
}

// The names are bound by another user before the program starts. The scheduler has to claim its
// own instance all the same, and must not take the batch for running when it checks the batch's
// instance.
TEST(Program, AnotherUsersSquatterBlocksNeitherSchedulerNorBatch) {
    ResetDB(DB());
    DueBatch(DB(), "LSQUAT");
    ProgramCopy prog("squat");
    // The user nobody binds the markers' names first, as abstract sockets.
    const std::string script =
        "import socket,sys\n"
        "ss=[]\n"
        "for n in sys.argv[1:]:\n"
        "    s=socket.socket(socket.AF_UNIX); s.bind('\\0'+n); s.listen(5); ss.append(s)\n"
        "print('bound', flush=True)\n"
        "sys.stdin.read()\n";
    // One socket takes the scheduler's instance name and the other the name of batch LSQUAT.
    // Abstract names leave no file behind, and the script keeps them bound while its standard
    // input stays open. Changing the user needs the matching privilege.
    ChildProcess squatter({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                           "/usr/bin/python3", "-c", script, "tuniqueinstance_" + prog.name,
                           "tuniqueinstance_" + prog.name + "_" + DatabaseAlias(DB(), true) + "_LSQUAT"});
    ASSERT_TRUE(squatter.WaitForLine("bound", 5000));
    TempDir out("orvrec");
    const std::string recorded = out.File("recorded.txt");
    ProcessResult r =
        prog.RunMerged({"-d", DB(), "-p", testsupport::FbPassword(), "-v", "-i", "-x", ToolPath("app_recorder")},
                       {"ORVEL_RECORDER_FILE=" + recorded});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(r.Output.find("Ya está corriendo"), std::string::npos) << r.Output;
    // The batch process runs apart from the scheduler and may still be starting when the scheduler
    // has ended, so its record is polled for up to 10 seconds.
    ASSERT_TRUE(apptest::WaitUntil([&] { return Recorded(recorded).size() == 1; }, 10000)) << ReadFile(prog.Log());
    EXPECT_EQ(ReadFile(prog.Log()).find("sigue funcionando"), std::string::npos);
}

// Follows one due batch through a whole scheduler run: the process it starts, the rows it leaves
// in the database and the order of the trace lines.
TEST(Program, SchedulerStartsTheBatchProcess) {
    ResetDB(DB());
    DueBatch(DB(), "LOTE1");
    ProgramCopy prog("sched");
    TempDir out("orvrec");
    const std::string recorded = out.File("recorded.txt");
    const std::string password = testsupport::FbPassword();
    ProcessResult r = prog.RunMerged({"-d", DB(), "-p", password, "-v", "-i", "-x", ToolPath("app_recorder")},
                                     {"ORVEL_RECORDER_FILE=" + recorded});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    ASSERT_TRUE(apptest::WaitUntil([&] { return Recorded(recorded).size() == 1; }, 10000));
    auto block = Recorded(recorded)[0];
    // Compared as a whole, so an extra or missing argument fails. The -x program comes first and
    // receives the real program path as its first argument. The password travels in the
    // environment and not in the arguments, and the child has no open descriptors beyond 0, 1 and
    // 2.
    EXPECT_EQ(block, (std::vector<std::string>{"cwd=" + prog.dir.Path(), "password_env=" + password, "ftp_env=unset",
                                               "fds=0,1,2", "arg=" + ToolPath("app_recorder"), "arg=" + prog.path,
                                               "arg=-e", "arg=LOTE1|20240301", "arg=-d", "arg=" + DB(), "arg=-u",
                                               "arg=SYSDBA", "arg=-s", "arg=50000000", "arg=-v", "arg=-i"}));
    // The scheduler opens the result row and leaves the result empty. The recorder that runs in
    // place of the batch does not complete it.
    EXPECT_EQ(Query(DB(), "select COD_LOTE, RESULTADO from QV_RESULTADO"),
              (std::vector<std::vector<std::string>>{{"LOTE1", "<null>"}}));
    EXPECT_EQ(QueryOne(DB(), "select FECHA_EJEC_REPETIR from QV_LOTE where CODIGO = 'LOTE1'"), "<null>");

    // The trace: start lines, the database's lines, the end line, in order; the
    // password masked.
    std::string text = ReadFile(prog.Log());
    // On the command line -v follows the password, so an unmasked password would appear with a
    // space after it.
    EXPECT_EQ(text.find(password + " "), std::string::npos);
    auto log = Lines(text);
    int a = LineOf(log, "(warning, 65001): ***** Starting " + prog.name + " version 1.0.21997.0 *****");
    int b = LineOf(log, "(warning, 65001):   Línea de comando:" + prog.path + " -d " + DB() + " -p ***** -v -i -x " +
                            ToolPath("app_recorder"));
    int c = LineOf(log, "(warning, 65001):   Instancia:" + prog.name);
    int d = LineOf(log, "(info   , 65001): Buscar lotes a ejecutar en la bd " + DB() + "...");
    int e = LineOf(log, "(info   , 65001): Lote LOTE1, instancia " + prog.name + "_" + DatabaseAlias(DB(), true) +
                            "_LOTE1: comprobar que no se está ejecutando...");
    // The trace writes the date as day/month/year, while the argument for the batch process has it
    // as 20240301.
    int f = LineOf(log, "(info   , 65001): ...ejecutar el lote LOTE1(01/03/2024)...");
    int g = LineOf(log, "(info   , 65001): ...lotes de la bd " + DB() + " ejecutados.");
    int h = LineOf(log, "(warning, 65001): ***** " + prog.name + " terminado *****");
    EXPECT_EQ(a, 1) << text;  // after the new file's first line
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    // The checks above put c at 3, so each later index in this chain must be greater than that. A
    // missing line, which gives -1, would break it.
    EXPECT_LT(c, d);
    EXPECT_LT(d, e);
    EXPECT_LT(e, f);
    EXPECT_LT(f, g);
    EXPECT_LT(g, h);
    EXPECT_EQ(h, static_cast<int>(log.size()) - 1);
}

// The text given with -n contains a password in its third field. The scheduler hands it on in a
// variable and drops -n, so neither the arguments of the batch process nor the trace show it.
TEST(Program, FtpTextReachesTheBatchProcessThroughItsEnvironment) {
    ResetDB(DB());
    DueBatch(DB(), "LFTP");
    ProgramCopy prog("ftp");
    TempDir out("orvrec");
    const std::string recorded = out.File("recorded.txt");
    ProcessResult r = prog.RunMerged({"-d", DB(), "-p", testsupport::FbPassword(), "-i", "-n",
                                      "ftp.local/docs;envios;clave-ftp;s", "-x", ToolPath("app_recorder")},
                                     {"ORVEL_RECORDER_FILE=" + recorded});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    ASSERT_TRUE(apptest::WaitUntil([&] { return Recorded(recorded).size() == 1; }, 10000));
    auto block = Recorded(recorded)[0];
    EXPECT_NE(std::find(block.begin(), block.end(), "ftp_env=ftp.local/docs;envios;clave-ftp;s"), block.end());
    EXPECT_EQ(std::find(block.begin(), block.end(), "arg=-n"), block.end());
    // Only in the environment: no argument carries it.
    for (const auto& line : block)
        if (line.rfind("ftp_env=", 0) != 0) { EXPECT_EQ(line.find("clave-ftp"), std::string::npos) << line; }
    EXPECT_EQ(ReadFile(prog.Log()).find("clave-ftp"), std::string::npos);
}

// Code 2 is for a run in which no database turn ended well, and one good turn is enough for 0. The
// missing database is listed twice in the first run, so two failed turns still give 2.
TEST(Program, ExitCodeTwoWhenNoDatabaseTurnEndsWell) {
    ProgramCopy prog("exit2");
    const std::string missing = testsupport::TestDatabaseName(testsupport::FbDatabaseDir() + "/no_existe.fdb");
    ProcessResult none = prog.RunMerged({"-d", missing + ";" + missing, "-p", testsupport::FbPassword(), "-i"});
    EXPECT_EQ(none.ExitCode, 2) << none.Output;
    // Failing turns do not cut the run short: it still reaches its closing line.
    EXPECT_NE(ReadFile(prog.Log()).find("***** " + prog.name + " terminado *****"), std::string::npos);
    ResetDB(DB());
    ProcessResult one = prog.RunMerged({"-d", missing + ";" + DB(), "-p", testsupport::FbPassword(), "-i"});
    EXPECT_EQ(one.ExitCode, 0) << one.Output;
}

TEST(Program, TraceLinkIsRefusedAndTheTraceGoesToStandardError) {
    ProgramCopy prog("tlink");
    TempDir other("orvvictim");
    const std::string victim = other.File("victim.txt");
    WriteStringToFile(victim, "no tocar\n");
    const std::string missing = testsupport::TestDatabaseName(testsupport::FbDatabaseDir() + "/no_existe.fdb");
    // The first target exists and would be changed if the link were followed. The second does not
    // exist and would be created. Both must stay as they were.
    for (const std::string& target : {victim, other.File("nuevo.txt")}) {
        ::unlink(prog.Log().c_str());
        ASSERT_EQ(::symlink(target.c_str(), prog.Log().c_str()), 0);
        // This run leaves standard error out of its output, so the empty text checked below proves
        // that the redirected trace does not mix with standard output.
        ProcessResult r = prog.Run({"-d", missing, "-p", testsupport::FbPassword(), "-i"});  // standard output only
        ProcessResult merged = prog.RunMerged({"-d", missing, "-p", testsupport::FbPassword(), "-i"});
        // The code comes from the missing database and not from the trace: unlike a folder in its
        // place, a link does not end the run.
        EXPECT_EQ(merged.ExitCode, 2) << merged.Output;
        EXPECT_EQ(ReadFile(victim), "no tocar\n");
        EXPECT_FALSE(FileExists(other.File("nuevo.txt")));
        const std::string why = "No se puede escribir el fichero de traza " + prog.Log() +
                                ": es un enlace simbólico, que no se sigue; la traza sigue en la salida de error.";
        auto lines = Lines(merged.Output);
        // The notice must appear once, although many trace lines follow it on standard error.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l == why; }), 1)
            << merged.Output;
        EXPECT_NE(merged.Output.find("***** " + prog.name + " terminado *****"), std::string::npos);
        EXPECT_EQ(r.Output, "");
    }
}

// The code has 300 letters, more than the 255 bytes that common Linux file systems allow in a file
// name, so the trace file exists only because its name is shortened. The batch itself fails here,
// hence code 1.
TEST(Program, LongBatchCodeStillHasItsTraceFile) {
    ProgramCopy prog("longcode");
    const std::string code(300, 'L');
    ProcessResult r = prog.RunMerged({"-d", DB(), "-e", code + "|20240301"});
    EXPECT_EQ(r.ExitCode, 1);
    const std::string logName =
        prog.dir.File(TraceFileNameFor(prog.name + "_" + DatabaseAlias(DB(), true) + "_" + code));
    ASSERT_TRUE(FileExists(logName)) << r.Output;
    EXPECT_NE(ReadFile(logName).find("***** Starting "), std::string::npos);
    // When the trace file cannot be used, trace lines go to standard error, which is merged into
    // this output. Finding none there means that the file took them.
    EXPECT_EQ(r.Output.find("(error  , 65001)"), std::string::npos) << "no trace line on standard error";
}

// The row in TEST_LOTES_FALLO makes the turn of the first database fail. The second must still be
// visited and its batch started, and its good turn gives the run code 0.
TEST(Program, FailingDatabaseDoesNotStopTheNextOne) {
    static std::string second =
        testsupport::CreateFixtureDatabase("app_prog2", {"dbservices_base.sql", "app_scheduler.sql"});
    ResetDB(DB());
    ResetDB(second);
    DueBatch(DB(), "LFALLA");
    RunIsql(DB(), "insert into TEST_LOTES_FALLO values ('x'); commit;");
    DueBatch(second, "LOTE2");
    ProgramCopy prog("twodb");
    TempDir out("orvrec");
    const std::string recorded = out.File("recorded.txt");
    ProcessResult r = prog.RunMerged(
        {"-d", DB() + ";" + second, "-p", testsupport::FbPassword(), "-i", "-x", ToolPath("app_recorder")},
        {"ORVEL_RECORDER_FILE=" + recorded});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    // Exactly one block means that LFALLA was not started. The argument checked below shows that
    // the block belongs to LOTE2.
    ASSERT_TRUE(apptest::WaitUntil([&] { return Recorded(recorded).size() == 1; }, 10000));
    auto block = Recorded(recorded)[0];
    EXPECT_NE(std::find(block.begin(), block.end(), "arg=LOTE2|20240301"), block.end());
    // Read over a separate connection, so the message was committed although the turn failed.
    EXPECT_EQ(QueryOne(DB(), "select MENSAJE from Z_LOG_CAPTURA"), "Error grave");
    std::string text = ReadFile(prog.Log());
    EXPECT_NE(text.find("...TOrvelServicesLote.Execute para bd " + DB() + " ha terminado con una excepción: "),
              std::string::npos);
    EXPECT_NE(text.find("***** " + prog.name + " terminado *****"), std::string::npos);
}

// A batch that cannot be started does not spoil the turn of its database, so the code is 0. The
// failure goes into the result row instead, with the name of the program that could not be run.
TEST(Program, BatchProcessThatCannotStart) {
    ResetDB(DB());
    DueBatch(DB(), "LNOSTART");
    ProgramCopy prog("nostart");
    ProcessResult r =
        prog.RunMerged({"-d", DB(), "-p", testsupport::FbPassword(), "-i", "-x", prog.dir.File("no_such_wrapper")});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(Query(DB(), "select RESULTADO, DESCRIPCION from QV_RESULTADO where COD_LOTE = 'LNOSTART'"),
              (std::vector<std::vector<std::string>>{
                  {"ERROR", "Error al arrancar el proceso (" + prog.dir.File("no_such_wrapper") + ")."}}));
    // The repeat date stays in place after a failed start. After a good one it is empty, as
    // SchedulerStartsTheBatchProcess checks.
    EXPECT_EQ(QueryOne(DB(), "select FECHA_EJEC_REPETIR from QV_LOTE where CODIGO = 'LNOSTART'"), "05/03/2024");
}

TEST(Program, LockedDatabaseIsSkipped) {
    ResetDB(DB());
    DueBatch(DB(), "LLOCK");
    testsupport::TCompanionStandIn standIn;
    // The program reads this reply as a database being rebuilt.
    standIn.SetReply("MTO;");
    ProgramCopy prog("lock");
    TempDir out("orvrec");
    const std::string recorded = out.File("recorded.txt");
    ProcessResult r = prog.RunMerged({"-d", DB(), "-p", testsupport::FbPassword(), "-x", ToolPath("app_recorder")},
                                     {"ORVEL_RECORDER_FILE=" + recorded, "ORVEL_COMPANION_PORT=" + standIn.PortText()});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(standIn.Requests().size(), 1u);
    // The skip must come before any work: no result row, no row in Z_LATIDO and no batch process.
    // It still counts as a turn that ended well, hence code 0.
    EXPECT_EQ(QueryOne(DB(), "select count(*) from QV_RESULTADO"), "0");
    EXPECT_EQ(QueryOne(DB(), "select count(*) from Z_LATIDO"), "0");
    EXPECT_FALSE(FileExists(recorded));
    EXPECT_NE(ReadFile(prog.Log()).find("La base de datos " + DB() + " está en proceso de reconstrucción"),
              std::string::npos);
}

// The batch thread ignores the request to stop, so the process has to end without it. The
// variables shorten a minute to 500 ms and a second to 100 ms, so the one minute given with -r
// passes in half a second.
TEST(Program, BatchThreadThatNeverStopsDoesNotHoldTheProcess) {
    ResetDB(DB());
    RunIsql(DB(), "insert into QV_RESULTADO (COD_LOTE) values ('LNEVER'); commit;");
    ProgramCopy prog("stub", ToolPath("app_batchstub"));
    auto t0 = std::chrono::steady_clock::now();
    ProcessResult r =
        prog.RunMerged({"-d", DB(), "-e", "LNEVER|20240301", "-r", "1", "-p", testsupport::FbPassword()},
                       {"ORVEL_TEST_THREAD=never", "ORVEL_TEST_MINUTE_MS=500", "ORVEL_TEST_SECOND_MS=100"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.ExitCode, 1) << r.Output;
    EXPECT_LT(seconds, 15.0);
    std::string log = ReadFile(prog.dir.File(prog.name + "_" + DatabaseAlias(DB(), true) + "_LNEVER.log"));
    EXPECT_NE(log.find("...forzar parada de la hebra que ejecuta el lote LNEVER..."), std::string::npos) << log;
    // The thread object has to be left unfreed: a destructor that waits for its thread, like that
    // of TTestLoteThread, would hang here.
    EXPECT_NE(log.find("...NO se puede parar, no se libera la hebra."), std::string::npos) << log;
    EXPECT_NE(log.find("***** " + prog.name + " terminado *****"), std::string::npos) << log;
    // Read through isql: this test process keeps no client library of its own.
    EXPECT_NE(RunIsql(DB(), "select 'R=' || RESULTADO from QV_RESULTADO where COD_LOTE = 'LNEVER';").find("R=ERROR"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Unreachable servers: the connect time limit, the run's memory of failed
// servers, and SIGTERM while a connection is being made.

double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs argv inside a network namespace of its own whose loopback drops every
// packet to the Firebird port: a server that answers nothing.
std::vector<std::string> BehindDropRule(const std::vector<std::string>& argv) {
    // The last word, sh, becomes $0 of the script. The appended program and its arguments
    // therefore start at $1 and are what "$@" expands to.
    std::vector<std::string> wrapped = {
        "/usr/bin/unshare",
        "-rn",
        "/bin/sh",
        "-c",
        "/usr/sbin/ip link set lo up && /usr/sbin/nft add table inet orvtest && "
        "/usr/sbin/nft add chain inet orvtest inp '{ type filter hook input priority 0; }' && "
        "/usr/sbin/nft add rule inet orvtest inp tcp dport 3050 drop && exec \"$@\"",
        "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// Two databases share a server that accepts connections and sends nothing, and a third one works.
// The first turn uses up the 2 second limit, the second fails at once from the remembered failure,
// and the third runs normally.
TEST(ProgramUnreachable, ServerThatNeverAnswersCostsTheLimitOncePerRun) {
    ResetDB(DB());
    testsupport::TSilentListener silent;
    ProgramCopy prog("silent");
    auto t0 = std::chrono::steady_clock::now();
    ProcessResult r = prog.RunMerged(
        {"-d", silent.DatabaseName("/datos/a.fdb") + ";" + silent.DatabaseName("/datos/b.fdb") + ";" + DB(), "-p",
         testsupport::FbPassword(), "-i"},
        {std::string(ConnectTimeoutEnvVar) + "=2"});
    const double seconds = SecondsSince(t0);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;  // the third database's turn ended well
    EXPECT_LT(seconds, 2 + 4.0);
    const std::string log = ReadFile(prog.Log());
    // This line is the proof that b.fdb was not tried: it names the earlier network failure of the
    // server instead of a new timeout.
    EXPECT_NE(
        log.find("...TOrvelServicesLote.Execute para bd " + silent.DatabaseName("/datos/b.fdb") +
                 " ha terminado con una excepción: El servidor 127.0.0.1 (puerto " + std::to_string(silent.Port()) +
                 ") ha fallado en la red en esta ejecución; no se intenta de nuevo"),
        std::string::npos)
        << log;
    // The first database accounts for up to two connections, the TCP check and the attach. A
    // further one would mean that the server was tried again for b.fdb.
    EXPECT_LE(silent.Accepted(), 2);
    EXPECT_EQ(QueryOne(DB(), "select count(*) from Z_LATIDO"), "1");
}

TEST(ProgramUnreachable, SigtermWhileAnAttachHangsEndsTheRunWithinASecond) {
    testsupport::TSilentListener silent;
    ProgramCopy prog("sigterm");
    // The limit of 60 seconds lies far beyond the times allowed below, so a quick end can only
    // come from the signal.
    ChildProcess child(
        {prog.path, "-d", silent.DatabaseName("/datos/a.fdb") + ";" + DB(), "-p", testsupport::FbPassword(), "-i"},
        {std::string(ConnectTimeoutEnvVar) + "=60"});
    // The TCP check is done and an attach waits for its answer.
    ASSERT_TRUE(apptest::WaitUntil([&] { return silent.Accepted() >= 2; }, 10000));
    auto t0 = std::chrono::steady_clock::now();
    child.Kill(SIGTERM);
    const int code = child.Wait();
    EXPECT_LT(SecondsSince(t0), 2.5);
    // The interrupted turn did not end well and no other turn followed, so the run gives code 2.
    EXPECT_EQ(code, 2);
    auto log = Lines(ReadFile(prog.Log()));
    ASSERT_FALSE(log.empty());
    EXPECT_GE(LineOf(log, "(warning, 65001): Señal SIGTERM recibida: la ejecución termina tras el paso en curso."), 0);
    // The closing line must be the last one, which shows that the signal leads to an orderly end
    // and does not kill the process.
    EXPECT_NE(log.back().find("(warning, 65001): ***** " + prog.name + " terminado *****"), std::string::npos)
        << log.back();
    EXPECT_EQ(LineOf(log, "Buscar lotes a ejecutar en la bd " + DB()), -1) << "the next database is not visited";
}

TEST(ProgramUnreachable, ServerBehindADropRuleCostsTheLimitOncePerRun) {
    ProgramCopy prog("drop");
    auto t0 = std::chrono::steady_clock::now();
    // DB() is evaluated in this process, so the database is created over the normal network before
    // the child enters its own. Both turns name the same server, and the second must be refused
    // from memory.
    ChildProcess child(BehindDropRule({prog.path, "-d", DB() + ";" + DB(), "-p", testsupport::FbPassword(), "-i"}),
                       {std::string(ConnectTimeoutEnvVar) + "=2"});
    // The output is read to its end before waiting for the exit, so the child cannot block on a
    // full pipe.
    std::string output, line;
    while (child.ReadLine(line, 20000)) output += line + "\n";
    EXPECT_EQ(child.Wait(), 2) << output;
    EXPECT_LT(SecondsSince(t0), 2 + 4.0);
    const std::string log = ReadFile(prog.Log());
    // Here the TCP connection itself gets no answer, unlike the silent listener, which accepts it.
    // The message therefore names the server, the port and the limit.
    EXPECT_NE(
        log.find("ha terminado con una excepción: No se puede conectar con el servidor localhost (puerto 3050): no "
                 "contesta en 2 segundos."),
        std::string::npos)
        << log << output;
    EXPECT_NE(log.find("ha fallado en la red en esta ejecución; no se intenta de nuevo"), std::string::npos) << log;
    EXPECT_NE(log.find("***** " + prog.name + " terminado *****"), std::string::npos);
}

TEST(ProgramUnreachable, SigtermWhileBehindADropRuleEndsTheRunWithinASecond) {
    ProgramCopy prog("dropterm");
    // The -w switch raises the trace level so that the line announcing the connection is written,
    // and the test waits for that line before it sends the signal.
    ChildProcess child(BehindDropRule({prog.path, "-d", DB(), "-p", testsupport::FbPassword(), "-i", "-w"}),
                       {std::string(ConnectTimeoutEnvVar) + "=60"});
    ASSERT_TRUE(apptest::WaitUntil(
        [&] { return ReadFile(prog.Log()).find("Conectando base de datos " + DB()) != std::string::npos; }, 10000));
    auto t0 = std::chrono::steady_clock::now();
    child.Kill(SIGTERM);
    EXPECT_EQ(child.Wait(), 2);
    EXPECT_LT(SecondsSince(t0), 2.0);
    const std::string log = ReadFile(prog.Log());
    // The wait for the connection itself is broken off, so the error names the signal and not the
    // time limit, which is still almost a minute away.
    EXPECT_NE(log.find("interrumpida por la señal SIGTERM."), std::string::npos) << log;
    EXPECT_NE(log.find("***** " + prog.name + " terminado *****"), std::string::npos) << log;
}

}  // namespace
