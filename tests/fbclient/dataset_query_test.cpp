// The query and table datasets on the buffered dataset.
#include "tests/fbclient/dataset_testutil.h"

#include "fbclient/ibquery.h"
#include "fbclient/ibtable.h"

using dstest::Column;
using dstest::Committed;
using dstest::Env;

TEST(DatasetQuery, ParametersOpenExecuteAndOutliveTheTransaction) {
    dstest::ResetEscrito();
    Env env;
    TIBQuery q;
    q.SetDatabase(env.Db());
    q.SetTransaction(env.Tr());
    q.SetSQLText("select ID, NOMBRE from ESCRITO where IMPORTE >= :MINIMO order by ID");
    // The reset rows hold IMPORTE 1, 2 and 3, so a minimum of 2 with >= keeps IDs 2 and 3.
    q.ParamByName("MINIMO").SetAsDouble(2);
    EXPECT_EQ(q.ParamCount(), 1);
    q.Open();
    EXPECT_EQ(Column(q, "ID"), (std::vector<std::string>{"2", "3"}));
    env.Tr()->Commit();  // closes the query; its statement is released
    EXPECT_FALSE(q.Active());
    q.Open();
    EXPECT_EQ(Column(q, "ID"), (std::vector<std::string>{"2", "3"})) << "the parameter value came back";
    q.Close();
    // Commit ended the first transaction, so the second Open had to start another one. Close ends
    // it again because the query was the one that started it.
    EXPECT_FALSE(env.Tr()->Active());

    q.SetSQLText("update ESCRITO set NOMBRE = :NOMBRE where ID <= :HASTA");
    q.ParamByName("NOMBRE").SetAsString("cambiado \xC3\xB1");
    q.ParamByName("HASTA").SetAsLong(2);
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), 2);
    EXPECT_FALSE(env.Tr()->Active());  // the query started it and committed
    // Committed reads through a connection of its own, so the new name shows only if ExecSQL
    // really committed it.
    EXPECT_EQ(Committed("select NOMBRE from ESCRITO where ID = 2"), "cambiado \xC3\xB1");
    q.SetSQLText("select * from ESCRITO");
    // ExecSQL refuses a select, and the refusal must not leave a transaction running behind it.
    EXPECT_EQ(ibtest::ErrorOf([&] { q.ExecSQL(); }), "use Open for a Select Statement");
    EXPECT_FALSE(env.Tr()->Active());
    // The update was committed, so the rows have to be put back for the tests that share this
    // table.
    dstest::ResetEscrito();
}

TEST(DatasetQuery, RowsAffectedOfTheLastExecutionInAnOpenTransaction) {
    dstest::ResetEscrito();
    Env env;
    // With the transaction already started by the test, ExecSQL runs inside it and does not
    // commit, which the Active check below confirms.
    env.Tr()->StartTransaction();
    TIBQuery q;
    q.SetDatabase(env.Db());
    q.SetTransaction(env.Tr());
    // Setting NOMBRE to itself keeps the data as it is. Only HASTA matters: it decides how many of
    // the three rows are touched.
    q.SetSQLText("update ESCRITO set NOMBRE = NOMBRE where ID <= :HASTA");
    // Asked after a later execution: the count is the later one's.
    q.ParamByName("HASTA").SetAsLong(3);
    q.ExecSQL();
    q.ParamByName("HASTA").SetAsLong(1);
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), 1);
    // Asking twice gives the same count, so reading it does not use it up.
    EXPECT_EQ(q.RowsAffected(), 1);
    q.ParamByName("HASTA").SetAsLong(2);
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), 2);
    EXPECT_TRUE(env.Tr()->Active());
    env.Tr()->Rollback();
}

TEST(DatasetQuery, TableWritesItsOwnStatements) {
    dstest::ResetEscrito();
    Env env;
    TIBTable t;
    t.SetDatabase(env.Db());
    t.SetTransaction(env.Tr());
    t.SetTableName("ESCRITO");
    t.SetIndexFieldNames("ID");
    t.Open();
    EXPECT_TRUE(t.CanModify());
    EXPECT_EQ(Column(t, "ID"), (std::vector<std::string>{"1", "2", "3"}));
    // FindField returns null for a name it does not know, so this column is kept out of the
    // visible fields.
    EXPECT_EQ(t.FindField("IBX_INTERNAL_DBKEY"), nullptr);
    t.Locate("ID", Variant(2), 0);
    t.Edit();
    t.FieldByName("NOMBRE")->SetAsString("por tabla");
    t.Post();
    t.Append();
    t.FieldByName("ID")->SetAsInteger(9);
    t.FieldByName("IMPORTE")->SetAsFloat(9.5);
    t.Post();
    // Append left the cursor on row 9. First goes back to row 1, which makes that the row deleted
    // and leaves 2, 3 and 9.
    t.First();
    t.Delete();
    env.Tr()->Commit();
    EXPECT_EQ(Committed("select NOMBRE from ESCRITO where ID = 2"), "por tabla");
    EXPECT_EQ(Committed("select IMPORTE from ESCRITO where ID = 9"), "9.5");
    EXPECT_EQ(Committed("select count(*) from ESCRITO where ID = 1"), "0");

    // The filter narrows the select on the server while Filtered is set.
    t.SetFilterText("T.IMPORTE > 2.5");
    // Filter text alone does nothing: IMPORTE 2, 3 and 9.5 all show. Once Filtered is set, 2 fails
    // the test > 2.5 and its row drops out.
    t.Open();
    EXPECT_EQ(Column(t, "ID"), (std::vector<std::string>{"2", "3", "9"}));
    t.SetFiltered(true);  // reopens
    EXPECT_TRUE(t.Active());
    EXPECT_EQ(Column(t, "ID"), (std::vector<std::string>{"3", "9"}));
    EXPECT_THROW(t.SetIndexFieldNames("IMPORTE desc"), EIBClientError) << "only field names make the order";
    EXPECT_FALSE(t.Active());
    t.SetIndexFieldNames("NOMBRE");
    t.Open();
    t.SetReadOnly(true);
    EXPECT_FALSE(t.CanModify());
    EXPECT_TRUE(t.Active());
    t.Close();
    EXPECT_FALSE(env.Tr()->Active());  // the table started it and ended it

    // A computed column is read but not written.
    TIBTable a;
    a.SetDatabase(env.Db());
    a.SetTransaction(env.Tr());
    a.SetTableName("ARTICULO");
    env.Tr()->StartTransaction();  // ours: closing the table leaves it to us
    a.Open();
    a.Append();
    a.FieldByName("ID")->SetAsInteger(99);
    a.FieldByName("CODIGO")->SetAsString("Z9");
    a.FieldByName("IMPORTE")->SetAsInteger(0);
    a.Post();
    a.Close();
    // ResetEscrito does not touch ARTICULO, so this rollback is what removes row 99.
    env.Tr()->Rollback();

    TIBTable bad;
    bad.SetDatabase(env.Db());
    bad.SetTransaction(env.Tr());
    bad.SetTableName("ESCRITO; delete from ESCRITO");
    EXPECT_THROW(bad.Open(), EIBClientError);
    bad.SetTableName("NO_SUCH_TABLE");
    EXPECT_THROW(bad.Open(), EIBClientError);
    // Rows 2, 3 and 9 are still there, so the delete inside the refused table name never took
    // effect.
    EXPECT_EQ(Committed("select count(*) from ESCRITO"), "3");
    dstest::ResetEscrito();
}
