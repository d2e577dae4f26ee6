// The option parser, the run parameters and the usage text.
#include <gtest/gtest.h>

#include <sstream>

#include "app/custapp.h"
#include "foundation/orvutilsbase.h"
#include "app/uniqueinstanceraw.h"
#include "app/unitorvelservicesapp.h"
#include "tests/support/testsupport.h"

namespace {

// Parses claim the instance name of the program they name: one of this test
// process's own, so that neither a real run of the program nor a test running
// beside this one is refused because of them.
const std::string kName = testsupport::RunName("orvparam");
const std::string kExe = "/opt/orvel/" + kName;
// Used by UsageText, whose expected lines contain this program name literally. That test prints
// the usage without parsing, so the name of a real run is not claimed.
const std::string kRealExe = "/opt/orvel/orvelservicespdf";

// Keeps the parameter object beside the outcome of its parse. A faulty command line leaves goOn
// true and fills error, while -h turns goOn false, so a test that expects values has to check
// error as well.
struct Parsed {
    std::unique_ptr<TOrvelServicesParams> params;
    std::string error;
    bool goOn = true;
};

// Puts the program path in front as argument 0, so the positions in the fault messages count from
// 1 at the first real argument. An exception raised by the parse passes through and the caller
// gets no Parsed back.
Parsed Parse(std::vector<std::string> args) {
    Parsed r;
    r.params = std::make_unique<TOrvelServicesParams>();
    // Set before the parse because the instance name and the folder of the trace file come from
    // this path, and the parse claims the instance name.
    r.params->SetExecutablePath(kExe);
    args.insert(args.begin(), kExe);
    r.goOn = r.params->ParseCommandLine(args, r.error);
    return r;
}

// A colon after a letter means that it takes a value. Here h, i, v and w are plain switches and
// the other letters need an argument.
const char* const kShort = "hivwd:u:l:p:t:s:f:r:e:m:n:x:c:y:j:k:";

// CheckOptions reports the first fault it meets, or an empty text when there is none. The position
// is the index in the argument list with taken values counted too: in -vd a.fdb -q the fault is at
// 3. A long option takes its value after "=" and not from the next word, so --password followed by
// a separate word is a fault.
TEST(OptionParser, CheckOptionsFaults) {
    const std::vector<std::string> longs = {"help", "verbose", "database:", "password:"};
    struct Case {
        std::vector<std::string> args;
        std::string fault;
    } cases[] = {
        {{"-d", "a.fdb", "-v"}, ""},
        {{"-vw"}, ""},
        {{"loose", "-v", "words"}, ""},
        {{"-q"}, "Invalid option at position 1: \"q\""},
        {{"-vq"}, "Invalid option at position 1: \"q\""},
        {{"-"}, "Invalid option at position 1: \"-\""},
        {{"-v", "--nothing"}, "Invalid option at position 2: \"nothing\""},
        {{"--verbose=1"}, "Option at position 1 does not allow an argument: verbose"},
        {{"--database"}, "Option at position 1 needs an argument : database"},
        {{"--password", "SECRET"}, "Option at position 1 needs an argument : password"},
        {{"-d"}, "Option at position 1 needs an argument : d"},
        {{"-d", "-v"}, "Option at position 1 needs an argument : d"},
        {{"-d", ""}, "Option at position 1 needs an argument : d"},
        // A letter that takes a value must stand last in its group.
        {{"-dv", "a.fdb"}, "Option at position 1 needs an argument : d"},
        {{"-vd", "a.fdb", "-q"}, "Invalid option at position 3: \"q\""},
        // The value is taken, so a value that looks like a loose word is skipped.
        {{"-d", "a.fdb", "--database=b.fdb", "-:"}, "Invalid option at position 4: \":\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "prog");
        // The printed arguments identify the failing row, since the rows have no names.
        EXPECT_EQ(TOptionParser(args).CheckOptions(kShort, longs), c.fault) << ::testing::PrintToString(c.args);
    }
}

// For one option the letter form beats the long form wherever they stand, and within one form the
// last occurrence counts. The value here is S2 although --user=L2 comes later.
TEST(OptionParser, LastOccurrenceShortBeforeLong) {
    TOptionParser p({"prog", "--user=L1", "-u", "S1", "-u", "S2", "--user=L2", "-vw", "--verbose"});
    EXPECT_EQ(p.GetOptionValue('u', "user"), "S2");  // the letter form first, its last occurrence
    TOptionParser q({"prog", "--user=L1", "--user=L2"});
    EXPECT_EQ(q.GetOptionValue('u', "user"), "L2");
    EXPECT_TRUE(p.HasOption('v', "verbose"));
    // A group such as -vw passes CheckOptions, yet HasOption finds neither letter in it. The v
    // found above comes from --verbose. TraceLevels depends on the same rule.
    EXPECT_FALSE(p.HasOption('w', "veryverbose"));  // -vw sets nothing
    EXPECT_FALSE(p.HasOption('d', "database"));
    // A missing option reads as an empty text, so HasOption is needed to tell whether it was
    // given.
    EXPECT_EQ(q.GetOptionValue('d', "database"), "");
}

// Reads the object before any parse, so these are the values that remain for options left out of
// the command line.
TEST(Params, Defaults) {
    TOrvelServicesParams p;
    p.SetExecutablePath(kExe);
    EXPECT_EQ(p.InstanceBaseName(), kName);
    EXPECT_EQ(p.InstanceName(), kName);
    EXPECT_EQ(p.LogFileName(), "/opt/orvel/" + kName + ".log");
    // With -1 no database is selected. The first successful parse moves the index to 0, as
    // ValuesAndLists shows.
    EXPECT_EQ(p.DBIndex(), -1);
    EXPECT_EQ(p.UserName(), "SYSDBA");
    EXPECT_EQ(p.MaxFileSize(), 50000000);
    EXPECT_EQ(p.RunTime(), 0);
    EXPECT_EQ(p.SendRetries(), 3);
    EXPECT_EQ(p.RetryInterval(), 5);
    EXPECT_EQ(p.TraceLevel(), tlWarning);
    // NullDate stands for no date given. It differs from the 0.0 that an empty date after the bar
    // produces in batch mode.
    EXPECT_DOUBLE_EQ(p.FechaExec(), NullDate());
    EXPECT_THROW(
        {
            try {
                p.GetDBName();
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), "TOrvelServicesParams.GetDBName error de índice (-1).");
                // Raised again after the text has been checked, because EXPECT_THROW must still
                // see the exception leave the block.
                throw;
            }
        },
        Exception);
    // At the same index -1 the batch list gives an empty text where GetDBName raises.
    EXPECT_EQ(p.GetLotesInclude(), "");
}

TEST(Params, DefaultPasswordIsASetting) {
    ::unsetenv(AdminPasswordEnvVar);
    // The variable is removed first, so a value inherited from the shell that runs the tests
    // cannot replace the built-in default.
    EXPECT_EQ(TOrvelServicesParams().Password(), "pentagram");
    ::setenv(AdminPasswordEnvVar, "desde-el-entorno", 1);
    EXPECT_EQ(TOrvelServicesParams().Password(), "desde-el-entorno");
    // -p given by hand still wins.
    Parsed r = Parse({"-d", "a.fdb", "-p", "amano"});
    // The environment variable is still set at this point, so the check proves that the typed
    // value takes precedence over it.
    EXPECT_EQ(r.params->Password(), "amano");
    ::unsetenv(AdminPasswordEnvVar);
}

// The rows fix which message wins when several apply. Option faults come first: with -s 12x and a
// bare -d, the fault of -d is reported. Next come the number checks, and the consistency checks
// overwrite what those found. A negative size shows two paths: in "-s -5" the second word looks
// like an option, so -s lacks its value, while --size=-5 reaches the number check.
TEST(Params, ErrorMessages) {
    const std::string dMsg =
        "Error en el parametro -d/--database: hay que dar el nombre de por lo menos una base de datos.";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{}, dMsg},
        {{"-d", "a.fdb"}, ""},
        {{"-d", "a.fdb", "-s", "12x"}, "Error en el parametro -s/--size: falta el numero de bytes."},
        {{"-d", "a.fdb", "-s", "-5"}, "Option at position 3 needs an argument : s"},
        {{"-d", "a.fdb", "--size=-5"}, "Error en el parametro -s/--size: falta el numero de bytes."},
        {{"-d", "a.fdb", "-s", "12x", "-d"}, "Option at position 5 needs an argument : d"},
        {{"-d", "a.fdb", "-r", "x"}, "Error en el parametro -r/--runtime: faltan los minutos."},
        {{"-d", "a.fdb", "-r", "99999999999"}, "Error en el parametro -r/--runtime: faltan los minutos."},
        {{"-d", "a.fdb", "-j", "x"}, "Error en el parametro -j,--sendretries: falta el número de reintentos."},
        // 16-bit retries: refused instead of wrapping.
        {{"-d", "a.fdb", "-j", "70000"}, "Error en el parametro -j,--sendretries: falta el número de reintentos."},
        {{"-d", "a.fdb", "-k", "x"},
         "Error en el parametro -k/--retryinterval: faltan los segundos de espera entre reintentos."},
        {{"-d", "a.fdb", "-k", "3000000"},
         "Error en el parametro -k/--retryinterval: faltan los segundos de espera entre reintentos."},
        // The consistency checks replace an earlier finding.
        {{"-s", "12x"}, dMsg},
        {{"-d", "a;b", "-e", "L1"},
         "Error en los parámetros: solo se puede dar el nombre de una base de datos cuando se quiere ejecutar un "
         "lote en concreto."},
        {{"-d", "a;b", "-c", "L1;"},
         "Error en los parámetros: El número de parámetros de -c/-include no coincide con el número de bases de "
         "datos."},
        {{"-d", "a;b", "-y", "L1"},
         "Error en los parámetros: El número de parámetros de -y/-exclude no coincide con el número de bases de "
         "datos."},
        {{"-d", "a;b", "-c", ";L3"}, ""},
        {{"-d", "a.fdb", "-t", "/tmp/x", "--temp=/y"}, ""},
    };
    for (const auto& c : cases) {
        Parsed r = Parse(c.args);
        EXPECT_TRUE(r.goOn);
        EXPECT_EQ(r.error, c.error) << ::testing::PrintToString(c.args);
    }
}

// The lists of -d, -c and -y are split at ";" and read with one common index, so part n of each
// belongs to database n. Commas stay inside a part: "L1,L2;L3" has two parts, "L1,L2" for a and
// "L3" for b.
TEST(Params, ValuesAndLists) {
    Parsed r = Parse({"-d",
                      "a;b",
                      "-c",
                      "L1,L2;L3",
                      "-y",
                      ";X",
                      "-u",
                      "ANA",
                      "-l",
                      "ROL",
                      "--from=f@x.es",
                      "-s",
                      "123",
                      "-r",
                      "7",
                      "-i",
                      "-m",
                      "m@x.es",
                      "-n",
                      "h;u;pw;S",
                      "--prefix=xvfb-run -a",
                      "-j",
                      "0",
                      "-k",
                      "$10"});
    ASSERT_EQ(r.error, "");
    TOrvelServicesParams& p = *r.params;
    EXPECT_EQ(p.DBNameList().Count(), 2);
    EXPECT_EQ(p.DBIndex(), 0);
    EXPECT_EQ(p.DBName(), "a");
    EXPECT_EQ(p.LotesInclude(), "L1,L2");
    // The list ";X" starts with an empty part, so a excludes nothing and b excludes X.
    EXPECT_EQ(p.LotesExclude(), "");
    p.SetDBIndex(1);
    EXPECT_EQ(p.DBName(), "b");
    EXPECT_EQ(p.LotesInclude(), "L3");
    EXPECT_EQ(p.LotesExclude(), "X");
    // One past the last database is accepted by the setter. The getters then differ: the batch
    // list gives an empty text and GetDBName raises.
    p.SetDBIndex(2);
    EXPECT_EQ(p.LotesInclude(), "");
    EXPECT_THROW(p.GetDBName(), Exception);
    EXPECT_EQ(p.UserName(), "ANA");
    EXPECT_EQ(p.RoleName(), "ROL");
    EXPECT_EQ(p.From(), "f@x.es");
    EXPECT_EQ(p.MaxFileSize(), 123);
    EXPECT_EQ(p.RunTime(), 7);
    EXPECT_TRUE(p.IgnoreLock());
    EXPECT_EQ(p.DefaultDest(), "m@x.es");
    EXPECT_EQ(p.DefaultFtp(), "h;u;pw;S");
    EXPECT_EQ(p.CmdLinePrefix(), "xvfb-run -a");
    // Zero is a valid number of retries and is not replaced by the default of 3.
    EXPECT_EQ(p.SendRetries(), 0);
    // A leading "$" marks a hexadecimal number, so $10 is read as 16.
    EXPECT_EQ(p.RetryInterval(), 16);
    EXPECT_EQ(p.InstanceName(), kName);

    // Assign copies the values and the lists by content.
    TOrvelServicesParams copy;
    // Copied while the index is 2. Moving p back to 0 afterwards must leave the copy at 2, and the
    // copy can then move on its own.
    copy.Assign(p);
    p.SetDBIndex(0);
    EXPECT_EQ(copy.DBIndex(), 2);
    copy.SetDBIndex(1);
    EXPECT_EQ(copy.DBName(), "b");
    EXPECT_EQ(copy.LotesExclude(), "X");
    EXPECT_EQ(copy.CmdLinePrefix(), "xvfb-run -a");
    EXPECT_EQ(copy.ExecutablePath(), kExe);
    // Compares addresses: the copy owns a separate list, so a change to one object's databases
    // does not show in the other.
    EXPECT_EQ(&copy.DBNameList() == &p.DBNameList(), false);

    // An empty part counts; nothing after a final ";" does.
    Parsed q = Parse({"-d", "a;b", "-c", ";L3"});
    ASSERT_EQ(q.error, "");
    EXPECT_EQ(q.params->LotesIncludeList().Count(), 2);
    EXPECT_EQ(q.params->LotesInclude(), "");
}

// The two switches combine: -v alone gives info, -w alone gives trace, both give all and neither
// gives warning. The group -vw counts as neither.
TEST(Params, TraceLevels) {
    struct Case {
        std::vector<std::string> extra;
        TTraceLevel level;
    } cases[] = {
        {{}, tlWarning},
        {{"-v"}, tlInfo},
        {{"-w"}, tlTrace},
        {{"-v", "-w"}, tlAll},
        {{"--verbose", "--veryverbose"}, tlAll},
        {{"-vw"}, tlWarning},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-d", "a.fdb"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Parsed r = Parse(args);
        EXPECT_EQ(r.params->TraceLevel(), c.level) << ::testing::PrintToString(c.extra);
    }
}

// The value of -e is split at the bar into code and date. The instance name joins the program
// name, a short form of the database name and the code: qvxventas.fdb gives ventas, and
// srv:/data/otra.fdb gives otra. The trace file takes the instance name.
TEST(Params, BatchModeCodeDateAndInstance) {
    Parsed r = Parse({"-d", "/data/qvxventas.fdb", "-e", "LOT7|20240301"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.params->LoteExec(), "LOT7");
    EXPECT_DOUBLE_EQ(r.params->FechaExec(), EncodeDate(2024, 3, 1));
    EXPECT_EQ(r.params->InstanceName(), kName + "_ventas_LOT7");
    EXPECT_EQ(r.params->LogFileName(), "/opt/orvel/" + kName + "_ventas_LOT7.log");
    // The parse itself claims the name, so it is already held here without a further call.
    EXPECT_TRUE(InstanceHeldByThisProcess(kName + "_ventas_LOT7"));

    Parsed empty = Parse({"-d", "srv:/data/otra.fdb", "--exec=LOT8|"});
    EXPECT_EQ(empty.params->LoteExec(), "LOT8");
    EXPECT_DOUBLE_EQ(empty.params->FechaExec(), 0.0);
    EXPECT_EQ(empty.params->InstanceName(), kName + "_otra_LOT8");

    Parsed none = Parse({"-d", "a.fdb", "-e", "LOT9"});
    EXPECT_DOUBLE_EQ(none.params->FechaExec(), NullDate());

    // An unreadable date is a failure of the parse, raised to the caller.
    TOrvelServicesParams bad;
    std::string error;
    EXPECT_THROW(bad.ParseCommandLine({kExe, "-d", "a.fdb", "-e", "LOT1|2024x301"}, error), Exception);
}

// A refused code leaves the instance name at the plain program name. In the message a control
// character appears as its hexadecimal code, such as \x0A for a line feed, so the text stays on
// one line.
TEST(Params, BatchCodesThatCannotNameAProcessAreRefused) {
    struct Case {
        std::string exec, error;
    } cases[] = {
        {"|20240301", "Error en el parametro -e/--exec: falta el código del lote."},
        {"|", "Error en el parametro -e/--exec: falta el código del lote."},
        {"A/B|20240301", "Error en el parametro -e/--exec: el código de lote A/B no es válido (contiene \"/\")."},
        {"A\nB|20240301",
         "Error en el parametro -e/--exec: el código de lote A\\x0AB no es válido (contiene un carácter de control)."},
        {"A\x01",
         "Error en el parametro -e/--exec: el código de lote A\\x01 no es válido (contiene un carácter de "
         "control)."},
    };
    for (const auto& c : cases) {
        Parsed r = Parse({"-d", "a.fdb", "--exec=" + c.exec});
        EXPECT_EQ(r.error, c.error) << c.exec;
        // Not left in scheduler mode with the scheduler's instance claimed.
        EXPECT_EQ(r.params->InstanceName(), kName) << c.exec;
    }
    // LoteCodeFault gives the reason that the parse puts between brackets, or an empty text for a
    // usable code. The bar is tested here directly, because in the value of -e it would start the
    // date.
    EXPECT_EQ(LoteCodeFault("-x"), "empieza por \"-\"");
    EXPECT_EQ(LoteCodeFault("A|B"), "contiene \"|\"");
    EXPECT_EQ(LoteCodeFault("LOT 7.a_b"), "");
}

// Both codes have 300 equal letters and differ in the one after them, so cutting the name to
// length would give both batches one trace file. The shortened name therefore has to depend on the
// whole code.
TEST(Params, LongBatchCodeGivesAShortenedTraceFileName) {
    const std::string code = std::string(300, 'L');
    Parsed a = Parse({"-d", "/data/qvxventas.fdb", "-e", code + "A|20240301"});
    Parsed b = Parse({"-d", "/data/qvxventas.fdb", "-e", code + "B|20240301"});
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    const std::string fileA = ExtractFileName(a.params->LogFileName()),
                      fileB = ExtractFileName(b.params->LogFileName());
    EXPECT_EQ(fileA.size(), MaxTraceFileName);
    EXPECT_EQ(fileA.substr(0, 40), (kName + "_ventas_" + code).substr(0, 40));
    EXPECT_EQ(fileA.substr(fileA.size() - 4), ".log");
    EXPECT_NE(fileA, fileB);
    // The program tests use this function to find the trace file of a long code, so it must give
    // the same name as the parse.
    EXPECT_EQ(fileA, TraceFileNameFor(kName + "_ventas_" + code + "A"));
    EXPECT_EQ(ExtractFileDir(a.params->LogFileName()), "/opt/orvel");
    EXPECT_EQ(TraceFileNameFor("orvelservicespdf"), "orvelservicespdf.log");
}

TEST(Params, DefaultFtpFromTheEnvironment) {
    ::setenv(DefaultFtpEnvVar, "h;u;secreto;S", 1);
    Parsed fromEnv = Parse({"-d", "a.fdb"});
    Parsed typed = Parse({"-d", "a.fdb", "-n", "otro;u;pw;N"});
    ::unsetenv(DefaultFtpEnvVar);
    Parsed none = Parse({"-d", "a.fdb"});
    // Read after the variable has been removed, so the value was taken over by the end of the
    // parse.
    EXPECT_EQ(fromEnv.params->DefaultFtp(), "h;u;secreto;S");
    EXPECT_EQ(typed.params->DefaultFtp(), "otro;u;pw;N");
    EXPECT_EQ(none.params->DefaultFtp(), "");
}

TEST(Params, HelpAndInvalidOption) {
    ::testing::internal::CaptureStdout();
    Parsed help = Parse({"-d", "a.fdb", "-h"});
    std::string usage = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(help.goOn);
    // With a start position of 0, rfind matches at the beginning of the text or not at all.
    EXPECT_EQ(usage.rfind(kName + " version 1.0.21997.0\nUsage: " + kName + "\n", 0), 0u);
    Parsed bad = Parse({"-h", "-q"});
    // The options are checked before help is handled, so the fault of -q wins although -h stands
    // first, and no usage text is due.
    EXPECT_TRUE(bad.goOn);
    EXPECT_EQ(bad.error, "Invalid option at position 2: \"q\"");
}

TEST(Params, UsageText) {
    TOrvelServicesParams p;
    p.SetExecutablePath(kRealExe);
    ::setenv(AdminPasswordEnvVar, "no-se-muestra", 1);
    std::ostringstream out;
    p.PrintUsage(out);
    ::unsetenv(AdminPasswordEnvVar);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // An assertion that stops the test, because the checks below index lines up to 67.
    ASSERT_EQ(lines.size(), 68u);
    EXPECT_EQ(lines[0], "orvelservicespdf version 1.0.21997.0");
    EXPECT_EQ(lines[1], "Usage: orvelservicespdf");
    EXPECT_EQ(lines[2], "         -d|-database nombre_bd_1[;nombre_bd_2;...]");
    EXPECT_EQ(lines[21], "         [-k|-retryinterval segundos_espera_entre_reintentos]");
    EXPECT_EQ(lines[22], "  por ejemplo: orvelservicespdf -d /ibdata/qvdemo.gdb;/ibdata/qvhist.gdb -v");
    EXPECT_EQ(lines[23], "");
    EXPECT_EQ(lines[28], "    password: *****");
    EXPECT_EQ(lines[29], "    from: root@localhost.localdomain");
    EXPECT_EQ(lines[35], "defecto root@localhost.localdomain. Eso es necesario en caso de que se manda");
    EXPECT_EQ(lines[67], "La 's' al final de la cadena significa 'usar modo pasivo'.");
    // Neither the password from the environment nor the built-in default may show in the help,
    // which prints asterisks in its place.
    EXPECT_EQ(out.str().find("no-se-muestra"), std::string::npos);
    EXPECT_EQ(out.str().find("pentagram"), std::string::npos);
}

// The command line is repeated in error messages and in the trace, so the masking also covers
// forms that the parser refuses, such as -pSECRET and --password with a separate word. In -ip the
// group ends in p, so the next word is masked.
TEST(CommandLine, MaskedForms) {
    struct Case {
        std::vector<std::string> args;
        std::string masked;
    } cases[] = {
        {{"prog", "-d", "a.fdb", "-p", "SECRET", "-v"}, "prog -d a.fdb -p ***** -v"},
        {{"prog", "-ip", "SECRET"}, "prog -ip *****"},
        {{"prog", "-pSECRET", "-v"}, "prog -p***** -v"},
        {{"prog", "--password=SECRET", "-v"}, "prog --password=***** -v"},
        {{"prog", "--password", "SECRET", "-v"}, "prog --password ***** -v"},
        {{"prog", "-d", "a.fdb"}, "prog -d a.fdb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskedCommandLine(c.args), c.masked);
        EXPECT_EQ(MaskedCommandLine(c.args).find("SECRET"), std::string::npos);
    }
    // Arguments are joined with single spaces and without quotes, so "a b" can no longer be told
    // from two arguments.
    EXPECT_EQ(BuildCommandLine({"prog", "a b", "c"}), "prog a b c");
}

}  // namespace
