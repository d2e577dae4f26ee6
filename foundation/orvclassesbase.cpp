/*
 * Adds a descending order to a string list, attaches a Variant to the names in a list, and passes
 * socket traffic to trace callbacks. The values live in TOrvVarObj objects at the list's entries;
 * access by name finds the index with IndexOf and then uses GetVar or SetVar.
 */
#include "foundation/orvclassesbase.h"

#include <algorithm>

#include "foundation/orvutilsbase.h"

void TOrvStringList::SetSortDesc(bool value) {
    if (value == sortDesc_) return;
    sortDesc_ = value;
    // The entries still stand in the old order, so sorting is switched off and on; sortDesc_ must
    // be set first because DoCompareText reads it.
    if (Sorted()) {
        SetSorted(false);
        SetSorted(true);
    }
}

int TOrvStringList::DoCompareText(std::string_view a, std::string_view b) const {
    int c = TStringList::DoCompareText(a, b);
    return sortDesc_ ? -c : c;
}

TOrvVarSL::TOrvVarSL() {
    SetDuplicates(dupIgnore);
    SetSorted(true);
    SetCaseSensitive(true);
}

TOrvVarSL::TOrvVarSL(TDuplicates duplicates, bool sorted, bool caseSensitive) : TOrvVarSL() {
    SetSorted(sorted);
    SetDuplicates(duplicates);
    // These two modes force sorting even when the argument sorted is false.
    if (duplicates == dupIgnore || duplicates == dupError) SetSorted(true);
    SetCaseSensitive(caseSensitive);
}

void TOrvVarSL::Assign(const TOrvVarSL& source) {
    // Without this test, Clear would empty the source before it is read.
    if (&source == this) return;
    BeginUpdate();
    try {
        Clear();
        SetSorted(false);
        SetDuplicates(source.Duplicates());
        SetCaseSensitive(source.CaseSensitive());
        SetSorted(source.Sorted());
        // Values are written through SetVar, so the two lists do not share value objects.
        for (int i = 0; i < source.Count(); ++i) AddVar(source[i], source.GetVar(i));
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

Variant TOrvVarSL::GetVar(int index) const {
    auto obj = Objects(index);
    // An entry with no object, or one of another type, reads as an empty Variant.
    if (auto* v = dynamic_cast<TOrvVarObj*>(obj.get())) return v->Valor;
    return Variant();
}

void TOrvVarSL::SetVar(int index, const Variant& value) {
    auto obj = Objects(index);
    if (auto* v = dynamic_cast<TOrvVarObj*>(obj.get())) {
        v->Valor = value;
        return;
    }
    SetObject(index, std::make_shared<TOrvVarObj>(value));
}

Variant TOrvVarSL::GetVarByName(std::string_view name) const {
    int i = IndexOf(name);
    return i < 0 ? Variant() : GetVar(i);
}

void TOrvVarSL::SetVarByName(std::string_view name, const Variant& value) {
    int i = IndexOf(name);
    if (i < 0)
        AddVar(name, value);
    else
        SetVar(i, value);
}

int TOrvVarSL::AddVar(std::string_view name, const Variant& value) {
    int i = Add(std::string(name));
    SetVar(i, value);
    return i;
}

std::string TOrvVarSL::TraceString() const {
    std::string out;
    for (int i = 0; i < Count(); ++i) {
        if (i > 0) out += ',';
        out += (*this)[i];
        out += ":[";
        out += VariantToText(GetVar(i), false);
        out += ']';
    }
    return out;
}

// A subset test: a list with A=1 and B=2 matches the filter B=2 but not B=3 or C=1. Names absent
// from the filter do not matter.
bool TOrvVarSL::Matches(const TOrvVarSL* filter) const {
    if (!filter || filter->Count() == 0) return true;
    for (int i = 0; i < filter->Count(); ++i) {
        int j = IndexOf((*filter)[i]);
        if (j < 0) return false;
        if (!(GetVar(j) == filter->GetVar(i))) return false;
    }
    return true;
}

void TOrvSocketTraceHook::Received(const void* sender, const char* buffer, int64_t result) const {
    if (result > 0 && OnRecvData) OnRecvData(sender, std::string_view(buffer, static_cast<size_t>(result)));
}

void TOrvSocketTraceHook::Sent(const void* sender, const char* buffer, int64_t count, int64_t result) const {
    // A partial send is traced as far as it went: count 100 and result 40 give 40 bytes. A
    // negative result gives no call.
    int64_t n = std::min(result, count);
    if (n > 0 && OnSendData) OnSendData(sender, std::string_view(buffer, static_cast<size_t>(n)));
}
