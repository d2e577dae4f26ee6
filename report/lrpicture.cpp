/*
 * Turns picture bytes into 32-bit cairo image surfaces for TfrPicture. A load picks a format from
 * the given type, the file extension or the leading bytes, then runs the PNG, JPEG or BMP decoder.
 * Each decoder checks the declared dimensions before allocating pixels, and each hands back a
 * finished surface whose size the picture then copies. Failures inside the decoders end in an
 * EfrPrepareError naming the owner; the JPEG path first carries libjpeg's error out of C code as a
 * plain message.
 */
#include "report/lrpicture.h"

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <filesystem>
#include <cstring>
#include <vector>

namespace {

// Being noreturn lets callers use it as the last statement of a branch or switch case without a
// break or a dummy return.
[[noreturn]] void Bad(const std::string& owner, const std::string& what) {
    throw EfrPrepareError("picture of " + owner + ": " + what);
}

// Takes 64-bit sides so that callers can pass unsigned or negated header values unclipped. The
// side limits are tested before the product, so w * h is computed for bounded sides only.
void CheckSize(int64_t w, int64_t h, const std::string& owner) {
    if (w <= 0 || h <= 0) Bad(owner, "empty image");
    if (w > TfrPicture::MaxSide || h > TfrPicture::MaxSide || w * h > TfrPicture::MaxPixels)
        Bad(owner, "image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels exceeds the limit");
}

TfrSurface NewImage(int w, int h, const std::string& owner) {
    // Cairo reports failure through an error surface, not a null pointer, so the status has to be
    // asked. Wrapping the surface first means it is released when Bad throws.
    TfrSurface s = frShareSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) Bad(owner, "out of memory");
    return s;
}

// Stores one pixel in cairo's premultiplied ARGB.
inline uint32_t Pixel(unsigned r, unsigned g, unsigned b, unsigned a) {
    // Cairo expects colour already scaled by alpha, so no channel may exceed it: r = 200 with a =
    // 128 is stored as 200 * 128 / 255 = 100. With a = 255 the values stay unchanged.
    r = r * a / 255;
    g = g * a / 255;
    b = b * a / 255;
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// An image from packed rows of RGBA (4 channels) or opaque RGB (3) bytes.
TfrSurface ImageFromPixels(const unsigned char* px, int w, int h, int channels, const std::string& owner) {
    TfrSurface s = NewImage(w, h, owner);
    // Cairo requires a flush before its pixel memory is touched directly, and a mark_dirty
    // afterwards so that it notices the new contents.
    cairo_surface_flush(s.get());
    unsigned char* dst = cairo_image_surface_get_data(s.get());
    int stride = cairo_image_surface_get_stride(s.get());
    for (int y = 0; y < h; ++y) {
        // Destination rows are stepped by cairo's stride, while the source rows are packed at w *
        // channels bytes with no padding.
        auto* row = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * stride);
        const unsigned char* src = px + static_cast<size_t>(y) * w * channels;
        for (int x = 0; x < w; ++x, src += channels)
            row[x] = Pixel(src[0], src[1], src[2], channels == 4 ? src[3] : 255);
    }
    cairo_surface_mark_dirty(s.get());
    return s;
}

TfrSurface DecodePng(std::string_view bytes, const std::string& owner) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
        Bad(owner, std::string("broken PNG data (") + img.message + ")");
    // The header alone has been read here, so an oversized image is refused before its pixel
    // buffer is allocated.
    CheckSize(img.width, img.height, owner);
    // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from it. Libpng then
    // converts whatever the file holds to four 8-bit channels, as ImageFromPixels expects with
    // channels = 4.
    img.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
        std::string msg = img.message;
        png_image_free(&img);
        Bad(owner, "broken PNG data (" + msg + ")");
    }
    return ImageFromPixels(rgba.data(), static_cast<int>(img.width), static_cast<int>(img.height), 4, owner);
}

// Mgr has to stay the first member: libjpeg knows only the jpeg_error_mgr pointer, and JpegFail
// casts it back to the whole struct.
struct JpegError {
    jpeg_error_mgr Mgr;
    jmp_buf Jump;
    char Message[JMSG_LENGTH_MAX];
};

// Warnings of damaged data stay quiet; errors end the decoding.
void JpegQuiet(j_common_ptr) {}

// Libjpeg does not allow error_exit to return, so control jumps back to the setjmp in
// DecodeJpegRaw. The text is formatted first, while the failing call's state is still intact.
void JpegFail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->Message);
    std::longjmp(e->Jump, 1);
}

// No C++ objects live across the setjmp region: libjpeg reports by longjmp.
bool DecodeJpegRaw(const unsigned char* data, size_t size, unsigned char** out, int* w, int* h, char* msg) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    // The error manager is installed before jpeg_create_decompress, because that call can itself
    // report an error.
    cinfo.err = jpeg_std_error(&err.Mgr);
    err.Mgr.error_exit = JpegFail;
    err.Mgr.output_message = JpegQuiet;
    err.Message[0] = 0;
    *out = nullptr;
    // Zero on the direct call; the branch runs when JpegFail jumps here. *out is null until the
    // buffer is allocated, so freeing it is valid at whatever stage decoding failed.
    if (setjmp(err.Jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::free(*out);
        *out = nullptr;
        std::strncpy(msg, err.Message, JMSG_LENGTH_MAX);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    // Applies the same limits as CheckSize, but returns a message instead of throwing, so that the
    // decompressor is destroyed on the way out. It comes before jpeg_start_decompress, which
    // allocates working memory.
    if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > TfrPicture::MaxSide ||
        cinfo.image_height > TfrPicture::MaxSide ||
        static_cast<int64_t>(cinfo.image_width) * cinfo.image_height > TfrPicture::MaxPixels) {
        jpeg_destroy_decompress(&cinfo);
        std::strcpy(msg, "image exceeds the size limit");
        return false;
    }
    // Goes after jpeg_read_header, which fills in defaults, and before the start. It fixes three
    // bytes per pixel, which rowBytes relies on; a colour space libjpeg cannot convert ends in
    // JpegFail.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    *w = static_cast<int>(cinfo.output_width);
    *h = static_cast<int>(cinfo.output_height);
    size_t rowBytes = static_cast<size_t>(*w) * 3;
    *out = static_cast<unsigned char*>(std::malloc(rowBytes * static_cast<size_t>(*h)));
    if (!*out) {
        jpeg_destroy_decompress(&cinfo);
        std::strcpy(msg, "out of memory");
        return false;
    }
    // Libjpeg advances output_scanline itself, so it serves as both the loop counter and the row
    // index.
    while (cinfo.output_scanline < cinfo.output_height) {
        unsigned char* row = *out + rowBytes * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

TfrSurface DecodeJpeg(std::string_view bytes, const std::string& owner) {
    unsigned char* rgb = nullptr;
    int w = 0, h = 0;
    char msg[JMSG_LENGTH_MAX] = {0};
    if (!DecodeJpegRaw(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &rgb, &w, &h, msg))
        Bad(owner, std::string("broken JPEG data (") + msg + ")");
    // Takes over the malloc'ed buffer, so it is freed even if ImageFromPixels throws.
    std::unique_ptr<unsigned char, void (*)(void*)> hold(rgb, std::free);
    return ImageFromPixels(rgb, w, h, 3, owner);
}

// Reads a little-endian value without a bounds check; the caller must guarantee at + 4 bytes. The
// casts through unsigned char keep bytes above 127 from being sign-extended. Bytes 54, 1, 0, 0
// give 54 + 256 = 310.
uint32_t U32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t U16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Uncompressed Windows bitmaps (1, 4, 8, 24, 32 bits; bottom-up or top-down).
TfrSurface DecodeBmp(std::string_view b, const std::string& owner) {
    // 54 bytes are the 14-byte file header plus the smallest accepted info header of 40, which
    // covers every fixed field read below.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') Bad(owner, "broken BMP data");
    uint32_t dataOffset = U32(b, 10);
    uint32_t headerSize = U32(b, 14);
    if (headerSize < 40 || 14 + static_cast<size_t>(headerSize) > b.size()) Bad(owner, "unsupported BMP header");
    auto w = static_cast<int32_t>(U32(b, 18));
    auto h = static_cast<int32_t>(U32(b, 22));
    uint16_t bpp = U16(b, 28);
    uint32_t compression = U32(b, 30);
    uint32_t colors = U32(b, 46);
    bool topDown = h < 0;
    // Negative height marks top-down rows. It is widened before negation, since the lowest 32-bit
    // value has no positive counterpart.
    int64_t hh = topDown ? -static_cast<int64_t>(h) : h;
    CheckSize(w, hh, owner);
    if (compression != 0 && !(compression == 3 && (bpp == 32 || bpp == 16)))
        Bad(owner, "compressed BMP data is not supported");
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
        Bad(owner, "BMP with " + std::to_string(bpp) + " bits per pixel is not supported");
    std::vector<uint32_t> palette;
    if (bpp <= 8) {
        // A colour count of zero means the full palette, such as 16 entries for 4 bits. Entries
        // take four bytes in blue, green, red order, the fourth being ignored.
        size_t n = colors ? colors : (1u << bpp);
        if (n > 256) Bad(owner, "broken BMP palette");
        size_t at = 14 + headerSize;
        if (at + n * 4 > b.size()) Bad(owner, "broken BMP palette");
        for (size_t i = 0; i < n; ++i)
            palette.push_back(Pixel(static_cast<unsigned char>(b[at + 4 * i + 2]),
                                    static_cast<unsigned char>(b[at + 4 * i + 1]),
                                    static_cast<unsigned char>(b[at + 4 * i]), 255));
    }
    // Rows are padded to multiples of four bytes: 5 pixels at 24 bits need 15 bytes and occupy
    // (120 + 31) / 32 * 4 = 16.
    size_t rowBytes = ((static_cast<size_t>(w) * bpp + 31) / 32) * 4;
    // The offset is tested first so that the subtraction cannot wrap around.
    if (dataOffset > b.size() || rowBytes * static_cast<size_t>(hh) > b.size() - dataOffset)
        Bad(owner, "truncated BMP data");
    int ih = static_cast<int>(hh);
    TfrSurface s = NewImage(w, ih, owner);
    cairo_surface_flush(s.get());
    unsigned char* dst = cairo_image_surface_get_data(s.get());
    int stride = cairo_image_surface_get_stride(s.get());
    for (int y = 0; y < ih; ++y) {
        // Bottom-up files store the last row first, so for a height of 10 output row 0 comes from
        // stored row 9.
        int srcRow = topDown ? y : ih - 1 - y;
        const auto* src =
            reinterpret_cast<const unsigned char*>(b.data()) + dataOffset + rowBytes * static_cast<size_t>(srcRow);
        auto* row = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            uint32_t px = 0;
            switch (bpp) {
                case 1:
                case 4:
                case 8: {
                    int perByte = 8 / bpp;
                    unsigned byte = src[x / perByte];
                    // The leftmost pixel sits in the highest bits. At 4 bits, x = 2 reads byte 1
                    // with shift 4, and x = 3 the same byte with shift 0.
                    int shift = 8 - bpp * (x % perByte + 1);
                    unsigned idx = (byte >> shift) & ((1u << bpp) - 1);
                    // An index past a shortened palette gives opaque black.
                    px = idx < palette.size() ? palette[idx] : 0xFF000000;
                    break;
                }
                case 24:
                    px = Pixel(src[3 * x + 2], src[3 * x + 1], src[3 * x], 255);
                    break;
                case 32:
                    px = Pixel(src[4 * x + 2], src[4 * x + 1], src[4 * x], 255);
                    break;
            }
            row[x] = px;
        }
    }
    cairo_surface_mark_dirty(s.get());
    return s;
}

}  // namespace

// Each length test guards the comparison after it, as the view may be shorter than a signature.
// Icons are recognised although they cannot be decoded, which gives them their own error message.
int frSniffPicture(std::string_view b) {
    if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ptPNG;
    if (b.size() >= 3 && std::memcmp(b.data(), "\xFF\xD8\xFF", 3) == 0) return ptJPEG;
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return ptBMP;
    if (b.size() >= 4 && std::memcmp(b.data(), "\0\0\1\0", 4) == 0) return ptIcon;
    return ptNone;
}

void TfrPicture::Clear() {
    surface_.reset();
    width_ = height_ = 0;
}

// The old picture is dropped first, so empty input or a failed load leaves an empty one. A type
// from 1 to 254 is taken as the format without looking at the bytes; other values, apart from
// ptByExt, are sniffed.
void TfrPicture::LoadFromBytes(std::string_view bytes, int type, const std::string& ext, const std::string& owner) {
    Clear();
    if (bytes.empty()) return;
    if (bytes.size() > MaxBytes) Bad(owner, "picture data larger than " + std::to_string(MaxBytes) + " bytes");
    int kind = type;
    if (type == ptByExt) {
        std::string e = LowerCase(ext);
        // Accepts the extension with or without its dot, so ".JPG" and "jpg" both select JPEG.
        if (!e.empty() && e[0] == '.') e.erase(0, 1);
        if (e == "png")
            kind = ptPNG;
        else if (e == "jpg" || e == "jpeg" || e == "jpe")
            kind = ptJPEG;
        else if (e == "bmp")
            kind = ptBMP;
        else if (e == "ico")
            kind = ptIcon;
        else if (e == "wmf" || e == "emf")
            kind = ptMetafile;
        else
            Bad(owner, "picture format \"" + ext + "\" is not supported (PNG, JPEG and BMP are)");
    } else if (type <= 0 || type > 254) {
        kind = frSniffPicture(bytes);
    }
    switch (kind) {
        case ptPNG:
            surface_ = DecodePng(bytes, owner);
            break;
        case ptJPEG:
            surface_ = DecodeJpeg(bytes, owner);
            break;
        case ptBMP:
            surface_ = DecodeBmp(bytes, owner);
            break;
        case ptMetafile:
            Bad(owner, "metafile pictures are not supported");
        case ptIcon:
            Bad(owner, "icon pictures are not supported (PNG, JPEG and BMP are)");
        default:
            Bad(owner, "unknown picture format (PNG, JPEG and BMP are supported)");
    }
    // Reached only after a successful decode, since the remaining cases throw.
    width_ = cairo_image_surface_get_width(surface_.get());
    height_ = cairo_image_surface_get_height(surface_.get());
}

void TfrPicture::LoadFromFile(const std::string& fileName) {
    std::error_code ec;
    // The size is checked before reading, so a huge file never gets into memory. An error here
    // leaves the current picture untouched, because LoadFromBytes has not yet cleared it.
    auto size = std::filesystem::file_size(fileName, ec);
    if (ec) throw EfrPrepareError("picture file " + fileName + " cannot be read");
    if (size > MaxBytes)
        throw EfrPrepareError("picture file " + fileName + " is larger than " + std::to_string(MaxBytes) + " bytes");
    std::string data = ReadFileToString(fileName);
    // Type 0 selects the format by content, so the file's extension plays no part.
    LoadFromBytes(data, 0, std::string(), fileName);
}

// The size comes from the caller and is stored as given, whereas AssignImage reads it from the
// surface.
void TfrPicture::AssignRecording(TfrSurface recording, int w, int h) {
    surface_ = std::move(recording);
    width_ = w;
    height_ = h;
}

// A null image is allowed and leaves the picture empty with zero size.
void TfrPicture::AssignImage(TfrSurface image) {
    surface_ = std::move(image);
    width_ = surface_ ? cairo_image_surface_get_width(surface_.get()) : 0;
    height_ = surface_ ? cairo_image_surface_get_height(surface_.get()) : 0;
}
