// The condition language of the data dictionary evaluated over a dataset's
// current record, the statement that reads a lookup field's description, and
// the SQL type text of a column from its system-table type data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fbclient/db.h"
#include "foundation/variant.h"

class TIBTransaction;

// Evaluates a condition (field names, 'texts', "quoted field names", numbers,
// NULL, groups in parentheses, = <> < <= > >= IN, AND OR NOT) on the current
// record. Result: a Boolean for a comparison or logical expression, the value
// itself for a single value, unassigned for an empty condition. Syntax errors
// raise an Exception naming the condition. A condition text is cut into tokens
// once and kept (a small process-wide cache), since the dictionary evaluates
// the same conditions on every record.
void EvaluaCondicion(TDataSet* DataSet, const std::string& Condition, Variant& Result);
Variant EvaluaCondicion(TDataSet* DataSet, const std::string& Condition);
// Forgets the cut conditions (tests).
void ClearConditionCache();
size_t ConditionCacheSize();

// "select max(" + description column + ") from " + lookup table + " where " +
// key conditions, from the lookup settings (table, query, "column|key" form of
// the description) or from the foreign key that the field ends; empty when
// nothing can be built. Database errors pass to the caller.
void MaxSQL(TIBTransaction* Tr, const std::string& TableName, const std::string& FieldName,
            const std::string& OjearTabla, const std::string& OjearSQL, const std::string& OjearDescCampo,
            std::string& Statement);

// The column type text from RDB$ type data, followed by its default, NOT NULL,
// check and COLLATE clauses ("COMPUTED BY (...)" alone for a computed column).
// Length is RDB$FIELD_LENGTH in bytes; text sizes are written in characters
// of the character set. Refused types raise an Exception.
std::string FieldTypeToDDL(int FieldType, int SubType, int Length, int Precision, int Scale,
                           const std::vector<int32_t>& Bounds, int SegmentLength, const std::string& CharSet,
                           const std::string& Collation, const std::string& Check, const std::string& Computed,
                           const std::string& Default, bool NotNull);
// The most bytes one character of a Firebird character set takes (1 for
// single-byte sets, NONE and unknown names).
int CharSetBytesPerChar(const std::string& CharSet);
