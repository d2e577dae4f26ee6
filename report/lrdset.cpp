/*
 * Adapts a TDataSet to the record source interface that reports read. Navigation and field access
 * go through Checked(), which opens a closed data set on demand, so even a const query such as
 * Eof() may open it. Field readers return false and leave their output alone when the field is
 * missing, while a null field counts as found. SavePosition and RestorePosition form a pair in
 * which the empty string stands for the end of the data.
 */
#include "report/lrdset.h"

#include "report/lrutils.h"

// Throws EfrPrepareError when no data set is assigned, so callers can use the reference without a
// test of their own.
TDataSet& TfrDBDataSet::Checked() const {
    if (!dataSet_) throw EfrPrepareError("data set " + Name() + " has no dataset assigned");
    if (!dataSet_->Active()) dataSet_->Open();
    return *dataSet_;
}

void TfrDBDataSet::First() { Checked().First(); }
void TfrDBDataSet::Next() { Checked().Next(); }
void TfrDBDataSet::Prior() { Checked().Prior(); }
bool TfrDBDataSet::Eof() const { return Checked().Eof(); }
bool TfrDBDataSet::IsEmpty() const { return Checked().IsEmpty(); }

// Bypasses Checked(), so asking for the name neither opens the data set nor throws when none is
// assigned.
std::string TfrDBDataSet::DataObjectName() const { return dataSet_ ? dataSet_->Name() : std::string(); }

bool TfrDBDataSet::GetFieldValue(std::string_view field, Variant& value) const {
    TField* f = Checked().FindField(field);
    if (!f) return false;
    if (f->IsNull()) {
        // A null field reads as the empty value of its kind.
        switch (f->DataType()) {
            case ftString:
            case ftFixedChar:
            case ftWideString:
            case ftMemo:
            case ftFmtMemo:
            case ftWideMemo:
            case ftBlob:
                value = std::string();
                break;
            case ftBoolean:
                value = false;
                break;
            default:
                value = 0;
        }
        return true;
    }
    switch (f->DataType()) {
        case ftDate:
        case ftTime:
        case ftDateTime:
        case ftTimeStamp:
            value = Variant::FromDate(f->AsDateTime());
            break;
        case ftMemo:
        case ftFmtMemo:
        case ftWideMemo:
        case ftBlob:
        case ftGraphic:
            value = f->AsString();
            break;
        default:
            value = f->AsVariant();
    }
    return true;
}

bool TfrDBDataSet::GetFieldText(std::string_view field, std::string& text) const {
    TField* f = Checked().FindField(field);
    if (!f) return false;
    text = f->IsBlob() ? f->AsString() : f->DisplayText();
    return true;
}

bool TfrDBDataSet::IsBlobField(std::string_view field) const {
    TField* f = Checked().FindField(field);
    return f && f->IsBlob();
}

bool TfrDBDataSet::GetBlob(std::string_view field, std::string& bytes) const {
    TField* f = Checked().FindField(field);
    if (!f) return false;
    bytes = f->IsNull() ? std::string() : f->AsString();
    return true;
}

std::string TfrDBDataSet::SavePosition() const {
    TDataSet& ds = Checked();
    return ds.Eof() ? std::string() : ds.GetBookmark();
}

void TfrDBDataSet::RestorePosition(const std::string& position) {
    TDataSet& ds = Checked();
    if (position.empty()) {
        // Next() after Last() steps off the last record, so that Eof() holds again as it did at
        // saving time.
        ds.Last();
        ds.Next();
    } else {
        ds.GotoBookmark(position);
    }
}
