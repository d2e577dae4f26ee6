#include "foundation/orvzlib.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "foundation/trace.h"

namespace {

// zlib counts in 32-bit units; larger buffers are fed in slices of this size.
constexpr size_t kSlice = size_t{1} << 30;
// deflate cannot expand more than about 1032:1; a trailer's ISIZE that claims
// more is not believed when sizing the output.
constexpr size_t kMaxRatio = 1032;
// The most that a size hint may reserve ahead of the actual output.
constexpr size_t kMaxHint = size_t{64} << 20;
// Output is inflated in steps of this size, so that its check value is
// computed while the bytes are still in the cache.
constexpr size_t kOutStep = size_t{256} << 10;

std::atomic<size_t>& OutputLimit() {
    static std::atomic<size_t> limit{[] {
        const char* v = std::getenv(DecompressLimitEnvVar);
        if (v && *v) {
            char* end = nullptr;
            unsigned long long n = std::strtoull(v, &end, 10);
            if (end && *end == '\0' && n > 0) return static_cast<size_t>(n);
        }
        return DefaultDecompressLimit;
    }()};
    return limit;
}

// The running check value of the inflated bytes.
enum class Check { None, Crc32, Adler32 };

int ZlibLevel(int level) {
    switch (level) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 3:
            return 9;
        default:
            return Z_DEFAULT_COMPRESSION;
    }
}

void SetError(std::string* errorText, std::string text) {
    if (errorText) *errorText = std::move(text);
}

// zlib's checksums take at most a uInt of bytes a call.
uint32_t Checksum(uLong (*sum)(uLong, const Bytef*, uInt), const unsigned char* data, size_t len) {
    uLong value = sum(0L, Z_NULL, 0);
    while (len > 0) {
        size_t n = std::min(len, kSlice);
        value = sum(value, data, static_cast<uInt>(n));
        data += n;
        len -= n;
    }
    return static_cast<uint32_t>(value);
}

uint32_t Crc32(const unsigned char* data, size_t len) { return Checksum(crc32, data, len); }

uint32_t Adler32(const unsigned char* data, size_t len) { return Checksum(adler32, data, len); }

void PutLE32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutBE32(std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetLE32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t GetBE32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Deflates data and appends the result to out. windowBits -15 raw, 15 zlib.
bool Deflate(const unsigned char* data, size_t len, std::string& out, int zlibLevel, int windowBits,
             std::string* errorText) {
    z_stream zs{};
    if (deflateInit2(&zs, zlibLevel, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        SetError(errorText, "ZCompressStream: no se pudo iniciar la compresión.");
        return false;
    }
    size_t start = out.size();
    size_t bound = len <= kSlice ? deflateBound(&zs, static_cast<uLong>(len)) : len + len / 100 + 1024;
    out.resize(start + bound);
    size_t used = start;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (used == out.size()) out.resize(out.size() + std::max<size_t>(out.size() / 2, 65536));
        size_t inNow = std::min(len, kSlice);
        zs.next_in = const_cast<Bytef*>(data);
        zs.avail_in = static_cast<uInt>(inNow);
        size_t outNow = std::min(out.size() - used, kSlice);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        zs.avail_out = static_cast<uInt>(outNow);
        rc = deflate(&zs, inNow == len ? Z_FINISH : Z_NO_FLUSH);
        size_t consumed = inNow - zs.avail_in;
        data += consumed;
        len -= consumed;
        used += outNow - zs.avail_out;
        if (rc == Z_STREAM_ERROR) break;
    }
    deflateEnd(&zs);
    out.resize(used);
    if (rc != Z_STREAM_END) {
        SetError(errorText, "ZCompressStream: error en la compresión.");
        return false;
    }
    return true;
}

// Inflates from data[0..len) until the end of one deflate (or zlib) stream,
// appending to out. consumed receives the input bytes the stream took. hint is
// the expected output size (already bounded by the caller); checkValue
// receives the CRC-32 or Adler-32 of the bytes appended.
bool Inflate(const unsigned char* data, size_t len, std::string& out, size_t& consumed, int windowBits, size_t hint,
             std::string* errorText, Check check = Check::None, uint32_t* checkValue = nullptr) {
    uLong sum = check == Check::Crc32 ? crc32(0L, Z_NULL, 0) : adler32(0L, Z_NULL, 0);
    consumed = 0;
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) {
        SetError(errorText, "ZDecompressStream: no se pudo iniciar la descompresión.");
        return false;
    }
    size_t used = out.size();
    // One byte beyond the limit is room enough to tell that it was passed.
    const size_t limit = DecompressOutputLimit();
    const size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
    // A little beyond the hint, so that an output of exactly that size fits.
    out.resize(std::max(used, std::min(used + std::max<size_t>(hint, 4096) + 1024, cap)));
    const unsigned char* in = data;
    size_t left = len;
    int rc = Z_OK;
    std::string failure;
    for (;;) {
        if (used == out.size()) out.resize(std::min(out.size() + std::max<size_t>(out.size(), 65536), cap));
        size_t inNow = std::min(left, kSlice);
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(inNow);
        size_t outNow = std::min(out.size() - used, kOutStep);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        zs.avail_out = static_cast<uInt>(outNow);
        rc = inflate(&zs, Z_NO_FLUSH);
        size_t took = inNow - zs.avail_in;
        size_t made = outNow - zs.avail_out;
        const Bytef* fresh = reinterpret_cast<const Bytef*>(out.data() + used);
        if (check == Check::Crc32) sum = crc32(sum, fresh, static_cast<uInt>(made));
        if (check == Check::Adler32) sum = adler32(sum, fresh, static_cast<uInt>(made));
        in += took;
        left -= took;
        used += made;
        if (used > limit) {
            used = limit;
            failure = fmt::format("ZDecompressStream: los datos descomprimidos superan el límite de {} bytes.", limit);
            break;
        }
        if (rc == Z_STREAM_END) break;
        if (rc == Z_NEED_DICT) {
            failure = "ZDecompressStream: los datos zlib requieren un diccionario previo.";
            break;
        }
        if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
            failure =
                fmt::format("ZDecompressStream: datos comprimidos no válidos ({}).", zs.msg ? zs.msg : "error de zlib");
            break;
        }
        // No progress possible: the input ended before the stream did.
        if (left == 0 && zs.avail_out > 0) {
            failure = "ZDecompressStream: los datos comprimidos están truncados.";
            break;
        }
        if (took == 0 && made == 0 && left > 0 && zs.avail_out > 0) {
            failure = "ZDecompressStream: los datos comprimidos están truncados.";
            break;
        }
    }
    inflateEnd(&zs);
    out.resize(used);
    consumed = len - left;
    if (checkValue) *checkValue = static_cast<uint32_t>(sum);
    if (!failure.empty()) {
        SetError(errorText, failure);
        return false;
    }
    return true;
}

size_t BoundedHint(size_t claimed, size_t compressedLen) {
    size_t plausible = compressedLen > (SIZE_MAX - 1024) / kMaxRatio ? SIZE_MAX : compressedLen * kMaxRatio + 1024;
    return std::min({claimed, plausible, kMaxHint});
}

bool IsGzip(const unsigned char* p, size_t len) { return len >= 2 && p[0] == 0x1F && p[1] == 0x8B; }

bool IsZlibHeader(const unsigned char* p, size_t len) {
    if (len < 2) return false;
    unsigned cmf = p[0], flg = p[1];
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// Skips one gzip member header; pos is the offset of the deflate data.
bool ParseGzipHeader(const unsigned char* p, size_t len, size_t& pos, std::string* errorText) {
    const char* truncated = "ZDecompressStream: la cabecera gzip está incompleta.";
    if (len < 10) {
        SetError(errorText, truncated);
        return false;
    }
    if (p[2] != 8) {
        SetError(errorText, fmt::format("ZDecompressStream: método de compresión gzip no soportado ({}).", p[2]));
        return false;
    }
    unsigned flg = p[3];
    if (flg & 0xE0) {
        SetError(errorText, "ZDecompressStream: la cabecera gzip lleva indicadores reservados.");
        return false;
    }
    pos = 10;  // ID1 ID2 CM FLG MTIME(4) XFL OS
    if (flg & 0x04) {
        if (len - pos < 2) {
            SetError(errorText, truncated);
            return false;
        }
        size_t xlen = size_t{p[pos]} | size_t{p[pos + 1]} << 8;
        pos += 2;
        if (len - pos < xlen) {
            SetError(errorText, truncated);
            return false;
        }
        pos += xlen;
    }
    for (unsigned bit : {0x08u, 0x10u}) {  // file name, comment: zero-terminated
        if (!(flg & bit)) continue;
        const void* z = std::memchr(p + pos, 0, len - pos);
        if (!z) {
            SetError(errorText, truncated);
            return false;
        }
        pos = static_cast<size_t>(static_cast<const unsigned char*>(z) - p) + 1;
    }
    if (flg & 0x02) {
        if (len - pos < 2) {
            SetError(errorText, truncated);
            return false;
        }
        // The low half of the CRC-32 of the header bytes before it, as gzip checks it.
        uint32_t stored = uint32_t{p[pos]} | uint32_t{p[pos + 1]} << 8;
        if ((Crc32(p, pos) & 0xFFFF) != stored) {
            SetError(errorText, "ZDecompressStream: la suma de control de la cabecera gzip (FHCRC) no coincide.");
            return false;
        }
        pos += 2;
    }
    return true;
}

void WarnTrailing(size_t n, const char* framing) {
    Trace(tlWarning, fmt::format("ZDecompressStream: se ignoran {} bytes que siguen a los datos {}.", n, framing));
}

bool DecompressGzip(const unsigned char* p, size_t len, std::string& out, std::string* errorText) {
    size_t at = 0;
    // The last member's ISIZE (the whole input's last four bytes) sizes the
    // output only within what deflate can produce from this input.
    size_t hint = len >= 18 ? BoundedHint(GetLE32(p + len - 4), len) : 0;
    for (bool first = true;; first = false) {
        size_t hdr;
        if (!ParseGzipHeader(p + at, len - at, hdr, errorText)) return false;
        at += hdr;
        size_t memberStart = out.size(), consumed;
        uint32_t crc = 0;
        if (!Inflate(p + at, len - at, out, consumed, -15, first ? hint : 0, errorText, Check::Crc32, &crc))
            return false;
        at += consumed;
        if (len - at < 8) {
            SetError(errorText, "ZDecompressStream: faltan la suma CRC-32 y la longitud al final de los datos gzip.");
            return false;
        }
        size_t memberLen = out.size() - memberStart;
        if (crc != GetLE32(p + at)) {
            SetError(errorText, "ZDecompressStream: la suma CRC-32 de los datos gzip no coincide.");
            return false;
        }
        // ISIZE is the length modulo 2^32.
        if (static_cast<uint32_t>(memberLen) != GetLE32(p + at + 4)) {
            SetError(errorText, "ZDecompressStream: la longitud de los datos gzip (ISIZE) no coincide.");
            return false;
        }
        at += 8;
        if (at == len) return true;
        if (!IsGzip(p + at, len - at)) {
            // gzip itself ignores padding and trailing garbage after a whole member.
            WarnTrailing(len - at, "gzip");
            return true;
        }
    }
}

bool DecompressZlibFramed(const unsigned char* p, size_t len, std::string& out, std::string* errorText) {
    // A preset dictionary is not something these streams can be given: skipping
    // its id would inflate against the wrong (empty) window.
    if (p[1] & 0x20) {
        SetError(errorText, "ZDecompressStream: los datos zlib requieren un diccionario previo.");
        return false;
    }
    size_t at = 2;
    size_t consumed;
    uint32_t adler = 0;
    if (!Inflate(p + at, len - at, out, consumed, -15, BoundedHint(len * 4, len), errorText, Check::Adler32, &adler))
        return false;
    at += consumed;
    if (len - at < 4) {
        SetError(errorText, "ZDecompressStream: falta la suma Adler-32 al final de los datos zlib.");
        return false;
    }
    if (adler != GetBE32(p + at)) {
        SetError(errorText, "ZDecompressStream: la suma Adler-32 de los datos zlib no coincide.");
        return false;
    }
    at += 4;
    if (at < len) WarnTrailing(len - at, "zlib");
    return true;
}

const unsigned char* Bytes(const TMemoryStream& s) { return reinterpret_cast<const unsigned char*>(s.Memory()); }

// Replaces dest's content with out and rewinds both streams.
void Finish(TMemoryStream& source, TMemoryStream& dest, std::string& out) {
    dest.MutableData().swap(out);
    dest.SetPosition(0);
    source.SetPosition(0);
}

}  // namespace

bool ZCompressStream(TMemoryStream& source, TMemoryStream& dest, int level, int kind, std::string* errorText) {
    const unsigned char* data = Bytes(source);
    size_t len = static_cast<size_t>(source.Size());
    std::string out;
    if (kind == 1) {
        static const char header[10] = {'\x1F', '\x8B', '\x08', 0, 0, 0, 0, 0, 0, '\x0B'};
        out.assign(header, sizeof header);
    } else if (kind == 0) {
        out = "\x78\x9C";
    }
    bool ok = Deflate(data, len, out, ZlibLevel(level), -15, errorText);
    if (ok) {
        if (kind == 1) {
            PutLE32(out, Crc32(data, len));
            PutLE32(out, static_cast<uint32_t>(len));
        } else if (kind == 0) {
            PutBE32(out, Adler32(data, len));
        }
    }
    Finish(source, dest, out);
    return ok;
}

bool ZDecompressStream(TMemoryStream& source, TMemoryStream& dest, std::string* errorText) {
    const unsigned char* p = Bytes(source);
    size_t len = static_cast<size_t>(source.Size());
    std::string out;
    bool ok;
    if (IsGzip(p, len)) {
        ok = DecompressGzip(p, len, out, errorText);
    } else if (IsZlibHeader(p, len)) {
        ok = DecompressZlibFramed(p, len, out, errorText);
    } else {
        size_t consumed = 0;
        ok = Inflate(p, len, out, consumed, -15, BoundedHint(len * 4, len), errorText);
        // Raw data has no header to recognise it by: it counts only when the
        // deflate stream takes it whole. Plain text often begins with bytes that
        // read as a short final block.
        if (ok && consumed < len) {
            SetError(errorText,
                     fmt::format("ZDecompressStream: los datos no son deflate: quedan {} bytes tras el bloque final.",
                                 len - consumed));
            ok = false;
        }
    }
    Finish(source, dest, out);
    return ok;
}

size_t DecompressOutputLimit() { return OutputLimit().load(std::memory_order_relaxed); }

void SetDecompressOutputLimit(size_t bytes) { OutputLimit().store(bytes == 0 ? DefaultDecompressLimit : bytes); }

bool ZCompressZlibStream(TMemoryStream& source, TMemoryStream& dest, int zlibLevel, std::string* errorText) {
    std::string out;
    bool ok = Deflate(Bytes(source), static_cast<size_t>(source.Size()), out, zlibLevel, 15, errorText);
    Finish(source, dest, out);
    return ok;
}

bool ZDecompressZlibStream(TMemoryStream& source, TMemoryStream& dest, std::string* errorText) {
    const unsigned char* p = Bytes(source);
    size_t len = static_cast<size_t>(source.Size());
    std::string out;
    bool ok;
    if (!IsZlibHeader(p, len)) {
        SetError(errorText, "ZDecompressStream: los datos no llevan una cabecera zlib válida.");
        ok = false;
    } else {
        // zlib checks the header, the dictionary flag and the Adler-32 itself.
        size_t consumed = 0;
        ok = Inflate(p, len, out, consumed, 15, BoundedHint(len * 4, len), errorText);
        if (ok && consumed < len) WarnTrailing(len - consumed, "zlib");
    }
    Finish(source, dest, out);
    return ok;
}
