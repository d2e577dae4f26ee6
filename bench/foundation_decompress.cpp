// Decompression through DecompressStream (worker thread, gzip and zlib
// framings, 10 ms polling as the HTTP routines use it) against zlib inflating
// straight into a buffer of the known size.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "foundation/orvutilsbase.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Text much like the exports and mail bodies the program moves.
std::string MakeText(size_t n) {
    static const char* words[] = {"lote ",  "tarea ", "destinatario ", "FECHA ", "QV_RESULTADO ", "\r\n",
                                  "envío ", "123 ",   "0,00 ",         "Peña ",  "<xml/> ",       ";"};
    std::mt19937 rng(42);
    std::string s;
    s.reserve(n + 32);
    while (s.size() < n) {
        s += words[rng() % std::size(words)];
        if (rng() % 5 == 0) s += std::to_string(rng() % 1000000);
    }
    s.resize(n);
    return s;
}

void ZlibInflate(const std::string& packed, std::string& out, int windowBits) {
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) std::abort();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END || zs.total_out != out.size()) std::abort();
    inflateEnd(&zs);
}

// Bytes of output per second, best of `rounds`.
template <class F>
double Best(int rounds, size_t bytes, F f) {
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        f();
        best = std::max(best, bytes / Seconds(start));
    }
    return best;
}

void Compare(const char* what, const std::string& data, int method, int windowBits, int repeat) {
    std::string packed = CompressString(data, nullptr, 10, method);
    std::string buffer(data.size(), '\0');
    double ours = Best(5, data.size() * repeat, [&] {
        for (int i = 0; i < repeat; ++i) {
            TMemoryStream src(packed), dst;
            DecompressStream(&src, &dst, nullptr, method, 10);
            if (dst.Size() != static_cast<int64_t>(data.size())) std::abort();
        }
    });
    double ref = Best(5, data.size() * repeat, [&] {
        for (int i = 0; i < repeat; ++i) ZlibInflate(packed, buffer, windowBits);
    });
    if (buffer != data) std::abort();
    // The same into a buffer allocated for each call, as a result must be: on
    // this kind of machine first-touch page faults cost as much as inflating.
    double fresh = Best(5, data.size() * repeat, [&] {
        for (int i = 0; i < repeat; ++i) {
            std::string out(data.size(), '\0');
            ZlibInflate(packed, out, windowBits);
        }
    });
    std::printf(
        "%-26s DecompressStream %7.1f MB/s (%6.0f calls/s) | zlib into a kept buffer %7.1f MB/s, ratio %.3f"
        " | into a new buffer %7.1f MB/s, ratio %.3f\n",
        what, ours / 1e6, ours / static_cast<double>(data.size()), ref / 1e6, ours / ref, fresh / 1e6, ours / fresh);
}

}  // namespace

int main() {
    std::string big = MakeText(64u << 20);
    std::string small = big.substr(0, 16384);
    std::printf(
        "decompression benchmark: %zu-byte text (%.1f%% after gzip), best of 5\n", big.size(),
        100.0 * static_cast<double>(CompressString(big, nullptr, 10, 2).size()) / static_cast<double>(big.size()));
    Compare("gzip, 64 MiB", big, 2, 31, 1);
    Compare("zlib, 64 MiB", big, 1, 15, 1);
    Compare("gzip, 16 KiB body x 2000", small, 2, 31, 2000);
    return 0;
}
