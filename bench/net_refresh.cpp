// Token refreshes per second (client credentials at the OAuth 2.0 stand-in)
// through RefreshAccessToken, against a bare libcurl POST loop of the same
// form, interleaved in one run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/curlclient.h"
#include "net/orveloauth2.h"

// Discards the reply, which libcurl would otherwise print. Returning the full size matters: a
// different count makes the transfer fail as a write error.
static size_t Sink(char*, size_t size, size_t n, void*) { return size * n; }

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::string url = "https://127.0.0.1:9443/token";
    std::string ca = DefaultCACertFile();
    if (ca.empty()) {
        std::fprintf(stderr, "net_refresh: no cacert.pem beside the program (scripts/netpeers.sh start <dir>)\n");
        return 1;
    }
    // Set before the first refresh, with the same host and port as url.
    setenv("ORVEL_OAUTH_TARGA_SSO_HOST", "127.0.0.1:9443", 1);
    const std::string body = "grant_type=client_credentials";
    using clock = std::chrono::steady_clock;
    double ours = 0, bare = 0;
    // Done once up front, as curl_easy_init would otherwise do it on first use, inside the timed
    // part.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock::now();
        TVOAuth2 o;
        o.SetOAuth2Type(votTarga);
        o.UrlToken = url;
        o.ClientId = "orvel-client-bench";
        o.ClientSecret = "cs-7f3a9b";
        std::string token;
        if (!o.RefreshAccessToken(token)) {
            std::fprintf(stderr, "net_refresh: %s\n", o.LastErrorMessage.c_str());
            return 1;
        }
        auto t1 = clock::now();
        // A new handle each time starts with an empty connection cache, so every bare request pays
        // for its own connection and TLS handshake.
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        // Makes the request a POST. libcurl keeps only the pointer, so body must live until the
        // transfer is over.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, "orvel-client-bench");
        curl_easy_setopt(h, CURLOPT_PASSWORD, "cs-7f3a9b");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink);
        CURLcode rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        // Taken after the cleanup, so closing the connection counts in the bare time.
        auto t2 = clock::now();
        if (rc != CURLE_OK) {
            std::fprintf(stderr, "net_refresh: libcurl %d\n", rc);
            return 1;
        }
        ours += std::chrono::duration<double>(t1 - t0).count();
        bare += std::chrono::duration<double>(t2 - t1).count();
    }
    // A ratio of rates, higher is better: with 200 rounds, 2 s against 1 s gives 100/s over 200/s,
    // or 0.50.
    std::printf("token refresh x %d: RefreshAccessToken %.1f/s, bare libcurl POST %.1f/s, ratio %.2f\n", rounds,
                rounds / ours, rounds / bare, (rounds / ours) / (rounds / bare));
    return 0;
}
