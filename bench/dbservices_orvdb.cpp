// Database-services benchmarks against the local test server:
//   1. LogEvento calls per second, against a prepared EXECUTE PROCEDURE loop
//      of Z_LOG_MSG on the same connection (both in one open transaction);
//   2. TOrvDB open+close per second, without and with an application name,
//      against a bare attach+detach.
// Each line prints the rate, the reference rate and their ratio.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fbclient/ibapi.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "dbservices/orvdb.h"
#include "dbservices/orvdbutils.h"
#include "foundation/sysutils.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace {

double Seconds(uint64_t t0) { return static_cast<double>(GetTickCount64() - t0) / 1000.0; }

void Report(const char* what, double rate, const char* refWhat, double refRate) {
    std::printf("%-28s %10.1f /s   reference %-34s %10.1f /s   ratio %.2f\n", what, rate, refWhat, refRate,
                refRate > 0 ? rate / refRate : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    int logCalls = argc > 1 ? std::atoi(argv[1]) : 5000;
    int opens = argc > 2 ? std::atoi(argv[2]) : 100;
    SetTraceLevel(tlNone);
    std::string dbName = testsupport::CreateFixtureDatabase("bench_dbservices", {"dbservices_base.sql"});
    const std::string user = testsupport::FbUser(), pwd = testsupport::FbPassword();

    {
        TOrvDB db(dbName, user, "", pwd, "QVPDF", true, true);
        TIBTransaction* tr = db.RWTransaction();

        // Reference: one prepared statement executed again and again.
        tr->StartTransaction();
        TIBSQL q;
        q.SetDatabase(db.Connection());
        q.SetTransaction(tr);
        q.SetSQLText("execute procedure Z_LOG_MSG (:a, :b, :c, :d, :e, :f, :g, :h)");
        q.Prepare();
        uint64_t t0 = GetTickCount64();
        for (int i = 0; i < logCalls; ++i) {
            q.Params()[0].SetAsString("INFO");
            q.Params()[1].SetAsString("BENCH");
            q.Params()[2].SetAsString("K" + std::to_string(i));
            q.Params()[3].SetIsNull(true);
            q.Params()[4].SetIsNull(true);
            q.Params()[5].SetAsString("mensaje de prueba");
            q.Params()[6].SetIsNull(true);
            q.Params()[7].SetAsString("N");
            q.ExecQuery();
        }
        double refRate = logCalls / Seconds(t0);
        tr->Commit();

        tr->StartTransaction();
        LogEvento(tlInfo, "BENCH", "warm-up", "", "", "x", "", tr, false);
        t0 = GetTickCount64();
        for (int i = 0; i < logCalls; ++i)
            LogEvento(tlInfo, "BENCH", "K" + std::to_string(i), "", "", "mensaje de prueba", "", tr, false);
        double rate = logCalls / Seconds(t0);
        tr->Commit();
        Report("LogEvento", rate, "prepared EXECUTE PROCEDURE loop", refRate);
    }

    {
        // Reference: attach and detach through the client library alone.
        std::string path = dbName.substr(dbName.find(':') + 1);
        std::string conn = "localhost/gds_db:" + path;
        std::string dpb;
        dpb += static_cast<char>(isc_dpb_version1);
        dpb += static_cast<char>(isc_dpb_user_name);
        dpb += static_cast<char>(user.size());
        dpb += user;
        dpb += static_cast<char>(isc_dpb_password);
        dpb += static_cast<char>(pwd.size());
        dpb += pwd;
        dpb += static_cast<char>(isc_dpb_lc_ctype);
        dpb += static_cast<char>(7);
        dpb += "WIN1252";
        const TFbClientApi& api = FbApi();
        uint64_t t0 = GetTickCount64();
        for (int i = 0; i < opens; ++i) {
            ISC_STATUS_ARRAY status{};
            isc_db_handle h = 0;
            if (api.isc_attach_database(status, 0, conn.c_str(), &h, static_cast<short>(dpb.size()), dpb.data())) {
                std::fprintf(stderr, "attach failed\n");
                return 1;
            }
            api.isc_detach_database(status, &h);
        }
        double refRate = opens / Seconds(t0);

        // Without an application name (the scheduler's and the task
        // connections), and with it (the batch run's, which also writes and
        // commits its Z_CONEXION row).
        for (const char* app : {"", "QVPDF"}) {
            { TOrvDB warm(dbName, user, "", pwd, app, true, true); }
            t0 = GetTickCount64();
            for (int i = 0; i < opens; ++i) { TOrvDB db(dbName, user, "", pwd, app, true, true); }
            double rate = opens / Seconds(t0);
            Report(*app ? "TOrvDB open+close (QVPDF)" : "TOrvDB open+close", rate, "bare attach+detach", refRate);
        }
    }
    testsupport::DropDatabase(dbName);
    return 0;
}
