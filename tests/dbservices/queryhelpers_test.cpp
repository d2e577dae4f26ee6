/*
 * Checks the identifier, text-cutting, procedure-call, logging and generator helpers, mostly
 * against real databases. The table tests need no connection. The fixture tests open one
 * connection each and hand its transaction to the helper under test. They then read the stored
 * rows back with Scalar and look at whether the transaction is still open. That state matters
 * throughout: a helper called without an active transaction starts and ends its own, while one
 * called inside a caller's transaction must leave it open.
 */
#include <gtest/gtest.h>

#include <map>

#include "tests/dbservices/dbtestutil.h"
#include "dbservices/orvdbutils.h"

namespace {

// A name stays bare only when it could be written unquoted: upper-case letters, digits, $ and _,
// with no digit in front. Without case sensitivity the name is folded first, so Clientes becomes
// CLIENTES, but 1ABC and MY TABLE still need quotes. Blanks around a name are trimmed, a name
// already in quotes passes unchanged, and an empty name stays empty rather than becoming a pair of
// quotes. An inner quote is doubled, so a lone quote comes out as four.
TEST(QuoteIdent, TableOfNames) {
    struct Case {
        const char* in;
        bool caseSensitive;
        const char* out;
    } cases[] = {
        {"CLIENTES", true, "CLIENTES"},
        {"  CLIENTES \t", true, "CLIENTES"},
        {"$X_1", true, "$X_1"},
        {"Clientes", true, "\"Clientes\""},
        {"Clientes", false, "CLIENTES"},
        {"1ABC", false, "\"1ABC\""},
        {"\"Mixed Name\"", true, "\"Mixed Name\""},
        {"", true, ""},
        {"A\"B", true, "\"A\"\"B\""},
        {"MY TABLE", false, "\"MY TABLE\""},
        {"_X9", true, "_X9"},
        {"\"", true, "\"\"\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(QuoteIdent(c.in, c.caseSensitive), c.out) << c.in;
    // Unquoting mirrors how the server reads names: a quoted one keeps its case, a bare one is
    // trimmed and folded to upper case.
    EXPECT_EQ(UnquoteIdent("\"Mixed Name\""), "Mixed Name");
    EXPECT_EQ(UnquoteIdent(" abc "), "ABC");
}

// The loop casts 0 to 6 to TTraceLevel, so the order of this array also pins the numeric values of
// the enum. Inserting a level in the middle would shift the names after it. The same words are
// stored in the NIVEL column, as the LogEvento tests show with AVISO and ERROR.
TEST(EventLevelName, SpanishUpperCase) {
    const char* expected[] = {"IGNORAR", "TODOS", "TRACE", "INFO", "AVISO", "ERROR", "NONE"};
    for (int i = 0; i <= 6; ++i) EXPECT_EQ(EventLevelName(static_cast<TTraceLevel>(i)), expected[i]);
}

TEST(CutToColumn, CutsInTheConnectionsCodePage) {
    std::string enes;
    for (int i = 0; i < 70; ++i) enes += "ñ";  // 2 bytes each in UTF-8, 1 in code page 1252
    // The limit of 60 counts characters of the connection's code page, while the string itself is
    // UTF-8. Each ñ is one byte in 1252 and two here, so 60 of the 70 are kept, which is 120 bytes
    // of the 140.
    EXPECT_EQ(CutToColumn(enes, 60, 1252), enes.substr(0, 120));
    EXPECT_EQ(CutToColumn("abc", 60, 1252), "abc");
    // A UTF-8 connection counts characters too; one without character set
    // counts the bytes, and never cuts inside a character.
    EXPECT_EQ(CutToColumn("a" + enes, 4, 65001), "añññ");
    // With a limit of 4 bytes, the a takes 1 and the first ñ brings it to 3. A second ñ would need
    // 5, so the cut falls before it and one byte stays unused.
    EXPECT_EQ(CutToColumn("a" + enes, 4, 65535), "añ");
    // The euro sign takes three bytes in UTF-8 but one in code page 1252, so it fits a column of
    // one character.
    EXPECT_EQ(CutToColumn("€uro", 1, 1252), "€");
}

// Gives each test a connection of its own, so a transaction left open or a statement prepared by
// one test can't reach the next through the connection object.
class DBHelpers : public ::testing::Test {
protected:
    void SetUp() override { con = std::make_unique<dbtest::RawConnection>(dbtest::BaseDatabase()); }
    void TearDown() override { con.reset(); }
    std::unique_ptr<dbtest::RawConnection> con;
    // The pointer is borrowed from con, which keeps ownership. It is valid only until TearDown
    // resets the connection.
    TIBTransaction* Tr() { return con->tr.get(); }
};

TEST_F(DBHelpers, ExecProcWithDefaultsAndCounts) {
    Variant out;
    // Only two of the three inputs are given, so the procedure's own default supplies the 7 at the
    // end of the result.
    ExecProc(Tr(), "P_CON_DEFECTO", Variant::ArrayOf({1, std::string("x")}), false, out);
    ASSERT_TRUE(out.IsArray());
    EXPECT_EQ(out[0].AsString(), "1|x|7");
    // An explicit null is a value and counts as given: it reaches the procedure as null and is not
    // taken as a request for the default.
    ExecProc(Tr(), "P_CON_DEFECTO", Variant::ArrayOf({2, Variant::Null(), 9}), false, out);
    EXPECT_EQ(out[0].AsString(), "2|<null>|9");
    EXPECT_FALSE(Tr()->InTransaction());  // started and committed by the call
    // One value is too few because only the last input has a default, four are too many, and an
    // empty Variant passes no inputs at all. The three cases must raise the same message.
    for (const Variant& bad : {Variant::ArrayOf({1}), Variant::ArrayOf({1, 2, 3, 4}), Variant()}) {
        try {
            ExecProc(Tr(), "P_CON_DEFECTO", bad, false, out);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) { EXPECT_EQ(e.Message(), "Número de parámetros de entrada está mal"); }
        // The failure path must end the call's own transaction too. Otherwise the next round would
        // start inside a transaction that nobody closes.
        EXPECT_FALSE(Tr()->InTransaction());
    }
    // A lower-case name reaches the same procedure.
    ExecProc(Tr(), "p_con_defecto", Variant::ArrayOf({3, std::string("y")}), false, out);
    EXPECT_EQ(out[0].AsString(), "3|y|7");
}

TEST_F(DBHelpers, ExecProcWithoutInputsAndWithBlobs) {
    Variant out;
    // For a procedure that takes no inputs, an empty Variant is the right argument, whereas the
    // same value is refused above for P_CON_DEFECTO. The result still arrives as an array, even
    // with one output.
    ExecProc(Tr(), "P_SIN_ENTRADAS", Variant(), false, out);
    ASSERT_TRUE(out.IsArray());
    EXPECT_EQ(out[0].AsInteger(), 42);

    // The length is passed because the data starts with a zero byte, which would otherwise end the
    // literal at once. Four raw bytes plus the six characters of " bytes" make 10.
    std::string binary("\x00\x01\xff\x80 bytes", 10);
    ExecProc(Tr(), "P_EJECUTA", Variant::ArrayOf({5, std::string("texto largo ñ"), binary}), false, out);
    ASSERT_EQ(out.ElementCount(), 5);
    EXPECT_EQ(out[0].AsString(), "A=5");
    // The text has 13 characters but 14 bytes in UTF-8, because of the ñ, so this number shows
    // that the blob was converted on its way to the server.
    EXPECT_EQ(out[1].AsInteger(), 13);
    // All ten bytes arrive: neither the leading zero nor the bytes above 127 shorten or convert
    // the binary value.
    EXPECT_EQ(out[2].AsInteger(), 10);
    EXPECT_EQ(out[3].AsString(), "texto largo ñ");
    EXPECT_TRUE(out[4].IsNull());
}

TEST_F(DBHelpers, ExecProcLeavesACallersTransactionOpen) {
    Tr()->StartTransaction();
    ExecProc(Tr(), "Z_REGISTRA_DEPURACION", Variant::ArrayOf({std::string("OBJ"), std::string("open")}), false);
    EXPECT_TRUE(Tr()->InTransaction());
    Tr()->Rollback();
    // The rollback could remove the row only if ExecProc had not committed it, so a count of 0
    // proves that the caller still decided about the work.
    EXPECT_EQ(con->Scalar("select count(*) from Z_DEPURACION_CAPTURA where TEXTO = 'open'"), "0");
    // Commit-retaining keeps the transaction and makes the work durable.
    Tr()->StartTransaction();
    ExecProc(Tr(), "Z_REGISTRA_DEPURACION", Variant::ArrayOf({std::string("OBJ"), std::string("retained")}), true);
    EXPECT_TRUE(Tr()->InTransaction());
    Tr()->Rollback();
    // The same rollback as before now comes too late: the row was already made permanent inside
    // the call, and only later work would be undone.
    EXPECT_EQ(con->Scalar("select count(*) from Z_DEPURACION_CAPTURA where TEXTO = 'retained'"), "1");
}

TEST_F(DBHelpers, ServerDateAndNow) {
    TDateTime today = GetServerDate(Tr());
    TDateTime now = GetServerNow(Tr());
    EXPECT_FALSE(Tr()->InTransaction());
    // A TDateTime holds days in its whole part and the time of day in its fraction, so a pure date
    // has a time of exactly 0.0.
    EXPECT_EQ(TimeOf(today), 0.0);
    EXPECT_EQ(DateOf(now), today);
    // Repeats the call inside an open transaction, which must survive it, in contrast to the calls
    // above that began without one and left none behind.
    Tr()->StartTransaction();
    GetServerNow(Tr());
    EXPECT_TRUE(Tr()->InTransaction());
    Tr()->Commit();
    // A null transaction is accepted and yields the zero date instead of an exception.
    EXPECT_EQ(GetServerDate(nullptr), 0.0);
}

TEST_F(DBHelpers, LogEventoWritesTheRowAndTheTrace) {
    // The capture has to exist before the first LogEvento call, since it can only hold lines
    // traced during its lifetime.
    dbtest::TraceCapture trace(tlAll);
    std::string longKey;
    for (int i = 0; i < 70; ++i) longKey += "ñ";
    LogEvento(tlWarning, "LOTE", "K", "", "X", "mensaje de prueba", "detalle\nlargo", Tr(), true);
    // The bracket joins the key and the extra text with a semicolon. The empty name between them
    // is left out instead of leaving a gap.
    EXPECT_TRUE(trace.Contains("[K;X]: mensaje de prueba"));
    EXPECT_TRUE(trace.Contains("detalle\nlargo"));
    EXPECT_FALSE(Tr()->InTransaction());
    // The empty name is expected as null in the table, which coalesce makes visible: in SQL, a
    // null operand would turn the whole concatenation into null. The final S comes from the last
    // argument, true; the call below passes false and gets N.
    EXPECT_EQ(con->Scalar("select NIVEL || '|' || TIPO_OBJETO || '|' || CLAVE || '|' || coalesce(NOMBRE, '<null>') || "
                          "'|' || EXTRA || '|' || MENSAJE || '|' || FLAG from Z_LOG_CAPTURA where MENSAJE = "
                          "'mensaje de prueba'"),
              "AVISO|LOTE|K|<null>|X|mensaje de prueba|S");
    EXPECT_EQ(con->Scalar("select DETALLE from Z_LOG_CAPTURA where MENSAJE = 'mensaje de prueba'"), "detalle\nlargo");

    // Texts are cut to the columns in the connection's code page.
    LogEvento(tlError, "T", longKey, "", "", "corte", "", Tr(), false);
    // The key of 70 characters is cut to the 60 that CLAVE holds, 120 bytes in UTF-8. Without the
    // cut the server would refuse the value as too long.
    EXPECT_EQ(con->Scalar("select CLAVE from Z_LOG_CAPTURA where MENSAJE = 'corte'"), longKey.substr(0, 120));
    EXPECT_EQ(
        con->Scalar("select NIVEL || FLAG || coalesce(DETALLE, '<null>') from Z_LOG_CAPTURA where MENSAJE = 'corte'"),
        "ERRORN<null>");
}

TEST_F(DBHelpers, LogEventoKeepsItsStatementOverCommitsReconnectsAndNewTransactions) {
    // The message is pasted into the SQL text as it is, so the messages used with this helper must
    // not contain a single quote.
    auto rows = [&](const std::string& msg) {
        return con->Scalar("select count(*) from Z_LOG_CAPTURA where MENSAJE = '" + msg + "'");
    };
    // In the caller's transaction, over its ends.
    Tr()->StartTransaction();
    LogEvento(tlInfo, "T", "K", "", "", "guardada 1", "", Tr(), false);
    Tr()->Commit();
    Tr()->StartTransaction();
    // The statement was first used in a transaction that has since been committed, so this call
    // shows that it works in the next one. The rollback then takes only this second row away.
    LogEvento(tlInfo, "T", "K", "", "", "guardada 2", "", Tr(), false);
    Tr()->Rollback();
    EXPECT_EQ(rows("guardada 1"), "1");
    EXPECT_EQ(rows("guardada 2"), "0");
    // After a reconnect the statement is prepared again.
    con->db->Close();
    con->db->Open();
    EXPECT_NO_THROW(LogEvento(tlInfo, "T", "K", "", "", "tras reconectar", "", Tr(), false));
    EXPECT_EQ(rows("tras reconectar"), "1");
    // A transaction on another database of its own.
    dbtest::RawConnection other(dbtest::BaseDatabase());
    Tr()->SetDefaultDatabase(other.db.get());
    EXPECT_NO_THROW(LogEvento(tlInfo, "T", "K", "", "", "otra conexion", "", Tr(), false));
    EXPECT_EQ(rows("otra conexion"), "1");
    // The transaction must point back to the fixture's connection before other goes out of scope
    // at the end of the test, and the calls below rely on it as well.
    Tr()->SetDefaultDatabase(con->db.get());
    // A transaction freed after use frees its statement with it.
    {
        TIBTransaction own;
        own.SetDefaultDatabase(con->db.get());
        EXPECT_NO_THROW(LogEvento(tlInfo, "T", "K", "", "", "propia", "", &own, false));
    }
    // Runs after the local transaction is gone, so it would fail if LogEvento still held on to the
    // statement that went with it.
    EXPECT_NO_THROW(LogEvento(tlInfo, "T", "K", "", "", "de nuevo", "", Tr(), false));
    EXPECT_EQ(rows("propia"), "1");
    EXPECT_EQ(rows("de nuevo"), "1");
}

TEST_F(DBHelpers, LogEventoWithoutTheProcedureStillTraces) {
    dbtest::RawConnection other(dbtest::NoConexionDatabase());
    dbtest::TraceCapture trace(tlAll);
    // The call fails in the database, yet the message is expected in the trace. An event that
    // can't be stored therefore still leaves a record, and the caller still gets the exception.
    EXPECT_THROW(LogEvento(tlError, "T", "K", "", "", "sin procedimiento", "", other.tr.get(), false), Exception);
    EXPECT_TRUE(trace.Contains("[K]: sin procedimiento"));
    EXPECT_FALSE(other.tr->InTransaction());
}

}  // namespace

namespace {

TEST_F(DBHelpers, GeneratorValuesAre64BitAndConsecutive) {
    // The start value is six below 2 to the power of 32. The next value, 4294967291, doesn't fit a
    // signed 32-bit integer and would come back as -5 if it were narrowed on the way.
    con->Exec("set generator GEN_QV_RESULTADO to 4294967290");
    int64_t a = GetGeneratorValue(Tr(), "GEN_QV_RESULTADO");
    // The lower-case name must reach the same generator, which the value exactly one higher
    // confirms.
    int64_t b = GetGeneratorValue(Tr(), "gen_qv_resultado");
    EXPECT_EQ(a, 4294967291LL);
    EXPECT_EQ(b, a + 1);
    EXPECT_FALSE(Tr()->InTransaction());
    Tr()->StartTransaction();
    GetGeneratorValue(Tr(), "GEN_QV_RESULTADO");
    EXPECT_TRUE(Tr()->InTransaction());
    Tr()->Commit();
    try {
        // The message has to name the missing generator, and the transaction started for the
        // failed call must be closed again.
        GetGeneratorValue(Tr(), "NO_EXISTE");
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) { EXPECT_NE(e.Message().find("NO_EXISTE"), std::string::npos) << e.Message(); }
    EXPECT_FALSE(Tr()->InTransaction());
}

// Every text column of the event and debug rows takes as many characters as
// it declares, of one, two or three bytes in UTF-8, over a WIN1252 and over a
// UTF-8 connection; one character more is cut to the whole characters that fit.
TEST(EventRows, TextsAsLongAsTheirColumns) {
    struct Column {
        const char* Name;
        size_t Size;
    } const columns[] = {{"TIPO_OBJETO", 20}, {"CLAVE", 60}, {"NOMBRE", 60}, {"EXTRA", 60}, {"MENSAJE", 255}};
    const char* patterns[] = {"Lote ", "ñáÇ", "€“”", "Tarea Ñ€ç "};
    // Counts on through all the cases and is put in front of each text, so no two texts are equal
    // and a row left by an earlier round can't satisfy a later check.
    int n = 0;
    for (const char* charset : {"WIN1252", "UNICODE_FSS"}) {
        dbtest::RawConnection c(dbtest::BaseDatabase(), charset);
        for (const char* pattern : patterns) {
            for (bool over : {false, true}) {
                SCOPED_TRACE(std::string(charset) + " " + pattern + (over ? " one over" : ""));
                std::map<std::string, std::string> full;
                for (const Column& col : columns)
                    full[col.Name] = testsupport::FullText(std::to_string(++n) + pattern, col.Size);
                // In the second round each text is one euro sign longer than its column. The
                // expected value stays the full text, so exactly that last character must be cut.
                auto given = [&](const char* name) { return over ? full[name] + "€" : full[name]; };
                LogEvento(tlInfo, given("TIPO_OBJETO"), given("CLAVE"), given("NOMBRE"), given("EXTRA"),
                          given("MENSAJE"), "", c.tr.get(), false);
                RegistraDepuracion(given("CLAVE"), given("MENSAJE"), c.tr.get());
                // A fresh connection sees only committed rows, so the checks also prove that both
                // calls ended their transactions.
                dbtest::RawConnection reader(dbtest::BaseDatabase());
                for (const Column& col : columns)
                    EXPECT_EQ(reader.Scalar(std::string("select ") + col.Name +
                                            " from Z_LOG_CAPTURA where ID = (select max(ID) from Z_LOG_CAPTURA)"),
                              full[col.Name])
                        << col.Name;
                EXPECT_EQ(reader.Scalar("select OBJETO from Z_DEPURACION_CAPTURA where ID = (select max(ID) from "
                                        "Z_DEPURACION_CAPTURA)"),
                          full["CLAVE"]);
                EXPECT_EQ(reader.Scalar("select TEXTO from Z_DEPURACION_CAPTURA where ID = (select max(ID) from "
                                        "Z_DEPURACION_CAPTURA)"),
                          full["MENSAJE"]);
            }
        }
    }
}

TEST_F(DBHelpers, RegistraDepuracionCutsItsTexts) {
    std::string longText(300, 'x');
    RegistraDepuracion(std::string(80, 'o'), longText, Tr());
    EXPECT_FALSE(Tr()->InTransaction());
    // 80 and 300 characters went in, and 60 and 255 are the widths that remain. The lengths are
    // taken on the server, from what was really stored.
    EXPECT_EQ(con->Scalar("select char_length(OBJETO) || '/' || char_length(TEXTO) from Z_DEPURACION_CAPTURA where "
                          "TEXTO starting with 'xxx'"),
              "60/255");
    RegistraDepuracion("a", "b", nullptr);  // without a transaction nothing happens
}

}  // namespace
