// Sending e-mail with a 100 KB attachment to the saving aiosmtpd of
// scripts/mailpeers.sh, one connection per message: SendEmailSMTP (building
// included) against Python's smtplib sending the prebuilt message and against
// a bare libcurl loop of it (the limit). Rounds interleaved; totals compared.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "foundation/sysutils.h"
#include "net/orvsendemail.h"
#include "net/serverdata.h"
#include "tests/support/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPort = "2530";
constexpr const char* kSender = "remitente@orvel.es";
constexpr const char* kRcpt = "discard-bench@test.local";  // accepted, not saved

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Upload {
    const std::string* data;
    size_t pos;
};

size_t ReadUpload(char* buf, size_t size, size_t n, void* p) {
    auto* u = static_cast<Upload*>(p);
    size_t k = std::min(size * n, u->data->size() - u->pos);
    std::memcpy(buf, u->data->data() + u->pos, k);
    u->pos += k;
    return k;
}

bool CurlSend(const std::string& message) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, (std::string("smtp://127.0.0.1:") + kPort).c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, (std::string("<") + kSender + ">").c_str());
    curl_slist* rcpt = curl_slist_append(nullptr, (std::string("<") + kRcpt + ">").c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
    Upload u{&message, 0};
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &u);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    const bool ok = curl_easy_perform(h) == CURLE_OK;
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(h);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = 10;
    const int perRound = total / rounds;
    auto peers = testsupport::RunProcess({"bash", testsupport::SourceDir() + "/scripts/mailpeers.sh", "start"});
    if (peers.ExitCode != 0) {
        std::fprintf(stderr, "the SMTP peers did not start: %s\n", peers.Output.c_str());
        return 1;
    }
    std::mt19937 rng(11);
    std::string pdf(100 * 1024, '\0');
    for (char& c : pdf) c = static_cast<char>(rng());
    const std::string body = "<p>Estimado cliente:</p><p>Adjuntamos su factura de diciembre.</p>";

    auto server = std::make_unique<TServerData>("BENCH", "127.0.0.1", kPort, qvpTCP, "", "", "", "SMTP", qvxNone, "");
    auto sendOurs = [&]() {
        TMemoryStream att(pdf);
        TEmailStreamList list{{"factura.pdf", &att}};
        std::string error;
        if (!SendEmailSMTP(error, server.get(), kSender, kRcpt, "", "", "Factura de diciembre", body, "", "", "", &list,
                           "", 1, 0, true, "", nullptr)) {
            std::fprintf(stderr, "SendEmailSMTP: %s\n", error.c_str());
            std::exit(1);
        }
    };
    // The prebuilt message of the references.
    TMemoryStream att(pdf);
    TEmailStreamList list{{"factura.pdf", &att}};
    std::string error;
    TEmailEnvelope env;
    if (!PrepareEmailSMTP(error, env, "", "", kSender, kRcpt, "", "", "Factura de diciembre", body, "", "", "", &list,
                          "", 1, 0, true, "", nullptr))
        return 1;
    testsupport::TempDir dir("smtpbench");
    WriteStringToFile(dir.File("m.eml"), env.Message);

    double ours = 0, python = 0, bare = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t = Clock::now();
        for (int i = 0; i < perRound; ++i) sendOurs();
        ours += Since(t);
        auto res =
            testsupport::RunProcess({"/usr/bin/python3", testsupport::SourceDir() + "/bench/net_smtpsend.py",
                                     std::to_string(perRound), dir.File("m.eml"), "127.0.0.1", kPort, kSender, kRcpt},
                                    "", false);
        double secs = 0;
        if (res.ExitCode != 0 || std::sscanf(res.Output.c_str(), "%lf", &secs) != 1) {
            std::fprintf(stderr, "smtplib reference failed: %s\n", res.Output.c_str());
            return 1;
        }
        python += secs;
        t = Clock::now();
        for (int i = 0; i < perRound; ++i)
            if (!CurlSend(env.Message)) {
                std::fprintf(stderr, "bare libcurl send failed\n");
                return 1;
            }
        bare += Since(t);
    }
    const int n = perRound * rounds;
    std::printf("SMTP sending, %d messages of %zu KB (100 KB attachment), one connection each, %d interleaved rounds\n",
                n, env.Message.size() / 1024, rounds);
    std::printf("  SendEmailSMTP (build + send)   %8.1f messages/s\n", n / ours);
    std::printf("  Python smtplib (prebuilt)      %8.1f messages/s   ratio %.2f (goal >= 1.0)\n", n / python,
                python / ours);
    std::printf("  bare libcurl loop (prebuilt)   %8.1f messages/s   ratio %.2f (goal >= 0.9)\n", n / bare,
                bare / ours);
    return 0;
}
