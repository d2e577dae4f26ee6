// The table dataset: a buffered dataset that writes its own statements for
// one table: the select of all its columns (with the DB key), narrowed by the
// filter text while Filtered is set and ordered by the index fields, and,
// unless it is read-only, the insert of its stored columns and the update,
// delete and refresh of a row by its DB key.
#pragma once

#include <string>

#include "fbclient/ibcustomdataset.h"

class TIBTable : public TIBCustomDataSet {
public:
    explicit TIBTable(TComponent* owner = nullptr);
    ~TIBTable() override;
    const char* ClassName() const noexcept override { return "TIBTable"; }

    // The table (a plain identifier, or one in double quotes). Changing it,
    // the filter, the order or the read-only flag takes effect at the next
    // open; an open table reopens.
    const std::string& TableName() const { return tableName_; }
    void SetTableName(const std::string& value);
    bool GetPublishedTableName(std::string& value) const override {
        value = tableName_;
        return true;
    }
    // Fields of the order, separated by ";".
    const std::string& IndexFieldNames() const { return indexFieldNames_; }
    void SetIndexFieldNames(const std::string& value);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    // The filter text is an SQL condition on the table's columns (alias T).
    void SetFilterText(const std::string& value) override;
    void SetFiltered(bool value) override;

protected:
    void InternalPrepare() override;
    void InternalOpen() override;
    // Called when the statements have just been written (before any of them
    // is prepared): a descendant may adapt them.
    virtual void SQLGenerated() {}

private:
    void GenerateSQL();
    void Changed();
    std::string tableName_;
    std::string indexFieldNames_;
    bool readOnly_ = false;
    bool generated_ = false;
};
