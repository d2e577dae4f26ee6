// Outside readers of the workbooks the tests write: Debian's Python with
// openpyxl, and LibreOffice headless converting to CSV.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <future>
#include <vector>

#include "foundation/sysutils.h"
#include "tests/support/testsupport.h"

extern char** environ;

namespace wbtest {

inline const char* kPython = "/usr/bin/python3";

// Runs a Python script with arguments; the test fails when it fails.
inline std::string Python(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ProcessResult r = testsupport::RunProcess(argv, "", false);
    EXPECT_EQ(r.ExitCode, 0) << "python failed:\n" << r.Output << "\nscript:\n" << script;
    return r.Output;
}

// Every cell with a value or a style, one line each:
// sheet!ref <tab> type <tab> value <tab> number format <tab> bold; then merged
// ranges, widths, heights, conditional formats, validations, links and names.
inline const char* kDumpScript = R"PY(
import sys, datetime, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = []
for ws in wb.worksheets:
    for row in ws.iter_rows():
        for c in row:
            if c.value is None and not c.has_style:
                continue
            v = c.value
            if isinstance(v, datetime.datetime):
                t, v = 'd', v.isoformat()
            elif isinstance(v, bool):
                t = 'b'
            elif isinstance(v, (int, float)):
                t, v = 'n', repr(float(v))
            elif v is None:
                t = '-'
            elif c.data_type == 'f':
                t = 'f'
            else:
                t = 's'
            out.append('%s!%s\t%s\t%s\t%s\t%d' % (ws.title, c.coordinate, t, v, c.number_format, 1 if c.font.b else 0))
    for r in sorted(str(m) for m in ws.merged_cells.ranges):
        out.append('merge\t%s\t%s' % (ws.title, r))
    for k, d in sorted(ws.column_dimensions.items()):
        if d.width:
            out.append('width\t%s\t%s:%s\t%s' % (ws.title, openpyxl.utils.get_column_letter(d.min or 1), openpyxl.utils.get_column_letter(d.max or 1), d.width))
    for k, d in sorted(ws.row_dimensions.items()):
        if d.height:
            out.append('height\t%s\t%d\t%s' % (ws.title, k, d.height))
    for cf in ws.conditional_formatting:
        out.append('cf\t%s\t%s\t%s' % (ws.title, cf.sqref, ';'.join(f for r in cf.rules for f in r.formula)))
    for dv in ws.data_validations.dataValidation:
        out.append('dv\t%s\t%s\t%s' % (ws.title, dv.sqref, dv.formula1))
    for row in ws.iter_rows():
        for c in row:
            if c.hyperlink is not None:
                out.append('link\t%s\t%s\t%s' % (ws.title, c.hyperlink.ref, c.hyperlink.target))
for n in wb.defined_names.definedName:
    out.append('name\t%s\t%s' % (n.name, n.attr_text))
print('\n'.join(out))
)PY";

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

inline std::vector<std::string> Dump(const std::string& path) { return Lines(Python(kDumpScript, {path})); }

// The dump line of a cell or an entry ("Datos!B2", "merge\tDatos"), or "" when absent.
inline std::string Line(const std::vector<std::string>& dump, const std::string& key) {
    for (const auto& l : dump)
        if (l.rfind(key + "\t", 0) == 0) return l;
    return {};
}

inline void WriteFile(const std::string& path, const std::string& data) { WriteStringToFile(path, data); }

// LibreOffice converts files (to a filter's format, into a sub-folder of the
// scratch folder) with its profile in the scratch folder; ended by its pid when
// it overruns the limit.
inline int RunLibreOffice(const testsupport::TempDir& dir, const std::string& target, const std::string& outSub,
                          const std::vector<std::string>& files, int limitSeconds, std::string& log);

inline bool Convert(const testsupport::TempDir& dir, const std::string& target, const std::string& outSub,
                    const std::vector<std::string>& files, int limitSeconds = 120) {
    std::string log;
    int rc = RunLibreOffice(dir, target, outSub, files, limitSeconds, log);
    // It asks for a restart after making its profile.
    if (rc == 81) rc = RunLibreOffice(dir, target, outSub, files, limitSeconds, log);
    EXPECT_EQ(rc, 0) << "LibreOffice failed:\n" << log;
    return rc == 0;
}

// One CSV per sheet, in csv/ of the scratch folder, named after file and sheet.
inline bool ConvertToCsv(const testsupport::TempDir& dir, const std::vector<std::string>& files) {
    return Convert(dir, "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1", "csv", files);
}

// The workbooks as LibreOffice writes them, in xlsx/ of the scratch folder.
inline bool ConvertToXlsx(const testsupport::TempDir& dir, const std::vector<std::string>& files) {
    return Convert(dir, "xlsx:Calc MS Excel 2007 XML", "xlsx", files);
}

inline int RunLibreOffice(const testsupport::TempDir& dir, const std::string& target, const std::string& outSub,
                          const std::vector<std::string>& files, int limitSeconds, std::string& log) {
    std::vector<std::string> argv = {"/usr/lib/libreoffice/program/soffice.bin",
                                     "-env:UserInstallation=file://" + dir.Path() + "/lo-profile",
                                     "--headless",
                                     "--norestore",
                                     "--convert-to",
                                     target,
                                     "--outdir",
                                     dir.Path() + "/" + outSub};
    argv.insert(argv.end(), files.begin(), files.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string logFile = dir.Path() + "/soffice.log";
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start LibreOffice: " << std::strerror(rc);
        return -1;
    }
    // Its exit is waited for on a thread of its own, so that the limit can end it.
    std::future<int> exited = std::async(std::launch::async, [pid] {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        return st;
    });
    bool overran = exited.wait_for(std::chrono::seconds(limitSeconds)) == std::future_status::timeout;
    if (overran) kill(-pid, SIGKILL);  // its process group: LibreOffice and what it started
    int status = exited.get();
    if (overran) {
        ADD_FAILURE() << "LibreOffice did not finish within " << limitSeconds << " s";
        return -1;
    }
    log = ReadFileToString(logFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace wbtest
