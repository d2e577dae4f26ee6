// Building the MIME message of an outgoing e-mail (HTML body with its text
// alternative, one inline picture, a 100 KB attachment) against Python's email
// package building the same message; rounds interleaved, best of each kept.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "foundation/sysutils.h"
#include "net/orvemailhtml.h"
#include "net/orvsendemail.h"
#include "tests/support/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fixed seed gives the same bytes on every run, since the standard defines the sequence of
// mt19937, so figures of two runs compare like with like. The cast keeps the low byte of each
// draw.
std::string RandomBytes(size_t n) {
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 300;
    const int rounds = 3;
    // The accented letters are written as UTF-8 bytes. A hex escape runs on while hex digits
    // follow; here it ends because "o" is not one.
    std::string html = "<html><body><p>Estimado <b>se\xC3\xB1or</b>:</p><img src=\"logo.png\">";
    for (int i = 0; i < 40; ++i)
        html += "<p>L\xC3\xADnea " + std::to_string(i) + " de la factura, importe 12,50 EUR</p>";
    html += "</body></html>";
    // Made once, outside the timing, and handed only to the Python side as body.txt;
    // PrepareEmailSMTP gets the HTML alone.
    const std::string text = HtmlToText(html, nullptr, nullptr);
    const std::string picture = RandomBytes(8 * 1024);
    const std::string attachment = RandomBytes(100 * 1024);

    testsupport::TempDir dir("mimebench");
    // The reference is a separate process, so it reads from files the same bytes that the loop
    // below uses from memory.
    WriteStringToFile(dir.File("body.html"), html);
    WriteStringToFile(dir.File("body.txt"), text);
    WriteStringToFile(dir.File("logo.png"), picture);
    WriteStringToFile(dir.File("att.pdf"), attachment);

    // Larger than any real time, so the first round always replaces it.
    double bestOurs = 1e30, bestPython = 1e30;
    size_t oursBytes = 0, pythonBytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        size_t bytes = 0;
        for (int i = 0; i < n; ++i) {
            // Built anew for each message, so their construction counts in the time. The list
            // holds their addresses, so they must outlive the call.
            TMemoryStream logo(picture), pdf(attachment);
            TEmailStreamList att{{"logo.png", &logo}, {"factura a\xC3\xB1o.pdf", &pdf}};
            std::string error;
            TEmailEnvelope env;
            if (!PrepareEmailSMTP(error, env, "", "", "remitente@orvel.es", "cliente@example.com", "", "",
                                  "Factura de diciembre: a\xC3\xB1o, se\xC3\xB1or", html, "", "", "", &att, "", 1, 0,
                                  true, "bench", nullptr)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            bytes += env.Message.size();
        }
        bestOurs = std::min(bestOurs, std::chrono::duration<double>(Clock::now() - start).count());
        oursBytes = bytes;

        // Starts after our time is taken. The reference's time is the one it prints, not the life
        // of the process.
        auto res = testsupport::RunProcess(
            {"/usr/bin/python3", testsupport::SourceDir() + "/bench/net_mimebuild.py", std::to_string(n),
             dir.File("body.html"), dir.File("body.txt"), dir.File("logo.png"), dir.File("att.pdf")},
            "", false);
        double secs = 0;
        unsigned long long pbytes = 0;
        // Both numbers must parse; an exit code of 0 with other output still counts as a failure.
        if (res.ExitCode != 0 || std::sscanf(res.Output.c_str(), "%lf %llu", &secs, &pbytes) != 2) {
            std::fprintf(stderr, "python reference failed: %s\n", res.Output.c_str());
            return 1;
        }
        bestPython = std::min(bestPython, secs);
        pythonBytes = pbytes;
    }
    std::printf("MIME building, %d messages of ~%zu KB, best of %d interleaved rounds\n", n, oursBytes / n / 1024,
                rounds);
    std::printf("  PrepareEmailSMTP (GMime)   %8.1f messages/s\n", n / bestOurs);
    std::printf("  Python email (reference)   %8.1f messages/s  (~%llu KB each)\n", n / bestPython,
                static_cast<unsigned long long>(pythonBytes / n / 1024));
    // A ratio of times, so lower is better: 0.05 s against 1 s prints 0.050.
    std::printf("  time ratio ours/reference  %8.3f  (goal <= 0.100)\n", bestOurs / bestPython);
    return 0;
}
