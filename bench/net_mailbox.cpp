// Mailbox import benchmark against dovecot of scripts/netpeers.sh: 1,000
// generated messages read from one IMAP INBOX into the mail tables, against
// curl fetching the same messages by UID on one connection
// (curl -s 'imap://.../INBOX/;UID=[1-1000]'), interleaved in one run. A second
// reference is a bare libfbclient loop writing the rows the import stored
// (one statement per row, blobs in the message, a commit every 50 messages):
// what the database costs without the mailbox, the look-ups and the layer.
// Each round also times the next run over the same mailbox (nothing new).
//   bench_net_mailbox [messages] [rounds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/fbcallcount.h"
#include "fbclient/ibapi.h"
#include "foundation/codepage.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/orvmailimport.h"
#include "tests/net/mailboxtestutil.h"

namespace {

double Seconds(uint64_t t0) { return static_cast<double>(GetTickCount64() - t0) / 1000.0; }

// This process's processor time so far (user and system), in seconds.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// One row's values in the connection's code page; a null is std::nullopt.
using TRowValues = std::vector<std::optional<std::string>>;

struct TStoredMessage {
    TRowValues Cab;                 // COD_SERVIDOR .. CAB_HTTP
    std::vector<TRowValues> Dest;   // DESTINATARIO, TIPO_DESTINATARIO
    std::vector<TRowValues> Parts;  // TIPO_PRIMARIO .. CONTENIDO_BIN
};

// The rows the import stored for one server code, in ID order.
std::vector<TStoredMessage> StoredRows(mailboxtest::RawConnection& c, const std::string& code) {
    auto q = [&](const std::string& sql) { return mailboxtest::Query(c, sql); };
    auto cp = [](const std::string& v) -> std::optional<std::string> {
        if (v == "<null>") return std::nullopt;
        return Utf8ToCodePage(v, 1252);
    };
    std::vector<TStoredMessage> out;
    std::map<std::string, size_t> byId;
    for (auto& r : q("select ID, COD_SERVIDOR, UID, cast(FECHA as varchar(24)), REMITENTE, CONTESTAR_A, ASUNTO, "
                     "MENSAJE, ID_MENSAJE, CAB_HTTP from EMAIL_CAB where COD_SERVIDOR = " +
                     mailboxtest::Quote(code) + " order by ID")) {
        TStoredMessage m;
        for (size_t i = 1; i < r.size(); ++i) m.Cab.push_back(cp(r[i]));
        byId[r[0]] = out.size();
        out.push_back(std::move(m));
    }
    for (auto& r : q("select d.ID_EMAIL, d.DESTINATARIO, d.TIPO_DESTINATARIO from EMAIL_DEST d join EMAIL_CAB c on "
                     "c.ID = d.ID_EMAIL where c.COD_SERVIDOR = " +
                     mailboxtest::Quote(code) + " order by d.ID_EMAIL, d.NRO_LINEA"))
        out[byId[r[0]]].Dest.push_back({cp(r[1]), cp(r[2])});
    for (auto& r : q("select p.ID_EMAIL, p.TIPO_PRIMARIO, p.TIPO_SECUNDARIO, p.CODIFICACION, p.CHARSET, "
                     "p.DESCRIPCION, p.DISPOSICION, p.ID_CONTENIDO, p.BOUNDARY, p.NOMBRE_FICHERO, "
                     "p.CONTENIDO_TEXTO, p.CONTENIDO_BIN from EMAIL_PARTES_MIME p join EMAIL_CAB c on c.ID = "
                     "p.ID_EMAIL where c.COD_SERVIDOR = " +
                     mailboxtest::Quote(code) + " order by p.ID_EMAIL, p.NRO_LINEA")) {
        TRowValues v;
        for (size_t i = 1; i < r.size() - 1; ++i) v.push_back(cp(r[i]));
        // Binary contents come as their bytes.
        v.push_back(r.back() == "<null>" ? std::nullopt : std::optional<std::string>(r.back()));
        out[byId[r[0]]].Parts.push_back(std::move(v));
    }
    return out;
}

void Check(const ISC_STATUS* sv, const char* what) {
    if (sv[0] == 1 && sv[1] != 0) {
        std::fprintf(stderr, "%s: %s\n", what, IBStatusText(sv, 0).c_str());
        std::exit(1);
    }
}

// A prepared statement of the bare loop: every parameter goes as text of the
// character set NONE (blob parameters too: the server writes the blob).
class TBareStatement {
public:
    TBareStatement(isc_db_handle* db, isc_tr_handle* tr, const std::string& sql, bool outputs)
        : tr_(tr), outputs_(outputs) {
        const TFbClientApi& api = FbApi();
        ISC_STATUS_ARRAY sv{};
        api.isc_dsql_alloc_statement2(sv, db, &h_);
        Check(sv, "alloc");
        out_.resize(XSQLDA_LENGTH(1));
        outDa()->version = SQLDA_VERSION1;
        outDa()->sqln = 1;
        api.isc_dsql_prepare(sv, tr, &h_, 0, sql.c_str(), 3, outputs ? outDa() : nullptr);
        Check(sv, "prepare");
        if (outputs) {
            outDa()->sqlvar[0].sqldata = reinterpret_cast<char*>(&id_);
            outDa()->sqlvar[0].sqlind = &idNull_;
        }
        in_.resize(XSQLDA_LENGTH(20));
        inDa()->version = SQLDA_VERSION1;
        inDa()->sqln = 20;
        api.isc_dsql_describe_bind(sv, &h_, SQLDA_VERSION1, inDa());
        Check(sv, "describe_bind");
        ind_.resize(static_cast<size_t>(inDa()->sqld));
    }
    // Executes with the values (one per parameter); the returned ID if any.
    int64_t Run(const std::vector<const std::optional<std::string>*>& values) {
        XSQLDA* da = inDa();
        for (int i = 0; i < da->sqld; ++i) {
            XSQLVAR& v = da->sqlvar[i];
            const std::optional<std::string>& val = *values[static_cast<size_t>(i)];
            v.sqltype = SQL_TEXT + 1;
            v.sqlsubtype = 0;
            v.sqlscale = 0;
            v.sqllen = static_cast<short>(val ? val->size() : 0);
            v.sqldata = val ? const_cast<char*>(val->data()) : nullptr;
            ind_[static_cast<size_t>(i)] = val ? 0 : -1;
            v.sqlind = &ind_[static_cast<size_t>(i)];
        }
        ISC_STATUS_ARRAY sv{};
        FbApi().isc_dsql_execute2(sv, tr_, &h_, SQLDA_VERSION1, da, outputs_ ? outDa() : nullptr);
        Check(sv, "execute");
        return id_;
    }

private:
    XSQLDA* inDa() { return reinterpret_cast<XSQLDA*>(in_.data()); }
    XSQLDA* outDa() { return reinterpret_cast<XSQLDA*>(out_.data()); }
    isc_tr_handle* tr_;
    bool outputs_;
    isc_stmt_handle h_ = 0;
    std::vector<char> in_, out_;
    std::vector<short> ind_;
    int64_t id_ = 0;
    short idNull_ = 0;
};

// Writes the messages' rows under the server code; its seconds. Before that,
// the seconds of one round trip that does nothing on the server (a singleton
// select on RDB$DATABASE), over as many trips as messages: the floor of a
// statement's cost on this machine.
double BareLoop(const std::string& dbName, const std::vector<TStoredMessage>& messages, const std::string& code,
                double& roundTrip) {
    const TFbClientApi& api = FbApi();
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    auto add = [&](char item, const std::string& v) {
        dpb += item;
        dpb += static_cast<char>(v.size());
        dpb += v;
    };
    add(isc_dpb_user_name, testsupport::FbUser());
    add(isc_dpb_password, testsupport::FbPassword());
    add(isc_dpb_lc_ctype, "WIN1252");
    ISC_STATUS_ARRAY sv{};
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    api.isc_attach_database(sv, 0, dbName.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
    Check(sv, "attach");
    // isc_start_multiple's entry: the database, its parameter block.
    struct {
        isc_db_handle* Database;
        int TpbLength;
        const char* Tpb;
    } teb{&db, 0, nullptr};
    ISC_STATUS_ARRAY sv2{};
    api.isc_start_multiple(sv2, &tr, 1, &teb);
    Check(sv2, "start");
    TBareStatement cab(
        &db, &tr,
        "insert into EMAIL_CAB ( ID, COD_SERVIDOR, UID, FECHA, REMITENTE, CONTESTAR_A, ASUNTO, MENSAJE, "
        "ID_MENSAJE, CAB_HTTP ) values ( gen_id(GEN_EMAIL_CAB, 1), ?, ?, ?, ?, ?, ?, ?, ?, ?) returning ID",
        true);
    TBareStatement dest(&db, &tr,
                        "insert into EMAIL_DEST ( ID_EMAIL, NRO_LINEA, DESTINATARIO, TIPO_DESTINATARIO ) values ( ?, "
                        "null, ?, ?)",
                        false);
    TBareStatement parts(&db, &tr,
                         "insert into EMAIL_PARTES_MIME ( ID_EMAIL, NRO_LINEA, TIPO_PRIMARIO, TIPO_SECUNDARIO, "
                         "CODIFICACION, CHARSET, DESCRIPCION, DISPOSICION, ID_CONTENIDO, BOUNDARY, NOMBRE_FICHERO, "
                         "CONTENIDO_TEXTO, CONTENIDO_BIN ) values ( ?, null, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         false);
    {
        TBareStatement nothing(&db, &tr, "select cast(1 as bigint) from RDB$DATABASE", true);
        auto r0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < messages.size(); ++i) nothing.Run({});
        roundTrip = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count() /
                    static_cast<double>(messages.empty() ? 1 : messages.size());
    }
    const std::optional<std::string> codeValue = code;
    uint64_t t0 = GetTickCount64();
    int n = 0;
    for (const TStoredMessage& m : messages) {
        std::vector<const std::optional<std::string>*> v = {&codeValue};
        for (size_t i = 1; i < m.Cab.size(); ++i) v.push_back(&m.Cab[i]);
        std::optional<std::string> id = std::to_string(cab.Run(v));
        for (const auto& d : m.Dest) dest.Run({&id, &d[0], &d[1]});
        for (const auto& p : m.Parts) {
            std::vector<const std::optional<std::string>*> pv = {&id};
            for (const auto& x : p) pv.push_back(&x);
            parts.Run(pv);
        }
        if (++n % 50 == 0) {
            api.isc_commit_retaining(sv2, &tr);
            Check(sv2, "commit retaining");
        }
    }
    api.isc_commit_transaction(sv2, &tr);
    Check(sv2, "commit");
    double t = Seconds(t0);
    api.isc_detach_database(sv2, &db);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    SetTraceLevel(tlNone);
    auto peers = testsupport::RunProcess({"bash", testsupport::SourceDir() + "/scripts/netpeers.sh", "start"});
    if (peers.ExitCode != 0) {
        std::fprintf(stderr, "netpeers.sh start failed:\n%s\n", peers.Output.c_str());
        return 1;
    }
    testsupport::TempDir tmp("mbxbench");
    auto manifest = mailboxtest::Generate(tmp.Path(), messages);
    std::string user = mailboxtest::MailboxUser("bench");
    std::vector<std::string> files;
    size_t totalBytes = 0;
    for (const auto& m : manifest) {
        files.push_back(tmp.File(m["file"]));
        totalBytes += mailboxtest::ReadBytes(files.back()).size();
    }
    mailboxtest::Deliver(user, "INBOX", files);
    mailboxtest::RawConnection c(mailboxtest::MailboxDatabase());
    // The bench database is made as a production one would be.
    std::printf("database: page size %s, forced writes %s; load average %s\n",
                c.Scalar("select MON$PAGE_SIZE from MON$DATABASE").c_str(),
                c.Scalar("select MON$FORCED_WRITES from MON$DATABASE").c_str(), LoadAverage().c_str());
    fbcount::Install();
    const std::string url = "imap://127.0.0.1:1143/INBOX/;UID=[1-" + std::to_string(messages) + "]";
    for (int r = 1; r <= rounds; ++r) {
        uint64_t t0 = GetTickCount64();
        auto curl = testsupport::RunProcess({"curl", "-s", "--user", user + ":" + user + "-pw", url}, "", false);
        double tc = Seconds(t0);
        if (curl.ExitCode != 0) {
            std::fprintf(stderr, "curl failed (%d)\n", curl.ExitCode);
            return 1;
        }
        // The reference read every message whole: their bytes, nothing more.
        if (curl.Output.size() != totalBytes) {
            std::fprintf(stderr, "curl gave %zu bytes, the messages hold %zu\n", curl.Output.size(), totalBytes);
            return 1;
        }
        std::string code = mailboxtest::ServerRecord(c, "IMAPT", user, "TLS=N");
        t0 = GetTickCount64();
        auto before = fbcount::Take();
        double cpu0 = CpuSeconds();
        ImportFromPOP3(c.tr.get(), code, 7, nullptr, nullptr);
        double ti = Seconds(t0);
        double cpuImport = CpuSeconds() - cpu0;
        auto after = fbcount::Take();
        // The next run over the same mailbox, as cron starts it: every
        // message listed and looked up, nothing read.
        t0 = GetTickCount64();
        ImportFromPOP3(c.tr.get(), code, 7, nullptr, nullptr);
        double tr = Seconds(t0);
        std::string stored =
            c.Scalar("select count(*) from EMAIL_CAB where COD_SERVIDOR = " + mailboxtest::Quote(code));
        auto rows = StoredRows(c, code);
        cpu0 = CpuSeconds();
        double roundTrip = 0;
        auto bareBefore = fbcount::Take();
        double tb = BareLoop(mailboxtest::MailboxDatabase(), rows, code + "B", roundTrip);
        auto bareAfter = fbcount::Take();
        double cpuBare = CpuSeconds() - cpu0;
        std::printf(
            "round %d: import %d messages (%s stored) %8.2f s = %7.1f msg/s   reference curl by UID, one "
            "connection %8.2f s = %7.1f msg/s   time ratio %.2f\n",
            r, messages, stored.c_str(), ti, messages / ti, tc, messages / tc, tc > 0 ? ti / tc : 0.0);
        std::printf(
            "  reference bare libfbclient loop, the same rows (one statement per row, blobs in the message, commit "
            "every 50) %8.2f s = %7.1f msg/s   import / bare %.2f   bare / curl %.2f   load average %s\n",
            tb, messages / tb, tb > 0 ? ti / tb : 0.0, tc > 0 ? tb / tc : 0.0, LoadAverage().c_str());
        std::printf("  the next run, nothing new: %.2f s\n", tr);
        std::printf("  processor time of this process: import %.2f s, bare loop %.2f s\n", cpuImport, cpuBare);
        std::printf("  client library calls per message: %s\n", fbcount::PerItem(before, after, messages).c_str());
        std::printf("  time in the client library: import %s; bare loop with its round trips %s\n",
                    fbcount::TimeIn(before, after).c_str(), fbcount::TimeIn(bareBefore, bareAfter).c_str());
        std::printf("  one round trip doing nothing on the server: %.3f ms\n", roundTrip * 1000);
        std::fflush(stdout);
    }
    return 0;
}
