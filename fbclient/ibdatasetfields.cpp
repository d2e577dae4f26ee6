/*
 * Builds the field definitions of a dataset from the columns of its select statement and moves
 * values between field buffers and the active record buffer. InternalInitFieldDefs numbers the
 * usable columns and fills fieldPositionMap_, which leads from a field number to a column position
 * counted from 1. Reading, writing and blob access go through that map to the column's state (null
 * flag, length) and to its bytes at DataOffset. Fields with a negative number bypass the map and
 * lie behind calcFieldsOffset_ as a flag byte followed by the value.
 */
#include "fbclient/ibcustomdataset.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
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
// Field definitions and field data

using TRelationNode = TIBRelationFieldInfo;
using TRelationEntry = TIBRelationFieldInfo::TEntry;

namespace {

// The most bytes one character takes in the character set a text column is
// described in (its sub type): UNICODE_FSS three, UTF8 four, the others one.
int TextColumnCharBytes(int subType) {
    // The low byte is the character set, the high byte the collation: sub type 0x0104 is masked to
    // 4 and gives four bytes like plain UTF8.
    switch (subType & 0xFF) {
        case 3:
            return 3;
        case 4:
            return 4;
        default:
            return 1;
    }
}

// The most bytes one character takes at a connection of that code page.
int TextCodePageCharBytes(uint16_t codePage) { return codePage == CP_UTF8 ? 4 : 1; }

}  // namespace

void TIBCustomDataSet::InternalInitFieldDefs() {
    if (!internalPrepared_) {
        InternalPrepare();
        return;
    }
    std::vector<TRelationNode> relations;
    rowNeedsRefresh_ = false;
    // A statement taken over from the pool brings what its first dataset read
    // of the catalogue for the same columns.
    const int columns = selectStmt_->FieldCount();
    bool readCatalogue = selectStmt_->RelationInfo() == nullptr;
    if (!readCatalogue) {
        relations = *selectStmt_->RelationInfo();
        // lookup has no query to fall back on when the catalogue is not read, so each relation
        // named by a column must already be in the list; one missing turns the reading on.
        for (int i = 0; i < columns && !readCatalogue; ++i) {
            const std::string rel = selectStmt_->Current()[i].RelationName();
            if (rel.empty()) continue;
            readCatalogue =
                std::none_of(relations.begin(), relations.end(), [&](const TRelationNode& r) { return r.Name == rel; });
        }
        if (readCatalogue) relations.clear();
    }
    TIBTransaction* itr = Database()->InternalTransaction();
    // Committed after the reading, also after a failed one.
    std::optional<TTransactionScope> scope;
    if (readCatalogue) scope.emplace(itr, TScopeEnd::Commit, TScopeEnd::Commit);
    std::unique_ptr<TIBSQL> q;
    FieldDefs().BeginUpdate();
    // A failure is kept here and thrown at the very end, after the query is released, the
    // transaction scope ended and BeginUpdate matched by EndUpdate.
    std::exception_ptr failure;
    try {
        FieldDefs().Clear();
        int n = columns;
        // Field numbers start at 1, so n columns need n + 1 entries; a 0 entry means no column.
        if (static_cast<int>(fieldPositionMap_.size()) < n + 1) fieldPositionMap_.resize(static_cast<size_t>(n) + 1, 0);
        if (readCatalogue) {
            q = std::make_unique<TIBSQL>();
            // The loop in lookup fetches with Next from the first row on; a fetch made by
            // ExecQuery would lose that row.
            q->GoToFirstRecordOnExecute = false;
            q->SetDatabase(Database());
            q->SetTransaction(itr);
            // Returns just the columns that are computed or whose domain has a default; a column
            // that lookup does not find has neither.
            q->SetSQLText(
                "Select F.RDB$COMPUTED_BLR, F.RDB$DEFAULT_VALUE, R.RDB$FIELD_NAME from RDB$RELATION_FIELDS R, "
                "RDB$FIELDS "
                "F where R.RDB$RELATION_NAME = :RELATION and R.RDB$FIELD_SOURCE = F.RDB$FIELD_NAME and ((not "
                "F.RDB$COMPUTED_BLR is NULL) or      (not F.RDB$DEFAULT_VALUE is NULL)) ");
            q->Prepare();
        }
        auto lookup = [&](const std::string& rel, const std::string& col, bool& computed, bool& hasDefault) {
            TRelationNode* node = nullptr;
            for (auto& r : relations)
                if (r.Name == rel) {
                    node = &r;
                    break;
                }
            if (!node) {
                // Added before the query runs, so a relation without such columns is remembered
                // too, with an empty entry list, and not asked for again.
                relations.insert(relations.begin(), TRelationNode{rel, {}});
                node = &relations.front();
                q->ParamByName("RELATION").SetAsString(rel);
                q->ExecQuery();
                // Closed on leaving the block, also by an exception: ExecQuery refuses an open
                // statement, and the next relation uses the same q.
                TScopeExit close([&q] {
                    if (q->Open()) q->Close();
                });
                while (q->Next()) {
                    TIBXSQLVAR& computedBlr = q->Fields(0);
                    TIBXSQLVAR& defaultValue = q->Fields(1);
                    // The catalogue pads names with blanks, which would break the comparison with
                    // the column name below.
                    std::string name = TrimRight(q->Fields(2).GetAsString());
                    node->Entries.insert(node->Entries.begin(),
                                         TRelationEntry{name, !defaultValue.IsNull(), !computedBlr.IsNull()});
                }
            }
            for (const auto& e : node->Entries)
                if (e.FieldName == col) {
                    computed = e.Computed;
                    hasDefault = e.HasDefault;
                    return true;
                }
            return false;
        };
        uint16_t codePage = base_->GetCodePage();
        int fieldIndex = 0;
        for (int i = 0; i < n; ++i) {
            TIBXSQLVAR& v = selectStmt_->Current()[i];
            std::string alias = v.AliasName();
            std::string relation = v.RelationName();
            std::string column = v.SQLName();
            int size, precision;
            // The call fills size and precision, but for text the size is replaced below: a UTF8
            // column of 40 bytes, sub type 4, gives 40 / 4 = 10 characters.
            TFieldType type =
                FieldTypeOfColumn(v.GetAsXSQLVAR()->sqltype, v.SQLScale(), v.SQLSubtype(), size, precision);
            // A text field's size counts characters: a UTF-8 connection
            // describes every character of a column in its longest form.
            if (type == ftString) size = v.Size() / TextColumnCharBytes(v.SQLSubtype());
            bool nullable = v.GetIsNullable();
            // A skipped column takes no field number, so numbers and positions part: when the
            // second of three columns is skipped, field 2 maps to column 3.
            if (type == ftUnknown || alias == DBKeyName) continue;
            ++fieldIndex;
            fieldPositionMap_[static_cast<size_t>(fieldIndex)] = i + 1;
            TFieldDef* def = FieldDefs().Add(alias, type, size, !nullable);
            def->Precision = precision;
            def->FieldNo = fieldIndex;
            def->CodePage = codePage;
            def->InternalCalcField = false;
            if (!relation.empty() && !column.empty()) {
                bool computed = false, hasDefault = false;
                bool found = lookup(relation, column, computed, hasDefault);
                if (found && computed) {
                    def->Attributes |= faReadonly;
                    def->InternalCalcField = true;
                    rowNeedsRefresh_ = true;
                } else if (found && hasDefault) {
                    if (!nullable) def->Attributes |= faRequired;
                } else {
                    rowNeedsRefresh_ = true;
                }
            }
        }
    } catch (...) { failure = std::current_exception(); }
    try {
        q.reset();
        // Stored only after a complete reading and only with a pool: FreeHandle passes the list on
        // with the statement, to whoever takes it next.
        if (!failure && readCatalogue && selectStmt_->StatementPool != nullptr)
            selectStmt_->SetRelationInfo(std::make_shared<const std::vector<TRelationNode>>(std::move(relations)));
        relations.clear();
        if (scope) scope->Commit();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    FieldDefs().EndUpdate();
    if (failure) std::rethrow_exception(failure);
}

// The string and memo classes chosen here are the ones that InternalSetFieldData asks for
// EmptyStrIsNull.
TFieldClass TIBCustomDataSet::GetFieldClass(TFieldType type) const {
    switch (type) {
        case ftString:
            return &MakeField<TIBStringField>;
        case ftBCD:
            return &MakeField<TIBBCDField>;
        case ftMemo:
        case ftOraClob:
            return &MakeField<TIBMemoField>;
        default:
            return TDataSet::GetFieldClass(type);
    }
}

bool TIBCustomDataSet::GetFieldData(TField* field, void* buffer) { return InternalGetFieldData(field, buffer); }

void TIBCustomDataSet::SetFieldData(TField* field, const void* buffer) { InternalSetFieldData(field, buffer); }

// Returns false for a null value and also when there is no record, the row is hidden or the field
// has no column. With a null buffer it just answers whether the field has a value.
bool TIBCustomDataSet::InternalGetFieldData(TField* field, void* buffer) {
    TRecordBuffer b = GetActiveBuf();
    if (!b || !IsVisible(b) || !field->DataSet()) return false;
    if (field->FieldNo() < 0) {
        char* p = b + calcFieldsOffset_ + field->Offset();
        if (*p && buffer) std::memcpy(buffer, p + 1, static_cast<size_t>(field->DataSize()));
        return *p != 0;
    }
    size_t fn = static_cast<size_t>(field->FieldNo());
    if (fn >= fieldPositionMap_.size()) return false;
    int col = fieldPositionMap_[fn];
    // The 0 of an unmapped field ends here, as does a position beyond the record's own field count
    // or the column table.
    if (col <= 0 || col > Hdr(b)->FieldCount || col > static_cast<int>(columns_.size())) return false;
    const TColumnState* st = ColState(b, static_cast<size_t>(col - 1));
    if (st->IsNull) return false;
    if (buffer) {
        const TColumnDesc& d = columns_[static_cast<size_t>(col - 1)];
        const char* data = b + d.DataOffset;
        // Text lies in the record without a terminator, so its length comes from the column state
        // and the buffer needs one byte more for the zero added here. With UTF-8 a field of Size
        // 10 takes up to 10 * 4 = 40 bytes; 41 raise the error.
        if (IsText(d.DataType)) {
            // The field holds Size characters of the connection's code page.
            if (st->DataLength > field->Size() * TextCodePageCharBytes(base_->GetCodePage()))
                IBError(fmt::format("Field {} is too small to receive the data", field->FieldName()));
            std::memcpy(buffer, data, st->DataLength);
            static_cast<char*>(buffer)[st->DataLength] = '\0';
        } else {
            std::memcpy(buffer, data, std::min<size_t>(static_cast<size_t>(field->DataSize()), d.DataSize));
        }
    }
    return true;
}

void TIBCustomDataSet::InternalSetFieldData(TField* field, const void* buffer) {
    TRecordBuffer b = GetActiveBuf();
    if (!b) IBError("Not in edit mode");
    if (field->FieldNo() < 0) {
        char* p = b + calcFieldsOffset_ + field->Offset();
        *p = buffer != nullptr;
        if (buffer) std::memcpy(p + 1, buffer, static_cast<size_t>(field->DataSize()));
        WriteRecordCache(Hdr(b)->RecordNumber, b);
    } else {
        CheckEditState();
        AdjustRecordOnInsert(b);
        size_t fn = static_cast<size_t>(field->FieldNo());
        int col = fn < fieldPositionMap_.size() ? fieldPositionMap_[fn] : 0;
        if (col > 0 && col <= Hdr(b)->FieldCount && col <= static_cast<int>(columns_.size())) {
            // Validated before the column is touched, so a value refused by an exception leaves
            // the column as it was.
            field->Validate(buffer);
            const TColumnDesc& d = columns_[static_cast<size_t>(col - 1)];
            TColumnState* st = ColState(b, static_cast<size_t>(col - 1));
            bool emptyIsNull = false;
            // A zero first byte alone proves nothing, since the integer 256 starts with one on a
            // little-endian machine. It counts only for the field classes that carry
            // EmptyStrIsNull.
            if (buffer && static_cast<const char*>(buffer)[0] == '\0') {
                if (auto* sf = dynamic_cast<TIBStringField*>(field))
                    emptyIsNull = sf->EmptyStrIsNull;
                else if (auto* mf = dynamic_cast<TIBMemoField*>(field))
                    emptyIsNull = mf->EmptyStrIsNull;
            }
            if (!buffer || emptyIsNull) {
                st->IsNull = 1;
            } else {
                char* data = b + d.DataOffset;
                if (IsText(d.DataType)) {
                    // The search for the terminator stops at the smaller of the column's and the
                    // field's size, so neither buffer is overrun: a column of 5 bytes stores 5 of
                    // "abcdefg".
                    size_t n = strnlen(static_cast<const char*>(buffer),
                                       std::min<size_t>(d.DataSize, static_cast<size_t>(field->DataSize())));
                    std::memcpy(data, buffer, n);
                    st->DataLength = static_cast<uint16_t>(n);
                } else {
                    std::memcpy(data, buffer, std::min<size_t>(d.DataSize, 8));
                }
                st->IsNull = 0;
                TRecordHeader* h = Hdr(b);
                // Only the first change sets the statuses, so a row inserted earlier and edited
                // again still counts as inserted.
                if (h->UpdateStatus == usUnmodified) {
                    if (cachedUpdates_) {
                        pendingUpdates_ = true;
                        if (State() == dsInsert)
                            h->CachedUpdateStatus = cusInserted;
                        else if (State() == dsEdit)
                            h->CachedUpdateStatus = cusModified;
                    }
                    h->UpdateStatus = State() == dsInsert ? usInserted : usModified;
                }
                WriteRecordCache(h->RecordNumber, b);
                SetModified(true);
            }
        }
    }
    // Values set in these states come from calculation or filtering rather than from an edit, and
    // are not announced as one.
    TDataSetState s = State();
    if (s != dsCalcFields && s != dsFilter && s != dsNewValue)
        DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
}

// The returned wrapper works on a stream owned by blobStreams_ and must not outlive it. A record
// keeps one stream per blob field in its slot: the first call creates it from the column's blob id
// (0:0 for a null column), later calls wrap the same one and see what was written to it.
std::unique_ptr<TStream> TIBCustomDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
    TRecordBuffer b = GetActiveBuf();
    auto makeStream = [this]() {
        auto s = std::make_unique<TIBBlobStream>();
        s->SetMode(bmReadWrite);
        s->SetDatabase(Database());
        s->SetTransaction(Transaction());
        return s;
    };
    if (!b || field->BlobIndex() < 0 || field->BlobIndex() >= BlobFieldCount()) {
        auto s = makeStream();
        TIBBlobStream* raw = s.get();
        blobStreams_.push_back(std::move(s));
        return std::make_unique<TIBDSBlobStream>(field, raw, mode);
    }
    TIBBlobStream* slot = GetBlobSlot(b, field->BlobIndex());
    if (!slot) {
        AdjustRecordOnInsert(b);
        auto s = makeStream();
        ISC_QUAD id{0, 0};
        size_t fn = static_cast<size_t>(field->FieldNo());
        int col = fn < fieldPositionMap_.size() ? fieldPositionMap_[fn] : 0;
        if (col > 0 && col <= static_cast<int>(columns_.size()) && !ColState(b, static_cast<size_t>(col - 1))->IsNull) {
            const TColumnDesc& d = columns_[static_cast<size_t>(col - 1)];
            std::memcpy(&id, b + d.DataOffset, std::min<size_t>(sizeof id, d.DataSize));
        }
        s->SetBlobID(id);
        if (cachedUpdates_) {
            bool openedDb = false;
            if (!Database()->Connected()) {
                Database()->Open();
                openedDb = true;
            }
            TTransactionScope scope(Transaction());
            s->Seek(0, soBeginning);
            // The scope ends while the connection still exists; a database opened above is closed
            // only after that.
            scope.Commit();
            if (openedDb) Database()->Close();
        }
        slot = s.get();
        // Moving the owner into blobStreams_ leaves the stream itself where it is, so the pointer
        // kept in the slot stays valid.
        SetBlobSlot(b, field->BlobIndex(), slot);
        blobStreams_.push_back(std::move(s));
        WriteRecordCache(Hdr(b)->RecordNumber, b);
    }
    return std::make_unique<TIBDSBlobStream>(field, slot, mode);
}
