// The in-memory table: records kept in memory over the dataset base, with a
// filter list evaluated record by record, automatic line numbering of one
// integer field, a data dictionary of its own (read by table name on the
// first open, applied at every open) and the system's field classes; and
// CrearMemTabFromDataset, which defines such a table from a Firebird
// statement, query or dataset (its columns or its parameters) and may copy
// the rows or the parameter values into it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictionary/orvdbdic.h"
#include "dictionary/orvpublished.h"
#include "fbclient/db.h"
#include "fbclient/orvdicbase.h"

class TIBTransaction;

class TOrvMemoryTable : public TDataSet, public TOrvMemoryTableIntf, public TDicInternoOwner, public TOrvPublished {
public:
    explicit TOrvMemoryTable(TComponent* owner = nullptr);
    ~TOrvMemoryTable() override;
    const char* ClassName() const noexcept override { return "TOrvMemoryTable"; }
    const TPublishedClass& PublishedClass() const override;

    // Published settings.
    TIBTransaction* IBTransaction = nullptr;
    const TStringList& Filtros() const { return filtros_; }
    // Copies the lines and their objects and data.
    void SetFiltros(const TStringList& value);
    int32_t Level = -1;
    std::string CampoInc;
    const std::string& CampoIncValor() const { return campoIncValor_; }
    bool InsercionManual = false;
    std::string TableName;

    // The table's own dictionary (nil until set); the table owns it.
    TDicInterno* GetDicInterno() const override { return dicInterno_.get(); }
    // Keeps the new object, freeing the one it replaces.
    virtual void SetDicInterno(std::unique_ptr<TDicInterno> dictionary);
    bool DicLeido() const { return dicLeido_; }
    void SetDicLeido(bool value) { dicLeido_ = value; }

    // TOrvMemoryTableIntf.
    std::string GetTableName() const override { return TableName; }
    TIBTransaction* GetIBTransaction() const override { return IBTransaction; }
    bool GetPublishedIBTransaction(TComponent*& value) const override;
    bool GetPublishedTableName(std::string& value) const override {
        value = TableName;
        return true;
    }

    TFieldClass GetFieldClass(TFieldType type) const override;
    void SetFiltered(bool value) override;
    // The filter routine installed while Filtered is set.
    void FiltraRegistro(TDataSet* dataSet, bool& accept);

    int GetRecNo() const override;
    int GetRecordCount() const override { return static_cast<int>(records_.size()); }
    bool BookmarkValid(const TBookmark& bookmark) const override;
    int CompareBookmarks(const TBookmark& a, const TBookmark& b) const override;
    // Removes every record (the table stays open).
    void EmptyTable();

    bool GetFieldData(TField* field, void* buffer) override;
    void SetFieldData(TField* field, const void* buffer) override;
    std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;

protected:
    TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(TRecordBuffer& buffer) override;
    TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
    void InternalInitRecord(TRecordBuffer buffer) override;
    void GetBookmarkData(TRecordBuffer buffer, void* data) const override;
    void SetBookmarkData(TRecordBuffer buffer, const void* data) override;
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override;
    void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
    void InternalGotoBookmark(const void* bookmark) override;
    void InternalSetToRecord(TRecordBuffer buffer) override;
    void InternalFirst() override;
    void InternalLast() override;
    void InternalOpen() override;
    void InternalClose() override;
    bool IsCursorOpen() const override { return open_; }
    void InternalInitFieldDefs() override {}
    void InternalPost() override;
    void InternalDelete() override;
    void ClearCalcFields(TRecordBuffer buffer) override;
    void DoBeforeInsert() override;
    void DoOnNewRecord() override;

private:
    using TValues = std::vector<std::optional<std::string>>;
    struct TRecord {
        int32_t Id;
        TValues Values;
    };
    struct TBuffer;
    static TBuffer* Buf(TRecordBuffer b) { return reinterpret_cast<TBuffer*>(b); }
    TBuffer* CurrentBuffer() const;
    // Position of the record with that id; -1 when there is none.
    int IndexOfId(int32_t id) const;
    TGetResult InternalGetRecord(TRecordBuffer buffer, TGetMode mode);
    bool EntryAccepts(TField* field, const std::string& entryValue, bool caseInsensitive) const;

    TStringList filtros_;
    std::string campoIncValor_;
    std::unique_ptr<TDicInterno> dicInterno_;
    bool dicLeido_ = false;
    std::vector<TRecord> records_;
    int32_t nextId_ = 1;
    int cur_ = -1;
    bool open_ = false;
    TRecordBuffer filterBuffer_ = nullptr;
};

// Defines Tabla's fields from Origen (a TIBSQL, TIBQuery or TIBDataSet or a
// descendant): one field per parameter (ParaParametros) or per result
// column, then one per entry of CamposExtra (may be nil); carries the
// source's dictionary over; with Rellenar, opens Tabla and copies the
// parameter values (one record) or the rows into it.
void CrearMemTabFromDataset(TOrvMemoryTable* Tabla, TObject* Origen, bool ParaParametros, bool Rellenar,
                            const TDicInterno* CamposExtra);
