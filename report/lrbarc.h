// Barcodes through zint: the one adapter over zint's symbols, the drawing of a
// symbol's module matrix with cairo (1-D bars and 2-D modules alike), and the
// template's barcode kinds.
#pragma once

#include <memory>
#include <string>

#include "report/lrcanvas.h"
#include "report/lrpicture.h"

struct zint_symbol;

struct TfrZintDeleter {
    void operator()(zint_symbol* s) const;
};
using TfrZintSymbol = std::unique_ptr<zint_symbol, TfrZintDeleter>;

// Encodes a text; raises EfrPrepareError with zint's message naming `owner`.
// `option3` is zint's option_3 (DM_SQUARE for square Data Matrix symbols).
TfrZintSymbol frZintEncode(int symbology, const std::string& text, const std::string& owner, int option2 = 0,
                           int option3 = 0);
int frZintRows(const zint_symbol& s);
int frZintWidth(const zint_symbol& s);
// The human-readable text zint made for the symbol.
std::string frZintText(const zint_symbol& s);
// Module c of row r (zint 2.11 packs eight modules per byte).
bool frZintModule(const zint_symbol& s, int row, int col);

// Draws the module matrix into a rectangle in the current user space: 2-D
// symbols with square modules centred, 1-D symbols stretched to the height.
// `quiet` modules of white margin are kept on every side.
void frDrawZintMatrix(cairo_t* cr, const zint_symbol& s, double x, double y, double w, double h, bool square,
                      int quiet);
// A picture of a symbol in w x h units: white background, the matrix drawn
// as vector modules (for picture objects that carry a barcode).
TfrPicture frZintPicture(const zint_symbol& s, int w, int h, bool square);

// The barcode kinds of the barcode object (BarType names).
struct TfrBarcodeKind {
    const char* Name;
    int Symbology;
    bool NumericOnly;
};
// nullptr for an unknown name.
const TfrBarcodeKind* frBarcodeKind(const std::string& barType);
