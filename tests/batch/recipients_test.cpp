// The e-mail of a recipient row (recipients, placeholders, grouping key), the
// document's file name and script parameters, and command scripts as a batch
// runs them.
#include <gtest/gtest.h>

#include "tests/batch/batchtestutil.h"

namespace {

using namespace batchtest;
using testsupport::RunIsql;

// Sets up lot LR with list L and one task, numbered 1. There is no commit at the end: callers
// append their own rows and finish with one. The select, subject and body pass through Sql(), but
// flags is spliced in as raw SQL, so a caller has to include the quotes, as the default does.
std::string BatchOver(const std::string& select, const std::string& subject, const std::string& body = "",
                      const std::string& flags = "'N'") {
    return "insert into QV_LOTE (CODIGO) values ('LR');"
           "insert into QV_LISTA_DEST (CODIGO, NOMBRE, SELECT_SQL) values ('L', 'L', " +
           Sql(select) +
           ");"
           "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, EMAIL_ASUNTO, EMAIL_CUERPO, "
           "PARAR_ON_ERROR) values ('LR', 1, 'T', 'L', " +
           Sql(subject) + ", " + Sql(body) + ", " + flags + ");";
}

TEST(Recipients, ListsAndPlaceholders) {
    const std::string db = DB();
    ResetBatchTables(db);
    // The rows try one rule apiece. ' a@x ' repeats the first TO address once its blanks are
    // trimmed. The CC row shows that duplicates are dropped within a type, not across types.
    // Client 3 yields no EMAIL, so row 4 falls back to its fixed address and row 5, with none,
    // adds nothing. Type XX ends up in none of the three lists.
    RunIsql(db, BatchOver("select ID, NOMBRE, EMAIL from CLIENTE where ID = 3",
                          "{FECHA} {REL} {TXT} {fecha} {NOM} \\{X} \\{TXT}") +
                    "insert into QV_TAREA_DEST values ('LR', 1, 1, 'TO', 'a@x', null);"
                    "insert into QV_TAREA_DEST values ('LR', 1, 2, 'TO', ' a@x ', null);"
                    "insert into QV_TAREA_DEST values ('LR', 1, 3, 'CC', 'a@x', null);"
                    "insert into QV_TAREA_DEST values ('LR', 1, 4, 'TO', 'defecto@x', 'EMAIL');"
                    "insert into QV_TAREA_DEST values ('LR', 1, 5, 'BCC', null, 'EMAIL');"
                    "insert into QV_TAREA_DEST values ('LR', 1, 6, 'XX', 'z@x', null);"
                    "insert into QV_TAREA_PARAM values ('LR', 1, 'FECHA', '5/3/2024', null);"
                    "insert into QV_TAREA_PARAM values ('LR', 1, 'REL', '_FE(-1//)', null);"
                    "insert into QV_TAREA_PARAM values ('LR', 1, 'TXT', 'hola', null);"
                    "insert into QV_TAREA_PARAM values ('LR', 1, 'NOM', 'nadie', 'NOMBRE'); commit;");
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LR", "20240301", rec);
    // An ASSERT, because the next line indexes Calls[0] and must not run on an empty list.
    ASSERT_EQ(rec->Calls.size(), 1u);
    const TOrvEmail& e = rec->Calls[0].Email;
    EXPECT_EQ(e.To, "a@x,defecto@x");
    EXPECT_EQ(e.Cc, "a@x");
    EXPECT_EQ(e.Bcc, "");
    // FECHA is padded to two digits, and _FE(-1//) gives the day before the batch date: 20240301
    // becomes 29/02/2024. Names are case-sensitive, so {fecha} stays. NOM takes the column's value
    // over its fixed 'nadie'. The backslash goes when the name is unknown, \{X} giving {X}, but
    // stays in front of a known one, \{TXT} giving \hola.
    EXPECT_EQ(e.Subject, "05/03/2024 29/02/2024 hola {fecha} Zoë “Z” {X} \\hola");
}

TEST(Recipients, MissingColumnFailsTheTask) {
    const std::string db = DB();
    ResetBatchTables(db);
    RunIsql(db, BatchOver("select ID from CLIENTE", "x") +
                    "insert into QV_TAREA_DEST values ('LR', 1, 1, 'TO', null, 'NO_ESTA'); commit;");
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LR", "20240301", rec);
    // The whole table is compared, so the failure must leave exactly one result row, even though
    // the select is not limited to one client.
    EXPECT_EQ(Query(db, "select RESULTADO, DESCRIPCION from QV_RESULTADO"),
              (Rows{{"ERROR", "No existe el campo NO_ESTA usado en el destinatario de tipo TO."}}));
}

TEST(Recipients, LongBodiesDifferingLateShareTheKey) {
    const std::string db = DB();
    ResetBatchTables(db);
    // With the digit in place the body has 57 + 1 + 40 = 98 characters, and the two rows differ at
    // the 58th. That lies inside the key's 60, yet they must still group, so for a longer text no
    // more than the first 57 characters may tell e-mails apart.
    const std::string body = std::string(57, 'b') + "{IDX}" + std::string(40, 'c');
    // The order by matters: it makes client 2 the group's last row, which the expected body relies
    // on.
    RunIsql(db, BatchOver("select ID from CLIENTE where ID < 3 order by ID", "x", body) +
                    "insert into QV_TAREA_PARAM values ('LR', 1, 'IDX', null, 'ID'); commit;");
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LR", "20240301", rec);
    ASSERT_EQ(rec->Calls.size(), 1u);
    // The group is sent with its last row's texts.
    EXPECT_EQ(rec->Calls[0].Email.Body, std::string(57, 'b') + "2" + std::string(40, 'c'));
}

// Bodies that differ in their last character only: as long as the key's 60
// characters they are two e-mails, whatever bytes their characters take; one
// character longer they share the key and one e-mail.
TEST(Recipients, BodiesAsLongAsTheKeyDifferingInTheLastCharacter) {
    const std::string db = DB();
    // Length counts characters, not bytes, and includes the final digit. In UTF-8 the 60-character
    // "€" body takes 59 * 3 + 1 = 178 bytes, so a key cut by bytes would merge its two e-mails.
    const struct {
        const char* Pattern;
        size_t Length;
        size_t Emails;
    } cases[] = {
        {"b", 60, 2}, {"ñ", 60, 2}, {"€", 60, 2}, {"b", 61, 1}, {"ñ", 61, 1}, {"€", 61, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.Pattern) + " " + std::to_string(k.Length));
        std::string body;
        // Starts at 1 to leave room for the digit that replaces {IDX}: 59 patterns plus one digit
        // make 60.
        for (size_t i = 1; i < k.Length; ++i) body += k.Pattern;
        ResetBatchTables(db);
        // The body is set by an update so that its literal can carry the _UTF8 introducer, which
        // BatchOver does not add. Firebird then reads the bytes as UTF-8.
        RunIsql(db, BatchOver("select ID from CLIENTE where ID < 3 order by ID", "x") +
                        "update QV_TAREA set EMAIL_CUERPO = _UTF8 " + Sql(body + "{IDX}") +
                        ";"
                        "insert into QV_TAREA_PARAM values ('LR', 1, 'IDX', null, 'ID'); commit;");
        auto rec = std::make_shared<TRecording>();
        RunBatch(db, "LR", "20240301", rec);
        ASSERT_EQ(rec->Calls.size(), k.Emails);
        // Holds for both outcomes: client 2 is either the second e-mail or the last row of the
        // shared one.
        EXPECT_EQ(rec->Calls.back().Email.Body, body + "2");
    }
}

TEST(DocumentParameters, FileNameAndScriptParameters) {
    const std::string db = DB();
    ResetBatchTables(db);
    // NUM is a blank-padded char(5), to show that the padding does not reach the file name.
    // Document 1 binds its parameter to the ID column, while document 2 uses the fixed value '2'
    // and so reads another client than the row's.
    RunIsql(db, BatchOver("select ID, cast('145  ' as char(5)) as NUM from CLIENTE where ID = 1", "x") +
                    "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, NOMBRE_FICHERO) values "
                    "('LR', 1, 1, 'F', 'select NOMBRE from CLIENTE where ID = :codCliente', 'Factura_{NUM}.pdf');"
                    "insert into QV_DOC_PARAM values ('LR', 1, 1, 'NUM', null, 'NUM');"
                    "insert into QV_DOC_PARAM values ('LR', 1, 1, 'codCliente', null, 'ID');"
                    "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO) values "
                    "('LR', 1, 2, 'G', 'select NOMBRE from CLIENTE where ID = :CODCLIENTE');"
                    "insert into QV_DOC_PARAM values ('LR', 1, 2, 'CODCLIENTE', '2', null); commit;");
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LR", "20240301", rec);
    ASSERT_EQ(rec->Calls.size(), 1u);
    // Without NOMBRE_FICHERO the name is built from the lot, the task line and the document line:
    // LR, 1 and 2.
    ASSERT_EQ(rec->Calls[0].Names, (std::vector<std::string>{"Factura_145.pdf", "Adjunto_LR_1_2.txt"}));
    // The listing's header shows the parameter in upper case although the script wrote
    // :codCliente.
    EXPECT_NE(rec->Calls[0].Docs[0].find("#  CODCLIENTE: 1\r\n#NOMBRE\r\nAna; P\xC3\xA9rez\r\n"), std::string::npos)
        << rec->Calls[0].Docs[0];
    EXPECT_NE(rec->Calls[0].Docs[1].find("\r\n\xC3\x8D\xC3\xB1igo Mu\xC3\xB1oz\r\n"), std::string::npos);

    // A parameter without its row fails the document.
    ResetBatchTables(db);
    RunIsql(db, BatchOver("select ID from CLIENTE where ID = 1", "x") +
                    "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO) values "
                    "('LR', 1, 1, 'F', 'select NOMBRE from CLIENTE where ID = :sinFila'); commit;");
    // A fresh recorder, so that the first run's e-mail is not counted here.
    rec = std::make_shared<TRecording>();
    RunBatch(db, "LR", "20240301", rec);
    EXPECT_TRUE(rec->Of("email").empty());
    EXPECT_NE(QueryOne(db, "select DESCRIPCION from QV_RESULTADO")
                  .find("No existe el parámetro sinFila en la tabla de los parámetros del comando."),
              std::string::npos);
}

TEST(CommandScripts, ControlWordsAndTheListing) {
    const std::string db = DB();
    ResetBatchTables(db);
    // Columns are numbered on through nested loops: the outer ID and NOMBRE are :_0 and :_1, so
    // the inner ID is :_2. For client 2 the inner insert therefore writes 12. The loop over ID >
    // 100 has no rows and its body never runs, so 99 must not appear.
    const std::string script =
        "-- leading comment\n"
        "select ID from CLIENTE where ID = 1;\n"
        "IF (1 <> 2) THEN BEGIN insert into T_TAREA_TRABAJO values (1, 'distinto'); END ELSE BEGIN\n"
        "  insert into T_TAREA_TRABAJO values (2, 'igual'); END;\n"
        "IF ('A' > 'B') THEN BEGIN insert into T_TAREA_TRABAJO values (3, 'no'); END ELSE BEGIN\n"
        "  insert into T_TAREA_TRABAJO values (4, 'else'); END;\n"
        "FOREACH (select ID, NOMBRE from CLIENTE where ID < 3 order by ID) DO BEGIN\n"
        "  FOREACH (select ID from CLIENTE where ID = :_0) DO BEGIN\n"
        "    insert into T_TAREA_TRABAJO select ID + 10, NOMBRE from CLIENTE where ID = :_2;\n"
        "  END;\n"
        "END;\n"
        "FOREACH (select ID from CLIENTE where ID > 100) DO BEGIN insert into T_TAREA_TRABAJO values (99, 'x'); "
        "END;\n"
        "SET GENERATOR GEN_QV_LISTA_DEST_LIN TO 41;\n"
        "select count(*) as N from T_TAREA_TRABAJO;";
    RunIsql(db, BatchOver("select 1 from RDB$DATABASE", "x", "", "'S'") +
                    "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO) values ('LR', 1, 1, "
                    "'S', " +
                    Sql(script) +
                    ");"
                    // The script turns the stop flag off: the failing document is then ignored.
                    "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO) values ('LR', 1, 2, "
                    "'P', 'SET PARAR_ON_ERROR OFF; select 1 / 0 from RDB$DATABASE');"
                    "commit;");
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LR", "20240301", rec);
    EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO"), "OK");
    // With the flag off, the failing row's work is undone (as a row, not as a task).
    EXPECT_EQ(Query(db, "select ID, TEXTO from T_TAREA_TRABAJO order by ID"), Rows{});
    // CONSTANT is the name Firebird gives to an unnamed literal column, here the 1 of the task's
    // select.
    EXPECT_NE(QueryOne(db, "select DESCRIPCION from QV_RESULTADO").find("Error para CONSTANT=1:"), std::string::npos);
    ASSERT_TRUE(rec->Of("email").empty());

    // The same script alone: its work and its listing.
    ResetBatchTables(db);
    RunIsql(db, BatchOver("select 1 from RDB$DATABASE", "x") +
                    "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO) values ('LR', 1, 1, "
                    "'S', " +
                    Sql(script) + "); commit;");
    rec = std::make_shared<TRecording>();
    RunBatch(db, "LR", "20240301", rec);
    // Four rows remain: 1 from the true IF, 4 from the ELSE of 'A' > 'B', and 11 and 12 from the
    // nested loops.
    EXPECT_EQ(Query(db, "select ID, TEXTO from T_TAREA_TRABAJO order by ID"),
              (Rows{{"1", "distinto"}, {"4", "else"}, {"11", "Ana; Pérez"}, {"12", "Íñigo Muñoz"}}));
    // A step of 0 reads the generator without moving it.
    EXPECT_EQ(QueryOne(db, "select gen_id(GEN_QV_LISTA_DEST_LIN, 0) from RDB$DATABASE"), "41");
    ASSERT_EQ(rec->Calls.size(), 1u);
    const std::string& listing = rec->Calls[0].Docs[0];
    const std::string banner = "#" + std::string(54, '*') + "\r\n";
    // rfind with position 0 can match at the start only, so this checks how the listing begins.
    // The IF itself is not listed: the insert it chose follows directly after the first select.
    EXPECT_EQ(
        listing.rfind(
            banner + banner +
                "# SQL: \r\n# -- leading comment\r\n# select ID from CLIENTE where ID = 1\r\n#ID\r\n1\r\n#  OK\r\n"
                "\r\n\r\n" +
                banner + banner +
                "# SQL: \r\n# insert into T_TAREA_TRABAJO values (1, 'distinto')\r\n"
                "#  OK\r\n",
            0),
        0u)
        << listing;
    // The count sees the script's own inserts, the same four rows as above.
    EXPECT_NE(listing.find("# select count(*) as N from T_TAREA_TRABAJO\r\n#N\r\n4\r\n#  OK\r\n"), std::string::npos)
        << listing;
}

}  // namespace
