// Rate of the batch run's PDF document step (the script's query with its
// parameter bound, the parameters' memory table, the report extensions, the
// design loaded and the report prepared on the main thread, the PDF in the
// document's stream) beside the report layer rendering the same two-page
// documents from rows fetched beforehand, in the same run, in alternating
// blocks; and, as references of what the database costs a document, the
// script's statement alone (executed and fetched once per document) and the
// layer running that statement before each document.
//
//   bench_batch_reportdocs [documents] [blocks]      (defaults 1000 and 10)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "batch/orvreportdoc.h"
#include "dbservices/orvdb.h"
#include "dictionary/leedicint.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibsql.h"
#include "foundation/trace.h"
#include "report/lrclass.h"
#include "report/lrdset.h"
#include "tests/support/testsupport.h"
#include "tests/support/vectordataset.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

std::string Band(const std::string& name, const std::string& type, int top, int height, int flags,
                 const std::string& dataset = "") {
    return "<Name Value=\"" + name +
           "\"/><ClassName Value=\"TfrBandView\"/><Typ Value=\"gtBand\"/><Size><Left Value=\"0\"/><Top Value=\"" +
           std::to_string(top) + "\"/><Width Value=\"752\"/><Height Value=\"" + std::to_string(height) +
           "\"/></Size><Flags Value=\"" + std::to_string(flags) + "\"/><BandType Value=\"" + type +
           "\"/><DatasetStr Value=\"" + dataset + "\"/>";
}

std::string Memo(const std::string& name, int top, const std::string& text) {
    return "<Name Value=\"" + name +
           "\"/><ClassName Value=\"TfrMemoView\"/><Typ Value=\"gtMemo\"/><Size><Left Value=\"20\"/><Top Value=\"" +
           std::to_string(top) +
           "\"/><Width Value=\"700\"/><Height Value=\"18\"/></Size><Flags Value=\"3\"/><Data><Memo Value=\"" + text +
           "\"/></Data><Font><Name Value=\"Arial\"/><Size Value=\"10\"/></Font>";
}

// A page header with the document's parameter and a data band that starts a
// new page after each of the document's two rows.
std::string Design() {
    std::vector<std::string> objs = {
        Band("PageHeader1", "btPageHeader", 20, 40, 48),
        Memo("Head", 20, "Documento [LinParams.&quot;DOC&quot;] pagina [PAGEDOC#]"),
        Band("MasterData1", "btMasterData", 100, 20, 2, "frDBDataSet1"),
        Memo("Line", 100,
             "Linea [LinDatos.&quot;LINEA&quot;] cliente [LinDatos.&quot;CLIENTE&quot;] importe "
             "[LinDatos.&quot;IMPORTE&quot;] grande [LinDatos.&quot;GRANDE&quot;]")};
    std::string s =
        "<?xml version=\"1.0\"?><CONFIG><LazReport><Version Value=\"31\"/><Pages><PageCount Value=\"1\"/><Page1>"
        "<Name Value=\"Page1\"/><PgSize Value=\"9\"/><ObjectCount Value=\"" +
        std::to_string(objs.size()) + "\"/>";
    for (size_t i = 0; i < objs.size(); ++i)
        s += "<Object" + std::to_string(i + 1) + ">" + objs[i] + "</Object" + std::to_string(i + 1) + ">";
    return s + "</Page1></Pages></LazReport></CONFIG>";
}

const char* const Select = "select LINEA, CLIENTE, IMPORTE, GRANDE from BENCH_DOC where DOC = :DOC order by LINEA";

struct TRate {
    double Seconds = 0;
    long Docs = 0;
    long long Bytes = 0;
    long Pages = 0;
    double RenderSeconds = 0;  // the layer's PrepareReport and export alone
};

void StepBlock(TOrvDB& con, const std::string& design, int from, int count, TRate& rate) {
    TComponent owner;
    auto start = std::chrono::steady_clock::now();
    for (int d = from; d < from + count; ++d) {
        TIBQuery* q = con.NewROQuery();
        q->SetSQLText(Select);
        q->ParamByName("DOC").SetAsLong(d);
        TMemoryStream ds(design);
        std::unique_ptr<TMemoryStream> doc;
        std::string name = "Doc.txt";
        TOrvDocSteps({&con, "BENCH", 1, 1, ""}).CrearPdf(q, &ds, doc, name, &owner);
        con.FreeROQuery(q);
        rate.Bytes += doc->Size();
        ++rate.Docs;
    }
    rate.Seconds += Seconds(start);
}

struct TFetched {
    std::vector<testsupport::TVectorDataSet::Column> Columns;
    std::vector<std::vector<std::vector<Variant>>> Docs;  // per document, its rows
};

TFetched FetchAll(TOrvDB& con, int docs) {
    TFetched f;
    f.Columns = {{"LINEA", ftInteger}, {"CLIENTE", ftString, 10}, {"IMPORTE", ftFloat}, {"GRANDE", ftLargeint}};
    f.Docs.resize(docs + 1);
    TIBQuery* q = con.NewROQuery();
    q->SetSQLText("select DOC, LINEA, CLIENTE, IMPORTE, GRANDE from BENCH_DOC order by DOC, LINEA");
    q->Open();
    while (!q->Eof()) {
        int d = q->FieldByName("DOC")->AsInteger();
        if (d >= 1 && d <= docs)
            f.Docs[d].push_back({q->FieldByName("LINEA")->Value(), q->FieldByName("CLIENTE")->Value(),
                                 Variant(q->FieldByName("IMPORTE")->AsFloat()), q->FieldByName("GRANDE")->Value()});
        q->Next();
    }
    q->Close();
    con.FreeROQuery(q);
    return f;
}

// With select, the layer also runs the script's statement for each document
// (executed and fetched, its rows unused), as the step does.
void LayerBlock(const TFetched& f, const std::string& design, int from, int count, TRate& rate,
                TIBSQL* select = nullptr) {
    auto start = std::chrono::steady_clock::now();
    for (int d = from; d < from + count; ++d) {
        if (select != nullptr) {
            select->ParamByName("DOC").SetAsLong(d);
            select->ExecQuery();
            while (!select->Eof()) select->Next();
            select->Close();
        }
        testsupport::TVectorDataSet rows(f.Columns, f.Docs[d]);
        rows.SetName("LinDatos");
        rows.Open();
        testsupport::TVectorDataSet params({{"DOC", ftInteger}}, {{Variant(d)}});
        params.SetName("LinParams");
        params.Open();
        TfrDBDataSet a, p;
        a.SetName("frDBDataSet1");
        a.SetDataSet(&rows);
        p.SetName("frLinParams");
        p.SetDataSet(&params);
        TfrReport r;
        r.Dataset = &a;
        r.AddDataset(&a);
        r.AddDataset(&p);
        int page = 0;
        r.OnBeginDoc = [&] { page = 0; };
        r.OnBeginPage = [&](int, TfrBandView*) { ++page; };
        r.OnGetValue = [&](const std::string& n, Variant& v) {
            if (n == "PAGEDOC#") v = page;
        };
        TMemoryStream ds(design);
        r.LoadFromXMLStream(ds);
        auto render = std::chrono::steady_clock::now();
        r.PrepareReport();
        TMemoryStream out;
        r.ExportToStream(TfrTNPDFExportFilter(), out);
        rate.RenderSeconds += Seconds(render);
        rate.Bytes += out.Size();
        rate.Pages += r.PreparedPageCount();
        ++rate.Docs;
    }
    rate.Seconds += Seconds(start);
}

// The script's statement alone, prepared once, executed and fetched for each
// document: the least the database costs a document.
void QueryBlock(TIBSQL& select, int from, int count, TRate& rate) {
    auto start = std::chrono::steady_clock::now();
    for (int d = from; d < from + count; ++d) {
        select.ParamByName("DOC").SetAsLong(d);
        select.ExecQuery();
        while (!select.Eof()) select.Next();
        select.Close();
        ++rate.Docs;
    }
    rate.Seconds += Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int docs = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int blocks = argc > 2 ? std::atoi(argv[2]) : 10;
    if (docs <= 0 || blocks <= 0 || docs % blocks != 0) {
        std::fprintf(stderr, "usage: bench_batch_reportdocs [documents] [blocks dividing documents]\n");
        return 2;
    }
    std::string db = testsupport::CreateFixtureDatabase(
        "batch_docs_bench", {"dbservices_base.sql", "app_scheduler.sql", "batch_run.sql", "batch_docs.sql"});
    testsupport::RunIsql(db,
                         "create table BENCH_DOC (DOC integer not null, LINEA integer not null, CLIENTE "
                         "varchar(10), IMPORTE numeric(15,2), GRANDE bigint, primary key (DOC, LINEA)); commit;\n"
                         "set term ^ ;\nexecute block as declare d integer = 1; begin while (d <= " +
                             std::to_string(docs) +
                             ") do begin insert into BENCH_DOC values (:d, 1, 'C' || :d, :d * 1.25, 1099511627776 + "
                             ":d); insert into BENCH_DOC values (:d, 2, 'C' || :d, :d * 2.5, -:d); d = d + 1; end "
                             "end^\nset term ; ^\ncommit;");
    const std::string design = Design();
    // By hand: ORVEL_BENCH_TRACE=1 shows the steps' trace on standard output.
    if (std::getenv("ORVEL_BENCH_TRACE")) SetTraceParams(tlAll, "", ".old%", 5, false, false);
    TOrvDB con(db, testsupport::FbUser(), "", testsupport::FbPassword(), "", true, false);
    TFetched fetched = FetchAll(con, docs);

    TIBSQL select;
    select.SetDatabase(con.Connection());
    select.SetTransaction(con.ROTransaction());
    if (!con.ROTransaction()->InTransaction()) con.ROTransaction()->StartTransaction();
    select.SetSQLText(Select);

    TRate step, layer, query, layerQuery;
    const int per = docs / blocks;
    // The documents are the recipient rows of one task: the batch thread
    // reads a statement's dictionary once per task.
    TDicReadScope task;
    for (int b = 0; b < blocks; ++b) {
        StepBlock(con, design, 1 + b * per, per, step);
        LayerBlock(fetched, design, 1 + b * per, per, layer);
        QueryBlock(select, 1 + b * per, per, query);
        LayerBlock(fetched, design, 1 + b * per, per, layerQuery, &select);
    }
    select.FreeHandle();
    const double stepRate = step.Docs / step.Seconds, layerRate = layer.Docs / layer.Seconds;
    std::printf("batch PDF step:  %ld documents (%ld pages by the layer), %.1f documents/s, %.1f KB each\n", step.Docs,
                layer.Pages, stepRate, step.Bytes / 1024.0 / step.Docs);
    std::printf("report layer:    %ld documents from fetched rows, %.1f documents/s, %.1f KB each\n", layer.Docs,
                layerRate, layer.Bytes / 1024.0 / layer.Docs);
    std::printf("ratio step / layer: %.2f (goal >= 0.8)\n", stepRate / layerRate);
    // What the ratio would be if the step added nothing but its statement.
    const double queryRate = query.Docs / query.Seconds;
    std::printf("statement alone: %.1f documents/s (execute and fetch); layer + statement / layer: %.2f\n", queryRate,
                (1 / layerRate) / (1 / layerRate + 1 / queryRate));
    // The same round trips between the renderings: what the database costs a
    // document in place, and what the step adds beyond it.
    const double layerQueryRate = layerQuery.Docs / layerQuery.Seconds;
    std::printf("layer running the statement per document: %.1f documents/s; ratio step / that: %.2f\n", layerQueryRate,
                stepRate / layerQueryRate);
    // The same rendering is slower right after a round trip to the server:
    // part of what the statement costs a document lies there.
    std::printf("layer's rendering alone: %.3f ms per document from fetched rows, %.3f ms right after the statement\n",
                1000 * layer.RenderSeconds / layer.Docs, 1000 * layerQuery.RenderSeconds / layerQuery.Docs);
    testsupport::DropDatabase(db);
    return 0;
}
