// Shared by the XML export and import tests: the database with the invoice
// tables and XML_ESQUEMA (made once per test program), a connection with a
// started transaction, and xmllint run against a schema.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "tests/dictionary/dicdbtestutil.h"
#include "tests/support/testsupport.h"

namespace xmltest {

inline const std::string& XmlDatabase() {
    struct Holder {
        std::string Name =
            testsupport::CreateFixtureDatabase("dictionary_xml", {"dbservices_base.sql", "dictionary_xml.sql"});
        ~Holder() { testsupport::DropDatabase(Name); }
    };
    static const Holder holder;
    return holder.Name;
}

// A connection whose transaction is rolled back at the end; the data tables
// start empty.
struct Connection : dicdb::Connection {
    Connection() : dicdb::Connection(XmlDatabase()) {
        for (const char* table : {"XML_ESQUEMA", "INVOICES", "INVOICE_LINES", "FACTURAS", "LINEAS", "PROC_LOG"})
            Exec(std::string("delete from ") + table);
    }
};

// xmllint --schema: the exit code and what it said.
inline testsupport::ProcessResult ValidateXml(const std::string& xml, const std::string& xsd) {
    testsupport::TempDir dir("orvel_xml");
    const std::string xmlFile = dir.Path() + "/doc.xml", xsdFile = dir.Path() + "/doc.xsd";
    std::ofstream(xmlFile, std::ios::binary) << xml;
    std::ofstream(xsdFile, std::ios::binary) << xsd;
    return testsupport::RunProcess({"xmllint", "--noout", "--nonet", "--schema", xsdFile, xmlFile});
}

}  // namespace xmltest
