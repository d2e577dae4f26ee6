/*
 * Builds a document's attachments in memory: a PDF by rendering a query through a stored report
 * design, an XML by exporting a stored template. CrearPdf ties the datasets to the report, loads
 * the design, opens the query and passes to SyncCrearPdf on the main thread, which prepares and
 * exports. Both steps want an empty attachment pointer on entry and empty it again when they fail
 * later on. At trace level the PDF is also written to a file whose name LoteGetTempFileName
 * reserves in the folder of PdfCopyFolder.
 */
#include "batch/orvreportdoc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>

#include "batch/orvbatchhooks.h"
#include "batch/orvlazreporthelper.h"
#include "dbservices/orvdb.h"
#include "dbservices/orvdsutils.h"
#include "dictionary/orvmemorytable.h"
#include "dictionary/orvxml.h"
#include "fbclient/ibquery.h"
#include "foundation/orvutilsbase.h"
#include "foundation/scopeexit.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "report/lrclass.h"
#include "report/lrdset.h"

namespace {

const char* const CRLF = "\r\n";

// write may take fewer bytes than it is given, so the loop goes on from done: of 10000 bytes with
// 4096 taken, the next call offers the remaining 5904. A call interrupted by a signal is repeated;
// a result of 0 counts as an error, which keeps the loop from spinning.
void WriteAll(int fd, const std::string& data, const std::string& path) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw EWriteError("Stream write error on \"" + path + "\"");
        done += static_cast<size_t>(n);
    }
}

}  // namespace

// The folder name is set only after mkdtemp succeeds, so a failed call leaves it empty and the
// next one tries again. The mutex keeps two threads from making a folder each.
std::string TOrvDocSteps::PdfCopyFolder() {
    static std::mutex lock;
    static std::string folder;
    std::lock_guard<std::mutex> guard(lock);
    if (folder.empty()) {
        std::string pattern = IncludeTrailingPathDelimiter(GetTempDir()) + "orvelpdf-XXXXXX";
        // mkdtemp replaces the six X in place, so pattern must be writable and holds the real name
        // only afterwards.
        if (!::mkdtemp(pattern.data()))
            throw EFCreateError("Unable to create folder \"" + pattern + "\": " + SysErrorMessage(errno));
        folder = pattern;
    }
    return folder;
}

std::string TOrvDocSteps::LoteTempFilePrefix() const {
    std::string prefix = m_ctx.CodLote + "_" + IntToStr(m_ctx.NroLinea) + "_" +
                         (m_ctx.NroLinDoc < 0 ? m_ctx.CodHoja : IntToStr(m_ctx.NroLinDoc));
    // Batch and sheet codes come from the database: nothing of them may move the path.
    for (char& c : prefix) {
        // isalnum is undefined for negative char values, hence the cast. The 0x80 limit keeps out
        // letters a locale might add, so an accented letter of two UTF-8 bytes becomes two
        // underscores.
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) && u < 0x80) && c != '_' && c != '-') c = '_';
    }
    return prefix;
}

std::string TOrvDocSteps::LoteGetTempFileName(const std::string& folder) {
    Trace(tlTrace, "LoteGetTempFileName...");
    const std::string prefix = IncludeTrailingPathDelimiter(folder) + LoteTempFilePrefix();
    // Takes the first free number from 00000 to 99999, so earlier copies of the same document are
    // kept.
    for (int i = 0; i < 100000; ++i) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%.5d", i);
        std::string name = prefix + digits + ".tmp";
        // O_EXCL makes the check for an existing name and the creation one step: two callers
        // cannot get the same file.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            Trace(tlTrace, "...LoteGetTempFileName: " + name);
            return name;
        }
        // Only a name already taken moves on to the next number; other errors, such as a missing
        // folder, would come back for each number.
        if (errno != EEXIST) throw EFCreateError("Unable to create file \"" + name + "\": " + SysErrorMessage(errno));
    }
    throw EFCreateError("Unable to create file \"" + prefix + "99999.tmp\"");
}

// Without a connection the value stays as the report passed it.
void TOrvDocSteps::ReportGetValue(const std::string& name, Variant& value) {
    if (!m_ctx.Con) return;
    value = m_ctx.Con->GetInstallationValue(name);
}

void TOrvDocSteps::CrearPdf(TIBQuery* query, TStream* design, std::unique_ptr<TMemoryStream>& attachment,
                            std::string& attachmentName, TComponent* owner) {
    try {
        Trace(tlTrace, "CrearPdf...");
        if (attachment)
            throw Exception(
                "Error al crear el adjunto pdf: El comando de la tarea crea varios adjuntos, que no está permitido.");
        attachment = std::make_unique<TMemoryStream>();
        // The guard runs on every exit but drops the attachment only while an exception is
        // passing. It is set after the check above, so refusing a second attachment leaves the
        // first one in place.
        TScopeExit dropOnFailure([&] {
            if (std::uncaught_exceptions() > 0) attachment.reset();
        });
        attachmentName = ChangeFileExt(attachmentName, ".pdf");

        // Declared so that they go in the order the run frees them: the
        // memory table, the extension, the adapters, the report.
        auto report = std::make_unique<TfrReport>(owner);
        report->OnGetValue = [this](const std::string& name, Variant& value) { ReportGetValue(name, value); };
        auto adapter = std::make_unique<TfrDBDataSet>(owner);
        auto paramsAdapter = std::make_unique<TfrDBDataSet>(owner);
        auto helper = std::make_unique<TOrvLRHelper>(owner, report.get());
        auto params = std::make_unique<TOrvMemoryTable>(owner);

        CrearMemTabFromDataset(params.get(), query, true, true, nullptr);
        params->SetName("LinParams");
        query->SetName("LinDatos");
        // Built only when it is written: once per document.
        if (TraceWanted(tlTrace)) Trace(tlTrace, DumpDataset(query));

        adapter->SetName("frDBDataSet1");
        adapter->SetDataSet(query);
        paramsAdapter->SetName("frLinParams");
        paramsAdapter->SetDataSet(params.get());
        report->SetName("frReport");
        report->ShowProgress = false;
        report->Dataset = adapter.get();
        report->AddDataset(adapter.get());
        report->AddDataset(paramsAdapter.get());

        if (!design) throw Exception("Error al leer el diseño - el documento no tiene diseño");
        // The design may have been read before, so it is rewound first.
        design->SetPosition(0);
        try {
            report->LoadFromXMLStream(*design);
        } catch (const std::exception& e) { throw Exception("Error al leer el diseño - " + ExceptionMessage(e)); }

        // Opened only once the design has loaded: a missing or unreadable design fails before the
        // query runs.
        query->Open();
        TScopeExit closeQuery([&] { query->Close(); });
        TMemoryStream& out = *attachment;
        // The lambda refers to locals of this method, so they must stay alive until the main
        // thread has finished with them.
        TThread::Synchronize([&] { SyncCrearPdf(*report, out); });

        // The same order that leaving the scope gives on a failure. The query is still open here;
        // closeQuery closes it when the try block ends, after the report and its adapters are
        // gone.
        params.reset();
        helper.reset();
        paramsAdapter.reset();
        adapter.reset();
        report.reset();
        Trace(tlTrace, "...CrearPdf OK");
    } catch (const std::exception&) {
        Trace(tlError, "...CrearPdf EXCEPTION");
        throw;
    }
}

// Any failure leaves as a plain Exception carrying the text of the original, whatever its type
// was. That includes a failure to write the trace copy.
void TOrvDocSteps::SyncCrearPdf(TfrReport& report, TMemoryStream& attachment) {
    try {
        Trace(tlTrace, "SyncCrearPdf...");
        if (!report.PrepareReport()) throw Exception("No se puede preparar el Pdf.");
        report.ExportToStream(TfrTNPDFExportFilter(), attachment);
        if (TraceWanted(tlTrace)) {
            const std::string name = LoteGetTempFileName(PdfCopyFolder());
            // No O_CREAT: the file was already created empty, with its mode, when the name was
            // reserved.
            int fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) throw EFCreateError("Unable to create file \"" + name + "\": " + SysErrorMessage(errno));
            TScopeExit closeFile([fd] { ::close(fd); });
            WriteAll(fd, report.PdfData(), name);
            Trace(tlTrace, "...pdf guardado en " + name + "...");
        }
        Trace(tlTrace, "...SyncCrearPdf OK");
    } catch (const std::exception& e) {
        Trace(tlError, "...SyncCrearPdf EXCEPTION");
        throw Exception(ExceptionToText(e));
    }
}

void TOrvDocSteps::CrearXML(const std::string& code, const TStringList& names, const std::vector<Variant>& values,
                            std::unique_ptr<TMemoryStream>& attachment) {
    try {
        Trace(tlTrace, "CrearXML (" + code + ")...");
        if (attachment)
            throw Exception(
                "Error en el comando CREARXML: No se permiten otras exportaciones junto con el comando CRARXML.");
        attachment = std::make_unique<TMemoryStream>();
        TScopeExit dropOnFailure([&] {
            if (std::uncaught_exceptions() > 0) attachment.reset();
        });
        TIBQuery* q = m_ctx.Con->NewROQuery();
        // Guards run in reverse order, so the query is closed by closeQuery before this one hands
        // it back.
        TScopeExit giveBack([&] { m_ctx.Con->FreeROQuery(q); });
        q->SetSQLText("select * from XML_ESQUEMA where CODIGO = :CODIGO ");
        q->ParamByName("CODIGO").SetAsString(code);
        q->Open();
        TScopeExit closeQuery([&] { q->Close(); });
        if (q->Eof()) throw Exception("No existe el esquema " + code);
        const std::string templ = q->FieldByName("ESQUEMA_EXP")->AsString();
        std::string messages;
        TXmlExportErrors errors;
        ExportToXML(m_ctx.Con->ROTransaction(), templ, *attachment, &LogXmlImportLote, messages, values, &names,
                    &errors);
        // A row that failed is left out of the document: the document is not
        // what was asked for, so it fails.
        if (errors.Count > 0)
            throw Exception("Error al crear el XML: " + IntToStr(errors.Count) + " filas con errores. " +
                            errors.FirstMessage);
        Trace(tlTrace, "...CrearXML OK");
    } catch (const std::exception&) {
        Trace(tlError, "...CrearXML EXCEPTION");
        throw;
    }
}
