/*
 * Takes changes to the active record and either sends them to the database or holds them as cached
 * updates. The DoBefore methods check for a usable query and keep the earlier version;
 * InternalPost and InternalDelete then run a statement, or just mark the record's header and write
 * it to the cache when cachedUpdates_ is set. SetInternalSQLParams fills statement parameters from
 * the record buffer, with OLD_ names taken from the saved version. SaveOldBuffer has to run before
 * a row changes, because InternalRevertRecord restores from that copy. The two status fields and
 * deletedRecordCount_ must change together, since visibility and the record count depend on them.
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
// Editing

bool TIBCustomDataSet::CanEdit() const {
    if (!Trim(modifyStmt_->SQL().Text()).empty()) return true;
    if (updateObject_ && !Trim(updateObject_->GetSQL(ukModify).Text()).empty()) return true;
    TRecordBuffer b = ActiveBuffer();
    // A row inserted under cached updates and not yet sent may be edited without an update query,
    // as the server does not hold it yet. InternalPostRecord resets this status once the row is
    // sent.
    return cachedUpdates_ && b && !IsEmpty() && Hdr(b)->CachedUpdateStatus == cusInserted;
}

bool TIBCustomDataSet::CanInsert() const {
    if (!Trim(insertStmt_->SQL().Text()).empty()) return true;
    return updateObject_ && !Trim(updateObject_->GetSQL(ukInsert).Text()).empty();
}

bool TIBCustomDataSet::CanDelete() const {
    if (!Trim(deleteStmt_->SQL().Text()).empty()) return true;
    return updateObject_ && !Trim(updateObject_->GetSQL(ukDelete).Text()).empty();
}

bool TIBCustomDataSet::CanRefresh() const {
    if (!Trim(refreshStmt_->SQL().Text()).empty()) return true;
    return updateObject_ && !Trim(updateObject_->RefreshSQL().Text()).empty();
}

// A coarse test: an update object is enough, whatever SQL it holds. The checks for each operation
// look at the SQL itself.
bool TIBCustomDataSet::GetCanModify() const {
    return !Trim(insertStmt_->SQL().Text()).empty() || !Trim(modifyStmt_->SQL().Text()).empty() ||
           !Trim(deleteStmt_->SQL().Text()).empty() || updateObject_ != nullptr;
}

void TIBCustomDataSet::CheckEditState() const {
    switch (State()) {
        case dsEdit:
            if (!CanEdit()) IBError("Cannot update. (No update query)");
            break;
        case dsInsert:
            if (!CanInsert()) IBError("Cannot insert into dataset. (No insert query)");
            break;
        // In these states values are set for keys, calculations or filtering and not for a post,
        // so no query is required.
        case dsSetKey:
        case dsCalcFields:
        case dsFilter:
        case dsNewValue:
        case dsInternalCalc:
            break;
        default:
            IBError("Not in edit mode");
    }
}

void TIBCustomDataSet::DoBeforeEdit() {
    if (!CanEdit() && modifyStmt_->SQL().Count() == 0 && !(cachedUpdates_ && OnUpdateRecord))
        IBError("Cannot update. (No update query)");
    TRecordBuffer b = ActiveBuffer();
    // A row that is already cusModified is left out on purpose: its saved copy is the version
    // before the first change, and a second edit must not replace what a revert goes back to.
    if (cachedUpdates_ && (Hdr(b)->CachedUpdateStatus == cusUnmodified || Hdr(b)->CachedUpdateStatus == cusInserted))
        SaveOldBuffer(b);
    // This copy is taken with or without cached updates; InternalCancel restores an abandoned edit
    // from it.
    CopyRecordBuffer(b, oldRecordBuffer_.get());
    TDataSet::DoBeforeEdit();
}

void TIBCustomDataSet::DoBeforeDelete() {
    if (!CanDelete()) IBError("Cannot delete from dataset. (No delete query)");
    TRecordBuffer b = ActiveBuffer();
    // A modified row already has its earlier version saved, so only an untouched one is saved
    // before deletion.
    if (cachedUpdates_ && Hdr(b)->CachedUpdateStatus == cusUnmodified) SaveOldBuffer(b);
    TDataSet::DoBeforeDelete();
}

void TIBCustomDataSet::DoBeforeInsert() {
    if (!CanInsert()) IBError("Cannot insert into dataset. (No insert query)");
    // GetRecNo counts from 1, so row 3 gives index 2, and an empty set gives -1.
    insertRecIndex_ = GetRecNo() - 1;
    TDataSet::DoBeforeInsert();
}

void TIBCustomDataSet::DoAfterInsert() {
    if (generatorField_->ApplyOnEvent == gaeOnNewRecord) generatorField_->Apply();
    TDataSet::DoAfterInsert();
}

void TIBCustomDataSet::DoBeforePost() {
    TDataSet::DoBeforePost();
    // Runs after the inherited call, so the BeforePost handler comes first. The state test keeps
    // an edit of an existing row from drawing a new generator value.
    if (State() == dsInsert && generatorField_->ApplyOnEvent == gaeOnPostRecord) generatorField_->Apply();
}

void TIBCustomDataSet::AdjustRecordOnInsert(TRecordBuffer buffer) {
    // Gives an untouched new record the next free cache slot: with 5 cached rows it becomes record
    // 5 and the cursor moves there. The count itself is left to the caller.
    if (State() == dsInsert && !Modified()) {
        Hdr(buffer)->RecordNumber = cachedRecordCount_;
        currentRecordIndex_ = cachedRecordCount_;
    }
}

void TIBCustomDataSet::InternalInsert() { CursorPosChanged(); }

TUpdateStatus TIBCustomDataSet::UpdateStatus() const {
    if (!Active()) return usUnmodified;
    TRecordBuffer b = GetActiveBuf();
    return b ? static_cast<TUpdateStatus>(Hdr(b)->UpdateStatus) : usUnmodified;
}

void TIBCustomDataSet::InternalPost() {
    TRecordBuffer b = GetActiveBuf();
    CheckEditState();
    AdjustRecordOnInsert(b);
    TRecordHeader* h = Hdr(b);
    TIBSQL* statement;
    bool inserting = State() == dsInsert;
    // The new row is marked and written to the slot just past the cached range before its
    // statement runs.
    if (inserting) {
        statement = insertStmt_.get();
        h->UpdateStatus = usInserted;
        h->CachedUpdateStatus = cusInserted;
        WriteRecordCache(cachedRecordCount_, b);
        currentRecordIndex_ = cachedRecordCount_;
    } else {
        statement = modifyStmt_.get();
        // Rows that are already cusModified or cusInserted keep their status, so a pending insert
        // stays an insert after further edits. Posting an uninserted row brings it back, which
        // takes back the deletion counted for it.
        if (h->CachedUpdateStatus == cusUnmodified) {
            h->UpdateStatus = usModified;
            h->CachedUpdateStatus = cusModified;
        } else if (h->CachedUpdateStatus == cusUninserted) {
            h->CachedUpdateStatus = cusInserted;
            --deletedRecordCount_;
        }
    }
    if (!cachedUpdates_) {
        InternalPostRecord(*statement, b);
    } else {
        WriteRecordCache(h->RecordNumber, b);
        pendingUpdates_ = true;
    }
    // Raised last, so that if the statement throws, the slot written above stays outside the
    // cached range.
    if (inserting) ++cachedRecordCount_;
}

void TIBCustomDataSet::InternalAddRecord(TRecordBuffer buffer, bool) {
    CheckEditState();
    AdjustRecordOnInsert(buffer);
    Hdr(buffer)->UpdateStatus = usInserted;
    Hdr(buffer)->CachedUpdateStatus = cusInserted;
    if (!cachedUpdates_) {
        InternalPostRecord(*insertStmt_, buffer);
    } else {
        WriteRecordCache(currentRecordIndex_, buffer);
        pendingUpdates_ = true;
    }
    ++cachedRecordCount_;
    InternalSetToRecord(buffer);
}

void TIBCustomDataSet::InternalPostRecord(TIBSQL& statement, TRecordBuffer buffer) {
    // Blobs go first because a stream has its final id only after Finalize, and the id must be in
    // the row buffer before the parameters are bound from it.
    for (const auto& f : Fields()) {
        if (!f->IsBlob() || f->BlobIndex() < 0 || f->BlobIndex() >= BlobFieldCount()) continue;
        TIBBlobStream* s = GetBlobSlot(buffer, f->BlobIndex());
        // A stream only read keeps the blob it was read from.
        if (!s || !s->Modified()) continue;
        size_t fn = static_cast<size_t>(f->FieldNo());
        // Maps the field number to a column position counted from 1, where 0 means no column:
        // position 3 uses columns_[2].
        int col = fn < fieldPositionMap_.size() ? fieldPositionMap_[fn] : 0;
        if (col <= 0 || col > static_cast<int>(columns_.size())) continue;
        s->Finalize();
        const TColumnDesc& d = columns_[static_cast<size_t>(col - 1)];
        ISC_QUAD id = s->BlobID();
        std::memcpy(buffer + d.DataOffset, &id, std::min<size_t>(sizeof id, d.DataSize));
        // A blob stream of size 0 is stored as null.
        ColState(buffer, static_cast<size_t>(col - 1))->IsNull = s->Size() == 0 ? 1 : 0;
    }
    if (updateObject_) {
        // The kind is found from the address of the statement, not its text. Callers must pass the
        // dataset's own statement object, since anything other than the delete or insert one
        // counts as a modify.
        TUpdateKind kind = &statement == deleteStmt_.get()   ? ukDelete
                           : &statement == insertStmt_.get() ? ukInsert
                                                             : ukModify;
        updateObject_->Apply(kind, buffer);
    } else {
        SetInternalSQLParams(statement, buffer);
        statement.ExecQuery();
        // A statement that returns rows leaves a cursor open, which is closed here so the
        // statement can be run again.
        if (statement.Open()) statement.Close();
    }
    TRecordHeader* h = Hdr(buffer);
    // Reached only when the statement succeeded. The statuses are reset before the cache write so
    // that the cached copy, too, no longer counts as pending.
    h->UpdateStatus = usUnmodified;
    h->CachedUpdateStatus = cusUnmodified;
    SetModified(false);
    WriteRecordCache(h->RecordNumber, buffer);
    // Refreshing comes last because it fetches over this same buffer and finds the row by its
    // posted values.
    if ((ForcedRefresh || rowNeedsRefresh_) && CanRefresh()) InternalRefreshRow();
}

void TIBCustomDataSet::InternalDelete() {
    if (!CanDelete()) IBError("Cannot delete from dataset. (No delete query)");
    TRecordBuffer b = GetActiveBuf();
    TRecordHeader* h = Hdr(b);
    if (!cachedUpdates_) {
        InternalDeleteRecord(*deleteStmt_, b);
    } else {
        // A pending insert has nothing to delete on the server, so it becomes cusUninserted
        // instead of cusDeleted. Its UpdateStatus is left at usInserted.
        if (h->CachedUpdateStatus == cusInserted) {
            h->CachedUpdateStatus = cusUninserted;
        } else {
            h->UpdateStatus = usDeleted;
            h->CachedUpdateStatus = cusDeleted;
        }
        WriteRecordCache(h->RecordNumber, b);
    }
    ++deletedRecordCount_;
    pendingUpdates_ = true;
}

void TIBCustomDataSet::InternalDeleteRecord(TIBSQL&, TRecordBuffer buffer) {
    // The update object is used only if it has delete SQL; otherwise the dataset's own statement
    // does the work.
    if (updateObject_ && !Trim(updateObject_->GetSQL(ukDelete).Text()).empty()) {
        updateObject_->Apply(ukDelete, buffer);
    } else {
        SetInternalSQLParams(*deleteStmt_, buffer);
        deleteStmt_->ExecQuery();
        if (deleteStmt_->Open()) deleteStmt_->Close();
    }
    TRecordHeader* h = Hdr(buffer);
    // This pair of values is what IsVisible tests to hide a deleted row. The row keeps its cache
    // slot, so the numbers and bookmarks of later rows do not shift.
    h->UpdateStatus = usDeleted;
    h->CachedUpdateStatus = cusUnmodified;
    WriteRecordCache(h->RecordNumber, buffer);
}

void TIBCustomDataSet::InternalCancel() {
    TDataSet::InternalCancel();
    TRecordBuffer b = GetActiveBuf();
    if (!b) return;
    // AdjustRecordOnInsert may move the cursor to the slot meant for the new row, so the position
    // is kept for putting back after a cancelled insert.
    int saved = currentRecordIndex_;
    AdjustRecordOnInsert(b);
    if (State() == dsEdit) {
        CopyRecordBuffer(oldRecordBuffer_.get(), b);
        ClearBlobSlots(b);
        WriteRecordCache(Hdr(b)->RecordNumber, b);
    } else {
        // A cancelled insert turns into a blank record marked deleted. It is not written to the
        // cache and the count stays, so the next insert takes the same slot.
        CopyRecordBuffer(modelRecord_.get(), b);
        TRecordHeader* h = Hdr(b);
        h->UpdateStatus = usDeleted;
        h->CachedUpdateStatus = cusUnmodified;
        h->BookmarkFlag = bfEOF;
        currentRecordIndex_ = saved;
    }
}

void TIBCustomDataSet::InternalRefresh() {
    TDataSet::InternalRefresh();
    InternalRefreshRow();
}

void TIBCustomDataSet::InternalRefreshRow() {
    if (!CanRefresh()) IBError("Cannot refresh row. (No refresh query)");
    TRecordBuffer b = GetActiveBuf();
    if (!b) return;
    std::unique_ptr<TIBSQL> temp;
    TIBSQL* q = refreshStmt_.get();
    if (updateObject_ && !Trim(updateObject_->RefreshSQL().Text()).empty()) {
        temp = std::make_unique<TIBSQL>();
        temp->SetDatabase(Database());
        temp->SetTransaction(Transaction());
        // Execution must not fetch by itself, because the call to Next below is meant to read the
        // first row.
        temp->GoToFirstRecordOnExecute = false;
        temp->SetSQL(updateObject_->RefreshSQL());
        q = temp.get();
    }
    // Declared after temp, so it runs first and closes the query while the temporary statement
    // still exists.
    TScopeExit close([q] {
        if (q->Open()) q->Close();
    });
    SetInternalSQLParams(*q, b);
    q->ExecQuery();
    // A stored procedure delivers its values on execution and needs no Next. If a query finds no
    // row, the buffer stays as it was.
    if (q->SQLType() == SQLExecProcedure || q->Next() != nullptr) {
        TRecordHeader* h = Hdr(b);
        // Kept across the fetch, which fills the record anew. With the offset back in the header,
        // SaveOldBuffer overwrites the same slot, and a later revert returns to the refreshed
        // values instead of outdated ones.
        uint32_t savedOffset = h->SavedOffset;
        FetchCurrentRecordToBuffer(*q, h->RecordNumber, b);
        if (cachedUpdates_ && savedOffset != NoSavedOffset) {
            h->SavedOffset = savedOffset;
            WriteRecordCache(h->RecordNumber, b);
            SaveOldBuffer(b);
        }
    }
}

void TIBCustomDataSet::SetInternalSQLParams(TIBSQL& statement, TRecordBuffer buffer) {
    if (!buffer) IBError("Buffer not set");
    if (!internalPrepared_) InternalPrepare();
    std::unique_ptr<char[]> oldBuffer;
    TIBXSQLDA& params = statement.Params();
    for (int i = 0; i < params.Count(); ++i) {
        TIBXSQLVAR& p = params[i];
        std::string name = p.Name();
        TRecordBuffer source = buffer;
        // OLD_ID reads column ID from the saved version, while NEW_ID and plain ID read it from
        // the given buffer. The old version is loaded at the first OLD_ parameter and reused for
        // the others.
        if (StartsStr("OLD_", name)) {
            name = name.substr(4);
            if (!oldBuffer) {
                oldBuffer.reset(new char[static_cast<size_t>(recordBufferBytes_)]());
                int recNo = Hdr(buffer)->RecordNumber;
                // A negative number means the record is not in the cache, so its own values also
                // serve as the old ones.
                if (recNo < 0)
                    CopyRecordBuffer(buffer, oldBuffer.get());
                else
                    ReadRecordCache(recNo, oldBuffer.get(), true);
            }
            source = oldBuffer.get();
        } else if (StartsStr("NEW_", name)) {
            name = name.substr(4);
        }
        int j = selectStmt_->GetFieldIndex(name);
        // A parameter that matches no selected column is left untouched.
        if (j < 0) continue;
        if (p.Name() == DBKeyName) {
            // The key takes 8 bytes, so the buffer is at least that long and zero-filled behind
            // it: a parameter size of 16 gives 8 key bytes and 8 zeros.
            int len = std::max(p.Size(), 8);
            std::vector<char> key(static_cast<size_t>(len), '\0');
            std::memcpy(key.data(), Hdr(source)->DBKey, 8);
            p.SetAsPointer(key.data());
            continue;
        }
        if (static_cast<size_t>(j) >= columns_.size()) continue;
        const TColumnDesc& d = columns_[static_cast<size_t>(j)];
        const TColumnState* st = ColState(source, static_cast<size_t>(j));
        // Tested before the data is read, since the bytes of a null column carry no value.
        if (st->IsNull) {
            p.Clear();
            continue;
        }
        const char* data = source + d.DataOffset;
        switch (d.DataType) {
            case SQL_TEXT:
            case SQL_VARYING:
                p.SetAsString(base_->ConvertToSys(std::string_view(data, st->DataLength)));
                break;
            case SQL_FLOAT:
            case SQL_DOUBLE:
            case SQL_D_FLOAT: {
                // The buffer holds all three floating types as 8-byte doubles, so SQL_FLOAT must
                // not be read as 4 bytes.
                double x;
                std::memcpy(&x, data, 8);
                p.SetAsDouble(x);
                break;
            }
            case SQL_SHORT:
            case SQL_LONG:
            case SQL_INT64: {
                // The scale decides how the number lies in the buffer, and reading it any other
                // way gives wrong values. Scale 0 is a plain integer, scale -2 a 64-bit currency
                // value, and scale -6 a double, being finer than the four decimals of currency.
                if (d.Scale == 0) {
                    if (d.DataType == SQL_INT64) {
                        int64_t v;
                        std::memcpy(&v, data, 8);
                        p.SetAsInt64(v);
                    } else {
                        int32_t v;
                        std::memcpy(&v, data, 4);
                        p.SetAsLong(v);
                    }
                } else if (d.Scale < -4) {
                    double x;
                    std::memcpy(&x, data, 8);
                    p.SetAsDouble(x);
                } else {
                    int64_t c;
                    std::memcpy(&c, data, 8);
                    p.SetAsCurrency(c);
                }
                break;
            }
            case SQL_TIMESTAMP: {
                double ms;
                std::memcpy(&ms, data, 8);
                p.SetAsDateTime(MSecsToDateTime(ms));
                break;
            }
            case SQL_TYPE_DATE: {
                int32_t day;
                std::memcpy(&day, data, 4);
                // Shifts the stored day number to the day count that TDateTime uses.
                p.SetAsDate(static_cast<double>(day - DateDelta));
                break;
            }
            case SQL_TYPE_TIME: {
                int32_t ms;
                std::memcpy(&ms, data, 4);
                // Time is passed as a fraction of a day: 21,600,000 ms, or 6 hours, gives 0.25.
                p.SetAsTime(ms / MSecsPerDay);
                break;
            }
            case SQL_BLOB:
            case SQL_ARRAY:
            case SQL_QUAD: {
                ISC_QUAD id;
                std::memcpy(&id, data, sizeof id);
                p.SetAsQuad(id);
                break;
            }
            default:
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Cached updates

void TIBCustomDataSet::SaveOldBuffer(TRecordBuffer buffer) {
    TRecordHeader* h = Hdr(buffer);
    // Unnumbered records have no cache slot to tie a saved version to, and without cached updates
    // nothing is reverted later.
    if (h->RecordNumber < 0 || !cachedUpdates_) return;
    TTempBuffer temp(static_cast<size_t>(recordBufferBytes_));
    if (h->SavedOffset == NoSavedOffset) {
        int64_t pos = oldCache_.End;
        // Offsets are kept in 32 bits and NoSavedOffset is reserved as the mark for none, so the
        // cache may not grow beyond that value.
        if (pos + recordBufferBytes_ > static_cast<int64_t>(NoSavedOffset))
            IBError("The cache of previous record versions is full");
        // Set before the copy is made, so the saved version carries its own offset too. A row
        // restored from it then finds the same slot again at its next edit.
        h->SavedOffset = static_cast<uint32_t>(pos);
        CopyRecordBuffer(buffer, temp.get());
        ClearBlobSlots(temp.get());
        oldCache_.EnsureBeyond(pos);
        std::memcpy(oldCache_.At(pos), temp.get(), static_cast<size_t>(recordBufferBytes_));
        oldCache_.EnsureBeyond(pos + recordBufferBytes_);
        oldCache_.End = pos + recordBufferBytes_;
        // The live record is written back so that its new offset is not lost when the buffer is
        // used for another row.
        WriteRecordCache(h->RecordNumber, buffer);
    } else {
        // The existing slot is overwritten, so a record takes up at most one place in the old
        // cache.
        CopyRecordBuffer(buffer, temp.get());
        ClearBlobSlots(temp.get());
        std::memcpy(oldCache_.At(h->SavedOffset), temp.get(), static_cast<size_t>(recordBufferBytes_));
    }
}

void TIBCustomDataSet::InternalRevertRecord(int recordNumber) {
    TTempBuffer record(static_cast<size_t>(recordBufferBytes_));
    TTempBuffer previous(static_cast<size_t>(recordBufferBytes_));
    ReadRecordCache(recordNumber, record.get(), false);
    ReadRecordCache(recordNumber, previous.get(), true);
    TRecordHeader* h = Hdr(record.get());
    switch (h->CachedUpdateStatus) {
        case cusInserted:
            // An inserted row has no earlier state to return to, so it is taken out of view and
            // counted as deleted.
            h->CachedUpdateStatus = cusUninserted;
            ++deletedRecordCount_;
            break;
        case cusDeleted:
            --deletedRecordCount_;
            [[fallthrough]];
        case cusModified:
            // The header is copied along with the data, so the row also gets back the status it
            // had when it was saved.
            CopyRecordBuffer(previous.get(), record.get());
            break;
        default:
            break;
    }
    // An open edit is cancelled before the write below, because InternalCancel writes its own copy
    // of the record to the cache and would otherwise overwrite the reverted one.
    if (State() == dsEdit || State() == dsInsert || State() == dsSetKey) Cancel();
    WriteRecordCache(recordNumber, record.get());
    // The row has just become hidden, so the buffers are rebuilt around the cursor.
    if (Hdr(record.get())->CachedUpdateStatus == cusUninserted) Resync(0);
}

void TIBCustomDataSet::RevertRecord() {
    if (!(cachedUpdates_ && pendingUpdates_)) return;
    TRecordBuffer b = GetActiveBuf();
    if (!b) return;
    // Noted before the revert, which may leave a different record active.
    int recordNumber = Hdr(b)->RecordNumber;
    InternalRevertRecord(recordNumber);
    // An uninserted record has left the view (the cursor moved on); any other
    // is shown as it now stands.
    TTempBuffer check(static_cast<size_t>(recordBufferBytes_));
    ReadRecordCache(recordNumber, check.get(), false);
    if (Hdr(check.get())->CachedUpdateStatus != cusUninserted) {
        TRecordBuffer active = GetActiveBuf();
        if (active) ReadRecordCache(recordNumber, active, false);
    }
    DataEvent(deRecordChange, 0);
}

void TIBCustomDataSet::CancelUpdates() {
    // Posting the open edit puts it in the cache with a status, so the loop below reverts it along
    // with the rest.
    if (State() == dsEdit || State() == dsInsert) Post();
    if (!(cachedUpdates_ && pendingUpdates_)) return;
    DisableControls();
    TIBUpdateRecordTypes saved = updateRecordTypes_;
    // Left in this order: the flags are reset whatever the move back did.
    TScopeExit flags([this] {
        pendingUpdates_ = false;
        EnableControls();
    });
    // Guards run in reverse order of declaration, so the view is restored and First called while
    // the controls are still disabled.
    TScopeExit restore([this, saved] {
        updateRecordTypes_ = saved;
        if (Active()) First();
    });
    // Narrows the view to rows with pending changes, deleted ones included, so the loop does not
    // visit untouched rows.
    SetUpdateRecordTypes(UpdateRecordType(cusModified) | UpdateRecordType(cusInserted) | UpdateRecordType(cusDeleted));
    First();
    while (!Eof()) {
        // A reverted insert drops out of this view and Resync brings another row under the cursor,
        // so calling Next as well would skip one. The other rows keep their place and need the
        // explicit step.
        if (UpdateStatus() == usInserted) {
            RevertRecord();
        } else {
            RevertRecord();
            Next();
        }
    }
}
