// The workbook work of a 10,000-cell merge: load the template, write a line of
// ten cells, insert 999 rows below it writing ten cells into each, save; against
// openpyxl doing the same on the same template (its insert_rows shifts no
// formula or merge, ours shifts both), interleaved in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/testsupport.h"
#include "workbook/workbook.h"

namespace {

using Clock = std::chrono::steady_clock;

// The sums in row 4 and the merged footer in row 5 lie below the place of insertion, which starts
// at row 3, so the insertions have both formulas and a merge beneath them. The first sum reads
// =SUM(A2:A3).
const char* kTemplate = R"PY(
import sys, openpyxl
from openpyxl.styles import Font
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Datos'
for c in range(1, 11):
    ws.cell(1, c).value = 'Campo %d' % c
    ws.cell(1, c).font = Font(bold=True)
    ws.cell(2, c).value = 'DS1:%d;1;1;-1' % (c - 1)
    ws.cell(4, c).value = '=SUM(%s2:%s3)' % ((openpyxl.utils.get_column_letter(c),) * 2)
ws.merge_cells('A5:J5')
ws['A5'] = 'pie'
wb.save(sys.argv[1])
)PY";

// The clock starts after the imports, so interpreter start-up and loading openpyxl stay out of the
// figure. The seconds are printed on standard output for the caller to parse.
const char* kOpenpyxl = R"PY(
import sys, time, openpyxl
src, dst = sys.argv[1], sys.argv[2]
t = time.perf_counter()
wb = openpyxl.load_workbook(src)
ws = wb.worksheets[0]
for line in range(1000):
    r = 2 + line
    if line > 0:
        ws.insert_rows(r)
    for c in range(1, 11):
        ws.cell(r, c).value = line * 10.5 + c if c % 2 else 'texto %d' % line
wb.save(dst)
print(time.perf_counter() - t)
)PY";

// Times parsing, editing and serialising in memory. The template bytes arrive already read, so
// disk access is not counted here, while openpyxl opens and saves files inside its own
// measurement.
double Ours(const std::string& bytes, size_t& outSize) {
    auto start = Clock::now();
    TsWorkbook book;
    book.ReadFromStream(bytes, sfOOXML);
    TsWorksheet& ws = book.GetWorksheetByIndex(0);
    for (int line = 0; line < 1000; ++line) {
        int32_t r = 1 + line;
        if (line > 0) ws.InsertRow(r);
        for (int c = 0; c < 10; ++c) {
            if (c % 2 == 0)
                ws.WriteNumber(r, c, line * 10.5 + c + 1);
            else
                ws.WriteText(r, c, "texto " + std::to_string(line));
        }
    }
    outSize = book.WriteToStream().size();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns the seconds the script measured itself, so the cost of starting the process is left out.
// A failed run ends the whole benchmark, since no ratio could be formed.
double Openpyxl(const std::string& src, const std::string& dst) {
    testsupport::ProcessResult r = testsupport::RunProcess({"/usr/bin/python3", "-c", kOpenpyxl, src, dst}, "", false);
    if (r.ExitCode != 0) {
        std::fprintf(stderr, "openpyxl failed: %s\n", r.Output.c_str());
        std::exit(1);
    }
    // atof stops at the first character that is not part of a number, so the output has to begin
    // with the figure.
    return std::atof(r.Output.c_str());
}

}  // namespace

int main() {
    testsupport::TempDir dir("orvel-wbbench");
    std::string tpl = dir.File("plantilla.xlsx");
    if (testsupport::RunProcess({"/usr/bin/python3", "-c", kTemplate, tpl}).ExitCode != 0) return 1;
    std::string bytes = ReadFileToString(tpl);
    // Start values far above any real run, in seconds, so the first round replaces them.
    double bestOurs = 1e9, bestPy = 1e9;
    size_t size = 0;
    // The best of three rounds is kept for both sides, which damps noise from the machine.
    for (int round = 0; round < 3; ++round) {
        bestOurs = std::min(bestOurs, Ours(bytes, size));
        bestPy = std::min(bestPy, Openpyxl(tpl, dir.File("openpyxl.xlsx")));
    }
    // The goal is only printed and does not affect the exit code. With 0.5 s against 5 s the ratio
    // shown is 10.0.
    std::printf(
        "10,000-cell merge (load, 999 row insertions, 10,000 writes, save): TsWorkbook %.1f ms (%.0f cells/s, %zu "
        "bytes) | openpyxl %.1f ms (%.0f cells/s), ratio %.1f times faster (goal at least 5)\n",
        bestOurs * 1000, 10000 / bestOurs, size, bestPy * 1000, 10000 / bestPy, bestPy / bestOurs);
    return 0;
}
