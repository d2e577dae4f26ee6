// The PDF and XML document steps of a document script: a script SELECT
// rendered through the document's stored report design ("LinDatos" the query,
// "LinParams" its parameter values, the company values as variables), and an
// XML document exported by a stored template of XML_ESQUEMA. They take what
// they need of the batch thread (TOrvDocSteps), so they run without a batch.
//
// The PDF is made in memory. At trace level tlTrace a copy is kept for
// inspection in a folder of this process (mkdtemp, mode 0700) as a file of
// mode 0600 named batch_task_document (or sheet) code, five digits, ".tmp";
// every character of the prefix but letters, digits, "_" and "-" becomes "_".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "foundation/variant.h"

class TOrvDB;
class TIBQuery;
class TfrReport;

struct TOrvDocStepContext {
    TOrvDB* Con = nullptr;  // the recipient-list connection
    std::string CodLote;
    int32_t NroLinea = 0;    // the task's line
    int32_t NroLinDoc = -1;  // the document's line; negative for a spreadsheet document
    std::string CodHoja;     // the spreadsheet document's code
};

class TOrvDocSteps {
public:
    explicit TOrvDocSteps(TOrvDocStepContext context) : m_ctx(std::move(context)) {}

    // Renders the prepared, not yet open query through the design into a new
    // attachment; the attachment name gets the extension ".pdf". The
    // preparation runs on the main thread (TThread::Synchronize).
    void CrearPdf(TIBQuery* query, TStream* design, std::unique_ptr<TMemoryStream>& attachment,
                  std::string& attachmentName, TComponent* owner);
    // Main-thread step: prepares the report and appends its PDF.
    void SyncCrearPdf(TfrReport& report, TMemoryStream& attachment);
    // Exports the schema's template with the run variables into a new attachment.
    void CrearXML(const std::string& code, const TStringList& names, const std::vector<Variant>& values,
                  std::unique_ptr<TMemoryStream>& attachment);

    void ReportGetValue(const std::string& name, Variant& value);
    // The name for the tlTrace copy in `folder`, created empty (mode 0600).
    std::string LoteGetTempFileName(const std::string& folder);
    std::string LoteTempFilePrefix() const;

    // The process's folder of tlTrace copies, made on first use.
    static std::string PdfCopyFolder();

private:
    TOrvDocStepContext m_ctx;
};
