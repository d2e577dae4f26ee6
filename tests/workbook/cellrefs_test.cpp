/*
 * Pins down how references inside formula text are rewritten, parsed and named. A table drives the
 * insertion cases, each of which inserts one row or column into Hoja1; the other tests cover
 * moving a formula to another cell and converting between cell names and zero-based indices.
 */
#include "workbook/cellrefs.h"

#include <gtest/gtest.h>

namespace {

struct ShiftCase {
    const char* Formula;
    // Sheet that holds the formula, which decides whose cells a bare reference means: from Hoja2,
    // A2 stays while Hoja1!A2 becomes Hoja1!A3.
    const char* OwnSheet;
    bool Rows;
    // Zero-based position of the new row or column: with Rows true, 1 moves B2 to B3 and leaves
    // A1.
    int At;
    const char* Expected;
};

// Inserting into "Hoja1": references at or after the insertion move, ranges
// across it grow, everything else stays as written.
const ShiftCase kShiftCases[] = {
    {"A1+B2", "Hoja1", true, 1, "A1+B3"},
    {"SUM(B2:B3)", "Hoja1", true, 2, "SUM(B2:B4)"},
    {"SUM(B2:B3)", "Hoja1", true, 1, "SUM(B3:B4)"},
    {"SUM(B2:B3)", "Hoja1", true, 3, "SUM(B2:B3)"},
    {"$A$5*2", "Hoja1", true, 0, "$A$6*2"},
    {"A$5+$B5", "Hoja1", false, 1, "A$5+$C5"},
    {"SUM(A:A)", "Hoja1", true, 0, "SUM(A:A)"},
    {"SUM(A:C)", "Hoja1", false, 1, "SUM(A:D)"},
    {"SUM(2:5)", "Hoja1", true, 3, "SUM(2:6)"},
    {"SUM($2:$5)", "Hoja1", true, 0, "SUM($3:$6)"},
    {"\"A1\"&B2", "Hoja1", true, 0, "\"A1\"&B3"},
    {"\"say \"\"B2\"\"\"&B2", "Hoja1", true, 0, "\"say \"\"B2\"\"\"&B3"},
    {"LOG10(A2)", "Hoja1", true, 0, "LOG10(A3)"},
    {"Hoja2!A2+A2", "Hoja1", true, 0, "Hoja2!A2+A3"},
    {"Hoja1!A2+A2", "Hoja2", true, 0, "Hoja1!A3+A2"},
    {"'Hoja1'!A2:B4", "Hoja2", true, 2, "'Hoja1'!A2:B5"},
    {"hoja1!A2", "", true, 0, "hoja1!A3"},
    {"A2", "", true, 0, "A2"},
    {"[1]Hoja1!A2", "Hoja1", true, 0, "[1]Hoja1!A2"},
    {"Hoja1:Hoja3!A2", "Hoja1", true, 0, "Hoja1:Hoja3!A2"},
    {"Tabla1[Importe]+C3", "Hoja1", true, 0, "Tabla1[Importe]+C4"},
    {"IF(A1>1.5E+3,TRUE,#N/A)", "Hoja1", true, 0, "IF(A2>1.5E+3,TRUE,#N/A)"},
    {"MiNombre*2+A1", "Hoja1", true, 0, "MiNombre*2+A2"},
    {"ROUND(C7,2)", "Hoja1", false, 2, "ROUND(D7,2)"},
    {"'It''s'!B2", "Hoja1", true, 0, "'It''s'!B2"},
    {"A1:B2 C3", "Hoja1", true, 1, "A1:B3 C4"},
};

TEST(WorkbookCellRefs, ShiftsReferencesOfTheInsertedSheetOnly) {
    for (const ShiftCase& c : kShiftCases) {
        TWbInsertion ins{"Hoja1", c.Rows, c.At, 1};
        EXPECT_EQ(ShiftFormula(c.Formula, c.OwnSheet, ins), c.Expected) << c.Formula;
    }
}

TEST(WorkbookCellRefs, TranslatesSharedFormulasByTheirRelativeParts) {
    // Three rows down and one column right: A2 becomes B5, $B$1 stays, and C$1 changes only its
    // column, to D$1.
    EXPECT_EQ(TranslateFormula("A2*$B$1+C$1", 3, 1), "B5*$B$1+D$1");
    EXPECT_EQ(TranslateFormula("SUM(A1:A3)", 2, 0), "SUM(A3:A5)");
    EXPECT_EQ(TranslateFormula("\"A1\"", 2, 0), "\"A1\"");
}

TEST(WorkbookCellRefs, NamesColumnsAndCells) {
    int32_t r = 0, c = 0;
    EXPECT_TRUE(ParseCellRef("XFD1048576", r, c));
    EXPECT_EQ(r, WbMaxRows - 1);
    EXPECT_EQ(c, WbMaxCols - 1);
    // XFD is the last column and rows run from 1 to 1048576, so each of these misses by one.
    EXPECT_FALSE(ParseCellRef("XFE1", r, c));
    EXPECT_FALSE(ParseCellRef("A0", r, c));
    EXPECT_FALSE(ParseCellRef("A1048577", r, c));
    EXPECT_EQ(ColumnName(0), "A");
    EXPECT_EQ(ColumnName(25), "Z");
    EXPECT_EQ(ColumnName(26), "AA");
    EXPECT_EQ(ColumnName(701), "ZZ");
    EXPECT_EQ(ColumnName(702), "AAA");
    // Row 9 is the tenth; column 27 is one past AA (26), hence AB.
    EXPECT_EQ(CellRefName(9, 27), "AB10");
}

}  // namespace
