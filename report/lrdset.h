// The data sets a report reads: the abstract record source the band engine
// walks (First / Next / Eof only), the adapter over the project's TDataSet,
// and the virtual data set of N empty records.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fbclient/db.h"
#include "foundation/classes.h"
#include "foundation/variant.h"

class TfrDataset : public TComponent {
public:
    explicit TfrDataset(TComponent* owner = nullptr) : TComponent(owner) {}
    const char* ClassName() const noexcept override { return "TfrDataset"; }
    virtual void First() = 0;
    virtual void Next() = 0;
    virtual void Prior() = 0;
    virtual bool Eof() const = 0;
    virtual bool IsEmpty() const = 0;
    // The name of the wrapped data object, accepted in field references beside
    // the adapter's own name (templates use both).
    virtual std::string DataObjectName() const { return Name(); }
    // A field's value; false when the data set has no such field.
    virtual bool GetFieldValue(std::string_view field, Variant& value) const = 0;
    // A field's display text (for memo and picture fields the full content).
    virtual bool GetFieldText(std::string_view field, std::string& text) const = 0;
    virtual bool IsBlobField(std::string_view field) const = 0;
    virtual bool GetBlob(std::string_view field, std::string& bytes) const = 0;
    // Whole-dataset scans put the cursor back where it was.
    virtual std::string SavePosition() const = 0;
    virtual void RestorePosition(const std::string& position) = 0;
};

// Presents a TDataSet (query, table, in-memory dataset) to the engine.
class TfrDBDataSet : public TfrDataset {
public:
    explicit TfrDBDataSet(TComponent* owner = nullptr) : TfrDataset(owner) {}
    const char* ClassName() const noexcept override { return "TfrDBDataSet"; }
    TDataSet* DataSet() const { return dataSet_; }
    void SetDataSet(TDataSet* ds) { dataSet_ = ds; }

    void First() override;
    void Next() override;
    void Prior() override;
    bool Eof() const override;
    bool IsEmpty() const override;
    std::string DataObjectName() const override;
    bool GetFieldValue(std::string_view field, Variant& value) const override;
    bool GetFieldText(std::string_view field, std::string& text) const override;
    bool IsBlobField(std::string_view field) const override;
    bool GetBlob(std::string_view field, std::string& bytes) const override;
    std::string SavePosition() const override;
    void RestorePosition(const std::string& position) override;

private:
    TDataSet& Checked() const;
    TDataSet* dataSet_ = nullptr;
};

// N records without fields ("DatasetStr" holding a number).
class TfrUserDataset : public TfrDataset {
public:
    explicit TfrUserDataset(int count, TComponent* owner = nullptr) : TfrDataset(owner), count_(count) {}
    const char* ClassName() const noexcept override { return "TfrUserDataset"; }
    // Like a TDataSet: at the end the last record stays current.
    void First() override {
        rec_ = 0;
        eof_ = count_ <= 0;
    }
    void Next() override {
        if (rec_ + 1 < count_)
            ++rec_;
        else
            eof_ = true;
    }
    void Prior() override {
        if (rec_ > 0 && !eof_) --rec_;
        eof_ = false;
    }
    bool Eof() const override { return eof_; }
    bool IsEmpty() const override { return count_ <= 0; }
    bool GetFieldValue(std::string_view, Variant&) const override { return false; }
    bool GetFieldText(std::string_view, std::string&) const override { return false; }
    bool IsBlobField(std::string_view) const override { return false; }
    bool GetBlob(std::string_view, std::string&) const override { return false; }
    std::string SavePosition() const override { return std::to_string(eof_ ? -1 : rec_); }
    void RestorePosition(const std::string& p) override {
        int r = std::stoi(p);
        eof_ = r < 0;
        if (r >= 0) rec_ = r;
    }

private:
    int count_;
    int rec_ = 0;
    bool eof_ = true;
};
