// What a batch task keeps of its own definitions for its recipient rows
// (TTaskReads): rows kept for one snapshot only; and batches whose rows still
// get their own values, see what the task's own statements change and take
// the server's time row by row.
#include <gtest/gtest.h>

#include "batch/orvtaskreads.h"
#include "dbservices/orvdb.h"
#include "tests/batch/batchtestutil.h"

namespace {

using namespace batchtest;
using testsupport::RunIsql;

// ReadNow and the kept reads share this one text, so between two selects only the ORDEN value and
// the transaction differ.
const char* const EmailOf = "select EMAIL from T_FILAS where ORDEN = :ORDEN";

// The last argument alone chooses between a snapshot and read committed. The tests expect rows to
// be kept with true and every Select to read again with false.
std::unique_ptr<TOrvDB> Connect(const std::string& db, bool snapshot) {
    return std::make_unique<TOrvDB>(db, testsupport::FbUser(), "", testsupport::FbPassword(), "", true, snapshot);
}

// What the transaction of q reads now, without anything kept.
std::string ReadNow(TOrvDB& con, bool readWrite, int orden) {
    // A query of its own, so the answer never passes through TTaskReads. The flag must match the
    // side whose transaction is being checked, otherwise the value comes from another transaction
    // and proves nothing about the kept rows.
    TIBQuery* q = readWrite ? con.NewRWQuery() : con.NewROQuery();
    q->SetSQLText(EmailOf);
    q->ParamByName("ORDEN").SetAsLong(orden);
    q->Open();
    std::string email = q->FieldByName("EMAIL")->AsString();
    q->Close();
    // Each query goes back through the Free call that pairs with the New call that made it. The
    // e-mail was copied to a string before, so the result does not depend on the query.
    readWrite ? con.FreeRWQuery(q) : con.FreeROQuery(q);
    return email;
}

TEST(TaskReads, OneSnapshotIsReadOnce) {
    const std::string db = DB();
    ResetBatchTables(db);
    RunIsql(db, "insert into T_FILAS (ORDEN, EMAIL) values (1, 'a@x'); insert into T_FILAS (ORDEN, EMAIL) values (2, "
                "'b@x'); commit;");
    auto con = Connect(db, true);
    TIBQuery* q = con->GetDefaultROQuery();
    TTaskReads reads;
    EXPECT_EQ(reads.Select(q, EmailOf, {{"ORDEN", 1}})->Text(0, "EMAIL"), "a@x");
    // The change must come after the first Select, which has already fixed what the snapshot sees.
    // Made earlier, the first read would already give nuevo@x and the test would show nothing.
    RunIsql(db, "update T_FILAS set EMAIL = 'nuevo@x' where ORDEN = 1; commit;");
    // The snapshot does not see the change, so the rows kept for it are what
    // it would read again.
    EXPECT_EQ(ReadNow(*con, false, 1), "a@x");
    // A kept row and a fresh read both give a@x here, so the text cannot tell them apart. The
    // counter on the next line does.
    EXPECT_EQ(reads.Select(q, EmailOf, {{"ORDEN", 1}})->Text(0, "EMAIL"), "a@x");
    // One reuse: the first Select read the table, ReadNow went round the cache and the second
    // Select was served from it.
    EXPECT_EQ(reads.Reused(), 1u);
    // Other values are a select of their own.
    EXPECT_EQ(reads.Select(q, EmailOf, {{"ORDEN", 2}})->Text(0, "EMAIL"), "b@x");
    EXPECT_EQ(reads.Reused(), 1u);
    // A new snapshot reads again.
    con->ROTransaction()->Commit();
    // The same query and the same TTaskReads go on in a new transaction with no call to Forget.
    // Kept rows must therefore be tied to the transaction they were read in, not just to the query
    // and its values.
    con->ROTransaction()->StartTransaction();
    EXPECT_EQ(reads.Select(q, EmailOf, {{"ORDEN", 1}})->Text(0, "EMAIL"), "nuevo@x");
    // Still 1: the rows for ORDEN 1 were there from the old snapshot but were not used.
    EXPECT_EQ(reads.Reused(), 1u);
}

// One TTaskReads goes through both connections, so its counter runs on: the selects of the first
// block and the first two of the second all read, and only the last one reuses.
TEST(TaskReads, ReadCommittedAndTheTasksOwnWritesAreReadAgain) {
    const std::string db = DB();
    ResetBatchTables(db);
    RunIsql(db, "insert into T_FILAS (ORDEN, EMAIL) values (1, 'a@x'); commit;");
    TTaskReads reads;
    {
        // Read committed sees every commit: nothing is kept.
        auto con = Connect(db, false);
        TIBQuery* q = con->GetDefaultROQuery();
        EXPECT_EQ(reads.Select(q, EmailOf, {{"ORDEN", 1}})->Text(0, "EMAIL"), "a@x");
        // Committed from outside between two equal selects. A kept row would still give a@x.
        RunIsql(db, "update T_FILAS set EMAIL = 'b@x' where ORDEN = 1; commit;");
        EXPECT_EQ(reads.Select(q, EmailOf, {{"ORDEN", 1}})->Text(0, "EMAIL"), "b@x");
        EXPECT_EQ(reads.Reused(), 0u);
    }
    auto con = Connect(db, true);
    TIBQuery* w = con->GetDefaultRWQuery();
    // A second query beside w, so that r reads inside the transaction in which w writes and sees
    // the update before it is committed.
    TIBQuery* r = con->NewRWQuery();
    // Held across the Forget below, to show that dropping kept rows does not change those a caller
    // still has.
    const auto before = reads.Select(r, EmailOf, {{"ORDEN", 1}});
    // What the task writes in the snapshot it reads: forgotten, read again.
    w->SetSQLText("update T_FILAS set EMAIL = 'propio@x' where ORDEN = 1");
    w->ExecSQL();
    // The update leaves the transaction the same one, so a new snapshot cannot give the change
    // away. Forget tells the cache that what it kept for this transaction is out of date, and it
    // must follow the write and precede the next Select.
    reads.Forget(con->RWTransaction());
    EXPECT_EQ(reads.Select(r, EmailOf, {{"ORDEN", 1}})->Text(0, "EMAIL"), "propio@x");
    EXPECT_EQ(before->Text(0, "EMAIL"), "b@x") << "rows held stay as they were read";
    // A retaining commit keeps the snapshot, and the rows kept for it.
    con->RWTransaction()->CommitRetaining();
    EXPECT_EQ(ReadNow(*con, true, 1), "propio@x");
    EXPECT_EQ(reads.Select(r, EmailOf, {{"ORDEN", 1}})->Text(0, "EMAIL"), "propio@x");
    // The select after Forget filled the cache again, and the one after CommitRetaining took it
    // from there.
    EXPECT_EQ(reads.Reused(), 1u);
    con->FreeRWQuery(r);
    con->RWTransaction()->Rollback();
}

// A batch LK over the rows of the select, with the task's lines after it.
void TaskOver(const std::string& db, const std::string& select, const std::string& lines) {
    ResetBatchTables(db);
    // The rows go in from the batch down to its task, so that the lines added last have something
    // to refer to. Those lines must be whole statements ending in a semicolon, because the commit
    // is appended straight after them. The select is stored as data and so goes through Sql for
    // quoting.
    RunIsql(db, "insert into QV_LOTE (CODIGO) values ('LK');"
                "insert into QV_LISTA_DEST (CODIGO, NOMBRE, SELECT_SQL) values ('L', 'L', " +
                    Sql(select) +
                    ");"
                    "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, EMAIL_ASUNTO) values ('LK', 1, "
                    "'T', 'L', 'Hola {NOM}');"
                    "insert into QV_TAREA_DEST values ('LK', 1, 1, 'TO', 'sin@x', 'EMAIL');" +
                    lines + "commit;");
}

std::string Document(const std::string& line, const std::string& command, const std::string& format,
                     const std::string& fileName) {
    // The line number is spliced in as bare text, while command and file name are quoted and an
    // empty format becomes null. The parameter row ties ID to the recipient row's ID field, which
    // fills both :ID in the command and {ID} in the file name.
    return "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, COD_FORMATO_EXPORT, "
           "NOMBRE_FICHERO) values ('LK', 1, " +
           line + ", 'D', " + Sql(command) + ", " + (format.empty() ? "null" : Sql(format)) + ", " + Sql(fileName) +
           ");insert into QV_DOC_PARAM values ('LK', 1, " + line + ", 'ID', null, 'ID');";
}

// The thirteen values are spliced in unquoted and in column order, so the caller writes its own
// quotes and nulls.
std::string Format(const std::string& values) {
    return "insert into Z_FORMATO_EXPORT (CODIGO, ES_EXCEL, ES_TEXTO, TEXTO_DELIMITADOR, TEXTO_SEPARADOR_CAMPOS, "
           "TEXTO_SEPARADOR_DECIMALES, TEXTO_FORMATO_FECHA, TEXTO_FORMATO_HORA, LINEA_DE_TITULO, LINEA_DE_PIE, "
           "NOM_FICHERO_ANEXO_FECHA, COMPROBAR_TAMANO, NOM_FICHERO_EXTENSION) values (" +
           values + ");";
}

// Two documents per row, one exported as text and one as a spreadsheet, both with the row's ID in
// query and name. A definition kept with the first row's values already filled in would repeat
// client 1 in the later mails.
TEST(TaskReads, EachRowGetsItsOwnValuesFromTheKeptDefinitions) {
    const std::string db = DB();
    TaskOver(db, "select ID, NOMBRE, EMAIL from CLIENTE order by ID",
             "insert into QV_TAREA_PARAM values ('LK', 1, 'NOM', null, 'NOMBRE');"
             "insert into Z_DIC_CAMPOS values ('CLIENTE', 'NOMBRE', 'Nombre del cliente');"
             "insert into Z_DIC_CAMPOS values ('CLIENTE', 'GRUPO', 'Grupo');" +
                 Format("'F1', 'N', 'S', '\"', ';', ',', null, null, 'S', 'N', null, 'N', null") +
                 Format("'F2', 'S', 'N', null, null, null, null, null, 'S', 'N', null, 'N', null") +
                 Document("1", "select ID, NOMBRE from CLIENTE where ID = :ID", "F1", "cliente_{ID}") +
                 Document("2", "select GRUPO from CLIENTE where ID = :ID", "F2", "grupo_{ID}"));
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LK", "20240301", rec);
    const auto mails = rec->Of("email");
    ASSERT_EQ(mails.size(), 3u);
    // Subjects are UTF-8 while the text export is code page 1252, so the same é is C3 A9 in one
    // and E9 in the other. The first name also holds the field separator, which the delimiters
    // have to protect.
    const struct {
        const char* to;
        const char* subject;
        const char* id;
        const char* text;  // the text export's data line, code page 1252
        const char* group;
    } expected[] = {{"ana@example.com", "Hola Ana; P\xC3\xA9rez", "1", "1;\"Ana; P\xE9rez\"", "G1"},
                    {"inigo@example.com", "Hola \xC3\x8D\xC3\xB1igo Mu\xC3\xB1oz", "2", "2;\"\xCD\xF1igo Mu\xF1oz\"",
                     "G1"},
                    {"sin@x", "Hola Zo\xC3\xAB \xE2\x80\x9CZ\xE2\x80\x9D", "3", "3;\"Zo\xEB \x93Z\x94\"", "G2"}};
    for (size_t i = 0; i < 3; ++i) {
        const auto& m = mails[i];
        const auto& e = expected[i];
        EXPECT_EQ(m.Email.To, e.to);
        EXPECT_EQ(m.Email.Subject, e.subject);
        ASSERT_EQ(m.Names, (std::vector<std::string>{std::string("cliente_") + e.id + ".txt",
                                                     std::string("grupo_") + e.id + ".slk"}));
        // The whole file is compared. NOMBRE takes its title from Z_DIC_CAMPOS, while ID has no
        // entry there and keeps its column name.
        EXPECT_EQ(m.Docs[0], std::string("\"ID\";\"Nombre del cliente\"\r\n") + e.text + "\r\n");
        // Only the two cells that matter are looked for: row 1 holds the title and row 2 the
        // client's group.
        EXPECT_NE(m.Docs[1].find("C;Y1;X1;K\"Grupo\"\r\n"), std::string::npos) << m.Docs[1];
        EXPECT_NE(m.Docs[1].find(std::string("C;Y2;X1;K\"") + e.group + "\"\r\n"), std::string::npos) << m.Docs[1];
    }
    EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO"), "OK");
}

TEST(TaskReads, WhatARowsScriptChangesOfTheTaskIsSeenByTheNextRow) {
    const std::string db = DB();
    // The first row's script renames the document it belongs to, so the definition changes between
    // two rows of one task.
    TaskOver(db, "select ID, EMAIL from CLIENTE where ID < 3 order by ID",
             Document("1",
                      "update QV_DOC set NOMBRE_FICHERO = 'siguiente' where COD_LOTE = 'LK' and NRO_LINEA = 1; "
                      "select ID from CLIENTE where ID = :ID",
                      "", "primero"));
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LK", "20240301", rec);
    const auto mails = rec->Of("email");
    ASSERT_EQ(mails.size(), 2u);
    // The row that makes the change still goes out under the name read before its script ran.
    EXPECT_EQ(mails[0].Names, std::vector<std::string>{"primero.txt"});
    EXPECT_EQ(mails[1].Names, std::vector<std::string>{"siguiente.txt"});
}

TEST(TaskReads, TheDateSuffixTakesTheServersTimeRowByRow) {
    const std::string db = DB();
    // A row's document waits on the server's own clock before its export.
    RunIsql(db, "set term ^ ;\ncreate or alter procedure T_ESPERA (MS integer) as declare t timestamp; begin t = "
                "cast('now' as timestamp); while (datediff(millisecond from t to cast('now' as timestamp)) < :MS) do "
                "begin end end^\nset term ; ^\ncommit;");
    TaskOver(db, "select ID, EMAIL from CLIENTE where ID < 3 order by ID",
             Format("'F1', 'N', 'S', null, ';', ',', null, null, 'N', 'N', 'yyyymmddhhnnss', 'N', null") +
                 Document("1", "execute procedure T_ESPERA 1100; select ID from CLIENTE where ID = :ID", "F1",
                          "hora"));
    // Taken from the database server, like the suffix, so a difference between its clock and the
    // test machine's does not matter.
    const std::string clock = "select cast(cast('now' as timestamp) as varchar(30)) from rdb$database";
    auto stamp = [](const std::string& ts) {  // "2024-06-01 12:34:56.7890" -> "20240601123456"
        std::string digits;
        // The first 19 characters end at the seconds, so the fraction is left out.
        for (char c : ts.substr(0, 19))
            if (c >= '0' && c <= '9') digits += c;
        return digits;
    };
    const std::string before = stamp(QueryOne(db, clock));
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LK", "20240301", rec);
    const std::string after = stamp(QueryOne(db, clock));
    const auto mails = rec->Of("email");
    ASSERT_EQ(mails.size(), 2u);
    ASSERT_EQ(mails[0].Names.size(), 1u);
    ASSERT_EQ(mails[1].Names.size(), 1u);
    // The prefix hora_ takes 5 characters and the stamp the next 14. Rebuilding the name below
    // checks that nothing else is in it.
    const std::string first = mails[0].Names[0].substr(5, 14), second = mails[1].Names[0].substr(5, 14);
    EXPECT_EQ(mails[0].Names[0], "hora_" + first + ".txt");
    // Stamps of equal length in year-to-second order compare as strings just as the times do.
    // Equality is allowed at both ends because fractions were cut off.
    EXPECT_LE(before, first);
    // The second row waits 1100 ms, which always crosses a second: from 10.95 it ends at 12.05. A
    // time taken once for the whole task would give two equal stamps.
    EXPECT_LT(first, second) << "the second row's export came more than a second after the first's";
    EXPECT_LE(second, after);
}

}  // namespace
