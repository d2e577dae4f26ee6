// The system's small base classes: a string list that can sort descending, and
// the store of named variant values; the hook through which the internet layer
// reports socket traffic to the trace.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/classes.h"
#include "foundation/variant.h"

class TOrvStringList : public TStringList {
public:
    using TStringList::TStringList;
    bool SortDesc() const { return sortDesc_; }
    virtual void SetSortDesc(bool value);

protected:
    int DoCompareText(std::string_view a, std::string_view b) const override;

private:
    bool sortDesc_ = false;
};

class TOrvVarObj : public TObject {
public:
    TOrvVarObj() = default;
    explicit TOrvVarObj(Variant value) : Valor(std::move(value)) {}
    const char* ClassName() const noexcept override { return "TOrvVarObj"; }
    Variant Valor;
};

// Sorted names, each owning a TOrvVarObj with the name's value.
class TOrvVarSL : public TStringList {
public:
    TOrvVarSL();
    TOrvVarSL(TDuplicates duplicates, bool sorted, bool caseSensitive);
    // A copy owns copies of the values (the list's object slots are shared
    // otherwise, and a change in the copy would show in the original).
    TOrvVarSL(const TOrvVarSL& other) : TOrvVarSL() { Assign(other); }
    TOrvVarSL& operator=(const TOrvVarSL& other) {
        Assign(other);
        return *this;
    }
    TOrvVarSL(TOrvVarSL&&) = default;
    TOrvVarSL& operator=(TOrvVarSL&&) = default;

    virtual void Assign(const TOrvVarSL& source);
    using TStringList::Assign;
    virtual Variant GetVar(int index) const;
    virtual void SetVar(int index, const Variant& value);
    virtual Variant GetVarByName(std::string_view name) const;
    virtual void SetVarByName(std::string_view name, const Variant& value);
    virtual int AddVar(std::string_view name, const Variant& value);
    std::string TraceString() const;
    // True when filter is absent or empty, or every filter entry has an equal entry here.
    bool Matches(const TOrvVarSL* filter) const;
};

// Which external signing component a credential uses (the Dep field of an
// authentication descriptor).
enum TOrvDep : int { odNone = 0, odAutoFirma, odChilkat };

// Socket traffic for the trace: the internet layer calls the handlers of its
// transfer objects with every block of bytes received or sent (unchanged, no
// code-page conversion). Handlers are empty by default.
class TOrvSocketTraceHook {
public:
    using TDataEvent = std::function<void(const void* sender, std::string_view data)>;
    TDataEvent OnRecvData;
    TDataEvent OnSendData;
    // Called after a receive that returned result bytes into buffer.
    void Received(const void* sender, const char* buffer, int64_t result) const;
    // Called after a send of count bytes that reported result.
    void Sent(const void* sender, const char* buffer, int64_t count, int64_t result) const;
};
