// The prepared statements that the pooled queries of a TOrvDB keep: a query
// of a text prepared before on the same attachment takes the statement over
// and behaves as a freshly prepared one; another text, a reconnect or a
// failed statement prepares anew; the pool stays within its bound on the
// server too.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbservices/orvdb.h"
#include "fbclient/ibquery.h"
#include "tests/support/testsupport.h"

namespace {

const char* const Select = "select ID, NOMBRE, CALCULADO, ESTADO from POOL_T where ID >= :DESDE order by ID";

class StatementPoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        db_ = new std::string(testsupport::CreateFixtureDatabase("dbservices_pool", {"dbservices_base.sql"}));
        testsupport::RunIsql(*db_,
                             "create table POOL_T (ID integer not null primary key, NOMBRE varchar(20), CALCULADO "
                             "computed by (ID * 2), ESTADO char(1) default 'A' not null); commit;\n"
                             "insert into POOL_T (ID, NOMBRE) values (1, 'uno');\n"
                             "insert into POOL_T (ID, NOMBRE) values (2, 'dos');\n"
                             "insert into POOL_T (ID, NOMBRE) values (3, 'tres'); commit;");
    }
    static void TearDownTestSuite() {
        testsupport::DropDatabase(*db_);
        delete db_;
        db_ = nullptr;
    }
    void SetUp() override {
        orv_ = std::make_unique<TOrvDB>(*db_, testsupport::FbUser(), "", testsupport::FbPassword(), "", true, true);
    }

    // The IDs of the rows from DESDE on (unbound when desde < 0).
    std::string Rows(TIBQuery* q, int desde) {
        if (desde >= 0) q->ParamByName("DESDE").SetAsLong(desde);
        q->Open();
        std::string ids;
        for (; !q->Eof(); q->Next()) ids += q->FieldByName("ID")->AsString() + ";";
        q->Close();
        return ids;
    }
    // Server statements of this object's attachment.
    int ServerStatements() {
        TIBSQL s;
        s.SetDatabase(orv_->Connection());
        s.SetTransaction(orv_->ROTransaction());
        if (!orv_->ROTransaction()->InTransaction()) orv_->ROTransaction()->StartTransaction();
        s.SetSQLText("select count(*) from MON$STATEMENTS where MON$ATTACHMENT_ID = CURRENT_CONNECTION");
        s.ExecQuery();
        const int n = static_cast<int>(s.Fields(0).GetAsLong());
        s.Close();
        return n;
    }

    static std::string* db_;
    std::unique_ptr<TOrvDB> orv_;
};

std::string* StatementPoolTest::db_ = nullptr;

TEST_F(StatementPoolTest, AQueryOfTheSameTextTakesTheStatementOverAndBehavesAsPrepared) {
    TIBQuery* first = orv_->NewROQuery();
    first->SetSQLText(Select);
    EXPECT_EQ(Rows(first, 2), "2;3;");
    EXPECT_FALSE(first->StatementReused());
    first->Open();
    const bool calcReadOnly = first->FieldByName("CALCULADO")->ReadOnly();
    const bool estadoRequired = first->FieldByName("ESTADO")->Required();
    first->Close();
    orv_->FreeROQuery(first);
    ASSERT_EQ(orv_->StatementPool()->Count(), 1u);

    TIBQuery* second = orv_->NewROQuery();
    second->SetSQLText(Select);
    // A parameter left unbound reads as in a fresh statement (0), not as the
    // value of the query before (2).
    EXPECT_EQ(Rows(second, -1), "1;2;3;");
    EXPECT_TRUE(second->StatementReused());
    EXPECT_EQ(Rows(second, 1), "1;2;3;");
    second->Open();
    EXPECT_EQ(second->FieldByName("CALCULADO")->ReadOnly(), calcReadOnly);
    EXPECT_EQ(second->FieldByName("ESTADO")->Required(), estadoRequired);
    EXPECT_EQ(second->FieldByName("CALCULADO")->AsInteger(), 2);
    EXPECT_EQ(second->FieldByName("NOMBRE")->AsString(), "uno");
    second->Close();
    EXPECT_EQ(orv_->StatementPool()->Reused(), 1u);
    orv_->FreeROQuery(second);
}

TEST_F(StatementPoolTest, AnotherTextAReconnectOrAFailedStatementPreparesAnew) {
    TIBQuery* q = orv_->NewROQuery();
    q->SetSQLText(Select);
    EXPECT_EQ(Rows(q, 3), "3;");
    q->SetSQLText("select ID from POOL_T where ID = :DESDE");
    EXPECT_EQ(Rows(q, 1), "1;");
    EXPECT_FALSE(q->StatementReused());
    q->SetSQLText(Select);  // back to the first text: taken from the pool
    EXPECT_EQ(Rows(q, 3), "3;");
    EXPECT_TRUE(q->StatementReused());
    orv_->FreeROQuery(q);

    orv_->Reconnect();
    q = orv_->NewROQuery();
    q->SetSQLText(Select);
    EXPECT_EQ(Rows(q, 2), "2;3;");
    EXPECT_FALSE(q->StatementReused());  // the statements went with the attachment
    orv_->FreeROQuery(q);

    // A statement that failed while fetching is not kept.
    const char* failing = "select ID, 1 / (ID - 2) as R from POOL_T where ID >= :DESDE";
    q = orv_->NewROQuery();
    q->SetSQLText(failing);
    EXPECT_ANY_THROW(Rows(q, 1));
    orv_->FreeROQuery(q);
    q = orv_->NewROQuery();
    q->SetSQLText(failing);
    q->ParamByName("DESDE").SetAsLong(3);
    EXPECT_FALSE(q->StatementReused());
    EXPECT_EQ(Rows(q, 3), "3;");
    orv_->FreeROQuery(q);
}

TEST_F(StatementPoolTest, ADataDefinitionOnTheConnectionDropsTheKeptStatements) {
    TIBQuery* q = orv_->NewROQuery();
    q->SetSQLText(Select);
    EXPECT_EQ(Rows(q, 3), "3;");
    orv_->FreeROQuery(q);
    auto run = [&](const std::string& sql) {
        TIBQuery* w = orv_->NewRWQuery();
        w->SetSQLText(sql);
        w->ExecSQL();
        orv_->RWTransaction()->Commit();
        orv_->FreeRWQuery(w);
    };
    run("create table POOL_DDL (A integer)");
    q = orv_->NewROQuery();
    q->SetSQLText(Select);
    EXPECT_EQ(Rows(q, 3), "3;");
    EXPECT_FALSE(q->StatementReused());
    orv_->FreeROQuery(q);
    run("drop table POOL_DDL");
}

TEST_F(StatementPoolTest, TheEndOfTheTransactionKeepsTheStatementForTheNextOpen) {
    TIBQuery* q = orv_->NewROQuery();
    q->SetSQLText(Select);
    EXPECT_EQ(Rows(q, 2), "2;3;");
    orv_->ROTransaction()->Commit();  // unprepares the dataset's statements
    orv_->ROTransaction()->StartTransaction();
    EXPECT_EQ(Rows(q, 1), "1;2;3;");
    EXPECT_TRUE(q->StatementReused());
    orv_->FreeROQuery(q);
}

TEST_F(StatementPoolTest, ThePoolStaysWithinItsBoundOnTheServer) {
    const int before = ServerStatements();
    for (int i = 0; i < 40; ++i) {
        TIBQuery* q = orv_->NewROQuery();
        q->SetSQLText("select ID from POOL_T where ID >= :DESDE and " + std::to_string(i) + " = " + std::to_string(i));
        EXPECT_EQ(Rows(q, 3), "3;");
        orv_->FreeROQuery(q);
    }
    EXPECT_LE(orv_->StatementPool()->Count(), 16u);
    EXPECT_LE(ServerStatements(), before + 17);
}

}  // namespace
