/*
 * Reads an xlsx package into an editable model and writes it back. ReadFromStream keeps the zip
 * parts in parts_, follows the relationships to shared strings, styles and sheets, and has each
 * TsWorksheet load its cells into rows_, sorted by row and column. Edits work on rows_, while the
 * rest of a sheet stays in its XML document; number formats come from the book's style table.
 * Inserting a row or column starts in one sheet and then goes through the book, which shifts
 * formulas in its sheets and the defined names. WriteToStream puts the changed parts back into
 * parts_ and packs them.
 */
#include "workbook/workbook.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// parse_ws_pcdata keeps text made only of blanks, which a cell may really contain.
// parse_declaration keeps the XML declaration as a node, so it is there to be saved again.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration;
// format_raw adds no indentation or line breaks that could turn into content.
// format_no_declaration stops pugixml from adding a declaration of its own; one that was read is
// still written.
constexpr unsigned kSaveFlags = pugi::format_raw | pugi::format_no_declaration;

// Lets pugixml save into a string, appending chunk by chunk. It holds a reference, so the string
// must outlive the writer.
struct StringWriter : pugi::xml_writer {
    std::string& out;
    explicit StringWriter(std::string& s) : out(s) {}
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

std::string SaveXml(const pugi::xml_document& doc) {
    std::string s;
    StringWriter w(s);
    doc.save(w, "", kSaveFlags, pugi::encoding_utf8);
    return s;
}

// Elements are matched without their namespace prefix because a file may write <row> or <x:row>
// for the same thing. The view points into the given name and lives no longer than that.
std::string_view LocalName(const char* name) {
    std::string_view s(name);
    size_t p = s.find(':');
    return p == std::string_view::npos ? s : s.substr(p + 1);
}

// Keeps the colon, so "x:worksheet" gives "x:" and the result can be put straight in front of a
// new element's name; without a prefix it is empty.
std::string PrefixOf(const char* name) {
    std::string_view s(name);
    size_t p = s.find(':');
    return p == std::string_view::npos ? std::string() : std::string(s.substr(0, p + 1));
}

// Returns a null node when nothing matches. pugixml lets null nodes be queried, so lookups can be
// chained and tested once at the end.
pugi::xml_node FirstChild(pugi::xml_node n, std::string_view local) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
    return {};
}

// The next sibling is read after f has run, so f must not remove the node it is given. Callers
// that delete nodes collect them first.
template <typename F>
void EachChild(pugi::xml_node n, std::string_view local, F&& f) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && LocalName(c.name()) == local) f(c);
}

// The prefixed flag tells r:id from a plain id: both have the same local name, but only the
// prefixed one refers to a relationship.
pugi::xml_attribute AttrByLocal(pugi::xml_node n, std::string_view local, bool prefixed) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name(a.name());
        bool hasPrefix = name.find(':') != std::string_view::npos;
        if (hasPrefix == prefixed && LocalName(a.name()) == local) return a;
    }
    return {};
}

// Texts of the file escape characters XML cannot carry as _xHHHH_.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string Unescape(std::string_view s) {
    if (s.find("_x") == std::string_view::npos) return std::string(s);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && IsHex(s[i + 2]) && IsHex(s[i + 3]) &&
            IsHex(s[i + 4]) && IsHex(s[i + 5]) && s[i + 6] == '_') {
            // The four characters were already checked as hex digits, so stoul cannot throw here.
            unsigned v = static_cast<unsigned>(std::stoul(std::string(s.substr(i + 2, 4)), nullptr, 16));
            if (v < 0x80) {
                out += static_cast<char>(v);
            } else if (v < 0x800) {
                // The code is written as UTF-8 in one, two or three bytes. _x00E9_ is 0xE9, which
                // becomes the bytes C3 A9.
                out += static_cast<char>(0xC0 | (v >> 6));
                out += static_cast<char>(0x80 | (v & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (v >> 12));
                out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (v & 0x3F));
            }
            // Six here and one from the loop step over the seven characters of the escape.
            i += 6;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The counterpart of Unescape. Text that merely looks like an escape has its underscore escaped:
// "_x0041_" is saved as "_x005F_x0041_" and reads back unchanged, where otherwise it would come
// back as "A". Tab, line feed and carriage return are left alone.
std::string Escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
        bool literal = c == '_' && i + 6 < s.size() && s[i + 1] == 'x' && IsHex(s[i + 2]) && IsHex(s[i + 3]) &&
                       IsHex(s[i + 4]) && IsHex(s[i + 5]) && s[i + 6] == '_';
        if (control || literal) {
            // Exactly enough for the seven characters of an escape and the final zero, since c is
            // a single byte and needs no more than the four padded digits.
            char buf[8];
            std::snprintf(buf, sizeof buf, "_x%04X_", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The text of <si> or <is>: its <t>, or the runs' <t> joined (phonetic runs left out).
std::string StringItemText(pugi::xml_node item) {
    std::string s;
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view n = LocalName(c.name());
        if (n == "t") {
            s += c.text().get();
        } else if (n == "r") {
            pugi::xml_node t = FirstChild(c, "t");
            if (t) s += t.text().get();
        }
    }
    return Unescape(s);
}

// Independent of the locale, and the whole text must be a number: "1,5" and "12 " fail. from_chars
// also accepts "inf" and "nan", so callers that need a finite value have to test for it.
bool ParseNumber(std::string_view s, double& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string NumberText(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// True only when the whole text is an integer that fits. Digits followed by other text, as in
// "12a", return false although v has been set; with no digits at all v keeps its value.
bool ParseInt(std::string_view s, int32_t& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Number format codes that show dates or times: d, m, y, h or s outside quoted
// texts, escapes and bracketed colours or conditions.
bool IsDateFormatCode(std::string_view code) {
    bool inQuote = false;
    for (size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (inQuote) {
            if (c == '"') inQuote = false;
            continue;
        }
        if (c == '"') {
            inQuote = true;
        } else if (c == '\\' || c == '_' || c == '*') {
            // These three take the next character as an argument: one to show literally, one whose
            // width is left blank, one to repeat. It is skipped so that a letter there does not
            // count as a date field.
            ++i;
        } else if (c == '[') {
            size_t e = code.find(']', i);
            std::string_view inside =
                code.substr(i + 1, e == std::string_view::npos ? std::string_view::npos : e - i - 1);
            if (!inside.empty() && (UpCase(inside[0]) == 'H' || UpCase(inside[0]) == 'M' || UpCase(inside[0]) == 'S'))
                return true;  // elapsed time
            if (e == std::string_view::npos) return false;
            i = e;
        } else {
            char u = UpCase(c);
            if (u == 'D' || u == 'M' || u == 'Y' || u == 'H' || u == 'S') return true;
            if (u == 'G' && code.substr(i, 7) == "General") i += 6;
        }
    }
    return false;
}

// Ids whose format is known without a code in the styles part. IsDateStyle asks here only when the
// file gives no code for the id.
bool IsBuiltinDateFormat(int32_t id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Target is kept as written and is relative to the part that owns the relationships; ResolveTarget
// turns it into a part name. External ones point outside the package and must not be looked up
// there.
struct TRel {
    std::string Id, Type, Target;
    bool External = false;
};

std::vector<TRel> ReadRels(const pugi::xml_document& doc) {
    std::vector<TRel> rels;
    EachChild(doc.document_element(), "Relationship", [&](pugi::xml_node r) {
        TRel rel;
        rel.Id = r.attribute("Id").value();
        rel.Type = r.attribute("Type").value();
        rel.Target = r.attribute("Target").value();
        rel.External = SameText(r.attribute("TargetMode").value(), "External");
        rels.push_back(std::move(rel));
    });
    return rels;
}

// The slash at the end is kept, so a relative target can be appended directly. A part at the root
// gives an empty folder.
std::string FolderOf(const std::string& part) {
    size_t p = part.rfind('/');
    return p == std::string::npos ? std::string() : part.substr(0, p + 1);
}

// "xl/workbook.xml" has its relationships in "xl/_rels/workbook.xml.rels".
std::string RelsPartOf(const std::string& part) {
    size_t p = part.rfind('/');
    std::string folder = p == std::string::npos ? std::string() : part.substr(0, p + 1);
    std::string file = p == std::string::npos ? part : part.substr(p + 1);
    return folder + "_rels/" + file + ".rels";
}

// A relationship target as a part name: absolute ones from the root, others
// from the source part's folder, ".." resolved.
std::string ResolveTarget(const std::string& sourcePart, const std::string& target) {
    // From "xl/workbook.xml", the target "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml"
    // and "/xl/styles.xml" gives "xl/styles.xml".
    std::string path = !target.empty() && target[0] == '/' ? target.substr(1) : FolderOf(sourcePart) + target;
    std::vector<std::string> segs;
    size_t start = 0;
    while (start <= path.size()) {
        size_t e = path.find('/', start);
        if (e == std::string::npos) e = path.size();
        std::string seg = path.substr(start, e - start);
        if (seg == "..") {
            // A ".." above the root is ignored, so the result cannot climb out of the package.
            if (!segs.empty()) segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(seg);
        }
        start = e + 1;
    }
    std::string out;
    for (const auto& s : segs) out += (out.empty() ? "" : "/") + s;
    return out;
}

// Positions are 0-based, also in the message, so its numbers are one less than the row number a
// user sees.
void CheckPosition(const std::string& sheet, int32_t row, int32_t col) {
    if (row < 0 || row >= WbMaxRows || col < 0 || col >= WbMaxCols)
        throw EWorkbookError("La celda (" + std::to_string(row) + "," + std::to_string(col) +
                             ") está fuera de la hoja " + sheet + ".");
}

}  // namespace

// Judges by the extension alone and leaves format untouched when it returns false;
// FormatFromFileName turns that false into an exception.
bool GetFormatFromFileName(std::string_view fileName, TsSpreadsheetFormat& format) {
    if (SameText(ExtractFileExt(fileName), ".xlsx")) {
        format = sfOOXML;
        return true;
    }
    return false;
}

TsSpreadsheetFormat FormatFromFileName(std::string_view fileName) {
    TsSpreadsheetFormat f;
    if (!GetFormatFromFileName(fileName, f))
        throw EWorkbookError("No se puede averiguar el tipo de la hoja de cálculo");
    return f;
}

// ---------------------------------------------------------------------------
// Worksheet
// ---------------------------------------------------------------------------

TsWorksheet::TsWorksheet(TsWorkbook& book, std::string name, std::string partName)
    : book_(book), name_(std::move(name)), partName_(std::move(partName)) {}

pugi::xml_node TsWorksheet::Child(std::string_view localName) const {
    return FirstChild(doc_.document_element(), localName);
}

// Turns the sheet's XML into rows_ in one pass, then fills in the shared formulas that had to
// wait, sorts the rows and empties sheetData. After that the cells exist only in rows_, and doc_
// keeps everything around them.
void TsWorksheet::Load(std::string data) {
    pugi::xml_parse_result res = doc_.load_buffer(data.data(), data.size(), kParseFlags);
    if (!res) throw EWorkbookError("La hoja " + name_ + " (" + partName_ + ") no es XML válido: " + res.description());
    // load_buffer parses a copy of its own, so the bytes can be moved away now. Save returns them
    // when the sheet needs no writing.
    original_ = std::move(data);
    pugi::xml_node root = doc_.document_element();
    if (LocalName(root.name()) != "worksheet")
        throw EWorkbookError("La parte " + partName_ + " de la hoja " + name_ + " no es una hoja de cálculo.");
    prefix_ = PrefixOf(root.name());
    // The element stays in doc_ even when empty, because it marks the place among its siblings
    // where Save puts the rows.
    sheetData_ = Child("sheetData");
    if (!sheetData_) throw EWorkbookError("La hoja " + name_ + " no tiene datos de celdas (sheetData).");

    struct Master {
        int32_t Row, Col;
        std::string Text;
    };
    // Keyed by the shared group's si. The position is kept with the text because a copy's formula
    // depends on its distance from the master.
    std::map<std::string, Master> masters;
    struct Pending {
        size_t Row, Cell;
        std::string Si;
    };
    // Copies wait here until the sheet has been read, as their master may come later. Positions
    // are stored instead of pointers, which would be lost when rows_ grows.
    std::vector<Pending> pending;

    int32_t nextRow = 0;
    for (pugi::xml_node rn = sheetData_.first_child(); rn; rn = rn.next_sibling()) {
        if (rn.type() != pugi::node_element || LocalName(rn.name()) != "row") continue;
        TsRow row;
        // The row number is optional in the file: a row without one follows the row before it.
        // Cells do the same with nextCol.
        row.Index = nextRow;
        for (pugi::xml_attribute a = rn.first_attribute(); a; a = a.next_attribute()) {
            std::string_view n = a.name();
            if (n == "r") {
                int32_t r;
                if (!ParseInt(a.value(), r) || r < 1 || r > WbMaxRows)
                    throw EWorkbookError("La hoja " + name_ + " tiene una fila con número erróneo: " + a.value());
                row.Index = r - 1;
            } else if (n != "spans") {
                // Kept to be written back untouched. "r" is left out because Save derives it from
                // Index, and "spans" because it is an optional hint that edits would make stale.
                row.Attrs.emplace_back(a.name(), a.value());
            }
        }
        nextRow = row.Index + 1;
        int32_t nextCol = 0;
        for (pugi::xml_node cn = rn.first_child(); cn; cn = cn.next_sibling()) {
            if (cn.type() != pugi::node_element || LocalName(cn.name()) != "c") continue;
            TsCell cell;
            cell.Col = nextCol;
            for (pugi::xml_attribute a = cn.first_attribute(); a; a = a.next_attribute()) {
                std::string_view n = a.name();
                if (n == "r") {
                    int32_t r, c;
                    if (!ParseCellRef(a.value(), r, c))
                        throw EWorkbookError("La hoja " + name_ +
                                             " tiene una celda con referencia errónea: " + a.value());
                    cell.Col = c;
                } else if (n == "s") {
                    if (!ParseInt(a.value(), cell.Style) || cell.Style < 0)
                        throw EWorkbookError("La hoja " + name_ + " tiene una celda con formato erróneo: " + a.value());
                } else if (n == "t") {
                    cell.Type = a.value();
                } else {
                    cell.Extra.emplace_back(a.name(), a.value());
                }
            }
            nextCol = cell.Col + 1;
            std::string shared;
            bool sharedChild = false;
            for (pugi::xml_node ch = cn.first_child(); ch; ch = ch.next_sibling()) {
                if (ch.type() != pugi::node_element) continue;
                std::string_view n = LocalName(ch.name());
                if (n == "v") {
                    // Stored raw: for type "s" this is an index into the shared strings, and other
                    // texts still carry their escapes. Inline text, in contrast, is stored already
                    // decoded.
                    cell.Value = ch.text().get();
                } else if (n == "is") {
                    cell.Value = StringItemText(ch);
                } else if (n == "f") {
                    cell.HasFormula = true;
                    cell.Formula = ch.text().get();
                    for (pugi::xml_attribute a = ch.first_attribute(); a; a = a.next_attribute()) {
                        std::string_view an = a.name();
                        if (an == "si") shared = a.value();
                        cell.FormulaAttrs.emplace_back(a.name(), a.value());
                    }
                }
            }
            if (cell.HasFormula) {
                bool isShared = false;
                for (auto& [n, v] : cell.FormulaAttrs)
                    if (n == "t" && v == "shared") isShared = true;
                if (isShared) {
                    // Shared formulas become each cell's own, so that shifting sees every one.
                    std::erase_if(cell.FormulaAttrs,
                                  [](const auto& a) { return a.first == "t" || a.first == "si" || a.first == "ref"; });
                    // A shared cell with text defines the group, and the first definition of an si
                    // wins. One without text is a copy that needs its formula worked out.
                    if (!cell.Formula.empty()) {
                        if (!masters.count(shared)) masters[shared] = {row.Index, cell.Col, cell.Formula};
                    } else {
                        sharedChild = true;
                    }
                }
            }
            row.Cells.push_back(std::move(cell));
            // The row has not been added yet, so rows_.size() is the position it is about to get.
            if (sharedChild) pending.push_back({rows_.size(), row.Cells.size() - 1, shared});
        }
        // Lookups and insertions use binary search on Col, so the order must hold even if the file
        // lists cells out of order.
        std::stable_sort(row.Cells.begin(), row.Cells.end(),
                         [](const TsCell& a, const TsCell& b) { return a.Col < b.Col; });
        rows_.push_back(std::move(row));
    }
    // This has to run before rows_ is sorted, because the entries name rows by their position in
    // reading order.
    for (const Pending& p : pending) {
        if (p.Row >= rows_.size() || p.Cell >= rows_[p.Row].Cells.size()) continue;
        TsRow& row = rows_[p.Row];
        TsCell& cell = row.Cells[p.Cell];
        auto m = masters.find(p.Si);
        if (m == masters.end()) {
            // A copy without its master keeps only its value.
            cell.HasFormula = false;
            cell.FormulaAttrs.clear();
            continue;
        }
        // With the master "A2*2" in B2 and a copy in B4, the distance is 2 rows and 0 columns, so
        // the copy gets "A4*2".
        cell.Formula = TranslateFormula(m->second.Text, row.Index - m->second.Row, cell.Col - m->second.Col);
    }
    std::stable_sort(rows_.begin(), rows_.end(), [](const TsRow& a, const TsRow& b) { return a.Index < b.Index; });
    for (const TsRow& r : rows_)
        for (const TsCell& c : r.Cells)
            if (c.HasFormula) hasFormulas_ = true;
    while (sheetData_.first_child()) sheetData_.remove_child(sheetData_.first_child());
}

// An unchanged sheet is returned byte for byte. Otherwise the rows are built under sheetData, the
// document is saved, and sheetData is emptied again, so a later Save does not write them twice.
void TsWorksheet::Save(std::string& out) {
    if (!NeedsWriting()) {
        out = original_;
        return;
    }
    // The minimums start beyond the sheet and the maximums at -1, so the first cell sets all four,
    // and maxR still at -1 means there was no cell.
    int32_t minR = WbMaxRows, minC = WbMaxCols, maxR = -1, maxC = -1;
    // New elements take the prefix of the root so that they fall into the same namespace as the
    // rest of the sheet.
    const std::string rowName = prefix_ + "row", cName = prefix_ + "c", vName = prefix_ + "v", fName = prefix_ + "f",
                      isName = prefix_ + "is", tName = prefix_ + "t";
    for (const TsRow& row : rows_) {
        pugi::xml_node rn = sheetData_.append_child(rowName.c_str());
        rn.append_attribute("r") = row.Index + 1;
        for (const auto& [n, v] : row.Attrs) rn.append_attribute(n.c_str()) = v.c_str();
        for (const TsCell& cell : row.Cells) {
            // Only cells count for the dimension. A row without cells is still written, since it
            // may carry attributes such as a height, but it does not widen the range.
            minR = std::min(minR, row.Index);
            maxR = std::max(maxR, row.Index);
            minC = std::min(minC, cell.Col);
            maxC = std::max(maxC, cell.Col);
            pugi::xml_node cn = rn.append_child(cName.c_str());
            cn.append_attribute("r") = CellRefName(row.Index, cell.Col).c_str();
            if (cell.Style >= 0) cn.append_attribute("s") = cell.Style;
            // The type is left out together with the value, as it describes the value and not the
            // formula.
            if (cell.HasFormula) {
                // No cached value: the formula is recalculated when the file opens.
                for (const auto& [n, v] : cell.Extra) cn.append_attribute(n.c_str()) = v.c_str();
                pugi::xml_node f = cn.append_child(fName.c_str());
                for (const auto& [n, v] : cell.FormulaAttrs) f.append_attribute(n.c_str()) = v.c_str();
                f.text() = cell.Formula.c_str();
                continue;
            }
            if (!cell.Type.empty()) cn.append_attribute("t") = cell.Type.c_str();
            for (const auto& [n, v] : cell.Extra) cn.append_attribute(n.c_str()) = v.c_str();
            if (cell.Type == "inlineStr") {
                pugi::xml_node t = cn.append_child(isName.c_str()).append_child(tName.c_str());
                // Without this, blanks at the start or end of the text may be dropped by the
                // program that reads the file.
                t.append_attribute("xml:space") = "preserve";
                t.text() = Escape(cell.Value).c_str();
            } else if (!cell.Value.empty()) {
                // Written without Escape: text read from the file still has its escapes, and
                // escaping it again would change it.
                cn.append_child(vName.c_str()).text() = cell.Value.c_str();
            }
        }
    }
    pugi::xml_node dim = Child("dimension");
    if (dim) {
        // A sheet without cells is given "A1", a single cell its own name, and anything else the
        // two corners, such as "B2:D9".
        std::string ref = maxR < 0 ? std::string("A1")
                                   : CellRefName(minR, minC) +
                                         (maxR == minR && maxC == minC ? std::string() : ":" + CellRefName(maxR, maxC));
        dim.attribute("ref") ? dim.attribute("ref").set_value(ref.c_str())
                             : dim.append_attribute("ref").set_value(ref.c_str());
    }
    out = SaveXml(doc_);
    while (sheetData_.first_child()) sheetData_.remove_child(sheetData_.first_child());
}

// Binary search over the sorted rows; null when the row is not stored. The pointer holds only
// until rows are inserted.
TsRow* TsWorksheet::FindRow(int32_t row) {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), row, [](const TsRow& r, int32_t v) { return r.Index < v; });
    return it != rows_.end() && it->Index == row ? &*it : nullptr;
}

const TsRow* TsWorksheet::FindRow(int32_t row) const { return const_cast<TsWorksheet*>(this)->FindRow(row); }

const TsCell* TsWorksheet::FindCell(int32_t row, int32_t col) const {
    const TsRow* r = FindRow(row);
    if (!r) return nullptr;
    auto it =
        std::lower_bound(r->Cells.begin(), r->Cells.end(), col, [](const TsCell& c, int32_t v) { return c.Col < v; });
    return it != r->Cells.end() && it->Col == col ? &*it : nullptr;
}

// Counts stored cells, including blank ones that exist only for their format.
size_t TsWorksheet::CellCount() const {
    size_t n = 0;
    for (const TsRow& r : rows_) n += r.Cells.size();
    return n;
}

// Passes over rows without cells. On false, row and col keep their values.
bool TsWorksheet::FindFirstCell(int32_t& row, int32_t& col) const {
    for (const TsRow& r : rows_)
        if (!r.Cells.empty()) {
            row = r.Index;
            col = r.Cells.front().Col;
            return true;
        }
    return false;
}

// Moves in row order to the first cell strictly after the given position, which need not hold a
// cell itself. Start with FindFirstCell and repeat until false to visit the cells once each.
bool TsWorksheet::FindNextCell(int32_t& row, int32_t& col) const {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), row, [](const TsRow& r, int32_t v) { return r.Index < v; });
    if (it != rows_.end() && it->Index == row) {
        auto c = std::upper_bound(it->Cells.begin(), it->Cells.end(), col,
                                  [](int32_t v, const TsCell& cell) { return v < cell.Col; });
        if (c != it->Cells.end()) {
            col = c->Col;
            return true;
        }
        // Nothing is left in this row, so the search goes on with the first cell of a later row
        // that has any.
        ++it;
    }
    for (; it != rows_.end(); ++it)
        if (!it->Cells.empty()) {
            row = it->Index;
            col = it->Cells.front().Col;
            return true;
        }
    return false;
}

std::string TsWorksheet::ReadAsText(int32_t row, int32_t col) const {
    const TsCell* c = FindCell(row, col);
    if (!c) return {};
    const std::string& t = c->Type;
    if (t == "s") {
        int32_t idx;
        // A damaged index reads as empty text; one past the end of the table gets the same result
        // from SharedString.
        if (!ParseInt(c->Value, idx) || idx < 0) return {};
        return book_.SharedString(static_cast<size_t>(idx));
    }
    // Already decoded by Load, or plain text from WriteText. Decoding again would change a text
    // that really contains something like "_x0041_".
    if (t == "inlineStr") return c->Value;
    if (t == "str" || t == "e" || t == "d") return Unescape(c->Value);
    if (t == "b") return c->Value == "1" || SameText(c->Value, "true") ? "TRUE" : "FALSE";
    double v;
    // A cell without a value ends here too and gives empty text. Infinite and not-a-number values
    // are shown as stored.
    if (!ParseNumber(c->Value, v) || !std::isfinite(v)) return c->Value;
    // Serials of the 1904 system start 1462 days later than those of TDateTime. Serial 0 there
    // becomes 1462, which is 1 January 1904; plain numbers have the offset taken off again below.
    if (book_.Date1904()) v += 1462;
    // Years 1 to 9999 read as dates; other serials keep their number.
    if (book_.IsDateStyle(c->Style) && v >= -693593 && v < 2958466) return DateTimeToStr(v);
    return FloatToStr(book_.Date1904() ? v - 1462 : v);
}

std::string TsWorksheet::ReadFormula(int32_t row, int32_t col) const {
    const TsCell* c = FindCell(row, col);
    return c && c->HasFormula ? c->Formula : std::string();
}

// Finds the cell or inserts it at its sorted place, creating the row when needed, and throws if
// the position is off the sheet. The reference is good only until another row or cell is inserted.
TsCell& TsWorksheet::CellAt(int32_t row, int32_t col) {
    CheckPosition(name_, row, col);
    auto it = std::lower_bound(rows_.begin(), rows_.end(), row, [](const TsRow& r, int32_t v) { return r.Index < v; });
    if (it == rows_.end() || it->Index != row) {
        TsRow r;
        r.Index = row;
        it = rows_.insert(it, std::move(r));
    }
    auto c = std::lower_bound(it->Cells.begin(), it->Cells.end(), col,
                              [](const TsCell& cell, int32_t v) { return cell.Col < v; });
    if (c == it->Cells.end() || c->Col != col) {
        TsCell cell;
        cell.Col = col;
        c = it->Cells.insert(c, std::move(cell));
    }
    return *c;
}

// Replaces the content and drops a formula, which would otherwise be written in place of the
// value. Style and Extra stay, so the cell keeps its look.
void TsWorksheet::SetValue(int32_t row, int32_t col, std::string type, std::string value) {
    TsCell& c = CellAt(row, col);
    c.Type = std::move(type);
    c.Value = std::move(value);
    c.HasFormula = false;
    c.Formula.clear();
    c.FormulaAttrs.clear();
    modified_ = true;
}

// The text is stored in the cell itself, so the shared string table does not have to grow or be
// rewritten.
void TsWorksheet::WriteText(int32_t row, int32_t col, std::string_view text) {
    SetValue(row, col, "inlineStr", std::string(text));
}

// An empty type means a number, which is what a cell without the type attribute holds.
void TsWorksheet::WriteNumber(int32_t row, int32_t col, double value) { SetValue(row, col, "", NumberText(value)); }

void TsWorksheet::WriteBoolValue(int32_t row, int32_t col, bool value) { SetValue(row, col, "b", value ? "1" : "0"); }

void TsWorksheet::WriteCurrency(int32_t row, int32_t col, double value) {
    const TFormatSettings& fs = FormatSettings();
    // With 2 decimals and "€" the code becomes #,##0.00 "€". The quotes keep letters of the
    // currency from being read as format symbols.
    std::string code = "#,##0";
    if (fs.CurrencyDecimals > 0) code += "." + std::string(static_cast<size_t>(fs.CurrencyDecimals), '0');
    code += " \"" + fs.CurrencyString + "\"";
    TsCell& c = CellAt(row, col);
    // The style is obtained before the value is replaced: StyleWithFormat may throw, and the old
    // content then remains.
    int32_t style = book_.StyleWithFormat(c.Style, code);
    SetValue(row, col, "", NumberText(value));
    CellAt(row, col).Style = style;
}

// A cell that already shows dates keeps its format. Any other gets the short date format, with the
// time added only when the value has one.
void TsWorksheet::WriteDateTime(int32_t row, int32_t col, TDateTime value) {
    TsCell& c = CellAt(row, col);
    int32_t style = c.Style;
    if (!book_.IsDateStyle(style)) {
        const TFormatSettings& fs = FormatSettings();
        std::string code = fs.ShortDateFormat;
        // The format settings write minutes as "n", whereas number format codes use "m".
        if (TimeOf(value) != 0) code += " " + StringReplace(fs.LongTimeFormat, "n", "m", rfReplaceAll);
        style = book_.StyleWithFormat(style, code);
    }
    SetValue(row, col, "", NumberText(book_.Date1904() ? value - 1462 : value));
    CellAt(row, col).Style = style;
}

void TsWorksheet::EraseCell(int32_t row, int32_t col) {
    TsRow* r = FindRow(row);
    if (!r) return;
    auto c = std::lower_bound(r->Cells.begin(), r->Cells.end(), col,
                              [](const TsCell& cell, int32_t v) { return cell.Col < v; });
    if (c == r->Cells.end() || c->Col != col) return;
    modified_ = true;
    // A cell with a style or other attributes remains as a blank one, so that erasing its content
    // does not erase its format.
    if (c->Style < 0 && c->Extra.empty()) {
        r->Cells.erase(c);
        return;
    }
    c->Type.clear();
    c->Value.clear();
    c->HasFormula = false;
    c->Formula.clear();
    c->FormulaAttrs.clear();
}

// The stored rows move first, then a row is added in the gap if there is a format to copy. The
// sheet's own ranges and the book's formulas and names follow, so that they agree with the new
// positions.
void TsWorksheet::InsertRow(int32_t row) {
    CheckPosition(name_, row, 0);
    // Tested before anything is changed, so a refused insertion leaves the sheet as it was.
    if (!rows_.empty() && rows_.back().Index >= row && rows_.back().Index + 1 >= WbMaxRows)
        throw EWorkbookError("No se puede insertar una fila en la hoja " + name_ + ": la última fila está ocupada.");
    auto it = std::lower_bound(rows_.begin(), rows_.end(), row, [](const TsRow& r, int32_t v) { return r.Index < v; });
    // All rows from here on rise by one, so the order is kept and the index row becomes free.
    for (auto j = it; j != rows_.end(); ++j) ++j->Index;
    // Only a row stored directly above has a format to pass on. Without one the new row is not
    // stored at all and simply stays a gap.
    if (it != rows_.begin() && std::prev(it)->Index == row - 1) {
        // The new row looks like the one above it.
        const TsRow& above = *std::prev(it);
        TsRow nr;
        nr.Index = row;
        nr.Attrs = above.Attrs;
        for (const TsCell& c : above.Cells)
            if (c.Style >= 0) {
                TsCell n;
                n.Col = c.Col;
                n.Style = c.Style;
                nr.Cells.push_back(std::move(n));
            }
        // nr is complete by now. The insertion may move the rows, after which the reference above
        // must not be used.
        rows_.insert(it, std::move(nr));
    }
    modified_ = true;
    TWbInsertion ins{name_, true, row, 1};
    ShiftOwnRanges(ins);
    book_.ShiftFormulasAndNames(ins);
}

// Checks each row in a loop of its own before the first cell moves, so the exception cannot leave
// some rows shifted and others not.
void TsWorksheet::InsertCol(int32_t col) {
    CheckPosition(name_, 0, col);
    for (const TsRow& r : rows_)
        if (!r.Cells.empty() && r.Cells.back().Col >= col && r.Cells.back().Col + 1 >= WbMaxCols)
            throw EWorkbookError("No se puede insertar una columna en la hoja " + name_ +
                                 ": la última columna está ocupada.");
    for (TsRow& r : rows_) {
        auto it =
            std::lower_bound(r.Cells.begin(), r.Cells.end(), col, [](const TsCell& c, int32_t v) { return c.Col < v; });
        for (auto j = it; j != r.Cells.end(); ++j) ++j->Col;
        // Decided row by row: the new cell exists only where the left neighbour is stored and has
        // a style, and it takes nothing but that style.
        if (it != r.Cells.begin() && std::prev(it)->Col == col - 1 && std::prev(it)->Style >= 0) {
            TsCell n;
            n.Col = col;
            n.Style = std::prev(it)->Style;
            r.Cells.insert(it, std::move(n));
        }
    }
    // Column widths and formats: the new column takes those of the one to its left.
    if (pugi::xml_node cols = Child("cols")) {
        int32_t left = col;  // 1-based number of the column to the left
        EachChild(cols, "col", [&](pugi::xml_node c) {
            int32_t mn, mx;
            if (!ParseInt(c.attribute("min").value(), mn) || !ParseInt(c.attribute("max").value(), mx)) return;
            // With col 2, left is 2: an entry for 3 to 5 lies to the right and becomes 4 to 6,
            // while one for 1 to 2 includes the left column and grows to 1 to 3. For col 0, left
            // is 0 and all entries move.
            if (mn > left) {
                c.attribute("min").set_value(mn + 1);
                c.attribute("max").set_value(std::min(mx + 1, WbMaxCols));
            } else if (mx >= left) {
                c.attribute("max").set_value(std::min(mx + 1, WbMaxCols));
            }
        });
    }
    modified_ = true;
    TWbInsertion ins{name_, false, col, 1};
    ShiftOwnRanges(ins);
    book_.ShiftFormulasAndNames(ins);
}

// Moves ranges that lie in this sheet by definition and so carry no sheet name. The texts of
// formulas are left to ShiftFormulas.
void TsWorksheet::ShiftOwnRanges(const TWbInsertion& ins) {
    auto shiftAttr = [&](pugi::xml_node n, const char* attr) {
        pugi::xml_attribute a = n.attribute(attr);
        if (a) a.set_value(ShiftRangeList(a.value(), ins).c_str());
    };
    if (pugi::xml_node m = Child("mergeCells"))
        EachChild(m, "mergeCell", [&](pugi::xml_node n) { shiftAttr(n, "ref"); });
    // These elements stand directly under the root, one per group of rules, and not inside a
    // container like the others.
    EachChild(doc_.document_element(), "conditionalFormatting", [&](pugi::xml_node n) { shiftAttr(n, "sqref"); });
    if (pugi::xml_node d = Child("dataValidations"))
        EachChild(d, "dataValidation", [&](pugi::xml_node n) { shiftAttr(n, "sqref"); });
    if (pugi::xml_node h = Child("hyperlinks"))
        EachChild(h, "hyperlink", [&](pugi::xml_node n) { shiftAttr(n, "ref"); });
    for (TsRow& r : rows_)
        for (TsCell& c : r.Cells)
            for (auto& [n, v] : c.FormulaAttrs)
                if (n == "ref") v = ShiftRangeList(v, ins);
}

// Runs for every sheet of the book, not just the one with the insertion. Passing name_ makes
// unqualified references move only when this is the sheet that grew.
void TsWorksheet::ShiftFormulas(const TWbInsertion& ins) {
    if (hasFormulas_) {
        for (TsRow& r : rows_)
            for (TsCell& c : r.Cells)
                if (c.HasFormula) c.Formula = ShiftFormula(c.Formula, name_, ins);
    }
    auto shiftText = [&](pugi::xml_node n) {
        std::string before = n.text().get();
        std::string after = ShiftFormula(before, name_, ins);
        // Compared first so that a sheet whose rules do not mention the insertion is not marked as
        // modified.
        if (after != before) {
            n.text().set(after.c_str());
            modified_ = true;
        }
    };
    EachChild(doc_.document_element(), "conditionalFormatting", [&](pugi::xml_node cf) {
        EachChild(cf, "cfRule", [&](pugi::xml_node rule) { EachChild(rule, "formula", shiftText); });
    });
    if (pugi::xml_node d = Child("dataValidations"))
        EachChild(d, "dataValidation", [&](pugi::xml_node v) {
            EachChild(v, "formula1", shiftText);
            EachChild(v, "formula2", shiftText);
        });
}

// ---------------------------------------------------------------------------
// Workbook
// ---------------------------------------------------------------------------

TsWorkbook::TsWorkbook() = default;
TsWorkbook::~TsWorkbook() = default;

// Looks names up with SameText. The pointer is into parts_ and becomes invalid when parts are
// removed or read anew.
TZipPart* TsWorkbook::FindPart(std::string_view name) {
    for (TZipPart& p : parts_)
        if (SameText(p.Name, name)) return &p;
    return nullptr;
}

// Throws with the part's name both for broken XML and for a document without a root, so callers
// can use document_element() without testing it.
pugi::xml_document TsWorkbook::LoadXml(const TZipPart& part) {
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(part.Data.data(), part.Data.size(), kParseFlags);
    if (!res) throw EWorkbookError("La parte " + part.Name + " del libro no es XML válido: " + res.description());
    if (!doc.document_element()) throw EWorkbookError("La parte " + part.Name + " del libro está vacía.");
    return doc;
}

TsWorksheet* TsWorkbook::GetWorksheetByName(std::string_view name) const {
    for (const auto& s : sheets_)
        if (SameText(s->Name(), name)) return s.get();
    return nullptr;
}

// Parts this code does not interpret stay in parts_ as they came, which is how WriteToStream can
// return them unchanged.
void TsWorkbook::ReadFromStream(std::string_view bytes, TsSpreadsheetFormat format) {
    (void)format;  // one format so far
    parts_ = ReadZipPackage(bytes);
    sheets_.clear();
    sharedStrings_.clear();

    TZipPart* rootRels = FindPart("_rels/.rels");
    // The usual name, used when the package relationships are absent or name no main document.
    workbookPart_ = "xl/workbook.xml";
    if (rootRels) {
        pugi::xml_document rels = LoadXml(*rootRels);
        for (const TRel& r : ReadRels(rels))
            if (EndsStr("/officeDocument", r.Type) && !r.External) workbookPart_ = ResolveTarget("", r.Target);
    }
    TZipPart* wbPart = FindPart(workbookPart_);
    if (!wbPart) throw EWorkbookError("El libro no tiene la parte principal " + workbookPart_ + ".");
    // Takes the spelling found in the package, because the relationship part's name and the
    // targets are derived from it.
    workbookPart_ = wbPart->Name;
    workbookXml_ = LoadXml(*wbPart);
    pugi::xml_node wb = workbookXml_.document_element();
    if (LocalName(wb.name()) != "workbook")
        throw EWorkbookError("La parte " + workbookPart_ + " no es la parte principal de un libro.");
    if (pugi::xml_node pr = FirstChild(wb, "workbookPr")) {
        std::string v = pr.attribute("date1904").value();
        date1904_ = v == "1" || SameText(v, "true");
    }

    std::vector<TRel> rels;
    if (TZipPart* wbRels = FindPart(RelsPartOf(workbookPart_))) rels = ReadRels(LoadXml(*wbRels));
    // Searches by id when one is given, otherwise by the end of the type. Only the end is compared
    // since strict and transitional files use different addresses in front of it. The result is
    // empty when nothing fits.
    auto target = [&](std::string_view suffix, std::string_view id) -> std::string {
        for (const TRel& r : rels)
            if (!r.External && (id.empty() ? EndsStr(suffix, r.Type) : r.Id == id))
                return ResolveTarget(workbookPart_, r.Target);
        return {};
    };

    std::string sst = target("/sharedStrings", {});
    if (TZipPart* p = sst.empty() ? nullptr : FindPart(sst)) {
        pugi::xml_document doc = LoadXml(*p);
        EachChild(doc.document_element(), "si",
                  [&](pugi::xml_node si) { sharedStrings_.push_back(StringItemText(si)); });
    }
    stylesPart_ = target("/styles", {});
    LoadStyles();

    pugi::xml_node sheets = FirstChild(wb, "sheets");
    if (!sheets) throw EWorkbookError("El libro no tiene ninguna hoja.");
    for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element || LocalName(s.name()) != "sheet") continue;
        std::string name = s.attribute("name").value();
        pugi::xml_attribute id = AttrByLocal(s, "id", true);
        if (!id) throw EWorkbookError("La hoja " + name + " del libro no nombra su parte.");
        std::string type;
        for (const TRel& r : rels)
            if (r.Id == id.value()) type = r.Type;
        if (!EndsStr("/worksheet", type)) continue;  // chart sheets hold no cells
        std::string partName = target({}, id.value());
        TZipPart* p = FindPart(partName);
        if (!p) throw EWorkbookError("Falta la parte " + partName + " de la hoja " + name + ".");
        auto sheet = std::make_unique<TsWorksheet>(*this, name, p->Name);
        // Load takes its text by value, so the part keeps its bytes and can be written back as it
        // is if the sheet does not change.
        sheet->Load(p->Data);
        sheets_.push_back(std::move(sheet));
    }
}

// Builds two lookups: the format code for each id, and the format id for each xf. The second
// follows the order of the xf elements, as a cell's style number is a position in that list.
void TsWorkbook::LoadStyles() {
    xfNumFmt_.clear();
    numFmtCodes_.clear();
    derivedStyles_.clear();
    stylesModified_ = false;
    TZipPart* p = stylesPart_.empty() ? nullptr : FindPart(stylesPart_);
    if (!p) {
        // An empty name records that there are no styles; StyleWithFormat tests it before touching
        // the document.
        stylesPart_.clear();
        return;
    }
    styles_ = LoadXml(*p);
    pugi::xml_node ss = styles_.document_element();
    if (pugi::xml_node nf = FirstChild(ss, "numFmts"))
        EachChild(nf, "numFmt", [&](pugi::xml_node n) {
            int32_t id;
            if (ParseInt(n.attribute("numFmtId").value(), id)) numFmtCodes_[id] = n.attribute("formatCode").value();
        });
    if (pugi::xml_node xfs = FirstChild(ss, "cellXfs"))
        EachChild(xfs, "xf", [&](pugi::xml_node x) {
            int32_t id = 0;
            // The result is not tested on purpose of position: an xf without a format id counts as
            // id 0 and still takes its place in the list.
            ParseInt(x.attribute("numFmtId").value(), id);
            xfNumFmt_.push_back(id);
        });
}

const std::string& TsWorkbook::SharedString(size_t index) const {
    // Static, because the function returns a reference that must remain valid after the call.
    static const std::string empty;
    return index < sharedStrings_.size() ? sharedStrings_[index] : empty;
}

bool TsWorkbook::IsDateStyle(int32_t style) const {
    if (style < 0 || static_cast<size_t>(style) >= xfNumFmt_.size()) return false;
    int32_t id = xfNumFmt_[static_cast<size_t>(style)];
    auto it = numFmtCodes_.find(id);
    // A code given in the file takes precedence over the built-in meaning of the same id.
    if (it != numFmtCodes_.end()) return IsDateFormatCode(it->second);
    return IsBuiltinDateFormat(id);
}

// Returns the number of a style equal to baseStyle except for its number format. Styles are shared
// between cells, so a new one is appended and the old one is left as it is. The result is
// remembered per base and code, so writing a column of amounts adds one style, not one per cell.
int32_t TsWorkbook::StyleWithFormat(int32_t baseStyle, const std::string& formatCode) {
    auto key = std::make_pair(baseStyle, formatCode);
    if (auto it = derivedStyles_.find(key); it != derivedStyles_.end()) return it->second;
    if (stylesPart_.empty())
        throw EWorkbookError("El libro no tiene hoja de estilos: no se puede dar formato a la celda.");
    pugi::xml_node ss = styles_.document_element();
    std::string prefix = PrefixOf(ss.name());

    // Ids below 164 are reserved for built-in formats, so the first one added to a file without
    // custom formats is 164.
    int32_t fmtId = -1, maxId = 163;
    for (const auto& [id, code] : numFmtCodes_) {
        if (code == formatCode && fmtId < 0) fmtId = id;
        maxId = std::max(maxId, id);
    }
    if (fmtId < 0) {
        fmtId = maxId + 1;
        pugi::xml_node nf = FirstChild(ss, "numFmts");
        // numFmts has to be the first child of the style sheet, hence prepended.
        if (!nf) nf = ss.prepend_child((prefix + "numFmts").c_str());
        pugi::xml_node n = nf.append_child((prefix + "numFmt").c_str());
        n.append_attribute("numFmtId") = fmtId;
        n.append_attribute("formatCode") = formatCode.c_str();
        numFmtCodes_[fmtId] = formatCode;
        int count = 0;
        EachChild(nf, "numFmt", [&](pugi::xml_node) { ++count; });
        (nf.attribute("count") ? nf.attribute("count") : nf.append_attribute("count")).set_value(count);
    }

    pugi::xml_node xfs = FirstChild(ss, "cellXfs");
    if (!xfs) throw EWorkbookError("La hoja de estilos " + stylesPart_ + " no tiene formatos de celda (cellXfs).");
    std::vector<pugi::xml_node> list;
    EachChild(xfs, "xf", [&](pugi::xml_node x) { list.push_back(x); });
    pugi::xml_node xf;
    // Copying the base keeps its font, fill, border and alignment. A cell without a valid style
    // starts from the first xf, the default one.
    if (baseStyle >= 0 && static_cast<size_t>(baseStyle) < list.size()) {
        xf = xfs.append_copy(list[static_cast<size_t>(baseStyle)]);
    } else if (!list.empty()) {
        xf = xfs.append_copy(list.front());
    } else {
        xf = xfs.append_child((prefix + "xf").c_str());
        for (const char* a : {"fontId", "fillId", "borderId", "xfId"}) xf.append_attribute(a) = 0;
    }
    (xf.attribute("numFmtId") ? xf.attribute("numFmtId") : xf.append_attribute("numFmtId")).set_value(fmtId);
    (xf.attribute("applyNumberFormat") ? xf.attribute("applyNumberFormat") : xf.append_attribute("applyNumberFormat"))
        .set_value(1);
    // The list was collected before the new xf was appended, so its size is the position of that
    // xf.
    int32_t index = static_cast<int32_t>(list.size());
    // Keeps this list in step with the xf elements, so that IsDateStyle knows the new style at
    // once.
    xfNumFmt_.resize(list.size());
    xfNumFmt_.push_back(fmtId);
    (xfs.attribute("count") ? xfs.attribute("count") : xfs.append_attribute("count")).set_value(index + 1);
    stylesModified_ = true;
    derivedStyles_[key] = index;
    return index;
}

// Defined names belong to no sheet here, so they are shifted with an empty own sheet: Sheet1!A5
// moves when Sheet1 grew, a bare A5 does not.
void TsWorkbook::ShiftFormulasAndNames(const TWbInsertion& ins) {
    for (auto& s : sheets_) s->ShiftFormulas(ins);
    if (pugi::xml_node dn = FirstChild(workbookXml_.document_element(), "definedNames"))
        EachChild(dn, "definedName", [&](pugi::xml_node n) {
            std::string before = n.text().get();
            std::string after = ShiftFormula(before, "", ins);
            if (after != before) n.text().set(after.c_str());
        });
}

std::string TsWorkbook::WriteToStream() {
    pugi::xml_node wb = workbookXml_.document_element();
    if (!wb) throw EWorkbookError("No hay ningún libro que escribir.");
    // Every formula is recalculated when the file opens; the calculation chain would be stale.
    pugi::xml_node calc = FirstChild(wb, "calcPr");
    if (!calc) {
        std::string prefix = PrefixOf(wb.name());
        pugi::xml_node after;
        // These are listed in the order the format prescribes, and the last one present wins, so
        // calcPr lands after them as required.
        for (const char* n : {"sheets", "functionGroups", "externalReferences", "definedNames"})
            if (pugi::xml_node c = FirstChild(wb, n)) after = c;
        calc = after ? wb.insert_child_after((prefix + "calcPr").c_str(), after)
                     : wb.append_child((prefix + "calcPr").c_str());
    }
    (calc.attribute("fullCalcOnLoad") ? calc.attribute("fullCalcOnLoad") : calc.append_attribute("fullCalcOnLoad"))
        .set_value("1");
    FindPart(workbookPart_)->Data = SaveXml(workbookXml_);

    std::string relsName = RelsPartOf(workbookPart_);
    if (TZipPart* rels = FindPart(relsName)) {
        pugi::xml_document doc = LoadXml(*rels);
        std::vector<std::string> chains;
        std::vector<pugi::xml_node> drop;
        EachChild(doc.document_element(), "Relationship", [&](pugi::xml_node r) {
            // The chain lists the cells with formulas in calculation order and may be left out.
            // Its part, its relationship and its content type entry have to go together, or the
            // package would name a part that is not there.
            if (EndsStr("/calcChain", r.attribute("Type").value())) {
                chains.push_back(ResolveTarget(workbookPart_, r.attribute("Target").value()));
                drop.push_back(r);
            }
        });
        if (!drop.empty()) {
            for (pugi::xml_node r : drop) doc.document_element().remove_child(r);
            // Stored before any part is erased: erasing shifts the elements of parts_, and rels
            // would then no longer point to this part.
            rels->Data = SaveXml(doc);
            for (const std::string& c : chains) {
                std::erase_if(parts_, [&](const TZipPart& p) { return SameText(p.Name, c); });
                if (TZipPart* ct = FindPart("[Content_Types].xml")) {
                    pugi::xml_document cdoc = LoadXml(*ct);
                    std::vector<pugi::xml_node> overrides;
                    EachChild(cdoc.document_element(), "Override", [&](pugi::xml_node o) {
                        // Content types name parts from the root with a leading slash, which part
                        // names here do not have.
                        if (SameText(o.attribute("PartName").value(), "/" + c)) overrides.push_back(o);
                    });
                    if (!overrides.empty()) {
                        for (pugi::xml_node o : overrides) cdoc.document_element().remove_child(o);
                        ct->Data = SaveXml(cdoc);
                    }
                }
            }
        }
    }
    for (auto& s : sheets_) {
        TZipPart* p = FindPart(s->partName_);
        // A sheet that needs no writing is passed over, so its part keeps the bytes it was read
        // with.
        if (p && s->NeedsWriting()) s->Save(p->Data);
    }
    if (stylesModified_) FindPart(stylesPart_)->Data = SaveXml(styles_);
    return WriteZipPackage(parts_);
}
