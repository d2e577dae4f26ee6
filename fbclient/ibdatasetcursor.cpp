/*
 * Moves a cursor over a cache of fetched records and finds rows by key. The cursor,
 * currentRecordIndex_, runs from -1 before the first row to cachedRecordCount_ just past the last
 * cached one, and rows beyond the cache are pulled from selectStmt_ on demand and numbered in
 * fetch order. GetRecord applies the filter handler to what InternalGetRecord delivers, and that
 * in turn uses AdjustCurrentRecord to step over rows hidden by their update status. A bookmark is
 * the 4-byte record number, so it indexes the cache directly. Locate and Lookup walk the rows from
 * First and use bookmarks to put the cursor back.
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
// Record retrieval

bool TIBCustomDataSet::IsVisible(TRecordBuffer buffer) const {
    if (State() == dsOldValue) return true;
    const TRecordHeader* h = Hdr(buffer);
    // updateRecordTypes_ is a bit set indexed by status: a row with status n passes when bit n is
    // set. The second clause hides rows already deleted on the server, which InternalDeleteRecord
    // leaves as cusUnmodified with usDeleted; the bit test alone would show them.
    return (updateRecordTypes_ & (1u << h->CachedUpdateStatus)) != 0 &&
           !(h->CachedUpdateStatus == cusUnmodified && h->UpdateStatus == usDeleted);
}

// Expects the record at currentRecordIndex_ to be in the buffer already, and moves index and
// buffer together until a visible row turns up. Only gmPrior goes backwards; gmCurrent is treated
// like gmNext, so a hidden current row moves the cursor forward.
TGetResult TIBCustomDataSet::AdjustCurrentRecord(TRecordBuffer buffer, TGetMode mode) {
    while (!IsVisible(buffer)) {
        if (mode == gmPrior) {
            --currentRecordIndex_;
            if (currentRecordIndex_ < 0) {
                currentRecordIndex_ = -1;
                return grBOF;
            }
            ReadRecordCache(currentRecordIndex_, buffer, false);
        } else {
            ++currentRecordIndex_;
            if (currentRecordIndex_ >= cachedRecordCount_) {
                // Pins the index to the next free slot. With 5 cached rows a newly fetched one
                // becomes record 5 and the count 6; if nothing is left, the cursor rests at 5, the
                // past-the-end position.
                currentRecordIndex_ = cachedRecordCount_;
                if (!selectStmt_->Eof() && selectStmt_->Next()) {
                    FetchCurrentRecordToBuffer(*selectStmt_, currentRecordIndex_, buffer);
                    ++cachedRecordCount_;
                } else {
                    return grEOF;
                }
            } else {
                ReadRecordCache(currentRecordIndex_, buffer, false);
            }
        }
    }
    return grOK;
}

TGetResult TIBCustomDataSet::InternalGetRecord(TRecordBuffer buffer, TGetMode mode, bool) {
    // Without a model record there is no blank row to hand out, so only the flag is set and the
    // set reads as empty.
    if (!modelRecord_) {
        Hdr(buffer)->BookmarkFlag = bfEOF;
        return grEOF;
    }
    TGetResult result = grOK;
    switch (mode) {
        case gmCurrent:
            if (currentRecordIndex_ < 0) {
                result = grBOF;
            } else if (currentRecordIndex_ < cachedRecordCount_) {
                ReadRecordCache(currentRecordIndex_, buffer, false);
            } else {
                // Rows up to the cursor's index are fetched; none beyond it.
                while (currentRecordIndex_ >= cachedRecordCount_ && !selectStmt_->Eof() && selectStmt_->Next()) {
                    // The buffer is scratch space here: each fetched row overwrites the one
                    // before, and the wanted row is read back from the cache afterwards.
                    FetchCurrentRecordToBuffer(*selectStmt_, cachedRecordCount_, buffer);
                    ++cachedRecordCount_;
                }
                // When the wanted row was reached, the count is index + 1 and this changes
                // nothing. When the rows ran out first, the cursor drops to the last one: index 7
                // with 5 rows in all becomes 4, and with no rows it becomes -1 and the result is
                // grEOF.
                currentRecordIndex_ = cachedRecordCount_ - 1;
                if (currentRecordIndex_ >= 0)
                    ReadRecordCache(currentRecordIndex_, buffer, false);
                else
                    result = grEOF;
            }
            break;
        case gmNext:
            if (currentRecordIndex_ >= cachedRecordCount_) {
                result = grEOF;
            } else if (currentRecordIndex_ == cachedRecordCount_ - 1) {
                // The next row is not cached yet. The index advances before the end is tested, so
                // when this call to Next discovers the end, the index equals cachedRecordCount_
                // and a further gmNext stops at the first test.
                if (!selectStmt_->Eof()) {
                    selectStmt_->Next();
                    ++currentRecordIndex_;
                }
                if (selectStmt_->Eof()) {
                    result = grEOF;
                } else {
                    ++cachedRecordCount_;
                    FetchCurrentRecordToBuffer(*selectStmt_, currentRecordIndex_, buffer);
                }
            } else {
                ++currentRecordIndex_;
                ReadRecordCache(currentRecordIndex_, buffer, false);
            }
            break;
        case gmPrior:
            if (currentRecordIndex_ == 0) {
                currentRecordIndex_ = -1;
                result = grBOF;
            } else if (currentRecordIndex_ > 0 && currentRecordIndex_ <= cachedRecordCount_) {
                // Past-the-end is a legal start for gmPrior: with 5 cached rows, index 5 steps to
                // 4, the last row. This is how the last record is read after InternalLast.
                --currentRecordIndex_;
                ReadRecordCache(currentRecordIndex_, buffer, false);
            } else if (currentRecordIndex_ == -1) {
                result = grBOF;
            } else {
                result = grError;
            }
            break;
    }
    if (result == grOK) result = AdjustCurrentRecord(buffer, mode);
    if (result == grOK) {
        Hdr(buffer)->BookmarkFlag = bfCurrent;
        GetCalcFields(buffer);
    } else {
        // At either end the caller gets a well-formed blank record instead of whatever the last
        // read left in the buffer. grError is flagged bfEOF as well.
        CopyRecordBuffer(modelRecord_.get(), buffer);
        Hdr(buffer)->BookmarkFlag = result == grBOF ? bfBOF : bfEOF;
    }
    return result;
}

// While the handler runs, the state is dsFilter, which makes GetActiveBuf return filterBuffer_.
// Field reads inside the handler therefore see the candidate row and not the active one. The scope
// guard undoes this even when the handler throws.
TGetResult TIBCustomDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
    if (!Filtered() || !OnFilterRecord) return InternalGetRecord(buffer, mode, doCheck);
    TDataSetState saved = SetTempState(dsFilter);
    TScopeExit restore([this, saved] {
        RestoreState(saved);
        filterBuffer_ = nullptr;
    });
    TGetResult result;
    bool accept;
    do {
        result = InternalGetRecord(buffer, mode, doCheck);
        if (result != grOK) break;
        filterBuffer_ = buffer;
        accept = true;
        // A handler that fails reports its failure: no record is taken on trust.
        OnFilterRecord(this, accept);
        // Repeating gmCurrent would offer the same rejected row without end, so the search turns
        // backwards from it.
        if (!accept && mode == gmCurrent) mode = gmPrior;
    } while (!accept);
    return result;
}

// One before the first row, so that the next gmNext yields record 0.
void TIBCustomDataSet::InternalFirst() { currentRecordIndex_ = -1; }

// Finding the end means fetching every remaining row into the cache, which makes this the costly
// move on a large result. A single temporary buffer is reused for all of them, since the cache
// keeps the rows.
void TIBCustomDataSet::InternalLast() {
    if (selectStmt_->Eof()) {
        currentRecordIndex_ = cachedRecordCount_;
        return;
    }
    TTempBuffer temp(static_cast<size_t>(recordBufferBytes_));
    CopyRecordBuffer(modelRecord_.get(), temp.get());
    while (selectStmt_->Next()) {
        FetchCurrentRecordToBuffer(*selectStmt_, cachedRecordCount_, temp.get());
        ++cachedRecordCount_;
    }
    currentRecordIndex_ = cachedRecordCount_;
}

void TIBCustomDataSet::GetBookmarkData(TRecordBuffer buffer, void* data) const {
    std::memcpy(data, &Hdr(buffer)->RecordNumber, 4);
}

void TIBCustomDataSet::SetBookmarkData(TRecordBuffer buffer, const void* data) {
    std::memcpy(&Hdr(buffer)->RecordNumber, data, 4);
}

TBookmarkFlag TIBCustomDataSet::GetBookmarkFlag(TRecordBuffer buffer) const {
    return static_cast<TBookmarkFlag>(Hdr(buffer)->BookmarkFlag);
}

void TIBCustomDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
    Hdr(buffer)->BookmarkFlag = static_cast<uint8_t>(flag);
}

void TIBCustomDataSet::InternalGotoBookmark(const void* bookmark) { std::memcpy(&currentRecordIndex_, bookmark, 4); }

void TIBCustomDataSet::InternalSetToRecord(TRecordBuffer buffer) { currentRecordIndex_ = Hdr(buffer)->RecordNumber; }

bool TIBCustomDataSet::BookmarkValid(const TBookmark& bookmark) const {
    // Only rows fetched so far count as valid: with 5 cached rows, 4 passes and 5 fails, even if
    // the statement has more to deliver.
    if (bookmark.size() != 4) return false;
    int32_t n;
    std::memcpy(&n, bookmark.data(), 4);
    return n >= 0 && n < cachedRecordCount_;
}

int TIBCustomDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
    // An empty bookmark sorts after one that is set. For a bookmark shorter than 4 bytes, the zero
    // start values fill the rest.
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    int32_t na = 0, nb = 0;
    std::memcpy(&na, a.data(), std::min<size_t>(4, a.size()));
    std::memcpy(&nb, b.data(), std::min<size_t>(4, b.size()));
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Chooses the buffer that field access works on in the present state. Callers must expect null,
// which means there is no record, as when browsing an empty set.
TRecordBuffer TIBCustomDataSet::GetActiveBuf() const {
    switch (State()) {
        case dsBrowse:
            return IsEmpty() ? nullptr : ActiveBuffer();
        case dsEdit:
        case dsInsert:
            return ActiveBuffer();
        case dsCalcFields:
            return CalcBuffer();
        case dsFilter:
            return filterBuffer_;
        case dsNewValue:
            return ActiveBuffer();
        case dsOldValue: {
            TRecordBuffer a = ActiveBuffer();
            // oldRecordBuffer_ holds the earlier version of one record, the last one edited. The
            // record numbers are compared so that its values are not shown for another row; in
            // that case the active buffer stands for the old values.
            if (oldRecordBuffer_ && a && Hdr(oldRecordBuffer_.get())->RecordNumber == Hdr(a)->RecordNumber)
                return oldRecordBuffer_.get();
            return a;
        }
        default:
            return cursorOpen_ ? ActiveBuffer() : nullptr;
    }
}

int TIBCustomDataSet::GetRecNo() const {
    TRecordBuffer b = GetActiveBuf();
    return b ? Hdr(b)->RecordNumber + 1 : 0;
}

void TIBCustomDataSet::SetRecNo(int value) {
    CheckBrowseMode();
    if (value < 1) value = 1;
    // A number beyond the fetched rows forces a full fetch and is then cut to the last row. With
    // 10 of 25 rows fetched, asking for 30 fetches the rest and goes to 25.
    if (value > cachedRecordCount_) {
        InternalLast();
        value = std::min(value, cachedRecordCount_);
    }
    if (value != GetRecNo()) {
        DoBeforeScroll();
        currentRecordIndex_ = value - 1;
        Resync(0);
        DoAfterScroll();
    }
}

// Counts fetched rows only, so the result can grow while the cursor moves on.
int TIBCustomDataSet::GetRecordCount() const { return cachedRecordCount_ - deletedRecordCount_; }

bool TIBCustomDataSet::IsSequenced() const { return selectStmt_ && selectStmt_->Eof(); }

bool TIBCustomDataSet::GetCurrentRecord(TRecordBuffer buffer) {
    if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
    // The active record can differ from the one at currentRecordIndex_, so the cursor is aligned
    // before the index is used.
    UpdateCursorPos();
    ReadRecordCache(currentRecordIndex_, buffer, false);
    return true;
}

// ---------------------------------------------------------------------------
// Searching

namespace {

// The field value in the lookup value's Variant kind; false when it does not convert.
bool ConvertLike(const Variant& value, const Variant& like, Variant& out) {
    // Comparing in the kind of the lookup value lets an integer key 42 match a field holding the
    // text "42". A failed conversion counts as a mismatch, so one odd value does not end the
    // search.
    try {
        switch (like.VarType()) {
            case varString:
            case varOleStr:
                out = Variant(value.AsString());
                break;
            case varSmallint:
            case varInteger:
            case varShortInt:
            case varByte:
            case varWord:
            case varLongWord:
            case varInt64:
            case varQWord:
                out = Variant(value.AsInt64());
                break;
            case varSingle:
            case varDouble:
                out = Variant(value.AsDouble());
                break;
            case varCurrency:
                out = Variant::FromCurrencyScaled(value.AsCurrencyScaled());
                break;
            case varDate:
                out = Variant::FromDate(value.AsDateTime());
                break;
            case varBoolean:
                out = Variant(value.AsBoolean());
                break;
            default:
                out = value;
                break;
        }
        return true;
    } catch (const Exception&) { return false; }
}

bool VariantsEqual(const Variant& a, const Variant& b) {
    try {
        return a == b;
    } catch (const Exception&) { return false; }
}

}  // namespace

// Searches from the current row to the end, so a search of the whole set needs First beforehand.
// On failure the cursor returns to the row it had on entry.
bool TIBCustomDataSet::InternalLocate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options) {
    if (keyFields == DBKeyName) {
        TBookmark current = GetBookmark();
        bool found = false;
        while (!found && !Eof()) {
            found = VariantsEqual(GetDBKeyHex(), keyValues);
            if (!found) Next();
        }
        if (found)
            CursorPosChanged();
        else
            GotoBookmark(current);
        return found;
    }
    std::vector<TField*> fields = GetFieldList(keyFields);
    TBookmark current = GetBookmark();
    bool found = false;
    bool caseInsensitive = (options & loCaseInsensitive) != 0;
    bool partial = (options & loPartialKey) != 0;
    if (!Eof()) {
        std::vector<Variant> lookup(fields.size());
        // Keys are prepared once, before the row loop. An array is read from its lower bound, so
        // bounds 1..2 serve fields 0 and 1. A single value serves the first field, and further
        // fields are then searched for null.
        for (size_t i = 0; i < fields.size(); ++i) {
            if (keyValues.IsArray())
                lookup[i] = keyValues[keyValues.LowBound() + static_cast<int>(i)];
            else
                lookup[i] = i == 0 ? keyValues : Variant::Null();
            bool isText = fields[i]->DataType() == ftString || fields[i]->DataType() == ftFixedChar ||
                          fields[i]->DataType() == ftWideString;
            if (isText && !lookup[i].IsClear() && caseInsensitive) lookup[i] = Variant(UpperCase(lookup[i].AsString()));
        }
        while (!found && !Eof()) {
            found = true;
            for (size_t i = 0; i < fields.size() && found; ++i) {
                TField* f = fields[i];
                Variant fv = f->AsVariant();
                // Null matches only null. If just one side is null the row fails; if both are, the
                // field counts as matched and no values are compared.
                found = fv.IsClear() == lookup[i].IsClear();
                if (!found || fv.IsClear()) continue;
                bool isText =
                    f->DataType() == ftString || f->DataType() == ftFixedChar || f->DataType() == ftWideString;
                if (isText) {
                    std::string text = f->AsString();
                    if (caseInsensitive) text = UpperCase(text);
                    std::string key = lookup[i].AsString();
                    // A partial key matches at the start of the text: "AB" finds "ABC" but not
                    // "CAB", nor the shorter "A".
                    found = partial ? text.compare(0, key.size(), key) == 0 : text == key;
                } else {
                    Variant converted;
                    found = ConvertLike(fv, lookup[i], converted) && VariantsEqual(lookup[i], converted);
                }
            }
            if (!found) Next();
        }
    }
    if (found)
        CursorPosChanged();
    else
        GotoBookmark(current);
    return found;
}

bool TIBCustomDataSet::Locate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options) {
    DisableControls();
    TScopeExit enable([this] { EnableControls(); });
    // InternalLocate can only return to the row it started from, which is the first one after
    // First. The caller's own row has to be remembered here.
    TBookmark current = GetBookmark();
    First();
    bool found = InternalLocate(keyFields, keyValues, options);
    if (!found) GotoBookmark(current);
    return found;
}

Variant TIBCustomDataSet::Lookup(const std::string& keyFields, const Variant& keyValues,
                                 const std::string& resultFields) {
    DisableControls();
    TScopeExit enable([this] { EnableControls(); });
    TBookmark current = GetBookmark();
    // Covers the case where the search or a field read throws. On the normal path it is released
    // first, so the move back happens once and its own errors reach the caller as ordinary
    // exceptions.
    TScopeExit back([this, &current] { GotoBookmark(current); });
    First();
    Variant result = Variant::Null();
    if (InternalLocate(keyFields, keyValues, 0) && !resultFields.empty()) result = GetFieldValues(resultFields);
    back.Release();
    GotoBookmark(current);
    return result;
}
