// The workbook layer: an Office Open XML workbook (".xlsx") read from bytes,
// its worksheets' cells read and written, rows and columns inserted, and the
// workbook written back. Parts nothing touched are written back byte for byte;
// formulas lose their cached values and are recalculated when the file opens.
// Rows and columns are 0-based.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "foundation/sysutils.h"
#include "workbook/cellrefs.h"
#include "workbook/zippackage.h"

enum TsSpreadsheetFormat { sfOOXML };

// The format a file name stands for, by its extension in any case; false when
// no format reads it.
bool GetFormatFromFileName(std::string_view fileName, TsSpreadsheetFormat& format);
// The same, raising "No se puede averiguar el tipo de la hoja de cálculo" when none.
TsSpreadsheetFormat FormatFromFileName(std::string_view fileName);

using TsAttributes = std::vector<std::pair<std::string, std::string>>;

struct TsCell {
    int32_t Col = 0;
    int32_t Style = -1;  // index into the cell formats; -1: none
    std::string Type;    // the file's cell type: "", "n", "s", "inlineStr", "str", "b", "e", "d"
    std::string Value;   // the value as stored; the text itself for inline strings
    bool HasFormula = false;
    std::string Formula;
    TsAttributes FormulaAttrs;
    TsAttributes Extra;  // other attributes of the cell, kept as read
};

struct TsRow {
    int32_t Index = 0;
    TsAttributes Attrs;  // without its number and spans
    std::vector<TsCell> Cells;
};

class TsWorkbook;

class TsWorksheet {
public:
    TsWorksheet(TsWorkbook& book, std::string name, std::string partName);
    TsWorksheet(const TsWorksheet&) = delete;
    TsWorksheet& operator=(const TsWorksheet&) = delete;

    const std::string& Name() const { return name_; }
    TsWorkbook& Workbook() const { return book_; }

    // Walking the cells row by row: the first cell, and the cell after a position.
    bool FindFirstCell(int32_t& row, int32_t& col) const;
    bool FindNextCell(int32_t& row, int32_t& col) const;
    const TsCell* FindCell(int32_t row, int32_t col) const;
    size_t CellCount() const;

    // The cell as text: strings as they are, numbers in the system's format
    // (dates as date texts), booleans "TRUE"/"FALSE"; empty for no cell.
    std::string ReadAsText(int32_t row, int32_t col) const;
    std::string ReadFormula(int32_t row, int32_t col) const;

    void WriteText(int32_t row, int32_t col, std::string_view text);
    void WriteNumber(int32_t row, int32_t col, double value);
    void WriteBoolValue(int32_t row, int32_t col, bool value);
    // A currency number format with the settings' symbol and decimals.
    void WriteCurrency(int32_t row, int32_t col, double value);
    // A date (and time) format unless the cell already has one.
    void WriteDateTime(int32_t row, int32_t col, TDateTime value);
    // Value and formula go, the cell's format stays.
    void EraseCell(int32_t row, int32_t col);

    void InsertRow(int32_t row);
    void InsertCol(int32_t col);

private:
    friend class TsWorkbook;
    void Load(std::string data);
    void Save(std::string& out);
    bool NeedsWriting() const { return modified_ || hasFormulas_; }
    TsCell& CellAt(int32_t row, int32_t col);
    TsRow* FindRow(int32_t row);
    const TsRow* FindRow(int32_t row) const;
    void SetValue(int32_t row, int32_t col, std::string type, std::string value);
    void ShiftOwnRanges(const TWbInsertion& ins);
    void ShiftFormulas(const TWbInsertion& ins);
    pugi::xml_node Child(std::string_view localName) const;

    TsWorkbook& book_;
    std::string name_;
    std::string partName_;
    std::string original_;
    pugi::xml_document doc_;
    pugi::xml_node sheetData_;
    std::string prefix_;  // namespace prefix of the sheet's elements ("" or "x:")
    std::vector<TsRow> rows_;
    bool modified_ = false;
    bool hasFormulas_ = false;
};

class TsWorkbook {
public:
    TsWorkbook();
    ~TsWorkbook();
    TsWorkbook(const TsWorkbook&) = delete;
    TsWorkbook& operator=(const TsWorkbook&) = delete;

    // Raises EWorkbookError naming the part at fault.
    void ReadFromStream(std::string_view bytes, TsSpreadsheetFormat format);
    std::string WriteToStream();

    int GetWorksheetCount() const { return static_cast<int>(sheets_.size()); }
    TsWorksheet& GetWorksheetByIndex(int index) const { return *sheets_.at(static_cast<size_t>(index)); }
    TsWorksheet* GetWorksheetByName(std::string_view name) const;
    bool Date1904() const { return date1904_; }

private:
    friend class TsWorksheet;
    TZipPart* FindPart(std::string_view name);
    pugi::xml_document LoadXml(const TZipPart& part);
    std::string PartFor(const std::string& relsOf, const pugi::xml_document& rels, std::string_view typeSuffix,
                        std::string_view id = {});
    void LoadStyles();
    const std::string& SharedString(size_t index) const;
    bool IsDateStyle(int32_t style) const;
    int32_t StyleWithFormat(int32_t baseStyle, const std::string& formatCode);
    void ShiftFormulasAndNames(const TWbInsertion& ins);

    std::vector<TZipPart> parts_;
    std::vector<std::unique_ptr<TsWorksheet>> sheets_;
    pugi::xml_document workbookXml_;
    std::string workbookPart_;
    std::vector<std::string> sharedStrings_;
    pugi::xml_document styles_;
    std::string stylesPart_;
    bool stylesModified_ = false;
    std::vector<int32_t> xfNumFmt_;               // number format id of each cell format
    std::map<int32_t, std::string> numFmtCodes_;  // the workbook's own number formats
    std::map<std::pair<int32_t, std::string>, int32_t> derivedStyles_;
    bool date1904_ = false;
};
