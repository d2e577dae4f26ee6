// Export rate of the batch run's SYLK and delimited-text writer (a
// uni-directional query in, the document out) beside a bare TIBSQL fetch that
// writes the same values as text, in the same run; and the peak resident
// memory of each export less its document, at a tenth of the rows and at all
// of them, which stays flat when the export keeps no rows. Each run is a
// process of its own, so its peak resident memory is its own.
//
//   bench_batch_export [rows] [runs]      (defaults 100000 and 3)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch/orvexport.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibsql.h"
#include "foundation/codepage.h"
#include "tests/support/testsupport.h"

extern char** environ;

namespace {

// RunBare's field loop and the printed "6 columns" rely on this list having six columns. The
// callers append " rows N" to limit the result.
const char* const Select = "select ID, NOMBRE, IMPORTE, MOMENTO, GRANDE, NOTA from T_EXPORT";

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

struct Connection {
    // The order of the members matters: they are destroyed in reverse, so the transaction goes
    // before the database it is bound to. The callers declare their query after the Connection, so
    // the query goes before both.
    TIBDatabase db;
    TIBTransaction tr;
    explicit Connection(const std::string& name) {
        db.SetDatabaseName(name);
        db.Params().Add("user_name=" + testsupport::FbUser());
        db.Params().Add("password=" + testsupport::FbPassword());
        db.Params().Add("lc_ctype=WIN1252");
        db.SetLoginPrompt(false);
        db.Open();
        tr.SetDefaultDatabase(&db);
        // Together these two ask for a read-only snapshot, so a run sees one unchanging state of
        // the table.
        tr.Params().Add("read");
        tr.Params().Add("concurrency");
        tr.StartTransaction();
    }
};

// The reference: every value as text, separated and ended as a text export
// would, converted to code page 1252.
int RunBare(const std::string& name, long rows) {
    Connection c(name);
    TIBSQL q;
    q.SetDatabase(&c.db);
    q.SetTransaction(&c.tr);
    q.SetSQLText(std::string(Select) + " rows " + std::to_string(rows));
    // Starts after the connection is made, so connecting is not part of the rate; RunExport does
    // the same.
    auto start = std::chrono::steady_clock::now();
    q.ExecQuery();
    TMemoryStream out;
    std::string pending;
    long n = 0;
    while (!q.Eof()) {
        for (int i = 0; i < 6; ++i) {
            if (i > 0) pending += ';';
            pending += q.Fields(i).GetAsString();
        }
        pending += "\r\n";
        // Converts and writes in blocks of about 64 KiB instead of once per row. The test comes
        // after a complete row, so a block can exceed 65536 bytes by part of a row, but no row or
        // multi-byte character is split between two conversions.
        if (pending.size() >= 65536) {
            std::string bytes = Utf8ToCodePage(pending, 1252);
            out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
            pending.clear();
        }
        ++n;
        q.Next();
    }
    // Writes what remains below the threshold; without this the last rows would be missing from
    // the document and its size.
    std::string bytes = Utf8ToCodePage(pending, 1252);
    out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    double secs = Seconds(start);
    // This line is what Spawn parses: rows, seconds, bytes. Its format must match the sscanf there
    // and the line RunExport prints, and nothing else may go to standard output before it.
    std::printf("%ld %.6f %lld\n", n, secs, static_cast<long long>(out.Size()));
    return 0;
}

// Counts what is written and keeps nothing: the export's own memory.
class TCountingStream : public TStream {
public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t count) override {
        size_ += count;
        return count;
    }
    // Ignores offset and origin and reports the total, so the stream suits a writer that only
    // appends; bytes rewritten after a seek would be counted twice.
    int64_t Seek(int64_t, TSeekOrigin) override { return size_; }
    int64_t Size() override { return size_; }

private:
    int64_t size_ = 0;
};

// With keep the document goes through the spill stream into memory; without it the bytes are only
// counted, which leaves the export's own memory to be measured.
int RunExport(const std::string& name, long rows, bool sylk, bool keep = true) {
    Connection c(name);
    TIBQuery q;
    q.SetDatabase(&c.db);
    q.SetTransaction(&c.tr);
    q.SetSQLText(std::string(Select) + " rows " + std::to_string(rows));
    // Without this the query would buffer the rows already read, and the peak memory would grow
    // with the row count.
    q.SetUniDirectional(true);
    TFormatoRec f;
    // Exactly one of the two formats is on; the remaining settings are given alike to both.
    f.EsExcel = sylk;
    f.EsTexto = !sylk;
    f.Delimitador = "\"";
    f.SeparadorCampos = ";";
    f.SeparadorDecimales = ",";
    f.FormatoFecha = "dd/mm/yyyy";
    f.FormatoHora = "hh:nn:ss";
    f.LineaTitulo = true;
    f.LineaPie = true;
    TMemoryStream kept;
    TOrvSpillStream spill;
    TCountingStream counted;
    // The cast gives both branches a common type; the two stream classes are unrelated except
    // through TStream.
    TStream& out = keep ? static_cast<TStream&>(spill) : counted;
    auto start = std::chrono::steady_clock::now();
    q.Open();
    TOrvExportWriter w(f, out);
    w.WriteSylkHeader();
    w.WriteExportTitle(q);
    long n = 0;
    while (!q.Eof()) {
        w.WriteExportRow(q);
        ++n;
        q.Next();
    }
    // The totals take the query, so they are written while it is still open; the closing part
    // needs only the writer.
    w.WriteExportTotals(q);
    q.Close();
    w.WriteExportEnd();
    if (keep) spill.MoveTo(kept);  // as the batch run keeps its document
    double secs = Seconds(start);
    std::printf("%ld %.6f %lld\n", n, secs, static_cast<long long>(out.Size()));
    return 0;
}

struct Result {
    long rows = 0;
    double seconds = 0;
    long long bytes = 0;
    long maxRssKb = 0;
    bool ok = false;
};

// Runs this program again as a child and collects its result line and peak memory. It returns only
// when the child has ended, so runs do not overlap. On any failure ok stays false, which the
// callers test before using the numbers.
Result Spawn(const std::vector<std::string>& argv) {
    Result r;
    int out[2];
    if (pipe(out) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the call; the list must end with a
    // null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // The path is used as given, with no search in PATH, so the first argument must be the
    // program's own full path.
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write end, or the read loop below would never see the end of the
    // data.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return r;
    }
    std::string text;
    char buf[4096];
    ssize_t k;
    while ((k = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(k));
    close(out[0]);
    int status = 0;
    // wait4 returns the usage of this one child, whereas getrusage for children would give the
    // maximum over all those waited for.
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.maxRssKb = ru.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(text.c_str(), "%ld %lf %lld", &r.rows, &r.seconds, &r.bytes) == 3;
    return r;
}

// Picks the fastest successful run as a whole: of 0.50, 0.42 and 0.47 s, the second. The peak
// memory reported is therefore that run's, not the lowest seen. With no successful run the result
// has ok false.
Result Best(const std::vector<Result>& runs) {
    Result best;
    for (const auto& r : runs)
        if (r.ok && (!best.ok || r.seconds < best.seconds)) best = r;
    return best;
}

// Peak resident memory less the document, in MiB.
double WithoutDocument(const Result& r) {
    // The peak is in KiB and the document in bytes, so both are brought to bytes first: 61440 KiB
    // less 20971520 bytes is 40.0 MiB.
    return (static_cast<double>(r.maxRssKb) * 1024.0 - static_cast<double>(r.bytes)) / (1024.0 * 1024.0);
}

// The ratio divides times, which equals dividing rates only because both runs handle the same
// number of rows: 0.30 s for the bare fetch against 0.40 s gives 0.750.
void Report(const char* what, const Result& r, const Result* reference) {
    if (!r.ok) {
        std::printf("%-44s failed\n", what);
        return;
    }
    double rate = static_cast<double>(r.rows) / r.seconds;
    std::printf("%-44s %9.0f rows/s  %6.1f MiB document", what, rate, static_cast<double>(r.bytes) / 1048576.0);
    if (reference != nullptr && reference->ok)
        std::printf("  ratio to the bare fetch %.3f (goal: at least 0.600)", reference->seconds / r.seconds);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The child role, entered through Spawn: mode, database and row count follow the marker. A
    // non-zero exit, 1 for an exception or 2 for an unknown mode, makes Spawn report the run as
    // failed.
    if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) {
        std::string mode = argv[2], db = argv[3];
        long rows = std::atol(argv[4]);
        try {
            if (mode == "bare") return RunBare(db, rows);
            if (mode == "sylk") return RunExport(db, rows, true);
            if (mode == "text") return RunExport(db, rows, false);
            if (mode == "textnull") return RunExport(db, rows, false, false);
            if (mode == "sylknull") return RunExport(db, rows, true, false);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
            return 1;
        }
        return 2;
    }
    long rows = argc > 1 ? std::atol(argv[1]) : 100000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // Text that is no number becomes 0 and ends here too. The upper limit is the size of the
    // table, beyond which the row count asked for could not be reached.
    if (rows <= 0 || rows > 100000 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [rows (at most 100000)] [runs]\n", argv[0]);
        return 2;
    }
    std::printf("Creating the benchmark database (100,000 rows)...\n");
    std::fflush(stdout);
    std::string db = testsupport::CreateFixtureDatabase("batch_bench", {"batch_bench.sql"});
    std::string self = ExecutablePath();
    // At least one row: with 5 rows the division gives 0, which is raised to 1.
    const std::string all = std::to_string(rows), tenth = std::to_string(std::max(1L, rows / 10));
    Spawn({self, "--child", "bare", db, all});  // warm-up
    // Rounds in which every contender runs once, so that changes of the
    // machine's load fall on all of them alike.
    std::vector<Result> bare, sylk, text, sylkTenth, textTenth, sylkNull, sylkNullTenth, textNull, textNullTenth;
    for (int i = 0; i < runs; ++i) {
        sylkNull.push_back(Spawn({self, "--child", "sylknull", db, all}));
        sylkNullTenth.push_back(Spawn({self, "--child", "sylknull", db, tenth}));
        textNull.push_back(Spawn({self, "--child", "textnull", db, all}));
        textNullTenth.push_back(Spawn({self, "--child", "textnull", db, tenth}));
        bare.push_back(Spawn({self, "--child", "bare", db, all}));
        sylk.push_back(Spawn({self, "--child", "sylk", db, all}));
        text.push_back(Spawn({self, "--child", "text", db, all}));
        sylkTenth.push_back(Spawn({self, "--child", "sylk", db, tenth}));
        textTenth.push_back(Spawn({self, "--child", "text", db, tenth}));
    }
    Result b = Best(bare), s = Best(sylk), t = Best(text), st = Best(sylkTenth), tt = Best(textTenth);
    std::printf("\nExporting %ld rows x 6 columns, best of %d runs:\n", rows, runs);
    Report("bare TIBSQL fetch, values as text (reference)", b, nullptr);
    Report("SYLK export (uni-directional query)", s, &b);
    Report("delimited-text export (uni-directional query)", t, &b);
    // Compares peaks with the document discarded, so growth between the two sizes comes from the
    // export itself. The goal is only printed, not enforced.
    auto flat = [&](const char* what, const Result& small, const Result& large) {
        if (!small.ok || !large.ok) return;
        std::printf(
            "%s peak RSS, the document counted and dropped: %.1f MiB with %s rows, %.1f MiB with %ld rows "
            "(goal: flat, within 10%%)\n",
            what, static_cast<double>(small.maxRssKb) / 1024.0, tenth.c_str(),
            static_cast<double>(large.maxRssKb) / 1024.0, rows);
    };
    flat("SYLK", Best(sylkNullTenth), Best(sylkNull));
    flat("text", Best(textNullTenth), Best(textNull));
    // Kept as the batch run keeps it: written to a temporary file, then read into a memory stream once.
    if (s.ok && st.ok)
        std::printf("SYLK peak RSS less the kept document: %.1f MiB with %s rows, %.1f MiB with %ld rows\n",
                    WithoutDocument(st), tenth.c_str(), WithoutDocument(s), rows);
    if (t.ok && tt.ok)
        std::printf("text peak RSS less the kept document: %.1f MiB with %s rows, %.1f MiB with %ld rows\n",
                    WithoutDocument(tt), tenth.c_str(), WithoutDocument(t), rows);
    // Only the three full-size runs decide the exit status; a failed tenth-size or counting run
    // merely leaves its line out.
    return b.ok && s.ok && t.ok ? 0 : 1;
}
