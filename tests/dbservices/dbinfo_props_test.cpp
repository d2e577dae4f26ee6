// The information properties of TOrvDB that read the catalogue and the
// point-of-sale tables: read once each, traced with their counts, on a closed
// object opened for the read; the grant strategy by the rows of Z_DATABASE;
// the reconnection that carries the attachment's point-of-sale row over.
#include <gtest/gtest.h>

#include "tests/dbservices/metatestutil.h"
#include "dbservices/orvdb.h"

namespace {

using testsupport::FbPassword;

// With open false the object is created but not connected, which the test of closed objects needs.
std::unique_ptr<TOrvDB> Open(const std::string& db, bool open = true) {
    return std::make_unique<TOrvDB>(db, "SYSDBA", "", FbPassword(), "", open, false);
}

// Copies the list into a vector, which the test macros can compare and print as a whole.
std::vector<std::string> Lines(const TStringList& l) {
    std::vector<std::string> r;
    for (int i = 0; i < l.Count(); ++i) r.push_back(l[i]);
    return r;
}

// Compares the lists with what the fixture scripts create and counts the trace lines to show that
// a second request does not go back to the catalogue.
TEST(TOrvDBCatalogue, ListsMatchTheFixtureAndAreReadOnce) {
    metatest::TraceCapture trace(tlInfo);
    auto db = Open(metatest::MetaDb());
    // Held as a reference while the other lists are read and compared afterwards, so reading those
    // must not rebuild or move this one.
    const TStringList& tables = db->TableList();
    EXPECT_EQ(Lines(db->UserTableList()).size(), 16u);
    EXPECT_EQ(Lines(db->UserViewList()), (std::vector<std::string>{"V_CAB_TOTAL"}));
    EXPECT_TRUE(db->SysTableList().IndexOf("RDB$RELATIONS") >= 0);
    // System tables, user tables, system views, user views, in that order.
    std::vector<std::string> expected = Lines(db->SysTableList());
    for (const TStringList* l : {&db->UserTableList(), &db->SysViewList(), &db->UserViewList()})
        for (const std::string& s : Lines(*l)) expected.push_back(s);
    EXPECT_EQ(Lines(tables), expected);
    // A name that is not all capitals stands in the list with its quotes, ready for use in a
    // statement; a search without them would not find it.
    EXPECT_GE(tables.IndexOf("\"Mixta\""), 0);
    const std::string count =
        std::to_string(tables.Count()) + " tablas (incluido las del sistema) en la base de datos.";
    EXPECT_EQ(trace.Count(count), 1u);
    db->TableList();
    db->UserTableList();
    // Still one line after asking twice more, so both calls were answered from what had been read.
    EXPECT_EQ(trace.Count(count), 1u);

    EXPECT_EQ(db->ProcedureList().Count(), 10);
    EXPECT_EQ(Lines(db->TriggerList()), (std::vector<std::string>{"TR_CAB_BI"}));
    // Each entry has the form trigger=table, so the table can be looked up by the trigger's name.
    // Check constraints below use another form, table:constraint.
    EXPECT_EQ(Lines(db->TriggerTables()), (std::vector<std::string>{"TR_CAB_BI=CAB"}));
    EXPECT_EQ(Lines(db->IndexList()), (std::vector<std::string>{"IX_ARTICULO_NOMBRE", "IX_CAB_FECHA"}));
    EXPECT_EQ(db->ConstraintList().Count(), 13);
    EXPECT_EQ(Lines(db->CheckConstraintList()), (std::vector<std::string>{"LIN:CHK_LIN_CANTIDAD"}));
    EXPECT_EQ(Lines(db->DomainList()), (std::vector<std::string>{"D_CODIGO", "D_IMPORTE", "D_POSITIVO"}));
    // Triggers, indices and domains are traced with their names, one per line after the count. The
    // longer lists of procedures and constraints are checked by their count alone.
    for (const char* line : {"10 procedimientos en la base de datos.", "1 triggeres en la base de datos.\r\nTR_CAB_BI",
                             "2 indices en la base de datos.\r\nIX_ARTICULO_NOMBRE\r\nIX_CAB_FECHA",
                             "13 constraints en la base de datos.", "1 check constraints en la base de datos.",
                             "3 domains en la base de datos.\r\nD_CODIGO\r\nD_IMPORTE\r\nD_POSITIVO"})
        EXPECT_EQ(trace.Count(line), 1u) << line;
    db->ProcedureList();
    db->DomainList();
    EXPECT_EQ(trace.Count("procedimientos en la base de datos."), 1u);
    EXPECT_EQ(trace.Count("domains en la base de datos."), 1u);
}

// Each read on a closed object connects, fetches and disconnects again, and this holds for the
// lists and for the point-of-sale flag alike. The state is checked after each one, since a read
// that left the connection open would hide the fault of the next.
TEST(TOrvDBCatalogue, AClosedObjectIsOpenedForTheReadAndClosedAgain) {
    auto db = Open(metatest::MetaDb(), false);
    EXPECT_FALSE(db->IsConnected());
    EXPECT_EQ(db->IndexList().Count(), 2);
    EXPECT_FALSE(db->IsConnected());
    EXPECT_EQ(db->UserViewList().Count(), 1);
    EXPECT_FALSE(db->IsConnected());
    EXPECT_TRUE(db->DBIsTPV());
    EXPECT_FALSE(db->IsConnected());
}

TEST(TOrvDBCatalogue, EmptyAnswers) {
    // An empty list of scripts gives a database without user objects, so that each list has
    // nothing to find.
    std::string bare = testsupport::CreateFixtureDatabase("dbservices_info_bare", {});
    metatest::TraceCapture trace(tlInfo);
    auto db = Open(bare);
    // Lists made at their first read are not read again for an empty answer...
    EXPECT_EQ(db->DomainList().Count(), 0);
    EXPECT_EQ(db->IndexList().Count(), 0);
    db->DomainList();
    db->IndexList();
    EXPECT_EQ(trace.Count("0 domains en la base de datos."), 1u);
    EXPECT_EQ(trace.Count("0 indices en la base de datos."), 1u);
    // ... the others are.
    EXPECT_EQ(db->ProcedureList().Count(), 0);
    EXPECT_EQ(db->TriggerList().Count(), 0);
    db->ProcedureList();
    db->TriggerList();
    // Two requests give two trace lines, because an empty procedure or trigger list is taken as
    // not read yet. The domains and indices above show one line for the same two requests.
    EXPECT_EQ(trace.Count("0 procedimientos en la base de datos."), 2u);
    EXPECT_EQ(trace.Count("0 triggeres en la base de datos."), 2u);
    EXPECT_EQ(db->UserTableList().Count(), 0);
    EXPECT_GT(db->TableList().Count(), 0);  // the system's

    // Without TPV_DATOS_EMPRESA every read of the three properties raises.
    for (int i = 0; i < 2; ++i) {
        // Asked twice, because a failed read must not be kept as an answer: if the first failure
        // were remembered as false, the second call would return quietly.
        try {
            db->DBIsTPV();
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "No se puede averiguar si se trata de una instalación de TPV.");
        }
    }
    try {
        db->DBIsSyncClient();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "No se puede averiguar si se trata de una instalación de cliente de sincronización.");
    }
    try {
        db->DBIsSyncServer();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "No se puede averiguar si se trata de una instalación de servidor de sincronización.");
    }
}

TEST(TOrvDBInfo, PointOfSaleFlagsFromTheFixtureRowReadOnce) {
    auto db = Open(metatest::MetaDb());
    // The later check that no transaction is active proves something only if none was active
    // before the reads.
    ASSERT_FALSE(db->ROTransaction()->InTransaction());
    EXPECT_TRUE(db->DBIsTPV());
    EXPECT_TRUE(db->DBIsSyncClient());
    EXPECT_FALSE(db->DBIsSyncServer());
    EXPECT_FALSE(db->ROTransaction()->InTransaction());
    // A transaction the caller has open stays open.
    auto other = Open(metatest::MetaDb());
    // The flag is read inside the caller's own transaction, which must neither be ended nor
    // replaced by the read.
    other->ROTransaction()->StartTransaction();
    EXPECT_TRUE(other->DBIsSyncClient());
    EXPECT_TRUE(other->ROTransaction()->InTransaction());
    other->ROTransaction()->Commit();
}

TEST(TOrvDBInfo, GrantStrategyByTheRowsOfZDatabase) {
    std::string name = testsupport::CreateFixtureDatabase("dbservices_info_grants", {});
    metatest::Conn c(name);
    c.Exec("create table Z_DATABASE (SC_EJEC_PROC_GRANTS_INMEDIATO char(1), SC_EJEC_PROC_GRANTS_FINAL char(1))");
    // "S" in the first column means immediate and wins over the second, so 'S', 'S' gives
    // gsImmediate. "S" in the second column alone means at the end. No row, 'N' in both and NULL
    // in both give gsNone.
    struct Case {
        const char* Row;
        TGrantStrategy Expected;
    } cases[] = {
        {"", gsNone},          {"'S', 'S'", gsImmediate}, {"'S', 'N'", gsImmediate},
        {"'N', 'S'", gsAtEnd}, {"'N', 'N'", gsNone},      {"null, null", gsNone},
    };
    for (const auto& k : cases) {
        // Emptied for each case so that the strategy depends on one row at most. An empty Row text
        // inserts nothing and stands for the table without rows.
        c.Exec("delete from Z_DATABASE");
        if (*k.Row) c.Exec(std::string("insert into Z_DATABASE values (") + k.Row + ")");
        // A new object for each case, because one that has read its strategy would go on answering
        // with the former row.
        auto db = Open(name);
        EXPECT_EQ(db->GetGrantStrategy(), k.Expected) << k.Row;
        // Without EMPRESA the company texts are empty, and read.
        EXPECT_EQ(db->EmpNombre(), "");
    }
}

// The row belongs to one attachment through its number, and a reconnection gets a new number. The
// values must therefore be copied from the old row to the row that the connect trigger makes for
// the new one.
TEST(TOrvDBInfo, ReconnectCarriesThePointOfSaleRowOver) {
    std::string name =
        testsupport::CreateFixtureDatabase("dbservices_reconnect", {"dbservices_base.sql", "dbservices_metadata.sql"});
    // A second connection, which changes and reads the rows from outside while the tested object
    // reconnects.
    metatest::Conn c(name);
    // As in an installation, every attachment gets its row when it connects.
    c.Exec(
        "create trigger TR_CONEXION_TPV on connect as begin update or insert into TPV_DATOS_CONEXION "
        "(ID_CONEXION, ID_FPAGO, COD_TARIFA) values (current_connection, 55, 'DEF') matching (ID_CONEXION); end");
    // Connecting fires the trigger, so the row of this attachment already exists with 55 and 'DEF'
    // when it is updated below.
    auto db = Open(name);
    const int64_t first = db->ConnectionID();
    c.Exec(
        "update TPV_DATOS_CONEXION set ID_TERMINAL = 7, COD_EMPLEADO = 'E1', USUARIO = 'ana', SIMULACION = 'S', "
        "FECHA_TRABAJO = '2024-05-06', SINC_FECHA = '2024-05-06 10:11:12', COD_CALENDARIO = 'CAL', "
        "ID_FPAGO = null, COD_TARIFA = null where ID_CONEXION = " +
        std::to_string(first));
    db->Reconnect();
    const int64_t second = db->ConnectionID();
    // Must hold before the rest makes sense: with the same number the queries would read the old
    // row and pass without any copying. Hence an assertion that ends the test.
    ASSERT_NE(second, first);
    EXPECT_TRUE(db->IsConnected());
    const std::string where = " from TPV_DATOS_CONEXION where ID_CONEXION = " + std::to_string(second);
    EXPECT_EQ(c.Scalar("select ID_TERMINAL" + where), "7");
    EXPECT_EQ(c.Scalar("select COD_EMPLEADO || '|' || USUARIO || '|' || SIMULACION || '|' || COD_CALENDARIO" + where),
              "E1|ana|S|CAL");
    EXPECT_EQ(c.Scalar("select FECHA_TRABAJO" + where), "06/05/2024");
    EXPECT_EQ(c.Scalar("select SINC_FECHA" + where), "06/05/2024 10:11:12");
    // Values that were null write NULL over what the new row had.
    EXPECT_EQ(c.Scalar("select ID_FPAGO" + where), "<null>");
    EXPECT_EQ(c.Scalar("select COD_TARIFA" + where), "<null>");
}

}  // namespace
