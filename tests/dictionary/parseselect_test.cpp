// The SELECT analysis of a dataset: the copied lists, unique output names,
// the texts it leaves alone, its failure path with the debug rows, and its
// use from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/codepage.h"
#include "tests/dictionary/dictestutil.h"
#include "dictionary/orvparseselect.h"
#include "tests/support/testsupport.h"

namespace {

using V = std::vector<std::string>;

// Writes a descriptor as output name, table alias, table name and column, so whole lists compare
// as strings. F.IMPORTE named TOTAL becomes "TOTAL=F(FACTURAS).IMPORTE as TOTAL"; a closing " *"
// marks a column that came from expanding a star.
std::string Describe(const TOrvelFieldDesc* d) {
    return d->OutputName + "=" + d->TableAlias + "(" + d->TableName + ")." + d->ColumnName +
           (d->ColumnAlias.empty() ? "" : " as " + d->ColumnAlias) + (d->Expanded ? " *" : "");
}

// Holds the result as plain strings, because the descriptor lists it is read from are locals of
// Run and end with it.
struct Analysis {
    bool Ok = false;
    V Fields;
    V Tables;
    V Params;
};

// Runs ParseSelect on one shared connection. Tests pass either a text, which is wrapped in an
// unprepared statement, or a dataset of their own, and compare the returned strings.
class ParseSelectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { connection_ = new dictest::Connection(); }
    static void TearDownTestSuite() {
        delete connection_;
        connection_ = nullptr;
    }

    // Puts an entry into each list before the call, so each test that expects exact or empty lists
    // also proves that ParseSelect clears them.
    static Analysis Run(TObject* dataset) {
        TOrvelFieldDescList fields;
        TOrvelTableDescList tables;
        TOrvelFieldDescList params;
        // Leftovers of an earlier use are emptied first.
        fields.Add()->OutputName = "old";
        tables.Add();
        params.Add();
        Analysis a;
        a.Ok = ParseSelect(dataset, &fields, &tables, &params);
        for (const auto& f : fields) a.Fields.push_back(Describe(f.get()));
        for (const auto& t : tables) a.Tables.push_back(t->TableAlias + "(" + t->TableName() + ")");
        // ColumnName is the procedure's own parameter, OutputName the variable passed to it. A
        // literal argument leaves the right side empty, as in "CLIENTE=".
        for (const auto& p : params) a.Params.push_back(p->ColumnName + "=" + p->OutputName);
        return a;
    }

    static Analysis Run(const std::string& text, TIBTransaction* tr = nullptr) {
        TIBSQL sql;
        sql.SetDatabase(connection_->Db.get());
        // A caller can bring its own transaction, which InactiveTransactionFails uses to pass one
        // that was never started.
        sql.SetTransaction(tr != nullptr ? tr : connection_->Tr.get());
        sql.SetSQLText(text);
        return Run(&sql);
    }

    // Counts the rows in the debug table. Rows from earlier tests may still be there, so tests
    // compare with a count taken beforehand and do not expect a fixed number.
    static int DebugRows() {
        TIBSQL q;
        q.SetDatabase(connection_->Db.get());
        q.SetTransaction(connection_->Tr.get());
        q.SetSQLText("select count(*) from Z_DEPURACION_CAPTURA");
        q.ExecQuery();
        const int n = q.Fields(0).GetAsLong();
        q.Close();
        return n;
    }

    // Returns the rows added since DebugRows gave the number passed as skip. This works because
    // the rows are read in ID order, with the older ones first.
    static std::vector<std::pair<std::string, std::string>> DebugRowsAfter(int skip) {
        TIBSQL q;
        q.SetDatabase(connection_->Db.get());
        q.SetTransaction(connection_->Tr.get());
        q.SetSQLText("select OBJETO, TEXTO from Z_DEPURACION_CAPTURA order by ID");
        q.ExecQuery();
        std::vector<std::pair<std::string, std::string>> rows;
        for (int i = 0; !q.Eof(); ++i) {
            // The counter also runs over the skipped rows: with skip = 3 the rows 0, 1 and 2 are
            // passed over and row 3 is the first returned.
            if (i >= skip) rows.emplace_back(q.Fields(0).GetAsString(), q.Fields(1).GetAsString());
            q.Next();
        }
        q.Close();
        return rows;
    }

    static dictest::Connection* connection_;
};

dictest::Connection* ParseSelectTest::connection_ = nullptr;

}  // namespace

TEST_F(ParseSelectTest, StarOverATable) {
    const Analysis a = Run("select * from clientes");
    EXPECT_TRUE(a.Ok);
    // The star is replaced by the table's columns in order. The alias before the parenthesis is
    // empty because the query gives none.
    EXPECT_EQ(a.Fields, (V{"COD_CLIENTE=(CLIENTES).COD_CLIENTE *", "NOMBRE=(CLIENTES).NOMBRE *", "CIF=(CLIENTES).CIF *",
                           "FECHA_ALTA=(CLIENTES).FECHA_ALTA *"}));
    EXPECT_EQ(a.Tables, (V{"(CLIENTES)"}));
    EXPECT_TRUE(a.Params.empty());
}

TEST_F(ParseSelectTest, QualifiedStarOverAJoin) {
    const Analysis a =
        Run("SELECT c.*, f.nombre, f.importe total FROM clientes c JOIN facturas f ON f.cod_cliente = c.cod_cliente");
    EXPECT_TRUE(a.Ok);
    // C.* has already taken the name NOMBRE, so F.NOMBRE is output as NOMBRE1 while its column
    // name stays NOMBRE. Only the columns of C.* carry the star mark.
    EXPECT_EQ(a.Fields, (V{"COD_CLIENTE=C(CLIENTES).COD_CLIENTE *", "NOMBRE=C(CLIENTES).NOMBRE *",
                           "CIF=C(CLIENTES).CIF *", "FECHA_ALTA=C(CLIENTES).FECHA_ALTA *", "NOMBRE1=F(FACTURAS).NOMBRE",
                           "TOTAL=F(FACTURAS).IMPORTE as TOTAL"}));
    EXPECT_EQ(a.Tables, (V{"C(CLIENTES)", "F(FACTURAS)"}));
}

TEST_F(ParseSelectTest, UnqualifiedColumnsOverSeveralTables) {
    const Analysis a = Run("select fecha, cif, cantidad, nombre from clientes, facturas, lineas");
    EXPECT_TRUE(a.Ok);
    // Each bare column is assigned to a listed table that has it. NOMBRE exists in both CLIENTES
    // and FACTURAS and goes to CLIENTES, the first of them in the FROM list.
    EXPECT_EQ(a.Fields, (V{"FECHA=(FACTURAS).FECHA", "CIF=(CLIENTES).CIF", "CANTIDAD=(LINEAS).CANTIDAD",
                           "NOMBRE=(CLIENTES).NOMBRE"}));
    EXPECT_EQ(a.Tables, (V{"(CLIENTES)", "(FACTURAS)", "(LINEAS)"}));
}

TEST_F(ParseSelectTest, SelectableProcedureWithParameters) {
    const Analysis a = Run("select p.*, c.nombre from sel_facturas(:desde, :hasta, 1) p, clientes c");
    EXPECT_TRUE(a.Ok);
    // For a selectable procedure the star expands to its output columns, and the procedure stands
    // where a table name would.
    EXPECT_EQ(a.Fields, (V{"NUM_FACTURA=P(SEL_FACTURAS).NUM_FACTURA *", "FECHA=P(SEL_FACTURAS).FECHA *",
                           "TOTAL=P(SEL_FACTURAS).TOTAL *", "NOMBRE=C(CLIENTES).NOMBRE"}));
    EXPECT_EQ(a.Tables, (V{"P(SEL_FACTURAS)", "C(CLIENTES)"}));
    // One entry for each argument, in order; the third argument is the literal 1 and so has no
    // variable name.
    EXPECT_EQ(a.Params, (V{"DESDE=DESDE", "HASTA=HASTA", "CLIENTE="}));

    // procParams may be nil.
    TIBSQL sql;
    sql.SetDatabase(connection_->Db.get());
    sql.SetTransaction(connection_->Tr.get());
    sql.SetSQLText("select * from sel_facturas(:a, :b, :c)");
    TOrvelFieldDescList fields;
    TOrvelTableDescList tables;
    EXPECT_TRUE(ParseSelect(&sql, &fields, &tables, nullptr));
    // Without a parameter list the fields are still analysed; the three are the procedure's output
    // columns.
    EXPECT_EQ(fields.Count(), 3);
}

TEST_F(ParseSelectTest, WithQueries) {
    // A text that begins with WITH is not analysed.
    const Analysis skipped = Run("with w as (select nombre from clientes) select * from w");
    EXPECT_FALSE(skipped.Ok);
    EXPECT_TRUE(skipped.Fields.empty());
    EXPECT_TRUE(skipped.Tables.empty());
    EXPECT_TRUE(skipped.Params.empty());

    // A WITH query inside a derived table is.
    const Analysis a =
        Run("select d.* from (with w (n, c) as (select nombre, cif from clientes) select n, c from w) d");
    EXPECT_TRUE(a.Ok);
    // The names come from the column list of W, so N and C appear and not NOMBRE and CIF. Neither
    // W nor CLIENTES is in the table list, which holds only the outer entry D.
    EXPECT_EQ(a.Fields, (V{"N=D().N", "C=D().C"}));
    EXPECT_EQ(a.Tables, (V{"D()"}));
}

TEST_F(ParseSelectTest, DerivedTable) {
    const Analysis a =
        Run("select * from (select num_factura, importe as i from facturas where importe > 0) d, clientes c");
    EXPECT_TRUE(a.Ok);
    EXPECT_EQ(a.Fields,
              (V{"NUM_FACTURA=D().NUM_FACTURA", "IMPORTE=D().IMPORTE", "COD_CLIENTE=C(CLIENTES).COD_CLIENTE *",
                 "NOMBRE=C(CLIENTES).NOMBRE *", "CIF=C(CLIENTES).CIF *", "FECHA_ALTA=C(CLIENTES).FECHA_ALTA *"}));
    // A derived table is listed with its alias and an empty table name. Its fields carry no star
    // mark, unlike those of CLIENTES, although both come from the same star.
    EXPECT_EQ(a.Tables, (V{"D()", "C(CLIENTES)"}));
}

TEST_F(ParseSelectTest, OutputNamesAreMadeUnique) {
    Analysis a =
        Run("select c.cod_cliente, f.cod_cliente, v.codigo as cod_cliente from clientes c, facturas f, "
            "v_clientes v");
    // The numbers count up from 1 until the name is free: the second COD_CLIENTE gets 1, the third
    // gets 2. The alias that was written stays unchanged after "as".
    EXPECT_EQ(a.Fields, (V{"COD_CLIENTE=C(CLIENTES).COD_CLIENTE", "COD_CLIENTE1=F(FACTURAS).COD_CLIENTE",
                           "COD_CLIENTE2=V(V_CLIENTES).CODIGO as COD_CLIENTE"}));
    // Unnamed expressions: the empty text, then 1.
    a = Run("select 1 + 1, upper(nombre) from clientes");
    EXPECT_EQ(a.Fields, (V{"=().", "1=()."}));
    // X, X1, then X: X2.
    a = Run("select nombre x, cif x1, fecha_alta x from clientes");
    EXPECT_EQ(a.Fields[2], "X2=(CLIENTES).FECHA_ALTA as X");
    // X1, X, then X: one pass gives X1 again.
    a = Run("select nombre x1, cif x, fecha_alta x from clientes");
    EXPECT_EQ(a.Fields[2], "X1=(CLIENTES).FECHA_ALTA as X");
}

TEST_F(ParseSelectTest, TextsThatAreNotAnalysed) {
    // Captures at the widest level, so that the check after the loop can show that these texts are
    // passed over without a word from ParseSelect, whereas a failed analysis does write to the
    // trace.
    dictest::TraceCapture capture(tlAll);
    for (const char* text :
         {" select * from clientes", "/* x */ select * from clientes", "(select 1 from rdb$database)",
          "with w as (select 1 from rdb$database) select * from w", "update clientes set cif = ''", ""}) {
        SCOPED_TRACE(text);
        const Analysis a = Run(text);
        EXPECT_FALSE(a.Ok);
        EXPECT_TRUE(a.Fields.empty());
        EXPECT_TRUE(a.Tables.empty());
        EXPECT_TRUE(a.Params.empty());
    }
    EXPECT_EQ(capture.Text().find("ParseSelect"), std::string::npos);
    // Any case of the word, followed by anything.
    EXPECT_TRUE(Run("SeLeCt*from clientes").Ok);

    // Neither a dataset nor a statement; no lists.
    TStringList notADataset;
    TObject plain;
    TOrvelFieldDescList fields;
    TOrvelTableDescList tables;
    // A leftover entry, to show that the list is emptied even when the object is refused.
    fields.Add();
    EXPECT_FALSE(ParseSelect(&plain, &fields, &tables, nullptr));
    EXPECT_EQ(fields.Count(), 0);
    EXPECT_FALSE(ParseSelect(nullptr, &fields, &tables, nullptr));
    TIBSQL sql;
    EXPECT_FALSE(ParseSelect(&sql, nullptr, &tables, nullptr));
    EXPECT_FALSE(ParseSelect(&sql, &fields, nullptr, nullptr));
}

TEST_F(ParseSelectTest, InactiveTransactionFails) {
    const int before = DebugRows();
    TIBTransaction idle;
    // The transaction has a database but is not started, so the analysis stops at the check on its
    // state.
    idle.SetDefaultDatabase(connection_->Db.get());
    dictest::TraceCapture capture(tlTrace);
    const Analysis a = Run("select * from clientes", &idle);
    EXPECT_FALSE(a.Ok);
    EXPECT_TRUE(a.Fields.empty());
    EXPECT_NE(capture.Text().find("ParseSelect: La transacción de aIBCustomDataset no está asignada o no está abierta"),
              std::string::npos);
    // This failure goes to the trace alone and adds no rows to the debug table.
    EXPECT_EQ(DebugRows(), before);
}

TEST_F(ParseSelectTest, SyntaxErrorRecordsTheTextIn255CharacterRows) {
    // The loop adds 19 characters at a time to these 39 until 600 is reached: 39 + 30 * 19 = 609.
    // The incomplete condition brings the text to 623 and the line end to 625, enough for three
    // rows.
    std::string text = "select nombre, cif from clientes where ";
    while (text.size() < 600) text += "cod_cliente = 1 or ";
    text += "cod_cliente = ";  // incomplete
    // The statement's lines come back with CR LF after each.
    const std::string stored = text + "\r\n";
    const int before = DebugRows();
    dictest::TraceCapture capture(tlTrace);
    const Analysis a = Run(text);
    EXPECT_FALSE(a.Ok);
    EXPECT_TRUE(a.Fields.empty());
    const auto rows = DebugRowsAfter(before);
    // Division rounded up: (625 + 254) / 255 = 3, for rows of 255, 255 and 115 characters.
    const size_t chunks = (stored.size() + 254) / 255;
    ASSERT_EQ(rows.size(), 1 + chunks);
    EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"EXCEPCION ParseSelect mensaje", "syntax error"}));
    std::string joined;
    for (size_t i = 0; i < chunks; ++i) {
        // The number in parentheses is the position of the row's first character, counted from 1:
        // here 1, 256 and 511.
        EXPECT_EQ(rows[1 + i].first, "EXCEPCION ParseSelect sql (" + std::to_string(1 + 255 * i) + ")");
        EXPECT_LE(rows[1 + i].second.size(), 255u);
        joined += rows[1 + i].second;
    }
    EXPECT_EQ(joined, stored);
    const std::string trace = capture.Text();
    EXPECT_NE(trace.find("ParseSelect(" + stored + ")"), std::string::npos);
    EXPECT_NE(trace.find("syntax error"), std::string::npos);
    // The success line must be absent, as it is written only for an analysis that went through.
    EXPECT_EQ(trace.find("SelectParser success"), std::string::npos);
}

TEST_F(ParseSelectTest, DebugRowsEndOnCharacterBoundaries) {
    std::string accents;
    // Each of these characters takes two bytes in UTF-8, so counting bytes and counting characters
    // give different cuts.
    for (int i = 0; i < 300; ++i) accents += "\xC3\xA1";  // 300 times a-acute
    // The dangling "and" causes the syntax error. The text already ends with CR LF, so it is
    // compared below without adding one.
    const std::string text = "select nombre from clientes where nombre = '" + accents + "' and\r\n";
    const int before = DebugRows();
    EXPECT_FALSE(Run(text).Ok);
    const auto rows = DebugRowsAfter(before);
    const size_t chars = Utf8Length(text);
    // The text has 351 characters and 651 bytes. Cut by characters it needs (351 + 254) / 255 = 2
    // rows; cut by bytes it would need 3.
    ASSERT_EQ(rows.size(), 1 + (chars + 254) / 255);
    std::string joined;
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first, "EXCEPCION ParseSelect sql (" + std::to_string(1 + 255 * (i - 1)) + ")");
        // A cut in the middle of an accented letter would leave half a sequence on each side and
        // fail here.
        EXPECT_TRUE(IsValidUtf8(rows[i].second));
        EXPECT_LE(Utf8Length(rows[i].second), 255u);
        joined += rows[i].second;
    }
    EXPECT_EQ(joined, text);
}

TEST_F(ParseSelectTest, TreeAndLexerErrorsFail) {
    const int before = DebugRows();
    // The grammar accepts this text; it fails later, when the fields are collected and no table
    // goes by the name X.
    Analysis a = Run("select x.* from clientes c");
    EXPECT_FALSE(a.Ok);
    a = Run("select " + std::string(300, 'a') + " from clientes");
    EXPECT_FALSE(a.Ok);
    const auto rows = DebugRowsAfter(before);
    // The first failure writes its message and one row of SQL. The second therefore starts at
    // index 2, and its longer text takes two rows, which makes five.
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0].second,
              "TQuerySpec.AddSelectedFields: selectItem of type a.* but without corresponding entry in fromList");
    EXPECT_EQ(rows[2].second, "LexLib: yytext overflow");
    // The analysis works again afterwards.
    EXPECT_TRUE(Run("select nombre from clientes").Ok);
}

TEST_F(ParseSelectTest, ConsistencyCheckOfTheStatementColumns) {
    TIBSQL sql;
    sql.SetDatabase(connection_->Db.get());
    sql.SetTransaction(connection_->Tr.get());
    sql.SetSQLText("select upper(nombre), cif from clientes");
    // Preparing gives the statement its columns, against which ParseSelect can compare the fields
    // it found.
    sql.Prepare();
    dictest::TraceCapture capture(tlTrace);
    const Analysis a = Run(&sql);
    // A statement column without a matching field is reported in the trace but does not make the
    // analysis fail.
    EXPECT_TRUE(a.Ok);
    const std::string trace = capture.Text();
    EXPECT_NE(trace.find("ParseSelect: Falta la entrada correspondiente para el campo UPPER en el sql 'select "
                         "upper(nombre), cif from clientes\r\n'"),
              std::string::npos);
    EXPECT_NE(trace.find("SelectParser success: select upper(nombre), cif from clientes"), std::string::npos);

    // A dataset names a second column of the same name with a number
    // (COD_CLIENTE1): the name begins with a selected column's name, so it is
    // accounted for.
    TIBQuery query;
    query.SetDatabase(connection_->Db.get());
    query.SetTransaction(connection_->Tr.get());
    query.SetSQLText(
        "select c.cod_cliente, f.cod_cliente from clientes c join facturas f on f.cod_cliente = "
        "c.cod_cliente");
    query.Open();
    ASSERT_EQ(query.Fields().Count(), 2);
    EXPECT_EQ(query.Fields()[1]->FieldName(), "COD_CLIENTE1");
    // A second capture starts empty, so the message about UPPER from the first part cannot disturb
    // the check on this query.
    dictest::TraceCapture second(tlTrace);
    EXPECT_TRUE(Run(&query).Ok);
    EXPECT_EQ(second.Text().find("Falta la entrada"), std::string::npos);
    EXPECT_NE(second.Text().find("SelectParser success"), std::string::npos);
    query.Close();
}

TEST_F(ParseSelectTest, SerialisedAcrossThreads) {
    // Every thread has its own connection; the shared lexer and parser are
    // used one analysis at a time.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop variable moves on, while the counter is
        // shared by reference and outlives the threads through the join below.
        threads.emplace_back([&failures, t] {
            try {
                dictest::Connection own;
                const std::string text =
                    t % 2 == 0 ? "select * from clientes c, facturas f" : "select p.* from sel_facturas(:a, :b, :c) p";
                // Four columns of CLIENTES and five of FACTURAS, or the three outputs of the
                // procedure. Half the threads use each text, so a result mixed up between threads
                // shows as a wrong count.
                const size_t expected = t % 2 == 0 ? 9 : 3;
                for (int i = 0; i < 40; ++i) {
                    TIBSQL sql;
                    sql.SetDatabase(own.Db.get());
                    sql.SetTransaction(own.Tr.get());
                    sql.SetSQLText(text);
                    const Analysis a = Run(&sql);
                    if (!a.Ok || a.Fields.size() != expected) ++failures;
                }
            } catch (...) { ++failures; }
        });
    }
    // Joining comes before the counter is read; a thread object destroyed while still joinable
    // would end the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
