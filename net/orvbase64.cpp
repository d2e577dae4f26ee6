#include "net/orvbase64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits: half the look-ups of one per 6 bits.
constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return t;
}();

inline char* Quad(uint32_t v, char* out) {
    std::memcpy(out, kPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[v & 0xFFF].data(), 2);
    return out + 4;
}

// Three bytes as four characters.
inline char* Triple(const unsigned char* p, char* out) {
    return Quad(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2], out);
}

// The same, read as one word: the byte after the three must exist.
inline char* TripleOfWord(const unsigned char* p, char* out) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return Quad(v >> 8, out);
}

// The last one or two bytes, padded.
char* Tail(const unsigned char* p, size_t rest, char* out) {
    const unsigned char last[3] = {p[0], rest == 2 ? p[1] : uint8_t(0), 0};
    Triple(last, out);
    if (rest == 1) out[2] = '=';
    out[3] = '=';
    return out + 4;
}

// Whole triples, then the padded tail; out holds (n + 2) / 3 * 4 bytes.
char* Encode(const unsigned char* p, size_t n, char* out) {
    for (const unsigned char* end = p + n / 3 * 3; p < end; p += 3) out = Triple(p, out);
    return n % 3 ? Tail(p, n % 3, out) : out;
}

constexpr size_t kLineBytes = 57;

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

size_t Base64LinesSize(size_t n) {
    const size_t chars = (n + 2) / 3 * 4;
    return chars + (chars + 75) / 76 * 2;
}

void Base64Lines(std::string_view data, char* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    // Whole lines with more content after them.
    for (; n > kLineBytes; n -= kLineBytes) {
        for (size_t i = 0; i < kLineBytes / 3; ++i, p += 3) out = TripleOfWord(p, out);
        *out++ = '\r';
        *out++ = '\n';
    }
    if (n == 0) return;
    out = Encode(p, n, out);
    *out++ = '\r';
    *out++ = '\n';
}
