/*
 * Keeps a whole table in memory as a list of records with ids and runs the standard dataset cycle
 * over it. InternalGetRecord copies a record from records_ into a buffer, the fields read and
 * write that buffer, and InternalPost copies it back. cur_ is the read position, from -1 before
 * the first record to the record count after the last; the id doubles as the bookmark. GetRecord
 * skips records the Filtros entries reject, and CrearMemTabFromDataset builds fields and rows from
 * a query or from its parameters.
 */
#include "dictionary/orvmemorytable.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "dbservices/orvlookup.h"
#include "dictionary/leedicint.h"
#include "dictionary/orvdicapply.h"
#include "dictionary/orvibfields.h"
#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibsql.h"
#include "foundation/scopeexit.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

// A record buffer: the record it shows (its id, -1 for a new one), the
// bookmark flag, the field values in data form (nullopt = null) and the
// calculated-field area.
struct TOrvMemoryTable::TBuffer {
    // Doubles as the bookmark: GetBookmarkData and SetBookmarkData copy these four bytes.
    int32_t Id = -1;
    TBookmarkFlag Flag = bfCurrent;
    TValues Values;
    // At each calculated field's Offset lies one byte telling whether it has a value, followed by
    // the value itself.
    std::string Calc;
};

namespace {

bool IsTextField(TFieldType t) { return t == ftString || t == ftFixedChar || t == ftWideString; }

bool IsNumericField(TFieldType t) {
    return t == ftSmallint || t == ftInteger || t == ftWord || t == ftFloat || t == ftCurrency || t == ftLargeint;
}

bool IsDateField(TFieldType t) { return t == ftDate || t == ftTime || t == ftDateTime; }

bool IsBlobFieldType(TFieldType t) {
    return t == ftBlob || t == ftMemo || t == ftGraphic || t == ftFmtMemo || t == ftTypedBinary || t == ftWideMemo;
}

std::string UpperAscii(std::string s) {
    // Bytes outside a to z stay as they are, so accented letters in UTF-8 still differ by case.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Blanks and control characters go at both ends.
std::string TrimControl(const std::string& s) {
    // The unsigned comparison below keeps UTF-8 bytes from 128 up, which a signed char would show
    // as negative and trim.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return s.substr(b, e - b);
}

enum class TFilterOp { NotEqual, GreaterEq, LessEq, Less, Greater, Equal, Contains, NotContains, StartsWith };

void SplitOperator(const std::string& text, TFilterOp& op, std::string& value) {
    struct Form {
        const char* Prefix;
        TFilterOp Op;
    };
    // "¿" is two bytes in UTF-8; it counts as one character like the others.
    static const Form forms[] = {{"<>", TFilterOp::NotEqual}, {">=", TFilterOp::GreaterEq},
                                 {"<=", TFilterOp::LessEq},   {"<", TFilterOp::Less},
                                 {">", TFilterOp::Greater},   {"=", TFilterOp::Equal},
                                 {"?", TFilterOp::Contains},  {"\xC2\xBF", TFilterOp::NotContains}};
    // The order of the table matters: >=5 must meet >= before >, or the value would be read as =5.
    for (const Form& f : forms) {
        const size_t n = std::strlen(f.Prefix);
        if (text.compare(0, n, f.Prefix) == 0) {
            op = f.Op;
            value = text.substr(n);
            return;
        }
    }
    // Text without an operator asks for a prefix in text fields; Compare turns it into equality
    // for the other types.
    op = TFilterOp::StartsWith;
    value = text;
}

template <class T>
bool Compare(TFilterOp op, const T& a, const T& b, bool& decided) {
    decided = true;
    switch (op) {
        case TFilterOp::NotEqual:
            return a != b;
        case TFilterOp::GreaterEq:
            return a >= b;
        case TFilterOp::LessEq:
            return a <= b;
        case TFilterOp::Less:
            return a < b;
        case TFilterOp::Greater:
            return a > b;
        case TFilterOp::Equal:
        case TFilterOp::StartsWith:
            return a == b;
        default:
            // Contains and NotContains have no meaning for numbers and dates; the callers read
            // this as keeping the record.
            decided = false;
            return false;
    }
}

// A stream over one blob value of a record buffer.
class TMemBlobStream : public TMemoryStream {
public:
    TMemBlobStream(std::optional<std::string>* slot, bool writing) : slot_(writing ? slot : nullptr) {
        if (!writing && slot->has_value()) MutableData() = **slot;
        // Opening for writing empties the value at once: it becomes an empty text, not null, even
        // if nothing is written.
        if (writing) *slot = std::string();
    }
    int64_t Write(const void* buffer, int64_t count) override {
        int64_t n = TMemoryStream::Write(buffer, count);
        // The whole content is stored after each write, so the record buffer is current without a
        // closing step.
        if (slot_ != nullptr) *slot_ = DataString();
        return n;
    }
    void SetSize(int64_t size) override {
        TMemoryStream::SetSize(size);
        if (slot_ != nullptr) *slot_ = DataString();
    }

private:
    // Not owned: it points into a record buffer, which must outlive a writing stream. Null when
    // reading.
    std::optional<std::string>* slot_;
};

}  // namespace

// Four bytes hold the int32_t record id; the bookmark methods copy exactly that many.
TOrvMemoryTable::TOrvMemoryTable(TComponent* owner) : TDataSet(owner) { SetBookmarkSize(4); }

// Closes here because InternalClose and records_ belong to this class and are gone when the base
// destructor runs.
TOrvMemoryTable::~TOrvMemoryTable() {
    try {
        Close();
    } catch (...) {}  // a destructor reports nothing
}

const TPublishedClass& TOrvMemoryTable::PublishedClass() const {
    static const TPublishedClass cls(
        nullptr, {{"Filtros", TPubKind::Strings, ORV_PUB_GET(TOrvMemoryTable, self.Filtros().Text()),
                   ORV_PUB_SET(TOrvMemoryTable, self.filtros_.SetText(v.AsString()))},
                  ORV_PUB_INT(TOrvMemoryTable, "Level", Level),
                  ORV_PUB_TEXT(TOrvMemoryTable, "CampoInc", CampoInc),
                  {"CampoIncValor", TPubKind::Text, ORV_PUB_GET(TOrvMemoryTable, self.CampoIncValor()), nullptr},
                  ORV_PUB_BOOL(TOrvMemoryTable, "InsercionManual", InsercionManual),
                  ORV_PUB_TEXT(TOrvMemoryTable, "TableName", TableName)});
    return cls;
}

void TOrvMemoryTable::SetFiltros(const TStringList& value) { filtros_.Assign(value); }

void TOrvMemoryTable::SetDicInterno(std::unique_ptr<TDicInterno> dictionary) {
    if (dictionary.get() == dicInterno_.get()) {
        (void)dictionary.release();  // the same object: it is ours already
        return;
    }
    dicInterno_ = std::move(dictionary);
}

bool TOrvMemoryTable::GetPublishedIBTransaction(TComponent*& value) const {
    value = IBTransaction;
    return true;
}

TFieldClass TOrvMemoryTable::GetFieldClass(TFieldType type) const {
    switch (type) {
        case ftFMTBcd:
            return &MakeField<TIBBCDField>;
        case ftWideString:
            return &MakeField<TStringField>;
        case ftWideMemo:
            return &MakeField<TMemoField>;
        case ftOraBlob:
        case ftOraClob:
            return nullptr;
        default:
            return OrvFieldClass(type);
    }
}

void TOrvMemoryTable::SetFiltered(bool value) {
    // A pending edit is settled before the set of visible records changes under it.
    if (Active()) CheckBrowseMode();
    TDataSet::SetFiltered(value);
    // Takes the place of a handler set before; GetRecord filters when both the flag and a handler
    // are present.
    if (value)
        OnFilterRecord = [this](TDataSet* ds, bool& accept) { FiltraRegistro(ds, accept); };
    else
        OnFilterRecord = nullptr;
    // An open table shows the records the new setting keeps.
    if (Active()) First();
}

bool TOrvMemoryTable::EntryAccepts(TField* field, const std::string& entryValue, bool caseInsensitive) const {
    TFilterOp op;
    std::string value;
    SplitOperator(entryValue, op, value);
    // Two quotes as the value ask for emptiness: ='' keeps null or blank fields and <>'' the rest;
    // other operators reject the record.
    if (value == "''") {
        if (op == TFilterOp::Equal) return field->IsNull() || TrimControl(field->AsString()).empty();
        if (op == TFilterOp::NotEqual) return !field->IsNull() && !TrimControl(field->AsString()).empty();
        return false;
    }
    const TFieldType type = field->DataType();
    bool decided = false;
    if (IsTextField(type)) {
        std::string text = field->AsString();
        if (caseInsensitive) {
            text = UpperAscii(std::move(text));
            value = UpperAscii(std::move(value));
        }
        switch (op) {
            case TFilterOp::Contains:
                return text.find(value) != std::string::npos;
            case TFilterOp::NotContains:
                return text.find(value) == std::string::npos;
            case TFilterOp::StartsWith:
                return text.compare(0, value.size(), value) == 0;
            default:
                return Compare(op, text, value, decided);
        }
    }
    if (IsNumericField(type)) {
        const double v = StrToFloat(value);
        // A 64-bit value compares exactly where a float would round it.
        if (type == ftLargeint && std::floor(v) == v && std::fabs(v) < 9.2e18) {
            // Reached for whole numbers within the 64-bit range, so the cast fits. Through a
            // float, 9007199254740993 would round and match a filter of =9007199254740992; here it
            // does not.
            bool r = Compare(op, field->AsLargeInt(), static_cast<int64_t>(v), decided);
            return decided ? r : true;
        }
        bool r = Compare(op, field->AsFloat(), v, decided);
        return decided ? r : true;
    }
    if (IsDateField(type)) {
        const TDateTime d = StrToDateTime(value);
        bool r = Compare(op, field->AsDateTime(), d, decided);
        return decided ? r : true;
    }
    // Types without a comparison, blobs and BCD among them, do not filter.
    return true;
}

void TOrvMemoryTable::FiltraRegistro(TDataSet*, bool& accept) {
    // Entries are joined by AND, and the first rejection ends the loop. Starting from false means
    // that an empty list keeps no record.
    accept = false;
    for (int i = 0; i < filtros_.Count(); ++i) {
        if (i > 0 && !accept) break;
        const std::string& line = filtros_[i];
        // The first = ends the name, and the rest may start with an operator: NUM=>=10 and
        // NUM=<=20 keep 10 to 20.
        const size_t eq = line.find('=');
        const std::string name = eq == std::string::npos ? line : line.substr(0, eq);
        // Each entry with its own operator and value: two entries for one
        // field make a range.
        const std::string entry = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        TField* field = FindField(name);
        if (field == nullptr) continue;
        // A data tag of 1 on the entry makes the text comparison ignore ASCII case.
        accept = EntryAccepts(field, entry, filtros_.Data(i) == 1);
    }
}

TOrvMemoryTable::TBuffer* TOrvMemoryTable::CurrentBuffer() const {
    // While a record is being filtered or calculated, fields must read that record and not the one
    // on display; the dataset state tells which buffer it is.
    switch (State()) {
        case dsCalcFields:
            return Buf(CalcBuffer());
        case dsFilter:
            return Buf(filterBuffer_);
        default:
            return Buf(ActiveBuffer());
    }
}

int TOrvMemoryTable::IndexOfId(int32_t id) const {
    // The record at the cursor is tried first, which spares the search when it matches; otherwise
    // the list is scanned from the start. A deleted record's id gives -1.
    if (cur_ >= 0 && cur_ < static_cast<int>(records_.size()) && records_[static_cast<size_t>(cur_)].Id == id)
        return cur_;
    for (size_t i = 0; i < records_.size(); ++i)
        if (records_[i].Id == id) return static_cast<int>(i);
    return -1;
}

int TOrvMemoryTable::GetRecNo() const {
    TBuffer* b = CurrentBuffer();
    // An empty table or a new record has no position. The number counts records hidden by the
    // filter too, because it comes from the full list.
    if (b == nullptr || IsEmpty() || b->Id < 0) return 0;
    return IndexOfId(b->Id) + 1;
}

bool TOrvMemoryTable::BookmarkValid(const TBookmark& bookmark) const {
    if (bookmark.size() != 4) return false;
    int32_t id;
    std::memcpy(&id, bookmark.data(), 4);
    return IndexOfId(id) >= 0;
}

int TOrvMemoryTable::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
    if (a.size() != 4 || b.size() != 4) return TDataSet::CompareBookmarks(a, b);
    int32_t ia, ib;
    std::memcpy(&ia, a.data(), 4);
    std::memcpy(&ib, b.data(), 4);
    // Order follows the position, not the id: a record just inserted in the middle has the highest
    // id. A missing record counts as -1 and sorts first.
    const int pa = IndexOfId(ia), pb = IndexOfId(ib);
    return pa == pb ? 0 : (pa < pb ? -1 : 1);
}

void TOrvMemoryTable::EmptyTable() {
    CheckBrowseMode();
    // Ids go on counting, so a bookmark from before does not match a later record.
    records_.clear();
    cur_ = -1;
    First();
}

TRecordBuffer TOrvMemoryTable::AllocRecordBuffer() {
    // The buffer is a C++ object behind an opaque pointer, so it must be freed by
    // FreeRecordBuffer, not as raw memory.
    auto* b = new TBuffer();
    b->Values.resize(static_cast<size_t>(FieldDefs().Count()));
    b->Calc.assign(static_cast<size_t>(CalcFieldsSize()), '\0');
    return reinterpret_cast<TRecordBuffer>(b);
}

void TOrvMemoryTable::FreeRecordBuffer(TRecordBuffer& buffer) {
    delete Buf(buffer);
    buffer = nullptr;
}

TGetResult TOrvMemoryTable::InternalGetRecord(TRecordBuffer buffer, TGetMode mode) {
    const int n = static_cast<int>(records_.size());
    switch (mode) {
        case gmNext:
            // From -1 the first call reads record 0; past the last record the position rests at n,
            // from where gmPrior returns to the last.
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
            if (cur_ > n) cur_ = n;
            --cur_;
            break;
        case gmCurrent:
            if (cur_ < 0) return grBOF;
            if (cur_ >= n) return grEOF;
            break;
    }
    TBuffer* b = Buf(buffer);
    const TRecord& r = records_[static_cast<size_t>(cur_)];
    b->Id = r.Id;
    b->Flag = bfCurrent;
    // A copy, so editing changes the buffer alone until InternalPost.
    b->Values = r.Values;
    // Comes after the values are copied, since calculated fields are derived from them.
    GetCalcFields(buffer);
    return grOK;
}

TGetResult TOrvMemoryTable::GetRecord(TRecordBuffer buffer, TGetMode mode, bool) {
    if (!Filtered() || !OnFilterRecord) return InternalGetRecord(buffer, mode);
    // The state makes CurrentBuffer return filterBuffer_, so the handler's field reads see the
    // candidate record.
    TDataSetState saved = SetTempState(dsFilter);
    // Undone on leaving, also when the handler throws.
    TScopeExit restore([this, saved] {
        RestoreState(saved);
        filterBuffer_ = nullptr;
    });
    TGetResult result;
    bool accept;
    do {
        result = InternalGetRecord(buffer, mode);
        if (result != grOK) break;
        filterBuffer_ = buffer;
        accept = true;
        OnFilterRecord(this, accept);
        // Reading the current record again would repeat the rejection for ever, so the search goes
        // backwards from it and may end in grBOF.
        if (!accept && mode == gmCurrent) mode = gmPrior;
    } while (!accept);
    return result;
}

void TOrvMemoryTable::InternalInitRecord(TRecordBuffer buffer) {
    TBuffer* b = Buf(buffer);
    b->Id = -1;
    b->Values.assign(static_cast<size_t>(FieldDefs().Count()), std::nullopt);
}

void TOrvMemoryTable::GetBookmarkData(TRecordBuffer buffer, void* data) const {
    std::memcpy(data, &Buf(buffer)->Id, 4);
}

void TOrvMemoryTable::SetBookmarkData(TRecordBuffer buffer, const void* data) {
    std::memcpy(&Buf(buffer)->Id, data, 4);
}

TBookmarkFlag TOrvMemoryTable::GetBookmarkFlag(TRecordBuffer buffer) const { return Buf(buffer)->Flag; }

void TOrvMemoryTable::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) { Buf(buffer)->Flag = flag; }

void TOrvMemoryTable::InternalGotoBookmark(const void* bookmark) {
    int32_t id;
    std::memcpy(&id, bookmark, 4);
    const int i = IndexOfId(id);
    // A bookmark to a deleted record is an error here, while InternalSetToRecord leaves the
    // position alone.
    if (i < 0) DatabaseError("Record not found", this);
    cur_ = i;
}

void TOrvMemoryTable::InternalSetToRecord(TRecordBuffer buffer) {
    const int i = IndexOfId(Buf(buffer)->Id);
    if (i >= 0) cur_ = i;
}

// One before the first record, so the next gmNext read delivers record 0.
void TOrvMemoryTable::InternalFirst() { cur_ = -1; }

void TOrvMemoryTable::InternalLast() { cur_ = static_cast<int>(records_.size()); }

void TOrvMemoryTable::InternalOpen() {
    if (DefaultFields()) CreateFields();
    BindFields(true);
    records_.clear();
    cur_ = -1;
    open_ = true;
    // Read once, and only with a table name and a transaction. CrearMemTabFromDataset sets the
    // same flag to keep the dictionary it has copied from being replaced.
    if (!dicLeido_ && !TableName.empty() && IBTransaction != nullptr) {
        if (dicInterno_)
            dicInterno_->Clear();
        else
            SetDicInterno(std::make_unique<TDicInterno>());
        LeeDicInt(this, dicInterno_.get(), true, nullptr);
        dicLeido_ = true;
    }
    AplicaDiccionario(this);
}

void TOrvMemoryTable::InternalClose() {
    // The rows live no longer than the open table; opening it again starts empty.
    records_.clear();
    cur_ = -1;
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    open_ = false;
}

void TOrvMemoryTable::ClearCalcFields(TRecordBuffer buffer) {
    Buf(buffer)->Calc.assign(static_cast<size_t>(CalcFieldsSize()), '\0');
}

bool TOrvMemoryTable::GetFieldData(TField* field, void* buffer) {
    TBuffer* b = CurrentBuffer();
    if (b == nullptr || (State() == dsBrowse && IsEmpty())) return false;
    // A negative number marks a calculated field: flag byte first, then data. A null buffer asks
    // for the null state alone.
    if (field->FieldNo() < 0) {
        if (b->Calc.size() < static_cast<size_t>(field->Offset() + 1 + field->DataSize())) return false;
        const char* p = b->Calc.data() + field->Offset();
        if (*p && buffer) std::memcpy(buffer, p + 1, static_cast<size_t>(field->DataSize()));
        return *p != 0;
    }
    const auto& slot = b->Values.at(static_cast<size_t>(field->FieldNo() - 1));
    if (!slot) return false;
    if (buffer) {
        // Short values are padded with zeros, which also ends a short text; longer ones are cut at
        // DataSize.
        const size_t n = std::min(slot->size(), static_cast<size_t>(field->DataSize()));
        std::memset(buffer, 0, static_cast<size_t>(field->DataSize()));
        std::memcpy(buffer, slot->data(), n);
    }
    return true;
}

void TOrvMemoryTable::SetFieldData(TField* field, const void* buffer) {
    TBuffer* b = CurrentBuffer();
    // Handled before the edit check, because calculated fields are set while the state is
    // dsCalcFields.
    if (field->FieldNo() < 0) {
        const size_t need = static_cast<size_t>(field->Offset() + 1 + field->DataSize());
        if (b->Calc.size() < need) b->Calc.resize(need, '\0');
        char* p = b->Calc.data() + field->Offset();
        *p = buffer != nullptr;
        if (buffer) std::memcpy(p + 1, buffer, static_cast<size_t>(field->DataSize()));
        return;
    }
    if (State() != dsEdit && State() != dsInsert) DatabaseError("Not in edit mode", this);
    // Runs before the slot changes, so a value refused by an exception leaves the old one.
    field->Validate(buffer);
    auto& slot = b->Values.at(static_cast<size_t>(field->FieldNo() - 1));
    if (buffer == nullptr) {
        slot.reset();
    } else if (IsTextField(field->DataType())) {
        // Text is zero-terminated within the field's size.
        const char* s = static_cast<const char*>(buffer);
        // Stops at the terminator or at DataSize, whichever comes first, so no bytes after the
        // text are stored.
        slot = std::string(s, strnlen(s, static_cast<size_t>(field->DataSize())));
    } else {
        slot = std::string(static_cast<const char*>(buffer), static_cast<size_t>(field->DataSize()));
    }
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
}

std::unique_ptr<TStream> TOrvMemoryTable::CreateBlobStream(TField* field, TBlobStreamMode mode) {
    TBuffer* b = CurrentBuffer();
    if (b == nullptr || field->FieldNo() < 1) return nullptr;
    auto& slot = b->Values.at(static_cast<size_t>(field->FieldNo() - 1));
    const bool writing = mode != bmRead;
    if (writing && State() != dsEdit && State() != dsInsert) DatabaseError("Not in edit mode", this);
    if (!writing && State() == dsBrowse && IsEmpty()) {
        // A local slot is enough, as a reading stream copies the value and keeps no pointer.
        std::optional<std::string> none;
        return std::make_unique<TMemBlobStream>(&none, false);
    }
    auto stream = std::make_unique<TMemBlobStream>(&slot, writing);
    // Sent when the stream is opened, since the value has just been emptied; later writes send no
    // event from here.
    if (writing) DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
    return stream;
}

void TOrvMemoryTable::InternalPost() {
    TBuffer* b = Buf(ActiveBuffer());
    if (State() == dsInsert) {
        // Appended unless the buffer still names the record at which the insert began; then it
        // goes in front of that one: inserting at B in A, B, C gives A, new, B, C.
        int at = static_cast<int>(records_.size());
        if (b->Flag == bfInserted && b->Id >= 0) {
            const int i = IndexOfId(b->Id);
            if (i >= 0) at = i;
        }
        TRecord r{nextId_++, b->Values};
        records_.insert(records_.begin() + at, std::move(r));
        cur_ = at;
        // The buffer takes the new id, so its bookmark leads to the stored record.
        b->Id = records_[static_cast<size_t>(at)].Id;
    } else {
        const int i = IndexOfId(b->Id);
        if (i < 0) DatabaseError("Record not found", this);
        // The id stays, so bookmarks to an edited record remain valid.
        records_[static_cast<size_t>(i)].Values = b->Values;
        cur_ = i;
    }
}

void TOrvMemoryTable::InternalDelete() {
    const int i = IndexOfId(Buf(ActiveBuffer())->Id);
    if (i < 0) DatabaseError("Record not found", this);
    records_.erase(records_.begin() + i);
    // The next record has moved into this place; after deleting the last one the position equals
    // the count, which reads as the end.
    cur_ = i;
}

void TOrvMemoryTable::DoBeforeInsert() {
    TDataSet::DoBeforeInsert();
    if (CampoInc.empty()) return;
    TField* field = FindField(CampoInc);
    // Reads the record current at the time of the call, so it serves both before and after Prior.
    // A missing field, a null or an empty table counts as 0.
    auto valueHere = [&]() -> int64_t {
        if (field == nullptr || IsEmpty() || field->IsNull()) return 0;
        return field->AsLargeInt();
    };
    if (!InsercionManual) {
        // After 30000 comes 40000, which leaves room for manual inserts between them.
        campoIncValor_ = IntToStr(valueHere() + 10000);
        return;
    }
    int64_t a = valueHere();
    if (a == 0) a = 20000;
    const TBookmark here = GetBookmark();
    Prior();
    // An insert before 20000 with 10000 above gives 15000; before a first line of 10000 it gives
    // 5000, because Prior then stays put and Bof makes the neighbour 0. An empty table gives
    // 10000.
    const int64_t b = Bof() ? 0 : valueHere();
    // Halves go to the even neighbour.
    campoIncValor_ = IntToStr(static_cast<int64_t>(std::nearbyint(static_cast<double>(a + b) * 0.5)));
    // Back to the starting line, so the new record goes in there and not one higher.
    if (!here.empty()) GotoBookmark(here);
}

void TOrvMemoryTable::DoOnNewRecord() {
    if (!CampoInc.empty()) {
        // The number was worked out in DoBeforeInsert, while the old record was still current; it
        // is set before the base step, so handlers find it filled.
        if (TField* field = FindField(CampoInc)) field->SetAsLargeInt(StrToInt64(campoIncValor_));
    }
    TDataSet::DoOnNewRecord();
}

// ---------------------------------------------------------------------------
// CrearMemTabFromDataset
// ---------------------------------------------------------------------------

namespace {

// One column to create, from a statement, a dataset or the extra fields. The pointers belong to
// those sources, which must stay valid until the filling ends.
struct TSourceName {
    std::string Name;
    TIBXSQLVAR* Var = nullptr;  // a statement parameter or column
    bool QueryParam = false;    // a parameter of a TIBQuery
    TField* Field = nullptr;    // a dataset field
    const TCampo* Extra = nullptr;
};

std::string TypeName(TFieldType t) { return std::string("ft") + FieldTypeName(t); }

bool NameMeansDate(const std::string& name) {
    // FECHA and FEC_ count anywhere in the name, DESDE and HASTA as the whole name: fec_alta is a
    // date, DESDE_NUM is not.
    const std::string u = UpperAscii(name);
    return u.find("FECHA") != std::string::npos || u.find("FEC_") != std::string::npos || u == "DESDE" || u == "HASTA";
}

}  // namespace

// Rebuilds Tabla in steps: check the source, drop the old fields, take over the dictionary,
// collect the columns, create the fields and, with Rellenar, copy the data. ParaParametros takes
// the statement's parameters as columns and yields one row.
void CrearMemTabFromDataset(TOrvMemoryTable* Tabla, TObject* Origen, bool ParaParametros, bool Rellenar,
                            const TDicInterno* CamposExtra) {
    Trace(tlTrace, "CrearMemTabFromDataset...");
    // At most one of the three is set; ds then covers both dataset kinds, and a null ds means a
    // TIBSQL.
    auto* sql = dynamic_cast<TIBSQL*>(Origen);
    auto* query = sql == nullptr ? dynamic_cast<TIBQuery*>(Origen) : nullptr;
    auto* dataset = sql == nullptr && query == nullptr ? dynamic_cast<TIBDataSet*>(Origen) : nullptr;
    if (sql == nullptr && query == nullptr && dataset == nullptr)
        throw Exception(
            "Solo se puede crear una tabla en memoria desde un TIBSQL, TIBQuery o TIBDataSet y sus descendentes.");
    TIBCustomDataSet* ds = query != nullptr ? static_cast<TIBCustomDataSet*>(query) : dataset;

    const bool open = ds != nullptr ? ds->Active() : sql->Open();
    const bool prepared = ds != nullptr ? (ds->Active() || ds->Prepared()) : sql->Prepared();
    // Both checks come before Tabla is touched, so a refusal leaves it as it was. Columns need an
    // open source, parameters a prepared one.
    if (!ParaParametros && !open)
        throw Exception("Solo se puede crear una tabla en memoria desde un dataset/ibsql abierto");
    if (ParaParametros && !prepared)
        throw Exception(
            "Solo se puede crear una tabla en memoria para los parametros de un dataset si este está preparado");

    Tabla->Close();
    if (Tabla->FieldDefs().Count() > 0) Tabla->FieldDefs().Clear();
    // The fields made from the former definitions go with them.
    while (Tabla->FieldCount() > 0) Tabla->RemoveField(Tabla->Fields()[0]);
    if (Tabla->FieldCount() > 0) throw Exception("Existen campos a pesar de haber borrado las definiciones");

    TDicInterno* sourceDic = nullptr;
    if (ds != nullptr) {
        if (!ds->Active()) LeeDicInterno(ds, false);
        sourceDic = dynamic_cast<TDicInterno*>(ds->DicInterno());
    }
    if (sourceDic != nullptr || CamposExtra != nullptr) {
        if (Tabla->GetDicInterno() == nullptr) Tabla->SetDicInterno(std::make_unique<TDicInterno>());
        TDicInterno* dic = Tabla->GetDicInterno();
        // The table's dictionary object is reused and emptied, then filled with the source's
        // entries, followed by the extra ones.
        dic->Clear();
        if (sourceDic != nullptr) {
            dic->Assign(sourceDic);
            if (CamposExtra != nullptr)
                for (int i = 0; i < CamposExtra->Count(); ++i) dic->Add()->Assign(CamposExtra->GetCampo(i));
        } else {
            dic->Assign(CamposExtra);
        }
        // Without this the Open below could clear the entries and read them again by TableName.
        Tabla->SetDicLeido(true);
    }

    std::vector<TSourceName> names;
    if (ParaParametros) {
        TIBXSQLDA& params = sql != nullptr ? sql->Params() : (query != nullptr ? query->Params() : dataset->Params());
        for (int i = 0; i < params.Count(); ++i) names.push_back({params[i].Name(), &params[i], query != nullptr});
    } else if (sql != nullptr) {
        for (int i = 0; i < sql->FieldCount(); ++i) names.push_back({sql->Fields(i).Name(), &sql->Fields(i)});
    } else {
        for (int i = 0; i < ds->FieldCount(); ++i)
            names.push_back({ds->Fields()[i]->FieldName(), nullptr, false, ds->Fields()[i]});
    }
    // Names and fields share their index: those below this count come from the source, the rest
    // from CamposExtra.
    const size_t sourceCount = names.size();
    if (CamposExtra != nullptr)
        for (int i = 0; i < CamposExtra->Count(); ++i)
            names.push_back({CamposExtra->GetCampo(i)->Campo(), nullptr, false, nullptr, CamposExtra->GetCampo(i)});

    for (const TSourceName& n : names) {
        TFieldType type;
        int size = 0, precision = 0;
        bool fixed = false;
        const TCampo* e = Tabla->GetDicInterno() != nullptr ? Tabla->GetDicInterno()->BuscaCampo(n.Name) : nullptr;
        // An entry without catalogue type (an extra field) is typed like one the dictionary does not know.
        if (e != nullptr && e->RDBFieldType != 0) {
            type = RDBTypeToFieldType(e->RDBFieldType, e->RDBFieldSubType, e->RDBFieldLength, e->RDBFieldPrecision,
                                      e->RDBFieldScale, size, precision);
            fixed = e->RDBFieldType == 452 || e->RDBFieldType == 453;
        } else {
            if (n.Var != nullptr) {
                type = SQLTypeToFieldType(n.Var->SQLType(), n.Var->SQLSubtype(), n.Var->Size(), 0, n.Var->SQLScale(),
                                          size, precision);
                if (n.QueryParam)
                    Trace(tlTrace, fmt::format("Param {} {}({},{}) -> {}({},{})", n.Name, TypeName(type), size,
                                               precision, TypeName(type), size, precision));
                else
                    Trace(tlTrace, fmt::format("XSQLVAR {} {}/{}({},{}) -> {}({},{})", n.Name, n.Var->SQLType(),
                                               n.Var->SQLSubtype(), n.Var->Size(), n.Var->SQLScale(), TypeName(type),
                                               size, precision));
            } else if (n.Field != nullptr) {
                type = n.Field->DataType();
                size = n.Field->Size();
                Trace(tlTrace, fmt::format("Field {} {}({},{}) -> {}({},{})", n.Name, TypeName(type), size, 0,
                                           TypeName(type), size, 0));
            } else {
                type = ftString;
                size = 80;
                Trace(tlTrace, fmt::format("UNKNOWN {} -> {}({},{})", n.Name, TypeName(type), size, 0));
            }
            // Types not given by the dictionary are reduced to a few: whole numbers, floats,
            // date-times, blobs and texts. A name that means a date wins over a text type, so a
            // text parameter FECHA_INI becomes a date-time.
            switch (type) {
                case ftSmallint:
                case ftInteger:
                    type = ftInteger;
                    break;
                case ftLargeint:  // 64-bit values stay 64-bit
                    break;
                case ftFloat:
                case ftCurrency:
                case ftBCD:
                case ftFMTBcd:
                    type = ftFloat;
                    break;
                case ftDate:
                case ftTime:
                case ftDateTime:
                case ftTimeStamp:
                    type = ftDateTime;
                    break;
                case ftBlob:
                case ftMemo:
                case ftGraphic:
                    break;
                default:
                    if (NameMeansDate(n.Name)) {
                        Trace(tlTrace, "...cambiar tipo a ftDateTime por el nombre del campo...");
                        type = ftDateTime;
                    } else {
                        type = ftString;
                        if (size < 1) size = 80;
                    }
                    break;
            }
        }
        // Types of fixed width take no size; the length found above is kept for strings, BCD and
        // blobs.
        if (type != ftString && type != ftFixedChar && type != ftBCD && type != ftFMTBcd && !IsBlobFieldType(type))
            size = 0;
        TFieldDef* def = Tabla->FieldDefs().Add(n.Name, type, size, false);
        def->Precision = precision;
        if (fixed) def->Attributes |= faFixed;
        def->CreateField(Tabla);
    }

    if (Rellenar) {
        Tabla->Open();
        auto extraDefaults = [&] {
            for (size_t i = sourceCount; i < names.size(); ++i) {
                const Variant& v = names[i].Extra->ValorDefecto;
                if (!v.IsEmpty()) Tabla->Fields()[static_cast<int>(i)]->SetAsVariant(v);
            }
        };
        // Blob contents are copied, not the "(Blob)" mark a statement's variant gives.
        auto copyVar = [&](size_t i, TIBXSQLVAR& var) {
            TField* f = Tabla->Fields()[static_cast<int>(i)];
            if (f->IsBlob() && !var.IsNull())
                f->SetAsString(var.GetAsString());
            else
                f->SetAsVariant(var.GetAsVariant());
        };
        if (ParaParametros) {
            Tabla->Insert();
            for (size_t i = 0; i < sourceCount; ++i) copyVar(i, *names[i].Var);
            extraDefaults();
            Tabla->Post();
        } else if (sql != nullptr) {
            // A TIBSQL reads forwards only, so one already advanced is executed again to copy from
            // the first row. It is left at the end.
            if (!sql->Bof()) {
                sql->Close();
                sql->ExecQuery();
            }
            while (!sql->Eof()) {
                Tabla->Append();
                for (size_t i = 0; i < sourceCount; ++i) copyVar(i, sql->Fields(static_cast<int>(i)));
                extraDefaults();
                Tabla->Post();
                sql->Next();
            }
        } else {
            // The copy moves the source's own cursor; the bookmark brings it back afterwards if
            // its record still exists.
            const TBookmark here = ds->GetBookmark();
            ds->First();
            while (!ds->Eof()) {
                Tabla->Append();
                for (size_t i = 0; i < sourceCount; ++i) {
                    TField* f = Tabla->Fields()[static_cast<int>(i)];
                    if (f->IsBlob() && !names[i].Field->IsNull())
                        f->SetAsString(names[i].Field->AsString());
                    else
                        f->SetAsVariant(names[i].Field->AsVariant());
                }
                extraDefaults();
                Tabla->Post();
                ds->Next();
            }
            if (!here.empty() && ds->BookmarkValid(here)) ds->GotoBookmark(here);
        }
    }
    Trace(tlTrace, "...CrearMemTabFromDataset");
}
