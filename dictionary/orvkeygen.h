// The number of a new record of the dictionary-aware dataset and table: the
// generator or key procedure named after the table, or line numbering
// (10000 after the current line, or midway between two lines).
#pragma once

#include <cstdint>
#include <string>

class TDataSet;
class TIBTransaction;

// The table part of generator and procedure names: without a leading "VW_"
// or, else, a trailing "_VW" (any case).
std::string KeyTablePart(const std::string& tableName);
// The first of GEN_P_C, P_C, GEN_P, P (C the numbered field) that is a
// generator; empty when none.
std::string FindKeyGenerator(TIBTransaction* transaction, const std::string& part, const std::string& campoInc);
// The first of GEN_P_C, P_C, GEN_P that is a procedure; empty when none.
std::string FindKeyProcedure(TIBTransaction* transaction, const std::string& part, const std::string& campoInc);
int64_t NextGeneratorValue(TIBTransaction* transaction, const std::string& generator);
// The current line's number plus 10000, or, for a line inserted before the
// current one, midway between it and the one before (halves to the even
// neighbour; a current 0 counts as 20000).
int64_t LineNumberBefore(TDataSet* dataset, const std::string& campoInc, bool manual);
