/*
 * Checks a selected table's index against the dictionary's own count, and normalises the text
 * given to a string field holding codes.
 */
#include "fbclient/orvdicbase.h"

#include "foundation/sysutils.h"

void TDicInternoBase::CheckSelectedTableIndex(int32_t index) const {
    if (index < 0 || index >= GetSelectedTableCount())
        throw Exception("TDicInterno.GetSelectedTable index out of bounds (" + IntToStr(index) + ")");
}

void TOrvIBStringFieldBase::SetAsStringValue(const std::string& v) {
    TIBStringField::SetAsStringValue(Codigo ? UpperCase(Trim(v)) : v);
}
