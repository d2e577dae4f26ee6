// SYLK and delimited-text documents of a batch, read back by the tools people
// open them with: LibreOffice for SYLK, Python's csv for delimited text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/codepage.h"
#include "tests/batch/batchtestutil.h"

namespace {

using namespace batchtest;
using testsupport::FullText;
using testsupport::RunIsql;
using testsupport::RunProcess;

// The column order fixes the X positions the SYLK checks look for: ID is X1, FECHA X3, IMPORTE X5,
// GRANDE X6 and PESO X7. The order by fixes the rows, since the tests compare whole documents.
const char* const ClientSelect =
    "select ID, NOMBRE, FECHA, MOMENTO, IMPORTE, GRANDE, PESO, NOTA from CLIENTE order by ID";

// Runs a batch whose one task exports the select with the format; returns the
// documents of the one e-mail (name, bytes).
std::vector<std::pair<std::string, std::string>> Export(const std::string& formatValues, const std::string& select,
                                                        const std::string& fileName = "clientes",
                                                        std::string* description = nullptr,
                                                        const std::vector<std::string>& extraArgs = {}) {
    // formatValues goes into the insert unquoted, so it must hold thirteen SQL literals in the
    // order of the column list below. The document row names format F1 in any case, so a different
    // first value leaves it without its format; the last test relies on that.
    const std::string db = DB();
    ResetBatchTables(db);
    // The dictionary row gives NOMBRE the title "Nombre del cliente". The other columns have no
    // such row here and are expected under their own names. The commit at the end lets the batch,
    // which works on its own connection, see the rows.
    RunIsql(db,
            "insert into QV_LOTE (CODIGO) values ('LX');"
            "insert into Z_DIC_CAMPOS values ('CLIENTE', 'NOMBRE', 'Nombre del cliente');"
            "insert into Z_FORMATO_EXPORT (CODIGO, ES_EXCEL, ES_TEXTO, TEXTO_DELIMITADOR, TEXTO_SEPARADOR_CAMPOS, "
            "TEXTO_SEPARADOR_DECIMALES, TEXTO_FORMATO_FECHA, TEXTO_FORMATO_HORA, LINEA_DE_TITULO, LINEA_DE_PIE, "
            "NOM_FICHERO_ANEXO_FECHA, COMPROBAR_TAMANO, NOM_FICHERO_EXTENSION) values (" +
                formatValues +
                ");"
                "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, EMAIL_ASUNTO) values ('LX', 1, 'Export', 'x');"
                "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, COD_FORMATO_EXPORT, "
                "NOMBRE_FICHERO) values ('LX', 1, 1, 'D', " +
                Sql(select) + ", 'F1', " + Sql(fileName) + "); commit;");
    // The recording stands in for real delivery. A document that fails leaves no "email" call, so
    // the function then returns an empty list and the tests look for the reason in the
    // description.
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LX", "20240301", rec, nullptr, extraArgs);
    // One task gives one result row, so the query needs no filter. The tables were emptied above,
    // and a string passed again by a later call is overwritten with the new text.
    if (description != nullptr) *description = QueryOne(db, "select DESCRIPCION from QV_RESULTADO");
    std::vector<std::pair<std::string, std::string>> docs;
    // Names and Docs of a call run in parallel, so one index pairs each attachment with its bytes.
    for (const auto& call : rec->Of("email"))
        for (size_t i = 0; i < call.Names.size(); ++i) docs.emplace_back(call.Names[i], call.Docs[i]);
    return docs;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps CR LF and the code page 1252 bytes as they are. Opening also empties an
    // existing file, which matters because the helpers below write to the same scratch name on
    // each call.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened yields an empty string rather than an error, so a conversion
    // that wrote nothing shows up as a failed comparison.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// LibreOffice reads SYLK in its locale's character set: a C locale for code
// page 1252 is made once per scratch folder.
std::string SylkToCsv(const std::string& sylk) {
    // The folder lives until the process ends. It holds the compiled locale and the LibreOffice
    // profile, so later calls reuse both.
    static testsupport::TempDir dir("orvlo");
    static bool localeMade = false;
    if (!localeMade) {
        auto r = RunProcess({"localedef", "-i", "C", "-f", "CP1252", dir.File("C.CP1252")});
        EXPECT_TRUE(r.ExitCode == 0 || r.ExitCode == 1) << r.Output;  // 1: warnings only
        localeMade = true;
    }
    WriteFile(dir.File("x.slk"), sylk);
    // LOCPATH makes the C library look for C.CP1252 in the scratch folder, and LC_ALL selects it.
    // The profile under "lo" keeps the run apart from a LibreOffice the user may have open. In the
    // filter options 44 and 34 are the character codes of the comma and the double quote.
    auto r = RunProcess({"env", "LOCPATH=" + dir.Path(), "LC_ALL=C.CP1252", "soffice",
                         "-env:UserInstallation=file://" + dir.File("lo"), "--headless", "--convert-to",
                         "csv:Text - txt - csv (StarCalc):44,34,76,1", "--outdir", dir.Path(), dir.File("x.slk")});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return ReadFile(dir.File("x.csv"));
}

// Drops each CR, so the expected CSV texts can be written with LF alone whichever line end the
// converter chose.
std::string WithoutCR(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

TEST(SylkExport, OpensInLibreOffice) {
    // The S and N after the code choose SYLK over text. The later pair of S values turns on the
    // title row and the totals row.
    auto docs = Export("'F1', 'S', 'N', null, null, null, null, null, 'S', 'S', null, 'N', null", ClientSelect);
    ASSERT_EQ(docs.size(), 1u);
    // Neither the file name nor the format gives an extension, so the document gets the SYLK one.
    EXPECT_EQ(docs[0].first, "clientes.slk");
    // Y stands on the first cell of a row only, and the cells after it give just X. The title
    // takes row 1, which puts the first client at Y2. A semicolon inside a text is doubled, since
    // a single one would end the field, and é is the one byte E9.
    const std::string& sylk = docs[0].second;
    // Code page 1252, CR LF after every record.
    EXPECT_NE(sylk.find("C;Y2;X1;K1\r\nC;X2;K\"Ana;; P\xE9rez\"\r\n"), std::string::npos);
    // The header, and the totals LibreOffice does not take from a foreign SYLK file.
    EXPECT_EQ(sylk.rfind("ID;PWXL;N;E\r\nP;Pdd/mm/yyyy\r\nP;EArial;M200\r\nP;EArial;M200;L11\r\nP;EArial;M200;L13\r\n"
                         "F;W1 1 11\r\nF;W2 2 60\r\n",
                         0),
              0u);
    // The totals stand in row 5, so R[-3] to R[-1] covers rows 2 to 4: the three clients without
    // the title. X5 gets no sum, as IMPORTE is written as text. The E record must be the last one.
    EXPECT_NE(sylk.find("C;Y5;X1;ESUM(R[-3]C:R[-1]C)\r\nC;X6;ESUM(R[-3]C:R[-1]C)\r\nC;X7;ESUM(R[-3]C:R[-1]C)\r\nE\r\n"),
              std::string::npos);
    // A date cell: its format record, then its day number.
    EXPECT_NE(sylk.find("F;P0;X3\r\nC;K45366\r\n"), std::string::npos);
    // The converted sheet ends at the last client, without totals. IMPORTE comes back in quotes
    // because it is a text cell, and MOMENTO shows its day alone. 15/03/2024 is the day number
    // 45366 looked for above: 45292 for 1 January 2024 plus 74 days.
    EXPECT_EQ(WithoutCR(SylkToCsv(sylk)),
              "\"ID\",\"Nombre del cliente\",\"FECHA\",\"MOMENTO\",\"IMPORTE\",\"GRANDE\",\"PESO\",\"NOTA\"\n"
              "1,\"Ana; Pérez\",15/03/2024,15/03/2024,\"1234.5\",123456789012345,12.5,\"Dijo \"\"hola\"\"\"\n"
              "2,\"Íñigo Muñoz\",31/12/2023,31/12/2023,\"-7.25\",-42,0.125,\"Über ç €\"\n"
              "3,\"Zoë “Z”\",,,,,,\n");
}

TEST(SylkExport, WithoutTitleRowTheTotalsSumEveryDataRow) {
    // Title off, totals on: the data starts in row 1 and the sums stand in row 3, after the two
    // clients with an ID below 3.
    auto docs = Export("'F1', 'S', 'N', null, null, null, null, null, 'N', 'S', null, 'N', null",
                       "select NOMBRE, ID from CLIENTE where ID < 3 order by ID", "factura.xls");
    ASSERT_EQ(docs.size(), 1u);
    // The name keeps its extension when the format names none.
    EXPECT_EQ(docs[0].first, "factura.xls");
    const std::string& sylk = docs[0].second;
    // The number 1 follows as a bare K1 while texts are quoted, and the next row opens with its
    // own Y2.
    EXPECT_NE(sylk.find("C;Y1;X1;K\"Ana;; P\xE9rez\"\r\nC;X2;K1\r\nC;Y2;X1;"), std::string::npos);
    // From row 3, R[-2] to R[-1] is rows 1 and 2. NOMBRE is text and has no sum, so the totals row
    // opens at X2 and that cell carries the Y.
    EXPECT_NE(sylk.find("\r\nC;Y3;X2;ESUM(R[-2]C:R[-1]C)\r\nE\r\n"), std::string::npos) << sylk;
    EXPECT_EQ(WithoutCR(SylkToCsv(sylk)), "\"Ana; Pérez\",1\n\"Íñigo Muñoz\",2\n");
}

TEST(SylkExport, NullFirstColumnStartsTheRowAtTheNextCell) {
    // The client with ID 3 has no EMAIL, and a null writes no record. The row number must then
    // move to the next cell written, giving C;Y1;X2;K3; without it the cell would not say which
    // row it belongs to.
    auto docs = Export("'F1', 'S', 'N', null, null, null, null, null, 'N', 'N', null, 'N', null",
                       "select EMAIL, ID from CLIENTE where ID = 3", "sin");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].first, "sin.slk");
    EXPECT_NE(docs[0].second.find("\r\nC;Y1;X2;K3\r\nE\r\n"), std::string::npos) << docs[0].second;
}

// The rows Python's csv module reads from a delimited-text document.
std::vector<std::vector<std::string>> PythonCsv(const std::string& bytes, const std::string& separator) {
    static testsupport::TempDir dir("orvcsv");
    // The file is overwritten on each call, so the rows read belong to this document alone.
    WriteFile(dir.File("x.txt"), bytes);
    // strict=True makes malformed quoting an exception, which turns into a non-zero exit code.
    // newline='' hands the CR LF to the csv module untouched. Fields and rows are written with the
    // control characters 1F and 1E between them, which the test values do not contain, so commas,
    // quotes and semicolons inside values need no second round of quoting.
    const char* script =
        "import csv, sys\n"
        "with open(sys.argv[1], encoding='cp1252', newline='') as f:\n"
        "    for row in csv.reader(f, delimiter=sys.argv[2], quotechar='\"', lineterminator='\\r\\n', strict=True):\n"
        "        sys.stdout.write('\\x1f'.join(row) + '\\x1e')\n";
    auto r = RunProcess({"/usr/bin/python3", "-c", script, dir.File("x.txt"), separator}, "", false);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    std::vector<std::vector<std::string>> rows;
    std::string row, field;
    std::vector<std::string> fields;
    // join puts 1F between fields and none after the last, so 1E has to close both the field and
    // the row. "1", 1F, "Ana", 1E becomes the row {"1", "Ana"}, and a trailing null column still
    // yields an empty field.
    for (char c : r.Output) {
        if (c == '\x1f') {
            fields.push_back(field);
            field.clear();
        } else if (c == '\x1e') {
            fields.push_back(field);
            field.clear();
            rows.push_back(fields);
            fields.clear();
        } else {
            field += c;
        }
    }
    return rows;
}

// One combination of text settings. The SQL literals carry their own quotes because they are
// pasted into the insert, while pySeparator is the bare character Python is told to split on.
struct TextCase {
    const char* title;
    std::string delimiter;  // SQL literal
    // '\\t' reaches the database as a backslash and a t. The case expects the exporter to turn the
    // two into one tab, which is what pySeparator holds.
    std::string separator;  // SQL literal
    std::string pySeparator;
    std::string decimal;  // SQL literal
    // The mark seen in the numbers read back. It differs from the setting when that is an empty
    // string: the point stays.
    std::string shownDecimal;
};

TEST(TextExport, PythonReadsTheValuesBack) {
    // The third case uses the comma as separator and as decimal mark with no delimiter set. 1234,5
    // must still come back as one field, so the exporter has to quote such values by itself.
    const TextCase cases[] = {
        {"quoted, semicolon, comma decimals", "'\"'", "';'", ";", "','", ","},
        {"no delimiter, tab, point decimals", "null", "'\\t'", "\t", "'.'", "."},
        {"no delimiter, comma, comma decimals", "null", "','", ",", "','", ","},
        {"quoted, comma, empty decimal keeps the point", "'\"'", "','", ",", "''", "."},
    };
    for (const auto& c : cases) {
        // N and S choose delimited text, and 'csv' at the end gives the extension. A moment is
        // written with the date format, a space and the time format, as in 15/03/2024 10:30:00.
        auto docs = Export("'F1', 'N', 'S', " + c.delimiter + ", " + c.separator + ", " + c.decimal +
                               ", 'dd/mm/yyyy', 'hh:nn:ss', 'S', 'S', null, 'N', 'csv'",
                           ClientSelect);
        ASSERT_EQ(docs.size(), 1u) << c.title;
        EXPECT_EQ(docs[0].first, "clientes.csv") << c.title;
        const std::string d = c.shownDecimal;
        // Four rows and no fifth: the totals flag is on, yet a text document has no totals line.
        // Nulls are read back as empty strings.
        const std::vector<std::vector<std::string>> expected = {
            {"ID", "Nombre del cliente", "FECHA", "MOMENTO", "IMPORTE", "GRANDE", "PESO", "NOTA"},
            {"1", "Ana; Pérez", "15/03/2024", "15/03/2024 10:30:00", "1234" + d + "5", "123456789012345",
             "12" + d + "5", "Dijo \"hola\""},
            {"2", "Íñigo Muñoz", "31/12/2023", "31/12/2023 23:59:59", "-7" + d + "25", "-42", "0" + d + "125",
             "Über ç €"},
            {"3", "Zoë “Z”", "", "", "", "", "", ""},
        };
        EXPECT_EQ(PythonCsv(docs[0].second, c.pySeparator), expected) << c.title << "\n" << docs[0].second;
    }
}

TEST(TextExport, FormatsAndFailures) {
    // Neither flag: an empty document, attached all the same.
    auto none = Export("'F1', 'N', 'N', null, null, null, null, null, 'S', 'S', null, 'N', null", ClientSelect);
    // With both kinds off the result is one attachment of zero bytes named .txt, not an empty
    // list.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].first, "clientes.txt");
    EXPECT_EQ(none[0].second, "");
    // A dated name.
    auto dated = Export("'F1', 'N', 'S', null, ';', null, null, null, 'N', 'N', 'yyyy(-1Y)', 'N', 'txt'",
                        "select ID from CLIENTE where ID = 1", "lista");
    ASSERT_EQ(dated.size(), 1u);
    // The date pattern is added after an underscore, moved back a year from the current clock and
    // not from the batch's date argument: a run in 2030 gives lista_2029.txt.
    EXPECT_EQ(dated[0].first, "lista_" + FormatDateTime("yyyy", IncMonth(Now(), -12)) + ".txt");
    EXPECT_EQ(dated[0].second, "1\r\n");
    // Too large with the size check on: the document fails, the row's e-mail is not sent.
    std::string description;
    // The S near the end of the format turns the size check on, and the limit arrives through the
    // extra batch arguments.
    auto large = Export("'F1', 'N', 'S', null, ';', null, null, null, 'N', 'N', null, 'S', null", ClientSelect,
                        "grande", &description, {"-s", "20"});
    EXPECT_TRUE(large.empty());
    EXPECT_NE(description.find("El tamaño del adjunto es demasiado grande ("), std::string::npos) << description;
    // A format code without its row.
    auto missing = Export("'OTRO', 'S', 'N', null, null, null, null, null, 'N', 'N', null, 'N', null", ClientSelect,
                          "x", &description);
    // The only format row is OTRO while the document asks for F1. The description is filled again
    // by this call, so the text checked below is not the size failure's.
    EXPECT_TRUE(missing.empty());
    EXPECT_NE(description.find("No existe el formato de exportación F1"), std::string::npos) << description;
}

// The patterns mix characters of one, two and three bytes in UTF-8, all of which exist in code
// page 1252. Twelve characters of the second take 24 bytes and of the third 36, so a length
// counted in bytes would cut the text or widen the column.
const char* const kPatterns[] = {"Etiqueta ", "ñáÇ", "€“”", "Etiqueta Ñ€ç "};

// One row per pattern in T_TEXTOS: a VARCHAR(12), a CHAR(12) and a
// VARCHAR(60) filled to their last character.
std::vector<std::vector<std::string>> FillTexts() {
    // The commit ends the table's creation before the inserts that follow in the same script use
    // it.
    std::string sql =
        "recreate table T_TEXTOS (ID integer not null primary key, TEXTO varchar(12), FIJO char(12), LARGO "
        "varchar(60)); commit;";
    std::vector<std::vector<std::string>> rows;
    int id = 0;
    for (const char* p : kPatterns) {
        // The row serves twice: as the values inserted and as the fields the caller expects to
        // read back, which is why the ID is kept as text.
        rows.push_back({std::to_string(++id), FullText(p, 12), FullText(p, 12), FullText(p, 60)});
        // _UTF8 declares the character set of the literal, so its bytes are converted for the
        // column and not taken in the connection's character set.
        sql += "insert into T_TEXTOS values (" + rows.back()[0] + ", _UTF8 " + Sql(rows.back()[1]) + ", _UTF8 " +
               Sql(rows.back()[2]) + ", _UTF8 " + Sql(rows.back()[3]) + ");";
    }
    RunIsql(DB(), sql + "commit;");
    return rows;
}

// Texts as long as their columns: the SYLK widths are the columns' sizes in
// characters, and LibreOffice and Python's csv read every text back whole.
TEST(SylkExport, TextsAsLongAsTheirColumns) {
    const auto rows = FillTexts();
    const std::string select = "select ID, TEXTO, FIJO, LARGO from T_TEXTOS order by ID";
    auto sylk = Export("'F1', 'S', 'N', null, null, null, null, null, 'N', 'N', null, 'N', null", select, "textos");
    ASSERT_EQ(sylk.size(), 1u);
    // The width is 12 for both twelve-character columns although their texts take up to 36 bytes.
    // The integer ID gets 11.
    EXPECT_NE(sylk[0].second.find("F;W1 1 11\r\nF;W2 2 12\r\nF;W3 3 12\r\nF;W4 4 60\r\n"), std::string::npos)
        << sylk[0].second;
    std::string csv;
    // The ID is a number cell and comes without quotes; the three texts come quoted.
    for (const auto& r : rows) csv += r[0] + ",\"" + r[1] + "\",\"" + r[2] + "\",\"" + r[3] + "\"\n";
    EXPECT_EQ(WithoutCR(SylkToCsv(sylk[0].second)), csv);

    auto text = Export("'F1', 'N', 'S', '\"', ';', null, null, null, 'N', 'N', null, 'N', 'csv'", select, "textos");
    ASSERT_EQ(text.size(), 1u);
    // The document has no title row, so its rows equal the inserted ones exactly.
    EXPECT_EQ(PythonCsv(text[0].second, ";"), rows) << text[0].second;
}

}  // namespace
