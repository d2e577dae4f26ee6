// What the Firebird datasets and the database services use of the data
// dictionary and of the in-memory table, whose classes come with the
// dictionary layer: the abstract bases those classes derive from.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/classes.h"
#include "fbclient/ibcustomdataset.h"

class TIBTransaction;

// One table or procedure named in a dataset's SELECT.
class TOrvelTableDescBase : public TObject {
public:
    const char* ClassName() const noexcept override { return "TOrvelTableDesc"; }
    // The table or procedure name of the FROM item.
    virtual std::string TableName() const = 0;
};

// The data dictionary of one dataset (which owns it, see
// TIBCustomDataSet::SetDicInterno).
class TDicInternoBase : public TObject {
public:
    const char* ClassName() const noexcept override { return "TDicInterno"; }
    // How many tables the analysed SELECT names, in the order of its FROM
    // list; 0 when it has not been analysed.
    virtual int32_t GetSelectedTableCount() const = 0;
    // The table at a 0-based index; see CheckSelectedTableIndex.
    virtual TOrvelTableDescBase* GetSelectedTable(int32_t index) const = 0;

protected:
    // Raises "TDicInterno.GetSelectedTable index out of bounds (<index>)" for
    // an index below 0 or not below the count.
    void CheckSelectedTableIndex(int32_t index) const;
};

// The string field of the dictionary-aware datasets.
class TOrvIBStringFieldBase : public TIBStringField {
public:
    const char* ClassName() const noexcept override { return "TOrvIBStringField"; }
    // The field holds codes: every text it is given is stored trimmed and in
    // upper case.
    bool Codigo = false;

protected:
    void SetAsStringValue(const std::string& v) override;
};

// What is read of the in-memory table of the dictionary layer (a dataset of
// that layer implements it alongside its dataset base).
class TOrvMemoryTableIntf {
public:
    virtual ~TOrvMemoryTableIntf() = default;
    // The table the memory table stands for.
    virtual std::string GetTableName() const = 0;
    // The transaction it works with (or none).
    virtual TIBTransaction* GetIBTransaction() const = 0;
};
