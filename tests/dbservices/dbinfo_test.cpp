/*
 * Checks against a running Firebird server what the database services report and change:
 * procedures, users, size, forced writes, a single attachment and the places of the security and
 * users databases. The fixture tests get a new RawConnection to one shared base database, and
 * several results are compared with a query that Scalar runs on it in a transaction of its own.
 * The FindSecurityDB tests do without the fixture and change the global companion settings, which
 * they put back. The database file outlives a test, so a lasting change such as forced writes
 * reaches the tests that follow.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/dbservices/dbtestutil.h"
#include "tests/support/companionstandin.h"
#include "dbservices/orvdbutils.h"

namespace {

// Keeps what follows the first colon: "localhost:/tmp/x.fdb" gives "/tmp/x.fdb". Without a colon,
// npos + 1 wraps to 0 and the whole text comes back.
std::string PathOf(const std::string& db) { return db.substr(db.find(':') + 1); }

class DBInfo : public ::testing::Test {
protected:
    // The connection is open after this but its transaction is not started, which the tests of
    // transaction state depend on.
    void SetUp() override { con = std::make_unique<dbtest::RawConnection>(dbtest::BaseDatabase()); }
    void TearDown() override { con.reset(); }
    std::unique_ptr<dbtest::RawConnection> con;
};

TEST_F(DBInfo, ProcedureExistsByName) {
    EXPECT_TRUE(ProcedureExists(con->db.get(), "z_set_conexion"));
    EXPECT_TRUE(ProcedureExists(con->db.get(), "Z_SET_CONEXION"));
    EXPECT_FALSE(ProcedureExists(con->db.get(), "Z_NO_EXISTE"));
    try {
        // A null database must raise; ADD_FAILURE is reached only when the call returns normally.
        ProcedureExists(nullptr, "X");
        ADD_FAILURE();
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "WRONG_PARAMETER"); }
    // The default transaction keeps its state.
    con->db->SetDefaultTransaction(con->tr.get());
    EXPECT_TRUE(ProcedureExists(con->db.get(), "P_SELECCION"));
    // The lookup ends a transaction it had to start itself, and below it leaves one that was
    // already active alone.
    EXPECT_FALSE(con->tr->InTransaction());
    con->tr->StartTransaction();
    EXPECT_TRUE(ProcedureExists(con->db.get(), "P_SELECCION"));
    EXPECT_TRUE(con->tr->InTransaction());
    con->tr->Commit();
}

TEST_F(DBInfo, ConnectedUsersFromTheMonitoringTables) {
    // With the fixture's own connection this makes two attachments, which is why at least 2 users
    // are expected below.
    dbtest::RawConnection second(dbtest::BaseDatabase());
    dbtest::TraceCapture trace(tlInfo);
    TStringList users;
    int32_t n = GetConnectedUsers(con->db.get(), &users);
    // Every attachment, the reading one included; the server's own attachments
    // have no remote address.
    int expected = std::stoi(con->Scalar("select count(*) from MON$ATTACHMENTS"));
    // MON$ tables keep one snapshot per transaction. Scalar starts a new transaction, so its count
    // is a current one and covers both connections.
    EXPECT_EQ(n, expected);
    EXPECT_GE(n, 2);
    int sysdba = 0;
    // The user is the name part of a list entry, so one user with two attachments gives two
    // entries.
    for (int i = 0; i < users.Count(); ++i)
        if (users.Names(i) == "SYSDBA") ++sysdba;
    EXPECT_GE(sysdba, 2);
    EXPECT_TRUE(trace.Contains("  using table MON$ATTACHMENTS to get connected users."));
    EXPECT_TRUE(trace.Contains("  users connected: "));

    // The database-information items name the same users.
    std::vector<std::string> names = DatabaseInfoUserNames(con->db.get());
    EXPECT_GE(std::count(names.begin(), names.end(), "SYSDBA"), 2);

    EXPECT_THROW(GetConnectedUsers(con->db.get(), nullptr), Exception);
    // A failed read is traced, not raised.
    TIBDatabase closed;
    // This database was never opened. The result -1 tells a failed read from a list with no users.
    EXPECT_EQ(GetConnectedUsers(&closed, &users), -1);
    EXPECT_TRUE(trace.Contains("Could not read connected users: "));
}

TEST_F(DBInfo, DatabaseSize) {
    // The outputs start at -1, a value no real size has, so an output that was not written would
    // show.
    int32_t pageSize = -1, pages = -1;
    ASSERT_TRUE(ReadDBSize(con->db.get(), pageSize, pages));
    EXPECT_EQ(pageSize, 8192);
    EXPECT_EQ(std::to_string(pages), con->Scalar("select MON$PAGES from MON$DATABASE"));
    int32_t infoSize = -1, infoPages = -1;
    ASSERT_TRUE(DatabaseInfoSize(con->db.get(), infoSize, infoPages));
    EXPECT_EQ(infoSize, 8192);
    EXPECT_EQ(infoPages, pages);
    TIBDatabase closed;
    int32_t a = -1, b = -1;
    EXPECT_FALSE(ReadDBSize(&closed, a, b));
    // A failed read leaves the caller's variables as they were.
    EXPECT_EQ(a, -1);
}

TEST_F(DBInfo, ForcedWritesReadAndSet) {
    const std::string db = dbtest::BaseDatabase();
    // The connection is closed around the change, so the value is then read through an attachment
    // made after it.
    con->db->Close();
    SetForcedWrites(db, "SYSDBA", testsupport::FbPassword(), false);
    con->db->Open();
    EXPECT_FALSE(GetForcedWrites(con->tr.get()));
    // GetForcedWrites was called without an active transaction and must leave none behind; the
    // second reading below checks the opposite case.
    EXPECT_FALSE(con->tr->InTransaction());
    con->db->Close();
    // The setting is stored in the database itself, so the shared fixture leaves this test with
    // forced writes on.
    SetForcedWrites(db, "SYSDBA", testsupport::FbPassword(), true);
    con->db->Open();
    con->tr->StartTransaction();
    EXPECT_TRUE(GetForcedWrites(con->tr.get()));
    EXPECT_TRUE(con->tr->InTransaction());
    con->tr->Commit();

    dbtest::TraceCapture trace(tlAll);
    try {
        // The user name is compared exactly: "sysdba" in lower case is refused, and before the
        // option is mentioned in the trace.
        SetForcedWrites(db, "sysdba", testsupport::FbPassword(), true);
        ADD_FAILURE();
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "Solo el usuario SYSDBA puede cambiar esta opción."); }
    EXPECT_EQ(trace.Text().find("FORCED_WRITES"), std::string::npos);
    try {
        SetForcedWrites("localhost:/tmp/no-such-database.fdb", "SYSDBA", testsupport::FbPassword(), true);
        ADD_FAILURE();
    } catch (const EIBError& e) { EXPECT_EQ(e.Message().rfind("StartDatabase attach : ", 0), 0u) << e.Message(); }
    try {
        GetForcedWrites(nullptr);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Transacción no asigndada o no tiene base de datos asignada.");
    }
    // The transaction still has its database assigned but that database is closed, which gives
    // another message than the null transaction above.
    con->db->Close();
    try {
        GetForcedWrites(con->tr.get());
        ADD_FAILURE();
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "Base de datos cerrada."); }
}

TEST_F(DBInfo, DesconectarConexionEndsTheAttachment) {
    dbtest::RawConnection victim(dbtest::BaseDatabase());
    // The id is read while the victim is still connected; it is the only thing that tells its
    // attachment from the fixture's.
    int64_t id = victim.db->AttachmentID();
    dbtest::TraceCapture trace(tlWarning);
    DesconectarConexion(dbtest::BaseDatabase(), "SYSDBA", "", testsupport::FbPassword(), id);
    EXPECT_TRUE(trace.Contains("Desconectar la conexión nro. " + std::to_string(id) + " a la base de datos " +
                               dbtest::BaseDatabase() + "."));
    // Asked through the fixture's connection, which must survive. The count is "0" as soon as the
    // call returns, without waiting.
    EXPECT_EQ(con->Scalar("select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID = " + std::to_string(id)), "0");
    // The disconnected attachment's next statement fails.
    EXPECT_THROW(victim.Scalar("select 1 from RDB$DATABASE"), Exception);
    // -1 opens nothing: a wrong password would fail otherwise.
    DesconectarConexion(dbtest::BaseDatabase(), "SYSDBA", "", "wrong", -1);
    // The same wrong password with a real id must fail, which shows that the call above returned
    // before connecting.
    EXPECT_THROW(DesconectarConexion(dbtest::BaseDatabase(), "SYSDBA", "", "wrong", 1), Exception);
}

TEST(FindSecurityDB, WhatTheServerReports) {
    TServerVersionInfo info;
    // The path the server itself reports is the expected value further down, so no installation
    // path is written in the test.
    ASSERT_TRUE(ReadServerInfo(dbtest::BaseDatabase(), "SYSDBA", testsupport::FbPassword(), info));
    std::string security, users;
    // Starts as true so that the false expected below proves the call wrote it.
    bool inSecurity = true;
    // No companion service answers here, so the users database stays unknown
    // (there is no orvelsec.fdb beside the server).
    TCompanionServiceSettings saved = GetCompanionServiceSettings();
    TCompanionServiceSettings s = saved;
    s.Port = "1";
    SetCompanionServiceSettings(s);
    EXPECT_TRUE(
        FindSecurityDB(dbtest::BaseDatabase(), "SYSDBA", testsupport::FbPassword(), security, users, inSecurity, true));
    // Restored before the results are checked, because these settings are shared by the whole test
    // program.
    SetCompanionServiceSettings(saved);
    EXPECT_EQ(security, "localhost/gds_db:" + info.SecurityDatabase);
    EXPECT_TRUE(FileExists(info.SecurityDatabase)) << info.SecurityDatabase;
    EXPECT_EQ(users, "");
    EXPECT_FALSE(inSecurity);

    // A user other than SYSDBA learns no location.
    EXPECT_TRUE(FindSecurityDB(dbtest::BaseDatabase(), "sysdba", testsupport::FbPassword(), security, users, inSecurity,
                               false));
    // The variable still held the location found by the first call, so an empty text proves that
    // it was cleared.
    EXPECT_EQ(security, "");
    EXPECT_EQ(users, "");
    EXPECT_FALSE(FindSecurityDB(dbtest::BaseDatabase(), "SYSDBA", "wrong", security, users, inSecurity, false));
}

TEST(FindSecurityDB, UsersDatabaseNamedByTheCompanionServiceIsKeptWhenItOpens) {
    // The base fixture stands in for the users database the service names.
    testsupport::TCompanionStandIn standIn;
    TCompanionServiceSettings saved = GetCompanionServiceSettings();
    TCompanionServiceSettings s = saved;
    s.Port = standIn.PortText();
    // Limits the wait for the service's answer to one second.
    s.UsersDBReplyWaitMs = 1000;
    SetCompanionServiceSettings(s);
    std::string security, users;
    bool inSecurity = true;
    // The service's reply is a path ended by a semicolon. The server prefix "localhost/gds_db:" in
    // the expected result is added by FindSecurityDB.
    standIn.SetReply(PathOf(dbtest::BaseDatabase()) + ";");
    EXPECT_TRUE(FindSecurityDB(dbtest::NoConexionDatabase(), "sysdba", testsupport::FbPassword(), security, users,
                               inSecurity, true));
    // The user is "sysdba" in lower case here, so the users database is reported even to a user
    // who is not told the security database.
    EXPECT_EQ(users, "localhost/gds_db:" + PathOf(dbtest::BaseDatabase()));
    // The reply is well formed but names a file that cannot be opened. The path kept from the
    // first call must then give way to an empty text, while the call still succeeds.
    standIn.SetReply("/tmp/no-such-users.fdb;");
    EXPECT_TRUE(FindSecurityDB(dbtest::NoConexionDatabase(), "sysdba", testsupport::FbPassword(), security, users,
                               inSecurity, true));
    EXPECT_EQ(users, "");
    SetCompanionServiceSettings(saved);
}

}  // namespace
