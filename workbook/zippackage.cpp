/*
 * Unpacks a zip archive held in memory into a list of named parts, and packs such a list back into
 * archive bytes, using libzip with no file on disk. Reading and writing are independent and share
 * no state; parts keep archive order in both directions. Failures surface as EWorkbookError, with
 * libzip's own explanation where one is at hand. The smart pointers release handles on every exit,
 * so the ownership handovers to libzip have to be matched by hand.
 */
#include "workbook/zippackage.h"

#include <zip.h>

#include <memory>

namespace {

// Discarding drops pending changes and also frees the source the archive has taken over.
struct ZipDeleter {
    void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipFileDeleter {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
struct ZipSourceDeleter {
    void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDeleter>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileDeleter>;
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceDeleter>;

// The text belongs to the error object, so it is copied before zip_error_fini releases it.
std::string ErrorText(zip_error_t* e) {
    std::string s = zip_error_strerror(e);
    return s;
}

std::string ArchiveError(zip_t* z) { return zip_strerror(z); }

}  // namespace

// The archive reads straight from the caller's bytes without copying them, so they must stay valid
// throughout the call.
std::vector<TZipPart> ReadZipPackage(std::string_view bytes, size_t maxTotalSize) {
    zip_error_t err;
    zip_error_init(&err);
    ZipSourcePtr src(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err));
    if (!src) {
        std::string msg = "No se puede leer el libro: " + ErrorText(&err);
        zip_error_fini(&err);
        throw EWorkbookError(msg);
    }
    // A failed open leaves the source with the caller, so src still frees it on the throw below.
    ZipPtr z(zip_open_from_source(src.get(), ZIP_RDONLY, &err));
    if (!z) {
        std::string msg = "El libro no es un paquete zip válido: " + ErrorText(&err);
        zip_error_fini(&err);
        throw EWorkbookError(msg);
    }
    src.release();  // the archive owns the source now
    zip_error_fini(&err);

    std::vector<TZipPart> parts;
    zip_int64_t n = zip_get_num_entries(z.get(), 0);
    size_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name) throw EWorkbookError("El libro tiene una entrada sin nombre: " + ArchiveError(z.get()));
        TZipPart part;
        part.Name = name;
        if (!part.Name.empty() && part.Name.back() == '/') continue;  // folder entries carry nothing
        // Declared after z, so the entry is closed before its archive on every exit, exceptions
        // included.
        ZipFilePtr f(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
        if (!f) throw EWorkbookError("No se puede leer la parte " + part.Name + " del libro: " + ArchiveError(z.get()));
        char buf[65536];
        for (;;) {
            zip_int64_t got = zip_fread(f.get(), buf, sizeof buf);
            if (got < 0)
                throw EWorkbookError("No se puede leer la parte " + part.Name +
                                     " del libro: " + zip_file_strerror(f.get()));
            if (got == 0) break;
            // Counts bytes really unpacked, over all parts together, and checks before storing
            // them. With a limit of 100000, a part of 70000 passes (65536, then 4464), and a
            // following one of 40000 brings the total to 110000 and raises; exactly 100000 is
            // accepted.
            total += static_cast<size_t>(got);
            if (total > maxTotalSize)
                throw EWorkbookError("La parte " + part.Name + " del libro excede el tamaño admitido.");
            part.Data.append(buf, static_cast<size_t>(got));
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

std::string WriteZipPackage(const std::vector<TZipPart>& parts) {
    zip_error_t err;
    zip_error_init(&err);
    ZipSourcePtr out(zip_source_buffer_create(nullptr, 0, 0, &err));
    if (!out) {
        std::string msg = "No se puede escribir el libro: " + ErrorText(&err);
        zip_error_fini(&err);
        throw EWorkbookError(msg);
    }
    // The extra reference makes two: zip_close or zip_discard drops one, and out drops the other.
    zip_source_keep(out.get());  // read back after the archive is closed
    ZipPtr z(zip_open_from_source(out.get(), ZIP_TRUNCATE, &err));
    if (!z) {
        std::string msg = "No se puede escribir el libro: " + ErrorText(&err);
        zip_error_fini(&err);
        // No archive took the extra reference, so it is dropped here and out drops its own during
        // the throw.
        zip_source_free(out.get());
        throw EWorkbookError(msg);
    }
    zip_error_fini(&err);
    for (const TZipPart& p : parts) {
        // The data is borrowed, not copied, and is compressed only in zip_close, so parts must
        // stay unchanged until then.
        zip_source_t* s = zip_source_buffer(z.get(), p.Data.data(), p.Data.size(), 0);
        if (!s) throw EWorkbookError("No se puede escribir la parte " + p.Name + ": " + ArchiveError(z.get()));
        // With the overwrite flag a repeated name replaces the earlier entry instead of failing.
        // The archive owns s only once this succeeds.
        zip_int64_t idx = zip_file_add(z.get(), p.Name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(s);
            throw EWorkbookError("No se puede escribir la parte " + p.Name + ": " + ArchiveError(z.get()));
        }
        zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
    }
    // On failure the archive stays open, and z discards it as the exception leaves.
    if (zip_close(z.get()) != 0) throw EWorkbookError("No se puede escribir el libro: " + ArchiveError(z.get()));
    z.release();  // closed, nothing left to discard

    std::string result;
    if (zip_source_open(out.get()) != 0) throw EWorkbookError("No se puede leer el libro escrito.");
    char buf[65536];
    for (;;) {
        zip_int64_t got = zip_source_read(out.get(), buf, sizeof buf);
        if (got < 0) {
            zip_source_close(out.get());
            throw EWorkbookError("No se puede leer el libro escrito.");
        }
        if (got == 0) break;
        result.append(buf, static_cast<size_t>(got));
    }
    zip_source_close(out.get());
    return result;
}
