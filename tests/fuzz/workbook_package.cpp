// The package reader (zip, parts, sheets, strings, styles) with every cell
// read, rows and columns inserted and the workbook written back; and the
// reference shifter over the input taken as a formula.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "workbook/workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (size > 0) {
        std::string_view f = in.substr(1);
        TWbInsertion ins{"Hoja1", (data[0] & 1) != 0, data[0] >> 1, 1};
        ShiftFormula(f, (data[0] & 0x80) ? "Hoja1" : "", ins);
        ShiftRangeList(f, ins);
        TranslateFormula(f, (data[0] & 7) - 3, (data[0] >> 3 & 7) - 3);
        // Where nothing can match, the formula must come back exactly as written.
        TWbInsertion none{"", true, 0, 1};
        if (ShiftFormula(f, "", none) != f) __builtin_trap();
    }
    try {
        TsWorkbook book;
        book.ReadFromStream(in, sfOOXML);
        for (int i = 0; i < book.GetWorksheetCount(); ++i) {
            TsWorksheet& ws = book.GetWorksheetByIndex(i);
            int32_t r, c;
            for (bool more = ws.FindFirstCell(r, c); more; more = ws.FindNextCell(r, c)) ws.ReadAsText(r, c);
            ws.InsertRow(1);
            ws.InsertCol(1);
            ws.WriteText(0, 0, "x");
        }
        book.WriteToStream();
    } catch (const Exception&) {}
    return 0;
}
