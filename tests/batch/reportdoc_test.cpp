// The PDF and XML document steps on the documents fixture: a script query
// rendered through a stored design (the albums sample, a design of our own
// with the parameters and the company), the copy kept at tlTrace, the XML
// export of a stored template validated by xmllint, the steps' failures,
// batches started by the real scheduler that deliver one PDF per row, and
// texts as long as their columns printed whole from every source of a report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "batch/orvreportdoc.h"
#include "dbservices/orvdb.h"
#include "fbclient/ibquery.h"
#include "foundation/orvutilsbase.h"
#include "foundation/sysutils.h"
#include "dictionary/leedicint.h"
#include "foundation/trace.h"
#include "tests/app/apptestutil.h"
#include "tests/batch/batchtestutil.h"
#include "tests/report/reporttest.h"

using testing::HasSubstr;

namespace {

// The function-local static builds the fixture database on the first call and hands the same one
// to every later caller in the process. Rows a test writes are therefore seen by the tests after
// it, which is why the batch tests delete QV_RESULTADO before they start and one of them puts the
// company name back.
const std::string& DocsDB() {
    static std::string db = testsupport::CreateFixtureDatabase(
        "batch_docs", {"dbservices_base.sql", "app_scheduler.sql", "batch_run.sql", "batch_docs.sql"});
    return db;
}

// One connection per test. Declared first in a test, it is destroyed last, after the queries'
// owner, the streams and any dictionary scope declared below it.
struct TConn {
    TOrvDB Con{DocsDB(), testsupport::FbUser(), "", testsupport::FbPassword(), "", true, false};
};

// The albums sample reads the data set Dbf1; a document's design reads the
// script's query, LinDatos.
std::string AlbumsDesign() {
    std::string xml =
        ReadFileToString(reporttest::SamplePath("components_lazreport_samples_editor_albumsbycountry.lrf"));
    // The dot belongs to the search text, so only qualified references such as Dbf1.X are renamed
    // and a bare Dbf1 stays. rfReplaceAll is needed because the design refers to the data set many
    // times; without it only the first reference would change.
    return StringReplace(xml, "Dbf1.", "LinDatos.", rfReplaceAll);
}

// The page header prints the two company names, the two query parameters and both page counters;
// the master band prints masterText once per row of the script's query. Expressions in masterText
// keep their square brackets. Each memo's top has to lie inside its band: Head at 20 in the band
// from 20 to 60, Line at 100 in the band that begins at 100.
std::string OwnDesign(const std::string& masterText) {
    using namespace reporttest;
    return Template({Band("PageHeader1", "btPageHeader", 20, 40, 48),
                     Memo("Head", 20, 20, 700, 18,
                          "[NOMBRE_EMPRESA] / [NOM_EMP_CORTO] cliente [LinParams.\"CLIENTE\"] desde "
                          "[LinParams.\"GRANDE\"] PD=[PAGEDOC#] P=[PAGE#]"),
                     Band("MasterData1", "btMasterData", 100, 20, 0, "frDBDataSet1"),
                     Memo("Line", 20, 100, 700, 18, masterText)});
}

// What CrearPdf fills in. Attachment starts null, which the step takes as no document made so far;
// Name starts with another extension so that a test can see the step change Factura.txt into
// Factura.pdf.
struct TPdfRun {
    std::unique_ptr<TMemoryStream> Attachment;
    std::string Name = "Factura.txt";
};

// Gives back a query with its parameters set but not opened; the step opens it. The caller returns
// it with FreeROQuery. The default lower bound is 1 << 40 = 1099511627776, too large for 32 bits,
// so a parameter cut to an int on its way to SQL or to the printed header would show.
TIBQuery* FacturaQuery(TOrvDB& con) {
    TIBQuery* q = con.NewROQuery();
    q->SetSQLText(
        "select ID, CLIENTE, IMPORTE, GRANDE from FACTURA where CLIENTE = :CLIENTE and GRANDE >= :GRANDE order by ID");
    q->ParamByName("CLIENTE").SetAsString("C1");
    q->ParamByName("GRANDE").SetAsInt64(int64_t(1) << 40);
    return q;
}

// The directory is static so that the path returned stays usable after the call. Since all PDFs of
// this file go to the same directory, each document needs its own stem.
std::string PdfOf(const TMemoryStream& s, const std::string& stem) {
    static testsupport::TempDir dir("orvel-docs-pdf");
    return reporttest::WritePdf(s.DataString(), dir.File(stem + ".pdf"));
}

// These values come back in the name of the trace copy, which for this context begins with
// LOTE1_10_20. With the empty last text the fourth value, 20, is used; the copy test also passes
// -1 together with a text and then finds the text in that place.
TOrvDocStepContext Context(TOrvDB& con) { return {&con, "LOTE1", 10, 20, ""}; }

}  // namespace

TEST(ReportDocPdf, SampleDesignOverTheScriptQuery) {
    REQUIRE_REPORT_SAMPLES();
    TConn c;
    TIBQuery* q = c.Con.NewROQuery();
    q->SetSQLText(
        "select COUNTRY, AUTHOR, TITLE, \"YEAR\", COMPANY, QTY, PRICE from ALBUMS where QTY >= :MINQTY order by "
        "COUNTRY, ID");
    q->ParamByName("MINQTY").SetAsLong(0);
    TMemoryStream design(AlbumsDesign());
    TPdfRun run;
    TComponent owner;
    TOrvDocSteps(Context(c.Con)).CrearPdf(q, &design, run.Attachment, run.Name, &owner);
    // The query goes back to the pool before the PDF is read, so the attachment must not depend on
    // it any more.
    c.Con.FreeROQuery(q);
    ASSERT_TRUE(run.Attachment);
    EXPECT_EQ(run.Name, "Factura.pdf");
    std::vector<std::string> pages = reporttest::PdfPages(PdfOf(*run.Attachment, "albums"));
    ASSERT_GE(pages.size(), 2u);
    // A country's group may run over a page break, so the pages are joined before looking for the
    // texts. InOrder then also checks their sequence. The group sizes fix the numbering: 12 albums
    // for the first country make Disco 13 the first of the second, and 12 + 15 + 18 + 21 = 66
    // makes Disco 66 the last.
    std::string all;
    for (const auto& p : pages) all += p;
    std::string missing;
    EXPECT_TRUE(reporttest::InOrder(all,
                                    {"Argentina", "Disco 01", "Disco 12", "12 Albums for this country", "Brasil",
                                     "Disco 13", "15 Albums for this country", "Chile", "18 Albums for this country",
                                     "Espana", "Disco 66", "21 Albums for this country"},
                                    &missing))
        << missing << "\n"
        << all;
}

TEST(ReportDocPdf, RowsParametersAndCompany) {
    TConn c;
    TIBQuery* q = FacturaQuery(c.Con);
    TMemoryStream design(OwnDesign("[LinDatos.\"ID\"] importe [LinDatos.\"IMPORTE\"] grande [LinDatos.\"GRANDE\"]"));
    TPdfRun run;
    TComponent owner;
    TOrvDocSteps(Context(c.Con)).CrearPdf(q, &design, run.Attachment, run.Name, &owner);
    // The step closes the query it opened, so what returns to the pool is not an open cursor.
    EXPECT_FALSE(q->Active());
    c.Con.FreeROQuery(q);
    ASSERT_TRUE(run.Attachment);
    std::string text = reporttest::PdfText(PdfOf(*run.Attachment, "facturas"));
    // The header shows that the parameters set on the query reach the design as LinParams, with
    // the 64-bit one printed in full. Both counters are 1 because the two rows fit on one page.
    EXPECT_THAT(text, HasSubstr("Compania Orvel S.L. / Orvel cliente C1 desde 1099511627776 PD=1 P=1"));
    // The bound is inclusive: the first row's GRANDE equals it exactly and the second is 5 above
    // it. The order comes from the statement's order by ID.
    EXPECT_TRUE(
        reporttest::InOrder(text, {"1 importe 1234.5 grande 1099511627776", "2 importe 0.1 grande 1099511627781"}))
        << text;
}

// The documents of one task: the script's statement is taken over from the
// pool and its dictionary read once, and every document still shows its own
// parameters and rows.
TEST(ReportDocPdf, TheDocumentsOfATaskReuseTheStatementAndItsDictionary) {
    TConn c;
    // The scope has to span the whole loop, as it counts the dictionary reads answered from an
    // earlier document. Three documents with the same statement mean one real read and two reused
    // ones, the 2 expected at the end.
    TDicReadScope task;
    TMemoryStream design(OwnDesign("[LinDatos.\"ID\"] importe [LinDatos.\"IMPORTE\"]"));
    const struct {
        const char* Cliente;
        int64_t Grande;
        const char* Head;
        const char* Line;
    } docs[] = {
        {"C1", int64_t(1) << 40, "cliente C1 desde 1099511627776", "1 importe 1234.5"},
        {"C2", 0, "cliente C2 desde 0", "3 importe 99999999.99"},
        {"C3", -100, "cliente C3 desde -100", "4 importe -7.25"},
    };
    for (size_t i = 0; i < std::size(docs); ++i) {
        SCOPED_TRACE(docs[i].Cliente);
        TIBQuery* q = FacturaQuery(c.Con);
        // The pool belongs to this test's new connection, so the first query has to be prepared
        // and the later ones take over its statement. That works only because each pass frees its
        // query before the next pass asks for one.
        EXPECT_EQ(q->StatementReused(), i > 0);
        // FacturaQuery has already set C1 and 1 << 40; these calls replace both. The third
        // document needs a negative bound: its row has GRANDE -42, which passes -100 but would be
        // filtered out by 0. A value left over from the previous document would show in the header
        // or in the row.
        q->ParamByName("CLIENTE").SetAsString(docs[i].Cliente);
        q->ParamByName("GRANDE").SetAsInt64(docs[i].Grande);
        TPdfRun run;
        TComponent owner;
        TOrvDocSteps(Context(c.Con)).CrearPdf(q, &design, run.Attachment, run.Name, &owner);
        c.Con.FreeROQuery(q);
        ASSERT_TRUE(run.Attachment);
        const std::string text = reporttest::PdfText(PdfOf(*run.Attachment, std::string("task") + docs[i].Cliente));
        EXPECT_THAT(text, HasSubstr(docs[i].Head));
        EXPECT_THAT(text, HasSubstr(docs[i].Line));
    }
    EXPECT_EQ(task.Reused(), 2u);
}

TEST(ReportDocPdf, FailuresOfTheStep) {
    TConn c;
    TComponent owner;
    // A second document in the same script.
    {
        TIBQuery* q = FacturaQuery(c.Con);
        TMemoryStream design(OwnDesign("[LinDatos.\"ID\"]"));
        TPdfRun run;
        TOrvDocSteps steps(Context(c.Con));
        steps.CrearPdf(q, &design, run.Attachment, run.Name, &owner);
        try {
            // The same steps object and the same attachment are used again, as when a script holds
            // two selects. ADD_FAILURE does not throw, so it is reached only if the second call
            // returns normally, and the catch block does not swallow it.
            steps.CrearPdf(q, &design, run.Attachment, run.Name, &owner);
            ADD_FAILURE() << "second document accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(ExceptionMessage(e),
                      "Error al crear el adjunto pdf: El comando de la tarea crea varios adjuntos, que no está "
                      "permitido.");
        }
        c.Con.FreeROQuery(q);
    }
    // Two designs that cannot be read as XML fail while loading; the other two load and fail while
    // the report is prepared, one on an unknown name and one inside the CHR function. Only a part
    // of each message is compared, so the step may put its own text around it.
    struct Case {
        std::string Design, Message;
    } cases[] = {
        {"<CONFIG><LazReport><Version", "Error al leer el diseño - "},
        {"not xml at all", "Error al leer el diseño - "},
        {OwnDesign("[NO_SUCH_THING]"), "NO_SUCH_THING"},
        {OwnDesign("CHR: [CHR('x')]"), "CHR('x'): Parámetro no es numérico."},
    };
    for (const auto& k : cases) {
        TIBQuery* q = FacturaQuery(c.Con);
        TMemoryStream design(k.Design);
        TPdfRun run;
        try {
            TOrvDocSteps(Context(c.Con)).CrearPdf(q, &design, run.Attachment, run.Name, &owner);
            ADD_FAILURE() << k.Design;
        } catch (const std::exception& e) { EXPECT_THAT(ExceptionMessage(e), HasSubstr(k.Message)) << k.Design; }
        EXPECT_FALSE(run.Attachment) << "the failed step's attachment is dropped";
        // The query has to be closed after a failure too, including the cases that fail during
        // preparation, since it goes straight back to the pool.
        EXPECT_FALSE(q->Active());
        c.Con.FreeROQuery(q);
    }
}

namespace {

// directory_iterator gives the entries in no fixed order, so the names are sorted; the test
// compares whole lists and picks entries by position. It also throws when the folder is missing,
// so the folder has to exist by the time PdfCopyFolder returns its path.
std::vector<std::string> CopyFolderFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(TOrvDocSteps::PdfCopyFolder()))
        out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ReportDocPdf, TraceLevelKeepsAPrivateCopy) {
    TConn c;
    TComponent owner;
    auto render = [&](const TOrvDocStepContext& ctx) {
        TIBQuery* q = FacturaQuery(c.Con);
        TMemoryStream design(OwnDesign("[LinDatos.\"ID\"]"));
        TPdfRun run;
        TOrvDocSteps(ctx).CrearPdf(q, &design, run.Attachment, run.Name, &owner);
        c.Con.FreeROQuery(q);
        return run.Attachment->DataString();
    };
    // The folder is not private to this test and may hold copies from earlier runs. The test
    // therefore compares with this snapshot and looks only at the names added after it.
    const std::vector<std::string> before = CopyFolderFiles();
    {
        // The inner block ends this capture before the one at tlTrace begins. At tlInfo the step
        // must neither write the trace line nor leave a file.
        testsupport::TraceCapture trace(tlInfo);
        render(Context(c.Con));
        EXPECT_FALSE(trace.Contains("pdf guardado en"));
    }
    EXPECT_EQ(CopyFolderFiles(), before);

    struct stat st {};
    ASSERT_EQ(::stat(TOrvDocSteps::PdfCopyFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    testsupport::TraceCapture trace(tlTrace);
    const std::string pdf1 = render(Context(c.Con));
    const std::string pdf2 = render(Context(c.Con));
    // A batch code and a text with characters that do not belong in a file name. Each of them
    // becomes an underscore: ../LO TE/2 turns into ___LO_TE_2 and H$1 into H_1, so the copy cannot
    // land outside the folder. The -1 does not appear in the name.
    render({&c.Con, "../LO TE/2", 10, -1, "H$1"});
    std::vector<std::string> added;
    for (const auto& f : CopyFolderFiles())
        if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
    // The list is sorted by bytes, and L comes before the underscore, so the two LOTE1 copies are
    // at 0 and 1 and the renamed one is at 2. The size is asserted first because the lines below
    // index the list.
    ASSERT_EQ(added.size(), 3u);
    EXPECT_TRUE(std::regex_match(added[0], std::regex("LOTE1_10_20[0-9]{5}\\.tmp"))) << added[0];
    EXPECT_TRUE(std::regex_match(added[1], std::regex("LOTE1_10_20[0-9]{5}\\.tmp"))) << added[1];
    // Both renders use the same context, so only the five digits at the end keep the second copy
    // from overwriting the first.
    EXPECT_NE(added[0], added[1]);
    EXPECT_TRUE(std::regex_match(added[2], std::regex("___LO_TE_2_10_H_1[0-9]{5}\\.tmp"))) << added[2];
    for (const auto& f : added) {
        const std::string path = TOrvDocSteps::PdfCopyFolder() + "/" + f;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The copy holds a customer's document, so only the owner may read or write it, within a
        // folder that is itself 0700.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        EXPECT_TRUE(trace.Contains("...pdf guardado en " + path + "...")) << f;
    }
    // Takes added[0] as the copy of the first render, which holds when the digits at the end grow
    // from one render to the next or when both PDFs have the same bytes.
    EXPECT_EQ(ReadFileToString(TOrvDocSteps::PdfCopyFolder() + "/" + added[0]), pdf1);
}

namespace {

// Gives the exit code, a blank and the tool's output in one string, so that a failed check shows
// why. xmllint exits with 0 for a valid document; callers compare the first two characters with "0
// ", which a code of 10 would not match.
std::string Xmllint(const std::string& xml, const std::string& xsd) {
    testsupport::TempDir dir("orvel-docs-xml");
    WriteStringToFile(dir.File("doc.xml"), xml);
    WriteStringToFile(dir.File("doc.xsd"), xsd);
    auto r = testsupport::RunProcess({"xmllint", "--noout", "--schema", dir.File("doc.xsd"), dir.File("doc.xml")});
    return std::to_string(r.ExitCode) + " " + r.Output;
}

// The sequence fixes importe before grande, and minOccurs 0 admits a customer without invoices.
// xs:decimal accepts a point but no decimal comma, so a number written in a local format would
// fail. xs:long covers the whole signed 64-bit range, which the second customer's
// 9223372036854775807 uses to its limit.
const char* kFacturasXsd = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="facturas">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="factura" minOccurs="0" maxOccurs="unbounded">
          <xs:complexType>
            <xs:sequence>
              <xs:element name="importe" type="xs:decimal"/>
              <xs:element name="grande" type="xs:long"/>
            </xs:sequence>
            <xs:attribute name="id" type="xs:int" use="required"/>
          </xs:complexType>
        </xs:element>
      </xs:sequence>
      <xs:attribute name="cliente" type="xs:string" use="required"/>
    </xs:complexType>
  </xs:element>
</xs:schema>
)";

}  // namespace

TEST(ReportDocXml, StoredTemplateWithTheRunVariables) {
    TConn c;
    std::unique_ptr<TMemoryStream> doc;
    // Names and values are paired by position, so the C1 passed below is the value of CLIENTE.
    TStringList names{"CLIENTE"};
    TOrvDocSteps(Context(c.Con)).CrearXML("FACTURAS", names, {Variant("C1")}, doc);
    ASSERT_TRUE(doc);
    const std::string xml = doc->DataString();
    EXPECT_THAT(xml, HasSubstr("<facturas cliente=\"C1\">\n  <factura id=\"1\">\n    <importe>1234.5</importe>\n"
                               "    <grande>1099511627776</grande>"));
    EXPECT_THAT(xml, HasSubstr("<grande>1099511627781</grande>"));
    // The call after the stream operator runs only when the comparison fails, so a passing test
    // starts xmllint once here.
    EXPECT_EQ(Xmllint(xml, kFacturasXsd).substr(0, 2), "0 ") << Xmllint(xml, kFacturasXsd);

    std::unique_ptr<TMemoryStream> other;
    TOrvDocSteps(Context(c.Con)).CrearXML("FACTURAS", names, {Variant("C2")}, other);
    EXPECT_THAT(other->DataString(), HasSubstr("<grande>9223372036854775807</grande>"));
    EXPECT_EQ(Xmllint(other->DataString(), kFacturasXsd).substr(0, 2), "0 ");
}

TEST(ReportDocXml, Failures) {
    TConn c;
    TStringList names;
    // Three places to fail: the template is not found, the attachment is already taken, and the
    // template's own data raises an error in a row. ExistingAttachment also says what must be left
    // afterwards: the earlier document stays, and otherwise the pointer stays null.
    struct Case {
        std::string Code, Message;
        bool ExistingAttachment;
    } cases[] = {
        {"NOEXISTE", "No existe el esquema NOEXISTE", false},
        {"FACTURAS", "Error en el comando CREARXML: No se permiten otras exportaciones junto con el comando CRARXML.",
         true},
        {"FALLA", "Error al crear el XML: 1 filas con errores. ", false},
    };
    for (const auto& k : cases) {
        std::unique_ptr<TMemoryStream> doc;
        if (k.ExistingAttachment) doc = std::make_unique<TMemoryStream>("earlier");
        // A new capture for each case, so that the trace of one failure cannot satisfy the check
        // of the next.
        testsupport::TraceCapture trace(tlAll);
        try {
            TOrvDocSteps(Context(c.Con)).CrearXML(k.Code, names, {}, doc);
            ADD_FAILURE() << k.Code;
        } catch (const std::exception& e) {
            const std::string m = ExceptionMessage(e);
            // rfind with position 0 can match only at the start, so this asks for a prefix. The
            // FALLA message goes on with the database's own text, which is checked separately.
            EXPECT_EQ(m.rfind(k.Message, 0), 0u) << m;
            if (k.Code == "FALLA") {
                EXPECT_THAT(m, HasSubstr("divide by zero")) << m;
                EXPECT_TRUE(trace.Contains("XML import error: "));
            }
        }
        EXPECT_TRUE(trace.Contains("...CrearXML EXCEPTION"));
        EXPECT_EQ(doc != nullptr, k.ExistingAttachment) << k.Code;
    }
}

namespace {

// Runs the real scheduler over the database; it starts the batch of the one
// row of TEST_LOTES_EJEC, which delivers into the folder. Waits for the
// batch's result and the end of its trace, and gives back the trace.
void RunScheduler(const std::string& db, const std::string& code, const std::string& deliveryDir,
                  std::string& batchLog) {
    testsupport::TempDir progDir("orvdocs");
    // The batch names its log after the program, so a copy under a name of its own gives this run
    // a log that no other run writes to.
    const std::string name = testsupport::RunName("orvdocs");
    const std::string prog = apptest::CopyProgram(apptest::ProgramPath(), progDir.Path(), name);
    auto r = testsupport::RunProcess({prog, "-d", db, "-p", testsupport::FbPassword(), "-w", "-i"}, "", true,
                                     {"ORVEL_DELIVERY_DIR=" + deliveryDir});
    // The scheduler's exit says nothing yet about the batch it started, hence the two waits below.
    // An ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE; it
    // also requires a void function, which is why the log comes back through a parameter.
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    // Waits for exactly one finished result, so the caller must have emptied QV_RESULTADO. Rows
    // whose RESULTADO is still null belong to a batch that is running and do not count.
    ASSERT_TRUE(apptest::WaitUntil(
        [&] { return batchtest::QueryOne(db, "select count(*) from QV_RESULTADO where RESULTADO is not null") == "1"; },
        60000));
    const std::string log = progDir.File(name + "_" + DatabaseAlias(db, true) + "_" + code + ".log");
    // The result can be in the database before the batch has written its last trace line. Waiting
    // for the closing mark makes sure that the log read below is whole.
    ASSERT_TRUE(
        apptest::WaitUntil([&] { return apptest::ReadFile(log).find("terminado *****") != std::string::npos; }, 30000));
    batchLog = apptest::ReadFile(log);
}

}  // namespace

TEST(ReportDocEndToEnd, SchedulerRunsABatchThatDeliversOnePdfPerRow) {
    using batchtest::Query;
    const std::string db = DocsDB();
    // Old results would upset the count that RunScheduler waits for, and old rows in
    // TEST_LOTES_EJEC could start another batch, so both tables are emptied first.
    testsupport::RunIsql(db,
                         "delete from QV_RESULTADO; delete from TEST_LOTES_EJEC;"
                         "insert into TEST_LOTES_EJEC values (1, 'LDOCS', 'N', '2024-03-01 00:00:00', null);"
                         "update QV_LOTE set FECHA_EJEC_REPETIR = '2024-03-05 00:00:00' where CODIGO = 'LDOCS';"
                         "commit;");
    testsupport::TempDir out("orvdocsenvios");
    std::string batchLog;
    ASSERT_NO_FATAL_FAILURE(RunScheduler(db, "LDOCS", out.Path(), batchLog));
    EXPECT_EQ(Query(db, "select RESULTADO from QV_RESULTADO"), (batchtest::Rows{{"OK"}})) << batchLog;

    struct Expect {
        std::string To, File, Line;
    } expected[] = {
        {"uno@example.com", "Factura_1.pdf", "Cliente C1 importe 1234.5 grande 1099511627776"},
        {"otro@example.com", "Factura_2.pdf", "Cliente C1 importe 0.1 grande 1099511627781"},
        {"dos@example.com", "Factura_3.pdf", "Cliente C2 importe 99999999.99 grande 9223372036854775807"},
        {"tres@example.com", "Factura_4.pdf", "Cliente C3 importe -7.25 grande -42"},
    };
    // Each delivery has a numbered folder that starts at 1, with four digits: index 0 is read from
    // 0001 and must hold Factura_1.pdf. The buffer of 24 has room for the 20 digits of the largest
    // 64-bit size_t and the terminator.
    for (size_t i = 0; i < std::size(expected); ++i) {
        char group[24];
        std::snprintf(group, sizeof group, "%04zu", i + 1);
        const std::string envio = apptest::ReadFile(out.File(std::string(group) + "/envio.txt"));
        EXPECT_THAT(envio, HasSubstr("To: " + expected[i].To + "\n")) << envio;
        EXPECT_THAT(envio, HasSubstr(expected[i].File)) << envio;
        const std::string text = reporttest::PdfText(out.File(std::string(group) + "/" + expected[i].File));
        EXPECT_THAT(text, HasSubstr(expected[i].Line)) << text;
        EXPECT_THAT(text, HasSubstr("Compania Orvel S.L. factura " + std::to_string(i + 1))) << text;
    }
}

namespace {

// The labels of batch LETIQ: each fills its column of 12 characters.
const struct {
    const char* Email;
    // Twelve characters each, but not twelve bytes: in UTF-8 the four texts take 12, 24, 36 and 16
    // bytes. A buffer or a length check that counts bytes against the column's 12 would cut or
    // refuse all but the first.
    const char* Text;
} kLabels[] = {
    {"ascii@example.com", "Etiqueta Eti"},
    {"dos@example.com", "ñáÇñáÇñáÇñáÇ"},
    {"tres@example.com", "€“”€“”€“”€“”"},
    {"mixto@example.com", "Etiqueta Ñ€ç"},
};

// What the PDF of a label prints: the query's parameters from a fixed value,
// from the recipient row and from a FOREACH value, the company's name, then
// the row's columns.
void ExpectLabelPdf(const std::string& pdfPath, const std::string& text, const std::string& company) {
    // The line end in each expected piece makes the printed text stop exactly there, so neither a
    // cut text nor extra characters after it would pass. The fixed value is the same for every
    // label; the other texts change with the row.
    const std::string printed = reporttest::PdfText(pdfPath);
    EXPECT_TRUE(reporttest::InOrder(printed, {"F=Etiqueta Ñ€ç\n", "R=" + text + "\n", "N=" + text + "\n",
                                              "E=" + company + "\n", "D=" + text + "\n", "C=" + text + "\n"}))
        << printed;
}

}  // namespace

// Texts as long as their columns, in every source of the report's data.
TEST(ReportDocBatch, ParametersAndColumnsAsLongAsTheirColumnsPrintWhole) {
    using batchtest::Query;
    const std::string db = DocsDB();
    // A company name as long as its column.
    const std::string company = testsupport::FullText("Compañía €“”, ", 60);
    // The destructor restores the name even if an ASSERT leaves the test early. The database is
    // shared, and other tests look for the original name in their PDFs. It is declared before the
    // update so that it covers that step as well.
    struct Restore {
        std::string Db;
        ~Restore() { testsupport::RunIsql(Db, "update EMPRESA set NOMBRE = 'Compania Orvel S.L.'; commit;"); }
    } restore{db};
    // The _UTF8 introducer tells Firebird the character set of the literal, so the accents and the
    // typographic quotes do not depend on the character set of the isql connection.
    testsupport::RunIsql(
        db, "delete from QV_RESULTADO; update EMPRESA set NOMBRE = _UTF8 " + batchtest::Sql(company) + "; commit;");
    auto rec = std::make_shared<batchtest::TRecording>();
    batchtest::RunBatch(db, "LETIQ", "20240301", rec);
    // The coalesce tells a null description from an empty one: the batch must end without any
    // warning text, not merely with OK.
    EXPECT_EQ(Query(db, "select RESULTADO, coalesce(DESCRIPCION, '<null>') from QV_RESULTADO"),
              (batchtest::Rows{{"OK", "<null>"}}));
    const auto mails = rec->Of("email");
    ASSERT_EQ(mails.size(), std::size(kLabels));
    for (size_t i = 0; i < std::size(kLabels); ++i) {
        SCOPED_TRACE(kLabels[i].Text);
        EXPECT_EQ(mails[i].Email.To, kLabels[i].Email);
        // Asserted, not expected, because Docs[0] is read next and needs the one attachment to be
        // there.
        ASSERT_EQ(mails[i].Names, (std::vector<std::string>{"Etiqueta_" + std::to_string(i + 1) + ".pdf"}));
        TMemoryStream pdf(mails[i].Docs[0]);
        ExpectLabelPdf(PdfOf(pdf, "etiqueta" + std::to_string(i + 1)), kLabels[i].Text, company);
    }
}

// The real scheduler starts the batch; its PDFs print the labels whole and
// the task's result is OK without a description.
TEST(ReportDocEndToEnd, SchedulerRunsABatchThatPrintsParametersAsLongAsTheirColumns) {
    using batchtest::Query;
    const std::string db = DocsDB();
    testsupport::RunIsql(db,
                         "delete from QV_RESULTADO; delete from TEST_LOTES_EJEC;"
                         "insert into TEST_LOTES_EJEC values (1, 'LETIQ', 'N', '2024-03-01 00:00:00', null);"
                         "commit;");
    testsupport::TempDir out("orvetiqenvios");
    std::string batchLog;
    ASSERT_NO_FATAL_FAILURE(RunScheduler(db, "LETIQ", out.Path(), batchLog));
    EXPECT_EQ(Query(db, "select RESULTADO, coalesce(DESCRIPCION, '<null>') from QV_RESULTADO"),
              (batchtest::Rows{{"OK", "<null>"}}))
        << batchLog;
    for (size_t i = 0; i < std::size(kLabels); ++i) {
        SCOPED_TRACE(kLabels[i].Text);
        char group[24];
        std::snprintf(group, sizeof group, "%04zu", i + 1);
        // This test leaves the company name alone, so it relies on the fixture's name being in
        // place again after the test that lengthens it.
        ExpectLabelPdf(out.File(std::string(group) + "/Etiqueta_" + std::to_string(i + 1) + ".pdf"), kLabels[i].Text,
                       "Compania Orvel S.L.");
    }
}

TEST(ReportDocBatch, SecondPdfOfAScriptFailsTheRowAndItsDocumentIsDropped) {
    using batchtest::Query;
    using batchtest::QueryOne;
    const std::string db = DocsDB();
    // Builds a batch whose one document runs a script of two selects, separated by a semicolon and
    // a line feed. The design is copied from the first document of LDOCS, so nothing but the
    // second select can make the rows fail.
    testsupport::RunIsql(
        db,
        "delete from QV_RESULTADO;"
        "insert into QV_LOTE (CODIGO) values ('LDOCS2');"
        "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, EMAIL_ASUNTO, EMAIL_DE, PARAR_ON_ERROR) "
        "values ('LDOCS2', 1, 'Dos', 'FACTURAS', 'Dos', 'ventas@example.com', 'N');"
        "insert into QV_TAREA_DEST values ('LDOCS2', 1, 1, 'TO', null, 'EMAIL');"
        "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, NOMBRE_FICHERO, DISENO_LAZ) "
        "select 'LDOCS2', 1, 1, 'Doble', 'select ID, CLIENTE, IMPORTE, GRANDE from FACTURA where ID = :ID;' || "
        "ascii_char(10) || 'select ID, CLIENTE, IMPORTE, GRANDE from FACTURA where ID = :ID;', 'Doble.txt', "
        "DISENO_LAZ from QV_DOC where COD_LOTE = 'LDOCS' and NRO_LINEA = 1;"
        "insert into QV_DOC_PARAM values ('LDOCS2', 1, 1, 'ID', null, 'ID');"
        "commit;");
    auto rec = std::make_shared<batchtest::TRecording>();
    batchtest::RunBatch(db, "LDOCS2", "20240301", rec);
    // The first select does produce a PDF, but the failure of the second must discard it: a
    // recipient gets nothing, not half of the documents.
    EXPECT_TRUE(rec->Of("email").empty()) << rec->Calls.size();
    const std::string description = QueryOne(db, "select DESCRIPCION from QV_RESULTADO where COD_LOTE = 'LDOCS2'");
    // The failure is reported once for each of the four recipient rows. The task has
    // PARAR_ON_ERROR set to N, so the first failed row does not end the run.
    EXPECT_EQ(reporttest::Count(description,
                                "Error al crear el adjunto pdf: El comando de la tarea crea varios "
                                "adjuntos, que no está permitido."),
              4u)
        << description;
}
