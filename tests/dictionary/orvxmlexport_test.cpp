// The XML export by template on the invoice tables: documents checked byte
// for byte and validated by xmllint against a schema per template, the
// template's edge cases as a table, failed rows left out and reported, the
// message collector, and texts as long as their columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary/orvxml.h"
#include "foundation/classes.h"
#include "tests/dictionary/xmltestutil.h"

namespace {

// Gathers what one export hands back through four channels: the stream's text, the return value,
// the message string and the error summary. A test can then check that they agree, for instance
// that a left-out row is missing from Xml and Count but present in Errors.
struct ExportResult {
    std::string Xml;
    int Count = 0;
    std::string Messages;
    // Filled even when an event takes the messages, so the failures stay countable while Messages
    // is empty.
    TXmlExportErrors Errors;
};

// Runs one export into a fresh stream, so documents of successive calls cannot run together. With
// no event given, the messages collect in the result's Messages. An exception from the export
// passes through and the result is lost; Failure relies on this.
ExportResult Export(xmltest::Connection& c, const std::string& tmpl, const std::vector<Variant>& values = {},
                    const TStringList* names = nullptr, const TXmlMessageEvent& event = nullptr) {
    ExportResult r;
    TMemoryStream out;
    r.Count = ExportToXML(c.Tr.get(), tmpl, out, event, r.Messages, values, names, &r.Errors);
    r.Xml = out.DataString();
    return r;
}

// Turns the exception of a failing export into its text, so the error tables can compare it with
// plain strings. An export that succeeds yields "<no failure>", which matches none of the expected
// messages and therefore shows up as a mismatch.
std::string Failure(xmltest::Connection& c, const std::string& tmpl, const std::vector<Variant>& values = {},
                    const TStringList* names = nullptr) {
    try {
        Export(c, tmpl, values, names);
    } catch (const Exception& e) { return e.what(); }
    return "<no failure>";
}

// Three invoices cover the cases the tests lean on: 1 has two lines and a note with characters XML
// must escape, 2 has a null note and no lines, 3 belongs to another customer and carries non-ASCII
// text. The expected documents and row counts in this file follow from these rows, so a change
// here moves them too.
void FillInvoices(xmltest::Connection& c) {
    c.Exec(
        "insert into INVOICES values (1, 'A', '2025-03-15 10:20:30', 1099511627776, 1234.50, 1234.5, "
        "'a & b <c>')");
    // The BIG value is one above the lowest 64-bit integer. A detour through a double or a 32-bit
    // integer would change its digits in the document.
    c.Exec("insert into INVOICES values (2, 'A', '2025-03-16 00:00:00', -9223372036854775807, 0.10, 0.1, null)");
    c.Exec("insert into INVOICES values (3, 'B', '2025-04-01 08:00:00', 0, 7, 2, 'ñandú')");
    c.Exec("insert into INVOICE_LINES values (1, 1, 'TORNILLO', 10)");
    c.Exec("insert into INVOICE_LINES values (1, 2, 'TUERCA', 20)");
    c.Exec("insert into INVOICE_LINES values (3, 1, 'ARANDELA', 5)");
}

// An attribute starting with _ORVSQL holds a query, and its element is repeated for each row.
// [NAME] is a run variable, [QUERY.FIELD] a field of an open query, and a mask may follow a bar,
// as in dd/mm/yyyy. A query takes :NAME from the run variables and :QUERY.FIELD from an enclosing
// row, which is how the lines find their invoice. The _orvComment element is dropped without being
// evaluated, otherwise NOSUCH.FIELD would fail the row. The unclosed "[open" is plain text.
const char* kInvoiceTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<invoices customer="[CUSTOMER]" empty="[NOTHING]">
  <invoice _ORVSQLINV="select NUMBER, ISSUED, BIG, AMOUNT, RATE, NOTE from INVOICES where CUSTOMER = :CUSTOMER order by NUMBER" date="[_ORVSQLINV.ISSUED|dd/mm/yyyy]">
    <number>[_ORVSQLINV.NUMBER]</number>
    <issued>[_ORVSQLINV.ISSUED]</issued>
    <big>[_ORVSQLINV.BIG]</big>
    <amount>[_ORVSQLINV.AMOUNT]</amount>
    <rate>[_ORVSQLINV.RATE|0,00]</rate>
    <paid>[PAID]</paid>
    <note>[_ORVSQLINV.NOTE]</note>
    <_orvComment>[NOSUCH.FIELD]</_orvComment>
    <lines _ORVSQLCNT="select count(*) N from INVOICE_LINES where NUMBER = :_ORVSQLINV.NUMBER" count="[_ORVSQLCNT.N]">
      <line _ORVSQLLIN="select ARTICLE, QTY from INVOICE_LINES where NUMBER = :_ORVSQLINV.NUMBER order by LINE">[_ORVSQLLIN.ARTICLE] x [_ORVSQLLIN.QTY] [open</line>
    </lines>
  </invoice>
</invoices>
)";

// The document for customer A. The null run variable drops the attribute "empty", and the null
// note of invoice 2 drops the whole element. Without a mask 1234.50 is written as 1234.5, while
// the mask 0,00 gives 1234,50 and turns 0.1 into 0,10. False becomes 0. Invoice 2 has no lines,
// but its count query still returns one row holding 0, so the element stays as <lines count="0"
// />. The query attributes themselves are not written.
const char* kInvoiceXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<invoices customer="A">
  <invoice date="15/03/2025">
    <number>1</number>
    <issued>2025-03-15 10:20:30</issued>
    <big>1099511627776</big>
    <amount>1234.5</amount>
    <rate>1234,50</rate>
    <paid>0</paid>
    <note>a &amp; b &lt;c&gt;</note>
    <lines count="2">
      <line>TORNILLO x 10 [open</line>
      <line>TUERCA x 20 [open</line>
    </lines>
  </invoice>
  <invoice date="16/03/2025">
    <number>2</number>
    <issued>2025-03-16 00:00:00</issued>
    <big>-9223372036854775807</big>
    <amount>0.1</amount>
    <rate>0,10</rate>
    <paid>0</paid>
    <lines count="0" />
  </invoice>
</invoices>
)";

// The optional parts mirror what the export may leave out: note when it is null, line when there
// are no rows, customer and empty when they have no value. The rest is required, so an element
// dropped by mistake fails the validation. The rate is a string because its comma is not a valid
// xs:decimal, and xs:boolean accepts the 0 and 1 written for paid.
const char* kInvoiceXsd = R"(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="invoices">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="invoice" minOccurs="0" maxOccurs="unbounded">
          <xs:complexType>
            <xs:sequence>
              <xs:element name="number" type="xs:int"/>
              <xs:element name="issued" type="xs:string"/>
              <xs:element name="big" type="xs:long"/>
              <xs:element name="amount" type="xs:decimal"/>
              <xs:element name="rate" type="xs:string"/>
              <xs:element name="paid" type="xs:boolean"/>
              <xs:element name="note" type="xs:string" minOccurs="0"/>
              <xs:element name="lines">
                <xs:complexType>
                  <xs:sequence>
                    <xs:element name="line" type="xs:string" minOccurs="0" maxOccurs="unbounded"/>
                  </xs:sequence>
                  <xs:attribute name="count" type="xs:long" use="required"/>
                </xs:complexType>
              </xs:element>
            </xs:sequence>
            <xs:attribute name="date" type="xs:string" use="required"/>
          </xs:complexType>
        </xs:element>
      </xs:sequence>
      <xs:attribute name="customer" type="xs:string"/>
      <xs:attribute name="empty" type="xs:string"/>
    </xs:complexType>
  </xs:element>
</xs:schema>
)";

}  // namespace

TEST(XmlExport, InvoicesWithNestedQueriesFormatsAnd64BitIntegers) {
    xmltest::Connection c;
    FillInvoices(c);
    TStringList names{"CUSTOMER", "NOTHING", "PAID"};
    // The values pair with the names by position: CUSTOMER is "A", NOTHING is null and PAID is
    // false. CUSTOMER serves both as text in the root's attribute and as the parameter of the
    // invoice query.
    ExportResult r = Export(c, kInvoiceTemplate, {Variant("A"), Variant::Null(), Variant(false)}, &names);
    EXPECT_EQ(r.Xml, kInvoiceXml);
    // Two invoices, their two count rows and two lines.
    EXPECT_EQ(r.Count, 6);
    EXPECT_EQ(r.Errors.Count, 0);
    EXPECT_EQ(r.Messages, "");
    auto v = xmltest::ValidateXml(r.Xml, kInvoiceXsd);
    EXPECT_EQ(v.ExitCode, 0) << v.Output;

    // The other customer: UTF-8 text and a line.
    r = Export(c, kInvoiceTemplate, {Variant("B"), Variant("x"), Variant(true)}, &names);
    // The same attribute that vanished for a null value appears once NOTHING has text.
    EXPECT_NE(r.Xml.find("<invoices customer=\"B\" empty=\"x\">"), std::string::npos) << r.Xml;
    EXPECT_NE(r.Xml.find("<paid>1</paid>\n    <note>ñandú</note>"), std::string::npos) << r.Xml;
    EXPECT_NE(r.Xml.find("<line>ARANDELA x 5 [open</line>"), std::string::npos) << r.Xml;
    // One invoice, its one count row and its one line.
    EXPECT_EQ(r.Count, 3);
    v = xmltest::ValidateXml(r.Xml, kInvoiceXsd);
    EXPECT_EQ(v.ExitCode, 0) << v.Output;

    // A customer without invoices: the root alone.
    r = Export(c, kInvoiceTemplate, {Variant("Z"), Variant(""), Variant(true)}, &names);
    // NOTHING is an empty text here, not a null, and the attribute is left out all the same. With
    // no invoice row there is no child either, so the root closes itself.
    EXPECT_EQ(r.Xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<invoices customer=\"Z\" />\n");
    EXPECT_EQ(r.Count, 0);
    v = xmltest::ValidateXml(r.Xml, kInvoiceXsd);
    EXPECT_EQ(v.ExitCode, 0) << v.Output;
}

TEST(XmlExport, TemplateEdgeCases) {
    xmltest::Connection c;
    FillInvoices(c);
    TStringList names{"V", "N"};
    // V always has text and N is null, so a case can show a value kept and a value dropped side by
    // side.
    const std::vector<Variant> values{Variant("value"), Variant::Null()};
    struct Case {
        const char* Template;
        const char* Xml;  // the document after the declaration line
        int Count;
    };
    // Elements left with neither text, attributes nor children vanish, as b and c do in the second
    // case, but the root stays. In the text "[V [V]" only the innermost pair counts, which gives
    // "[V value". The count covers query rows only, so templates without a query give 0. In the
    // case with the reused name, the inner query's parameter reads NUMBER from the outer row
    // before the inner one opens; after the two lines the name means the outer query again and <n>
    // gets 1, for 1 + 2 = 3 rows.
    const Case cases[] = {
        {"<root/>", "<root />\n", 0},
        {"<root><a>[V]</a><b x='[N]'/><c>[N]</c></root>", "<root>\n  <a>value</a>\n</root>\n", 0},
        {"<root><a _ORVSQLQ='select NUMBER from INVOICES where NUMBER &lt; 0'><b>x</b></a></root>", "<root />\n", 0},
        {"<root><_orvHidden><b>[NOSUCH]</b></_orvHidden><c>1</c></root>", "<root>\n  <c>1</c>\n</root>\n", 0},
        {"<root><a _ORVSQLQ='select NUMBER, QTY from INVOICE_LINES where NUMBER = 1 order by LINE'>"
         "[_ORVSQLQ.NUMBER]-[_ORVSQLQ.QTY]/[_ORVSQLQ.NUMBER]-[_ORVSQLQ.QTY]</a></root>",
         "<root>\n  <a>1-10/1-10</a>\n  <a>1-20/1-20</a>\n</root>\n", 2},
        {"<root><a>x [V</a><b>[V [V]</b><c>]V[</c></root>",
         "<root>\n  <a>x [V</a>\n  <b>[V value</b>\n  <c>]V[</c>\n</root>\n", 0},
        // A run variable whose value is null makes the parameter null.
        {"<root><a _ORVSQLQ='select count(*) N from INVOICES where NOTE is not distinct from :N'>[_ORVSQLQ.N]</a>"
         "</root>",
         "<root>\n  <a>1</a>\n</root>\n", 1},
        // A query parameter named in a string or a quoted name is no parameter.
        {"<root><a _ORVSQLQ=\"select ':V' T from RDB$DATABASE\">[_ORVSQLQ.T]</a></root>",
         "<root>\n  <a>:V</a>\n</root>\n", 1},
        // A nested element reusing the open query's name takes precedence while it is open.
        {"<root><i _ORVSQLX='select NUMBER from INVOICES where NUMBER = 1'>"
         "<l _ORVSQLX='select ARTICLE from INVOICE_LINES where NUMBER = :_ORVSQLX.NUMBER order by LINE'>"
         "[_ORVSQLX.ARTICLE]</l><n>[_ORVSQLX.NUMBER]</n></i></root>",
         "<root>\n  <i>\n    <l>TORNILLO</l>\n    <l>TUERCA</l>\n    <n>1</n>\n  </i>\n</root>\n", 3},
        // CDATA is text; comments and processing instructions are not copied.
        {"<root><a><![CDATA[<[V]>]]><!-- no --><?pi x?></a></root>", "<root>\n  <a>&lt;value&gt;</a>\n</root>\n", 0},
        // Doubles: the default mask, and a comma in the mask writes a comma.
        {"<root><a _ORVSQLQ='select cast(1234.5 as double precision) D, cast(0.25 as float) F from RDB$DATABASE'>"
         "[_ORVSQLQ.D] [_ORVSQLQ.D|0.00] [_ORVSQLQ.D|0,000] [_ORVSQLQ.F]</a></root>",
         "<root>\n  <a>1234.5 1234.50 1234,500 0.25</a>\n</root>\n", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Template);
        ExportResult r = Export(c, k.Template, values, &names);
        // The declaration line is the same for each case, so the table holds only what follows it.
        EXPECT_EQ(r.Xml, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + k.Xml);
        EXPECT_EQ(r.Count, k.Count);
        // A row that fails is dropped without an exception, so this check tells a row lost to an
        // error from one that was rightly absent.
        EXPECT_EQ(r.Errors.Count, 0) << r.Messages;
    }
}

// Errors that belong to no row of an open query end the export with an exception. That covers the
// template's own syntax, variables used outside a query, and parameters that cannot be resolved
// when a query is prepared for opening.
TEST(XmlExport, FailuresBeforeAndOutsideTheRows) {
    xmltest::Connection c;
    TStringList names{"V"};
    struct Case {
        const char* Template;
        const char* Message;
    };
    // Positions in the messages are byte offsets from zero. In <root><a></root> the closing tag
    // begins at 9 and its name at 11, which is the position reported. The queries in this table
    // read only RDB$DATABASE, so the invoice tables can stay empty.
    const Case cases[] = {
        {"", "Error al leer el formato xml (no root node)"},
        {"<!-- only a comment -->", "Error al leer el formato xml (no root node)"},
        {"<root><a></root>", "Error al leer el formato xml: Start-end tags mismatch (posición 11)"},
        {"<root>[NOSUCH]</root>", "No existe ninguna variable para el parametro NOSUCH"},
        {"<root><a _ORVSQLQ='select 1 N from RDB$DATABASE where 1 = :NOSUCH'/></root>",
         "No existe ninguna variable para el parametro NOSUCH"},
        {"<root><a _ORVSQLQ='select 1 N from RDB$DATABASE where 1 = :_ORVSQLZ.N'/></root>",
         "No existe el query con el nombre _ORVSQLZ"},
        {"<root>[_ORVSQLZ.N]</root>", "No existe el query con el nombre _ORVSQLZ"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Template);
        EXPECT_EQ(Failure(c, k.Template, {Variant(1)}, &names), k.Message);
    }
    TStringList two{"A", "B"};
    // Two names against one value: when names are given, both lists must have the same length.
    EXPECT_EQ(Failure(c, "<root/>", {Variant(1)}, &two), "Error en los parametros paramNames y/o paramValues");
    // Without names the values are not compared with anything.
    EXPECT_NO_THROW(Export(c, "<root/>", {Variant(1)}, nullptr));
    std::string messages;
    TMemoryStream out;
    try {
        ExportToXML(nullptr, "<root/>", out, nullptr, messages, {}, nullptr);
        // Reached only if the call returns. The failure is recorded explicitly, because otherwise
        // a missing exception would let the test pass.
        ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "No se ha definido la transacción o su base de datos por defecto.");
    }
    // A failed export leaves the stream without a document.
    EXPECT_THROW(ExportToXML(c.Tr.get(), "<root>[X]</root>", out, nullptr, messages, {}, nullptr), Exception);
    EXPECT_EQ(out.Size(), 0);
}

// A failure anywhere below a row discards that whole row, including nested elements already built,
// and the export goes on with the next one. It is reported once, for the outer row.
TEST(XmlExport, AFailedRowIsLeftOutNotCountedAndReported) {
    xmltest::Connection c;
    FillInvoices(c);
    // The second invoice divides by zero in its nested query.
    const std::string tmpl =
        "<root><i _ORVSQLI='select NUMBER from INVOICES order by NUMBER' n='[_ORVSQLI.NUMBER]'>"
        "<l _ORVSQLL='select ARTICLE from INVOICE_LINES where NUMBER = :_ORVSQLI.NUMBER'>[_ORVSQLL.ARTICLE]</l>"
        "<d _ORVSQLD='select 100 / (cast(:_ORVSQLI.NUMBER as integer) - 2) Q from RDB$DATABASE'>[_ORVSQLD.Q]</d>"
        "</i></root>";
    ExportResult r = Export(c, tmpl);
    // The quotient is 100 / (NUMBER - 2): invoice 1 gives -100, invoice 3 gives 100, and invoice 2
    // divides by zero and disappears together with its <i> element.
    EXPECT_EQ(r.Xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n"
              "  <i n=\"1\">\n    <l>TORNILLO</l>\n    <l>TUERCA</l>\n    <d>-100</d>\n  </i>\n"
              "  <i n=\"3\">\n    <l>ARANDELA</l>\n    <d>100</d>\n  </i>\n</root>\n");
    // Invoices 1 and 3 with their lines and quotients; nothing of the second.
    EXPECT_EQ(r.Count, 2 + 3 + 2);
    EXPECT_EQ(r.Errors.Count, 1);
    EXPECT_NE(r.Errors.FirstMessage.find("divide by zero"), std::string::npos) << r.Errors.FirstMessage;
    // Searching backwards from position 0 can only match at the start, so this checks the
    // beginning of the message. The data dump follows it and is checked only loosely, by the
    // column name.
    EXPECT_EQ(r.Messages.rfind("Error: " + r.Errors.FirstMessage + "\r\nDatos:\r\n", 0), 0u) << r.Messages;
    EXPECT_NE(r.Messages.find("NUMBER"), std::string::npos) << "the query's dump: " << r.Messages;

    // Every row failing: each reported through the event, the first kept.
    std::vector<std::string> events;
    // Records the kind, the text and whether there was data. The dump's own content is left out,
    // so the comparison does not depend on its layout.
    TXmlMessageEvent event = [&events](int kind, const std::string& message, const std::string& data) {
        events.push_back(std::to_string(kind) + ":" + message + (data.empty() ? "" : "+data"));
    };
    r = Export(c, "<root><i _ORVSQLI='select NUMBER from INVOICES'>[_ORVSQLI.NOSUCH]</i></root>", {}, nullptr, event);
    EXPECT_EQ(r.Xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root />\n");
    EXPECT_EQ(r.Count, 0);
    // Each of the three invoices asks for a field its query lacks. Unlike an unknown query or
    // variable in the root, this happens inside a row, so it costs the row and not the export.
    EXPECT_EQ(r.Errors.Count, 3);
    EXPECT_EQ(r.Errors.FirstMessage, "No existe el campo NOSUCH en el query _ORVSQLI");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "2:No existe el campo NOSUCH en el query _ORVSQLI+data");
    EXPECT_EQ(r.Messages, "") << "the event alone receives them";
}

TEST(XmlExport, AddMessage) {
    struct Case {
        int Kind;
        const char* Message;
        const char* Data;
        const char* Before;
        const char* After;
    };
    // Kind 0 has no prefix, 1 gives "Aviso: ", and 2 gives "Error: ", as does the unknown kind 7.
    // A text already present is kept and separated by a line break. With an empty message nothing
    // is added, not even the data, so "x" stays "x".
    const Case cases[] = {
        {0, "hola", "", "", "hola"},
        {1, "cuidado", "", "", "Aviso: cuidado"},
        {2, "mal", "", "antes", "antes\r\nError: mal"},
        {7, "raro", "", "", "Error: raro"},
        {2, "mal", "fila 1", "", "Error: mal\r\nDatos:\r\nfila 1"},
        {1, "", "datos", "x", "x"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Message);
        std::string messages = k.Before;
        AddMessage(nullptr, messages, k.Kind, k.Message, k.Data);
        EXPECT_EQ(messages, k.After);
    }
    std::string messages = "keep";
    int calls = 0;
    // With an event the string is left untouched, and the event is called even for an empty
    // message.
    AddMessage([&calls](int, const std::string&, const std::string&) { ++calls; }, messages, 2, "", "");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(messages, "keep");
}

namespace {

// At least one note is required, since minOccurs defaults to 1, so an export whose query found
// nothing would fail this schema.
const char* kNotesXsd = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="notes">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="note" maxOccurs="unbounded">
          <xs:complexType>
            <xs:simpleContent>
              <xs:extension base="xs:string">
                <xs:attribute name="customer" type="xs:string" use="required"/>
              </xs:extension>
            </xs:simpleContent>
          </xs:complexType>
        </xs:element>
      </xs:sequence>
      <xs:attribute name="asked" type="xs:string" use="required"/>
    </xs:complexType>
  </xs:element>
</xs:schema>
)";

}  // namespace

// Texts as long as their columns (CUSTOMER 10 characters, NOTE 40), and a run
// variable of 10 characters bound to a parameter of a CUSTOMER comparison,
// come out whole, in UTF-8, in a document xmllint accepts.
TEST(XmlExport, TextsAsLongAsTheirColumns) {
    xmltest::Connection c;
    // Characters of one, two and three bytes in UTF-8, then a mixture. Ten of the three-byte ones
    // take 30 bytes, so a buffer sized in characters instead of bytes would cut them.
    const char* patterns[] = {"Cliente ", "ñáÇ", "€“”", "Nota Ñ€ç "};
    int number = 0;
    for (const char* p : patterns) {
        SCOPED_TRACE(p);
        const std::string customer = testsupport::FullText(p, 10), note = testsupport::FullText(p, 40);
        TIBSQL q;
        q.SetDatabase(c.Db.get());
        // The insert runs in the transaction the export uses, so the row is visible to it without
        // a commit.
        q.SetTransaction(c.Tr.get());
        q.SetSQLText("insert into INVOICES (NUMBER, CUSTOMER, NOTE) values (:N, :C, :T)");
        q.ParamByName("N").SetAsLong(++number);
        q.ParamByName("C").SetAsString(customer);
        q.ParamByName("T").SetAsString(note);
        q.ExecQuery();
        TStringList names{"CUSTOMER"};
        const auto r = Export(c,
                              "<notes asked=\"[CUSTOMER]\"><note _ORVSQLN=\"select CUSTOMER, NOTE from INVOICES where "
                              "CUSTOMER = :CUSTOMER\" customer=\"[_ORVSQLN.CUSTOMER]\">[_ORVSQLN.NOTE]</note></notes>",
                              {Variant(customer)}, &names);
        // Each pattern gives a different customer, so rows from earlier passes do not match the
        // query and exactly one note comes out.
        EXPECT_EQ(r.Count, 1);
        EXPECT_EQ(r.Xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<notes asked=\"" + customer +
                             "\">\n  <note customer=\"" + customer + "\">" + note + "</note>\n</notes>\n");
        const auto v = xmltest::ValidateXml(r.Xml, kNotesXsd);
        EXPECT_EQ(v.ExitCode, 0) << v.Output;
    }
}
