/*
 * Keeps the rows of a dataset as fixed-size record images in a cache of memory chunks and converts
 * fetched columns into the forms those images hold. A fetched row passes through
 * FetchCurrentRecordToBuffer, which resets the record header, hands the columns to StoreColumn and
 * copies the finished image into the cache; ReadRecordCache brings it back by record number. These
 * copies share recordBufferBytes_ as the record length and modelRecord_ as the blank image. The
 * cache needs a Reset with a positive chunk size before a record is read or written.
 */
#include "fbclient/ibcustomdataset.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <tuple>

#include <fmt/format.h>

#include "foundation/codepage.h"
#include "foundation/scopeexit.h"
#include "fbclient/ibdatasetrecord.h"
#include "fbclient/orvdicbase.h"
#include "fbclient/orvsqlparser.h"
#include "fbclient/transactionscope.h"

using namespace ibrecord;

// ---------------------------------------------------------------------------
// The record cache

void TIBCustomDataSet::TRecordCache::Reset(int64_t chunkBytes) {
    // Release sets chunkBytes_ to 0, so the new size has to be assigned after it.
    Release();
    chunkBytes_ = chunkBytes;
    if (chunkBytes_ > 0) chunks_.push_back(std::make_unique<char[]>(static_cast<size_t>(chunkBytes_)));
}

void TIBCustomDataSet::TRecordCache::Release() {
    chunks_.clear();
    chunkBytes_ = 0;
    End = 0;
}

// With chunks of 1000 bytes, position 2500 is byte 500 of chunk 2. Callers copy a whole record
// from the pointer, so the chunk size must be a multiple of the record length.
char* TIBCustomDataSet::TRecordCache::At(int64_t position) {
    return chunks_[static_cast<size_t>(position / chunkBytes_)].get() + position % chunkBytes_;
}

void TIBCustomDataSet::TRecordCache::EnsureBeyond(int64_t position) {
    // Without a chunk size the loop below would add empty chunks for ever.
    if (chunkBytes_ <= 0) IBError("The record cache is not allocated");
    while (position >= Size()) chunks_.push_back(std::make_unique<char[]>(static_cast<size_t>(chunkBytes_)));
}

// ---------------------------------------------------------------------------
// Record buffers and the cache

TRecordBuffer TIBCustomDataSet::AllocRecordBuffer() {
    // The buffer has room for a header even while no record length is set, and starts zeroed. It
    // must be released through FreeRecordBuffer.
    size_t n = static_cast<size_t>(std::max<int>(recordBufferBytes_, sizeof(TRecordHeader)));
    char* b = new char[n]();
    if (modelRecord_) std::memcpy(b, modelRecord_.get(), static_cast<size_t>(recordBufferBytes_));
    return b;
}

void TIBCustomDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
    delete[] buffer;
    buffer = nullptr;
}

// A bytewise copy: the blob slots are copied as pointers, so both buffers then refer to the same
// streams.
void TIBCustomDataSet::CopyRecordBuffer(TRecordBuffer source, TRecordBuffer dest) const {
    std::memcpy(dest, source, static_cast<size_t>(recordBufferBytes_));
}

void TIBCustomDataSet::InternalInitRecord(TRecordBuffer buffer) {
    if (modelRecord_) CopyRecordBuffer(modelRecord_.get(), buffer);
}

void TIBCustomDataSet::InitRecord(TRecordBuffer buffer) {
    TDataSet::InitRecord(buffer);
    TRecordHeader* h = Hdr(buffer);
    h->UpdateStatus = usInserted;
    h->BookmarkFlag = bfInserted;
    // A negative number keeps the record out of the cache: WriteRecordCache ignores it and
    // ReadRecordCache answers it with the model record.
    h->RecordNumber = -1;
}

TIBBlobStream* TIBCustomDataSet::GetBlobSlot(TRecordBuffer buffer, int blobIndex) const {
    TIBBlobStream* s;
    // The slot is copied out bytewise because its offset in the buffer need not be aligned for a
    // pointer.
    std::memcpy(&s, buffer + blobCacheOffset_ + static_cast<size_t>(blobIndex) * sizeof(TIBBlobStream*), sizeof s);
    return s;
}

void TIBCustomDataSet::SetBlobSlot(TRecordBuffer buffer, int blobIndex, TIBBlobStream* stream) const {
    std::memcpy(buffer + blobCacheOffset_ + static_cast<size_t>(blobIndex) * sizeof(TIBBlobStream*), &stream,
                sizeof stream);
}

// Forgets the pointers without freeing the streams behind them.
void TIBCustomDataSet::ClearBlobSlots(TRecordBuffer buffer) const {
    if (BlobFieldCount() > 0)
        std::memset(buffer + blobCacheOffset_, 0, static_cast<size_t>(BlobFieldCount()) * sizeof(TIBBlobStream*));
}

void TIBCustomDataSet::ClearCalcFields(TRecordBuffer buffer) {
    if (CalcFieldsSize() > 0) std::memset(buffer + calcFieldsOffset_, 0, static_cast<size_t>(CalcFieldsSize()));
}

void TIBCustomDataSet::ClearBlobCache() { blobStreams_.clear(); }

void TIBCustomDataSet::WriteRecordCache(int recordNumber, TRecordBuffer buffer) {
    if (recordNumber < 0) return;
    // A uni-directional dataset alternates between two slots: record 7 goes to slot 1 and replaces
    // record 5.
    int64_t slot = uniDirectional_ ? recordNumber % 2 : recordNumber;
    int64_t pos = slot * recordBufferBytes_;
    cache_.EnsureBeyond(pos);
    std::memcpy(cache_.At(pos), buffer, static_cast<size_t>(recordBufferBytes_));
    pos += recordBufferBytes_;
    cache_.EnsureBeyond(pos);
    // End is the position just past the highest slot written. With records of 100 bytes, writing
    // slot 2 gives 300; rewriting slot 0 leaves it there.
    if (pos > cache_.End) cache_.End = pos;
}

void TIBCustomDataSet::ReadRecordCache(int recordNumber, TRecordBuffer buffer, bool readOldBuffer) {
    if (recordNumber < 0) {
        CopyRecordBuffer(modelRecord_.get(), buffer);
        return;
    }
    int64_t slot = recordNumber;
    // With cachedRecordCount_ at 10, records 8 and 9 pass and 7 raises, reported as record 8 since
    // the message counts from 1.
    if (uniDirectional_) {
        // Only the last two records are held: an older one would be another's.
        if (recordNumber < cachedRecordCount_ - 2)
            IBError(fmt::format("Record {} is no longer held by the uni-directional dataset", recordNumber + 1));
        slot = recordNumber % 2;
    }
    int64_t pos = slot * recordBufferBytes_;
    cache_.EnsureBeyond(pos);
    std::memcpy(buffer, cache_.At(pos), static_cast<size_t>(recordBufferBytes_));
    cache_.EnsureBeyond(pos + recordBufferBytes_);
    if (!readOldBuffer) return;
    // The current image is read first because its header tells where the old one was saved. If
    // neither source below applies, the caller gets the current image.
    uint32_t saved = Hdr(buffer)->SavedOffset;
    if (cachedUpdates_ && saved != NoSavedOffset) {
        std::memcpy(buffer, oldCache_.At(saved), static_cast<size_t>(recordBufferBytes_));
    } else if (oldRecordBuffer_ && Hdr(oldRecordBuffer_.get())->RecordNumber == recordNumber) {
        CopyRecordBuffer(oldRecordBuffer_.get(), buffer);
    }
}

// Converts one fetched value to the form its column has in the record. A null leaves the old data
// bytes in place, so readers must test IsNull first; DataLength is set for nulls and texts alone.
void TIBCustomDataSet::StoreColumn(const TColumnDesc& d, char* stateBytes, char* data, const XSQLVAR& v,
                                   bool sameShape) {
    auto* st = reinterpret_cast<TColumnState*>(stateBytes);
    bool isNull = (v.sqltype & 1) && v.sqlind && *v.sqlind == -1;
    st->IsNull = isNull ? 1 : 0;
    if (isNull) {
        st->DataLength = 0;
        return;
    }
    int vt = v.sqltype & ~1;
    if (!sameShape) {
        // A column of another statement (the refresh) of another shape: by value.
        sameShape =
            vt == d.DataType && v.sqlscale == d.Scale &&
            (IsText(vt) ? v.sqllen <= d.DataSize : (vt != SQL_BLOB && vt != SQL_ARRAY) || v.sqllen == d.DataSize);
        // Texts of differing kind or length are let through because the cases below cut them to
        // DataSize.
        if (!sameShape && !(IsText(vt) && IsText(d.DataType))) {
            st->IsNull = 1;
            IBError(fmt::format("Column of type {} cannot be read into a column of type {}", vt, d.DataType));
        }
    }
    const char* src = v.sqldata;
    switch (vt) {
        case SQL_TEXT: {
            uint16_t n = static_cast<uint16_t>(std::min<int>(v.sqllen, d.DataSize));
            std::memcpy(data, src, n);
            st->DataLength = n;
            break;
        }
        case SQL_VARYING: {
            // The text follows a two-byte length, low byte first: bytes 5 and 1 mean 5 + 256 =
            // 261.
            uint16_t len =
                static_cast<uint16_t>(static_cast<unsigned char>(src[0]) | (static_cast<unsigned char>(src[1]) << 8));
            if (len > d.DataSize) len = d.DataSize;
            if (len) std::memcpy(data, src + 2, len);
            st->DataLength = len;
            break;
        }
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
            int64_t value;
            if (vt == SQL_SHORT) {
                int16_t s;
                std::memcpy(&s, src, 2);
                value = s;
            } else if (vt == SQL_LONG) {
                int32_t l;
                std::memcpy(&l, src, 4);
                value = l;
            } else {
                std::memcpy(&value, src, 8);
            }
            // The scale picks the form. Unscaled values stay integers; up to four decimals become
            // an integer in ten-thousandths, so 1234 with scale -2 is stored as 123400; more
            // decimals become a double, so 123456 with scale -5 gives 1.23456.
            if (d.Scale == 0) {
                if (vt == SQL_INT64) {
                    std::memcpy(data, &value, 8);
                } else {
                    auto i = static_cast<int32_t>(value);
                    std::memcpy(data, &i, 4);
                }
            } else if (d.Scale >= -4) {
                int64_t factor = Pow10(4 + d.Scale);
                int64_t scaled;
                if (__builtin_mul_overflow(value, factor, &scaled))
                    IBError(fmt::format("Value {} with {} decimals is out of the range of the currency form", value,
                                        -d.Scale));
                std::memcpy(data, &scaled, 8);
            } else {
                double x = static_cast<double>(value) / static_cast<double>(Pow10(-d.Scale));
                std::memcpy(data, &x, 8);
            }
            break;
        }
        case SQL_FLOAT: {
            float f;
            std::memcpy(&f, src, 4);
            double x = f;
            std::memcpy(data, &x, 8);
            break;
        }
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
            std::memcpy(data, src, 8);
            break;
        case SQL_TIMESTAMP: {
            ISC_TIMESTAMP ts;
            std::memcpy(&ts, src, sizeof ts);
            // Times count tenths of a millisecond, and the integer division drops the last digit:
            // 12345 becomes 1234 ms.
            double ms = (static_cast<double>(ts.timestamp_date) + FirebirdDateOffset) * MSecsPerDay +
                        static_cast<double>(ts.timestamp_time / 10);
            std::memcpy(data, &ms, 8);
            break;
        }
        case SQL_TYPE_DATE: {
            ISC_DATE dt;
            std::memcpy(&dt, src, sizeof dt);
            // Uses the same day offset as timestamps, so a date equals the day part of a
            // timestamp.
            int32_t day = dt + FirebirdDateOffset;
            std::memcpy(data, &day, 4);
            break;
        }
        case SQL_TYPE_TIME: {
            ISC_TIME t;
            std::memcpy(&t, src, sizeof t);
            int32_t ms = static_cast<int32_t>(t / 10);
            std::memcpy(data, &ms, 4);
            break;
        }
        default:
            // Copies the raw bytes, bounded by both lengths; a negative sqllen counts as 0 instead
            // of turning into a huge size.
            std::memcpy(data, src, std::min<size_t>(static_cast<size_t>(std::max<short>(v.sqllen, 0)), d.DataSize));
    }
}

// Fills the buffer from the statement's current row. With a negative record number the blob slots
// are kept and nothing reaches the cache.
void TIBCustomDataSet::FetchCurrentRecordToBuffer(TIBSQL& statement, int recordNumber, TRecordBuffer buffer) {
    if (recordNumber >= 0) ClearBlobSlots(buffer);
    TRecordHeader* h = Hdr(buffer);
    h->BookmarkFlag = bfCurrent;
    h->FieldCount = static_cast<uint16_t>(columns_.size());
    h->RecordNumber = recordNumber;
    h->UpdateStatus = usUnmodified;
    h->CachedUpdateStatus = cusUnmodified;
    h->SavedOffset = NoSavedOffset;
    TIBXSQLDA& row = statement.Current();
    XSQLDA* da = row.GetXSQLDA();
    bool isSelect = &statement == selectStmt_.get();
    int n = statement.FieldCount();
    size_t matched = 0;
    for (int i = 0; i < n; ++i) {
        int j;
        if (isSelect) {
            // The select's columns match by position. Another statement's are found by name;
            // unknown names are skipped, and columns it does not return keep their values in the
            // buffer.
            j = i;
        } else {
            if (matched >= columns_.size()) break;
            j = selectStmt_->GetFieldIndex(row[i].Name());
            if (j < 0) continue;
            ++matched;
        }
        const TColumnDesc& d = columns_[static_cast<size_t>(j)];
        const XSQLVAR& v = da->sqlvar[i];
        // The key lives in the header, not among the column data. A null gives eight zero bytes, a
        // shorter key is padded with zeros, and a longer one leaves the header's key unchanged.
        if (d.IsDBKey) {
            if (v.sqllen <= 8) {
                std::memset(h->DBKey, 0, 8);
                bool isNull = (v.sqltype & 1) && v.sqlind && *v.sqlind == -1;
                if (!isNull && v.sqllen > 0) std::memcpy(h->DBKey, v.sqldata, static_cast<size_t>(v.sqllen));
            }
            continue;
        }
        StoreColumn(d, reinterpret_cast<char*>(ColState(buffer, static_cast<size_t>(j))), buffer + d.DataOffset, v,
                    isSelect);
    }
    // Runs after the last column, so an error raised during conversion leaves the cached record as
    // it was.
    WriteRecordCache(recordNumber, buffer);
}
