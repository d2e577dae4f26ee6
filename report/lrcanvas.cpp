/*
 * Measures text with pango and draws text, lines, fills and images into a PDF that cairo writes to
 * a memory string. Text layout needs just the pango context made in the constructor, so it works
 * before a document is open, and the same layout is later drawn line by line. A document runs
 * through BeginDocument, then BeginPage and EndPage for each sheet, then EndDocument, after which
 * the bytes can be taken. Drawing calls share one cairo context and do nothing while it is absent.
 * Families and font descriptions are cached across documents.
 */
#include "report/lrcanvas.h"

#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>

#include <cmath>

// Takes over the caller's reference; the surface is destroyed when the last copy of the handle
// goes.
TfrSurface frShareSurface(cairo_surface_t* s) {
    return TfrSurface(s, [](cairo_surface_t* p) { cairo_surface_destroy(p); });
}

TfrCanvas::TfrCanvas(WarningSink warn) : warn_(std::move(warn)) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    pango_.reset(pango_font_map_create_context(map));
    // Unhinted metrics: the measuring pass and the PDF must agree on widths.
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(pango_.get(), fo);
    cairo_font_options_destroy(fo);
}

TfrCanvas::~TfrCanvas() {
    try {
        // The context goes first because it holds a reference to the surface. Finishing can still
        // call Write, which is fine here since pdf_ outlives the destructor body.
        cr_.reset();
        if (surface_) cairo_surface_finish(surface_.get());
    } catch (...) {
        // Nothing to report from a destructor; the document is abandoned.
    }
}

std::string TfrCanvas::ResolveFamily(const std::string& family) {
    // The cache is keyed by the name exactly as the template wrote it. A hit returns before the
    // warning below, which is what limits it to one per name.
    for (const auto& f : families_)
        if (f.first == family) return f.second;
    std::string name = Trim(family);
    // "helvetica [urw]": the foundry is not part of the family.
    size_t br = name.find(" [");
    if (br != std::string::npos) name = Trim(name.substr(0, br));
    std::string used = "DejaVu Sans";
    if (!name.empty()) {
        FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(name.c_str()));
        if (pat) {
            FcConfigSubstitute(nullptr, pat, FcMatchPattern);
            FcDefaultSubstitute(pat);
            FcResult res;
            // Fontconfig offers its nearest font even when the family is not installed, so a match
            // alone proves nothing and the family it returned has to be compared with the one
            // asked for.
            FcPattern* match = FcFontMatch(nullptr, pat, &res);
            FcChar8* got = nullptr;
            if (match && FcPatternGetString(match, FC_FAMILY, 0, &got) == FcResultMatch && got) {
                std::string g = reinterpret_cast<const char*>(got);
                // The installed family itself, or the metric-compatible
                // Liberation face fontconfig aliases the common names to.
                if (SameText(g, name) || StartsText("Liberation", g)) used = name;
            }
            if (match) FcPatternDestroy(match);
            FcPatternDestroy(pat);
        }
    }
    // An empty name also ends up here, with the fallback font and a warning.
    if (used != name) warn_("font \"" + family + "\" is not available, DejaVu Sans is used instead");
    families_.emplace_back(family, used);
    return used;
}

PangoFontDescription* TfrCanvas::FontDesc(const TfrFont& font, int emPx) {
    // The mask 3 keeps bold and italic. Underline and strikeout are set as layout attributes in
    // Layout, so fonts that differ just in those share one description.
    std::string key = font.Name + "\x01" + std::to_string(emPx) + "\x01" + std::to_string(font.Style & 3);
    for (auto& f : fonts_)
        if (f.first == key) return f.second.get();
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, ResolveFamily(font.Name).c_str());
    // An absolute size is in pixels rather than points, so the result doesn't depend on a
    // resolution: 12 px is passed as 12 * PANGO_SCALE.
    pango_font_description_set_absolute_size(d, emPx * PANGO_SCALE);
    pango_font_description_set_weight(d, (font.Style & fsBold) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(d, (font.Style & fsItalic) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    // Emptied before the new entry goes in, so the pointer returned stays valid. Earlier pointers
    // do not survive this, so callers must not keep them.
    if (fonts_.size() > 256) fonts_.clear();
    fonts_.emplace_back(key, std::unique_ptr<PangoFontDescription, TfrCairoDeleter>(d));
    return d;
}

TfrTextBlock TfrCanvas::Layout(const std::string& text, const TfrFont& font, int emPx, double width, bool wrap,
                               double indent, bool justify) {
    TfrTextBlock b;
    b.Layout.reset(pango_layout_new(pango_.get()));
    PangoLayout* l = b.Layout.get();
    pango_layout_set_font_description(l, FontDesc(font, emPx));
    PangoAttrList* attrs = pango_attr_list_new();
    // A word broken inside keeps only the characters that fit: no hyphen.
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    if (font.Style & fsUnderline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font.Style & fsStrikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(l, attrs);
    // The layout holds its own reference to the list.
    pango_attr_list_unref(attrs);
    // Without a width the text breaks just at its own line ends, and justification has nothing to
    // stretch to, so it is set in this branch alone.
    if (wrap && width > 0) {
        pango_layout_set_width(l, static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
        if (justify) pango_layout_set_justify(l, TRUE);
    }
    if (indent > 0) pango_layout_set_indent(l, static_cast<int>(indent * PANGO_SCALE));
    pango_layout_set_text(l, text.c_str(), static_cast<int>(text.size()));
    b.LineCount = pango_layout_get_line_count(l);
    // Distance from the top of the block to the first baseline. DrawLine adds it to the top of
    // whichever line it draws.
    b.Ascent = pango_layout_get_baseline(l) / static_cast<double>(PANGO_SCALE);
    b.LineWidths.reserve(static_cast<size_t>(b.LineCount));
    for (int i = 0; i < b.LineCount; ++i) {
        PangoRectangle logical;
        // The logical extents include the advance of blanks, unlike the ink box; pango units are
        // divided back to pixels, so 2560 units become 2.5.
        pango_layout_line_get_extents(pango_layout_get_line_readonly(l, i), nullptr, &logical);
        double w = logical.width / static_cast<double>(PANGO_SCALE);
        b.LineWidths.push_back(w);
        if (w > b.Widest) b.Widest = w;
    }
    return b;
}

cairo_status_t TfrCanvas::Write(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

void TfrCanvas::BeginDocument(const std::string& title, const std::string& subject, const std::string& keywords,
                              const std::string& author) {
    pdf_.clear();
    // The size given here is provisional, as BeginPage sets the size of each sheet. Cairo hands
    // its output to Write, which appends it to pdf_.
    surface_ = frShareSurface(cairo_pdf_surface_create_for_stream(&TfrCanvas::Write, &pdf_, 595.0, 842.0));
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS)
        throw EfrPrepareError(std::string("cannot create the PDF: ") +
                              cairo_status_to_string(cairo_surface_status(surface_.get())));
    cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_CREATOR, "OrvelServices");
    if (!title.empty()) cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
    if (!subject.empty()) cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_SUBJECT, subject.c_str());
    if (!keywords.empty())
        cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_KEYWORDS, keywords.c_str());
    if (!author.empty()) cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_AUTHOR, author.c_str());
    cr_.reset(cairo_create(surface_.get()));
    pageOpen_ = false;
}

void TfrCanvas::BeginPage(double widthPt, double heightPt, double scaleX, double scaleY) {
    if (!cr_) return;
    // A page left open is closed first, so that its content is emitted before the size changes.
    if (pageOpen_) EndPage();
    cairo_pdf_surface_set_size(surface_.get(), widthPt, heightPt);
    // Reset before scaling, or the factors of successive pages would multiply. With a scale of
    // 0.75, x = 100 px lands at 75 pt.
    cairo_identity_matrix(cr_.get());
    cairo_scale(cr_.get(), scaleX, scaleY);
    pageOpen_ = true;
}

void TfrCanvas::EndPage() {
    if (!cr_ || !pageOpen_) return;
    cairo_show_page(cr_.get());
    pageOpen_ = false;
}

void TfrCanvas::EndDocument() {
    if (!cr_) return;
    if (pageOpen_) EndPage();
    // Read before the context is dropped, since a drawing error is kept in the context. Finishing
    // then flushes the remaining bytes, and the surface is asked for its own error. Both handles
    // are released before the throw, so Drawing() is false either way.
    cairo_status_t st = cairo_status(cr_.get());
    cr_.reset();
    cairo_surface_finish(surface_.get());
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(surface_.get());
    surface_.reset();
    if (st != CAIRO_STATUS_SUCCESS)
        throw EfrPrepareError(std::string("cannot write the PDF: ") + cairo_status_to_string(st));
}

namespace {
void SetColor(cairo_t* cr, TColor c) {
    TfrRGB rgb = frColorToRGB(c);
    cairo_set_source_rgb(cr, rgb.R, rgb.G, rgb.B);
}
void SetDash(cairo_t* cr, TfrFrameStyle style, double w) {
    // Dashes scale with the line width but not below one unit: a width of 2 gives dashes of 12 and
    // gaps of 4, while 0.5 gives 6 and 2.
    double u = w < 1 ? 1 : w;
    switch (style) {
        case frsDash: {
            double d[] = {6 * u, 2 * u};
            cairo_set_dash(cr, d, 2, 0);
            break;
        }
        case frsDot: {
            double d[] = {u, u};
            cairo_set_dash(cr, d, 2, 0);
            break;
        }
        case frsDashDot: {
            double d[] = {6 * u, 2 * u, u, 2 * u};
            cairo_set_dash(cr, d, 4, 0);
            break;
        }
        case frsDashDotDot: {
            double d[] = {6 * u, 2 * u, u, 2 * u, u, 2 * u};
            cairo_set_dash(cr, d, 6, 0);
            break;
        }
        default:
            // Solid and double lines clear any dash pattern.
            cairo_set_dash(cr, nullptr, 0, 0);
    }
}
}  // namespace

void TfrCanvas::FillRect(double x, double y, double w, double h, TColor c) {
    if (!cr_ || c == clNone) return;
    SetColor(cr_.get(), c);
    cairo_rectangle(cr_.get(), x, y, w, h);
    cairo_fill(cr_.get());
}

void TfrCanvas::Line(double x1, double y1, double x2, double y2, double width, TColor c, TfrFrameStyle style) {
    if (!cr_ || c == clNone || width <= 0) return;
    cairo_t* cr = cr_.get();
    SetColor(cr, c);
    cairo_set_line_width(cr, width);
    SetDash(cr, style, width);
    if (style == frsDouble) {
        // Both strokes have the full width and lie one width to either side of the given line. A
        // horizontal double line at y = 10 with width 1 is drawn at 9 and 11, leaving a gap of 1
        // between them.
        bool horizontal = std::fabs(y2 - y1) < std::fabs(x2 - x1);
        double dx = horizontal ? 0 : width, dy = horizontal ? width : 0;
        cairo_move_to(cr, x1 - dx, y1 - dy);
        cairo_line_to(cr, x2 - dx, y2 - dy);
        cairo_move_to(cr, x1 + dx, y1 + dy);
        cairo_line_to(cr, x2 + dx, y2 + dy);
    } else {
        cairo_move_to(cr, x1, y1);
        cairo_line_to(cr, x2, y2);
    }
    cairo_stroke(cr);
    // The context is shared through Context(), so the dash must not leak into later strokes.
    cairo_set_dash(cr, nullptr, 0, 0);
}

void TfrCanvas::Frame(double x, double y, double w, double h, unsigned borders, double width, TColor c,
                      TfrFrameStyle style, TColor) {
    if (!cr_ || borders == 0) return;
    // The bits are 1 left, 2 top, 4 right and 8 bottom; 15 draws the whole frame.
    if (borders & 1) Line(x, y, x, y + h, width, c, style);
    if (borders & 2) Line(x, y, x + w, y, width, c, style);
    if (borders & 4) Line(x + w, y, x + w, y + h, width, c, style);
    if (borders & 8) Line(x, y + h, x + w, y + h, width, c, style);
}

void TfrCanvas::DrawLine(const TfrTextBlock& b, int line, double x, double top, TColor c, unsigned) {
    if (!cr_ || line < 0 || line >= b.LineCount) return;
    SetColor(cr_.get(), c);
    // Cairo places text by its baseline, not by its top. Line numbers outside the block are
    // ignored above.
    cairo_move_to(cr_.get(), x, top + b.Ascent);
    pango_cairo_show_layout_line(cr_.get(), pango_layout_get_line_readonly(b.Layout.get(), line));
}

void TfrCanvas::PushClip(double x, double y, double w, double h) {
    if (!cr_) return;
    // Each PushClip needs its PopClip. Clips nest by intersection, and a restore without a
    // matching save puts the context into an error state that EndDocument would throw.
    cairo_save(cr_.get());
    cairo_rectangle(cr_.get(), x, y, w, h);
    cairo_clip(cr_.get());
}

void TfrCanvas::PopClip() {
    if (cr_) cairo_restore(cr_.get());
}

void TfrCanvas::DrawSurface(cairo_surface_t* s, double srcW, double srcH, double x, double y, double w, double h) {
    if (!cr_ || !s || srcW <= 0 || srcH <= 0 || w <= 0 || h <= 0) return;
    cairo_t* cr = cr_.get();
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    // The two axes scale separately, so proportions are not kept: a 200 x 100 source in a 50 x 50
    // box is scaled by 0.25 and 0.5. The clip is set before this, in the caller's units.
    cairo_scale(cr, w / srcW, h / srcH);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
}
