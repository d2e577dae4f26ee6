// Catalogue lists against the fixture (quoted names kept quoted, constraint
// indices and CHECK_ triggers left out, the transaction left as it was found)
// and the dataset SQL helpers on datasets, statements and memory tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "fbclient/ibquery.h"
#include "tests/dbservices/metatestutil.h"
#include "dbservices/orvcatalog.h"
#include "fbclient/orvdicbase.h"

namespace {

using metatest::Conn;
using metatest::TMemDataSet;

// Copied to a vector so that a failed comparison prints both lists, and so that content and order
// are checked together.
std::vector<std::string> Lines(const TStringList& l) {
    std::vector<std::string> r;
    for (int i = 0; i < l.Count(); ++i) r.push_back(l[i]);
    return r;
}

bool Has(const TStringList& l, const std::string& s) { return l.IndexOf(s) >= 0; }

// The two flags choose system or user objects and views or tables, and all four combinations are
// read into the same list.
TEST(CatalogueLists, TablesAndViewsOfTheUserAndOfTheSystem) {
    Conn c;
    TStringList l;
    ReadTableList(c.Db.get(), &l, false, false);
    // The quoted name stands between LIN and SIN_CLAVE, so the order goes by the bare name. Sorted
    // with its quotes it would come first.
    EXPECT_EQ(Lines(l), (std::vector<std::string>{"ARTICULO", "CAB", "EMPRESA", "FAMILIA", "LIN", "\"Mixta\"",
                                                  "SIN_CLAVE", "TPV_DATOS_CONEXION", "TPV_DATOS_EMPRESA", "T_TRABAJO",
                                                  "Z_CONEXION", "Z_CONTROL_VERSION", "Z_DATABASE",
                                                  "Z_DEPURACION_CAPTURA", "Z_FKS_VIRTUALES", "Z_LOG_CAPTURA"}));
    ReadTableList(c.Db.get(), &l, false, true);
    EXPECT_EQ(Lines(l), (std::vector<std::string>{"V_CAB_TOTAL"}));
    ReadTableList(c.Db.get(), &l, true, false);
    // System lists are checked by a few names and by their order, since the full set belongs to
    // the server and not to the fixture.
    EXPECT_TRUE(Has(l, "RDB$RELATIONS"));
    EXPECT_TRUE(Has(l, "MON$ATTACHMENTS"));
    EXPECT_FALSE(Has(l, "CAB"));
    const std::vector<std::string> system = Lines(l);
    EXPECT_TRUE(std::is_sorted(system.begin(), system.end()));
    // A leftover entry that no catalogue could return, so finding it later would mean the list was
    // added to and not replaced.
    l.Add("sobra");
    ReadTableList(c.Db.get(), &l, true, true);  // the list is emptied first
    EXPECT_FALSE(Has(l, "sobra"));
    EXPECT_FALSE(Has(l, "V_CAB_TOTAL"));
}

TEST(CatalogueLists, TriggersProceduresIndicesConstraintsAndDomains) {
    Conn c;
    TStringList names, tables;
    // Old content in the second list, which must be emptied just as the first one is.
    tables.Add("z=old");
    ReadTriggerList(c.Db.get(), &names, &tables);
    // The server's CHECK_n triggers and the user's CHECK_LIN_USUARIO are left out.
    EXPECT_EQ(Lines(names), (std::vector<std::string>{"TR_CAB_BI"}));
    // The second list pairs each trigger with its table as name=table.
    EXPECT_EQ(Lines(tables), (std::vector<std::string>{"TR_CAB_BI=CAB"}));
    EXPECT_TRUE(tables.Sorted());
    // The table list may be left out, and the names come out the same.
    ReadTriggerList(c.Db.get(), &names);
    EXPECT_EQ(Lines(names), (std::vector<std::string>{"TR_CAB_BI"}));

    ReadProcedureList(c.Db.get(), &names);
    // Sorted here, so the test fixes which procedures are listed but not the order in which they
    // come.
    std::vector<std::string> procs = Lines(names);
    std::sort(procs.begin(), procs.end());
    EXPECT_EQ(procs, (std::vector<std::string>{"P_CON_DEFECTO", "P_EJECUTA", "P_META_EXEC", "P_META_SEL",
                                               "P_META_SIN_SALIDA", "P_SELECCION", "P_SIN_ENTRADAS", "Z_LOG_MSG",
                                               "Z_REGISTRA_DEPURACION", "Z_SET_CONEXION"}));

    // Only the indices that back no constraint.
    ReadIndexList(c.Db.get(), &names);
    EXPECT_EQ(Lines(names), (std::vector<std::string>{"IX_ARTICULO_NOMBRE", "IX_CAB_FECHA"}));

    ReadConstraintList(c.Db.get(), &names);
    // Entries read table:constraint, and each half carries its own quotes where its name needs
    // them, as in the Mixta entry.
    for (const char* k : {"ARTICULO:PK_ARTICULO", "CAB:PK_CAB", "FAMILIA:FK_FAMILIA_PADRE", "FAMILIA:PK_FAMILIA",
                          "LIN:FK_LIN", "LIN:PK_LIN", "\"Mixta\":\"PK_Mixta\"", "Z_FKS_VIRTUALES:PK_Z_FKS_VIRTUALES"})
        EXPECT_TRUE(Has(names, k)) << k;
    EXPECT_EQ(names.Count(), 13);  // and the five unnamed primary keys of the fixture
    // Check constraints have a list of their own, read next, and must not turn up in this one as
    // well.
    for (int i = 0; i < names.Count(); ++i) EXPECT_EQ(names[i].find("CHK"), std::string::npos) << names[i];

    ReadCheckConstraintList(c.Db.get(), &names);
    EXPECT_EQ(Lines(names), (std::vector<std::string>{"LIN:CHK_LIN_CANTIDAD"}));

    ReadDomainList(c.Db.get(), &names);
    // Firebird makes RDB$ domains for columns declared with a plain type. The expected list holds
    // only the three that were declared by name.
    EXPECT_EQ(Lines(names), (std::vector<std::string>{"D_CODIGO", "D_IMPORTE", "D_POSITIVO"}));
}

TEST(CatalogueLists, TheDefaultTransactionIsLeftAsItWasFound) {
    Conn c;
    // The reads take no transaction argument, so c.Tr is made the default one in order to watch
    // what they do to it.
    c.Db->SetDefaultTransaction(c.Tr.get());
    TStringList l;
    ASSERT_FALSE(c.Tr->InTransaction());
    ReadDomainList(c.Db.get(), &l);
    // It was idle before, so the read has to end whatever it started.
    EXPECT_FALSE(c.Tr->InTransaction());
    EXPECT_EQ(l.Count(), 3);
    c.Tr->StartTransaction();
    ReadIndexList(c.Db.get(), &l);
    // It was active before, so it must stay active. Ending it here would commit or undo the
    // caller's own work.
    EXPECT_TRUE(c.Tr->InTransaction());
    EXPECT_EQ(l.Count(), 2);
    c.Tr->Rollback();

    // A closed connection is opened for the read.
    Conn closed(metatest::MetaDb(), false);
    ReadCheckConstraintList(closed.Db.get(), &l);
    EXPECT_EQ(l.Count(), 1);
    // The connection opened for the read is not closed again afterwards.
    EXPECT_TRUE(closed.Db->Connected());
}

TEST(CatalogueLists, MissingParametersAreRefusedBeforeAnythingIsRead) {
    // Starts unconnected, so that a connection opened by one of the refused calls would show at
    // the end.
    Conn c(metatest::MetaDb(), false);
    TStringList l;
    l.Add("queda");
    struct Case {
        // Each case leaves out one required argument, the connection or the list, and passes the
        // other.
        std::function<void()> Call;
    } cases[] = {
        {[&] { ReadProcedureList(c.Db.get(), nullptr); }},   {[&] { ReadProcedureList(nullptr, &l); }},
        {[&] { ReadTableList(nullptr, &l, false, false); }}, {[&] { ReadTriggerList(c.Db.get(), nullptr, &l); }},
        {[&] { ReadIndexList(c.Db.get(), nullptr); }},       {[&] { ReadConstraintList(nullptr, &l); }},
        {[&] { ReadCheckConstraintList(nullptr, &l); }},     {[&] { ReadDomainList(c.Db.get(), nullptr); }},
    };
    for (const auto& k : cases) {
        try {
            k.Call();
            // Reached only when the call came back without an exception.
            ADD_FAILURE();
        } catch (const Exception& e) { EXPECT_EQ(e.Message(), "WRONG_PARAMETER"); }
    }
    // These reads open a closed connection by themselves, so finding it still closed shows that
    // the arguments were checked first.
    EXPECT_FALSE(c.Db->Connected());
    // Cases with a usable list but no connection must not have emptied it on the way to the
    // refusal.
    EXPECT_EQ(Lines(l), (std::vector<std::string>{"queda"}));
}

// ---------------------------------------------------------------------------
// Dataset SQL
// ---------------------------------------------------------------------------

// A dataset class that publishes its own properties.
class TPublishingDataSet : public TMemDataSet {
public:
    TStringList Sql;
    std::string Table;
    TIBTransaction* Tr = nullptr;
    bool PublishSql = true;
    const char* ClassName() const noexcept override { return "TPublishingDataSet"; }
    // The result says whether the class has such a property at all, and value says what it holds.
    // An empty list with true is therefore a different answer from false.
    bool GetPublishedSQL(const TStringList*& value) const override {
        value = PublishSql ? &Sql : nullptr;
        return PublishSql;
    }
    // Returns true even while Tr is null: the property exists but has nothing assigned.
    bool GetPublishedIBTransaction(TComponent*& value) const override {
        value = Tr;
        return true;
    }
    bool GetPublishedTableName(std::string& value) const override {
        value = Table;
        return true;
    }
};

// A memory table of the dictionary layer as the services see it.
class TMemoryTable : public TMemDataSet, public TOrvMemoryTableIntf {
public:
    std::string Table;
    TIBTransaction* Tr = nullptr;
    const char* ClassName() const noexcept override { return "TOrvMemoryTable"; }
    std::string GetTableName() const override { return Table; }
    TIBTransaction* GetIBTransaction() const override { return Tr; }
};

class TTableDesc : public TOrvelTableDescBase {
public:
    explicit TTableDesc(std::string n) : name_(std::move(n)) {}
    std::string TableName() const override { return name_; }

private:
    std::string name_;
};

// Owns its table descriptions and hands out plain pointers, which last no longer than the
// dictionary.
class TDic : public TDicInternoBase {
public:
    std::vector<std::unique_ptr<TTableDesc>> Tables;
    int32_t GetSelectedTableCount() const override { return static_cast<int32_t>(Tables.size()); }
    TOrvelTableDescBase* GetSelectedTable(int32_t index) const override {
        // Must come before the cast, which would turn -1 into a huge index.
        CheckSelectedTableIndex(index);
        return Tables[static_cast<size_t>(index)].get();
    }
};

TEST(DatasetSQL, TheStatementTextOfDatasetsAndStatements) {
    Conn c;
    TIBQuery q;
    q.SetSQLText("select * from CAB");
    // The text comes back line by line, each ended by CR LF, so even a statement of one line gains
    // a line end it was not given.
    EXPECT_EQ(GetSelectSQL(&q), "select * from CAB\r\n");
    auto ds = c.DataSet("select EMP from LIN");
    EXPECT_EQ(GetSelectSQL(ds.get()), "select EMP from LIN\r\n");
    TIBSQL s;
    s.SetSQLText("select 1 from RDB$DATABASE");
    EXPECT_EQ(GetSelectSQL(&s), "select 1 from RDB$DATABASE\r\n");
    TPublishingDataSet own;
    own.Sql.Add("select X");
    own.Sql.Add("from Y");
    EXPECT_EQ(GetSelectSQL(&own), "select X\r\nfrom Y\r\n");

    // Opened at warning level, since the unreadable statements below are expected to warn as well
    // as to return an empty text.
    metatest::TraceCapture trace(tlWarning);
    TMemDataSet mem;
    mem.SetName("MEM");
    EXPECT_EQ(GetSelectSQL(&mem), "");
    EXPECT_TRUE(
        trace.Contains("GetSelectSQL: No se puede leer la instrucción para el dataset MEM de tipo TMemDataSet."));
    // A query that could hold a statement but has none gets the same warning as a dataset without
    // any.
    TIBQuery empty;
    empty.SetName("VACIA");
    EXPECT_EQ(GetSelectSQL(&empty), "");
    EXPECT_TRUE(
        trace.Contains("GetSelectSQL: No se puede leer la instrucción para el dataset VACIA de tipo TIBQuery."));
    // A class with an SQL property that holds nothing is not asked for SelectSQL.
    own.PublishSql = true;
    own.Sql.Clear();
    EXPECT_EQ(GetSelectSQL(&own), "");
}

TEST(DatasetSQL, TheTransactionOfDatasetsStatementsAndMemoryTables) {
    Conn c;
    auto ds = c.DataSet("select * from CAB");
    EXPECT_EQ(GetDatasetTransaction(ds.get()), c.Tr.get());
    TIBQuery q;
    // No transaction assigned yet gives null and no exception.
    EXPECT_EQ(GetDatasetTransaction(&q), nullptr);
    q.SetDatabase(c.Db.get());
    q.SetTransaction(c.Tr.get());
    EXPECT_EQ(GetDatasetTransaction(&q), c.Tr.get());
    TIBSQL s;
    s.SetTransaction(c.Tr.get());
    EXPECT_EQ(GetDatasetTransaction(&s), c.Tr.get());
    TMemoryTable m;
    EXPECT_EQ(GetDatasetTransaction(&m), nullptr);
    m.Tr = c.Tr.get();
    EXPECT_EQ(GetDatasetTransaction(&m), c.Tr.get());
    TPublishingDataSet own;
    own.Tr = c.Tr.get();
    EXPECT_EQ(GetDatasetTransaction(&own), c.Tr.get());
    // Publishes no transaction and is no memory table, so there is nothing to ask.
    TMemDataSet plain;
    EXPECT_EQ(GetDatasetTransaction(&plain), nullptr);
    EXPECT_EQ(GetDatasetTransaction(nullptr), nullptr);
}

TEST(DatasetSQL, TheTableOfASelectText) {
    // The name wanted is the one after the FROM of the outer select. A FROM inside a subquery, a
    // WITH part, a comment or a string literal must not count. Unquoted names come back in upper
    // case, quoted ones as written, and a text that is no select or names no table gives an empty
    // result.
    struct Case {
        const char *SQL, *Table;
    } cases[] = {
        {"select * from CLIENTES c where a = 1", "CLIENTES"},
        {"select (select max(x) from A) from B", "B"},
        {"with X as (select * from A), Y as (select 1 from C) select * from X join B on 1=1", "X"},
        {"update T set a = 1", ""},
        {"select a from", ""},
        {"", ""},
        {"select * from \"Mixta\" m", "\"Mixta\""},
        {"select * from lin", "LIN"},
        {"select /* from X */ a from T -- from Y", "T"},
        {"select 'from' as f from T", "T"},
        {"select a, b from cab, lin", "CAB,"},
        // Runs of blanks and line breaks, as formatted texts have them.
        {"SELECT a\r\nFROM\r\n   CAB\r\nWHERE 1=1", "CAB"},
        {"\r\n  select *  from  LIN", "LIN"},
    };
    metatest::TraceCapture trace(tlTrace);
    for (const auto& k : cases) EXPECT_EQ(GetTableNameFromSQL(k.SQL), k.Table) << k.SQL;
    EXPECT_TRUE(trace.Contains("Tablename is 'CLIENTES' for sql 'select * from CLIENTES c where a = 1'"));
}

TEST(DatasetSQL, TheMainTableOfADataset) {
    Conn c;
    metatest::TraceCapture trace(tlTrace);
    TPublishingDataSet own;
    // A published table name is taken as it is; this dataset has no statement it could be read
    // from.
    own.Table = "PEDIDOS";
    EXPECT_EQ(GetDatasetTableName(&own), "PEDIDOS");

    TIBQuery q;
    q.SetName("QRY");
    q.SetSQLText("select * from CAB c join LIN l on 1 = 1");
    EXPECT_EQ(GetDatasetTableName(&q), "CAB");
    EXPECT_TRUE(trace.Contains("Tablename for dataset QRY (TIBQuery): CAB."));
    auto dic = std::make_unique<TDic>();
    // The dictionary names differ on purpose from those in the statement, so the result shows
    // which source was used. With both present the dictionary's first table, PEDIDOS, wins over
    // CAB.
    dic->Tables.push_back(std::make_unique<TTableDesc>("PEDIDOS"));
    dic->Tables.push_back(std::make_unique<TTableDesc>("LINEAS"));
    q.SetDicInterno(std::move(dic));
    EXPECT_EQ(GetDatasetTableName(&q), "PEDIDOS");
    q.SetDicInterno(std::make_unique<TDic>());  // no table analysed: the SELECT text decides
    EXPECT_EQ(GetDatasetTableName(&q), "CAB");

    TIBSQL s;
    s.SetSQLText("select * from LIN");
    EXPECT_EQ(GetDatasetTableName(&s), "LIN");

    TMemoryTable m;
    m.SetName("MT");
    EXPECT_EQ(GetDatasetTableName(&m), "");
    // An empty name is still traced for a dataset that was recognised.
    EXPECT_TRUE(trace.Contains("Tablename for dataset MT (TOrvMemoryTable): ."));
    m.Table = "ARTICULO";
    EXPECT_EQ(GetDatasetTableName(&m), "ARTICULO");

    // Counted before the two calls below, because an object that is no dataset and a null pointer
    // must add no trace line.
    const size_t lines = trace.Count("Tablename for dataset");
    TObject other;
    EXPECT_EQ(GetDatasetTableName(&other), "");
    EXPECT_EQ(GetDatasetTableName(nullptr), "");
    EXPECT_EQ(trace.Count("Tablename for dataset"), lines);
}

}  // namespace
