// HTTPS GET of the peers' 10 MB body through GetInetResource, against the curl
// tool fetching the same URL to /dev/null, interleaved in one run.
#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/classes.h"
#include "net/curlclient.h"
#include "net/orvinet.h"
#include "tests/support/testsupport.h"

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string url = "https://127.0.0.1:8443/files/big.bin";
    std::string ca = DefaultCACertFile();
    if (ca.empty()) {
        std::fprintf(stderr, "net_httpsget: no cacert.pem beside the program (scripts/netpeers.sh start <dir>)\n");
        return 1;
    }
    using clock = std::chrono::steady_clock;
    // Seconds summed over the rounds; a failure on either side ends the program before any rate is
    // printed.
    double ours = 0, tool = 0;
    int64_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock::now();
        // Parameters and stream are new each round, so Size() below counts one body. Building them
        // falls inside the timed span; freeing them comes after t2, outside both spans.
        TOrvInetParams p;
        p.URL = url;
        TMemoryStream out;
        p.ResponseStream = &out;
        if (!GetInetResource(p)) {
            std::fprintf(stderr, "net_httpsget: %s\n", p.ErrorMessage.c_str());
            return 1;
        }
        bytes = out.Size();
        // t1 ends one span and starts the other, so curl's time also includes starting its
        // process.
        auto t1 = clock::now();
        auto r = testsupport::RunProcess({"curl", "-s", "--cacert", ca, "-o", "/dev/null", url});
        auto t2 = clock::now();
        if (r.ExitCode != 0) {
            std::fprintf(stderr, "net_httpsget: curl failed (%d)\n", r.ExitCode);
            return 1;
        }
        ours += std::chrono::duration<double>(t1 - t0).count();
        tool += std::chrono::duration<double>(t2 - t1).count();
    }
    // Takes the last round's size for every round: 10,485,760 bytes x 10 rounds is 100 MB, and 2 s
    // in total gives 50 MB/s. The ratio reduces to tool / ours, so above 1 GetInetResource was
    // faster.
    double mb = static_cast<double>(bytes) * rounds / (1024.0 * 1024.0);
    std::printf("https get %lld bytes x %d: GetInetResource %.1f MB/s, curl -o /dev/null %.1f MB/s, ratio %.2f\n",
                static_cast<long long>(bytes), rounds, mb / ours, mb / tool, (mb / ours) / (mb / tool));
    return 0;
}
