/*
 * Looks up and converts the small values a report is built from. Colour text is tried against two
 * name tables and then as a number, giving a value with red in the low byte that frColorToRGB
 * splits into fractions for drawing. Paper codes give sizes in tenths of a millimetre, which the
 * two pixel functions scale and round through frRound. The rest cuts stored text into lines, joins
 * lines again and words one error message. The tables are constant and no function keeps state, so
 * calls may come in any order.
 */
#include "report/lrutils.h"

#include <cmath>
#include <cstdlib>

namespace {

struct NamedColor {
    const char* Name;
    TColor Value;
};

// Red sits in the low byte and blue in the third, so 0x000080 is dark red and 0x800000 dark blue.
// Different names may share a value, as clGray and clDkGray do, so a value does not lead back to a
// single name.
constexpr NamedColor kColors[] = {
    {"clBlack", 0x000000},      {"clMaroon", 0x000080},   {"clGreen", 0x008000},  {"clOlive", 0x008080},
    {"clNavy", 0x800000},       {"clPurple", 0x800080},   {"clTeal", 0x808000},   {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0},     {"clRed", 0x0000FF},      {"clLime", 0x00FF00},   {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},       {"clFuchsia", 0xFF00FF},  {"clAqua", 0xFFFF00},   {"clWhite", 0xFFFFFF},
    {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xF0CAA6},  {"clCream", 0xF0FBFF},  {"clMedGray", 0xA4A0A0},
    {"clNone", clNone},         {"clDefault", clDefault}, {"clWindow", 0xFFFFFF}, {"clWindowText", 0x000000},
    {"clBtnFace", 0xF0F0F0},    {"clLtGray", 0xC0C0C0},   {"clDkGray", 0x808080},
};

// Theme colours we can only guess: drawn light grey, with a warning.
constexpr const char* kThemeColors[] = {"clScrollBar",
                                        "clBackground",
                                        "clActiveCaption",
                                        "clInactiveCaption",
                                        "clMenu",
                                        "clWindowFrame",
                                        "clMenuText",
                                        "clCaptionText",
                                        "clActiveBorder",
                                        "clInactiveBorder",
                                        "clAppWorkspace",
                                        "clHighlight",
                                        "clHighlightText",
                                        "clBtnShadow",
                                        "clGrayText",
                                        "clBtnText",
                                        "clInactiveCaptionText",
                                        "clBtnHighlight",
                                        "cl3DDkShadow",
                                        "cl3DLight",
                                        "clInfoText",
                                        "clInfoBk",
                                        "clHotLight",
                                        "clForm"};

// W and H are tenths of a millimetre: code 9 is 2100 x 2970, which is 210 x 297 mm. Several
// entries are wider than tall, such as code 4 with 4318 x 2794, so callers cannot assume W <= H.
// Codes 48 and 49 have no entry and count as unknown.
struct Paper {
    int Code, W, H;
};
constexpr Paper kPapers[] = {
    {1, 2159, 2794},   {2, 2159, 2794},   {3, 2794, 4318},   {4, 4318, 2794},   {5, 2159, 3556},   {6, 1397, 2159},
    {7, 1842, 2667},   {8, 2970, 4200},   {9, 2100, 2970},   {10, 2100, 2970},  {11, 1480, 2100},  {12, 2570, 3640},
    {13, 1820, 2570},  {14, 2159, 3302},  {15, 2150, 2750},  {16, 2540, 3556},  {17, 2794, 4318},  {18, 2159, 2794},
    {19, 984, 2254},   {20, 1048, 2413},  {21, 1143, 2635},  {22, 1207, 2794},  {23, 1270, 2921},  {24, 4318, 5588},
    {25, 5588, 8636},  {26, 8636, 11176}, {27, 1100, 2200},  {28, 1620, 2290},  {29, 3240, 4580},  {30, 2290, 3240},
    {31, 1140, 1620},  {32, 1140, 2290},  {33, 2500, 3530},  {34, 1760, 2500},  {35, 1760, 1250},  {36, 1100, 2300},
    {37, 984, 1905},   {38, 920, 1651},   {39, 3778, 2794},  {40, 2159, 3048},  {41, 2159, 3302},  {42, 2500, 3530},
    {43, 1000, 1480},  {44, 2286, 2794},  {45, 2540, 2794},  {46, 3810, 2794},  {47, 2200, 2200},  {50, 2355, 3048},
    {51, 2355, 3810},  {52, 2969, 4572},  {53, 2354, 3223},  {54, 2101, 2794},  {55, 2100, 2970},  {56, 2355, 3048},
    {57, 2270, 3560},  {58, 3050, 4870},  {59, 2159, 3223},  {60, 2100, 3300},  {61, 1480, 2100},  {62, 1820, 2570},
    {63, 3220, 4450},  {64, 1740, 2350},  {65, 2010, 2760},  {66, 4200, 5940},  {67, 2970, 4200},  {68, 3220, 4450},
    {69, 2000, 1480},  {70, 1050, 1480},  {71, 2400, 1320},  {72, 2160, 2770},  {73, 1200, 2350},  {74, 900, 2050},
    {75, 2794, 2159},  {76, 4200, 2970},  {77, 2970, 2100},  {78, 2100, 1480},  {79, 3640, 2570},  {80, 2570, 1820},
    {81, 1480, 1000},  {82, 1480, 2000},  {83, 1480, 1050},  {84, 3320, 2400},  {85, 2770, 2160},  {86, 2350, 1200},
    {87, 2050, 900},   {88, 1280, 1820},  {89, 1820, 1280},  {90, 3048, 2794},  {91, 1050, 2350},  {92, 2350, 1050},
    {93, 1460, 2150},  {94, 970, 1510},   {95, 970, 1510},   {96, 1020, 1650},  {97, 1020, 1760},  {98, 1250, 1760},
    {99, 1100, 2080},  {100, 1100, 2200}, {101, 1200, 2300}, {102, 1600, 2300}, {103, 1200, 3090}, {104, 2290, 3240},
    {105, 3240, 4580}, {106, 2150, 1460}, {107, 1510, 970},  {108, 1510, 970},  {109, 1650, 1020}, {110, 1760, 1020},
    {111, 1760, 1250}, {112, 2080, 1100}, {113, 2200, 1100}, {114, 2300, 1200}, {115, 2300, 1600}, {116, 3090, 1200},
    {117, 3240, 2290}, {118, 4580, 3240},
};

}  // namespace

// Goes from name to value only. On a miss out keeps what the caller had in it.
bool frColorByName(std::string_view name, TColor& out) {
    for (const auto& c : kColors)
        if (SameText(name, c.Name)) {
            out = c.Value;
            return true;
        }
    return false;
}

// Tries exact names first, then theme names, then numbers. When it returns false, out is
// unchanged, so a caller may preset a default.
bool frTryParseColor(std::string_view text, TColor& out, bool* themed) {
    // Cleared before the early returns, so a flag left over from an earlier call cannot survive.
    if (themed) *themed = false;
    if (text.empty()) return false;
    if (frColorByName(text, out)) return true;
    for (const char* n : kThemeColors)
        if (SameText(text, n)) {
            out = 0xC0C0C0;
            if (themed) *themed = true;
            return true;
        }
    int64_t v = 0;
    if (text[0] == '$') {
        // Accepts the sign plus one to eight hex digits. A lone $ is refused, and eight digits fit
        // in 32 bits, so the sum below cannot overflow.
        if (text.size() < 2 || text.size() > 9) return false;
        for (char ch : text.substr(1)) {
            int d;
            if (ch >= '0' && ch <= '9')
                d = ch - '0';
            else if (ch >= 'a' && ch <= 'f')
                d = ch - 'a' + 10;
            else if (ch >= 'A' && ch <= 'F')
                d = ch - 'A' + 10;
            else
                return false;
            // Each digit shifts the earlier ones up by four bits: $FF goes 15, then 15 * 16 + 15 =
            // 255.
            v = v * 16 + d;
        }
    } else if (!TryStrToInt64(text, v)) {
        return false;
    }
    // Keeps the low 32 bits, so a negative number wraps: -1 becomes 0xFFFFFFFF.
    out = static_cast<TColor>(v & 0xFFFFFFFF);
    return true;
}

// The top byte is ignored. clNone (0x1FFFFFFF) would therefore come out as white and clDefault
// (0x20000000) as black, so callers must handle these two before converting.
TfrRGB frColorToRGB(TColor c) { return {(c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0}; }

// For an unknown code width and height stay as they were.
bool frPaperSize(int code, int& width, int& height) {
    for (const auto& p : kPapers)
        if (p.Code == code) {
            width = p.W;
            height = p.H;
            return true;
        }
    return false;
}

int frRound(double v) { return static_cast<int>(std::nearbyint(v)); }

// 254 tenths of a millimetre make an inch. The divisors for width and height differ, so the two
// are not interchangeable: 2100 gives 752 as a width but 758 as a height.
int frPaperWidthPx(int tenthsMm) { return frRound(tenthsMm * (93.0 / 1.022) / 254.0); }
int frPaperHeightPx(int tenthsMm) { return frRound(tenthsMm * (93.0 / 1.015) / 254.0); }

// An empty line between breaks is kept: "a", LF, LF, "b" gives three lines. Empty text gives no
// lines, while a single break gives one empty line.
std::vector<std::string> frSplitLines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            out.emplace_back(text.substr(start, i - start));
            // Steps over the LF of a CRLF pair, which would otherwise count as a second break and
            // add an empty line.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    // Only text after the last break is left to add here; when the text ends in a break, start
    // equals its size.
    if (start < text.size()) out.emplace_back(text.substr(start));
    return out;
}

// Puts sep between lines only, so a trailing break dropped by frSplitLines does not come back. No
// lines and one empty line both give an empty string.
std::string frJoinLines(const std::vector<std::string>& lines, std::string_view sep) {
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) s += sep;
        s += lines[i];
    }
    return s;
}

std::string frUnsupportedText(std::string_view feature, std::string_view object, int page) {
    return "unsupported LazReport feature " + std::string(feature) + " in object " + std::string(object) + " (page " +
           std::to_string(page) + ")";
}
