// Helpers of the report tests: the sample templates, in-memory data
// sets, and the outside tools that read the PDFs (poppler, zbar, dmtx).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fbclient/db.h"
#include "report/lrclass.h"
#include "tests/support/testsupport.h"
#include "tests/support/vectordataset.h"

namespace reporttest {

// The sample templates are real files written elsewhere and kept outside the
// repository: their folder is the setting ORVEL_REPORT_SAMPLES, by default
// ../shared/formats/samples beside the checkout.
constexpr const char* SamplesDirEnvVar = "ORVEL_REPORT_SAMPLES";
constexpr const char* SamplesRequiredEnvVar = "ORVEL_REQUIRE_REPORT_SAMPLES";
std::string SamplesDir();
// SamplesDir()/<name>
std::string SamplePath(const std::string& name);
// Why the samples cannot be read (the folder is missing), or "".
std::string SamplesMissing();
// Whether a missing samples folder fails the tests that read it instead of
// skipping them (ORVEL_REQUIRE_REPORT_SAMPLES=1, as CI sets it).
bool SamplesRequired();

// <build>/test-artefacts/report/ (made on first use).
std::string ArtefactsDir();

// A named in-memory dataset, opened.
std::unique_ptr<testsupport::TVectorDataSet> MakeDataSet(const std::string& name,
                                                         std::vector<testsupport::TVectorDataSet::Column> columns,
                                                         std::vector<std::vector<Variant>> rows);

// Writes the PDF to a file of the scratch folder and returns its path.
std::string WritePdf(const std::string& pdf, const std::string& path);
// pdftotext -layout of the whole file; pages are separated by form feeds.
std::string PdfText(const std::string& pdfPath);
std::vector<std::string> PdfPages(const std::string& pdfPath);
// Output of a tool (stdout only), failing the test when it cannot run.
std::string Tool(const std::vector<std::string>& argv, int* exitCode = nullptr);
// Position of each needle in order inside the text; false when one is
// missing or out of order.
bool InOrder(const std::string& text, const std::vector<std::string>& needles, std::string* missing = nullptr);
size_t Count(const std::string& text, const std::string& needle);

// A whole template around the given page objects (XML of <ObjectN> elements
// numbered from 1), one A4 portrait page, version 31.
std::string Template(const std::vector<std::string>& objects, const std::string& pageExtra = "",
                     const std::string& pagesExtra = "", const std::string& reportExtra = "");
// XML of one band object.
std::string Band(const std::string& name, const std::string& type, int top, int height, int flags = 48,
                 const std::string& dataset = "", const std::string& condition = "", const std::string& extra = "");
// XML of one memo object.
// `data` goes inside the memo's Data element (Format, FormatStr, Script).
std::string Memo(const std::string& name, int left, int top, int width, int height, const std::string& text,
                 int flags = 3, const std::string& extra = "", const std::string& data = "");
std::string Xml(const std::string& text);  // attribute escaping
// XML of one picture object; `pictureXml` is its Picture element.
std::string Picture(const std::string& name, int left, int top, int w, int h, const std::string& pictureXml,
                    const std::string& memo = "", int flags = 5);
// A PNG of one colour (RGB 0.1, 0.4, 0.8) and the hex form of bytes, as templates embed them.
std::string MakePng(int w, int h);
std::string Hex(const std::string& bytes);

}  // namespace reporttest

// At the start of a test (or its SetUp) that reads the samples: without the
// folder the test does not run and says why in one line, or fails when the
// samples are required.
#define REQUIRE_REPORT_SAMPLES()                                            \
    do {                                                                    \
        const std::string samplesMissing_ = reporttest::SamplesMissing();   \
        if (samplesMissing_.empty()) break;                                 \
        if (reporttest::SamplesRequired()) FAIL() << samplesMissing_;       \
        GTEST_SKIP() << samplesMissing_;                                    \
    } while (false)
