// Fetch rate of the buffered dataset (open, Next over every row, every field
// read as text) beside a bare fetch loop on the client library with the same
// query, and the memory the dataset takes: its record cache against the rows'
// data, and the peak resident memory of a process that keeps every row and of
// one that reads uni-directionally (which should not grow with the rows).
// Each run is a process of its own, so its peak resident memory is its own.
//
//   bench_fbclient_dataset [rows] [runs]      (defaults 1000000 and 3)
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

#include "ibcustomdataset.h"
#include "testsupport.h"

// The program plays two roles. Started normally, it creates a database, launches copies of itself
// with --child, collects one line of six numbers from each over a pipe, and prints rates, memory
// and ratios. As a child it runs one timed loop, on the bare client library or on the dataset,
// prints its line and exits. That line is a contract between the two run functions and the sscanf
// in Spawn, so both sides must change together. Peak memory is not in the line; the parent takes
// it from the kernel's accounting of the finished child.
extern char** environ;

namespace {

// RunBare sizes its descriptor area and buffers for exactly these four columns, so a change to the
// column list must be carried there.
const char* const Query = "select ID, NAME, AMOUNT, CREATED from T_BENCH";

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

std::string Sql(long rows) { return std::string(Query) + " rows " + std::to_string(rows); }

// --- the dataset ---------------------------------------------------------------

int RunDataSet(const std::string& dbName, long rows, bool uniDirectional) {
    TIBDatabase db;
    db.SetDatabaseName(dbName);
    db.Params().Add("user_name=" + testsupport::FbUser());
    db.Params().Add("password=" + testsupport::FbPassword());
    db.Params().Add("lc_ctype=WIN1252");
    db.SetLoginPrompt(false);
    db.Open();
    TIBTransaction tr;
    tr.SetDefaultDatabase(&db);
    tr.Params().SetText("read\nread_committed\nrec_version");
    tr.StartTransaction();
    TIBDataSet ds;
    ds.SetDatabase(&db);
    ds.SetTransaction(&tr);
    ds.SetUniDirectional(uniDirectional);
    ds.SetSelectSQLText(Sql(rows));
    ds.Prepare();
    // The statement is already prepared, so the clock covers opening, fetching and converting but
    // not connecting or preparing. RunBare starts its clock at the same point, which keeps the two
    // rates comparable.
    auto start = std::chrono::steady_clock::now();
    ds.Open();
    long n = 0;
    size_t bytes = 0;
    const int count = ds.FieldCount();
    std::vector<TField*> fields;
    // The field pointers are collected once, so the row loop pays for AsString and Next but not
    // for looking fields up.
    for (int i = 0; i < count; ++i) fields.push_back(ds.Fields()[i]);
    while (!ds.Eof()) {
        // Adding up the lengths gives every conversion a result that is used and printed.
        for (TField* f : fields) bytes += f->AsString().size();
        ++n;
        ds.Next();
    }
    double secs = Seconds(start);
    // The bytes the client library's row buffer holds for one row: the rows' data.
    long rowData = 0;
    {
        // The probe is prepared but never executed, since only its column descriptions are needed.
        // It works after the clock has stopped and without the row limit, which does not alter the
        // columns.
        TIBSQL probe;
        probe.SetDatabase(&db);
        probe.SetTransaction(&tr);
        probe.SetSQLText(Query);
        probe.Prepare();
        for (int i = 0; i < probe.FieldCount(); ++i) {
            XSQLVAR* v = probe.Fields(i).GetAsXSQLVAR();
            // The low bit of sqltype marks a nullable column and is masked off to compare the
            // type. A VARCHAR(40) in a one-byte character set counts 40 + 2 for its length prefix,
            // and 2 more for the null indicator if it is nullable: 42 or 44.
            rowData += v->sqllen + ((v->sqltype & ~1) == SQL_VARYING ? 2 : 0) + ((v->sqltype & 1) ? 2 : 0);
        }
    }
    // The cache figures are read while the dataset is still open, before Close below.
    std::printf("%ld %.6f %zu %lld %d %ld\n", n, secs, bytes, static_cast<long long>(ds.CacheSize()),
                ds.RecordBufferBytes(), rowData);
    ds.Close();
    tr.Commit();
    return 0;
}

// --- the bare loop on the client library ---------------------------------------

struct Bare {
    const TFbClientApi& api = FbApi();
    ISC_STATUS_ARRAY st{};
    // Ends the whole child with status 1 on a positive code, which Spawn then sees as a failed
    // run. The fetch code 100 is positive too, so it must be handled before calling this.
    void Check(ISC_STATUS rc) {
        if (rc > 0) {
            std::fprintf(stderr, "bare loop: %s\n", IBStatusText(st, 0).c_str());
            std::exit(1);
        }
    }
};

int RunBare(const std::string& dbName, long rows) {
    Bare b;
    const TFbClientApi& api = b.api;
    std::string dpb(1, isc_dpb_version1);
    // Each parameter is a code byte, one length byte and the value, so "abc" becomes the code, 3,
    // a, b, c. With a single length byte the values have to stay short.
    auto item = [&](char code, const std::string& v) {
        dpb += code;
        dpb += static_cast<char>(v.size());
        dpb += v;
    };
    item(isc_dpb_user_name, testsupport::FbUser());
    item(isc_dpb_password, testsupport::FbPassword());
    item(isc_dpb_lc_ctype, "WIN1252");
    isc_db_handle db = 0;
    b.Check(api.isc_attach_database(b.st, static_cast<short>(dbName.size()), dbName.c_str(), &db,
                                    static_cast<short>(dpb.size()), dpb.data()));
    char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version};
    isc_tr_handle tr = 0;
    // The block isc_start_multiple reads for each database: the handle's address, then the length
    // and address of the transaction options. The call passes a count of 1, so one block is
    // enough.
    struct {
        isc_db_handle* db;
        int len;
        char* tpb;
    } teb{&db, sizeof tpb, tpb};
    b.Check(api.isc_start_multiple(b.st, &tr, 1, &teb));
    isc_stmt_handle stmt = 0;
    b.Check(api.isc_dsql_alloc_statement2(b.st, &db, &stmt));
    // XSQLDA has a variable length, so it is laid over a byte block with room for four column
    // descriptors; sqln tells the library that capacity. The block must outlive every fetch.
    std::vector<char> area(XSQLDA_LENGTH(4), 0);
    auto* da = reinterpret_cast<XSQLDA*>(area.data());
    da->version = SQLDA_VERSION1;
    da->sqln = 4;
    std::string sql = Sql(rows);
    // The length 0 means that the SQL text is null-terminated, and 3 is the SQL dialect. Passing
    // da makes the prepare fill in the column descriptors that the buffers are sized from.
    b.Check(api.isc_dsql_prepare(b.st, &tr, &stmt, 0, sql.c_str(), 3, da));
    std::vector<std::vector<char>> buffers(4);
    std::vector<short> inds(4);
    for (int i = 0; i < 4; ++i) {
        XSQLVAR& v = da->sqlvar[i];
        int t = v.sqltype & ~1;
        // sqllen of a VARYING column counts only the characters, so its 2-byte length prefix is
        // added. The outer vector has its final size already, so the pointers stored in sqldata
        // stay valid.
        buffers[static_cast<size_t>(i)].assign(static_cast<size_t>(v.sqllen) + (t == SQL_VARYING ? 2 : 0), 0);
        v.sqldata = buffers[static_cast<size_t>(i)].data();
        v.sqlind = &inds[static_cast<size_t>(i)];
    }
    auto start = std::chrono::steady_clock::now();
    b.Check(api.isc_dsql_execute(b.st, &tr, &stmt, 1, nullptr));
    long n = 0;
    for (;;) {
        ISC_STATUS rc = api.isc_dsql_fetch(b.st, &stmt, 1, da);
        // 100 means no more rows. Testing it after Check would turn the normal end of the data
        // into an error exit.
        if (rc == 100) break;
        b.Check(rc);
        ++n;
    }
    double secs = Seconds(start);
    // The handles are released from the inside out: statement, transaction, then connection.
    b.Check(api.isc_dsql_free_statement(b.st, &stmt, DSQL_drop));
    b.Check(api.isc_commit_transaction(b.st, &tr));
    b.Check(api.isc_detach_database(b.st, &db));
    // The zeros stand in for the text and cache figures this loop does not have, because Spawn
    // accepts only a line with all six numbers.
    std::printf("%ld %.6f 0 0 0 0\n", n, secs);
    return 0;
}

// --- children --------------------------------------------------------------------

struct Result {
    long rows = 0;
    double seconds = 0;
    long long cacheBytes = 0;
    int recordBytes = 0;
    long rowData = 0;
    long maxRssKb = 0;
    bool ok = false;
};

// Runs one child to its end and returns its figures. Any failure, whether in the pipe, the start,
// the exit status or the output, leaves ok false rather than throwing. The child's stderr is not
// redirected, so its messages stay visible.
Result Spawn(const std::vector<std::string>& argv) {
    Result r;
    int out[2];
    if (pipe(out) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its copy of the write end, or the read loop below would never see
    // end of file.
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
    rusage ru{};
    // Waiting comes after the pipe is drained, so a child cannot block on a full pipe while the
    // parent waits for it. wait4 returns the usage of this one child, with ru_maxrss in KiB on
    // Linux.
    wait4(pid, &status, 0, &ru);
    r.maxRssKb = ru.ru_maxrss;
    size_t bytes = 0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(text.c_str(), "%ld %lf %zu %lld %d %ld", &r.rows, &r.seconds, &bytes, &r.cacheBytes,
                       &r.recordBytes, &r.rowData) == 6;
    return r;
}

// Takes the fastest successful run but the highest peak memory of all successful ones: 2.0 s with
// 50 MiB and 1.5 s with 48 MiB give 1.5 s with 50 MiB. With no successful run, ok stays false.
Result Best(const std::vector<Result>& runs) {
    Result best;
    for (const Result& r : runs) {
        if (!r.ok) continue;
        // Computed before best is overwritten, since the assignment would replace the peak
        // gathered so far.
        long rss = std::max(best.maxRssKb, r.maxRssKb);
        if (!best.ok || r.seconds < best.seconds) best = r;
        best.maxRssKb = rss;
    }
    return best;
}

void Report(const char* name, const Result& r, const Result* limit) {
    if (!r.ok) {
        std::printf("%-40s FAILED\n", name);
        return;
    }
    std::printf("%-40s %12.0f rows/s  %8.3f s  peak RSS %7.1f MiB", name, static_cast<double>(r.rows) / r.seconds,
                r.seconds, static_cast<double>(r.maxRssKb) / 1024.0);
    // The ratio of times equals the ratio of rates only because both runs read the same number of
    // rows: 1.2 s against 2.0 s is 60.0%.
    if (limit && limit->ok) std::printf("  %5.1f%% of the bare loop", 100.0 * limit->seconds / r.seconds);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) {
        std::string mode = argv[2], db = argv[3];
        long rows = std::atol(argv[4]);
        try {
            if (mode == "bare") return RunBare(db, rows);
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
    // The upper bound is the number of rows the benchmark table is created with.
    if (rows <= 0 || rows > 1000000 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [rows (at most 1000000)] [runs]\n", argv[0]);
        return 2;
    }
    std::printf("Creating the benchmark database (1,000,000 rows)...\n");
    std::fflush(stdout);
    std::string db = testsupport::CreateFixtureDatabase("fbclient_dataset_bench", {"fbclient_bench.sql"});
    std::string self = ExecutablePath();
    auto child = [&](const char* mode, long n) {
        std::vector<Result> rs;
        for (int i = 0; i < runs; ++i) rs.push_back(Spawn({self, "--child", mode, db, std::to_string(n)}));
        return Best(rs);
    };
    Result bare = child("bare", rows);
    Result dataset = child("dataset", rows);
    // The lower bound of 1 keeps small requests valid: 5 / 10 would ask for no rows.
    Result datasetTenth = child("dataset", std::max(1L, rows / 10));
    Result uni = child("unidirectional", rows);
    Result uniTenth = child("unidirectional", std::max(1L, rows / 10));

    std::printf("\nFetching %ld rows (integer, VARCHAR(40), NUMERIC(15,2), TIMESTAMP), best of %d runs:\n", rows,
                runs);
    Report("bare fetch loop (the reference)", bare, nullptr);
    Report("TIBDataSet, open + Next + fields as text", dataset, &bare);
    Report("TIBDataSet uni-directional, same", uni, &bare);
    if (dataset.ok) {
        // With 62 bytes of row data and 1,000,000 rows this is 62,000,000, so a cache of
        // 93,000,000 bytes would print as 1.50.
        double dataBytes = static_cast<double>(dataset.rowData) * static_cast<double>(dataset.rows);
        std::printf("record cache: %lld bytes for %ld rows (%d bytes a record, %ld bytes of row data): %.2f x the "
                    "rows' data (goal: at most 2)\n",
                    dataset.cacheBytes, dataset.rows, dataset.recordBytes, dataset.rowData,
                    static_cast<double>(dataset.cacheBytes) / dataBytes);
        std::printf("peak RSS keeping every row: %.1f MiB with %ld rows, %.1f MiB with %ld rows\n",
                    static_cast<double>(datasetTenth.maxRssKb) / 1024.0, std::max(1L, rows / 10),
                    static_cast<double>(dataset.maxRssKb) / 1024.0, rows);
    }
    if (uni.ok && uniTenth.ok)
        std::printf("peak RSS uni-directional: %.1f MiB with %ld rows, %.1f MiB with %ld rows (cache %lld bytes)\n",
                    static_cast<double>(uniTenth.maxRssKb) / 1024.0, std::max(1L, rows / 10),
                    static_cast<double>(uni.maxRssKb) / 1024.0, rows, uni.cacheBytes);
    if (bare.ok && dataset.ok)
        std::printf("TIBDataSet / bare loop: %.3f (goal: at least 0.600)\n", bare.seconds / dataset.seconds);
    testsupport::DropDatabase(db);
    // The exit status tells whether the full-size runs worked; missing a printed goal does not
    // change it, nor does a failed run on a tenth of the rows.
    return bare.ok && dataset.ok && uni.ok ? 0 : 1;
}
