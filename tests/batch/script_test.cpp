// The statement level of command scripts and the date suffix of export names:
// no database involved.
#include <gtest/gtest.h>

#include "batch/orvbatchscript.h"
#include "batch/orvexport.h"
#include "foundation/sysutils.h"

namespace {

// One row of the ParseCommand table. command is expected in capitals whatever the case of the
// statement ("set parar_on_error" gives SET), while params keep their own case and order. An empty
// params means that the statement must yield no parameters at all.
struct CommandCase {
    std::string statement;
    std::string command;
    std::vector<std::string> params;
};

// Copies the list into a vector so that EXPECT_EQ compares the number of items as well as their
// texts. An empty parameter therefore counts as an item: ENVIAREMAILDIRECTO() must give one empty
// text, not an empty list.
std::vector<std::string> Items(const TStringList& l) {
    std::vector<std::string> v;
    for (int i = 0; i < l.Count(); ++i) v.push_back(l[i]);
    return v;
}

// The blocks come back as text without their BEGIN and END, so that a nested statement can be
// parsed again from its own parameter. An IF yields three parameters: the condition, the THEN
// block and the ELSE block, the last one empty when the statement has no ELSE.
TEST(ParseCommand, Statements) {
    const CommandCase cases[] = {
        {"SET PARAR_ON_ERROR OFF", "SET", {"PARAR_ON_ERROR", "OFF"}},
        {"set parar_on_error", "SET", {"PARAR_ON_ERROR"}},
        {"SET GENERATOR G_X TO 10", "SET", {"GENERATOR", "G_X", "TO", "10"}},
        {"FOREACH (select a, b from t where c = :_0) DO BEGIN insert into x values (%_1); END",
         "FOREACH",
         {"select a, b from t where c = :_0", "insert into x values (%_1);"}},
        {"IF ('A' < 'B') THEN BEGIN update t set a = 1; END", "IF", {"'A' < 'B'", "update t set a = 1;", ""}},
        {"IF (1 = 1) THEN BEGIN a; END ELSE BEGIN b; c; END", "IF", {"1 = 1", "a;", "b; c;"}},
        // The ELSE block is found by statements, also on the line of the last THEN statement.
        {"if (2 >= 1) then begin x; end else begin y; end", "IF", {"2 >= 1", "x;", "y;"}},
        // A nested IF with its own ELSE stays in the THEN block.
        {"IF (1 = 1) THEN BEGIN IF (2 = 2) THEN BEGIN a; END ELSE BEGIN b; END; END ELSE BEGIN c; END",
         "IF",
         {"1 = 1", "IF (2 = 2) THEN BEGIN a; END ELSE BEGIN b; END;", "c;"}},
        {"-- leading comment\n/* and another */ SET FALLO_ENVIO_ES_ERROR ON", "SET", {"FALLO_ENVIO_ES_ERROR", "ON"}},
        {"-- comment\nselect 1 from rdb$database", "SELECT", {}},
        {"CREARXML('ESQ1', 'A=:_0;B=:_FE(1/1/2024)')", "CREARXML", {"ESQ1", "A=:_0;B=:_FE(1/1/2024)"}},
        {"ENVIAREMAILDIRECTO( '2024-03-01' )", "ENVIAREMAILDIRECTO", {"2024-03-01"}},
        {"ENVIAREMAILDIRECTO()", "ENVIAREMAILDIRECTO", {""}},
        {"RECIBIREMAIL(IMAP1)", "RECIBIREMAIL", {"IMAP1"}},
    };
    // List and command are new for each row, so nothing left by an earlier statement can make a
    // later one pass.
    for (const auto& c : cases) {
        TStringList params;
        std::string command;
        ParseCommand(c.statement, params, command);
        EXPECT_EQ(command, c.command) << c.statement;
        EXPECT_EQ(Items(params), c.params) << c.statement;
    }
}

// The messages are compared whole, since they quote the command or the statement at fault.
TEST(ParseCommand, Errors) {
    const std::pair<std::string, std::string> cases[] = {
        {"  ", "No command found for ''"},
        {"FOREACH select 1 from t DO BEGIN x; END", "Falta el select en el comando FOREACH"},
        {"FOREACH ( ) DO BEGIN x; END", "Falta el select en el comando FOREACH"},
        {"FOREACH (select 1 from t) BEGIN x; END", "Mala síntaxis del comando FOREACH"},
        {"IF 1 = 1 THEN BEGIN x; END", "Falta la comparación en el comando IF"},
        {"IF (1 = 1) BEGIN x; END", "Mala síntaxis del comando IF"},
        {"SET", "Falta un parámetro en el comando SET"},
        {"SET PARAR_ON_ERROR = OFF", "Número de parámetros erróneos en el comando SET PARAR_ON_ERROR = OFF"},
        {"CREARXML('ESQ1')", "Error en los parámetros del comando CREARXML"},
        {"ENVIAREMAILDIRECTO('a', 'b')", "Error en los parámetros del comando ENVIAREMAILDIRECTO"},
        {"RECIBIREMAIL()", "Error en los parámetros del comando RECIBIREMAIL"},
        {"RECIBIREMAIL", "Error en los parámetros del comando RECIBIREMAIL"},
        {"RECIBIREMAIL(a", "No closing bracket for command RECIBIREMAIL in 'RECIBIREMAIL(a'"},
    };
    for (const auto& [statement, message] : cases) {
        TStringList params;
        std::string command;
        // Stays empty when ParseCommand does not throw, so a statement accepted by mistake shows
        // up as a difference from the expected message.
        std::string got;
        try {
            ParseCommand(statement, params, command);
        } catch (const Exception& e) { got = e.Message(); }
        EXPECT_EQ(got, message) << statement;
    }
}

// The quotes decide how the sides are compared. With both quoted they are texts, so '1' = '1.0' is
// false; with one side unquoted they are numbers, so 1 = '1' and 1 = 1.0 are true. An operator
// split by a blank, as in "> =", still counts as one.
TEST(EvaluaComparacion, Operators) {
    const std::pair<std::string, bool> cases[] = {
        {"'A' < 'B'", true}, {"'B' < 'A'", false},    {"10 >= 9.5", true},    {"10 > = 10", true}, {"2 <= 1", false},
        {"1 = '1'", true},   {"1 = 1.0", true},       {"'1' = '1.0'", false}, {"1 <> 2", true},    {"1 < > 1", false},
        {"-3 < 2", true},    {"'a b' = 'a b'", true}, {"'á' > 'a'", true},
    };
    for (const auto& [condition, expected] : cases) EXPECT_EQ(EvaluaComparacion(condition), expected) << condition;
}

// The condition must consist of two values and a known operator between them. In "a = 1" the shape
// is right, but the unquoted a has to be read as a number, hence the different message.
TEST(EvaluaComparacion, Errors) {
    const std::pair<std::string, std::string> cases[] = {
        {"1 =", "Error en la comparación 1 ="},         {"1 2 3 4 5", "Error en la comparación 1 2 3 4 5"},
        {"1 >< 2", "Error en la comparación 1 >< 2"},   {"1 LIKE 2", "Error en la comparación 1 LIKE 2"},
        {"a = 1", "Error al convertir a float: a = 1"},
    };
    for (const auto& [condition, message] : cases) {
        std::string got;
        try {
            EvaluaComparacion(condition);
        } catch (const Exception& e) { got = e.Message(); }
        EXPECT_EQ(got, message) << condition;
    }
}

// The offset in brackets moves the date and the rest is the format. One day before 1 March 2024 is
// 29 February; one month after 31 January stays in February; "( 3 )" without a unit counts days,
// from 30 December to 2 January. Brackets inside quotes are literal text, not an offset.
TEST(ParseDateSuffix, OffsetsAndQuotedText) {
    struct Case {
        std::string text;
        TDateTime now;
        std::string expected;
    };
    const Case cases[] = {
        {"yyyymmdd(-1D)", EncodeDate(2024, 3, 1), "20240229"}, {"yyyymm(1M)", EncodeDate(2024, 1, 31), "202402"},
        {"yyyy(-2Y)", EncodeDate(2024, 2, 29), "2022"},        {"yyyymmdd( 3 )", EncodeDate(2024, 12, 30), "20250102"},
        {"yyyymmdd", EncodeDate(2024, 5, 6), "20240506"},      {"\"(v1)\"yyyy", EncodeDate(2024, 5, 6), "(v1)2024"},
    };
    for (const auto& c : cases) {
        TDateTime date = 0;
        std::string format;
        ParseDateSuffix(c.text, c.now, date, format);
        // Formatting the result checks both outputs at once: the moved date and the format left
        // after the offset is taken out.
        EXPECT_EQ(FormatDateTime(format, date), c.expected) << c.text;
    }
    TDateTime date = 0;
    std::string format;
    // An offset that is not a number is an error and is not taken as zero.
    EXPECT_THROW(ParseDateSuffix("yyyy(xD)", EncodeDate(2024, 1, 1), date, format), EConvertError);
}

}  // namespace
