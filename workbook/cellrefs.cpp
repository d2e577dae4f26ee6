/*
 * Parses and prints A1 references and rewrites the ones inside formula text. RewriteRefs walks a
 * formula once, copying strings, error values, bracketed parts, numbers and names as written, and
 * hands each possible reference to TakeReference. That parses one or two parts, asks a visitor
 * whether they change, and prints them anew only if they do. ShiftFormula and TranslateFormula
 * differ just in the visitor they pass, and ShiftRangeList is ShiftFormula with the insertion's
 * sheet as owner. Parts hold 0-based numbers, while text carries 1-based rows.
 */
#include "workbook/cellrefs.h"

#include <functional>

#include "foundation/sysutils.h"

namespace {

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as name characters, so a UTF-8 letter stays inside its name without
// being decoded and cannot split it into pieces that look like cells.
bool IsNameChar(char c) {
    return IsAlpha(c) || IsDigit(c) || c == '_' || c == '.' || c == '$' || c == '\\' || c == '?' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool IsNameStart(char c) {
    return IsAlpha(c) || c == '_' || c == '\\' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// One end of a reference: a cell, a whole column or a whole row.
struct TRefPart {
    bool HasCol = false, HasRow = false;
    bool AbsCol = false, AbsRow = false;
    // A half that is absent keeps 0. The bounds test in TranslateFormula relies on this, since it
    // checks both numbers whatever the part holds.
    int32_t Col = 0, Row = 0;
};

// Seven digits at most keep v below ten million, so it cannot overflow before the limit test. Row
// 0 is refused, and row is written only on success.
bool ParseRow(std::string_view s, int32_t& row) {
    if (s.empty() || s.size() > 7) return false;
    int32_t v = 0;
    for (char c : s) {
        if (!IsDigit(c)) return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > WbMaxRows) return false;
    row = v - 1;
    return true;
}

// "$A$1", "A", "$3": the whole text must be one part.
bool ParsePart(std::string_view s, TRefPart& p) {
    p = TRefPart();
    size_t i = 0;
    // Holds a "$" that has been read but not yet given to a column or a row. In "$A$1" the first
    // goes to the column and the second to the row; in "$3" no letters follow, so the only one
    // goes to the row.
    bool abs = false;
    if (i < s.size() && s[i] == '$') abs = true, ++i;
    size_t letters = i;
    while (i < s.size() && IsAlpha(s[i])) ++i;
    if (i > letters) {
        if (!ParseColumnName(s.substr(letters, i - letters), p.Col)) return false;
        p.HasCol = true;
        p.AbsCol = abs;
        abs = false;
        if (i < s.size() && s[i] == '$') abs = true, ++i;
    }
    // The text ended after the letters. A pending "$" here means something like "A$", and without
    // letters the text was empty or a lone "$"; none of these is a part.
    if (i == s.size()) return p.HasCol && !abs;
    if (!ParseRow(s.substr(i), p.Row)) return false;
    p.HasRow = true;
    p.AbsRow = abs;
    return true;
}

std::string PartText(const TRefPart& p) {
    std::string s;
    if (p.HasCol) {
        if (p.AbsCol) s += '$';
        s += ColumnName(p.Col);
    }
    if (p.HasRow) {
        if (p.AbsRow) s += '$';
        s += std::to_string(p.Row + 1);
    }
    return s;
}

// Called for each reference found: the sheet it names ("" when unqualified),
// whether it was qualified, and its one or two parts; returns true when it
// changed a part.
using TRefVisitor = std::function<bool(std::string_view sheet, bool qualified, TRefPart& a, TRefPart* b)>;

// Returns the position after the run starting at i, or i itself when no character there fits,
// which callers take as an empty run.
size_t RunEnd(std::string_view f, size_t i, bool refOnly) {
    while (i < f.size() && (refOnly ? (IsAlpha(f[i]) || IsDigit(f[i]) || f[i] == '$') : IsNameChar(f[i]))) ++i;
    return i;
}

// At i a reference may start (after a qualifier or as an operand): a cell, or a
// range of cells, columns or rows. Appends it to out (rewritten when the
// visitor changes it) and returns the position after it; returns i when none.
size_t TakeReference(std::string_view f, size_t i, std::string_view sheet, bool qualified, bool keep,
                     const TRefVisitor& visit, std::string& out) {
    size_t e1 = RunEnd(f, i, false);
    TRefPart a, b;
    if (e1 == i || !ParsePart(f.substr(i, e1 - i), a)) return i;
    // LOG10( shows why: LOG is a valid column and 10 a valid row, so only the bracket tells the
    // function from a cell.
    if (e1 < f.size() && f[e1] == '(') return i;  // a function whose name looks like a cell
    bool range = false;
    size_t e2 = e1;
    if (e1 + 1 < f.size() && f[e1] == ':') {
        size_t s2 = e1 + 1;
        size_t end2 = RunEnd(f, s2, false);
        // Both ends must be of one kind: A1:B2, A:C or 2:5. When the second end does not fit, a
        // full cell is still taken alone and the caller goes on from the colon.
        if (end2 > s2 && ParsePart(f.substr(s2, end2 - s2), b) && b.HasCol == a.HasCol && b.HasRow == a.HasRow &&
            !(end2 < f.size() && f[end2] == '(')) {
            range = true;
            e2 = end2;
        }
    }
    // A lone column or row is a name, not a reference.
    if (!range && !(a.HasCol && a.HasRow)) return i;
    // With keep set the visitor is not asked, so the reference is copied with its original
    // spelling. The same copy is made when the visitor reports no change, which leaves lower-case
    // letters as they were.
    bool changed = !keep && visit(sheet, qualified, a, range ? &b : nullptr);
    if (!changed) {
        out.append(f.substr(i, e2 - i));
    } else {
        out += PartText(a);
        if (range) out += ':' + PartText(b);
    }
    return e2;
}

std::string RewriteRefs(std::string_view f, const TRefVisitor& visit) {
    std::string out;
    out.reserve(f.size() + 8);
    size_t i = 0;
    bool external = false;  // after "[n]": the next qualified reference is another workbook's
    while (i < f.size()) {
        char c = f[i];
        if (c == '"') {
            // A doubled quote inside the text stands for one quote and does not end it. Text
            // without a closing quote is copied to the end of the formula.
            size_t j = i + 1;
            while (j < f.size()) {
                if (f[j] == '"') {
                    if (j + 1 < f.size() && f[j + 1] == '"') {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            j = j < f.size() ? j + 1 : j;
            out.append(f.substr(i, j - i));
            i = j;
            continue;
        }
        if (c == '[') {
            // Brackets nest in table references such as T[[#Data],[A1]], so only the bracket that
            // brings the depth back to 0 ends the block. A1 in there is a column title and must
            // not move.
            int depth = 0;
            size_t j = i;
            for (; j < f.size(); ++j) {
                if (f[j] == '[') ++depth;
                if (f[j] == ']' && --depth == 0) break;
            }
            j = j < f.size() ? j + 1 : j;
            out.append(f.substr(i, j - i));
            i = j;
            // A name, quote or digit right after the bracket means a prefix like [1]Sheet1!A1. The
            // flag lasts until the next token uses it up.
            external = i < f.size() && (IsNameStart(f[i]) || f[i] == '\'' || IsDigit(f[i]));
            continue;
        }
        if (c == '#') {
            // Takes in error values such as #DIV/0! and #N/A. In #REF!A1 the loop runs on through
            // the cell, so that is copied too.
            size_t j = i + 1;
            while (j < f.size() && (IsAlpha(f[j]) || IsDigit(f[j]) || f[j] == '/' || f[j] == '?' || f[j] == '!')) ++j;
            out.append(f.substr(i, j - i));
            i = j;
            continue;
        }
        if (c == '\'') {
            std::string name;
            size_t j = i + 1;
            bool closed = false;
            while (j < f.size()) {
                if (f[j] == '\'') {
                    if (j + 1 < f.size() && f[j + 1] == '\'') {
                        name += '\'';
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                name += f[j++];
            }
            // The name is compared with quotes undoubled, while the output receives the text as
            // written, so 'It''s'!A1 matches the sheet It's and keeps its spelling.
            bool keep = external || name.find(':') != std::string::npos;  // another book, or a 3-D range
            external = false;
            out.append(f.substr(i, j - i));
            i = j;
            if (closed && i < f.size() && f[i] == '!') {
                out += '!';
                ++i;
                i = TakeReference(f, i, name, true, keep, visit, out);
            }
            continue;
        }
        if (IsNameStart(c) || IsDigit(c)) {
            size_t e = RunEnd(f, i, false);
            if (IsDigit(c)) {
                // A number, unless it opens a row range such as 2:5.
                size_t j = i;
                while (j < f.size() && IsDigit(f[j])) ++j;
                if (!(j < f.size() && f[j] == ':')) {
                    while (j < f.size() && (IsDigit(f[j]) || f[j] == '.')) ++j;
                    // The exponent has to be swallowed with the number. Otherwise 1E5 would leave
                    // E5 behind, which reads as a cell and would be shifted.
                    if (j < f.size() && (f[j] == 'E' || f[j] == 'e')) {
                        size_t k = j + 1;
                        if (k < f.size() && (f[k] == '+' || f[k] == '-')) ++k;
                        if (k < f.size() && IsDigit(f[k])) {
                            j = k;
                            while (j < f.size() && IsDigit(f[j])) ++j;
                        }
                    }
                    out.append(f.substr(i, j - i));
                    i = j;
                    external = false;
                    continue;
                }
                e = j;
            }
            if (e < f.size() && f[e] == '!') {
                std::string_view name = f.substr(i, e - i);
                bool keep = external;
                external = false;
                out.append(f.substr(i, e - i + 1));
                i = TakeReference(f, e + 1, name, true, keep, visit, out);
                continue;
            }
            if (e < f.size() && f[e] == ':') {
                // Sheet1:Sheet3!A1 spans sheets: copied as written.
                size_t s2 = e + 1;
                size_t e2 = RunEnd(f, s2, false);
                TRefPart probe;
                // The first name must not be a reference part itself: in A1:Sheet2!B2 the A1 is an
                // ordinary operand and is handled below.
                if (e2 > s2 && e2 < f.size() && f[e2] == '!' && !ParsePart(f.substr(i, e - i), probe)) {
                    std::string tmp;
                    // Called only to find where the reference ends. Its output goes to tmp and is
                    // dropped, and the source text is copied whole.
                    size_t end = TakeReference(f, e2 + 1, "", true, true, visit, tmp);
                    out.append(f.substr(i, end - i));
                    i = end;
                    external = false;
                    continue;
                }
            }
            bool keep = external;
            external = false;
            size_t next = TakeReference(f, i, "", false, keep, visit, out);
            if (next == i) {
                // The entire run is skipped, not one character, so the tail of a longer name is
                // not examined as if it were a cell.
                out.append(f.substr(i, e - i));
                next = e;
            }
            i = next;
            continue;
        }
        external = false;
        out += c;
        ++i;
    }
    return out;
}

// Each end moves on its own, which is how ranges grow. With a row inserted at 3, A2:A5 has ends 1
// and 4; only the second is at or after 3, giving A2:A6. A whole column has no row and stays put.
bool ShiftPart(TRefPart& p, const TWbInsertion& ins) {
    if (ins.Rows) {
        if (p.HasRow && p.Row >= ins.At) {
            p.Row += ins.Count;
            return true;
        }
    } else if (p.HasCol && p.Col >= ins.At) {
        p.Col += ins.Count;
        return true;
    }
    return false;
}

}  // namespace

bool ParseColumnName(std::string_view s, int32_t& col) {
    if (s.empty() || s.size() > 3) return false;
    // Letters are digits from 1 to 26, without a zero. XFD gives 24, then 24*26+6 = 630, then
    // 630*26+4 = 16384, the last column allowed; XFE gives 16385 and fails.
    int32_t v = 0;
    for (char c : s) {
        if (!IsAlpha(c)) return false;
        v = v * 26 + (UpCase(c) - 'A' + 1);
    }
    if (v > WbMaxCols) return false;
    col = v - 1;
    return true;
}

std::string ColumnName(int32_t col) {
    std::string s;
    int32_t v = col + 1;
    while (v > 0) {
        // Taking 1 off first makes up for the missing zero digit. Column 27 starts with v = 28:
        // the remainder is 1, "B", then v = 1 gives "A", so the name is "AB".
        int32_t r = (v - 1) % 26;
        s.insert(s.begin(), static_cast<char>('A' + r));
        v = (v - 1) / 26;
    }
    return s;
}

// The column is stored before the row is parsed, so on false col may already have changed; use the
// outputs only on true.
bool ParseCellRef(std::string_view s, int32_t& row, int32_t& col) {
    size_t i = 0;
    while (i < s.size() && IsAlpha(s[i])) ++i;
    if (i == 0) return false;
    return ParseColumnName(s.substr(0, i), col) && ParseRow(s.substr(i), row);
}

std::string CellRefName(int32_t row, int32_t col) { return ColumnName(col) + std::to_string(row + 1); }

// The corners are returned in the order written, without sorting them, so "C4:A1" has its larger
// row and column first.
bool ParseRangeRef(std::string_view s, int32_t& row1, int32_t& col1, int32_t& row2, int32_t& col2) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) {
        if (!ParseCellRef(s, row1, col1)) return false;
        row2 = row1;
        col2 = col1;
        return true;
    }
    return ParseCellRef(s.substr(0, colon), row1, col1) && ParseCellRef(s.substr(colon + 1), row2, col2);
}

std::string ShiftFormula(std::string_view formula, std::string_view ownSheet, const TWbInsertion& ins) {
    return RewriteRefs(formula, [&](std::string_view sheet, bool qualified, TRefPart& a, TRefPart* b) {
        std::string_view target = qualified ? sheet : ownSheet;
        // An empty target belongs to an unqualified reference in a text that has no sheet of its
        // own; it could mean any sheet and is therefore left.
        if (target.empty() || !SameText(target, ins.Sheet)) return false;
        bool changed = ShiftPart(a, ins);
        if (b && ShiftPart(*b, ins)) changed = true;
        return changed;
    });
}

// The blanks between items fall through RewriteRefs as plain characters, so the list keeps its
// separators and its order.
std::string ShiftRangeList(std::string_view list, const TWbInsertion& ins) {
    return ShiftFormula(list, ins.Sheet, ins);
}

std::string TranslateFormula(std::string_view formula, int32_t dRow, int32_t dCol) {
    auto move = [&](TRefPart& p) {
        // Works on a copy so that a part which would leave the sheet is not half changed. Two rows
        // down, "$A1" becomes "$A3", and "A$1" stays as it is.
        TRefPart q = p;
        if (q.HasRow && !q.AbsRow) q.Row += dRow;
        if (q.HasCol && !q.AbsCol) q.Col += dCol;
        // Off the sheet: the copy keeps the master's text rather than a broken reference.
        if (q.Row < 0 || q.Row >= WbMaxRows || q.Col < 0 || q.Col >= WbMaxCols) return false;
        bool changed = q.Row != p.Row || q.Col != p.Col;
        p = q;
        return changed;
    };
    return RewriteRefs(formula, [&](std::string_view, bool, TRefPart& a, TRefPart* b) {
        bool changed = move(a);
        if (b && move(*b)) changed = true;
        return changed;
    });
}
