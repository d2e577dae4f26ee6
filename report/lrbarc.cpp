/*
 * Turns text into a zint symbol and paints its modules with cairo. The encoder hands back an
 * owning handle, which the size, text and module readers then inspect; the drawing routine walks
 * those modules row by row, and the picture routine runs the same drawing on a recording surface
 * so the result stays vector. Failed encodings raise an error instead of giving an empty symbol,
 * so drawing can rely on real dimensions. A separate lookup maps template names to zint
 * symbologies.
 */
#include "report/lrbarc.h"

#include <zint.h>

#include <algorithm>
#include <cmath>

void TfrZintDeleter::operator()(zint_symbol* s) const { ZBarcode_Delete(s); }

TfrZintSymbol frZintEncode(int symbology, const std::string& text, const std::string& owner, int option2, int option3) {
    TfrZintSymbol s(ZBarcode_Create());
    if (!s) throw EfrPrepareError("barcode " + owner + ": out of memory");
    s->symbology = symbology;
    s->input_mode = UNICODE_MODE;
    s->option_2 = option2;
    s->option_3 = option3;
    s->show_hrt = 0;
    int rc =
        ZBarcode_Encode(s.get(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Codes below ZINT_ERROR are warnings and still leave a usable symbol, so they pass.
    if (rc >= ZINT_ERROR) throw EfrPrepareError("barcode " + owner + ": " + std::string(s->errtxt));
    if (s->rows <= 0 || s->width <= 0) throw EfrPrepareError("barcode " + owner + ": empty symbol");
    return s;
}

// The caps, 200 rows here and 144 * 8 = 1152 columns below, bound the indexes into encoded_data.
int frZintRows(const zint_symbol& s) { return std::min(s.rows, 200); }
int frZintWidth(const zint_symbol& s) { return std::min(s.width, 144 * 8); }
std::string frZintText(const zint_symbol& s) { return reinterpret_cast<const char*>(s.text); }

// The lowest bit is the leftmost module: column 11 is bit 3 of byte 1.
bool frZintModule(const zint_symbol& s, int row, int col) { return (s.encoded_data[row][col >> 3] >> (col & 7)) & 1; }

void frDrawZintMatrix(cairo_t* cr, const zint_symbol& s, double x, double y, double w, double h, bool square,
                      int quiet) {
    int rows = frZintRows(s), cols = frZintWidth(s);
    if (!cr || rows <= 0 || cols <= 0 || w <= 0 || h <= 0) return;
    // With w = 240, 20 columns and quiet = 2, a module is 240 / 24 = 10 wide. Bars get the quiet
    // margin at the sides; their rows fill the whole height.
    double mw = w / (cols + 2.0 * quiet);
    double mh = square ? h / (rows + 2.0 * quiet) : h / rows;
    if (square) mw = mh = std::min(mw, mh);
    double ox = x + (w - mw * cols) / 2;
    double oy = square ? y + (h - mh * rows) / 2 : y;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols;) {
            if (!frZintModule(s, r, c)) {
                ++c;
                continue;
            }
            int e = c;
            while (e < cols && frZintModule(s, r, e)) ++e;
            // One rectangle per run: no seams between neighbouring modules.
            cairo_rectangle(cr, ox + c * mw, oy + r * mh, (e - c) * mw, mh);
            c = e;
        }
    cairo_fill(cr);
    cairo_restore(cr);
}

TfrPicture frZintPicture(const zint_symbol& s, int w, int h, bool square) {
    cairo_rectangle_t extents{0, 0, static_cast<double>(w), static_cast<double>(h)};
    TfrSurface rec = frShareSurface(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents));
    {
        // The inner block destroys the context before the surface is handed to the picture.
        TfrCairo cr(cairo_create(rec.get()));
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
        cairo_paint(cr.get());
        frDrawZintMatrix(cr.get(), s, 0, 0, w, h, square, square ? 2 : 10);
    }
    TfrPicture p;
    p.AssignRecording(rec, w, h);
    return p;
}

const TfrBarcodeKind* frBarcodeKind(const std::string& barType) {
    static const TfrBarcodeKind kinds[] = {
        {"bcCode_2_5_interleaved", BARCODE_C25INTER, true},
        {"bcCode_2_5_industrial", BARCODE_C25IND, true},
        {"bcCode_2_5_matrix", BARCODE_C25STANDARD, true},
        {"bcCode39", BARCODE_CODE39, false},
        {"bcCode39Extended", BARCODE_EXCODE39, false},
        {"bcCode128A", BARCODE_CODE128, false},
        {"bcCode128B", BARCODE_CODE128B, false},
        {"bcCode128C", BARCODE_CODE128, true},
        {"bcCode93", BARCODE_CODE93, false},
        {"bcCode93Extended", BARCODE_CODE93, false},
        {"bcCodeMSI", BARCODE_MSI_PLESSEY, true},
        {"bcCodePostNet", BARCODE_POSTNET, true},
        {"bcCodeCodabar", BARCODE_CODABAR, false},
        {"bcCodeEAN8", BARCODE_EANX, true},
        {"bcCodeEAN13", BARCODE_EANX, true},
    };
    // The result points into the static table, so callers must not free it.
    for (const auto& k : kinds)
        if (SameText(k.Name, barType)) return &k;
    return nullptr;
}
