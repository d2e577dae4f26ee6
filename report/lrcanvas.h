// The one adapter over cairo, pango and fontconfig: owned handles, font
// resolution, memo text layout in report pixels, and the PDF writer the
// prepared pages are drawn into.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "report/lrutils.h"

struct TfrCairoDeleter {
    void operator()(cairo_t* p) const { cairo_destroy(p); }
    void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
    void operator()(PangoFontDescription* p) const { pango_font_description_free(p); }
    void operator()(void* gobject) const { g_object_unref(gobject); }
};
using TfrCairo = std::unique_ptr<cairo_t, TfrCairoDeleter>;
using TfrSurface = std::shared_ptr<cairo_surface_t>;
using TfrFontDesc = std::unique_ptr<PangoFontDescription, TfrCairoDeleter>;
template <class T>
using TfrGObject = std::unique_ptr<T, TfrCairoDeleter>;
TfrSurface frShareSurface(cairo_surface_t* s);

// fsBold, fsItalic, fsUnderline, fsStrikeOut.
enum TfrFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };

struct TfrFont {
    std::string Name = "Arial";
    int Size = 10;
    TColor Color = clBlack;
    unsigned Style = 0;
};

enum TfrFrameStyle { frsSolid, frsDash, frsDot, frsDashDot, frsDashDotDot, frsDouble };

// One laid-out memo: its lines (pango lines of one layout) with widths in px.
struct TfrTextBlock {
    TfrGObject<PangoLayout> Layout;
    std::vector<double> LineWidths;
    int LineCount = 0;
    double Ascent = 0;
    double Widest = 0;
};

class TfrCanvas {
public:
    using WarningSink = std::function<void(const std::string&)>;
    explicit TfrCanvas(WarningSink warn);
    ~TfrCanvas();
    TfrCanvas(const TfrCanvas&) = delete;
    TfrCanvas& operator=(const TfrCanvas&) = delete;

    // Font family actually used for a template family (warns once per family).
    std::string ResolveFamily(const std::string& family);
    // Lays text out with an em of `emPx` px; width < 0: no wrapping.
    TfrTextBlock Layout(const std::string& text, const TfrFont& font, int emPx, double width, bool wrap, double indent,
                        bool justify);

    // The PDF document. Pages are drawn in report pixels and mapped onto the
    // sheet with separate x and y scales.
    void BeginDocument(const std::string& title, const std::string& subject, const std::string& keywords,
                       const std::string& author);
    void BeginPage(double widthPt, double heightPt, double scaleX, double scaleY);
    void EndPage();
    // Finishes the file; the bytes stay until the next BeginDocument.
    void EndDocument();
    const std::string& Pdf() const { return pdf_; }
    std::string TakePdf() { return std::move(pdf_); }
    bool Drawing() const { return cr_ != nullptr; }
    cairo_t* Context() const { return cr_.get(); }

    // Drawing in px (no-ops while not drawing).
    void FillRect(double x, double y, double w, double h, TColor c);
    void Line(double x1, double y1, double x2, double y2, double width, TColor c, TfrFrameStyle style);
    void Frame(double x, double y, double w, double h, unsigned borders, double width, TColor c, TfrFrameStyle style,
               TColor fill);
    // Draws the lines of a block: the caller gives each line's x and top.
    void DrawLine(const TfrTextBlock& b, int line, double x, double top, TColor c, unsigned style);
    void PushClip(double x, double y, double w, double h);
    void PopClip();
    void DrawSurface(cairo_surface_t* s, double srcW, double srcH, double x, double y, double w, double h);

private:
    static cairo_status_t Write(void* closure, const unsigned char* data, unsigned int length);
    PangoFontDescription* FontDesc(const TfrFont& font, int emPx);

    WarningSink warn_;
    TfrGObject<PangoContext> pango_;
    std::vector<std::pair<std::string, std::string>> families_;
    std::vector<std::pair<std::string, std::unique_ptr<PangoFontDescription, TfrCairoDeleter>>> fonts_;
    std::string pdf_;
    TfrSurface surface_;
    TfrCairo cr_;
    bool pageOpen_ = false;
};
