// The XML import and export against bare loops doing the same work.
//
// Import: a file of 100,000 invoice elements (id, number, customer and
// total as attributes, the date as a child element's text) loaded by
// ImportFromXML through a stored schema, against pugixml parsing the same
// text and a prepared INSERT run once per element with the same conversions;
// both in one transaction, rolled back after each round. Goal: import rate
// >= 0.7 of the bare rate.
//
// Export: 100,000 invoice rows written by ExportToXML through a template
// (one element per row with an attribute and five child elements), against
// the same SELECT fetched through TIBSQL and the same values written into a
// pugixml document saved indented. Goal: export rate >= 0.5 of the bare rate.
//
// Rounds are interleaved in one run; an argument "import" or "export" runs
// that half alone.
#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "dictionary/orvxml.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "foundation/classes.h"
#include "foundation/orvutilsbase.h"
#include "foundation/sysutils.h"
#include "bench/benchdb.h"
#include "tests/support/testsupport.h"

namespace {

constexpr int kRows = 100000;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Exec(TIBDatabase& db, TIBTransaction& tr, const std::string& sql) {
    TIBSQL q;
    q.SetDatabase(&db);
    q.SetTransaction(&tr);
    q.SetSQLText(sql);
    q.ExecQuery();
    q.Close();
}

struct StringWriter : pugi::xml_writer {
    std::string Data;
    void write(const void* data, size_t size) override { Data.append(static_cast<const char*>(data), size); }
};

const char* kSchema =
    "<Facturas><Factura _ORVSQLF=\"insert into FACTURAS (ID, NUMERO, FECHA, CLIENTE, TOTAL) values (:ID, :NUMERO, "
    ":FECHA, :CLIENTE, :TOTAL)\" id=\"[ID]\" numero=\"[NUMERO]\" cliente=\"[CLIENTE]\" total=\"[TOTAL]\">"
    "<Fecha>[FECHA]</Fecha></Factura></Facturas>";

const char* kTemplate =
    "<invoices><invoice _ORVSQLI=\"select NUMBER, CUSTOMER, ISSUED, BIG, AMOUNT, NOTE from INVOICES order by "
    "NUMBER\" n=\"[_ORVSQLI.NUMBER]\"><c>[_ORVSQLI.CUSTOMER]</c><d>[_ORVSQLI.ISSUED]</d><b>[_ORVSQLI.BIG]</b>"
    "<a>[_ORVSQLI.AMOUNT]</a><t>[_ORVSQLI.NOTE]</t></invoice></invoices>";

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";  // "import" or "export": that half alone
    const bool doImport = only != "export", doExport = only != "import";
    const std::string dbName =
        testsupport::CreateFixtureDatabase("bench_xml", {"dbservices_base.sql", "dictionary_xml.sql"});
    TIBDatabase db;
    OpenBenchDatabase(db, dbName);
    TIBTransaction tr;
    tr.SetDefaultDatabase(&db);
    db.SetDefaultTransaction(&tr);
    tr.StartTransaction();
    {
        TIBSQL q;
        q.SetDatabase(&db);
        q.SetTransaction(&tr);
        q.SetSQLText("insert into XML_ESQUEMA (CODIGO, ESQUEMA_IMP) values ('FAC', :S)");
        q.Params()[0].SetAsString(kSchema);
        q.ExecQuery();
        q.Close();
    }
    Exec(db, tr,
         "execute block as declare i integer = 0; begin while (i < " + std::to_string(kRows) +
             ") do begin insert into INVOICES (NUMBER, CUSTOMER, ISSUED, BIG, AMOUNT, RATE, NOTE) values (:i, "
             "'C' || mod(:i, 97), dateadd(mod(:i, 1000) minute to timestamp '2025-03-15 08:00:00'), 1099511627776 "
             "+ :i, :i / 100.0, :i * 0.5, 'nota ' || :i); i = i + 1; end end");
    tr.Commit();

    std::string file = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Facturas>\n";
    for (int i = 0; i < kRows; ++i)
        file += "  <Factura id=\"" + std::to_string(1099511627776LL + i) + "\" numero=\"" + std::to_string(i) +
                "\" cliente=\"C" + std::to_string(i % 97) + "\" total=\"" + std::to_string(i / 100) + "." +
                std::to_string(i % 100) + "\">\n    <Fecha>15/03/2025 10:" + std::to_string(10 + i % 50) +
                "</Fecha>\n  </Factura>\n";
    file += "</Facturas>\n";

    // Its own transaction (started and committed by the import; the rows are
    // deleted afterwards, untimed), or inside the caller's under a savepoint.
    auto import = [&](bool callersTransaction) {
        if (callersTransaction) tr.StartTransaction();
        TMemoryStream data(file);
        std::string messages;
        ImportFromXML(&tr, "FAC", data, nullptr, messages, {}, nullptr);
        if (callersTransaction) tr.Rollback();
    };
    auto cleanUp = [&] {
        tr.StartTransaction();
        Exec(db, tr, "delete from FACTURAS");
        tr.Commit();
    };
    auto bareImport = [&] {
        tr.StartTransaction();
        pugi::xml_document doc;
        doc.load_buffer(file.data(), file.size(), pugi::parse_default, pugi::encoding_utf8);
        TIBSQL ins;
        ins.SetDatabase(&db);
        ins.SetTransaction(&tr);
        ins.SetSQLText(
            "insert into FACTURAS (ID, NUMERO, FECHA, CLIENTE, TOTAL) values (:ID, :NUMERO, :FECHA, "
            ":CLIENTE, :TOTAL)");
        ins.Prepare();
        TIBXSQLDA& p = ins.Params();
        for (pugi::xml_node f = doc.document_element().child("Factura"); f; f = f.next_sibling("Factura")) {
            p[0].SetAsInt64(StrToInt64(f.attribute("id").value()));
            p[1].SetAsLong(StrToInt(f.attribute("numero").value()));
            p[2].SetAsDateTime(ParseDateLoose(Trim(f.child("Fecha").text().get())));
            p[3].SetAsString(f.attribute("cliente").value());
            p[4].SetAsDouble(StrToFloat(f.attribute("total").value()));
            ins.ExecQuery();
            ins.Close();
        }
        tr.Rollback();
    };

    size_t exportBytes = 0, bareBytes = 0;
    auto exportXml = [&] {
        tr.StartTransaction();
        TMemoryStream out;
        std::string messages;
        ExportToXML(&tr, kTemplate, out, nullptr, messages, {}, nullptr);
        exportBytes = out.DataString().size();
        tr.Commit();
    };
    auto bareExport = [&] {
        tr.StartTransaction();
        TIBSQL q;
        q.SetDatabase(&db);
        q.SetTransaction(&tr);
        q.SetSQLText("select NUMBER, CUSTOMER, ISSUED, BIG, AMOUNT, NOTE from INVOICES order by NUMBER");
        q.ExecQuery();
        pugi::xml_document doc;
        pugi::xml_node decl = doc.append_child(pugi::node_declaration);
        decl.append_attribute("version").set_value("1.0");
        decl.append_attribute("encoding").set_value("UTF-8");
        pugi::xml_node root = doc.append_child("invoices");
        for (; !q.Eof(); q.Next()) {
            pugi::xml_node inv = root.append_child("invoice");
            inv.append_attribute("n").set_value(q.Fields(0).GetAsString().c_str());
            inv.append_child("c").text().set(q.Fields(1).GetAsString().c_str());
            inv.append_child("d").text().set(
                FormatDateTime("yyyy-mm-dd hh:nn:ss", q.Fields(2).GetAsDateTime()).c_str());
            inv.append_child("b").text().set(IntToStr(q.Fields(3).GetAsInt64()).c_str());
            inv.append_child("a").text().set(FormatFloat("0.0###", q.Fields(4).GetAsDouble()).c_str());
            inv.append_child("t").text().set(q.Fields(5).GetAsString().c_str());
        }
        q.Close();
        StringWriter w;
        doc.save(w, "  ", pugi::format_indent, pugi::encoding_utf8);
        bareBytes = w.Data.size();
        tr.Commit();
    };

    const double n = static_cast<double>(kRows);
    if (doImport) {
        // The server's insert rate dominates: one round each, interleaved.
        double impSec = 0, impSpSec = 0, bareImpSec = 0;
        auto t0 = std::chrono::steady_clock::now();
        bareImport();
        bareImpSec += Seconds(std::chrono::steady_clock::now() - t0);
        t0 = std::chrono::steady_clock::now();
        import(false);
        impSec += Seconds(std::chrono::steady_clock::now() - t0);
        cleanUp();
        t0 = std::chrono::steady_clock::now();
        import(true);
        impSpSec += Seconds(std::chrono::steady_clock::now() - t0);
        std::printf("bare pugixml parse + prepared insert loop: %9.0f elements/s  [reference]\n", n / bareImpSec);
        std::printf("ImportFromXML, 100,000 elements:           %9.0f elements/s  ratio %.2f (goal >= 0.7)\n",
                    n / impSec, bareImpSec / impSec);
        std::printf("  the same in the caller's transaction:    %9.0f elements/s  ratio %.2f (under a savepoint)\n",
                    n / impSpSec, bareImpSec / impSpSec);
    }
    if (doExport) {
        exportXml();
        bareExport();
        const int rounds = 3;
        double expSec = 0, bareExpSec = 0;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            exportXml();
            expSec += Seconds(std::chrono::steady_clock::now() - t0);
            t0 = std::chrono::steady_clock::now();
            bareExport();
            bareExpSec += Seconds(std::chrono::steady_clock::now() - t0);
        }
        std::printf("bare TIBSQL fetch + pugixml write:         %9.0f rows/s      [reference, %zu bytes]\n",
                    n * rounds / bareExpSec, bareBytes);
        std::printf(
            "ExportToXML, 100,000 rows:                 %9.0f rows/s      ratio %.2f (goal >= 0.5) [%zu bytes]\n",
            n * rounds / expSec, bareExpSec / expSec, exportBytes);
    }
    db.Close();
    testsupport::DropDatabase(dbName);
    return 0;
}
