// The gzip (RFC 1952), zlib (RFC 1950) and raw deflate (RFC 1951) framings on
// memory streams, over zlib's deflate and inflate engine.
#pragma once

#include <string>

#include "foundation/classes.h"
#include "foundation/sysutils.h"

// A compressed input that cannot be read back (bad data, check value or length
// mismatch, truncation), or a compression that zlib refused.
ORV_DECLARE_EXCEPTION(ECompressionError, EStreamError);

// Compresses the whole source into dest (whose content it replaces). level 0..3
// stands for the zlib levels 0, 1, default (6) and 9. kind 0: zlib framing with
// the header 78 9C whatever the level; kind 1: gzip with a 10-byte header
// (no name, MTIME 0, OS 11); any other kind: raw deflate. Both streams end
// rewound. False (with the reason in errorText) when deflate failed.
bool ZCompressStream(TMemoryStream& source, TMemoryStream& dest, int level, int kind, std::string* errorText = nullptr);

// The most bytes any decompression may produce: a setting, this environment
// variable (bytes), or 1 GiB when it is not set. A larger output fails, so
// that a small hostile input cannot take the memory of the process.
constexpr const char* DecompressLimitEnvVar = "ORVEL_DECOMPRESS_LIMIT";
constexpr size_t DefaultDecompressLimit = size_t{1} << 30;
size_t DecompressOutputLimit();
// Sets the limit for the process (0 restores the default).
void SetDecompressOutputLimit(size_t bytes);

// Decompresses source into dest (whose content it replaces), recognising gzip
// (any header fields, the header checksum checked; concatenated members are
// joined), zlib (any window size; a preset dictionary is refused) and, failing
// both, raw deflate, which must take the input whole. The output obeys
// DecompressOutputLimit. True only when the data inflated to its end
// and the trailer checks hold (gzip CRC-32 and ISIZE, zlib Adler-32); otherwise
// false with the reason in errorText and dest holding what was inflated. The
// source is left as it was; both streams end rewound.
bool ZDecompressStream(TMemoryStream& source, TMemoryStream& dest, std::string* errorText = nullptr);

// The zlib format with zlib's own header for the level (78 DA at level 9):
// compress at a zlib level (-1..9), and decompress strictly (a stream without a
// valid zlib header fails). Same stream conventions as above.
bool ZCompressZlibStream(TMemoryStream& source, TMemoryStream& dest, int zlibLevel, std::string* errorText = nullptr);
bool ZDecompressZlibStream(TMemoryStream& source, TMemoryStream& dest, std::string* errorText = nullptr);
