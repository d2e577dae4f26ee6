// The XML import by schema on the invoice tables: invoices with their lines
// (each line with its own invoice's generated 64-bit id, missing attributes
// null), the schema choice and the statement errors as tables, reused
// statements, the file's own rules (UTF-8 whatever declared, no DTD, names
// without case, CDATA), a failing file undone to where it began, a file
// written by python3's ElementTree and re-indented by xmllint --format, and
// texts as long as their columns.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dictionary/orvxml.h"
#include "foundation/classes.h"
#include "foundation/trace.h"
#include "tests/dictionary/xmltestutil.h"

namespace {

// The import reads this the other way round: [NAME] says which parameter an attribute or text
// fills. GEN_FACTURAS has no mapping and takes its value from the generator of that name; each
// line then reads the id back through :_ORVSQLFAC.GEN_FACTURAS. [+FECHA] adds the time to the date
// in the same parameter. The _ORVComentario element is ignored, so NADA needs no parameter. The
// raw string needs its X delimiter because the SQL contains a parenthesis followed by a quote,
// which would end a plain one.
const char* kFacturasSchema = R"X(<Facturas>
  <Factura _ORVSQLFAC="insert into FACTURAS (ID, NUMERO, FECHA, CLIENTE, TOTAL, GRANDE, NOTA) values (:GEN_FACTURAS, :NUMERO, :FECHA, :CLIENTE, :TOTAL, :GRANDE, :NOTA)" numero="[NUMERO]" cliente="[CLIENTE]" total="[TOTAL]" grande="[GRANDE]">
    <Fecha>[FECHA]</Fecha>
    <Hora>[+FECHA]</Hora>
    <Nota>[NOTA]</Nota>
    <_ORVComentario>[NADA]</_ORVComentario>
    <Linea _ORVSQLLIN="insert into LINEAS (ID_FACTURA, LINEA, ARTICULO, CANTIDAD) values (:_ORVSQLFAC.GEN_FACTURAS, :LINEA, :ARTICULO, :CANTIDAD)" n="[LINEA]" articulo="[_ORVSQLLIN.ARTICULO]">[CANTIDAD]</Linea>
  </Factura>
</Facturas>)X";

// With an empty code the import picks the schema by the file's root element. No event is passed,
// so warnings go to the string: the caller's if given, otherwise a local one that is thrown away.
void Import(xmltest::Connection& c, const std::string& xml, const std::string& code = "",
            std::string* messages = nullptr, const std::vector<Variant>& values = {},
            const TStringList* names = nullptr) {
    TMemoryStream data(xml);
    data.SetPosition(data.Size());  // the import rewinds it
    std::string own;
    ImportFromXML(c.Tr.get(), code, data, nullptr, messages != nullptr ? *messages : own, values, names);
}

// Returns the text of the exception, or "<no failure>" when the import succeeds, which equals none
// of the expected messages. Warnings are discarded here, so a test that needs them calls Import
// itself.
std::string Failure(xmltest::Connection& c, const std::string& xml, const std::string& code = "",
                    const std::vector<Variant>& values = {}, const TStringList* names = nullptr) {
    try {
        Import(c, xml, code, nullptr, values, names);
    } catch (const Exception& e) { return e.what(); }
    return "<no failure>";
}

// Stores a schema in the test's open transaction without committing it. An import on the same
// transaction sees it; one that starts its own needs a commit first.
void AddSchema(xmltest::Connection& c, const std::string& code, const std::string& schema) {
    TIBSQL q;
    q.SetDatabase(c.Db.get());
    q.SetTransaction(c.Tr.get());
    q.SetSQLText("insert into XML_ESQUEMA (CODIGO, ESQUEMA_IMP) values (:C, :S)");
    q.Params()[0].SetAsString(code);
    q.Params()[1].SetAsString(schema);
    q.ExecQuery();
    q.Close();
}

// The rows of a query, one line each, columns joined by "|", nulls as <null>.
std::string Rows(xmltest::Connection& c, const std::string& sql) {
    TIBSQL q;
    q.SetDatabase(c.Db.get());
    q.SetTransaction(c.Tr.get());
    q.SetSQLText(sql);
    q.ExecQuery();
    std::string r;
    // ExecQuery already stands on the first row, so Next comes after the row has been read. A
    // query without rows gives an empty string.
    for (; !q.Eof(); q.Next()) {
        for (int i = 0; i < q.FieldCount(); ++i)
            r += (i > 0 ? "|" : "") + (q.Fields(i).IsNull() ? std::string("<null>") : q.Fields(i).GetAsString());
        // The line break ends each row, so one row with an empty text ("\n") still differs from no
        // row at all ("").
        r += "\n";
    }
    q.Close();
    return r;
}

}  // namespace

TEST(XmlImport, InvoicesWithTheirLinesGeneratedIdsAndNullsForMissingValues) {
    xmltest::Connection c;
    AddSchema(c, "FAC", kFacturasSchema);
    // One below 2 to the 40th, so the first generated id is 1099511627776. An id squeezed into 32
    // bits would break the link between invoice and lines.
    c.Exec("set generator GEN_FACTURAS to 1099511627775");
    testsupport::TraceCapture trace(tlTrace);  // the trace lines of the import are composed too
    std::string messages;
    // The first invoice's grande is 2 to the 53rd plus 1, which a double cannot hold. The second
    // invoice writes its tags in another case, gives the time before the date and lacks most
    // attributes. Its last line has no number and follows one numbered 2, which shows whether a
    // reused statement keeps an old value.
    Import(c,
           R"(<?xml version="1.0" encoding="UTF-8"?>
<facturas>
  <Factura numero="1" cliente="CLIENTE DE QUINCE" total="12.5" grande="9007199254740993">
    <Fecha>15/03/2025</Fecha><Hora>10:30</Hora>
    <Nota><![CDATA[ <b>uno</b> ]]> y más </Nota>
    <Linea n="1" articulo="TORNILLO">10</Linea>
    <Linea n="2" articulo="TUERCA">20</Linea>
    <Linea n="3">30</Linea>
  </Factura>
  <FACTURA numero="2">
    <Hora>08:15:30</Hora>
    <Fecha>16/03/2025</Fecha>
    <linea n="1" articulo="ARANDELA">5</linea>
    <linea n="2" articulo="CLAVO">6</linea>
    <linea articulo="PUNTA">7</linea>
  </FACTURA>
</facturas>)",
           "", &messages);
    // The 17 characters of the client are cut to the column's 10, "CLIENTE DE". The note joins the
    // CDATA with the text after it and loses only its outer blanks, so two spaces remain in the
    // middle. Date and time combine in either order. What the second invoice lacks is null and not
    // a leftover from the first.
    EXPECT_EQ(Rows(c, "select ID, NUMERO, FECHA, CLIENTE, TOTAL, GRANDE, NOTA from FACTURAS order by ID"),
              "1099511627776|1|15/03/2025 10:30:00|CLIENTE DE|12.5|9007199254740993|<b>uno</b>  y más\n"
              "1099511627777|2|16/03/2025 08:15:30|<null>|<null>|<null>|<null>\n");
    // Sorted by quantity because one LINEA is null. The third line of invoice 1 has a null
    // article, although the line before it set TUERCA.
    EXPECT_EQ(Rows(c, "select ID_FACTURA, LINEA, ARTICULO, CANTIDAD from LINEAS order by ID_FACTURA, CANTIDAD"),
              "1099511627776|1|TORNILLO|10\n1099511627776|2|TUERCA|20\n1099511627776|3|<null>|30\n"
              "1099511627777|1|ARANDELA|5\n1099511627777|2|CLAVO|6\n1099511627777|<null>|PUNTA|7\n");
    EXPECT_TRUE(
        trace.Contains("El valor para el parametro CLIENTE es demasiado largo (17). Se corta a 10 caracteres."));
    EXPECT_TRUE(trace.Contains("Valor que es demasiado largo: 'CLIENTE DE QUINCE'"));
    // The cut is reported in the trace only; it is not one of the import's messages.
    EXPECT_EQ(messages, "");
}

TEST(XmlImport, SchemaChoice) {
    xmltest::Connection c;
    // Schemas A and B have the same root apart from its case, so the file's <pedidos> fits both. A
    // takes the code from the file, while B writes a fixed 'B', and the logged row tells which of
    // them ran.
    const std::string a =
        "<Pedidos><Pedido _ORVSQLP=\"execute procedure REGISTRA_VALOR(:CODIGO, :VALOR)\" "
        "v=\"[VALOR]\" c=\"[CODIGO]\"/></Pedidos>";
    const std::string b =
        "<PEDIDOS><Pedido _ORVSQLP=\"execute procedure REGISTRA_VALOR('B', :VALOR)\" "
        "v=\"[VALOR]\"/></PEDIDOS>";
    AddSchema(c, "BAD", "<Pedidos><unclosed></Pedidos>");
    AddSchema(c, "A", a);
    AddSchema(c, "B", b);
    AddSchema(c, "OTRO", "<Otro><Pedido _ORVSQLP=\"execute procedure REGISTRA_VALOR('O', :VALOR)\"/></Otro>");
    // Has to exist before the import, since the complaint about the unreadable schema is looked
    // for in what it captured.
    testsupport::TraceCapture trace(tlError);
    Import(c, "<pedidos><pedido v='1' c='A'/></pedidos>");
    EXPECT_EQ(Rows(c, "select CODIGO, VALOR from PROC_LOG"), "A|1\n") << "the first row found wins";
    // While searching by root, a schema that cannot be parsed is traced and passed over. The same
    // schema asked for by code is an error, as the last case of the table below shows.
    EXPECT_TRUE(trace.Contains("No se puede leer el esquema xml BAD: ")) << trace.Text();
    // Emptied between imports so that each check sees only the rows of its own import.
    c.Exec("delete from PROC_LOG");
    Import(c, "<pedidos><pedido v='2'/></pedidos>", "B");
    EXPECT_EQ(Rows(c, "select CODIGO, VALOR from PROC_LOG"), "B|2\n");
    c.Exec("delete from PROC_LOG");
    // A schema given by code whose root differs imports nothing.
    Import(c, "<pedidos><pedido v='3'/></pedidos>", "OTRO");
    EXPECT_EQ(Rows(c, "select CODIGO, VALOR from PROC_LOG"), "");

    struct Case {
        const char* Xml;
        const char* Code;
        const char* Message;
    };
    // A code is looked up as given and there is no fallback to a search by root: NOPE fails
    // although <Pedidos/> would fit schema A. Position 21 is the offset, counted from zero, of the
    // name in the closing tag that does not match.
    const Case cases[] = {
        {"<Nadie/>", "", "No se encuentra ningún esquema para el fichero xml"},
        {"<Pedidos/>", "12345678901", "No existe el esquema 12345678901"},
        {"<Pedidos/>", "NOPE", "No existe el esquema NOPE"},
        {"<Pedidos/>", "BAD", "No se puede leer el esquema xml BAD: Start-end tags mismatch (posición 21)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Message);
        EXPECT_EQ(Failure(c, k.Xml, k.Code), k.Message);
    }
}

TEST(XmlImport, StatementAndMappingCases) {
    xmltest::Connection c;
    TStringList names{"CODIGO", "COD_EXTERNO"};
    // These reach the statements as parameters of the same name when the file does not supply one.
    // The expected rows show "VAR" wherever CODIGO has no mapping.
    const std::vector<Variant> values{Variant("VAR"), Variant("EXT")};
    struct Case {
        const char* Schema;
        const char* Xml;
        const char* Message;  // nullptr: imports
        const char* Rows;     // of PROC_LOG, or of FACTURAS for a schema inserting there
        // Text the import added to the messages; a failing case expects none, since its error
        // travels in the exception.
        const char* Messages;
    };
    // In the first case the attribute x replaces the variable's "EXT" by "otro". The second
    // element has no x and still stores "otro", while mapped parameters that are no run variables
    // go back to null. The warning comes once, not per element. In the error cases dotted
    // parameters appear quoted, as :"_ORVSQLX.VALOR". In the last case an empty _ORVSQLE refers to
    // the statement of the element above, which then runs for each <S> and not for <E> itself:
    // three rows for three <S>.
    const Case cases[] = {
        // A mapping onto a parameter that is no column: a warning, the value as text.
        {"<R><E _ORVSQLE=\"insert into PROC_LOG (CODIGO, VALOR) values (:COD_EXTERNO, :VALOR)\" v=\"[VALOR]\" "
         "x=\"[COD_EXTERNO]\"/></R>",
         "<R><E v='7' x='otro'/><E v='8'/></R>", nullptr,
         "otro|7\notro|8\n",  // a run variable's parameter is not reset
         "Aviso: No existe el campo COD_EXTERNO referenciado en [COD_EXTERNO] en la tabla PROC_LOG"},
        {"<R><E _ORVSQLE=\"execute procedure REGISTRA_VALOR(:CODIGO, :VALOR)\" v=\"[VALOR]\"/></R>",
         "<R><E v='7'/><E v='8'/></R>", nullptr, "VAR|7\nVAR|8\n", ""},
        {"<R><E _ORVSQLE=\"execute procedure REGISTRA_VALOR(:CODIGO, :NADA)\"/></R>", "<R><E/></R>",
         "No existe ninguna fuente para asignar un valor al parametro NADA de la instrucción 'execute procedure "
         "REGISTRA_VALOR(:CODIGO, :NADA)'",
         "", ""},
        {"<R><E _ORVSQLE=\"update PROC_LOG set VALOR = :VALOR\"/></R>", "<R><E/></R>",
         "No se puede averiguar el nombre de la tabla en: update PROC_LOG set VALOR = :VALOR", "", ""},
        {"<R><E _ORVSQLE=\"execute procedure REGISTRA_VALOR(:CODIGO, :_ORVSQLX.VALOR)\"/></R>", "<R><E/></R>",
         "No existe el query con el nombre _ORVSQLX usado en 'execute procedure REGISTRA_VALOR(:CODIGO, "
         ":\"_ORVSQLX.VALOR\")'",
         "", ""},
        {"<R _ORVSQLR=\"execute procedure REGISTRA_VALOR('R', 1)\"><E _ORVSQLE=\"execute procedure "
         "REGISTRA_VALOR(:CODIGO, :_ORVSQLR.VALOR)\"/></R>",
         "<R><E/></R>",
         "No existe el parametro VALOR en el query _ORVSQLR referenciado en 'execute procedure "
         "REGISTRA_VALOR(:CODIGO, :\"_ORVSQLR.VALOR\")'",
         "", ""},
        {"<R><E _ORVSQLE=\"\" v=\"[VALOR]\"/></R>", "<R><E v='1'/></R>",
         "No existe ningún query para el parámetro [VALOR]", "", ""},
        {"<R><E _ORVSQLE=\"execute procedure REGISTRA_VALOR(:CODIGO, :VALOR)\" v=\"[OTRO]\"/></R>", "<R><E v='1'/></R>",
         "No existe el parámetro OTRO en la instrucción _ORVSQLE", "", ""},
        {"<R><E _ORVSQLE=\"execute procedure REGISTRA_VALOR(:CODIGO, :VALOR)\" v=\"[VALOR]\"/></R>",
         "<R><E v='x'/></R>", "\"x\" is an invalid integer", "", ""},
        // A lower element reusing the statement: it runs once per lower element with both levels' values.
        {"<R><E _ORVSQLE=\"execute procedure REGISTRA_VALOR(:CODIGO, :VALOR)\" c=\"[CODIGO]\">"
         "<S _ORVSQLE=\"\" v=\"[VALOR]\"/></E></R>",
         "<R><E c='uno'><S v='1'/><S v='2'/></E><E c='dos'><S v='3'/></E></R>", nullptr, "uno|1\nuno|2\ndos|3\n", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Schema);
        // Every case stores its schema under the same code, so the previous one has to go first,
        // and the log with it.
        c.Exec("delete from XML_ESQUEMA");
        c.Exec("delete from PROC_LOG");
        AddSchema(c, "S", k.Schema);
        std::string messages;
        if (k.Message == nullptr) {
            Import(c, k.Xml, "S", &messages, values, &names);
        } else {
            try {
                Import(c, k.Xml, "S", &messages, values, &names);
                ADD_FAILURE() << "no failure";
            } catch (const Exception& e) { EXPECT_EQ(std::string(e.what()), k.Message); }
        }
        // The failing cases expect an empty log, so this also checks that their statement left no
        // row. Sorting by VALOR keeps the order fixed.
        EXPECT_EQ(Rows(c, "select CODIGO, VALOR from PROC_LOG order by VALOR"), k.Rows);
        EXPECT_EQ(messages, k.Messages);
    }
    TStringList two{"A", "B"};
    // Two names against one value are refused, as in the export.
    EXPECT_EQ(Failure(c, "<R/>", "S", {Variant(1)}, &two), "Error en los parametros paramNames y/o paramValues");
    TMemoryStream data(std::string("<R/>"));
    std::string messages;
    try {
        ImportFromXML(nullptr, "", data, nullptr, messages, {}, nullptr);
        ADD_FAILURE() << "no failure";
    } catch (const Exception& e) { EXPECT_STREQ(e.what(), "No está asignada la transacción o su base de datos"); }
}

// The input is taken as UTF-8 whatever its declaration says, and a file that breaks a rule is
// rejected as a whole. The positions in the messages are byte offsets from zero.
TEST(XmlImport, TheFileIsUtf8WithoutDtdAndItsErrorsNameThePosition) {
    xmltest::Connection c;
    AddSchema(c, "FAC", kFacturasSchema);
    struct Case {
        std::string Xml;
        const char* Message;  // nullptr: imports; the client then is "ñandú"
    };
    // The first file declares ISO-8859-1 but holds UTF-8 bytes, and "ñandú" must arrive undamaged.
    // Character references work in decimal and in hexadecimal. Any DOCTYPE is refused at the name
    // after it, offset 10, so neither the internal entity nor the external one is resolved. For
    // bad bytes the position is the first offending byte: in <Facturas><Factura numero="1"
    // cliente=" the value starts at 10 + 29 = 39.
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Facturas><Factura numero=\"1\" cliente=\"ñandú\"/>"
         "</Facturas>",
         nullptr},
        {"<Facturas><Factura numero=\"1\" cliente=\"&#241;and&#xFA;\"/></Facturas>", nullptr},
        {"<Facturas><Factura numero=\"1\"></Facturas>",
         "Error al leer el fichero xml: Start-end tags mismatch (posición 32)"},
        {"", "Error al leer el fichero xml: No document element found (posición 0)"},
        {"<!DOCTYPE Facturas [<!ENTITY e \"ñandú\">]><Facturas><Factura numero=\"1\" cliente=\"&e;\"/></Facturas>",
         "Error al leer el fichero xml: no se admite DTD (posición 10)"},
        {"<!DOCTYPE Facturas SYSTEM \"http://127.0.0.1:9/x.dtd\"><Facturas/>",
         "Error al leer el fichero xml: no se admite DTD (posición 10)"},
        // Bytes that are no UTF-8 (a byte order mark of UTF-16, an overlong
        // NUL, a surrogate) fail the file, however well it is formed.
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Facturas><Factura numero=\"1\" "
         "cliente=\"\xFF\xFE\xC0\x80\xED\xA0\x80\"/></Facturas>",
         "Error al leer el fichero xml: secuencia UTF-8 no válida (posición 77)"},
        {"<Facturas><Factura numero=\"1\" cliente=\"bien\"/><Factura numero=\"2\" cliente=\"a\xF1o\"/></Facturas>",
         "Error al leer el fichero xml: secuencia UTF-8 no válida (posición 76)"},
        {"<Facturas><Factura numero=\"1\" cliente=\"\xC0\x80\"/></Facturas>",
         "Error al leer el fichero xml: secuencia UTF-8 no válida (posición 39)"},
        {"<Facturas><Factura numero=\"1\" cliente=\"\xED\xA0\x80\"/></Facturas>",
         "Error al leer el fichero xml: secuencia UTF-8 no válida (posición 39)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Xml);
        // Successful cases leave a row behind in the shared transaction, which would spoil the
        // next count.
        c.Exec("delete from FACTURAS");
        if (k.Message == nullptr) {
            Import(c, k.Xml);
            EXPECT_EQ(Rows(c, "select CLIENTE from FACTURAS"), "ñandú\n");
        } else {
            EXPECT_EQ(Failure(c, k.Xml), k.Message);
            // In one case a good invoice with the client "bien" comes before the bad byte, and it
            // must not be stored either.
            EXPECT_EQ(Rows(c, "select count(*) from FACTURAS"), "0\n");
        }
    }
}

TEST(XmlImport, AFailingFileLeavesNothingAndTheCallersWorkStays) {
    xmltest::Connection c;
    AddSchema(c, "FAC", kFacturasSchema);
    // Stands for work the caller did in the same transaction before the import; it has to survive
    // the import's failure.
    c.Exec("insert into PROC_LOG values ('ANTES', 1)");
    // The third invoice's line has a quantity that is no number.
    const std::string xml =
        "<Facturas><Factura numero='1'><Linea n='1'>1</Linea></Factura><Factura numero='2'/>"
        "<Factura numero='3'><Linea n='1'>1</Linea><Linea n='2'>uno</Linea></Factura></Facturas>";
    EXPECT_EQ(Failure(c, xml), "\"uno\" is an invalid integer");
    // Two invoices and several lines were valid before "uno" was reached, yet none of them may
    // remain.
    EXPECT_EQ(Rows(c, "select count(*) from FACTURAS"), "0\n");
    EXPECT_EQ(Rows(c, "select count(*) from LINEAS"), "0\n");
    EXPECT_EQ(Rows(c, "select CODIGO from PROC_LOG"), "ANTES\n");
    ASSERT_TRUE(c.Tr->InTransaction()) << "the caller's transaction stays active";
    Import(c, "<Facturas><Factura numero='4'/></Facturas>");
    EXPECT_EQ(Rows(c, "select NUMERO from FACTURAS"), "4\n");
    EXPECT_TRUE(c.Tr->InTransaction()) << "and uncommitted";

    // A transaction the import starts is committed, or rolled back when it fails.
    c.Tr->Commit();
    EXPECT_EQ(Failure(c, xml), "\"uno\" is an invalid integer");
    EXPECT_FALSE(c.Tr->InTransaction());
    Import(c, "<Facturas><Factura numero='5'/></Facturas>");
    EXPECT_FALSE(c.Tr->InTransaction());
    // Rows needs a transaction, and the import has just closed its own. Invoice 5 being visible
    // from a new one shows that it was committed, and the failed file left nothing beside 4 and 5.
    c.Tr->StartTransaction();
    EXPECT_EQ(Rows(c, "select NUMERO from FACTURAS order by NUMERO"), "4\n5\n");
    // These rows were committed and a rollback would no longer remove them, so they are deleted
    // and the deletion is committed too.
    c.Exec("delete from FACTURAS");
    c.Exec("delete from XML_ESQUEMA");
    c.Exec("delete from PROC_LOG");
    c.Tr->CommitRetaining();
}

TEST(XmlImport, AFileWrittenByElementTreeAndReindentedByXmllint) {
    xmltest::Connection c;
    AddSchema(c, "FAC", kFacturasSchema);
    testsupport::TempDir dir("orvel_xmlimp");
    const std::string raw = dir.File("raw.xml"), formatted = dir.File("formatted.xml"), rows = dir.File("rows.txt");
    // Writes the file from argv[1], reads argv[2] back and lists one row per line in argv[3], so
    // the expected values come from an independent parser. Writing as us-ascii forces "ñ" and "€"
    // into character references. The data includes quotes, an ampersand, an invoice without lines
    // and one with empty texts. The date is built with a fixed leading zero, so it holds only up
    // to nine invoices.
    const std::string script = R"(
import sys
import xml.etree.ElementTree as ET
root = ET.Element('Facturas')
for n, (cliente, lineas) in enumerate([('A & B <c>', [('"Tornillo"', 3), ("Tuerca's", 4)]), ('ñandú€', []), ('', [('', 1)])], 1):
    f = ET.SubElement(root, 'Factura', numero=str(n), cliente=cliente)
    ET.SubElement(f, 'Fecha').text = '0%d/03/2025' % n
    ET.SubElement(f, 'Nota')
    for i, (art, q) in enumerate(lineas, 1):
        l = ET.SubElement(f, 'Linea', n=str(i), articulo=art)
        l.text = str(q)
ET.ElementTree(root).write(sys.argv[1], encoding='us-ascii', xml_declaration=True)
back = ET.parse(sys.argv[2]).getroot()
with open(sys.argv[3], 'w', encoding='utf-8') as out:
    for f in back.iter('Factura'):
        for l in f.iter('Linea'):
            out.write('%s|%s|%s|%s\n' % (f.get('numero'), f.get('cliente'), l.get('articulo'), l.text))
)";
    // The raw file is passed twice because the script first writes it and then parses its own
    // output. A failure stops the test here, since the later steps need both files.
    auto gen = testsupport::RunProcess({"/usr/bin/python3", "-c", script, raw, raw, rows});
    ASSERT_EQ(gen.ExitCode, 0) << gen.Output;
    // The re-indenting puts line breaks and blanks between the elements, which must not turn up in
    // the stored values.
    auto fmt = testsupport::RunProcess({"xmllint", "--format", "--output", formatted, raw});
    ASSERT_EQ(fmt.ExitCode, 0) << fmt.Output;
    std::ifstream in(formatted, std::ios::binary);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Makes sure the references are still in the text after the formatting; otherwise the import
    // would not be tested on decoding them.
    ASSERT_NE(xml.find("&#241;"), std::string::npos) << "character references: " << xml;
    Import(c, xml);
    std::ifstream expected(rows, std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(expected)), std::istreambuf_iterator<char>());
    // Pins the list itself, so that an empty or wrong list from the script cannot agree with an
    // equally wrong import. Invoice 2 is absent because it has no lines.
    EXPECT_EQ(want, "1|A & B <c>|\"Tornillo\"|3\n1|A & B <c>|Tuerca's|4\n3|||1\n");
    // An empty attribute stores an empty text, as ElementTree reads it.
    EXPECT_EQ(Rows(c,
                   "select f.NUMERO, f.CLIENTE, l.ARTICULO, l.CANTIDAD from FACTURAS f join LINEAS l on "
                   "l.ID_FACTURA = f.ID order by f.NUMERO, l.LINEA"),
              want);
    // The join above skips invoice 2, so it is checked here. The client of invoice 3 is an empty
    // text and not "<null>", and without an Hora element the date carries no time.
    EXPECT_EQ(Rows(c, "select NUMERO, CLIENTE, FECHA from FACTURAS order by NUMERO"),
              "1|A & B <c>|01/03/2025\n2|ñandú€|02/03/2025\n3||03/03/2025\n");
}

// A value as long as its text column (CLIENTE 10 characters, ARTICULO 20) is
// stored whole; one character more is cut to the whole characters that fit,
// and the two warnings say so.
TEST(XmlImport, TextsAsLongAsTheirColumns) {
    xmltest::Connection c;
    // The article comes from the element's text and the client from an attribute, so both ways
    // into a parameter are tested for length.
    AddSchema(c, "T",
              "<R><F _ORVSQLF=\"insert into FACTURAS (ID, NUMERO, CLIENTE) values (:GEN_FACTURAS, :NUMERO, "
              ":CLIENTE)\" n=\"[NUMERO]\" c=\"[CLIENTE]\"><L _ORVSQLL=\"insert into LINEAS (ID_FACTURA, LINEA, "
              "ARTICULO) values (:_ORVSQLF.GEN_FACTURAS, :LINEA, :ARTICULO)\" n=\"[LINEA]\">[ARTICULO]</L></F></R>");
    const char* patterns[] = {"Cliente ", "ñáÇ", "€“”", "Tornillo Ñ€ç "};
    int number = 0;
    for (const char* p : patterns) {
        // Each pattern is imported twice, once filling the columns exactly and once with one
        // character too many.
        for (bool over : {false, true}) {
            SCOPED_TRACE(std::string(p) + (over ? " one over" : ""));
            const std::string cliente = testsupport::FullText(p, 10), articulo = testsupport::FullText(p, 20);
            // The extra character takes three bytes in UTF-8, yet the warnings must say 11 and 21:
            // lengths are counted in characters, not bytes.
            const std::string extra = over ? "€" : "";
            ++number;
            // A new capture for each pass, so a warning from the previous one cannot satisfy the
            // checks.
            testsupport::TraceCapture trace(tlWarning);
            Import(c,
                   "<R><F n='" + std::to_string(number) + "' c='" + cliente + extra + "'><L n='1'>" + articulo + extra +
                       "</L></F></R>",
                   "T");
            // The stored texts are the same with and without the extra character, because the cut
            // removes just that one and splits none.
            EXPECT_EQ(Rows(c,
                           "select f.CLIENTE, l.ARTICULO from FACTURAS f join LINEAS l on l.ID_FACTURA = f.ID "
                           "where f.NUMERO = " +
                               std::to_string(number)),
                      cliente + "|" + articulo + "\n");
            // Compared with "over" and not merely expected, so that a warning for a text that fits
            // is a failure too.
            EXPECT_EQ(trace.Contains("El valor para el parametro CLIENTE es demasiado largo (11). Se corta a 10 "
                                     "caracteres."),
                      over);
            // The trace shows the value before the cut, with its extra character.
            EXPECT_EQ(trace.Contains("Valor que es demasiado largo: '" + cliente + extra + "'"), over);
            EXPECT_EQ(trace.Contains("El valor para el parametro ARTICULO es demasiado largo (21). Se corta a 20 "
                                     "caracteres."),
                      over);
        }
    }
}
