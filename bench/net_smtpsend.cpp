// Sending e-mail with a 100 KB attachment, one connection per message, to the
// saving aiosmtpd of scripts/mailpeers.sh without a login, and to the counting
// aiosmtpd of the tests with STARTTLS and AUTH PLAIN: SendEmailSMTP (building
// included) against Python's smtplib sending the prebuilt message and against
// a bare libcurl loop of it (the limit), each logging in the same way; the
// sending part alone (SendPreparedEmail of the prebuilt message) and the
// building alone (PrepareEmailSMTP) beside them. Rounds interleaved; totals
// compared.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/sysutils.h"
#include "net/orvsendemail.h"
#include "net/serverdata.h"
#include "tests/support/smtpauthpeer.h"
#include "tests/support/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// The peer without a login; the STARTTLS peer's port is known only once it runs, and travels in
// Login.
constexpr const char* kPort = "2530";
constexpr const char* kUser = "ana";
constexpr const char* kPassword = "ana-pw";
constexpr const char* kSender = "remitente@orvel.es";
constexpr const char* kRcpt = "discard-bench@test.local";  // accepted, not saved

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Read position of one transfer. It does not own the message, which must outlive the
// curl_easy_perform that reads it.
struct Upload {
    const std::string* data;
    size_t pos;
};

size_t ReadUpload(char* buf, size_t size, size_t n, void* p) {
    auto* u = static_cast<Upload*>(p);
    // Takes the smaller of the room offered and what is left. A message of 140,000 bytes read
    // through a 65,536 byte buffer gives 65,536, 65,536 and 8,928; a further call gives 0, which
    // libcurl takes as the end of the data.
    size_t k = std::min(size * n, u->data->size() - u->pos);
    std::memcpy(buf, u->data->data() + u->pos, k);
    u->pos += k;
    return k;
}

// The login of the second peer: STARTTLS or nothing, then AUTH PLAIN.
struct Login {
    std::string port;
    std::string caFile;
};

// Sends one message over a connection of its own, since the handle is created and freed here. A
// null login means plain SMTP without authentication. The list and the handle are freed on failure
// too, because the result is only stored before the cleanup.
bool CurlSend(const std::string& message, const std::string& port, const Login* login) {
    CURL* h = curl_easy_init();
    // The temporary string may die after this statement, as libcurl copies string options; the
    // same holds for the sender below.
    curl_easy_setopt(h, CURLOPT_URL, ("smtp://127.0.0.1:" + port).c_str());
    if (login) {
        curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(h, CURLOPT_CAINFO, login->caFile.c_str());
        curl_easy_setopt(h, CURLOPT_USERNAME, kUser);
        curl_easy_setopt(h, CURLOPT_PASSWORD, kPassword);
        curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
        // Sends the credentials along with the AUTH command, which saves a round trip.
        curl_easy_setopt(h, CURLOPT_SASL_IR, 1L);
    }
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, (std::string("<") + kSender + ">").c_str());
    curl_slist* rcpt = curl_slist_append(nullptr, (std::string("<") + kRcpt + ">").c_str());
    // Unlike strings, the list is not copied, so it is freed only after the transfer.
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
    Upload u{&message, 0};
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &u);
    // The cast is needed: curl_easy_setopt is variadic and reads a curl_off_t for this option.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    const bool ok = curl_easy_perform(h) == CURLE_OK;
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(h);
    return ok;
}

// Seconds of each contender over the rounds.
struct Totals {
    double ours = 0, prepared = 0, python = 0, bare = 0;
};

// Seconds of building the message alone over the rounds.
double buildOnly = 0;

// n is the number of messages each contender sent, the same for all four. Each ratio divides the
// reference's time by ours, so above 1 means ours is faster: 12 s for smtplib against 10 s gives
// 1.20.
void Print(const char* title, const Totals& t, int n) {
    std::printf("  %s\n", title);
    std::printf("    SendEmailSMTP (build + send)   %8.1f messages/s\n", n / t.ours);
    std::printf("    SendPreparedEmail (send only)  %8.1f messages/s   ratio to bare libcurl %.2f\n", n / t.prepared,
                t.bare / t.prepared);
    std::printf("    Python smtplib (prebuilt)      %8.1f messages/s   ratio %.2f (goal >= 1.0)\n", n / t.python,
                t.python / t.ours);
    std::printf("    bare libcurl loop (prebuilt)   %8.1f messages/s   ratio %.2f (goal >= 0.9)\n", n / t.bare,
                t.bare / t.ours);
}

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = 10;
    // Integer division drops the remainder: 1005 messages become 10 rounds of 100.
    const int perRound = total / rounds;
    auto peers = testsupport::RunProcess({"bash", testsupport::SourceDir() + "/scripts/mailpeers.sh", "start"});
    const std::string benchDir = ExtractFileDir(ExecutablePath());
    auto netPeers =
        testsupport::RunProcess({"bash", testsupport::SourceDir() + "/scripts/netpeers.sh", "start", benchDir});
    if (peers.ExitCode != 0 || netPeers.ExitCode != 0) {
        std::fprintf(stderr, "the SMTP peers did not start: %s%s\n", peers.Output.c_str(), netPeers.Output.c_str());
        return 1;
    }
    // An unset and an empty variable both fall back to the default directory.
    const char* netDir = std::getenv("ORVEL_NETPEERS_DIR");
    const std::string certDir = std::string(netDir && *netDir ? netDir : "/tmp/orvel-netpeers") + "/certs";
    testsupport::TSmtpAuthPeer authPeer(certDir);
    if (authPeer.Port("starttls") == 0) {
        std::fprintf(stderr, "the STARTTLS + AUTH peer did not start\n");
        return 1;
    }
    const Login login{authPeer.PortText("starttls"), certDir + "/ca.pem"};

    // A fixed seed, so every run attaches the same bytes.
    std::mt19937 rng(11);
    std::string pdf(100 * 1024, '\0');
    for (char& c : pdf) c = static_cast<char>(rng());
    const std::string body = "<p>Estimado cliente:</p><p>Adjuntamos su factura de diciembre.</p>";

    auto plainServer =
        std::make_unique<TServerData>("BENCH", "127.0.0.1", kPort, qvpTCP, "", "", "", "SMTP", qvxNone, "");
    // Carries the same port and credentials as login, so all contenders of this half talk to the
    // same peer in the same way.
    auto authServer = std::make_unique<TServerData>("BENCHAUTH", "127.0.0.1", login.port, qvpTCP, kUser, kPassword,
                                                    "TLS=S", "SMTP", qvxNone, "");
    // The attachment as the caller holds it, made once like the references'
    // prebuilt message: what is timed is the routine, not the copying of the
    // bench's data into a new stream.
    TMemoryStream att(pdf);
    // The list is rebuilt per call but points at the one shared stream. A failed send ends the
    // program, since a message counted but not sent would falsify the rate.
    auto sendOurs = [&](TServerData* server) {
        TEmailStreamList list{{"factura.pdf", &att}};
        std::string error;
        if (!SendEmailSMTP(error, server, kSender, kRcpt, "", "", "Factura de diciembre", body, "", "", "", &list, "",
                           1, 0, true, "", nullptr)) {
            std::fprintf(stderr, "SendEmailSMTP: %s\n", error.c_str());
            std::exit(1);
        }
    };
    // The prebuilt message of the references.
    TEmailStreamList list{{"factura.pdf", &att}};
    std::string error;
    // Built once and then only read: SendPreparedEmail, smtplib and the bare loop all send this
    // Message, so they move identical bytes.
    TEmailEnvelope env;
    if (!PrepareEmailSMTP(error, env, "", "", kSender, kRcpt, "", "", "Factura de diciembre", body, "", "", "", &list,
                          "", 1, 0, true, "", nullptr))
        return 1;
    testsupport::TempDir dir("smtpbench");
    WriteStringToFile(dir.File("m.eml"), env.Message);

    auto python = [&](const std::string& port, const Login* l) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         testsupport::SourceDir() + "/bench/net_smtpsend.py",
                                         std::to_string(perRound),
                                         dir.File("m.eml"),
                                         "127.0.0.1",
                                         port,
                                         kSender,
                                         kRcpt};
        // Without a login the argument list ends at the recipient.
        if (l) argv.insert(argv.end(), {l->caFile, kUser, kPassword});
        auto res = testsupport::RunProcess(argv, "", false);
        // The script times its own sending and prints the seconds, so starting the interpreter is
        // not measured from here.
        double secs = 0;
        if (res.ExitCode != 0 || std::sscanf(res.Output.c_str(), "%lf", &secs) != 1) {
            std::fprintf(stderr, "smtplib reference failed: %s\n", res.Output.c_str());
            std::exit(1);
        }
        return secs;
    };
    // Runs each contender perRound times against one peer and adds its seconds to t. The clock
    // restarts before each timed loop, so the Python process between two of them falls into
    // neither.
    auto round = [&](Totals& t, TServerData* server, const std::string& port, const Login* l) {
        auto start = Clock::now();
        for (int i = 0; i < perRound; ++i) sendOurs(server);
        t.ours += Since(start);
        start = Clock::now();
        for (int i = 0; i < perRound; ++i)
            if (!SendPreparedEmail(error, server, env)) {
                std::fprintf(stderr, "SendPreparedEmail: %s\n", error.c_str());
                std::exit(1);
            }
        t.prepared += Since(start);
        t.python += python(port, l);
        start = Clock::now();
        for (int i = 0; i < perRound; ++i)
            if (!CurlSend(env.Message, port, l)) {
                std::fprintf(stderr, "bare libcurl send failed\n");
                std::exit(1);
            }
        t.bare += Since(start);
        // A separate envelope, so that env stays the same prebuilt message in later rounds.
        TEmailEnvelope built;
        start = Clock::now();
        for (int i = 0; i < perRound; ++i)
            if (!PrepareEmailSMTP(error, built, "", "", kSender, kRcpt, "", "", "Factura de diciembre", body, "", "",
                                  "", &list, "", 1, 0, true, "", nullptr)) {
                std::fprintf(stderr, "PrepareEmailSMTP: %s\n", error.c_str());
                std::exit(1);
            }
        // Added up across both peers, unlike the fields of t; the report has to divide
        // accordingly.
        buildOnly += Since(start);
    };

    Totals plain, auth;
    for (int r = 0; r < rounds; ++r) {
        round(plain, plainServer.get(), kPort, nullptr);
        round(auth, authServer.get(), login.port, &login);
    }
    // The number really sent, which can be below total because of the division above.
    const int n = perRound * rounds;
    std::printf(
        "SMTP sending, %d messages of %zu KB (100 KB attachment) each way, one connection each, %d interleaved "
        "rounds\n",
        n, env.Message.size() / 1024, rounds);
    // Twice n, because round runs for both peers and builds perRound messages each time. With n =
    // 1000, 3 s are 2000 builds: 666.7 messages/s, 1.5 ms each.
    std::printf("  PrepareEmailSMTP (build only)    %8.1f messages/s   %.3f ms a message\n", 2 * n / buildOnly,
                1000 * buildOnly / (2 * n));
    Print("without login (aiosmtpd, plain)", plain, n);
    Print("STARTTLS + AUTH PLAIN (aiosmtpd, test CA)", auth, n);
    return 0;
}
