// Stream compression: the gzip, zlib and raw framings, their interplay with
// the gzip program and with zlib streams as other programs write them, the
// worker thread, and the failures that must reach the caller.
#include <sys/resource.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/orvutilsbase.h"
#include "foundation/orvzlib.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace {

using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::TraceCapture;

// Builds compressible text of exactly n bytes. The same seed gives the same text, since the
// sequence of std::mt19937 is fixed by the standard. The loop may run past n and the final resize
// cuts back, possibly in the middle of a word or of a two-byte letter, so treat the result as
// bytes.
std::string MakeText(size_t n, uint32_t seed) {
    static const char* words[] = {"lote ",  "tarea ", "destinatario ", "FECHA ", "QV_RESULTADO ", "\r\n",
                                  "envío ", "123 ",   "0,00 ",         "Peña ",  "<xml/> "};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        s += words[rng() % std::size(words)];
        if (rng() % 7 == 0) s += std::to_string(rng() % 100000);
    }
    s.resize(n);
    return s;
}

// Takes the low byte of each draw. Such data hardly compresses, which makes it the counterpart of
// MakeText, and it is just as repeatable for a given seed.
std::string MakeRandom(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Runs a set-up deflate stream over the whole text in one call and ends it.
std::string DeflateAll(z_stream& zs, const std::string& data) {
    // deflateBound gives the worst-case size for a single Z_FINISH call, so the one deflate below
    // can reach Z_STREAM_END without a loop that grows the buffer. It needs a stream that is
    // already initialised, because the bound depends on its settings.
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case; total_out is the length really written, and the cut
    // removes the zero bytes behind it.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A zlib stream as any other program using zlib would write it.
std::string ZlibWrite(const std::string& data, int level, int windowBits, int memLevel, int strategy) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, windowBits, memLevel, strategy), Z_OK);
    return DeflateAll(zs, data);
}

// zlib's own reading of a stream (windowBits -15 raw, 15 zlib, 31 gzip).
std::string ZlibRead(const std::string& data, int windowBits) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, windowBits), Z_OK);
    std::string out;
    char buf[65536];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc;
    // Z_OK means progress with more to come, so each round empties the 64 KiB buffer and goes on.
    // On a cut stream a later call makes no progress and returns Z_BUF_ERROR, which ends the loop
    // and fails the check below instead of spinning.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

// Method 1 reads zlib streams and method 2 recognises gzip, zlib and raw data. The nullptr stands
// where a progress callback can go, and the last argument is the interval between its calls.
std::string Decompress(const std::string& data, int method) {
    TMemoryStream src(data), dst;
    DecompressStream(&src, &dst, nullptr, method, 1);
    return dst.DataString();
}

// Here method 1 writes zlib and method 2 writes gzip; other values leave the destination empty.
std::string Compress(const std::string& data, int method) {
    TMemoryStream src(data), dst;
    CompressStream(&src, &dst, nullptr, method, 1);
    return dst.DataString();
}

// The gzip program on files (pipes in both directions could block each other).
class GzipTool {
public:
    // With -c gzip writes to standard output, so the result is taken from the process's output and
    // no .gz file has to be read back.
    std::string Compress(const std::string& data, const std::vector<std::string>& options) {
        std::string f = dir_.File("in" + std::to_string(n_++) + ".txt");
        WriteStringToFile(f, data);
        std::vector<std::string> argv = {"gzip", "-c"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(f);
        auto r = RunProcess(argv, "", false);
        EXPECT_EQ(r.ExitCode, 0);
        return r.Output;
    }
    // Exit code and output of gzip -dc on the data.
    testsupport::ProcessResult Decompress(const std::string& gz) {
        std::string f = dir_.File("in" + std::to_string(n_++) + ".gz");
        WriteStringToFile(f, gz);
        return RunProcess({"gzip", "-dc", f}, "", false);
    }

private:
    TempDir dir_{"orvel-gzip"};
    // Shared by both methods, so a name is not used twice within one tool: a Compress followed by
    // a Decompress writes in0.txt and then in1.gz.
    int n_ = 0;
};

// Reads a little-endian 32-bit number; the caller must have four bytes from at onwards. The casts
// to unsigned char stop bytes from 0x80 up being sign-extended, and widening before the shift
// keeps the top byte out of the sign bit of an int. The bytes 03 00 00 00 give 3.
uint32_t LE32(const std::string& s, size_t at) {
    return uint32_t{static_cast<unsigned char>(s[at])} | uint32_t{static_cast<unsigned char>(s[at + 1])} << 8 |
           uint32_t{static_cast<unsigned char>(s[at + 2])} << 16 |
           uint32_t{static_cast<unsigned char>(s[at + 3])} << 24;
}

// ---------------------------------------------------------------------------
// Byte formats

TEST(Compression, GzipBytesOfAbc) {
    std::string gz = CompressString("abc", nullptr, 10, 2);
    // Ten header bytes and eight trailer bytes make 18. Stopping here on a shorter result keeps
    // the offsets below, such as size - 8, from wrapping around.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x0B", 10));
    // The trailer holds the CRC-32 of the uncompressed text and then its length, both
    // little-endian, so the CRC starts eight bytes from the end and the last four bytes read 3.
    EXPECT_EQ(LE32(gz, gz.size() - 8), crc32(0, reinterpret_cast<const Bytef*>("abc"), 3));
    EXPECT_EQ(gz.substr(gz.size() - 4), std::string("\x03\x00\x00\x00", 4));
    EXPECT_EQ(ZlibRead(gz.substr(10, gz.size() - 18), -15), "abc");
}

TEST(Compression, ZlibBytesOfAbc) {
    std::string z = CompressString("abc", nullptr, 10, 1);
    // Two header bytes and the four of the Adler-32 are the least a zlib stream can have besides
    // its body; the substr calls below count on them.
    ASSERT_GE(z.size(), 6u);
    EXPECT_EQ(z.substr(0, 2), "\x78\xDA");                                  // best level
    EXPECT_EQ(z.substr(z.size() - 4), std::string("\x02\x4D\x01\x27", 4));  // Adler-32 of abc, big-endian
    EXPECT_EQ(ZlibRead(z, 15), "abc");
}

TEST(Compression, FramingsLevelsAndRoundTrips) {
    const std::string datasets[] = {"", "x", MakeText(100000, 1), MakeRandom(70000, 2), std::string(300000, '\0')};
    // ZCompressStream numbers its framings 0 zlib, 1 gzip, 2 raw. This is not the numbering of
    // CompressStream and DecompressStream, where 1 is zlib and 2 is gzip, so the two must not be
    // swapped when a case is added.
    for (int kind : {0, 1, 2}) {
        for (int level = 0; level <= 3; ++level) {
            for (const std::string& data : datasets) {
                TMemoryStream src(data), dst;
                ASSERT_TRUE(ZCompressStream(src, dst, level, kind));
                const std::string& out = dst.DataString();
                // Both streams stand at the start again afterwards. That lets dst serve as the
                // source of ZDecompressStream below without a seek, and lets other tests compress
                // one source twice in a row.
                EXPECT_EQ(dst.Position(), 0);
                EXPECT_EQ(src.Position(), 0);
                if (kind == 0) {
                    // The two header bytes stay the same at levels 0 to 3. Method 1 of
                    // CompressStream differs: it writes 78 DA.
                    EXPECT_EQ(out.substr(0, 2), "\x78\x9C") << "level " << level;
                    EXPECT_EQ(ZlibRead(out, 15), data);
                } else if (kind == 1) {
                    EXPECT_EQ(out.substr(0, 4), std::string("\x1F\x8B\x08\x00", 4));
                    EXPECT_EQ(ZlibRead(out, 31), data);
                } else {
                    EXPECT_EQ(ZlibRead(out, -15), data);
                }
                // Level 0 stores: nothing is smaller than the input.
                if (level == 0) { EXPECT_GE(out.size(), data.size()); }
                // Selects the MakeText set by its size: the other sets have 0, 1, 70000 and 300000
                // bytes. A new set of 100000 bytes would fall under this check too.
                if (level == 3 && data.size() == 100000) { EXPECT_LT(out.size(), data.size() / 2); }
                TMemoryStream back;
                std::string error;
                // The call is not told the kind; it has to recognise the framing from the bytes
                // alone.
                EXPECT_TRUE(ZDecompressStream(dst, back, &error)) << error;
                EXPECT_EQ(back.DataString(), data) << "kind " << kind << " level " << level;
                EXPECT_EQ(dst.DataString(), out);  // the source is left as it was
            }
        }
    }
}

TEST(Compression, MethodsOfTheWaitingRoutines) {
    std::string text = MakeText(200000, 3);
    std::string z = Compress(text, 1), gz = Compress(text, 2);
    EXPECT_EQ(z.substr(0, 2), "\x78\xDA");
    EXPECT_EQ(gz.substr(0, 3), "\x1F\x8B\x08");
    EXPECT_EQ(ZlibRead(z, 15), text);
    // Byte equality between the string and the stream routine holds because the gzip header
    // carries a zero time, so equal text gives equal output whenever it is packed.
    EXPECT_EQ(CompressString(text, nullptr, 10, 2), gz);
    EXPECT_EQ(Decompress(z, 1), text);
    for (const std::string& c : {z, gz, ZlibWrite(text, 6, -15, 8, Z_DEFAULT_STRATEGY)})
        EXPECT_EQ(Decompress(c, 2), text);  // method 2 recognises all three framings
    // Any other method produces nothing.
    EXPECT_EQ(Compress(text, 3), "");
    EXPECT_EQ(Decompress(gz, 0), "");
    EXPECT_EQ(CompressString(text, nullptr, 10, 7), "");
}

// ---------------------------------------------------------------------------
// Interplay with gzip and with zlib streams written elsewhere

TEST(CompressionInterop, OurGzipReadsBackWithTheGzipProgram) {
    GzipTool tool;
    for (const std::string& data : {std::string("abc"), MakeText(1 << 20, 4), MakeRandom(100000, 5)}) {
        // Both entry points are tried, the string routine and the stream routine, so each has its
        // output judged by the gzip program.
        for (const std::string& gz : {CompressString(data, nullptr, 10, 2), Compress(data, 2)}) {
            auto r = tool.Decompress(gz);
            EXPECT_EQ(r.ExitCode, 0);  // no warning either (exit code 2)
            EXPECT_EQ(r.Output, data);
        }
    }
}

TEST(CompressionInterop, GzipProgramOutputReadsBack) {
    GzipTool tool;
    std::string data = MakeText(500000, 6);
    const std::vector<std::vector<std::string>> options = {{}, {"-1"}, {"-9"}, {"-n"}, {"-N"}, {"--rsyncable"}};
    for (const auto& opt : options) {
        std::string gz = tool.Compress(data, opt);
        EXPECT_EQ(Decompress(gz, 2), data) << (opt.empty() ? "" : opt[0]);
    }
    // The name the program stores (FNAME) is skipped.
    std::string named = tool.Compress(data, {"-N"});
    // Bit 3 of the flag byte says that a file name follows the header. Without this check the -N
    // round could pass on a gzip that stored no name, and would prove nothing about skipping one.
    ASSERT_TRUE(static_cast<unsigned char>(named[3]) & 0x08);
    // Concatenated members, as "cat a.gz b.gz" makes them, are one stream to gzip.
    std::string a = MakeText(3000, 7), b = MakeRandom(2000, 8);
    // One member comes from the gzip program and one from our routine. The program's own reading
    // is checked first, as the yardstick for ours.
    std::string both = tool.Compress(a, {}) + CompressString(b, nullptr, 10, 2);
    EXPECT_EQ(tool.Decompress(both).Output, a + b);
    EXPECT_EQ(Decompress(both, 2), a + b);
}

TEST(CompressionInterop, GzipHeaderFieldsAreSkipped) {
    std::string data = MakeText(50000, 9);
    TMemoryStream src(data), raw;
    // Kind 2 gives the bare deflate body, so the header and trailer around it can be put together
    // by hand.
    ASSERT_TRUE(ZCompressStream(src, raw, 2, 2));
    std::string trailer;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    // CRC first and then the length, each with its lowest byte first: 50000 is 0xC350 and is
    // appended as 50 C3 00 00.
    for (uint32_t v : {crc, static_cast<uint32_t>(data.size())})
        for (int i = 0; i < 4; ++i) trailer += static_cast<char>((v >> (8 * i)) & 0xFF);
    // FHCRC | FEXTRA | FNAME | FCOMMENT, with an MTIME and another OS byte.
    std::string header("\x1F\x8B\x08\x1E\x10\x20\x30\x40\x02\x03", 10);
    // The literal is split after \x00 because A and B are hexadecimal digits and would otherwise
    // be read as part of the escape. The explicit length 7 is needed since the zero bytes would
    // end a C string early: two bytes of field length and the five of the field.
    header += std::string(
        "\x05\x00"
        "AB\x02\x00z",
        7);  // extra field of five bytes
    header += std::string("informe.pdf\0", 12);
    // The length counts bytes, not letters: twelve up to the space, two each for ¿ and ñ in UTF-8,
    // one for the question mark and one for the closing NUL make 18. Changing the text means
    // counting again.
    header += std::string("comentario: ¿ñ?\0", 18);
    // Computed after the extra field, name and comment are in place, because the header checksum
    // covers every header byte before it. Just the low 16 bits of the CRC-32 are stored.
    uint32_t hcrc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(header.data()), header.size()));
    header += static_cast<char>(hcrc & 0xFF);  // header checksum (the gzip program checks it)
    header += static_cast<char>((hcrc >> 8) & 0xFF);
    std::string gz = header + raw.DataString() + trailer;
    EXPECT_EQ(Decompress(gz, 2), data);
    GzipTool tool;
    EXPECT_EQ(tool.Decompress(gz).Output, data) << "the hand-made body is not valid gzip";
}

TEST(CompressionInterop, ZlibStreamsOfOtherWriters) {
    // Text followed by random bytes gives each writer both compressible and incompressible
    // stretches in one stream.
    std::string data = MakeText(150000, 10) + MakeRandom(20000, 11);
    struct Case {
        int level, windowBits, memLevel, strategy;
    } cases[] = {
        {6, 15, 8, Z_DEFAULT_STRATEGY},
        {9, 15, 9, Z_DEFAULT_STRATEGY},
        {1, 15, 1, Z_DEFAULT_STRATEGY},
        {0, 15, 8, Z_DEFAULT_STRATEGY},
        {6, 9, 8, Z_DEFAULT_STRATEGY},
        {6, 10, 8, Z_DEFAULT_STRATEGY},
        {6, 12, 8, Z_DEFAULT_STRATEGY},
        {6, 14, 8, Z_DEFAULT_STRATEGY},
        {6, 15, 8, Z_FILTERED},
        {6, 15, 8, Z_HUFFMAN_ONLY},
        {6, 15, 8, Z_RLE},
        {6, 15, 8, Z_FIXED},
    };
    // The window size also selects zlib's framing: 12 writes a zlib stream, -12 raw deflate and 16
    // + 12 = 28 gzip. Each case therefore runs in all three framings, and method 1 is given just
    // the zlib one.
    for (const Case& c : cases) {
        std::string z = ZlibWrite(data, c.level, c.windowBits, c.memLevel, c.strategy);
        EXPECT_EQ(Decompress(z, 1), data) << c.level << "/" << c.windowBits << "/" << c.strategy;
        EXPECT_EQ(Decompress(z, 2), data) << c.level << "/" << c.windowBits << "/" << c.strategy;
        std::string raw = ZlibWrite(data, c.level, -c.windowBits, c.memLevel, c.strategy);
        EXPECT_EQ(Decompress(raw, 2), data) << "raw " << c.windowBits;
        std::string gz = ZlibWrite(data, c.level, 16 + c.windowBits, c.memLevel, c.strategy);
        EXPECT_EQ(Decompress(gz, 2), data) << "gzip " << c.windowBits;
    }
    // What we write as zlib, zlib's one-call reader accepts.
    std::string ours = Compress(data, 1);
    std::string back(data.size(), '\0');
    // Goes in as the room available and comes back as the length written. The room is exactly the
    // size of the data, so a stream that held more would fail with Z_BUF_ERROR.
    uLongf len = back.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &len, reinterpret_cast<const Bytef*>(ours.data()),
                         ours.size()),
              Z_OK);
    EXPECT_EQ(back, data);
}

// ---------------------------------------------------------------------------
// Failures reach the caller

TEST(CompressionFailures, BadTruncatedAndMismatchedInputRaise) {
    std::string text = MakeText(100000, 12);
    std::string gz = Compress(text, 2);
    TMemoryStream zsrc(text), zdst;
    ASSERT_TRUE(ZCompressStream(zsrc, zdst, 2, 0));
    std::string z = zdst.DataString();
    std::string z9 = Compress(text, 1);
    TMemoryStream rdst;
    ASSERT_TRUE(ZCompressStream(zsrc, rdst, 2, 2));
    std::string raw = rdst.DataString();
    // Takes the string by value, so gz, z and z9 stay intact for the other cases. The mask is
    // XORed in: byte 2 of the gzip header, 08, becomes 07 with mask 0x0F, a method other than
    // deflate.
    auto flip = [](std::string s, size_t at, unsigned char mask) {
        s[at] = static_cast<char>(s[at] ^ mask);
        return s;
    };
    // Offsets count from the end of the stream. In gzip, size - 8 is the lowest CRC byte and size
    // - 1 the top byte of ISIZE, where mask 0x10 turns 0x000186A0 (100000) into 0x100186A0. In
    // zlib the last four bytes are the Adler-32. The dictionary case starts with 78 BB, which
    // passes the header check (0x78BB = 31 * 997) and has the FDICT bit set.
    struct Case {
        const char* what;
        std::string input;
        int method;
        const char* reason;  // part of the error text
    } cases[] = {
        {"gzip header only", gz.substr(0, 6), 2, "cabecera gzip"},
        {"gzip without trailer", gz.substr(0, gz.size() - 8), 2, "CRC-32 y la longitud"},
        {"gzip half trailer", gz.substr(0, gz.size() - 4), 2, "CRC-32 y la longitud"},
        {"gzip cut in the middle", gz.substr(0, gz.size() / 2), 2, "truncados"},
        {"gzip CRC", flip(gz, gz.size() - 8, 0x01), 2, "CRC-32"},
        {"gzip ISIZE", flip(gz, gz.size() - 1, 0x10), 2, "ISIZE"},
        {"gzip bad data", gz.substr(0, 10) + std::string(200, '\xFF'), 2, "no válidos"},
        {"gzip method", flip(gz, 2, 0x0F), 2, "método"},
        {"gzip name never ends", std::string("\x1F\x8B\x08\x08\0\0\0\0\0\x03name", 14), 2, "cabecera gzip"},
        {"zlib Adler", flip(z, z.size() - 1, 0x80), 2, "Adler-32"},
        {"zlib without Adler", z.substr(0, z.size() - 2), 2, "Adler-32"},
        {"zlib cut", z.substr(0, z.size() / 3), 2, "truncados"},
        {"raw cut", raw.substr(0, raw.size() / 2), 2, "truncados"},
        {"raw garbage", std::string("\xFF\xFF\xFF\xFF\xFF\xFF", 6), 2, "no válidos"},
        {"method 1 of gzip", gz, 1, "cabecera zlib"},
        {"method 1 Adler", flip(z9, z9.size() - 2, 0x04), 1, "no válidos"},
        {"method 1 cut", z9.substr(0, z9.size() - 10), 1, "truncados"},
        {"method 1 dictionary", std::string("\x78\xBB\x00\x00\x00\x01\x03\x00", 8), 1, "diccionario"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the count of exactly one below belongs to this failure
        // and not to an earlier one.
        TraceCapture trace(tlError);
        TMemoryStream src(c.input), dst;
        try {
            DecompressStream(&src, &dst, nullptr, c.method, 1);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ECompressionError& e) {
            // Matches part of the Spanish message, so rewording a message in the routine means
            // updating the table above.
            EXPECT_NE(e.Message().find(c.reason), std::string::npos) << c.what << ": " << e.Message();
        }
        EXPECT_EQ(trace.Count("(error  , 65001): Compression error: "), 1u) << c.what;
    }
    // The framing routine itself answers false with the reason.
    TMemoryStream bad(flip(gz, gz.size() - 8, 0x01)), out;
    std::string error;
    // Unlike DecompressStream, this routine does not throw on bad data.
    EXPECT_FALSE(ZDecompressStream(bad, out, &error));
    EXPECT_NE(error.find("CRC-32"), std::string::npos);
}

TEST(CompressionFailures, TrailerSizeDoesNotSizeTheOutput) {
    // A tiny member whose ISIZE claims 4 GiB.
    std::string gz = CompressString("tiny", nullptr, 10, 2);
    // Overwrites the last four bytes, which makes ISIZE 0xFFFFFFFF, or 4294967295, for a text of
    // four bytes.
    for (int i = 1; i <= 4; ++i) gz[gz.size() - static_cast<size_t>(i)] = '\xFF';
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    TMemoryStream src(gz), dst;
    EXPECT_THROW(DecompressStream(&src, &dst, nullptr, 2, 1), ECompressionError);
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is a high-water mark, in kilobytes on Linux, so the difference is the growth of
    // the peak during the call. Reserving and filling what ISIZE claims would go far beyond the
    // 256 MiB allowed here.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kilobytes of peak memory";

    // A genuine 1000:1 stream still inflates whole.
    std::string zeros(64 << 20, '\0');
    std::string packed = CompressString(zeros, nullptr, 10, 2);
    // 64 MiB is 67108864 bytes, so the packed form has to stay under 134217. This shows that a
    // high ratio alone is no ground for refusing a stream.
    EXPECT_LT(packed.size(), zeros.size() / 500);
    EXPECT_EQ(Decompress(packed, 2), zeros);
}

// A source stream that fails while the worker reads it.
class BrokenStream : public TMemoryStream {
public:
    // The base gets real content so that the stream does not count as empty: with an empty source
    // CompressStream returns without doing anything, and Read would not be reached.
    BrokenStream() : TMemoryStream(std::string(100000, 'x')) {}
    int64_t Read(void*, int64_t) override { throw EReadError("disco roto"); }
};

// A source stream whose first read waits until the caller has seen a number
// of progress calls: the worker is busy for as long as the test needs.
class GatedStream : public TMemoryStream {
public:
    GatedStream(std::string data, int callsBeforeReading)
        : TMemoryStream(std::move(data)), callsBeforeReading_(callsBeforeReading) {}
    int64_t Read(void* buffer, int64_t count) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The condition is tested under the mutex before waiting, so progress calls that came
            // before this read are not lost. There is no time limit: if the calls stop short of
            // the number, the read and the test hang.
            opened_.wait(lock, [this] { return calls_ >= callsBeforeReading_; });
        }
        // The lock is released by now, so ProgressSeen is not held up while data is copied. Reads
        // are capped at 4096 bytes, so a text of 40000 bytes takes at least ten.
        return TMemoryStream::Read(buffer, std::min<int64_t>(count, 4096));
    }
    // Called from the progress callback while the worker may be waiting in Read. The count changes
    // under the mutex; otherwise the waiting side could miss the change and sleep on.
    void ProgressSeen() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    int calls_ = 0;
    const int callsBeforeReading_;
};

// Not a memory stream, so the worker copies it.
class PlainStream : public TStream {
public:
    explicit PlainStream(TStream& inner) : inner_(inner) {}
    int64_t Read(void* b, int64_t n) override { return inner_.Read(b, n); }
    int64_t Write(const void* b, int64_t n) override { return inner_.Write(b, n); }
    int64_t Seek(int64_t o, TSeekOrigin origin) override { return inner_.Seek(o, origin); }

private:
    // A reference and not a copy: the wrapped stream has to outlive this one, so the tests declare
    // it first.
    TStream& inner_;
};

TEST(CompressionWorker, ExceptionInTheWorkerReachesTheCaller) {
    TraceCapture trace(tlError);
    BrokenStream broken;
    // The wrapper hides that broken is a memory stream, so the data has to be fetched through
    // Read, which throws.
    PlainStream source(broken);
    TMemoryStream dst;
    try {
        // The exception has to arrive with its own type and text, and not as ECompressionError,
        // although it arises on the worker thread.
        CompressStream(&source, &dst, nullptr, 2, 1);
        ADD_FAILURE() << "no error";
    } catch (const EReadError& e) { EXPECT_EQ(e.Message(), "disco roto"); }
    EXPECT_EQ(trace.Count("(error  , 65001): Compression error: disco roto\r\n"), 1u);
    EXPECT_EQ(dst.Size(), 0);
}

TEST(CompressionWorker, ProgressAfterEveryInterval) {
    std::string data = MakeText(40000, 13);
    GatedStream gated(data, 5);
    PlainStream source(gated);  // the worker reads only after five progress calls
    TMemoryStream dst;
    int calls = 0;
    bool argsOk = true;
    CompressStream(
        &source, &dst,
        [&](TObject* s, int64_t a, int64_t b) {
            ++calls;
            argsOk = argsOk && s == nullptr && a == 0 && b == 0;
            gated.ProgressSeen();
        },
        2, 5);
    // At least five and not exactly five: the gate opens at the fifth call, and more may come
    // while the worker reads and compresses.
    EXPECT_GE(calls, 5);
    EXPECT_TRUE(argsOk);
    EXPECT_EQ(Decompress(dst.DataString(), 2), data);
}

TEST(CompressionWorker, EmptyAndMissingStreamsDoNothing) {
    {
        TraceCapture trace(tlTrace);
        EXPECT_EQ(CompressString("", nullptr, 10, 2), "");
        EXPECT_EQ(trace.Count("Compress string...\r\n"), 1u);
        EXPECT_EQ(trace.Count("...compress OK\r\n"), 1u);
        EXPECT_EQ(trace.Count("compression..."), 0u);  // no worker ran
    }
    // The destination starts with content, so the check at the end shows that none of the four
    // calls cleared or rewrote it. In the last call it serves as the source, with no destination
    // given.
    TMemoryStream empty, dst("kept");
    CompressStream(&empty, &dst, nullptr, 2, 1);
    DecompressStream(&empty, &dst, nullptr, 2, 1);
    CompressStream(nullptr, &dst, nullptr, 2, 1);
    DecompressStream(&dst, nullptr, nullptr, 2, 1);
    EXPECT_EQ(dst.DataString(), "kept");
}

TEST(CompressionWorker, TraceOfASuccessfulCall) {
    // Packed before the capture starts, so the trace lines of the compression do not mix with
    // those looked for below.
    std::string gz = CompressString("hola", nullptr, 10, 2);
    TraceCapture trace(tlTrace);
    EXPECT_EQ(Decompress(gz, 2), "hola");
    std::string t = trace.Text();
    size_t a = t.find("Decompress stream...\r\n"), b = t.find("...gzip decompression...\r\n"),
           c = t.find("...(de)compression done\r\n"), d = t.find("...decompress OK\r\n");
    // A line that is not found gives npos, the largest size_t, so for a, b and c one of the
    // comparisons below fails by itself. With d absent, c < d would still hold, which is why d has
    // its own check.
    ASSERT_NE(d, std::string::npos) << t;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
}

TEST(CompressionWorker, FileStreamsAndDestinations) {
    TempDir dir("orvel-zfile");
    std::string data = MakeText(300000, 14);
    WriteStringToFile(dir.File("plain.txt"), data);
    {
        TFileStream src(dir.File("plain.txt"), fmOpenRead);
        src.SetPosition(1000);  // the whole source counts, wherever it stands
        // Both file streams close at the end of this block, before the packed file is read back by
        // name.
        TFileStream dst(dir.File("packed.gz"), fmCreate);
        CompressStream(&src, &dst, nullptr, 2, 1);
        EXPECT_EQ(dst.Position(), 0);
    }
    GzipTool tool;
    EXPECT_EQ(tool.Decompress(ReadFileToString(dir.File("packed.gz"))).Output, data);
    {
        TFileStream src(dir.File("packed.gz"), fmOpenRead);
        TFileStream dst(dir.File("back.txt"), fmCreate);
        DecompressStream(&src, &dst, nullptr, 2, 1);
    }
    EXPECT_EQ(ReadFileToString(dir.File("back.txt")), data);
    // A memory-stream destination holds exactly the output afterwards.
    TMemoryStream src(Compress(data, 1)), dst(std::string(1 << 20, 'j'));
    // The destination holds 1048576 old bytes, more than the 300000 of output, and stands in the
    // middle of them. Leftovers behind the output, or writing from position 77, would show in the
    // comparison.
    dst.SetPosition(77);
    DecompressStream(&src, &dst, nullptr, 1, 1);
    EXPECT_EQ(dst.DataString(), data);
    EXPECT_EQ(dst.Position(), 0);
}

TEST(CompressionWorker, ManyCallersAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Six threads make 30 round trips each. t is captured by value because the loop goes on
    // changing it; failures is shared, hence atomic, and the joins below come before it is read.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 30; ++i) {
                // Sizes run from 1000 to 29913 bytes. Since i stays below 100, t * 100 + i gives
                // each round trip a seed of its own, and a result mixed up between threads would
                // not match. Even rounds use method 1, odd ones method 2.
                std::string data = MakeText(static_cast<size_t>(1000 + 997 * i), static_cast<uint32_t>(t * 100 + i));
                std::string packed = CompressString(data, nullptr, 1, 1 + i % 2);
                if (Decompress(packed, 1 + i % 2) != data) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hostile and damaged input: nothing that is not whole, checked compressed data
// comes back as data, and no input makes more output than the limit allows.

namespace {

// A zlib stream compressed against a preset dictionary (FDICT set).
std::string ZlibWithDictionary(const std::string& data, const std::string& dictionary) {
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, 6), Z_OK);
    // Has to come after deflateInit and before the first deflate. zlib then sets FDICT and puts
    // the Adler-32 of the dictionary in the header, even if the data makes no use of the
    // dictionary.
    EXPECT_EQ(deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                                   static_cast<uInt>(dictionary.size())),
              Z_OK);
    return DeflateAll(zs, data);
}

// A gzip body whose header carries a file name and a header checksum.
std::string GzipWithHeaderCrc(const std::string& data, bool rightCrc) {
    TMemoryStream src(data), raw;
    EXPECT_TRUE(ZCompressStream(src, raw, 2, 2));
    // Flag byte 0x0A is FHCRC (2) plus FNAME (8), so the name comes next and the two checksum
    // bytes after it.
    std::string header("\x1F\x8B\x08\x0A\0\0\0\0\0\x03", 10);
    header += std::string("lote.csv\0", 9);
    uint32_t hcrc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(header.data()), header.size()));
    // Flips a bit within the low 16, the ones that are stored; a change higher up would be cut off
    // and leave the checksum right.
    if (!rightCrc) hcrc ^= 0x0100;
    header += static_cast<char>(hcrc & 0xFF);
    header += static_cast<char>((hcrc >> 8) & 0xFF);
    std::string trailer;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    for (uint32_t v : {crc, static_cast<uint32_t>(data.size())})
        for (int i = 0; i < 4; ++i) trailer += static_cast<char>((v >> (8 * i)) & 0xFF);
    return header + raw.DataString() + trailer;
}

// Restores the process's output limit at the end of a test.
struct LimitGuard {
    explicit LimitGuard(size_t bytes) { SetDecompressOutputLimit(bytes); }
    // Runs also when a failed ASSERT returns early from the test, so a lowered limit does not leak
    // into the tests that follow.
    ~LimitGuard() { SetDecompressOutputLimit(0); }
};

}  // namespace

TEST(CompressionHostile, InputsThatAreNotWholeCheckedDataFail) {
    const std::string text = MakeText(40000, 21);
    const std::string gz = Compress(text, 2);
    TMemoryStream zsrc(text), zdst, rdst;
    ASSERT_TRUE(ZCompressStream(zsrc, zdst, 2, 0));
    ASSERT_TRUE(ZCompressStream(zsrc, rdst, 2, 2));
    const std::string z = zdst.DataString(), raw = rdst.DataString();
    // The opening bracket is 0x5B, binary 01011011. Deflate reads from the lowest bit: 1 marks the
    // final block and the next two give type 1, fixed Huffman codes; the opening brace, 0x7B, has
    // the same low bits. In "gzip cut" nine bytes go, the trailer and the last byte of the body,
    // so the reason is truncated data and not the absent trailer.
    struct Case {
        const char* what;
        std::string input;
        const char* reason;  // part of the error text
    } cases[] = {
        // Plain texts whose first bytes read as a short final deflate block.
        {"plain text, JSON list", "[\n  1, 2, 3\n]\n", "no son deflate"},
        {"plain text, JSON object", "{\n  \"lote\": 1\n}\n", "no son deflate"},
        {"plain text, CSV", "[\nPedido;Importe\n", "no son deflate"},
        {"raw data followed by more bytes", raw + "resto", "no son deflate"},
        {"raw data cut", raw.substr(0, raw.size() - 3), "truncados"},
        {"gzip cut", gz.substr(0, gz.size() - 9), "truncados"},
        {"zlib cut", z.substr(0, z.size() / 2), "truncados"},
        {"gzip with a wrong header checksum", GzipWithHeaderCrc(text, false), "FHCRC"},
        {"zlib with a preset dictionary", ZlibWithDictionary("abc", "qqqqqqqq"), "diccionario"},
        {"zlib with a preset dictionary it uses", ZlibWithDictionary(text, text.substr(0, 2000)), "diccionario"},
    };
    for (const Case& c : cases) {
        TMemoryStream src(c.input), dst;
        std::string error;
        EXPECT_FALSE(ZDecompressStream(src, dst, &error)) << c.what << " gave " << dst.Size() << " bytes";
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        // Fresh streams for the second way in: the same input has to make ZDecompressStream return
        // false and DecompressStream throw.
        TMemoryStream src2(c.input), dst2;
        EXPECT_THROW(DecompressStream(&src2, &dst2, nullptr, 2, 1), ECompressionError) << c.what;
    }
    // The sound forms of the same inputs still read back, and gzip agrees.
    std::string good = GzipWithHeaderCrc(text, true);
    EXPECT_EQ(Decompress(good, 2), text);
    GzipTool tool;
    EXPECT_EQ(tool.Decompress(good).Output, text);
    EXPECT_NE(tool.Decompress(GzipWithHeaderCrc(text, false)).ExitCode, 0);
}

TEST(CompressionHostile, BitFlipsNeverGiveOtherData) {
    const std::string text = MakeText(3000, 22);
    TMemoryStream zsrc(text), zdst;
    ASSERT_TRUE(ZCompressStream(zsrc, zdst, 2, 0));
    struct Framing {
        const char* what;
        std::string data;
    } framings[] = {
        {"gzip", Compress(text, 2)}, {"zlib", zdst.DataString()}, {"gzip, FHCRC", GzipWithHeaderCrc(text, true)}};
    for (const Framing& f : framings) {
        int failed = 0;
        for (size_t at = 0; at < f.data.size(); ++at) {
            // Tries bits 0, 3 and 6, so each byte is damaged three times, one bit at a time.
            for (int bit = 0; bit < 8; bit += 3) {
                std::string damaged = f.data;
                damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
                TMemoryStream src(damaged), dst;
                if (ZDecompressStream(src, dst)) {
                    // Only the bytes no check covers (MTIME, XFL, OS) may change.
                    EXPECT_EQ(dst.DataString(), text) << f.what << " byte " << at << " bit " << bit;
                } else {
                    ++failed;
                }
            }
        }
        // With three tries per byte, more than two thirds must be refused: for 1000 bytes, over
        // 2000 of 3000. The few header bytes that no check covers fit easily into the rest.
        EXPECT_GT(failed, static_cast<int>(f.data.size() * 2)) << f.what;
    }
}

TEST(CompressionHostile, OutputLimitStopsBombs) {
    EXPECT_EQ(DefaultDecompressLimit, size_t{1} << 30);
    // 4 << 20 is 4194304, the number written out in the message looked for below, so the two
    // change together.
    const size_t limit = size_t{4} << 20;
    LimitGuard guard(limit);
    EXPECT_EQ(DecompressOutputLimit(), limit);
    // 48 MiB, twelve times the limit.
    const std::string zeros(size_t{48} << 20, '\0');
    TMemoryStream src(zeros), zdst, rdst;
    ASSERT_TRUE(ZCompressStream(src, zdst, 3, 0));
    ASSERT_TRUE(ZCompressStream(src, rdst, 3, 2));
    const std::string gz = CompressString(zeros, nullptr, 10, 2);
    const std::string z9 = Compress(zeros, 1);
    // The packed form stays below 64 KiB, so it is the size of the output and not that of the
    // input that sets off the limit.
    ASSERT_LT(gz.size(), size_t{64} << 10);
    // The two members hold 3 MiB each, so neither passes 4 MiB alone but together they reach 6.
    // The case holds only if the limit counts the output of the whole stream and not of each
    // member.
    struct Case {
        const char* what;
        std::string input;
        int method;
    } cases[] = {
        {"gzip", gz, 2},
        {"two gzip members",
         CompressString(std::string(3 << 20, 'a'), nullptr, 10, 2) +
             CompressString(std::string(3 << 20, 'b'), nullptr, 10, 2),
         2},
        {"zlib", zdst.DataString(), 2},
        {"raw", rdst.DataString(), 2},
        {"zlib, method 1", z9, 1},
    };
    for (const Case& c : cases) {
        TMemoryStream in(c.input), out;
        try {
            DecompressStream(&in, &out, nullptr, c.method, 1);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ECompressionError& e) {
            EXPECT_NE(e.Message().find("superan el límite de 4194304 bytes"), std::string::npos)
                << c.what << ": " << e.Message();
        }
        // Output may have been written before the stop, so the destination need not be empty, but
        // it must not have grown past the limit.
        EXPECT_LE(out.Size(), static_cast<int64_t>(limit)) << c.what;
    }
    // Exactly the limit is allowed.
    const std::string full(limit, 'x');
    // The boundary is tried with gzip and with zlib, so a comparison that is one byte too strict
    // shows in either.
    EXPECT_EQ(Decompress(CompressString(full, nullptr, 10, 2), 2), full);
    EXPECT_EQ(Decompress(Compress(full, 1), 1), full);
}
