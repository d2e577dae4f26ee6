// A1 references of workbook files, and the rewriting of the references inside
// formulas and range lists when rows or columns are inserted or a shared
// formula is copied to another cell. Rows and columns are 0-based here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr int32_t WbMaxRows = 1048576;
constexpr int32_t WbMaxCols = 16384;

// "A" is column 0, "XFD" the last; false for anything else.
bool ParseColumnName(std::string_view s, int32_t& col);
std::string ColumnName(int32_t col);
// "B3" is row 2, column 1 (no "$" anchors accepted).
bool ParseCellRef(std::string_view s, int32_t& row, int32_t& col);
std::string CellRefName(int32_t row, int32_t col);
// "A1:C4" or a single cell "B2" (then both corners are that cell).
bool ParseRangeRef(std::string_view s, int32_t& row1, int32_t& col1, int32_t& row2, int32_t& col2);

// Rows (or columns) inserted into one sheet: references at or after At move by
// Count, ranges across it grow.
struct TWbInsertion {
    std::string Sheet;
    bool Rows = true;
    int32_t At = 0;
    int32_t Count = 1;
};

// The formula with its references into the insertion's sheet moved. Unqualified
// references belong to OwnSheet; with an empty OwnSheet (defined names) they
// are left alone. Function names, strings, names and other sheets stay as written.
std::string ShiftFormula(std::string_view formula, std::string_view ownSheet, const TWbInsertion& ins);
// A blank-separated list of cells and ranges of the insertion's sheet
// (merged ranges, sqref of conditional formats and validations, hyperlinks).
std::string ShiftRangeList(std::string_view list, const TWbInsertion& ins);
// A shared formula as it reads in a cell dRow rows and dCol columns away from
// its master: relative references move, "$" anchored parts stay.
std::string TranslateFormula(std::string_view formula, int32_t dRow, int32_t dCol);
