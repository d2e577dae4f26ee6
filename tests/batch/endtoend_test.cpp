// From outside: the real scheduler starts the real batch process, which runs
// a batch of three tasks and writes its groups to the delivery folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "foundation/orvutilsbase.h"
#include "tests/app/apptestutil.h"
#include "tests/batch/batchtestutil.h"

namespace {

using namespace batchtest;
using testsupport::RunIsql;

// The scheduler is run once as a program and starts the batch as a separate process, so the test
// can follow it only through the database, the log file and the delivery folder. The setup, the
// two waits and the checks have to stay in this order.
TEST(EndToEnd, SchedulerStartsTheBatchProcessWhichRunsThreeTasks) {
    const std::string db = DB();
    ResetBatchTables(db);
    // A server user: as Firebird names it, in upper case.
    const std::string user = UpperCase(testsupport::RunName("E2E"));
    // The password differs per run and is distinctive enough to be searched for in the log at the
    // end of the test.
    const std::string userPassword = "Pw" + testsupport::RunToken() + "Zq";
    // The grants cover what the document lookup needs but leave out T_SOLO_ROL, the table that
    // task 3 selects from. Granting it would remove the error this test expects.
    RunIsql(db, "create or alter user " + user + " password '" + userPassword +
                    "'; commit; grant select on CLIENTE to " + user + "; grant select on QV_DOC to " + user +
                    "; grant select on RDB$DATABASE to " + user + "; commit;");
    // The user is the server's, not the test database's: it goes with the test.
    struct DropUser {
        std::string db, user;
        ~DropUser() {
            testsupport::RunProcess(
                {"isql-fb", "-q", "-user", testsupport::FbUser(), "-password", testsupport::FbPassword(), db},
                "drop user " + user + "; commit;\n");
        }
    } dropUser{db, user};
    // The scheduled row carries 1 March 2024 while FECHA_EJEC_REPETIR holds 5 March; the result
    // rows below must all show 1 March. Task 1 names its file without an extension, which the
    // export format has to supply. Task 2's two lines have different addresses, so they cannot
    // share an e-mail. Task 3 has no recipient and fails while making its document.
    RunIsql(db,
            "delete from TEST_LOTES_EJEC;"
            "insert into TEST_LOTES_EJEC values (1, 'LE2E', 'N', '2024-03-01 00:00:00', null);"
            "insert into QV_LOTE (CODIGO, FECHA_EJEC_REPETIR) values ('LE2E', '2024-03-05 00:00:00');"
            "insert into Z_FORMATO_EXPORT (CODIGO, ES_EXCEL, LINEA_DE_TITULO) values ('SLK', 'S', 'S');"
            // Task 1: the customers as SYLK to one recipient.
            "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, EMAIL_ASUNTO, EMAIL_DE) values ('LE2E', 1, "
            "'Clientes', 'Clientes', 'lotes@example.com');"
            "insert into QV_TAREA_DEST values ('LE2E', 1, 1, 'TO', 'jefe@example.com', null);"
            "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, COD_FORMATO_EXPORT, "
            "NOMBRE_FICHERO) values ('LE2E', 1, 1, 'S', 'select ID, NOMBRE from CLIENTE order by ID', 'SLK', "
            "'clientes');"
            // Task 2: a static list of two lines, each its own e-mail.
            "insert into QV_LISTA_DEST (CODIGO, NOMBRE, ESTATICA) values ('AVISOS', 'Avisos', 'S');"
            "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (1, 'AVISOS', 'AV', 'a@x');"
            "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (2, 'AVISOS', 'AV', 'b@x');"
            "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, TIPO_TAREA, EMAIL_ASUNTO) values "
            "('LE2E', 2, 'Avisos', 'AVISOS', 'AV', 'Aviso');"
            "insert into QV_TAREA_DEST values ('LE2E', 2, 1, 'TO', null, 'EMAIL');"
            // Task 3: its own user, whose document may not read what it asks for.
            "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, EMAIL_ASUNTO, CON_USUARIO, CON_CONTRASENA) values "
            "('LE2E', 3, 'Propio', 'Propio', '" +
                user + "', '" + userPassword +
                "');"
                "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO) values ('LE2E', 3, 1, 'P', "
                "'select ID from T_SOLO_ROL');"
                "commit;");

    testsupport::TempDir progDir("orve2e");
    testsupport::TempDir out("orvenvios");
    const std::string name = testsupport::RunName("orve2e");
    // The program is copied under a name of its own into an empty folder, because the batch log is
    // written beside it and takes its name from it. This is how the test can work out the log's
    // path.
    const std::string prog = apptest::CopyProgram(apptest::ProgramPath(), progDir.Path(), name);
    // The delivery folder is handed over in the environment of the scheduler, from where it
    // reaches the batch process that the scheduler starts.
    auto r = testsupport::RunProcess({prog, "-d", db, "-p", testsupport::FbPassword(), "-w", "-i"}, "", true,
                                     {"ORVEL_DELIVERY_DIR=" + out.Path()});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    // The scheduler's exit code says nothing about the batch, which is still running on its own.
    // The results are therefore polled, for up to 60 seconds, until all three tasks have one.
    ASSERT_TRUE(apptest::WaitUntil(
        [&] { return QueryOne(db, "select count(*) from QV_RESULTADO where RESULTADO is not null") == "3"; }, 60000));
    const std::string batchLog = progDir.File(name + "_" + DatabaseAlias(db, true) + "_LE2E.log");
    // The last result can be in the table before the process has finished its trace, so the
    // closing line is awaited too. Without this the log could be read half written.
    ASSERT_TRUE(apptest::WaitUntil(
        [&] { return apptest::ReadFile(batchLog).find("terminado *****") != std::string::npos; }, 30000));

    // The scheduler's row (the lowest id) taken over by task 1, a row per later task.
    auto rows = Query(db, "select NRO_LIN_TAREA, RESULTADO, FECHA_EJEC from QV_RESULTADO order by ID");
    EXPECT_EQ(rows, (Rows{{"1", "OK", "01/03/2024"}, {"2", "OK", "01/03/2024"}, {"3", "OK", "01/03/2024"}}));
    EXPECT_EQ(QueryOne(db, "select FECHA_ULTIMA_EJECUCION from QV_LOTE"), "01/03/2024");
    // The join ties both lines to the result row of task 2, not just to any row of the run.
    EXPECT_EQ(Query(db,
                    "select l.ID from QV_LISTA_DEST_LIN l join QV_RESULTADO r on r.ID = l.ID_RESULTADO and "
                    "r.NRO_LIN_TAREA = 2 where l.FECHA_ENVIADO is not null and l.TRG_OFF = 'S' order by l.ID"),
              (Rows{{"1"}, {"2"}}));
    // One sent event comes from task 1 and two from task 2. Task 3 adds the ignored error, and its
    // result is nevertheless OK because the task does not stop on errors.
    EXPECT_EQ(Query(db, "select MENSAJE from Z_LOG_CAPTURA order by ID"),
              (Rows{{"Enviado"}, {"Enviado"}, {"Enviado"}, {"Error ignorado"}}));
    // The description has to name the refused table, which shows that the document ran as the
    // task's own user and failed for lack of rights.
    EXPECT_NE(QueryOne(db, "select DESCRIPCION from QV_RESULTADO where NRO_LIN_TAREA = 3").find("T_SOLO_ROL"),
              std::string::npos);

    // The delivery folder: one numbered sub-folder per group, only for its owner.
    std::vector<std::string> groups;
    // A directory iterator gives its entries in no particular order, hence the sort before
    // comparing. There is no folder 0004, since task 3 had nothing to deliver.
    for (const auto& e : std::filesystem::directory_iterator(out.Path())) groups.push_back(e.path().filename());
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<std::string>{"0001", "0002", "0003"}));
    struct stat st {};
    ASSERT_EQ(::stat(out.File("0001").c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also holds and leaves the permissions: 0700,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string envio = apptest::ReadFile(out.File("0001/envio.txt"));
    EXPECT_NE(envio.find("To: jefe@example.com\n"), std::string::npos) << envio;
    // The task's name clientes has become clientes.slk, with the extension taken from the export
    // format.
    EXPECT_NE(envio.find("Adjunto 1: clientes.slk -> clientes.slk\n"), std::string::npos) << envio;
    // rfind with position 0 can match only at the start, so this requires the file to begin with
    // the SYLK header.
    EXPECT_EQ(apptest::ReadFile(out.File("0001/clientes.slk")).rfind("ID;PWXL;N;E\r\n", 0), 0u);
    // Folder 0001 belongs to task 1, so the list's lines fill 0002 and 0003 in ID order and b@x
    // comes last.
    EXPECT_NE(apptest::ReadFile(out.File("0003/envio.txt")).find("To: b@x\n"), std::string::npos);

    // No password in the batch process's trace.
    const std::string log = apptest::ReadFile(batchLog);
    // Finding this line first proves that the log was read and has content; on an empty text the
    // two password checks below would pass without meaning anything.
    EXPECT_NE(log.find("Arrancando DBExecLoteThread"), std::string::npos);
    EXPECT_EQ(log.find(testsupport::FbPassword()), std::string::npos);
    EXPECT_EQ(log.find(userPassword), std::string::npos);
}

}  // namespace
