// The condition evaluator over a record (values, NULL rules, IN lists, the
// right-leaning logical words, every syntax message), its cache of cut
// conditions, the key SQL of lookup fields against the server, and the column
// type texts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "tests/dbservices/metatestutil.h"
#include "dbservices/orvcondition.h"
#include "foundation/orvutilsbase.h"

using metatest::TMemDataSet;

namespace {

// Builds a dataset of one row and returns it already open, so callers evaluate against that row
// without moving to it. FECHA is the one NULL in the row; the cases about NULL lean on it. The
// texts in ESTADO, TIPO and LETRA are "A", "B" and "Q", while the columns A, B and C hold 1, 2 and
// 3, so the same letter can be a field name in one place and a stored text in another.
std::unique_ptr<TMemDataSet> Record() {
    auto ds = std::make_unique<TMemDataSet>(
        std::vector<TMemDataSet::Column>{{"ESTADO", ftString, 5},
                                         {"TIPO", ftString, 5},
                                         {"LETRA", ftString, 5},
                                         {"NOMBRE", ftString, 10},
                                         {"FECHA", ftDate},
                                         {"ALTA", ftDate},
                                         {"IMPORTE", ftFloat},
                                         {"A", ftInteger},
                                         {"B", ftInteger},
                                         {"C", ftInteger},
                                         {"ACTIVO", ftBoolean}},
        std::vector<std::vector<Variant>>{{Variant("A"), Variant("B"), Variant("Q"), Variant("Ana"), Variant::Null(),
                                           Variant::FromDate(EncodeDate(2024, 1, 15)), Variant(10.5), Variant(1),
                                           Variant(2), Variant(3), Variant(true)}});
    ds->Open();
    return ds;
}

struct BoolCase {
    const char* Condition;
    bool Expected;
};

// Runs each condition through the overload that fills a caller's Variant and expects a real
// boolean, not a value that merely converts to one.
TEST(EvaluaCondicion, ComparisonsAndLogicalWordsGiveBooleans) {
    auto ds = Record();
    // NULL takes part in comparisons as a value that equals itself and ranks below the others,
    // which is not how SQL treats it. With FECHA NULL and IMPORTE 10.5, "FECHA = NULL" and "FECHA
    // <= IMPORTE" are true, while "IMPORTE < NULL" is false. A logical word takes all that follows
    // as its right side: with A = 1, B = 2 and C = 3, "A = 2 AND B = 2 OR C = 3" is false AND
    // (true), so false, where the usual precedence would give true. "NOT A = 2 AND B = 3" negates
    // the whole rest and gives true, where a NOT bound to its nearest comparison would give false.
    const BoolCase cases[] = {
        {"ESTADO = 'A'", true},
        {"estado = 'a'", false},  // found without regard to case, compared by bytes
        {"LETRA = Q", true},      // a word that is no field is a text
        {"LETRA = q", false},
        {"\"LETRA\" = 'Q'", true},
        {"FECHA = NULL", true},
        {"FECHA = null", true},
        {"FECHA = 'null'", true},
        {"FECHA <> NULL", false},
        {"IMPORTE < NULL", false},
        {"IMPORTE > NULL", true},
        {"FECHA > IMPORTE", false},
        {"FECHA <= IMPORTE", true},
        {"IMPORTE >= FECHA", true},
        {"FECHA < IMPORTE", false},
        {"IMPORTE <> FECHA", true},
        {"IMPORTE = 10.5", true},
        {"IMPORTE > 10", true},
        {"-1 < A", true},
        {"A = .5", false},
        {"ALTA > 45000", true},  // date-time values compare by value
        {"NOMBRE < 'Anb'", true},
        {"'Ab' < 'Abc'", true},  // a beginning ranks first
        {"'b' > 'B'", true},
        {"= A 1", true},  // the operator may come first or last
        {"A 1 =", true},
        {"1.2.3 <", false},  // 1.2 and .3
        {"1.2.3 >", true},
        {"TIPO IN ('A', 'B', 3)", true},
        {"TIPO IN ('A', 'C')", false},
        {"A IN (3, 1)", true},
        {"TIPO IN ('B', #)", true},  // the walk stops at the first match
        {"TIPO IN ('B' 'C')", true},
        {"C = 3 AND (A = 1 OR B = 2)", true},
        {"A = 1 AND NOT (B = 2)", false},
        {"A = 2 AND B = 2 OR C = 3", false},  // A = 2 AND (B = 2 OR C = 3)
        {"NOT A = 2 AND B = 3", true},        // NOT (A = 2 AND B = 3)
        {"A = 1 AND ACTIVO", true},
        {"NOT ACTIVO", false},
        {"() A = 1", true},  // an empty group gives no value
        {"((A = 1))", true},
        {"a = 1 and b = 2 and not c = 4", true},
    };
    for (const auto& c : cases) {
        // A fresh Variant for each case, because the evaluator may leave a value in it and an
        // earlier result must not pass for the present one.
        Variant r;
        ASSERT_NO_THROW(EvaluaCondicion(ds.get(), c.Condition, r)) << c.Condition;
        // The type is asserted before AsBoolean reads the value. An ASSERT leaves the test at the
        // first wrong type, so the cases after it do not run; a wrong value only records a failure
        // and the loop goes on.
        ASSERT_TRUE(r.IsBoolean()) << c.Condition << " -> " << VariantToText(r, false);
        EXPECT_EQ(r.AsBoolean(), c.Expected) << c.Condition;
    }
}

// A condition without an operator gives back its one value in that value's own type. Nothing to
// evaluate and a NULL result are different answers: blank text gives an empty Variant, while a
// NULL field or the word NULL gives a null one.
TEST(EvaluaCondicion, SingleValuesAndEmptyConditions) {
    auto ds = Record();
    EXPECT_TRUE(EvaluaCondicion(ds.get(), "").IsEmpty());
    EXPECT_TRUE(EvaluaCondicion(ds.get(), " \t\r\n ").IsEmpty());
    EXPECT_EQ(EvaluaCondicion(ds.get(), "A").AsInteger(), 1);
    // A group hands its value on unchanged, so a number inside brackets stays a number and is not
    // turned into a boolean.
    EXPECT_EQ(EvaluaCondicion(ds.get(), "(B)").AsInteger(), 2);
    EXPECT_EQ(EvaluaCondicion(ds.get(), "'texto'").AsString(), "texto");
    EXPECT_EQ(EvaluaCondicion(ds.get(), "'o''k'").AsString(), "o''k");  // a doubled quote stays doubled
    EXPECT_TRUE(EvaluaCondicion(ds.get(), "FECHA").IsNull());
    EXPECT_TRUE(EvaluaCondicion(ds.get(), "NULL").IsNull());
    EXPECT_DOUBLE_EQ(EvaluaCondicion(ds.get(), "-2.5").AsDouble(), -2.5);
    // Without a dataset every word is a text.
    EXPECT_TRUE(EvaluaCondicion(nullptr, "X = X").AsBoolean());
}

// The message is compared whole, including the spaces inside the quoted part, so a change in how a
// condition is cut shows up here even when it still raises an error.
struct ErrorCase {
    const char* Condition;
    const char* Message;
};

// An error quotes the text of the evaluation in which it arose, not always the caller's whole
// text. In "A = 1 AND B # 2" the right side is a condition of its own, so the message quotes ' B #
// 2' with its leading space. For a group it quotes what stands between the brackets. A bracket or
// a bare field to the left of AND is refused, although both may stand on its right.
TEST(EvaluaCondicion, SyntaxErrorsNameTheConditionOfTheirEvaluation) {
    auto ds = Record();
    // The number in brackets after an unknown character is its position, counted from 1 in the
    // text being cut. In "A = 1 # 2" the # is character 7; in ' B # 2' it is character 4. Inside
    // an IN list the count starts after the opening bracket, so "'A', #" gives 6 although the
    // message quotes the whole condition. A value left without an operator is shown as evaluated:
    // Z is no field and appears as a String, while C is a field and appears as its value 3.
    const ErrorCase cases[] = {
        {"TIPO IN 'A'", "Error de sintaxis para la condición 'TIPO IN 'A'' (lista de valores del operador IN)."},
        {"TIPO IN", "Error de sintaxis para la condición 'TIPO IN' (lista de valores del operador IN)."},
        {"A = 1 NOT B = 2", "Error de sintaxis para la condición 'A = 1 NOT B = 2' (NOT mal colocado)."},
        {"(A = 1) AND B = 2", "Error de sintaxis para la condición '(A = 1) AND B = 2' (operador AND mal colocado)."},
        {"A AND B = 2", "Error de sintaxis para la condición 'A AND B = 2' (operador AND mal colocado)."},
        {"A = 1 B = 2", "Error de sintaxis para la condición 'A = 1 B = 2' (operador = mal colocado)."},
        {"A = = 1", "Error de sintaxis para la condición 'A = = 1' (operador = mal colocado)."},
        {"X Y Z", "Error de sintaxis para la condición 'X Y Z' (valor sin operador (String) Z)."},
        {"A B C", "Error de sintaxis para la condición 'A B C' (valor sin operador 3)."},
        {"1 2", "Error de sintaxis para la condición '1 2'."},
        {"IMPORTE > 1.2.3", "Error de sintaxis para la condición 'IMPORTE > 1.2.3'."},
        {"A =", "Error de sintaxis para la condición 'A ='."},
        {"A => 1", "Error de sintaxis para la condición 'A => 1' (operador => desconocido)."},
        {"A = 1 # 2", "Error de sintaxis para la condición 'A = 1 # 2' (7)."},
        {"A = 1 AND B # 2", "Error de sintaxis para la condición ' B # 2' (4)."},
        {"A = 1 AND", "Error de sintaxis para la condición 'A = 1 AND' (parte '' no es boolean)."},
        {"A = 1 OR 5", "Error de sintaxis para la condición 'A = 1 OR 5' (parte ' 5' no es boolean)."},
        {"A OR B = 2", "Error de sintaxis para la condición 'A OR B = 2' (operador OR mal colocado)."},
        {"NOT A", "Error de sintaxis para la condición 'NOT A' (parte ' A' no es boolean)."},
        {"A = 1 AND (B = 2 C = 3)", "Error de sintaxis para la condición 'B = 2 C = 3' (operador = mal colocado)."},
        {"A = 1 AND B = 2 AND C", "Error de sintaxis para la condición ' B = 2 AND C' (parte ' C' no es boolean)."},
        {"\"NOPE\" = 1", "Error de sintaxis para la condición '\"NOPE\" = 1' (no existe el campo NOPE)."},
        {"A = 1 TIPO IN ('B')",
         "Error de sintaxis para la condición 'A = 1 TIPO IN ('B')' (operador IN mal colocado)."},
        {"TIPO IN (ESTADO)", "Error de sintaxis para la condición 'TIPO IN (ESTADO)' (ESTADO)."},
        {"TIPO IN ((1))", "Error de sintaxis para la condición 'TIPO IN ((1))' ((1))."},
        {"TIPO IN ('A', #)", "Error de sintaxis para la condición 'TIPO IN ('A', #)' (6)."},
        {"'abc", "String abierto en ''abc'"},
        {"(A = 1", "Paréntesis sin cerrar en '(A = 1'"},
        {"A = 1 AND (B = 2", "Paréntesis sin cerrar en ' (B = 2'"},
        {"\"A = 1", "Quoted string abierto en '\"A = 1'"},
    };
    for (const auto& c : cases) {
        // The try stands inside the loop, so a condition that raises nothing is recorded with the
        // value it gave and the remaining cases still run.
        try {
            Variant r;
            EvaluaCondicion(ds.get(), c.Condition, r);
            ADD_FAILURE() << c.Condition << " gave " << VariantToText(r, false);
        } catch (const Exception& e) { EXPECT_EQ(e.Message(), c.Message) << c.Condition; }
    }
    // A number the conversion refuses raises the conversion error.
    EXPECT_THROW(EvaluaCondicion(ds.get(), "- = 1"), EConvertError);
    // TIPO holds "B", so 'A' does not match and the walk goes on to the lone point, which cannot
    // become a number. Had the first entry matched, the walk would have stopped before it.
    EXPECT_THROW(EvaluaCondicion(ds.get(), "TIPO IN ('A', .)"), EConvertError);
}

// The result is written while the condition is being evaluated, not at the end. "A = 1" has
// already put true into r when the second = is found misplaced, so "previo" is gone. A caller that
// catches the exception must not take its Variant as untouched.
TEST(EvaluaCondicion, TheCallersVariantKeepsWhatWasAssignedBeforeAnError) {
    auto ds = Record();
    Variant r = Variant("previo");
    EXPECT_THROW(EvaluaCondicion(ds.get(), "A = 1 B = 2", r), Exception);
    ASSERT_TRUE(r.IsBoolean());
    EXPECT_TRUE(r.AsBoolean());
}

// One condition is evaluated over four records, and then a text is shared between two datasets.
// What the cache keeps must therefore be the cut text alone: neither field values nor the decision
// that a word is a field may be stored with it.
TEST(EvaluaCondicion, ACutConditionServesEveryRecordWithItsOwnValues) {
    auto ds = std::make_unique<TMemDataSet>(std::vector<TMemDataSet::Column>{{"N", ftInteger}, {"T", ftString, 5}},
                                            std::vector<std::vector<Variant>>{{Variant(1), Variant("x")},
                                                                              {Variant(2), Variant("y")},
                                                                              {Variant(3), Variant::Null()},
                                                                              {Variant(4), Variant("x")}});
    ds->Open();
    // The cache is shared by the whole process and earlier tests have filled it. Without this call
    // the size check below would count their conditions, and the groups might already be cut
    // before the first record.
    ClearConditionCache();
    // The capture works at trace level because the test counts the bracket search by its trace
    // lines; this is the visible sign that a text is being cut.
    metatest::TraceCapture trace(tlTrace);
    const std::string condition = "N > 1 AND (T = 'x' OR (T = NULL))";
    std::vector<bool> results;
    size_t afterFirst = 0;
    for (ds->First(); !ds->Eof(); ds->Next()) {
        results.push_back(EvaluaCondicion(ds.get(), condition).AsBoolean());
        // Keeps the number of bracket searches after the first record. It is compared with the
        // total at the end, where an equal number means that the later records cut nothing again.
        if (afterFirst == 0) afterFirst = trace.Count("FindMatchingBracket returns");
    }
    // Record by record: 1 > 1 is false; 2 passes but "y" is neither 'x' nor NULL; 3 passes through
    // its NULL text; 4 passes through "x".
    EXPECT_EQ(results, (std::vector<bool>{false, false, true, true}));
    // The nested groups add no entries of their own: one condition text with two levels of
    // brackets counts as one.
    EXPECT_EQ(ConditionCacheSize(), 1u);
    // The groups were cut at the first record only.
    EXPECT_GT(afterFirst, 0u);
    EXPECT_EQ(trace.Count("FindMatchingBracket returns"), afterFirst);

    // The same text on another dataset resolves its words there.
    auto other = std::make_unique<TMemDataSet>(std::vector<TMemDataSet::Column>{{"T", ftString, 5}},
                                               std::vector<std::vector<Variant>>{{Variant("z")}});
    other->Open();
    // Here N is an integer field holding 1, which differs from the text 'N'. The next line finds
    // no such column, reads the word as the text N and gets true. If the cut condition remembered
    // the field from this call, the second answer would be wrong.
    EXPECT_FALSE(EvaluaCondicion(ds.get(), "N = 'N'").AsBoolean());    // the field N
    EXPECT_TRUE(EvaluaCondicion(other.get(), "N = 'N'").AsBoolean());  // the text N
}

// Since each AND takes the whole rest as its right side, an evaluator that called itself for that
// side would go 20000 calls deep here. The chain guards against running out of stack as well as
// against losing the last parts.
TEST(EvaluaCondicion, LongChainsOfLogicalWordsAreEvaluatedWhole) {
    auto ds = Record();
    std::string all, last;
    for (int i = 0; i < 20000; ++i) all += (i ? " AND " : "") + std::string("A = 1");
    EXPECT_TRUE(EvaluaCondicion(ds.get(), all).AsBoolean());
    // B holds 2, so only the very last part is false. The result shows that the evaluation reaches
    // the end of the chain.
    EXPECT_FALSE(EvaluaCondicion(ds.get(), all + " AND B = 5").AsBoolean());
    // "B = 5" is false, so the answer has to come from the long chain on the right of the OR.
    EXPECT_TRUE(EvaluaCondicion(ds.get(), "B = 5 OR " + all).AsBoolean());
    try {
        // The fault sits at the end of the chain, and the message quotes the innermost evaluation,
        // the last comparison with its AND, rather than the full text of some 200000 characters.
        EvaluaCondicion(ds.get(), all + " AND 7");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Error de sintaxis para la condición ' A = 1 AND 7' (parte ' 7' no es boolean).");
    }
}

// Four threads evaluate at the same time without a dataset, so the cut conditions are what they
// share. Some texts are a thread's own and one is common to them all.
TEST(EvaluaCondicion, ThreadsShareTheCutConditions) {
    // More distinct texts than the cache keeps, so that it is emptied while
    // other threads still evaluate what they took from it.
    std::vector<std::thread> threads;
    // The threads count wrong answers here instead of asserting, and the main thread checks the
    // total once they have ended. The counter is atomic because several threads may raise it
    // together.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The counter is
        // captured by reference, which holds because the threads are joined before it goes out of
        // scope.
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 400; ++i) {
                const int n = (i * 7 + t) % 700;
                // True for whatever number is drawn: 7 gives "7 < 8 AND 'a' IN ('b', 'a')", where
                // the list matches at its second entry. Both sides contain something to cut, a
                // comparison and a list.
                const std::string own = std::to_string(n) + " < " + std::to_string(n + 1) + " AND 'a' IN ('b', 'a')";
                if (!EvaluaCondicion(nullptr, own).AsBoolean()) ++wrong;
                // All threads ask for this same text again and again, between their own. Both
                // comparisons are false, so a true answer means that a thread read another
                // condition's parts.
                if (EvaluaCondicion(nullptr, "1 = 2 OR (2 = 3)").AsBoolean()) ++wrong;
            }
        });
    }
    // Joined before the counter and the cache size are read, so both are final.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // 512 is the limit the cache must respect, also when several threads add to it at once.
    EXPECT_LE(ConditionCacheSize(), 512u);
}

// The evaluator reads a server dataset through the same call as the in-memory one. The order by
// fixes the sequence of the rows, which the expected list needs because it is compared by
// position.
TEST(EvaluaCondicion, ReadsTheFieldsOfAFirebirdDataset) {
    metatest::Conn c;
    auto ds = c.DataSet("select EMP, NRO, TOTAL, FECHA, DESCRIPCION from CAB order by EMP, NRO");
    ds->Open();
    std::vector<bool> r;
    for (ds->First(); !ds->Eof(); ds->Next())
        r.push_back(EvaluaCondicion(ds.get(), "TOTAL > 5 AND DESCRIPCION IN ('Primera', 'Tercera')").AsBoolean());
    EXPECT_EQ(r, (std::vector<bool>{true, false, true}));
}

// ---------------------------------------------------------------------------
// MaxSQL
// ---------------------------------------------------------------------------

std::string Max(TIBTransaction* tr, const std::string& table, const std::string& field, const std::string& ojearTabla,
                const std::string& ojearSQL, const std::string& desc) {
    // A start value that MaxSQL would not produce. Several cases expect an empty statement, and
    // with an empty start they would pass even if MaxSQL never wrote to its output.
    std::string s = "<unset>";
    MaxSQL(tr, table, field, ojearTabla, ojearSQL, desc, s);
    return s;
}

// Covers the two ways to the statement. With a lookup table, the last column of its primary key is
// compared with the field, and the other key columns take their conditions from the lookup query.
// Without one, the foreign key that ends in the field supplies both the table and the pairs of
// columns.
TEST(MaxSQL, LookupSettingsAndForeignKeysGiveTheDescriptionStatement) {
    metatest::Conn c;
    TIBTransaction* tr = c.Tr.get();
    struct Case {
        // For LINEA looked up in CAB, whose key is EMP and NRO, the last column gives "NRO =
        // :LINEA" and the query's "EMP = :EMP" is added. Its condition on FECHA and its order by
        // are dropped, as they do not concern the key. In Desc a name after the bar replaces the
        // last key column: "DESCRIPCION|NUMERO" gives "NUMERO = :LINEA".
        const char *Table, *Field, *OjearTabla, *OjearSQL, *Desc, *Expected;
        // Cases that set this to false have their statement compared as text and are not sent to
        // the server.
        bool Run = true;
    } cases[] = {
        // Lookup form: the last key column with the field, the others from the lookup query.
        {"LIN", "LINEA", "CAB", "select NRO, DESCRIPCION from CAB where EMP = :EMP", "DESCRIPCION",
         "select max(DESCRIPCION) from CAB where NRO = :LINEA and EMP = :EMP"},
        {"LIN", "LINEA", "CAB",
         "select NRO, DESCRIPCION\nfrom CAB\nwhere FECHA > '2000-01-01' and emp = 'A' order by 1", "DESCRIPCION",
         "select max(DESCRIPCION) from CAB where NRO = :LINEA and emp = 'A'", false},
        {"LIN", "LINEA", "CAB", "select NRO, DESCRIPCION from CAB where EMP = :EMP", "DESCRIPCION|NUMERO",
         "select max(DESCRIPCION) from CAB where NUMERO = :LINEA and EMP = :EMP", false},
        // Without the other key column in the query the conditions stop.
        {"LIN", "LINEA", "CAB", "select NRO, DESCRIPCION from CAB", "DESCRIPCION",
         "select max(DESCRIPCION) from CAB where NRO = :LINEA"},
        {"LIN", "ARTICULO", "ARTICULO", "", "NOMBRE", "select max(NOMBRE) from ARTICULO where COD = :ARTICULO"},
        // A lookup table without primary key gives nothing.
        {"LIN", "ARTICULO", "SIN_CLAVE", "select A, B from SIN_CLAVE", "B", ""},
        // Foreign-key form: the key whose last column is the field.
        {"LIN", "NRO", "", "", "DESCRIPCION", "select max(DESCRIPCION) from CAB where EMP = :EMP and NRO = :NRO"},
        {"FAMILIA", "COD_PADRE", "", "", "NOMBRE", "select max(NOMBRE) from FAMILIA where COD = :COD_PADRE"},
        {"LIN", "EMP", "", "", "DESCRIPCION", ""},
        {"LIN", "CANTIDAD", "", "", "DESCRIPCION", ""},
    };
    for (const auto& k : cases) {
        std::string s = Max(tr, k.Table, k.Field, k.OjearTabla, k.OjearSQL, k.Desc);
        EXPECT_EQ(s, k.Expected) << k.Table << "." << k.Field << " / " << k.OjearTabla;
        EXPECT_FALSE(tr->InTransaction());  // a transaction it started is ended again
        // An empty statement means that no description can be looked up, so there is nothing to
        // prepare.
        if (s.empty() || !k.Run) continue;
        // The statement prepares and runs with the field's value as parameter.
        tr->StartTransaction();
        TIBSQL q;
        q.SetDatabase(c.Db.get());
        q.SetTransaction(tr);
        q.SetSQLText(s);
        // One value serves for text and number columns alike, as the server converts it. It need
        // not match a row, because max without grouping returns one row in any case.
        for (int i = 0; i < q.Params().Count(); ++i) q.Params()[i].SetAsString("1");
        EXPECT_NO_THROW(q.ExecQuery()) << s;
        q.Close();
        // Ends the transaction so that the next case starts without one. Otherwise the check after
        // MaxSQL would see this transaction and not one left open by the call.
        tr->Rollback();
    }
    // An active transaction stays active.
    tr->StartTransaction();
    EXPECT_EQ(Max(tr, "LIN", "NRO", "", "", "DESCRIPCION"),
              "select max(DESCRIPCION) from CAB where EMP = :EMP and NRO = :NRO");
    // The counterpart of the check in the loop: MaxSQL ends a transaction that it started itself,
    // but leaves the caller's running.
    EXPECT_TRUE(tr->InTransaction());
    tr->Rollback();
}

TEST(MaxSQL, DatabaseErrorsPassToTheCallerAfterTheCleanUp) {
    metatest::Conn c;
    // With the connection closed the catalogue cannot be read, which makes MaxSQL fail on its way.
    // The exception must reach the caller, and no transaction may remain active behind it.
    c.Db->Close();
    std::string s;
    EXPECT_THROW(MaxSQL(c.Tr.get(), "LIN", "NRO", "", "", "X", s), Exception);
    EXPECT_FALSE(c.Tr->InTransaction());
}

// ---------------------------------------------------------------------------
// FieldTypeToDDL
// ---------------------------------------------------------------------------

TEST(FieldTypeToDDL, TypeTextsWithTheirClauses) {
    // The numbers are given as the Firebird catalogue stores them, and the expected text is the
    // type as a create table would declare it.
    struct Case {
        // A negative Scale gives the digits after the point. With Precision 0 the widest precision
        // of the integer type is used: type 8 with scale -2 gives NUMERIC(9,2), type 7 gives 4
        // digits and type 16 gives 18. Length counts bytes, so it is divided by the width of the
        // character set: 80 in UTF8 gives VARCHAR(20), 30 in UNICODE_FSS gives CHAR(10) and 40 in
        // SJIS_0208 gives VARCHAR(20).
        int Type, Sub, Length, Precision, Scale;
        // Array bounds come in pairs of lower and upper: {1, 3, 0, 2} becomes [1:3,0:2]. An empty
        // list means that the column is no array; for a blob the bounds are not written.
        std::vector<int32_t> Bounds;
        // Written for blobs when it is not zero; zero leaves the SEGMENT SIZE clause out.
        int Segment;
        // Blank texts and NONE, in either case of letters, add no clause, and surrounding spaces
        // are trimmed. The order of the clauses matters to the server: the character set comes
        // first, then the default, then NOT NULL, with CHECK or COLLATE after them. A Computed
        // text replaces the type and the other clauses altogether. It gets brackets unless one
        // pair already encloses it whole, so "(A) || (B)" is still wrapped, as its first bracket
        // closes before the end.
        const char *CharSet, *Collation, *Check, *Computed, *Default;
        bool NotNull;
        const char* Expected;
    } cases[] = {
        {37,
         0,
         20,
         0,
         0,
         {},
         0,
         "WIN1252",
         "PXW_SPAN",
         "",
         "",
         "DEFAULT 'X'",
         true,
         "VARCHAR(20) CHARACTER SET WIN1252 DEFAULT 'X' NOT NULL COLLATE PXW_SPAN"},
        {8, 0, 4, 0, 0, {1, 10}, 0, "", "", "", "", "", false, "INTEGER [1:10]"},
        {8, 1, 4, 0, -2, {}, 0, "", "", "", "", "", false, "NUMERIC(9,2)"},
        {7, 1, 2, 0, -1, {}, 0, "", "", "", "", "", false, "NUMERIC(4,1)"},
        {16, 2, 8, 12, -4, {}, 0, "", "", "", "", "", false, "DECIMAL(12,4)"},
        {16, 1, 8, 0, -6, {}, 0, "", "", "", "", "", false, "NUMERIC(18,6)"},
        {7, 0, 2, 0, 0, {1, 3, 0, 2}, 0, "", "", "", "", "", false, "SMALLINT [1:3,0:2]"},
        {16,
         0,
         8,
         0,
         0,
         {},
         0,
         "NONE",
         "none",
         "CHECK (VALUE > 0)",
         "",
         "DEFAULT 0",
         true,
         "BIGINT DEFAULT 0 NOT NULL CHECK (VALUE > 0)"},
        {10, 0, 4, 0, 0, {}, 0, "", "", "", "", "", false, "FLOAT"},
        {27, 0, 8, 0, 0, {1, 2}, 0, "", "", "", "", "", false, "DOUBLE PRECISION [1:2]"},
        {12, 0, 4, 0, 0, {}, 0, "", "", "", "", "DEFAULT CURRENT_DATE", false, "DATE DEFAULT CURRENT_DATE"},
        {13, 0, 4, 0, 0, {}, 0, "", "", "", "", "", false, "TIME"},
        {35, 0, 8, 0, 0, {}, 0, "", "", "", "", "", false, "TIMESTAMP"},
        {14, 0, 4, 0, 0, {}, 0, " win1252 ", " ", "", "", "", false, "CHAR(4) CHARACTER SET win1252"},
        {14, 0, 1, 0, 0, {}, 0, "OCTETS", "OCTETS", "", "", "", false, "CHAR(1) CHARACTER SET OCTETS COLLATE OCTETS"},
        // Sizes are characters: a multi-byte set keeps the declared size.
        {37, 0, 80, 0, 0, {}, 0, "UTF8", "UTF8", "", "", "", false, "VARCHAR(20) CHARACTER SET UTF8 COLLATE UTF8"},
        {14, 0, 30, 0, 0, {}, 0, "UNICODE_FSS", "", "", "", "", false, "CHAR(10) CHARACTER SET UNICODE_FSS"},
        {37, 0, 40, 0, 0, {}, 0, "SJIS_0208", "", "", "", "", false, "VARCHAR(20) CHARACTER SET SJIS_0208"},
        {261,
         1,
         8,
         0,
         0,
         {},
         80,
         "WIN1252",
         "",
         "",
         "",
         "",
         false,
         "BLOB SUB_TYPE 1 SEGMENT SIZE 80 CHARACTER SET WIN1252"},
        {261, 0, 8, 0, 0, {1, 2}, 0, "", "", "", "", "", true, "BLOB SUB_TYPE 0 NOT NULL"},
        {261, -3, 8, 0, 0, {}, 0, "", "", "", "", "", false, "BLOB SUB_TYPE -3"},
        {16,
         0,
         8,
         0,
         0,
         {},
         0,
         "",
         "",
         "",
         "(CANTIDAD * PRECIO)",
         "DEFAULT 1",
         true,
         "COMPUTED BY (CANTIDAD * PRECIO)"},
        {16, 0, 8, 0, 0, {}, 0, "", "", "", "A || ')' || B", "", false, "COMPUTED BY (A || ')' || B)"},
        {37, 0, 8, 0, 0, {}, 0, "", "", "", "(A) || (B)", "", false, "COMPUTED BY ((A) || (B))"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(FieldTypeToDDL(k.Type, k.Sub, k.Length, k.Precision, k.Scale, k.Bounds, k.Segment, k.CharSet,
                                 k.Collation, k.Check, k.Computed, k.Default, k.NotNull),
                  k.Expected);
}

// A type that cannot be declared raises an exception instead of returning a text that would fail
// later in a script. An unknown blob subtype is the milder case: it is replaced by 0 with a
// warning.
TEST(FieldTypeToDDL, RefusedTypesAndTheBlobSubTypeFallBack) {
    struct Case {
        int Type, Sub, Length, Precision, Scale;
        // Where the message lists numbers, they are the type, subtype, length, precision and scale
        // in the order of the arguments. A known integer type with an unexpected subtype and a
        // wholly unknown type have different wordings.
        const char* Message;
    } cases[] = {
        {8, 3, 4, 0, -2, "UNKNOWN_FIELD_TYPE (8,3,4,0,-2)"},
        {7, -1, 2, 0, 0, "UNKNOWN_FIELD_TYPE (7,-1,2,0,0)"},
        {9, 0, 8, 0, 0, "QUAD_NOT_SUPPORTED"},
        {11, 0, 8, 0, 0, "DFLOAT_NOT_SUPPORTED"},
        {40, 0, 8, 0, 0, "CSTRING_NOT_SUPPORTED"},
        {23, 0, 1, 0, 0, "Tipo de campo desconocido (23,0,1,0,0)"},
        {45, 1, 2, 3, -4, "Tipo de campo desconocido (45,1,2,3,-4)"},
    };
    for (const auto& k : cases) {
        try {
            FieldTypeToDDL(k.Type, k.Sub, k.Length, k.Precision, k.Scale, {}, 0, "", "", "", "", "", false);
            ADD_FAILURE() << k.Message;
        } catch (const Exception& e) { EXPECT_EQ(e.Message(), k.Message); }
    }
    // The capture starts after the refused types, so the warning looked for below can only come
    // from the blob call.
    metatest::TraceCapture trace(tlWarning);
    // Subtype 5 falls back to 0, whereas the test above keeps -3 and 1 as they are. The segment
    // size survives the change, and the character set NONE adds no clause.
    EXPECT_EQ(FieldTypeToDDL(261, 5, 8, 0, 0, {}, 4096, "NONE", "", "", "", "", false),
              "BLOB SUB_TYPE 0 SEGMENT SIZE 4096");
    EXPECT_TRUE(trace.Contains("Changed subtype for blob from 5 to 0."));
}

}  // namespace
