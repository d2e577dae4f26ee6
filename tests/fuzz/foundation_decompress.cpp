// libFuzzer target: ZDecompressStream on arbitrary bytes. Whatever it accepts
// must be what zlib itself reads from the same framing, and no more output than
// the limit; whatever it compresses must read back. A crash, a sanitizer
// report, an exception or a disagreement is a fault.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/classes.h"
#include "foundation/orvzlib.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// zlib's own reading of one stream; false unless it ends and takes all input
// (wholeInput) or ends at all.
bool ZlibRead(const std::string& data, int windowBits, bool wholeInput, std::string& out) {
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    char buf[16384];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK && out.size() <= DecompressOutputLimit());
    bool ok = rc == Z_STREAM_END && (!wholeInput || zs.avail_in == 0);
    inflateEnd(&zs);
    return ok;
}

bool IsZlibHeader(const std::string& s) {
    if (s.size() < 2) return false;
    unsigned cmf = static_cast<unsigned char>(s[0]), flg = static_cast<unsigned char>(s[1]);
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool limited = [] {
        SetDecompressOutputLimit(size_t{16} << 20);
        return true;
    }();
    (void)limited;
    const std::string input(reinterpret_cast<const char*>(data), size);

    TMemoryStream src(input), dst;
    std::string error;
    const bool ok = ZDecompressStream(src, dst, &error);
    Check(src.DataString() == input);
    Check(static_cast<size_t>(dst.Size()) <= DecompressOutputLimit());
    Check(ok || !error.empty());
    const bool gzip = size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
    if (ok && !gzip) {
        std::string theirs;
        if (IsZlibHeader(input)) {
            Check(ZlibRead(input, 15, false, theirs));
        } else {
            Check(ZlibRead(input, -15, true, theirs));
        }
        Check(theirs == dst.DataString());
    }

    // The same bytes as data: every framing reads back.
    for (int kind : {0, 1, 2}) {
        TMemoryStream plain(input), packed, back;
        Check(ZCompressStream(plain, packed, size % 4, kind));
        Check(ZDecompressStream(packed, back));
        Check(back.DataString() == input);
    }
    return 0;
}
