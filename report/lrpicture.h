// Pictures of picture objects: PNG (libpng), JPEG (libjpeg) and BMP (a small
// reader of our own) decoded into cairo image surfaces, or vector drawings
// (barcode symbols) kept as recording surfaces. Sizes are bounded: pictures
// come from templates, fields and files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/lrcanvas.h"

// Picture/Type tags of the template.
enum TfrPictureType { ptNone = 0, ptBMP = 1, ptMetafile = 2, ptIcon = 3, ptJPEG = 4, ptPNG = 5, ptByExt = 255 };

class TfrPicture {
public:
    static constexpr size_t MaxBytes = 32u * 1024 * 1024;
    static constexpr int64_t MaxPixels = 40'000'000;
    static constexpr int MaxSide = 20000;

    bool Empty() const { return !surface_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    cairo_surface_t* Surface() const { return surface_.get(); }
    void Clear();

    // Decodes bytes: by tag (1..254), by extension (tag 255), else by content.
    // Raises EfrPrepareError naming `owner` for unknown or broken data.
    void LoadFromBytes(std::string_view bytes, int type, const std::string& ext, const std::string& owner);
    void LoadFromFile(const std::string& fileName);
    // A drawing in its own units (w x h), replayed scaled into the object.
    void AssignRecording(TfrSurface recording, int w, int h);
    // A 32-bit ARGB image (premultiplied, cairo's layout) of w x h pixels.
    void AssignImage(TfrSurface image);

private:
    TfrSurface surface_;
    int width_ = 0;
    int height_ = 0;
};

// Format guessed from the first bytes: ptPNG, ptJPEG, ptBMP, ptIcon or ptNone.
int frSniffPicture(std::string_view bytes);
