// Fetch rate of TIBSQL and of the buffered dataset (open, Next, every field read
// as text), beside a bare fetch loop on the same client library and query (the
// limit) and beside isql-fb writing the same rows to /dev/null; and the memory
// the dataset takes: its record cache against the rows' data, and the peak
// resident memory of a process that keeps every row and of one that reads
// uni-directionally. Each run is a process of its own, so its peak resident
// memory is its own; the contenders also run on a tenth of the rows to show
// whether their memory grows with the row count.
//
//   bench_fbclient_fetch [rows] [runs]      (defaults 1000000 and 3)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibsql.h"
#include "bench/benchdb.h"
#include "tests/support/testsupport.h"

// The parent creates a database and then starts each contender as a separate process, several
// rounds over, keeping the best figures of each. Its own contenders are copies of this program
// started with --child, which time their loop themselves and print the result as one line; isql-fb
// gets its query on standard input and is timed from outside. Spawn joins the two kinds: it
// measures time, memory and processor use for any process, then lets a child's printed numbers
// replace the outer time. The order of the numbers in that line must match between the run
// functions and Spawn.
extern char** environ;

namespace {

// The loops in RunTIBSQL and RunBare count on exactly four columns, and RunBare formats only the
// types these columns have; a change here must be followed there.
const char* const Query = "select ID, NAME, AMOUNT, CREATED from T_BENCH";

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Limits the query to the first rows of the table. The leading space matters, as the result is
// appended directly to the query.
std::string RowsClause(long rows) { return " rows " + std::to_string(rows); }

// --- TIBSQL ------------------------------------------------------------------

int RunTIBSQL(const std::string& dbName, long rows) {
    TIBDatabase db;
    OpenBenchDatabase(db, dbName);
    TIBTransaction tr;
    tr.SetDefaultDatabase(&db);
    tr.Params().Add("read");
    tr.Params().Add("read_committed");
    tr.Params().Add("rec_version");
    tr.StartTransaction();
    TIBSQL q;
    q.SetDatabase(&db);
    q.SetTransaction(&tr);
    q.SetSQLText(std::string(Query) + RowsClause(rows));
    // Connecting and starting the transaction are left out of the time. Unlike the other
    // contenders, this one makes no separate prepare call before the clock starts, so whatever
    // ExecQuery does to prepare is counted.
    auto start = std::chrono::steady_clock::now();
    q.ExecQuery();
    long n = 0;
    size_t bytes = 0;
    while (!q.Eof()) {
        // Reads each column as text, and the sum of the lengths makes use of every result.
        for (int i = 0; i < 4; ++i) bytes += q.Fields(i).GetAsString().size();
        ++n;
        q.Next();
    }
    double secs = Seconds(start);
    q.Close();
    tr.Commit();
    // Only the three common numbers are printed; Spawn leaves the cache fields at zero when they
    // are absent.
    std::printf("%ld %.6f %zu\n", n, secs, bytes);
    return 0;
}

// --- the dataset ---------------------------------------------------------------

int RunDataSet(const std::string& dbName, long rows, bool uniDirectional) {
    TIBDatabase db;
    OpenBenchDatabase(db, dbName);
    TIBTransaction tr;
    tr.SetDefaultDatabase(&db);
    tr.Params().SetText("read\nread_committed\nrec_version");
    tr.StartTransaction();
    TIBDataSet ds;
    ds.SetDatabase(&db);
    ds.SetTransaction(&tr);
    ds.SetUniDirectional(uniDirectional);
    ds.SetSelectSQLText(std::string(Query) + RowsClause(rows));
    ds.Prepare();
    // Prepare has been done, so the time covers Open, the conversions and Next. The cache probe
    // further down runs after the time is taken.
    auto start = std::chrono::steady_clock::now();
    ds.Open();
    long n = 0;
    size_t bytes = 0;
    const int count = ds.FieldCount();
    std::vector<TField*> fields;
    // Looked up once after Open, so that the row loop measures reading the values rather than
    // finding the fields.
    for (int i = 0; i < count; ++i) fields.push_back(ds.Fields()[i]);
    while (!ds.Eof()) {
        for (TField* f : fields) bytes += f->AsString().size();
        ++n;
        ds.Next();
    }
    double secs = Seconds(start);
    // The bytes the client library's row buffer holds for one row: the rows' data.
    long rowData = 0;
    {
        // A second statement on the same transaction, prepared only to obtain the column
        // descriptions. It is gone at the end of this block, before the commit.
        TIBSQL probe;
        probe.SetDatabase(&db);
        probe.SetTransaction(&tr);
        probe.SetSQLText(Query);
        probe.Prepare();
        for (int i = 0; i < probe.FieldCount(); ++i) {
            XSQLVAR* v = probe.Fields(i).GetAsXSQLVAR();
            // Adds the length prefix of a VARYING column and the indicator of a nullable one to
            // the plain data length. A NUMERIC stored in 8 bytes counts 8, or 10 when it may be
            // null.
            rowData += v->sqllen + ((v->sqltype & ~1) == SQL_VARYING ? 2 : 0) + ((v->sqltype & 1) ? 2 : 0);
        }
    }
    // CacheSize has to be asked before Close, while the dataset still holds what the loop has
    // read.
    std::printf("%ld %.6f %zu %lld %d %ld\n", n, secs, bytes, static_cast<long long>(ds.CacheSize()),
                ds.RecordBufferBytes(), rowData);
    ds.Close();
    tr.Commit();
    return 0;
}

// --- the bare loop on the client library -------------------------------------

struct Bare {
    const TFbClientApi& api = FbApi();
    ISC_STATUS_ARRAY st{};
    // Leaves the process at once on a positive status, without unwinding; the parent counts the
    // run as failed. Code 100 from a fetch would also end up here if it were not caught first.
    void Check(ISC_STATUS rc) {
        if (rc > 0) {
            std::fprintf(stderr, "bare loop: %s\n", IBStatusText(st, 0).c_str());
            std::exit(1);
        }
    }
};

// withText: each column is also turned into text with plain C formatting.
int RunBare(const std::string& dbName, long rows, bool withText) {
    Bare b;
    const TFbClientApi& api = b.api;
    std::string user = testsupport::FbUser(), pw = testsupport::FbPassword(), cs = "WIN1252";
    std::string dpb(1, isc_dpb_version1);
    // Appends one connection parameter as code, length byte and value. For the character set
    // "WIN1252" that is the code, 7 and the seven characters.
    auto item = [&](char code, const std::string& v) {
        dpb += code;
        dpb += static_cast<char>(v.size());
        dpb += v;
    };
    item(isc_dpb_user_name, user);
    item(isc_dpb_password, pw);
    item(isc_dpb_lc_ctype, cs);
    isc_db_handle db = 0;
    b.Check(api.isc_attach_database(b.st, static_cast<short>(dbName.size()), dbName.c_str(), &db,
                                    static_cast<short>(dpb.size()), dpb.data()));
    char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version};
    isc_tr_handle tr = 0;
    // Matches the layout isc_start_multiple expects for each database it is given; there is one
    // here, so a single struct serves as the array. It points at tpb and db, which must stay alive
    // during the call.
    struct {
        isc_db_handle* db;
        int len;
        char* tpb;
    } teb{&db, sizeof tpb, tpb};
    b.Check(api.isc_start_multiple(b.st, &tr, 1, &teb));
    isc_stmt_handle stmt = 0;
    b.Check(api.isc_dsql_alloc_statement2(b.st, &db, &stmt));
    // One block holds the XSQLDA header and the four descriptors behind it. da and vars both point
    // into it, so it must not be resized.
    std::vector<char> area(XSQLDA_LENGTH(4), 0);
    XSQLDA* da = reinterpret_cast<XSQLDA*>(area.data());
    da->version = SQLDA_VERSION1;
    da->sqln = 4;
    std::string sql = std::string(Query) + RowsClause(rows);
    // Here 0 lets the library find the end of the null-terminated text and 3 selects the SQL
    // dialect. The descriptors filled by this call give the types and lengths used for the buffers
    // below.
    b.Check(api.isc_dsql_prepare(b.st, &tr, &stmt, 0, sql.c_str(), 3, da));
    XSQLVAR* vars = reinterpret_cast<XSQLVAR*>(area.data() + offsetof(XSQLDA, sqlvar));
    std::vector<std::vector<char>> buffers(4);
    std::vector<short> inds(4);
    for (int i = 0; i < 4; ++i) {
        int t = vars[i].sqltype & ~1;
        // The library writes each fetched row straight into these buffers, so they must hold the
        // largest value: a VARCHAR(40) in a one-byte character set needs 42 bytes, the first two
        // for the length.
        buffers[static_cast<size_t>(i)].assign(static_cast<size_t>(vars[i].sqllen) + (t == SQL_VARYING ? 2 : 0), 0);
        vars[i].sqldata = buffers[static_cast<size_t>(i)].data();
        vars[i].sqlind = &inds[static_cast<size_t>(i)];
    }
    // Execution is inside the measured time and the prepare is outside, as in RunDataSet.
    auto start = std::chrono::steady_clock::now();
    b.Check(api.isc_dsql_execute(b.st, &tr, &stmt, 1, nullptr));
    long n = 0;
    size_t bytes = 0;
    char text[128];
    for (;;) {
        ISC_STATUS rc = api.isc_dsql_fetch(b.st, &stmt, 1, da);
        // End of data, not an error; it must leave the loop before Check sees it.
        if (rc == 100) break;
        b.Check(rc);
        ++n;
        // Without text the loop measures the library's delivery of rows alone, which is the limit
        // the others are compared with; bytes then stays 0.
        if (!withText) continue;
        for (int i = 0; i < 4; ++i) {
            const XSQLVAR& v = vars[i];
            // The indicator has a meaning only when the low bit of sqltype says the column is
            // nullable; -1 then means null, and the old buffer content must not be read.
            if ((v.sqltype & 1) && *v.sqlind == -1) continue;
            // p marks the end of the text written, so p - text is its length. A type without a
            // case leaves p at the start and adds 0.
            char* p = text;
            switch (v.sqltype & ~1) {
                case SQL_LONG: {
                    int32_t x;
                    // Copied instead of read through a cast pointer, because sqldata is a plain
                    // byte buffer.
                    std::memcpy(&x, v.sqldata, 4);
                    p = std::to_chars(text, text + sizeof text, x).ptr;
                    break;
                }
                case SQL_VARYING: {
                    // The value is a 2-byte length followed by the characters, with no terminating
                    // null, so the length alone says where it ends. The declared maximum of 40
                    // fits the 128 bytes of text.
                    int16_t len;
                    std::memcpy(&len, v.sqldata, 2);
                    std::memcpy(text, v.sqldata + 2, static_cast<size_t>(len));
                    p = text + len;
                    break;
                }
                case SQL_INT64: {
                    int64_t x;
                    std::memcpy(&x, v.sqldata, 8);
                    // A NUMERIC arrives as a whole number with a negative scale. For -2 the loop
                    // runs twice and gives 100, so 12345 has the integer part 123. A scale of 0
                    // leaves 1, and no decimal point is written.
                    int64_t scale = 1;
                    for (int k = 0; k < -v.sqlscale; ++k) scale *= 10;
                    // An int64_t needs at most 20 characters, so stopping at 64 always leaves
                    // space for the point and the fraction.
                    p = std::to_chars(text, text + 64, x / scale).ptr;
                    if (scale > 1) {
                        *p = '.';
                        p = std::to_chars(p + 1, text + sizeof text, std::llabs(x % scale)).ptr;
                    }
                    break;
                }
                case SQL_TIMESTAMP: {
                    tm t{};
                    api.isc_decode_timestamp(reinterpret_cast<ISC_TIMESTAMP*>(v.sqldata), &t);
                    // snprintf returns the number of characters, 19 for a date with a four-digit
                    // year. tm counts months from 0 and years from 1900, hence the two additions.
                    p = text + std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", t.tm_mday,
                                             t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
                    break;
                }
                default:
                    break;
            }
            bytes += static_cast<size_t>(p - text);
        }
    }
    double secs = Seconds(start);
    // DSQL_drop frees the statement itself and not only its cursor. It goes first, then the
    // transaction, then the connection.
    b.Check(api.isc_dsql_free_statement(b.st, &stmt, DSQL_drop));
    b.Check(api.isc_commit_transaction(b.st, &tr));
    b.Check(api.isc_detach_database(b.st, &db));
    std::printf("%ld %.6f %zu\n", n, secs, bytes);
    return 0;
}

// --- children ----------------------------------------------------------------

struct Result {
    // For isql this stays 0, as its output is thrown away; Report therefore receives the row count
    // separately.
    long rows = 0;
    double seconds = 0;  // the fetch loop (TIBSQL, bare) or the whole process (isql)
    long maxRssKb = 0;
    double cpuSeconds = 0;     // user + system time of the process
    long long cacheBytes = 0;  // the dataset's record cache
    int recordBytes = 0;       // one record of it
    long rowData = 0;          // the client library's bytes of one row
    bool ok = false;
};

// Runs argv with stdout to a pipe (or /dev/null) and returns its output, its
// wall time and its peak resident memory.
Result Spawn(const std::vector<std::string>& argv, const std::string& input, bool discardOutput) {
    Result r;
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Every child reads its standard input from this pipe. For the program's own children the
    // input is empty, so they would find end of file at once.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (discardOutput)
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // If the child kept the write end of its own input, it would never see end of file there, and
    // isql-fb would wait for more commands forever.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // The clock starts before the process does, so for isql-fb the time includes starting up and
    // connecting.
    auto start = std::chrono::steady_clock::now();
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the ends that belong to the child. As long as it held out[1], the read loop
    // could not come to an end.
    close(out[1]);
    close(in[0]);
    if (rc != 0) {
        close(out[0]);
        close(in[1]);
        return r;
    }
    // The whole input is written before any output is read, so it has to be short enough to fit in
    // the pipe; the one-line query is.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) std::perror("write");
    // Closing the pipe is what tells isql-fb that the script is over.
    close(in[1]);
    // With discardOutput nothing arrives here, and the loop simply waits until the child's
    // inherited write end closes.
    std::string text;
    char buf[4096];
    ssize_t k;
    while ((k = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(k));
    close(out[0]);
    int status = 0;
    rusage ru{};
    // Gives the exit status and the resource usage of this child alone, so one contender's memory
    // never shows up in another's figures.
    wait4(pid, &status, 0, &ru);
    r.seconds = Seconds(start);
    r.maxRssKb = ru.ru_maxrss;
    // Seconds and microseconds are summed separately: 1.25 s user and 0.50 s system give 1 +
    // 750000 / 1e6 = 1.75.
    r.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!discardOutput) {
        // The child's own loop time overwrites the wall time set above, but only when its output
        // is read; isql keeps the wall time. Three numbers are enough, since only the dataset's
        // children print six.
        size_t bytes = 0;
        // The dataset's children add their cache figures to the common three.
        if (std::sscanf(text.c_str(), "%ld %lf %zu %lld %d %ld", &r.rows, &r.seconds, &bytes, &r.cacheBytes,
                        &r.recordBytes, &r.rowData) < 3)
            r.ok = false;
    }
    return r;
}

// The time and the other figures come from the fastest good run, the peak memory from the worst
// one. Runs of 3.0 s with 40 MiB and 2.5 s with 38 MiB are reported as 2.5 s with 40 MiB.
Result Best(const std::vector<Result>& runs) {
    Result best;
    for (const Result& r : runs) {
        if (!r.ok) continue;
        // Must precede the assignment to best, which would otherwise lose the highest peak seen so
        // far.
        long rss = std::max(best.maxRssKb, r.maxRssKb);
        if (!best.ok || r.seconds < best.seconds) best = r;
        best.maxRssKb = rss;
    }
    return best;
}

void Report(const char* name, const Result& r, long rows, const Result* limit) {
    if (!r.ok) {
        std::printf("%-32s FAILED\n", name);
        return;
    }
    double rate = static_cast<double>(rows) / r.seconds;
    std::printf("%-32s %9.0f rows/s %7.3f s  cpu %6.3f s  peak RSS %6.1f MiB", name, rate, r.seconds, r.cpuSeconds,
                static_cast<double>(r.maxRssKb) / 1024.0);
    // Comparing times in place of rates is valid because the runs passed here all read the same
    // number of rows.
    if (limit && limit->ok) std::printf("  %5.1f%% of the limit", 100.0 * limit->seconds / r.seconds);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The child branch comes before the normal arguments are parsed. An unknown mode returns 2,
    // which the parent treats as a failed run like any other nonzero status.
    if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) {
        std::string mode = argv[2], db = argv[3];
        long rows = std::atol(argv[4]);
        try {
            if (mode == "tibsql") return RunTIBSQL(db, rows);
            if (mode == "bare") return RunBare(db, rows, false);
            if (mode == "baretext") return RunBare(db, rows, true);
            if (mode == "dataset") return RunDataSet(db, rows, false);
            if (mode == "unidirectional") return RunDataSet(db, rows, true);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
            return 1;
        }
        return 2;
    }
    long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (rows <= 0 || rows > 1000000 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [rows (at most 1000000)] [runs]\n", argv[0]);
        return 2;
    }
    std::printf("Creating the benchmark database (1,000,000 rows)...\n");
    std::fflush(stdout);
    std::string db = testsupport::CreateFixtureDatabase("fbclient_bench", {"fbclient_bench.sql"});
    std::string self = ExecutablePath();
    // One warm-up pass, then rounds in which every contender runs once, so that
    // changes of the machine's load fall on all of them alike.
    Spawn({self, "--child", "bare", db, std::to_string(rows)}, "", false);
    // isql-fb runs a statement only once it meets the semicolon.
    std::string script = std::string(Query) + RowsClause(rows) + ";\n";
    std::vector<Result> isqlRuns, bareRuns, bareTextRuns, tibsqlRuns, tenthRuns, dsRuns, dsTenthRuns, uniRuns,
        uniTenthRuns;
    // At least one row, so that a request for fewer than ten does not become an empty query.
    const std::string tenth = std::to_string(std::max(1L, rows / 10));
    for (int i = 0; i < runs; ++i) {
        // The character set is the one the bare loop connects with, so both receive the names in
        // the same encoding.
        isqlRuns.push_back(Spawn({"isql-fb", "-q", "-ch", "WIN1252", "-user", testsupport::FbUser(), "-password",
                                  testsupport::FbPassword(), db},
                                 script, true));
        bareRuns.push_back(Spawn({self, "--child", "bare", db, std::to_string(rows)}, "", false));
        bareTextRuns.push_back(Spawn({self, "--child", "baretext", db, std::to_string(rows)}, "", false));
        tibsqlRuns.push_back(Spawn({self, "--child", "tibsql", db, std::to_string(rows)}, "", false));
        tenthRuns.push_back(Spawn({self, "--child", "tibsql", db, tenth}, "", false));
        dsRuns.push_back(Spawn({self, "--child", "dataset", db, std::to_string(rows)}, "", false));
        dsTenthRuns.push_back(Spawn({self, "--child", "dataset", db, tenth}, "", false));
        uniRuns.push_back(Spawn({self, "--child", "unidirectional", db, std::to_string(rows)}, "", false));
        uniTenthRuns.push_back(Spawn({self, "--child", "unidirectional", db, tenth}, "", false));
    }
    Result bare = Best(bareRuns), bareText = Best(bareTextRuns), tibsql = Best(tibsqlRuns),
           tibsqlTenth = Best(tenthRuns), isql = Best(isqlRuns), dataset = Best(dsRuns),
           datasetTenth = Best(dsTenthRuns), uni = Best(uniRuns), uniTenth = Best(uniTenthRuns);

    std::printf("\nFetching %ld rows (integer, VARCHAR(40), NUMERIC(15,2), TIMESTAMP), best of %d runs:\n", rows, runs);
    Report("bare fetch loop (the limit)", bare, rows, nullptr);
    Report("bare fetch loop + C text", bareText, rows, &bare);
    Report("TIBSQL, every column as text", tibsql, rows, &bare);
    Report("TIBDataSet, open + Next + fields as text", dataset, rows, &bare);
    Report("TIBDataSet uni-directional, same", uni, rows, &bare);
    Report("isql-fb to /dev/null (process)", isql, rows, &bare);
    std::printf("TIBSQL peak RSS with %ld rows: %.1f MiB, with %ld rows: %.1f MiB\n", rows / 10,
                static_cast<double>(tibsqlTenth.maxRssKb) / 1024.0, rows,
                static_cast<double>(tibsql.maxRssKb) / 1024.0);
    if (dataset.ok) {
        // The row data multiplied by the rows actually read; 62 bytes and 1,000,000 rows make
        // 62,000,000, and a cache of 124,000,000 bytes would just meet the goal of 2.
        double dataBytes = static_cast<double>(dataset.rowData) * static_cast<double>(dataset.rows);
        std::printf(
            "record cache: %lld bytes for %ld rows (%d bytes a record, %ld bytes of row data): %.2f x the "
            "rows' data (goal: at most 2)\n",
            dataset.cacheBytes, dataset.rows, dataset.recordBytes, dataset.rowData,
            static_cast<double>(dataset.cacheBytes) / dataBytes);
        std::printf("TIBDataSet peak RSS keeping every row: %.1f MiB with %s rows, %.1f MiB with %ld rows\n",
                    static_cast<double>(datasetTenth.maxRssKb) / 1024.0, tenth.c_str(),
                    static_cast<double>(dataset.maxRssKb) / 1024.0, rows);
    }
    if (uni.ok && uniTenth.ok)
        std::printf(
            "TIBDataSet uni-directional peak RSS: %.1f MiB with %s rows, %.1f MiB with %ld rows (cache %lld "
            "bytes)\n",
            static_cast<double>(uniTenth.maxRssKb) / 1024.0, tenth.c_str(), static_cast<double>(uni.maxRssKb) / 1024.0,
            rows, uni.cacheBytes);
    if (bare.ok && tibsql.ok)
        std::printf("TIBSQL / bare loop: %.3f (goal: at least 0.900)\n", bare.seconds / tibsql.seconds);
    if (bare.ok && dataset.ok)
        std::printf("TIBDataSet / bare loop: %.3f (goal: at least 0.600)\n", bare.seconds / dataset.seconds);
    testsupport::DropDatabase(db);
    // Success means that each contender had at least one good run at full size. The goals and the
    // runs on a tenth of the rows do not affect the status.
    return bare.ok && bareText.ok && tibsql.ok && isql.ok && dataset.ok && uni.ok ? 0 : 1;
}
