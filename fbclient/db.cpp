/*
 * Implements the cursor, editing and notification core of a dataset, together with the sources and
 * links that carry its events to whatever displays the data. The active record sits in buffers_[0]
 * and the second buffer is a spare: reads fill the spare and swap it in on success, so
 * recordCount_ is only ever 0 or 1. Editing runs from dsBrowse to dsEdit or dsInsert and back
 * through Post, Cancel or Delete, which end by rereading the record in Resync. State and data
 * changes go through TDataSet::DataEvent to the data sources, from each source to its links, and
 * then to the source's own handlers. A master link uses the same path to make its detail dataset
 * settle pending edits and to report master changes.
 */
#include "fbclient/db.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "foundation/codepage.h"
#include "foundation/scopeexit.h"

// ---------------------------------------------------------------------------
// TDataSet

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
    // Sources that still show this dataset lose it (their links go inactive).
    while (!dataSources_.empty()) {
        try {
            dataSources_.back()->SetDataSet(nullptr);
        } catch (...) { dataSources_.pop_back(); }
    }
}

void TDataSet::CheckActive() const {
    if (state_ == dsInactive) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const {
    if (state_ != dsInactive) DatabaseError("Cannot perform this operation on an open dataset", this);
}

void TDataSet::CheckBiDirectional() const {
    if (uniDirectional_) DatabaseError("Operation not allowed on a unidirectional dataset", this);
}

void TDataSet::CheckCanModifyDataSet() const {
    if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
}

// Opens or closes the dataset; asking for the state it already has does nothing. DoAfterOpen and
// DoAfterScroll run outside the try block, so an exception in them leaves the dataset open.
void TDataSet::SetActive(bool value) {
    if (value == Active()) return;
    if (value) {
        DoBeforeOpen();
        try {
            OpenCursor(false);
            SetState(dsBrowse);
        } catch (...) {
            // Assigned directly instead of through SetState, so no deUpdateState event goes out
            // while the failed open is being undone.
            state_ = dsInactive;
            try {
                CloseCursor();
            } catch (...) {
                // The failure to open is the one reported.
            }
            throw;
        }
        DoAfterOpen();
        if (!IsEmpty()) DoAfterScroll();
    } else {
        DoBeforeClose();
        // The state changes before the cursor closes, so linked controls learn that the dataset is
        // inactive while the buffers still exist.
        SetState(dsInactive);
        CloseCursor();
        DoAfterClose();
    }
}

// With infoQuery set, only the field definitions are read: no buffers are allocated and no record
// is fetched.
void TDataSet::OpenCursor(bool infoQuery) {
    if (infoQuery) {
        InternalInitFieldDefs();
        return;
    }
    // Counted before InternalOpen, so fields that the open itself might add do not count as fields
    // set up beforehand.
    defaultFields_ = fields_.Count() == 0;
    InternalOpen();
    internalOpenComplete_ = true;
    SetBufListSize(2);
    GetNextRecord();
    // GetNextRecord clears bof_ when it finds a record, so it is set again here. On an empty
    // result eof_ also stays true from ClearBuffers, and both flags together mean there are no
    // records.
    bof_ = true;
}

// Undoes OpenCursor in reverse order: buffers are released before InternalClose. SetActive also
// calls this after a failed open, so it has to cope with a cursor that was only partly set up.
void TDataSet::CloseCursor() {
    internalOpenComplete_ = false;
    FreeFieldBuffers();
    SetBufListSize(0);
    ClearBuffers();
    InternalClose();
}

// Frees the old buffers before allocating count new ones. The position is reset as well, because
// the record and cursor indexes refer to the buffers just released.
void TDataSet::SetBufListSize(int count) {
    for (auto& b : buffers_)
        if (b) FreeRecordBuffer(b);
    buffers_.clear();
    ClearBuffers();
    buffers_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) buffers_.push_back(AllocRecordBuffer());
}

// Puts the position in the empty state: no records, no buffer matching the cursor (-1), and both
// end flags set.
void TDataSet::ClearBuffers() {
    recordCount_ = 0;
    activeRecord_ = 0;
    currentRecord_ = -1;
    bof_ = true;
    eof_ = true;
}

// Marks buffers_[0] as holding the one loaded record, with the cursor on it. Both end flags are
// cleared, so callers that land on an end must set theirs afterwards.
void TDataSet::ActivateBuffers() {
    recordCount_ = 1;
    activeRecord_ = 0;
    currentRecord_ = 0;
    bof_ = false;
    eof_ = false;
}

// Moves the underlying cursor to the record held in a buffer. The bookmark flag decides how: real
// and inserted rows are found through the buffer, while rows flagged bfBOF or bfEOF hold no
// position and go to the start or end. The index must refer to an existing buffer.
void TDataSet::SetCurrentRecord(int index) {
    if (currentRecord_ == index) return;
    TRecordBuffer buffer = buffers_[static_cast<size_t>(index)];
    switch (GetBookmarkFlag(buffer)) {
        case bfCurrent:
        case bfInserted:
            InternalSetToRecord(buffer);
            break;
        case bfBOF:
            InternalFirst();
            break;
        case bfEOF:
            InternalLast();
            break;
    }
    currentRecord_ = index;
}

// Brings the underlying cursor back to the active record, which Post, Delete, Cancel and Refresh
// need before they act on it. Does nothing when no record is loaded.
void TDataSet::UpdateCursorPos() {
    if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

// Reads the following record into the first free slot: buffer 0 when nothing is loaded, otherwise
// buffer 1, followed by a swap. A failed read therefore leaves the active record in place.
bool TDataSet::GetNextRecord() {
    TGetMode mode = gmNext;
    if (recordCount_ > 0) {
        SetCurrentRecord(recordCount_ - 1);
        // During an insert whose active buffer is flagged as a real row, the cursor's own record
        // is the one wanted, so it is read instead of the one after it.
        if (state_ == dsInsert && currentRecord_ == activeRecord_ && GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
            mode = gmCurrent;
    }
    bool ok = GetRecord(buffers_[static_cast<size_t>(recordCount_)], mode, true) == grOK;
    if (ok) {
        if (recordCount_ == 0)
            ActivateBuffers();
        else
            std::swap(buffers_[0], buffers_[1]);
        currentRecord_ = recordCount_ - 1;
    } else {
        CursorPosChanged();
    }
    return ok;
}

// Mirror of GetNextRecord for moving backwards, with the same use of the spare buffer.
// Unidirectional datasets are refused before anything is read.
bool TDataSet::GetPriorRecord() {
    CheckBiDirectional();
    if (recordCount_ > 0) SetCurrentRecord(0);
    bool ok = GetRecord(buffers_[static_cast<size_t>(recordCount_)], gmPrior, true) == grOK;
    if (ok) {
        if (recordCount_ == 0)
            ActivateBuffers();
        else
            std::swap(buffers_[0], buffers_[1]);
        currentRecord_ = 0;
    } else {
        CursorPosChanged();
    }
    return ok;
}

void TDataSet::First() {
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    {
        // Runs after GetNextRecord, which clears bof_ on success, and also when either call
        // throws. With bof_ set, a following Prior does not try to read.
        TScopeExit atFirst([this] { bof_ = true; });
        InternalFirst();
        GetNextRecord();
    }
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

void TDataSet::Last() {
    // Tested before CheckBrowseMode, so a refused call does not post or cancel pending edits.
    CheckBiDirectional();
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    {
        TScopeExit atLast([this] { eof_ = true; });
        InternalLast();
        GetPriorRecord();
    }
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

void TDataSet::Next() { MoveBy(1); }
void TDataSet::Prior() { MoveBy(-1); }

// Moves by up to distance records and returns the signed number actually moved. For example,
// MoveBy(3) with one record left reads it, fails on the next read, sets eof_ and returns 1, with
// that last record still active. When already at the end in the requested direction it returns 0
// without sending a scroll event.
int TDataSet::MoveBy(int distance) {
    CheckBrowseMode();
    int result = 0;
    DoBeforeScroll();
    if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
        bof_ = false;
        eof_ = false;
        // An error in mid-move is held back until the links and DoAfterScroll have been told about
        // the steps already made, then rethrown.
        std::exception_ptr failure;
        try {
            while (distance > 0) {
                if (activeRecord_ < recordCount_ - 1) {
                    ++activeRecord_;
                } else if (!GetNextRecord()) {
                    eof_ = true;
                    break;
                }
                --distance;
                ++result;
            }
            while (distance < 0) {
                if (activeRecord_ > 0) {
                    --activeRecord_;
                } else if (!GetPriorRecord()) {
                    bof_ = true;
                    break;
                }
                ++distance;
                --result;
            }
        } catch (...) { failure = std::current_exception(); }
        DataEvent(deDataSetScroll, result);
        DoAfterScroll();
        if (failure) std::rethrow_exception(failure);
    }
    return result;
}

void TDataSet::SetRecNo(int) {}

// Rereads the record at the cursor into the spare buffer and makes it active. With rmExact the
// record must still exist or an error is raised; otherwise the next record and then the previous
// one will do. After deleting the last of three rows, for instance, the read of the next row fails
// and the second row becomes active. If nothing can be read, the dataset is shown as empty.
void TDataSet::Resync(TResyncMode mode) {
    TRecordBuffer spare = buffers_[static_cast<size_t>(recordCount_)];
    if (mode & rmExact) {
        CursorPosChanged();
        if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError("Record not found", this);
    } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
               GetRecord(spare, gmPrior, false) != grOK) {
        ClearBuffers();
        DataEvent(deDataSetChange, 0);
        return;
    }
    // With one record loaded, the spare is buffers_[1] and is swapped into slot 0. With none
    // loaded, the read already went into slot 0.
    if (recordCount_ > 0) std::swap(buffers_[0], buffers_[static_cast<size_t>(recordCount_)]);
    ActivateBuffers();
    DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh() {
    CheckBrowseMode();
    DoBeforeRefresh();
    // Puts the cursor on the active record first, so that Resync looks for the same record again
    // after the refresh.
    UpdateCursorPos();
    InternalRefresh();
    Resync(0);
    DoAfterRefresh();
}

bool TDataSet::BookmarkAvailable() const {
    return (state_ == dsBrowse || state_ == dsEdit || state_ == dsInsert) && !IsEmpty() &&
           GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

// Returns an empty bookmark when there is no real current row, such as on a newly inserted record
// or when bookmarkSize_ is zero. Insert and GotoBookmark both treat the empty value as having no
// position.
TBookmark TDataSet::GetBookmark() const {
    if (!BookmarkAvailable() || bookmarkSize_ <= 0) return {};
    TBookmark b(static_cast<size_t>(bookmarkSize_), '\0');
    GetBookmarkData(ActiveBuffer(), b.data());
    return b;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
    if (bookmark.empty()) return;
    CheckBrowseMode();
    DoBeforeScroll();
    InternalGotoBookmark(bookmark.data());
    Resync(rmExact | rmCenter);
    DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&) const { return false; }

// An empty bookmark sorts after any non-empty one, and two empty ones are equal. Others are
// ordered by their raw contents, which need not match record order.
int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    return a == b ? 0 : (a < b ? -1 : 1);
}

// Prepares a blank row and flags it as inserted. Insert on an empty dataset and Append replace
// that flag afterwards, so this has to run first.
void TDataSet::InitRecord(TRecordBuffer buffer) {
    InternalInitRecord(buffer);
    ClearCalcFields(buffer);
    SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::GetBookmarkData(TRecordBuffer, void*) const {}
void TDataSet::SetBookmarkData(TRecordBuffer, const void*) {}
// This base version reports a real row for any buffer, which makes SetCurrentRecord go through
// InternalSetToRecord.
TBookmarkFlag TDataSet::GetBookmarkFlag(TRecordBuffer) const { return bfCurrent; }
void TDataSet::SetBookmarkFlag(TRecordBuffer, TBookmarkFlag) {}
void TDataSet::InternalGotoBookmark(const void*) {}
void TDataSet::InternalSetToRecord(TRecordBuffer) {}
void TDataSet::InternalHandleException() {}
void TDataSet::InternalPost() {}
void TDataSet::InternalDelete() {}
void TDataSet::InternalAddRecord(TRecordBuffer, bool) {}
void TDataSet::ClearCalcFields(TRecordBuffer) {}

bool TDataSet::GetFieldData(TField*, void*) { return false; }

// This base version refuses every write by raising an error, rather than dropping the value
// silently.
void TDataSet::SetFieldData(TField* field, const void*) {
    DatabaseError(fmt::format("Field '{}' cannot be modified", field->DisplayName()), this);
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) { return nullptr; }

bool TDataSet::GetCurrentRecord(TRecordBuffer) { return false; }

bool TDataSet::Locate(const std::string&, const Variant&, TLocateOptions) { return false; }

Variant TDataSet::Lookup(const std::string&, const Variant&, const std::string&) { return Variant::Null(); }

void TDataSet::SetFiltered(bool value) { filtered_ = value; }

void TDataSet::SetFilterText(const std::string& value) { filterText_ = value; }

// Raises an error for an unknown name instead of returning null, so callers use the result without
// checking it.
TField* TDataSet::FieldByName(std::string_view name) const {
    TField* f = fields_.FindField(name);
    if (!f) DatabaseError(fmt::format("Field '{}' not found", name), this);
    return f;
}

// Splits a semicolon-separated list, trims the names and skips empty parts. "A; B;" gives A and B:
// the last pass starts at the end of the string, finds an empty name and adds nothing. An unknown
// name raises an error through FieldByName.
std::vector<TField*> TDataSet::GetFieldList(const std::string& fieldNames) const {
    std::vector<TField*> r;
    size_t start = 0;
    while (start <= fieldNames.size()) {
        size_t p = fieldNames.find(';', start);
        if (p == std::string::npos) p = fieldNames.size();
        std::string name = Trim(std::string_view(fieldNames).substr(start, p - start));
        if (!name.empty()) r.push_back(FieldByName(name));
        start = p + 1;
    }
    return r;
}

// One name gives that field's plain value; several give an array in the order of the names. An
// empty list gives an empty array.
Variant TDataSet::GetFieldValues(const std::string& fieldNames) const {
    std::vector<TField*> list = GetFieldList(fieldNames);
    if (list.size() == 1) return list[0]->AsVariant();
    std::vector<Variant> values;
    values.reserve(list.size());
    for (TField* f : list) values.push_back(f->AsVariant());
    return Variant::ArrayOf(values);
}

// Takes ownership of the field and returns a plain pointer that is valid only while the field
// stays in the list. The dataset must be closed.
TField* TDataSet::AddField(std::unique_ptr<TField> field) {
    CheckInactive();
    field->dataSet_ = this;
    fields_.list_.push_back(std::move(field));
    DataEvent(deFieldListChange, 0);
    return fields_.list_.back().get();
}

// Erasing the entry destroys the field, so the caller's pointer must not be used afterwards. A
// field that is not in the list is ignored, though the event is still sent.
void TDataSet::RemoveField(TField* field) {
    CheckInactive();
    auto& l = fields_.list_;
    l.erase(std::remove_if(l.begin(), l.end(), [&](const auto& p) { return p.get() == field; }), l.end());
    DataEvent(deFieldListChange, 0);
}

void TDataSet::UpdateFieldDefs() {
    if (fieldDefs_.Updated) return;
    OpenCursor(true);
    // Set only after the definitions have been read, so a failed attempt is repeated on the next
    // call.
    fieldDefs_.Updated = true;
}

// Maps a column type to the function that creates its field object. Types not listed give nullptr,
// which the caller has to check for.
TFieldClass TDataSet::GetFieldClass(TFieldType type) const {
    switch (type) {
        case ftUnknown:
            return &MakeField<TField>;
        case ftString:
        case ftFixedChar:
            return &MakeField<TStringField>;
        case ftSmallint:
            return &MakeField<TSmallintField>;
        case ftInteger:
            return &MakeField<TIntegerField>;
        case ftLargeint:
            return &MakeField<TLargeintField>;
        case ftFloat:
            return &MakeField<TFloatField>;
        case ftBCD:
            return &MakeField<TBCDField>;
        case ftDate:
            return &MakeField<TDateField>;
        case ftTime:
            return &MakeField<TTimeField>;
        case ftDateTime:
        case ftTimeStamp:
            return &MakeField<TDateTimeField>;
        case ftBoolean:
            return &MakeField<TBooleanField>;
        case ftBlob:
        case ftGraphic:
        case ftTypedBinary:
        case ftParadoxOle:
        case ftDBaseOle:
        case ftOraBlob:
            return &MakeField<TBlobField>;
        case ftMemo:
        case ftFmtMemo:
        case ftOraClob:
            return &MakeField<TMemoField>;
        default:
            return nullptr;
    }
}

// Skips columns of unknown type and those marked hidden, so there can be fewer fields than
// definitions.
void TDataSet::CreateFields() {
    for (int i = 0; i < fieldDefs_.Count(); ++i) {
        const TFieldDef* def = fieldDefs_[i];
        if (def->DataType != ftUnknown && !(def->Attributes & faHiddenCol)) def->CreateField(this);
    }
}

namespace {
bool IsTextType(TFieldType t) { return t == ftString || t == ftFixedChar || t == ftWideString; }
bool IsBlobType(TFieldType t) {
    return t == ftBlob || t == ftMemo || t == ftGraphic || t == ftFmtMemo || t == ftTypedBinary || t == ftParadoxOle ||
           t == ftDBaseOle || t == ftOraBlob || t == ftOraClob || t == ftWideMemo;
}
// Tells whether a field may be bound to a column of another type. Types within the text, blob or
// date-and-time family are interchangeable, so a memo field accepts a blob column. An integer
// field does not accept a large integer column.
bool TypesCompatible(TFieldType field, TFieldType def) {
    if (field == def) return true;
    if (IsTextType(field) && IsTextType(def)) return true;
    if (IsBlobType(field) && IsBlobType(def)) return true;
    if ((field == ftDateTime || field == ftTimeStamp) && (def == ftDateTime || def == ftTimeStamp)) return true;
    return false;
}
}  // namespace

// Ties data fields to their column definitions by name and lays out storage for the others. A
// missing column or an incompatible type raises an error.
void TDataSet::BindFields(bool binding) {
    calcFieldsSize_ = 0;
    blobFieldCount_ = 0;
    for (const auto& f : fields_.list_) {
        if (!binding) {
            if (f->fieldKind_ != fkData && f->fieldKind_ != fkInternalCalc) f->fieldNo_ = -1;
            continue;
        }
        if (f->fieldKind_ == fkData || f->fieldKind_ == fkInternalCalc) {
            int i = fieldDefs_.IndexOf(f->FieldName());
            if (i < 0) DatabaseError(fmt::format("Field '{}' not found", f->FieldName()), this);
            const TFieldDef* def = fieldDefs_[i];
            if (!TypesCompatible(f->DataType(), def->DataType))
                DatabaseError(fmt::format("Type mismatch for field '{}', expecting: {} actual: {}", f->DisplayName(),
                                          FieldTypeName(f->DataType()), FieldTypeName(def->DataType)),
                              this);
            f->fieldNo_ = def->FieldNo;
            if (f->IsBlob()) f->blobIndex_ = blobFieldCount_++;
        } else {
            f->fieldNo_ = -1;
            // Fields without a column are packed one after another, each taking its data size plus
            // one byte. Two such fields of 4 and 8 bytes get offsets 0 and 5, and calcFieldsSize_
            // ends at 14.
            f->offset_ = calcFieldsSize_;
            calcFieldsSize_ += f->GetDataSize() + 1;
        }
    }
}

void TDataSet::DestroyFields() { fields_.list_.clear(); }

// Clears the modified mark on blob fields once an edit has ended or the cursor closes. The cast
// relies on IsBlob being true only for fields derived from TBlobField.
void TDataSet::FreeFieldBuffers() {
    for (const auto& f : fields_.list_)
        if (f->IsBlob()) static_cast<TBlobField*>(f.get())->SetModified(false);
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
    calcBuffer_ = buffer;
    // The temporary state keeps DataEvent from passing events to the sources while fields are
    // calculated. The guard restores the old state even if the handler throws.
    TDataSetState save = SetTempState(dsCalcFields);
    TScopeExit restore([this, save] { RestoreState(save); });
    ClearCalcFields(buffer);
    DoOnCalcFields();
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
    if (calcFieldsSize_ > 0) CalculateFields(buffer);
}

// Changes the state without an event and without touching modified_, unlike SetState. The caller
// must keep the returned state and hand it to RestoreState, so that the depth count returns to
// zero.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
    TDataSetState old = state_;
    state_ = value;
    ++tempStateDepth_;
    return old;
}

void TDataSet::RestoreState(TDataSetState value) {
    state_ = value;
    if (tempStateDepth_ > 0) --tempStateDepth_;
}

void TDataSet::SetState(TDataSetState value) {
    if (state_ == value) return;
    state_ = value;
    // Entering any new state starts with no changes recorded; CheckBrowseMode later uses this flag
    // to choose between Post and Cancel.
    modified_ = false;
    DataEvent(deUpdateState, 0);
}

// Runs an operation and lets the error handler decide what follows a failure. daFail, which also
// applies when there is no handler, rethrows the original error; daAbort raises EAbort; any other
// answer runs the operation again, for as long as the handler keeps asking.
void TDataSet::CheckOperation(void (TDataSet::*op)(), const TDataSetErrorEvent& errorEvent) {
    for (;;) {
        try {
            (this->*op)();
            return;
        } catch (const Exception& e) {
            TDataAction action = daFail;
            if (errorEvent) errorEvent(this, e, action);
            if (action == daFail) throw;
            if (action == daAbort) throw EAbort("Operation aborted");
        }
    }
}

// Settles any pending edit before checking that the dataset can be modified, then fires the events
// that come before an insert.
void TDataSet::BeginInsertAppend() {
    CheckBrowseMode();
    CheckCanModifyDataSet();
    DoBeforeInsert();
    DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
    SetState(dsInsert);
    try {
        DoOnNewRecord();
    } catch (...) {
        // A failing new-record handler cancels the insert: the cursor returns to the place given
        // by the buffer's bookmark flag, and Resync loads a real record from there.
        UpdateCursorPos();
        FreeFieldBuffers();
        SetState(dsBrowse);
        Resync(0);
        throw;
    }
    // Values filled in by the new-record handler do not count as changes, so leaving an otherwise
    // untouched new row cancels it instead of posting it.
    modified_ = false;
    DataEvent(deDataSetChange, 0);
    DoAfterInsert();
    DoAfterScroll();
}

void TDataSet::Insert() {
    BeginInsertAppend();
    // Has to be taken before the swap, while the active buffer still holds the old record.
    TBookmark oldCurrent = GetBookmark();
    // The old record moves to the spare buffer and the new row takes its place as the active one.
    // Its bookmark is then copied into the new row, so the cursor can find the insert position.
    if (recordCount_ > 0)
        std::swap(buffers_[static_cast<size_t>(recordCount_)], buffers_[static_cast<size_t>(activeRecord_)]);
    TRecordBuffer buffer = ActiveBuffer();
    InitRecord(buffer);
    if (recordCount_ == 0)
        SetBookmarkFlag(buffer, bfBOF);
    else if (!oldCurrent.empty())
        SetBookmarkData(buffer, oldCurrent.data());
    if (recordCount_ < 1) recordCount_ = 1;
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::Append() {
    BeginInsertAppend();
    ClearBuffers();
    TRecordBuffer buffer = buffers_[0];
    InitRecord(buffer);
    // Makes SetCurrentRecord go to the end of the data for this row, since it has no neighbour's
    // bookmark.
    SetBookmarkFlag(buffer, bfEOF);
    recordCount_ = 1;
    // ClearBuffers set both end flags. Only bof_ is cleared, so an appended row still counts as
    // being at the end.
    bof_ = false;
    InternalLast();
    EndInsertAppend();
}

void TDataSet::Edit() {
    if (state_ == dsEdit || state_ == dsInsert) return;
    // Editing an empty dataset starts an insert instead. A closed dataset also takes this path and
    // is refused by the active check inside Insert.
    if (recordCount_ == 0) {
        Insert();
        return;
    }
    CheckBrowseMode();
    CheckCanModifyDataSet();
    DoBeforeEdit();
    // Runs before the state changes, so if the edit is refused the dataset simply stays in browse
    // state.
    CheckOperation(&TDataSet::InternalEdit, OnEditError);
    GetCalcFields(ActiveBuffer());
    SetState(dsEdit);
    DataEvent(deRecordChange, 0);
    DoAfterEdit();
}

// Asks the links to write what their controls still hold into the fields. Callers depend on this
// happening before they test modified_ or post.
void TDataSet::UpdateRecord() {
    if (state_ != dsEdit && state_ != dsInsert && state_ != dsSetKey)
        DatabaseError("Dataset not in edit or insert mode", this);
    DataEvent(deUpdateRecord, 0);
}

void TDataSet::Post() {
    UpdateRecord();
    if (state_ != dsEdit && state_ != dsInsert) return;
    DataEvent(deCheckBrowseMode, 0);
    DoBeforePost();
    UpdateCursorPos();
    // If posting fails and is not retried, the exception leaves here with the edit state intact,
    // so the user can correct the record and post again.
    CheckOperation(&TDataSet::InternalPost, OnPostError);
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(0);
    DoAfterPost();
}

void TDataSet::Cancel() {
    if (state_ != dsEdit && state_ != dsInsert) return;
    DataEvent(deCheckBrowseMode, 0);
    DoBeforeCancel();
    // Dropping a new row moves to another record, so scroll events are sent for it; cancelling an
    // edit stays on the same one. The value is saved now because the state is reset below.
    bool scrollEvents = state_ == dsInsert;
    if (scrollEvents) DoBeforeScroll();
    UpdateCursorPos();
    InternalCancel();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(0);
    DoAfterCancel();
    if (scrollEvents) DoAfterScroll();
}

// Deletes the active record, or merely cancels when the row is a new one that was never posted.
// Resync then shows the record that followed, or the previous one if the last was deleted.
void TDataSet::Delete() {
    CheckActive();
    if (state_ == dsInsert || state_ == dsSetKey) {
        Cancel();
        return;
    }
    if (recordCount_ == 0) DatabaseError("Cannot perform this operation on an empty dataset", this);
    DataEvent(deCheckBrowseMode, 0);
    DoBeforeDelete();
    DoBeforeScroll();
    UpdateCursorPos();
    CheckOperation(&TDataSet::InternalDelete, OnDeleteError);
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(0);
    DoAfterDelete();
    DoAfterScroll();
}

// Brings the dataset out of any editing state before another operation. An edit with changes is
// posted and one without is cancelled.
void TDataSet::CheckBrowseMode() {
    CheckActive();
    DataEvent(deCheckBrowseMode, 0);
    switch (state_) {
        case dsEdit:
        case dsInsert:
            // Done before modified_ is tested, because text still held in a control sets that flag
            // only once it is written to its field.
            UpdateRecord();
            if (modified_)
                Post();
            else
                Cancel();
            break;
        case dsSetKey:
            Post();
            break;
        default:
            break;
    }
}

// Calls can be nested; only the first records the state to compare with later. EnableControls must
// be called equally often before events flow again.
void TDataSet::DisableControls() {
    if (disableCount_ == 0) {
        disableState_ = state_;
        enableEvent_ = deDataSetChange;
    }
    ++disableCount_;
}

void TDataSet::EnableControls() {
    if (disableCount_ == 0) return;
    // Only the call that balances the first DisableControls sends events: a state event if the
    // state has changed, then one catch-up event if the dataset was open before and still is.
    // Surplus calls are ignored above.
    if (--disableCount_ == 0) {
        if (disableState_ != state_) DataEvent(deUpdateState, 0);
        if (disableState_ != dsInactive && state_ != dsInactive) DataEvent(enableEvent_, 0);
    }
}

// Follows the chain from a source to its dataset, then to that dataset's own master source, until
// it meets this dataset or the chain ends.
bool TDataSet::IsLinkedTo(TDataSource* source) const {
    while (source) {
        TDataSet* ds = source->DataSet();
        if (!ds) break;
        if (ds == this) return true;
        source = ds->GetDataSource();
    }
    return false;
}

// Entry point for the dataset's notifications. For deFieldChange, info carries the TField pointer,
// and the field's change handling runs even while controls are disabled.
void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
    if (event == deFieldChange) {
        auto* field = reinterpret_cast<TField*>(info);
        if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) modified_ = true;
        if (state_ != dsSetKey) {
            // Only a change to a data field triggers recalculation, so a calculated field being
            // assigned does not start another round.
            if (field->FieldKind() == fkData && autoCalcFields_ && calcFieldsSize_ > 0) CalculateFields(ActiveBuffer());
            field->Change();
        }
    }
    if (disableCount_ == 0 && tempStateDepth_ == 0) {
        // A source may leave the list while it is told.
        std::vector<TDataSource*> sources = dataSources_;
        for (TDataSource* s : sources)
            if (std::find(dataSources_.begin(), dataSources_.end(), s) != dataSources_.end()) s->DataEvent(event, info);
    } else if ((event == deUpdateState && state_ == dsInactive) || event == deLayoutChange) {
        // While events are held back, closing the dataset or a layout change is remembered, so
        // that EnableControls sends a full layout event instead of a plain data change.
        enableEvent_ = deLayoutChange;
    }
}

void TDataSet::AddDataSource(TDataSource* source) { dataSources_.push_back(source); }

void TDataSet::RemoveDataSource(TDataSource* source) {
    dataSources_.erase(std::remove(dataSources_.begin(), dataSources_.end(), source), dataSources_.end());
}

// ---------------------------------------------------------------------------
// TDataSource

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
    try {
        // Done while the links are still attached, so they hear of the change to inactive. Errors
        // are swallowed because a destructor must not throw.
        SetDataSet(nullptr);
    } catch (...) {}
    while (!links_.empty()) {
        TDataLink* l = links_.back();
        // Taken off the list before it is notified, so the loop always advances even if the link's
        // handler throws.
        links_.pop_back();
        l->dataSource_ = nullptr;
        try {
            l->UpdateState();
        } catch (...) {}
    }
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
    if (dataSet == dataSet_) return;
    // Refuses a dataset that already depends on this source for its master data. If a detail
    // dataset reads its master through this source, showing that detail here would close a loop.
    if (dataSet && IsLinkedTo(dataSet)) DatabaseError("Circular datalinks are not allowed", this);
    if (dataSet_) dataSet_->RemoveDataSource(this);
    dataSet_ = dataSet;
    if (dataSet_) dataSet_->AddDataSource(this);
    UpdateState();
}

void TDataSource::SetEnabled(bool v) {
    enabled_ = v;
    UpdateState();
}

bool TDataSource::IsLinkedTo(const TDataSet* dataSet) const {
    while (dataSet) {
        TDataSource* src = dataSet->GetDataSource();
        if (!src) break;
        if (src == this) return true;
        dataSet = src->DataSet();
    }
    return false;
}

void TDataSource::Edit() {
    if (state_ == dsBrowse && dataSet_) dataSet_->Edit();
}

// A disabled source, or one without a dataset, counts as inactive. The new state is stored before
// the links are told, because they read it back through State().
void TDataSource::UpdateState() {
    TDataSetState s = (enabled_ && dataSet_) ? dataSet_->State() : dsInactive;
    if (s == state_) return;
    state_ = s;
    NotifyLinks(deUpdateState, 0);
    DoStateChange();
}

void TDataSource::DoStateChange() {
    if (OnStateChange) OnStateChange(this);
}

void TDataSource::NotifyLinks(TDataEvent event, intptr_t info) {
    // Works on a copy, since a link may detach itself or others when called; the lookup skips
    // those that have gone.
    std::vector<TDataLink*> links = links_;
    for (TDataLink* l : links)
        if (std::find(links_.begin(), links_.end(), l) != links_.end()) l->DataEvent(event, info);
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
    if (event == deUpdateState) {
        UpdateState();
        return;
    }
    if (state_ == dsInactive) return;
    // Links come before the source's own handlers, so by the time OnUpdateData runs the controls
    // have already written their values.
    NotifyLinks(event, info);
    switch (event) {
        case deFieldChange:
            if (OnDataChange) OnDataChange(this, reinterpret_cast<TField*>(info));
            break;
        case deRecordChange:
        case deDataSetChange:
        case deDataSetScroll:
        case deLayoutChange:
            // A null field tells the handler that the whole record may have changed, not a single
            // field.
            if (OnDataChange) OnDataChange(this, nullptr);
            break;
        case deUpdateRecord:
            if (OnUpdateData) OnUpdateData(this);
            break;
        default:
            break;
    }
}

void TDataSource::AddDataLink(TDataLink* link) { links_.push_back(link); }

void TDataSource::RemoveDataLink(TDataLink* link) {
    links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
}

// ---------------------------------------------------------------------------
// TDataLink

TDataLink::TDataLink() = default;

TDataLink::~TDataLink() {
    if (dataSource_) {
        dataSource_->RemoveDataLink(this);
        dataSource_ = nullptr;
    }
    // The flags are cleared directly instead of through UpdateState, since overrides in derived
    // classes can no longer be reached during destruction.
    active_ = false;
    editing_ = false;
}

void TDataLink::SetDataSource(TDataSource* source) {
    if (source == dataSource_) return;
    if (dataSource_) dataSource_->RemoveDataLink(this);
    dataSource_ = source;
    if (dataSource_) dataSource_->AddDataLink(this);
    UpdateState();
}

TDataSet* TDataLink::DataSet() const { return dataSource_ ? dataSource_->DataSet() : nullptr; }

void TDataLink::SetReadOnly(bool v) {
    readOnly_ = v;
    UpdateState();
}

// Derives both flags from the source's state. A read-only link never counts as editing, even while
// the dataset is being edited.
void TDataLink::UpdateState() {
    TDataSetState s = dataSource_ ? dataSource_->State() : dsInactive;
    SetActiveFlag(s != dsInactive);
    SetEditingFlag(!readOnly_ && (s == dsEdit || s == dsInsert || s == dsSetKey));
}

void TDataLink::SetActiveFlag(bool value) {
    if (active_ == value) return;
    active_ = value;
    ActiveChanged();
}

void TDataLink::SetEditingFlag(bool value) {
    if (editing_ == value) return;
    editing_ = value;
    EditingChanged();
}

bool TDataLink::Edit() {
    if (!readOnly_ && dataSource_) dataSource_->Edit();
    // The flag is updated by the state event that the dataset sends during Edit. The result is
    // therefore false if the edit was not started, or if controls are disabled and the event was
    // held back.
    return editing_;
}

void TDataLink::UpdateRecord() {
    // While the link writes its data, field changes caused by that write are not sent back to it
    // as RecordChanged; the guard ends this even on an exception.
    updating_ = true;
    TScopeExit reset([this] { updating_ = false; });
    UpdateData();
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
    if (event == deUpdateState) {
        UpdateState();
        return;
    }
    if (!active_) return;
    switch (event) {
        case deFieldChange:
            if (!updating_) RecordChanged(reinterpret_cast<TField*>(info));
            break;
        case deRecordChange:
            if (!updating_) RecordChanged(nullptr);
            break;
        case deDataSetChange:
            DataSetChanged();
            break;
        case deDataSetScroll:
            DataSetScrolled(static_cast<int>(info));
            break;
        case deLayoutChange:
            LayoutChanged();
            break;
        case deUpdateRecord:
            UpdateRecord();
            break;
        case deCheckBrowseMode:
            CheckBrowseMode();
            break;
        case deFocusControl:
            FocusControl(reinterpret_cast<TField*>(info));
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------
// TMasterDataLink

TMasterDataLink::TMasterDataLink(TDataSet* dataSet) : detail_(dataSet) {}

void TMasterDataLink::SetFieldNames(const std::string& names) {
    if (names == fieldNames_) return;
    fieldNames_ = names;
    UpdateFields();
}

// Looks up the master fields again by name. OnMasterChange is called for any active link, even
// when no field names are set.
void TMasterDataLink::UpdateFields() {
    fields_.clear();
    if (Active() && DataSet() && !fieldNames_.empty()) {
        try {
            fields_ = DataSet()->GetFieldList(fieldNames_);
        } catch (...) {
            fields_.clear();
            throw;
        }
    }
    if (Active() && OnMasterChange) OnMasterChange(this);
}

// The old field pointers are dropped first, because they belong to a dataset that may have closed
// or been replaced.
void TMasterDataLink::ActiveChanged() {
    fields_.clear();
    if (Active()) {
        UpdateFields();
    } else if (OnMasterDisable) {
        OnMasterDisable(this);
    }
}

// When the master is about to move or post, the detail dataset first posts or cancels its own
// pending edit.
void TMasterDataLink::CheckBrowseMode() {
    if (detail_ && detail_->Active()) detail_->CheckBrowseMode();
}

void TMasterDataLink::LayoutChanged() { UpdateFields(); }

void TMasterDataLink::RecordChanged(TField* field) {
    if (!OnMasterChange || DataSource() == nullptr || DataSource()->State() == dsSetKey) return;
    // A null field stands for the whole record and always counts; otherwise only a change to one
    // of the linking fields is reported, so editing other master columns does not disturb the
    // detail.
    if (field == nullptr || std::find(fields_.begin(), fields_.end(), field) != fields_.end()) OnMasterChange(this);
}
