// The companion-service stand-in as a program, for end-to-end runs:
//   companion_standin [--port N] [--reply TEXT | --silence | --close TEXT] [--count N]
// Listens on 127.0.0.1 (port 15000 by default), prints the port, then one line
// per request: the request line, and "cipher:" with the number of cipher bytes
// when there were any. Ends after --count requests (0: runs until killed).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/companionstandin.h"

int main(int argc, char** argv) {
    using testsupport::TCompanionStandIn;
    int port = 15000;
    size_t count = 0;
    TCompanionStandIn::TMode mode = TCompanionStandIn::TMode::Reply;
    std::string reply = "OK;";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") {
            port = std::stoi(next());
        } else if (a == "--reply") {
            mode = TCompanionStandIn::TMode::Reply;
            reply = next();
        } else if (a == "--silence") {
            mode = TCompanionStandIn::TMode::Silence;
        } else if (a == "--close") {
            mode = TCompanionStandIn::TMode::CloseWithoutReply;
            reply = next();
        } else if (a == "--count") {
            count = std::stoul(next());
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--reply TEXT | --silence | --close TEXT] [--count N]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        TCompanionStandIn standIn(static_cast<uint16_t>(port));
        standIn.SetMode(mode, reply);
        std::printf("listening %u\n", standIn.Port());
        std::fflush(stdout);
        size_t seen = 0;
        for (;;) {
            if (!standIn.WaitForRequests(seen + 1, 1000)) continue;
            auto reqs = standIn.Requests();
            for (; seen < reqs.size(); ++seen) {
                std::printf("%s\n", reqs[seen].Line.c_str());
                if (!reqs[seen].Cipher.empty()) std::printf("cipher:%zu\n", reqs[seen].Cipher.size());
                std::fflush(stdout);
            }
            if (count != 0 && seen >= count) break;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
