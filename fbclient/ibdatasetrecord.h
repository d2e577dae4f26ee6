// The layout of the record buffers of TIBCustomDataSet, shared by the units
// that implement it (construction, record cache, cursor, fields, editing).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "fbclient/ibapi.h"
#include "fbclient/ibcustomdataset.h"

namespace ibrecord {

// Header of every record buffer.
struct TRecordHeader {
    uint8_t BookmarkFlag;
    uint8_t CachedUpdateStatus;
    uint8_t UpdateStatus;
    uint8_t Reserved;
    uint16_t FieldCount;
    uint16_t Reserved2;
    int32_t RecordNumber;
    uint32_t SavedOffset;
    uint8_t DBKey[8];
};
static_assert(sizeof(TRecordHeader) == 24);

// What varies per record for one column.
struct TColumnState {
    uint8_t IsNull;
    uint8_t Reserved;
    uint16_t DataLength;
};
static_assert(sizeof(TColumnState) == 4);

constexpr uint32_t NoSavedOffset = 0xFFFFFFFFu;
constexpr const char* DBKeyName = "IBX_INTERNAL_DBKEY";
// Days from 0001-01-01 (day 1) to the Firebird date origin 1858-11-17 (day 0).
constexpr int32_t FirebirdDateOffset = 678576;

inline TRecordHeader* Hdr(TRecordBuffer b) { return reinterpret_cast<TRecordHeader*>(b); }
inline const TRecordHeader* Hdr(const char* b) { return reinterpret_cast<const TRecordHeader*>(b); }
inline TColumnState* ColState(TRecordBuffer b, size_t j) {
    return reinterpret_cast<TColumnState*>(b + sizeof(TRecordHeader) + j * sizeof(TColumnState));
}

inline int64_t Pow10(int n) {
    int64_t r = 1;
    while (n-- > 0) r *= 10;
    return r;
}

inline bool IsText(int t) { return t == SQL_TEXT || t == SQL_VARYING; }

// A record buffer of the dataset's size freed on every path.
struct TTempBuffer {
    std::unique_ptr<char[]> p;
    explicit TTempBuffer(size_t n) : p(new char[n]()) {}
    char* get() { return p.get(); }
};

}  // namespace ibrecord
