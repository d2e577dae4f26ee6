// A dataset of the dataset base over rows of variants kept in memory, for the
// tests of the base and of the routines that work on any dataset.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fbclient/db.h"
#include "foundation/codepage.h"
#include "foundation/variant.h"

namespace testsupport {

// Rows of values kept as record images; every record buffer is a header, one
// null byte and a data area per column, and the calculated-field area.
class TVectorDataSet : public TDataSet {
public:
    // Size counts characters and matters for the layout of ftString columns alone; the other types
    // get a fixed area of 8 bytes.
    struct Column {
        std::string Name;
        TFieldType Type;
        int Size = 0;
    };
    std::vector<Column> Columns;
    // Read at open, where each row must have at least as many values as there are Columns, since
    // they are indexed without a check. Posts and deletes change Images, not Rows, so closing and
    // opening again brings the original rows back.
    std::vector<std::vector<Variant>> Rows;
    bool ReadOnlyData = false;
    // How many of the coming posts fail. With 2, the first two calls of InternalPost throw "busy"
    // and the third stores the record.
    int FailPosts = 0;
    // Names of the hooks and Internal calls in the order they ran. Opening and closing add to it
    // and do not clear it.
    std::vector<std::string> Log;
    // Images of the rows as the dataset holds them after open.
    std::vector<std::string> Images;

    // A bookmark is the zero-based row index as an int32_t, hence the 4 bytes copied wherever
    // bookmarks are read or written.
    TVectorDataSet() { SetBookmarkSize(4); }
    // The data area of a column: a text of Size characters of the program's
    // own, four bytes each at the most, and its end; 8 bytes for any other.
    static int DataBytes(const Column& c) { return c.Type == ftString ? c.Size * 4 + 1 : 8; }
    TVectorDataSet(std::vector<Column> columns, std::vector<std::vector<Variant>> rows) : TVectorDataSet() {
        Columns = std::move(columns);
        Rows = std::move(rows);
    }
    // Closes here because in the base's destructor virtual calls would no longer reach the
    // overrides of this class. An exception leaving a destructor would end the process, so it is
    // swallowed.
    ~TVectorDataSet() override {
        try {
            Close();
        } catch (...) {}
    }
    // Counts from 1. Gives 0 without a current record, and also for a new record whose header
    // still holds the -1 of InternalInitRecord.
    int GetRecNo() const override {
        TRecordBuffer b = CurrentBuf();
        if (!b || IsEmpty()) return 0;
        return Hdr(b)->RecNo + 1;
    }
    int GetRecordCount() const override { return static_cast<int>(Images.size()); }
    // Checks the size and range. A bookmark is a position, not an identity: once row 1 is deleted,
    // a bookmark holding 1 means the row that followed it.
    bool BookmarkValid(const TBookmark& b) const override {
        if (b.size() != 4) return false;
        int32_t n;
        std::memcpy(&n, b.data(), 4);
        return n >= 0 && n < static_cast<int>(Images.size());
    }
    TRecordBuffer Active() { return ActiveBuffer(); }
    // There is one slot for the saved state, so a second call before CallRestoreState overwrites
    // the first.
    void CallSetTempState(TDataSetState s) { saved_ = SetTempState(s); }
    void CallRestoreState() { RestoreState(saved_); }

protected:
    // RecNo is the row's index in Images, or -1 for a record not stored yet; Flag holds a
    // TBookmarkFlag.
    struct Header {
        int32_t RecNo;
        int32_t Flag;
    };
    static Header* Hdr(TRecordBuffer b) { return reinterpret_cast<Header*>(b); }

    // While calculated fields are computed, field access must go to the record being calculated,
    // which need not be the active one.
    TRecordBuffer CurrentBuf() const {
        switch (State()) {
            case dsCalcFields:
                return CalcBuffer();
            default:
                return ActiveBuffer();
        }
    }

    // bufSize_ is final once InternalOpen has laid out the columns; before that it covers just the
    // header. The parentheses zero the buffer.
    TRecordBuffer AllocRecordBuffer() override { return new char[static_cast<size_t>(bufSize_)](); }
    void FreeRecordBuffer(TRecordBuffer& b) override {
        delete[] b;
        b = nullptr;
    }
    // Moves cur_ between -1 (before the first row) and n (behind the last). With 3 rows, after
    // InternalFirst, gmNext yields rows 0, 1 and 2; the fourth call parks cur_ at 3 and returns
    // grEOF, and gmPrior from there yields row 2 again.
    TGetResult GetRecord(TRecordBuffer buf, TGetMode mode, bool) override {
        int n = static_cast<int>(Images.size());
        switch (mode) {
            case gmNext:
                if (cur_ >= n - 1) {
                    cur_ = n;
                    return grEOF;
                }
                ++cur_;
                break;
            case gmPrior:
                if (cur_ <= 0) {
                    cur_ = -1;
                    return grBOF;
                }
                // Deletes can leave cur_ beyond the new end: parked at 3, with two rows left, it
                // is brought to 2 and then steps to row 1.
                if (cur_ > n) cur_ = n;
                --cur_;
                break;
            case gmCurrent:
                if (cur_ < 0) return grBOF;
                if (cur_ >= n) return grEOF;
                break;
        }
        // Images end at dataEnd_ and have no calculated part. The header that comes along may be
        // out of date, because inserts and deletes shift rows, so both its members are set anew
        // below.
        std::memcpy(buf, Images[static_cast<size_t>(cur_)].data(), static_cast<size_t>(dataEnd_));
        Hdr(buf)->RecNo = cur_;
        Hdr(buf)->Flag = bfCurrent;
        // Comes last, since calculations may read the columns and header just filled in.
        GetCalcFields(buf);
        return grOK;
    }
    void InternalInitRecord(TRecordBuffer buf) override {
        std::memset(buf, 0, static_cast<size_t>(bufSize_));
        // A column's flag byte is 1 for null, so zeroing alone would make every column a non-null
        // zero or empty text.
        for (size_t i = 0; i < offsets_.size(); ++i) buf[offsets_[i]] = 1;  // null
        Hdr(buf)->RecNo = -1;
    }
    void GetBookmarkData(TRecordBuffer b, void* data) const override { std::memcpy(data, &Hdr(b)->RecNo, 4); }
    void SetBookmarkData(TRecordBuffer b, const void* data) override { std::memcpy(&Hdr(b)->RecNo, data, 4); }
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer b) const override { return static_cast<TBookmarkFlag>(Hdr(b)->Flag); }
    void SetBookmarkFlag(TRecordBuffer b, TBookmarkFlag f) override { Hdr(b)->Flag = f; }
    void InternalGotoBookmark(const void* bm) override { std::memcpy(&cur_, bm, 4); }
    void InternalSetToRecord(TRecordBuffer b) override { cur_ = Hdr(b)->RecNo; }
    // Stands before the first row, not on it, so that the next gmNext delivers row 0. InternalLast
    // mirrors this for gmPrior.
    void InternalFirst() override { cur_ = -1; }
    void InternalLast() override { cur_ = static_cast<int>(Images.size()); }
    bool IsCursorOpen() const override { return open_; }
    void InternalInitFieldDefs() override {
        FieldDefs().Clear();
        for (const auto& c : Columns) FieldDefs().Add(c.Name, c.Type, c.Size, false);
    }
    // The fields are created and bound before the sizes are worked out. Example layout: a string
    // of 10 characters and an integer put the flags at offsets 8 and 50 (8 + 1 + 41), and dataEnd_
    // at 59 (50 + 1 + 8).
    void InternalOpen() override {
        Log.push_back("InternalOpen");
        InternalInitFieldDefs();
        if (DefaultFields()) CreateFields();
        BindFields(true);
        offsets_.clear();
        int off = sizeof(Header);
        for (const auto& c : Columns) {
            offsets_.push_back(off);
            off += 1 + DataBytes(c);
        }
        dataEnd_ = off;
        bufSize_ = off + CalcFieldsSize();
        Images.clear();
        for (const auto& row : Rows) {
            // The zero fill supplies the end of each text, as WriteValue copies the characters
            // without a terminator.
            std::string img(static_cast<size_t>(dataEnd_), '\0');
            for (size_t i = 0; i < Columns.size(); ++i) WriteValue(img.data() + offsets_[i], Columns[i], row[i]);
            Images.push_back(img);
        }
        cur_ = -1;
        open_ = true;
    }
    // Images and the offsets stay until the next open, so GetRecordCount keeps its last value
    // after closing.
    void InternalClose() override {
        Log.push_back("InternalClose");
        BindFields(false);
        if (DefaultFields()) DestroyFields();
        open_ = false;
    }
    bool GetCanModify() const override { return !ReadOnlyData; }
    void ClearCalcFields(TRecordBuffer buf) override {
        std::memset(buf + dataEnd_, 0, static_cast<size_t>(CalcFieldsSize()));
    }
    // Returns false for null; with a null buffer it just answers whether there is a value. A
    // negative FieldNo means a field in the calculated area, whose flag byte works the other way
    // round: nonzero means a value is present.
    bool GetFieldData(TField* field, void* buffer) override {
        TRecordBuffer b = CurrentBuf();
        if (!b || (State() == dsBrowse && IsEmpty())) return false;
        if (field->FieldNo() < 0) {
            char* p = b + dataEnd_ + field->Offset();
            if (*p && buffer) std::memcpy(buffer, p + 1, static_cast<size_t>(field->DataSize()));
            return *p != 0;
        }
        // FieldNo counts from 1, the offsets from 0.
        char* p = b + offsets_[static_cast<size_t>(field->FieldNo() - 1)];
        if (*p) return false;
        const auto& c = Columns[static_cast<size_t>(field->FieldNo() - 1)];
        // The smaller size keeps the copy inside both the column's area and the caller's buffer.
        if (buffer) std::memcpy(buffer, p + 1, static_cast<size_t>(std::min(DataBytes(c), field->DataSize())));
        return true;
    }
    // A null buffer stores null. Calculated fields are handled before the state check, so they can
    // be written outside edit and insert, and they raise no change event.
    void SetFieldData(TField* field, const void* buffer) override {
        TRecordBuffer b = CurrentBuf();
        if (field->FieldNo() < 0) {
            char* p = b + dataEnd_ + field->Offset();
            *p = buffer != nullptr;
            if (buffer) std::memcpy(p + 1, buffer, static_cast<size_t>(field->DataSize()));
            return;
        }
        if (State() != dsEdit && State() != dsInsert) DatabaseError("Not in edit mode", this);
        // Validated before the record is touched, so a value refused by an exception leaves the
        // old one in place.
        field->Validate(buffer);
        char* p = b + offsets_[static_cast<size_t>(field->FieldNo() - 1)];
        *p = buffer == nullptr;
        const auto& c = Columns[static_cast<size_t>(field->FieldNo() - 1)];
        if (buffer) std::memcpy(p + 1, buffer, static_cast<size_t>(std::min(DataBytes(c), field->DataSize())));
        // Sent after the write, so that whoever reacts reads the new value.
        DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
    }
    void InternalPost() override {
        Log.push_back("InternalPost");
        // Fails before Images is touched, so the same record can be posted again.
        if (FailPosts > 0) {
            --FailPosts;
            throw EDatabaseError("busy");
        }
        TRecordBuffer b = ActiveBuffer();
        std::string img(b, static_cast<size_t>(dataEnd_));
        if (State() == dsInsert) {
            int at = static_cast<int>(Images.size());
            // A record flagged bfInserted goes in front of the row its header names: with 3 rows
            // and RecNo 1 it becomes row 1 and the old row 1 becomes row 2. Any other flag, or a
            // RecNo out of range, appends.
            if (GetBookmarkFlag(b) == bfInserted && Hdr(b)->RecNo >= 0 && Hdr(b)->RecNo < at) at = Hdr(b)->RecNo;
            Images.insert(Images.begin() + at, img);
            cur_ = at;
        } else {
            // Uses the record's own index, because cur_ may stand on another row after reads for
            // other buffers.
            Images[static_cast<size_t>(Hdr(b)->RecNo)] = img;
        }
    }
    // cur_ is left alone: if it stood on the deleted row, it now names the following one, or the
    // end when the last row went.
    void InternalDelete() override {
        Log.push_back("InternalDelete");
        Images.erase(Images.begin() + Hdr(ActiveBuffer())->RecNo);
    }
    void InternalCancel() override { Log.push_back("InternalCancel"); }

    // These hooks log without calling the base, except DoBeforePost and DoOnNewRecord, which log
    // first and then run the base's part, so the entry is there even if that throws.
    void DoBeforeOpen() override { Log.push_back("BeforeOpen"); }
    void DoAfterOpen() override { Log.push_back("AfterOpen"); }
    void DoBeforeClose() override { Log.push_back("BeforeClose"); }
    void DoAfterClose() override { Log.push_back("AfterClose"); }
    void DoBeforeInsert() override { Log.push_back("BeforeInsert"); }
    void DoAfterInsert() override { Log.push_back("AfterInsert"); }
    void DoBeforeEdit() override { Log.push_back("BeforeEdit"); }
    void DoAfterEdit() override { Log.push_back("AfterEdit"); }
    void DoBeforePost() override {
        Log.push_back("BeforePost");
        TDataSet::DoBeforePost();
    }
    void DoAfterPost() override { Log.push_back("AfterPost"); }
    void DoBeforeCancel() override { Log.push_back("BeforeCancel"); }
    void DoAfterCancel() override { Log.push_back("AfterCancel"); }
    void DoBeforeDelete() override { Log.push_back("BeforeDelete"); }
    void DoAfterDelete() override { Log.push_back("AfterDelete"); }
    void DoBeforeScroll() override { Log.push_back("BeforeScroll"); }
    void DoAfterScroll() override { Log.push_back("AfterScroll"); }
    void DoOnNewRecord() override {
        Log.push_back("OnNewRecord");
        TDataSet::DoOnNewRecord();
    }

private:
    // Writes the flag and value in the form GetFieldData copies out. Expects a zeroed area.
    static void WriteValue(char* p, const Column& c, const Variant& v) {
        if (v.IsClear()) {
            *p = 1;
            return;
        }
        *p = 0;
        char* d = p + 1;
        switch (c.Type) {
            case ftString: {
                const std::string text = v.AsString();
                // Cuts by characters, not bytes. At Size 3 the text takes at most 12 of the 13
                // bytes, leaving the end in place. The view refers to text, which must outlive it.
                const std::string_view s = Utf8TruncateChars(text, static_cast<size_t>(c.Size));
                std::memcpy(d, s.data(), s.size());
                break;
            }
            case ftSmallint:
            case ftInteger: {
                int32_t i = v.AsInteger();
                std::memcpy(d, &i, 4);
                break;
            }
            case ftLargeint: {
                int64_t i = v.AsInt64();
                std::memcpy(d, &i, 8);
                break;
            }
            case ftFloat: {
                double x = v.AsDouble();
                std::memcpy(d, &x, 8);
                break;
            }
            case ftBCD: {
                int64_t s = v.AsCurrencyScaled();
                std::memcpy(d, &s, 8);
                break;
            }
            case ftDate: {
                // Keeps the day number and drops the time of day; ftTime below does the opposite
                // and keeps the milliseconds.
                int32_t day = DateTimeToTimeStamp(v.AsDateTime()).Date;
                std::memcpy(d, &day, 4);
                break;
            }
            case ftTime: {
                int32_t ms = DateTimeToTimeStamp(v.AsDateTime()).Time;
                std::memcpy(d, &ms, 4);
                break;
            }
            case ftDateTime: {
                double ms = DateTimeToMSecs(v.AsDateTime());
                std::memcpy(d, &ms, 8);
                break;
            }
            case ftBoolean: {
                int16_t b = v.AsBoolean() ? 1 : 0;
                std::memcpy(d, &b, 2);
                break;
            }
            // Other types count as not null, with zeroed data.
            default:
                break;
        }
    }
    // Position of each column's null byte in a record; its data starts one byte later.
    std::vector<int> offsets_;
    // Length of an image, and the start of the calculated area in a record buffer.
    int dataEnd_ = 0;
    int bufSize_ = 8;
    int cur_ = -1;
    bool open_ = false;
    TDataSetState saved_ = dsInactive;
};

}  // namespace testsupport
