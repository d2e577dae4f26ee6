// Recipient rows at scale: the batch thread over one task whose list has N
// recipient rows, each its own address, one delimited-text document per row
// (the row's five orders) and folder delivery, beside a bare loop over the
// client library that does the same database work per row (the list line's
// update in a transaction of its own, the row's select, the task
// connection's commit, the event procedure with its commit, the update's
// commit) and writes the same files, statements prepared once. Both run at
// 1,000 and 10,000 rows, interleaved, in rounds.
//
// Printed: rows/s of each, the ratio (goal at least 0.5), the program's cost
// per row at 10,000 rows against 1,000 (goal at most 1.2), client calls per
// row and round trips to the server per row (goal at most 12), the machine's
// load during each run and the spread of the runs.
//
//   bench_batch_rows [rounds] [small rows] [large rows]     (defaults 3, 1000, 10000)
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/unitorvelservicesapp.h"
#include "batch/orvdelivery.h"
#include "batch/unitdbexeclotethread.h"
#include "bench/benchdb.h"
#include "bench/fbcallcount.h"
#include "fbclient/ibsql.h"
#include "foundation/codepage.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "tests/support/testsupport.h"

// ---------------------------------------------------------------------------
// Round trips: the client library's socket calls pass through here (the
// program exports these symbols), and every receive that follows a send is
// one round trip.
// ---------------------------------------------------------------------------

namespace {
// Runs up for the life of the process and is not reset between runs, so TMeasure takes the
// difference of two readings.
std::atomic<uint64_t> g_roundTrips{0};
// Raised by send and lowered by the first recv after it, so send, recv, recv counts one trip, and
// so does send, send, recv.
std::atomic<bool> g_sentSinceReceive{false};

// RTLD_NEXT looks up the next definition after this program's own. Looking the name up in the
// default order would find the wrapper again and recurse without end.
template <class F>
F RealSocketCall(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The exchange tests and lowers the flag in one step, so two threads receiving at once cannot both
// count the same send. The counter orders no other data, hence the relaxed add.
void NoteReceive() {
    if (g_sentSinceReceive.exchange(false)) g_roundTrips.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
    static auto real = RealSocketCall<ssize_t (*)(int, const void*, size_t, int)>("send");
    // Raised before the real call, so the flag is already up when a reply can arrive on another
    // thread.
    g_sentSinceReceive = true;
    return real(fd, buf, n, flags);
}

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
    static auto real = RealSocketCall<ssize_t (*)(int, void*, size_t, int)>("recv");
    // Counted before the real call, which may block. A reply read in several pieces counts at its
    // first piece, because that lowers the flag.
    NoteReceive();
    return real(fd, buf, n, flags);
}

namespace {

// The dictionary's label of BENCH_PEDIDO.DESCRIPCION.
const char* const DescriptionLabel = "Descripci\xC3\xB3n";

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// User plus system time of the whole process, so the batch thread and the client library's work
// are in it, while a separate server process is not.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// getloadavg returns how many samples it filled in; anything but 1 gives a load of 0 instead of a
// stale value.
double LoadAverage() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : 0;
}

// These codes tie the data to the runs: for 1000 rows, CreateBenchData stores list L1000 and batch
// BR1000, and RunProgram asks for that batch by the same function.
std::string ListCode(int rows) { return "L" + std::to_string(rows); }
std::string BatchCode(int rows) { return "BR" + std::to_string(rows); }

// Stored as the document's command for the program and prepared directly by RunBare. RunBare reads
// the columns by position, so their order here must match its Fields(0) to Fields(3).
const char* const OrdersSelect =
    "select NRO, FECHA, IMPORTE, DESCRIPCION from BENCH_PEDIDO where CLIENTE = :CLIENTE order by NRO";
const char* const ListUpdate =
    "update BENCH_CLIENTE set ENVIOS = ENVIOS + 1, ID_RESULTADO = :idResultado where ID = :CLIENTE";

// IDs run from 1 without gaps, so the condition yields exactly the requested number of rows from
// one shared table. The order makes client 1 the first group, which FirstDocument depends on to
// compare like with like.
std::string ListSelect(int rows) {
    return "select ID as CLIENTE, EMAIL, NOMBRE from BENCH_CLIENTE where ID <= " + std::to_string(rows) +
           " order by ID";
}

// Doubles each inner quote, so a text that itself holds SQL literals can be stored as one: it's
// becomes 'it''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// The clients with five orders each, and one batch per list size.
void CreateBenchData(const std::string& db, int maxRows, const std::vector<int>& sizes) {
    // The terminator is switched to ^ around the block because the block's own statements end in
    // semicolons. The formulas give predictable contents: order 1 of client 1 has the date
    // 2024-03-02 and the amount 1 * 10 + 1 + 0.25 = 11.25.
    testsupport::RunIsql(
        db, "create table BENCH_CLIENTE (ID integer not null primary key, EMAIL varchar(100), NOMBRE varchar(60), "
            "ENVIOS integer default 0, ID_RESULTADO bigint); "
            "create table BENCH_PEDIDO (CLIENTE integer not null, NRO integer not null, FECHA date, IMPORTE "
            "numeric(15,2), DESCRIPCION varchar(60), primary key (CLIENTE, NRO)); commit;\n"
            "set term ^ ;\nexecute block as declare c integer = 1; declare n integer; begin while (c <= " +
                std::to_string(maxRows) +
                ") do begin insert into BENCH_CLIENTE (ID, EMAIL, NOMBRE) values (:c, 'cliente' || :c || "
                "'@example.com', 'Cliente ' || :c); n = 1; while (n <= 5) do begin insert into BENCH_PEDIDO "
                "values (:c, :n, dateadd(:n day to date '2024-03-01'), :c * 10 + :n + 0.25, 'Pedido ' || :n || "
                "' del cliente ' || :c); n = n + 1; end c = c + 1; end end^\nset term ; ^\ncommit;");
    // This format row sets the layout that RunBare writes by hand: quote as text delimiter,
    // semicolon between fields, decimal comma, dd/mm/yyyy dates and a title line. The dictionary
    // rows carry the column titles RunBare spells out, so a change here needs the same change
    // there.
    std::string script =
        "insert into Z_FORMATO_EXPORT (CODIGO, ES_EXCEL, ES_TEXTO, TEXTO_DELIMITADOR, TEXTO_SEPARADOR_CAMPOS, "
        "TEXTO_SEPARADOR_DECIMALES, TEXTO_FORMATO_FECHA, TEXTO_FORMATO_HORA, LINEA_DE_TITULO, LINEA_DE_PIE, "
        "NOM_FICHERO_ANEXO_FECHA, COMPROBAR_TAMANO, NOM_FICHERO_EXTENSION) values ('TXT', 'N', 'S', '\"', ';', ',', "
        "'dd/mm/yyyy', null, 'S', 'N', 'yyyymmdd', 'N', '.txt');"
        "insert into Z_DIC_CAMPOS values ('BENCH_PEDIDO', 'NRO', 'Pedido');"
        "insert into Z_DIC_CAMPOS values ('BENCH_PEDIDO', 'FECHA', 'Fecha');"
        "insert into Z_DIC_CAMPOS values ('BENCH_PEDIDO', 'IMPORTE', 'Importe');"
        "insert into Z_DIC_CAMPOS values ('BENCH_PEDIDO', 'DESCRIPCION', _UTF8 'Descripción');";
    for (int rows : sizes) {
        // Already quoted here, since both codes are repeated as literals in the inserts below: the
        // batch code links the task, its recipient, its parameter and its document, and the list
        // code links the task to its list.
        const std::string l = Quote(ListCode(rows)), b = Quote(BatchCode(rows));
        script += "insert into QV_LISTA_DEST (CODIGO, NOMBRE, ESTATICA, SELECT_SQL, UPDATE_SQL) values (" + l +
                  ", 'Clientes', 'N', " + Quote(ListSelect(rows)) + ", " + Quote(ListUpdate) + ");" +
                  "insert into QV_LOTE (CODIGO) values (" + b + ");" +
                  "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, EMAIL_ASUNTO, EMAIL_CUERPO, "
                  "EMAIL_DE) values (" +
                  b + ", 1, 'Pedidos', " + l +
                  ", 'Sus pedidos, {NOMBRE}', 'Le enviamos sus pedidos del mes.', 'ventas@example.com');" +
                  "insert into QV_TAREA_DEST values (" + b + ", 1, 1, 'TO', null, 'EMAIL');" +
                  "insert into QV_TAREA_PARAM values (" + b + ", 1, 'NOMBRE', null, 'NOMBRE');" +
                  "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, COD_FORMATO_EXPORT, "
                  "NOMBRE_FICHERO) values (" +
                  b + ", 1, 1, 'Pedidos', " + Quote(OrdersSelect) + ", 'TXT', 'pedidos_{CLIENTE}');" +
                  "insert into QV_DOC_PARAM values (" + b + ", 1, 1, 'CLIENTE', null, 'CLIENTE');";
    }
    testsupport::RunIsql(db, script + "commit;");
}

// Filled in part by the run and in part by TMeasure. The per-row figures divide by Rows and
// Seconds, so they mean something only after Stop and with Rows above zero, which main ensures by
// rejecting sizes below 1.
struct TRun {
    double Seconds = 0;
    double Cpu = 0;
    double Load = 0;
    int Rows = 0;
    fbcount::Snapshot Before, After;
    uint64_t RoundTrips = 0;
    // Starts false, so a run has to prove itself complete before Best, Spread or the per-round
    // ratios take it into account.
    bool Ok = false;
    std::string Note;
    double PerRowMs() const { return Seconds * 1000.0 / Rows; }
    double RowsPerSecond() const { return Rows / Seconds; }
};

// What a run costs: wall time, this process's CPU time, client calls and
// round trips between Start and Stop.
class TMeasure {
public:
    // Members are initialised in their declared order, so the clock starts after the round-trip
    // and CPU readings. The call snapshot comes last, just before the measured work.
    explicit TMeasure(TRun& r) : r_(r), trips_(g_roundTrips.load()), cpu_(CpuSeconds()) {
        r_.Before = fbcount::Take();
    }
    // Must be called explicitly, as no destructor does it. The wall clock is read first so that
    // the other readings add nothing to the time.
    void Stop() {
        r_.Seconds = Seconds(start_);
        r_.Cpu = CpuSeconds() - cpu_;
        r_.RoundTrips = g_roundTrips.load() - trips_;
        r_.After = fbcount::Take();
        r_.Load = LoadAverage();
    }

private:
    // A reference to the caller's TRun, which must outlive the measure; both runs declare it
    // first.
    TRun& r_;
    uint64_t trips_;
    double cpu_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Counts directories directly under dir and ignores plain files there, since each delivered row
// has a directory of its own.
size_t CountEntries(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_directory() ? 1 : 0;
    return n;
}

// The document of the first group a run wrote, to compare the two contenders.
std::string FirstDocument(const std::string& dir) {
    // Throws if the first group's directory does not exist, so callers ask for it only after a run
    // has been found complete.
    for (const auto& e : std::filesystem::directory_iterator(dir + "/0001")) {
        // The envelope file is left out, so only the attached document is compared.
        if (e.path().filename() == "envio.txt") continue;
        std::ifstream in(e.path(), std::ios::binary);
        // The file name goes in front of the contents, so a difference in naming shows up as well
        // as one in the bytes.
        return e.path().filename().string() + ":" +
               std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return std::string();
}

// ---------------------------------------------------------------------------
// The program: the batch thread, traced at -v's level, folder delivery.
// ---------------------------------------------------------------------------

TRun RunProgram(const std::string& db, int rows, std::string* firstDoc) {
    testsupport::TempDir out("orvbenchrows");
    TOrvelServicesParams params;
    params.SetExecutablePath("/tmp/" + testsupport::RunName("orvbenchrows"));
    std::string error;
    params.ParseCommandLine({params.ExecutablePath(), "-d", db, "-e", BatchCode(rows) + "|20240301", "-u",
                             testsupport::FbUser(), "-p", testsupport::FbPassword(), "-v"},
                            error);
    // Tracing starts before the clock and goes to the run's own directory. It is turned off again
    // after Stop, so the bare runs that follow do not pay for it.
    SetTraceParams(tlInfo, out.File("trace.log"), ".old%", 5, false, true);
    TRun r;
    r.Rows = rows;
    TMeasure measure(r);
    {
        // The inner braces destroy the thread object before Stop, so its setup and its teardown
        // both fall inside the measured time.
        TDBExecLoteThread thread(params, std::make_unique<TOrvFolderDelivery>(out.File("envios")));
        thread.Start();
        thread.WaitFor();
        // Read after WaitFor, when the thread has ended and its outcome can no longer change.
        r.Ok = !thread.RunFailed();
        if (!r.Ok) r.Note = thread.RunFailureText();
    }
    measure.Stop();
    SetTraceParams(tlNone, "", ".old%", 5, false, true);
    if (r.Ok) {
        // A run without a reported failure must still have written one group per row, otherwise
        // its rate would cover less work. The exists test is needed because iterating a missing
        // directory throws.
        const size_t groups = std::filesystem::exists(out.File("envios")) ? CountEntries(out.File("envios")) : 0;
        if (groups != static_cast<size_t>(rows)) {
            r.Ok = false;
            r.Note = std::to_string(groups) + " groups written";
        } else if (firstDoc != nullptr) {
            *firstDoc = FirstDocument(out.File("envios"));
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// The reference: the same database work per row over the client library,
// statements prepared once, and the same files.
// ---------------------------------------------------------------------------

void WriteWhole(const std::string& path, const std::string& bytes) {
    // Binary mode writes the bytes as given, so the line ends and the code page chosen by the
    // caller stay untouched.
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw Exception("cannot write " + path);
}

// Pads to at least four digits and lets longer numbers through: 7 gives 0007 and 10000 stays
// 10000.
std::string Four(int n) {
    std::string s = std::to_string(n);
    return s.size() < 4 ? std::string(4 - s.size(), '0') + s : s;
}

// Connecting and preparing happen inside the measured time, so their fixed cost is spread over the
// rows and weighs more in the small run.
TRun RunBare(const std::string& db, int rows, std::string* firstDoc) {
    testsupport::TempDir out("orvbenchrows");
    const std::string root = out.File("envios");
    TRun r;
    r.Rows = rows;
    TMeasure measure(r);
    try {
        // The run connection: the update's own transaction and the events'.
        TIBDatabase run, task;
        OpenBenchDatabase(run, db);
        OpenBenchDatabase(task, db);
        // With nowait a lock conflict raises an error at once instead of hanging the run. Snapshot
        // transactions see the data as of their start, while read_committed with rec_version reads
        // the latest committed version of a row.
        auto transaction = [](TIBDatabase& d, bool write, bool snapshot) {
            auto t = std::make_unique<TIBTransaction>();
            t->SetDefaultDatabase(&d);
            if (!write) t->Params().Add("read");
            t->Params().Add("nowait");
            if (snapshot) {
                t->Params().Add("concurrency");
            } else {
                t->Params().Add("rec_version");
                t->Params().Add("read_committed");
            }
            return t;
        };
        auto trUpdate = transaction(run, true, false);
        auto trEvents = transaction(run, true, true);
        // The list is read in a transaction of its own, which stays open for the whole loop, so
        // the commits made per row elsewhere do not close its cursor.
        auto trTaskRO = transaction(task, false, true);
        auto trTaskRW = transaction(task, true, true);
        auto statement = [](TIBDatabase& d, TIBTransaction& t, const std::string& text) {
            auto s = std::make_unique<TIBSQL>();
            s->SetDatabase(&d);
            s->SetTransaction(&t);
            s->SetSQLText(text);
            return s;
        };
        // Preparing a statement needs an active transaction, so all four are started first.
        trUpdate->StartTransaction();
        trEvents->StartTransaction();
        trTaskRO->StartTransaction();
        trTaskRW->StartTransaction();
        auto list = statement(task, *trTaskRO, ListSelect(rows));
        auto update = statement(run, *trUpdate, ListUpdate);
        auto orders = statement(task, *trTaskRW, OrdersSelect);
        auto event = statement(run, *trEvents,
                               "execute procedure Z_LOG_MSG :NIVEL, :TIPO_OBJETO, :CLAVE, :NOMBRE, :EXTRA, :MENSAJE, "
                               ":DETALLE, :FLAG");
        update->Prepare();
        orders->Prepare();
        event->Prepare();
        // These two were started just for the preparation. The prepared statements outlive the
        // commit, and the loop then starts each transaction anew for every row.
        trEvents->Commit();
        trUpdate->Commit();
        // Formatted once before the loop, so all the files of a run carry the same date.
        const std::string suffix = "_" + FormatDateTime("yyyymmdd", Now());
        ForceDirectories(root);
        int group = 0;
        list->ExecQuery();
        while (!list->Eof()) {
            const int cliente = list->FieldByName("CLIENTE").GetAsLong();
            const std::string email = list->FieldByName("EMAIL").GetAsString();
            const std::string nombre = list->FieldByName("NOMBRE").GetAsString();
            // The update runs first but stays uncommitted until both files are written, so a
            // failure in the select or in the writing keeps the commit from being reached.
            trUpdate->StartTransaction();
            update->ParamByName("idResultado").SetAsInt64(1);
            update->ParamByName("CLIENTE").SetAsLong(cliente);
            update->ExecQuery();

            std::string doc = std::string("\"Pedido\";\"Fecha\";\"Importe\";\"") + DescriptionLabel + "\"\r\n";
            orders->ParamByName("CLIENTE").SetAsLong(cliente);
            orders->ExecQuery();
            while (!orders->Eof()) {
                // Numbers go bare and with a decimal comma, dates and texts in quotes. Order 1 of
                // client 1 gives 1;"02/03/2024";11,25;"Pedido 1 del cliente 1".
                doc += orders->Fields(0).GetAsString() + ";\"" +
                       FormatDateTime("dd/mm/yyyy", orders->Fields(1).GetAsDateTime()) + "\";" +
                       StringReplace(FloatToStr(orders->Fields(2).GetAsDouble()), ".", ",", rfReplaceAll) + ";\"" +
                       orders->Fields(3).GetAsString() + "\"\r\n";
                orders->Next();
            }
            // Ends the cursor so that the same prepared statement can be executed again for the
            // next client.
            orders->Close();
            // Commits but keeps the transaction context, so the next row's select needs no new
            // start. This is the one commit per row on the task connection.
            trTaskRW->CommitRetaining();

            // Incremented before use, so the first row gets 0001, the directory FirstDocument
            // opens. mkdir also fails on an existing directory, so no group can overwrite another.
            const std::string dir = root + "/" + Four(++group);
            if (::mkdir(dir.c_str(), 0700) != 0) throw Exception("mkdir " + dir);
            const std::string name = "pedidos_" + std::to_string(cliente) + suffix + ".txt";
            // The text is built in UTF-8 and converted as a whole at the end: the accented o of
            // the title goes from the two bytes C3 B3 to the single byte F3.
            WriteWhole(dir + "/" + name, Utf8ToCodePage(doc, 1252));
            const std::string subject = "Sus pedidos, " + nombre;
            WriteWhole(dir + "/envio.txt", "Tipo: email\nLote: " + BatchCode(rows) +
                                               "\nTarea: 1\nServidor: SMTP_EMPRESA\nDe: ventas@example.com\n"
                                               "Contestar-a: \nTo: " +
                                               email + "\nCc: \nBcc: \nAsunto: " + subject +
                                               "\nPrefijo: \nCuerpo: Le enviamos sus pedidos del mes.\nFirma: \n"
                                               "Adjunto 1: " +
                                               name + " -> " + name + "\n");
            trUpdate->Commit();

            // The event has its own transaction, begun after the update's commit, so an event is
            // logged only for a row whose update has gone through.
            trEvents->StartTransaction();
            event->ParamByName("NIVEL").SetAsString("Info");
            event->ParamByName("TIPO_OBJETO").SetAsString("QV_LOTE");
            event->ParamByName("CLAVE").SetAsString(BatchCode(rows));
            event->ParamByName("NOMBRE").SetAsString("Pedidos");
            event->ParamByName("EXTRA").Clear();
            event->ParamByName("MENSAJE").SetAsString("Enviado");
            event->ParamByName("DETALLE").SetAsString("Asunto: " + subject + "\r\nDe: ventas@example.com\r\nTo: " +
                                                      email + "\r\nAdjunto 1: " + name);
            event->ParamByName("FLAG").SetAsString("N");
            event->ExecQuery();
            trEvents->Commit();
            list->Next();
        }
        list->Close();
        trTaskRW->Commit();
        trTaskRO->Commit();
        // Reaching the end of the list is not enough: a list shorter than asked for also makes the
        // run fail, with the count as its note.
        r.Ok = group == rows;
        if (!r.Ok) r.Note = std::to_string(group) + " rows";
    } catch (const std::exception& e) {
        // The error is kept in the run instead of passed on, so the remaining rounds still take
        // place and Stop below is still reached.
        r.Ok = false;
        r.Note = ExceptionMessage(e);
    }
    measure.Stop();
    // Read after Stop, so the reading is not timed, and before the run's directory object goes out
    // of scope.
    if (r.Ok && firstDoc != nullptr) *firstDoc = FirstDocument(root);
    return r;
}

// ---------------------------------------------------------------------------
// Report
// ---------------------------------------------------------------------------

void PrintRun(const char* who, int round, const TRun& r) {
    // A failed run has no meaningful rate, so its note is printed in place of the figures.
    if (!r.Ok) {
        std::printf("  round %d %-9s %6d rows: FAILED %s\n", round, who, r.Rows, r.Note.c_str());
        return;
    }
    // Sums both kinds of commit, as a row's work uses both, and turns nanoseconds into seconds.
    const double commits =
        static_cast<double>(r.After.ns[fbcount::kCommit] - r.Before.ns[fbcount::kCommit] +
                            r.After.ns[fbcount::kCommitRetaining] - r.Before.ns[fbcount::kCommitRetaining]) /
        1e9;
    std::printf(
        "  round %d %-9s %6d rows: %7.2f s  %7.0f rows/s  %6.2f ms/row  in commits %6.2f s  cpu %6.2f s  load %5.1f\n",
        round, who, r.Rows, r.Seconds, r.RowsPerSecond(), r.PerRowMs(), commits, r.Cpu, r.Load);
    std::fflush(stdout);
}

// The fastest successful run, or null if none succeeded; on a tie the earlier one stays. The
// pointer leads into the vector, so nothing may be added to it afterwards.
const TRun* Best(const std::vector<TRun>& runs) {
    const TRun* best = nullptr;
    for (const auto& r : runs)
        if (r.Ok && (best == nullptr || r.Seconds < best->Seconds)) best = &r;
    return best;
}

// The percentage is the slowest over the fastest, less one: 2.00 and 2.50 ms/row give 25%. With no
// successful run everything stays 0, and the test on lo avoids dividing by it.
std::string Spread(const std::vector<TRun>& runs) {
    double lo = 0, hi = 0, loadLo = 0, loadHi = 0;
    bool any = false;
    for (const auto& r : runs) {
        if (!r.Ok) continue;
        // The first successful run sets both ends. Starting from the initial 0 would leave the
        // minimum stuck there.
        lo = any ? std::min(lo, r.PerRowMs()) : r.PerRowMs();
        hi = any ? std::max(hi, r.PerRowMs()) : r.PerRowMs();
        loadLo = any ? std::min(loadLo, r.Load) : r.Load;
        loadHi = any ? std::max(loadHi, r.Load) : r.Load;
        any = true;
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.2f-%.2f ms/row (spread %.0f%%), load %.1f-%.1f", lo, hi,
                  lo > 0 ? (hi / lo - 1) * 100 : 0.0, loadLo, loadHi);
    return buf;
}

// Adds up the increase of every counted kind of client call, from the snapshot at the start of the
// run to the one at its end.
uint64_t Calls(const TRun& r) {
    uint64_t n = 0;
    for (size_t i = 0; i < fbcount::kCount; ++i) n += r.After.v[i] - r.Before.v[i];
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 through atoi and so ends in the usage message. Equal
    // small and large sizes are accepted.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int small = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int large = argc > 3 ? std::atoi(argv[3]) : 10000;
    if (rounds <= 0 || small <= 0 || large < small) {
        std::fprintf(stderr, "usage: bench_batch_rows [rounds] [small rows] [large rows]\n");
        return 2;
    }
    std::printf("Creating the benchmark database (%d clients, 5 orders each)...\n", large);
    std::fflush(stdout);
    const std::string db = testsupport::CreateFixtureDatabase(
        "batch_rows_bench", {"dbservices_base.sql", "app_scheduler.sql", "batch_run.sql", "batch_errormail.sql"});
    // Clients are created for the large size, and the small list takes the first of them. Equal
    // sizes are passed once, since a second entry would insert the same list and batch codes
    // again.
    CreateBenchData(db, large, small == large ? std::vector<int>{small} : std::vector<int>{small, large});
    // Placed before the first run, because TMeasure takes its call snapshots in every run.
    fbcount::Install();

    std::string docProgram, docBare;
    // Its result is dropped, so the first program run does not pay alone for loading pages that
    // later runs find in memory.
    RunBare(db, small, nullptr);  // warm-up of the server's cache
    std::vector<TRun> progSmall, progLarge, bareSmall, bareLarge;
    std::printf("Runs (load: the 1-minute load average at the end of the run; %ld cores):\n", sysconf(_SC_NPROCESSORS_ONLN));
    // Program and bare alternate at each size, so a slow change in the machine's load falls on
    // both. Only the first small run of each hands back its document.
    for (int i = 1; i <= rounds; ++i) {
        progSmall.push_back(RunProgram(db, small, i == 1 ? &docProgram : nullptr));
        PrintRun("program", i, progSmall.back());
        bareSmall.push_back(RunBare(db, small, i == 1 ? &docBare : nullptr));
        PrintRun("bare", i, bareSmall.back());
        progLarge.push_back(RunProgram(db, large, nullptr));
        PrintRun("program", i, progLarge.back());
        bareLarge.push_back(RunBare(db, large, nullptr));
        PrintRun("bare", i, bareLarge.back());
    }
    // Taken after the last push_back, since a growing vector would move its runs and leave these
    // pointers dangling.
    const TRun *ps = Best(progSmall), *pl = Best(progLarge), *bs = Best(bareSmall), *bl = Best(bareLarge);
    if (ps == nullptr || pl == nullptr || bs == nullptr || bl == nullptr) {
        std::printf("a contender failed in every round\n");
        return 1;
    }
    // Only reported; the measurements still count. A contender that failed in round 1 leaves its
    // text empty, which shows up here as a difference too.
    if (docProgram != docBare)
        std::printf("NOTE: the first documents differ:\n--- program\n%s\n--- bare\n%s\n", docProgram.c_str(),
                    docBare.c_str());
    std::printf("\nBest of %d rounds:\n", rounds);
    for (auto [p, b, pr, br] : {std::tuple{ps, bs, &progSmall, &bareSmall}, std::tuple{pl, bl, &progLarge, &bareLarge}}) {
        std::printf("%6d rows: program %7.0f rows/s (%s)\n", p->Rows, p->RowsPerSecond(), Spread(*pr).c_str());
        std::printf("%6d rows: bare    %7.0f rows/s (%s)\n", b->Rows, b->RowsPerSecond(), Spread(*br).c_str());
        // A ratio of rates: 400 rows/s against 800 gives 0.500, meaning the program takes twice as
        // long as the bare loop.
        std::printf("%6d rows: ratio program/bare %.3f (goal: at least 0.500)\n", p->Rows,
                    p->RowsPerSecond() / b->RowsPerSecond());
    }
    // Each round's own pair, run back to back, as a check on the best-of figures under a changing load.
    for (auto [rows, prog, bare] : {std::tuple{small, &progSmall, &bareSmall}, std::tuple{large, &progLarge, &bareLarge}}) {
        std::printf("%6d rows: ratio per round:", rows);
        // Both runs of a round have the same number of rows, so bare seconds over program seconds
        // equals the ratio of their rates. A round where either failed is left out, so the
        // figures' positions need not match round numbers.
        for (size_t i = 0; i < prog->size(); ++i)
            if ((*prog)[i].Ok && (*bare)[i].Ok) std::printf(" %.3f", (*bare)[i].Seconds / (*prog)[i].Seconds);
        std::printf("\n");
    }
    // Above 1 means a row gets dearer as the list grows: 5 ms at the small size and 6 ms at the
    // large one give 1.200.
    std::printf("program per-row cost at %d rows against %d rows: %.3f (goal: at most 1.200)\n", large, small,
                pl->PerRowMs() / ps->PerRowMs());
    std::printf("bare per-row cost at %d rows against %d rows: %.3f\n", large, small, bl->PerRowMs() / bs->PerRowMs());
    // The process's own CPU time changes less with the machine's load than the wall time does.
    std::printf("program CPU per row (best runs): %.2f ms at %d rows, %.2f ms at %d rows\n", ps->Cpu * 1000 / ps->Rows,
                small, pl->Cpu * 1000 / pl->Rows, large);
    // Shown for the large size, where the calls made once per run, such as connecting and
    // preparing, are spread over the most rows.
    for (auto [who, r] : {std::pair{"program", pl}, std::pair{"bare", bl}}) {
        std::printf("%-7s client calls per row %.2f: %s\n", who, static_cast<double>(Calls(*r)) / r->Rows,
                    fbcount::PerItem(r->Before, r->After, r->Rows).c_str());
        // The whole run's trips are divided by its rows, so the start-up trips are included. The
        // goal is printed for the program alone.
        std::printf("%-7s round trips per row %.2f%s; time in the client library %s\n", who,
                    static_cast<double>(r->RoundTrips) / r->Rows,
                    std::string(who) == "program" ? " (goal: at most 12)" : "",
                    fbcount::TimeIn(r->Before, r->After).c_str());
    }
    // The goals do not affect the exit code: 0 means each contender had at least one successful
    // run at both sizes.
    return 0;
}
