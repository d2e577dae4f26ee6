// Small shared pieces of the report engine: colours, the paper table, report
// pixel geometry, multi-line text, enumeration names and the engine's errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sysutils.h"

// Raised for templates the loader cannot read; the text starts with the position.
ORV_DECLARE_EXCEPTION(EfrLoadError, Exception);
// Raised while preparing a report (evaluation errors, unsupported features).
ORV_DECLARE_EXCEPTION(EfrPrepareError, Exception);

// Colours are $00BBGGRR; clNone is transparent.
using TColor = uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;

// A colour identifier or number; false when the text is neither. Theme colours
// other than clWindow/clWindowText/clBtnFace set `themed`.
bool frTryParseColor(std::string_view text, TColor& out, bool* themed = nullptr);
// The identifier of a colour value (clRed), or its $ form.
bool frColorByName(std::string_view name, TColor& out);
struct TfrRGB {
    double R, G, B;
};
TfrRGB frColorToRGB(TColor c);

// Paper sizes in tenths of a millimetre (portrait); false for unknown codes.
bool frPaperSize(int code, int& width, int& height);
constexpr int frCustomPaper = 256;
constexpr int frDefaultPaper = 9;  // A4

// Report pixels of a sheet from its size in tenths of a millimetre.
int frPaperWidthPx(int tenthsMm);
int frPaperHeightPx(int tenthsMm);
inline double frTenthsMmToPt(double tenthsMm) { return tenthsMm / 254.0 * 72.0; }

// Splits stored multi-line text at CRLF, CR or LF; a trailing break adds no line.
std::vector<std::string> frSplitLines(std::string_view text);
std::string frJoinLines(const std::vector<std::string>& lines, std::string_view sep = "\n");

// Follows the quoted parts ('...' or "...") of an expression or script text
// character by character; a doubled quote closes one part and opens the next.
struct TfrQuoteScan {
    char Quote = 0;
    // True for a character inside a quoted part, its closing quote included.
    bool Inside(char c) {
        if (!Quote) return false;
        if (c == Quote) Quote = 0;
        return true;
    }
    // True for a quote that opens a part.
    bool Opens(char c) {
        if (c != '\'' && c != '"') return false;
        Quote = c;
        return true;
    }
};

// Round half to even, as the engine rounds.
int frRound(double v);

// "unsupported LazReport feature X in object N (page P)".
std::string frUnsupportedText(std::string_view feature, std::string_view object, int page);
