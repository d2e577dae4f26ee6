// The dictionary-aware query: a query that loads the data dictionary of its
// SELECT when it opens (once per SQL text unless the dictionary asks to be
// read every time), applies it to its fields, can take field labels from the
// data, and commits its transaction, keeping the context, after every open.
#pragma once

#include <string>

#include "dictionary/orvdicapply.h"
#include "dictionary/orvpublished.h"
#include "fbclient/ibquery.h"

class TOrvIBQuery : public TIBQuery, public TOrvDicDataSetIntf, public TOrvPublished {
public:
    explicit TOrvIBQuery(TComponent* owner = nullptr);
    ~TOrvIBQuery() override;
    const char* ClassName() const noexcept override { return "TOrvIBQuery"; }
    const TPublishedClass& PublishedClass() const override;

    // From a TIBQuery its query settings; from a TOrvIBQuery also CondicionCampo,
    // TableName (through its setter), Titulo and CommitAlAbrir.
    void Assign(const TIBQuery& source);

    const std::string& CondicionCampo() const { return condicionCampo_; }
    // Stores the text and runs the after-open steps again.
    void SetCondicionCampo(const std::string& value);
    const std::string& TableName() const { return tableName_; }
    // A different value is stored and counts as given.
    void SetTableName(const std::string& value);
    bool TableNameAsignado() const { return tableNameAsignado_; }
    bool DicCargado() const { return dicCargado_; }
    std::string Titulo;
    bool CommitAlAbrir = true;
    bool ComprobarEtiqueta = false;

    // The dictionary's default filter of a field; empty without one.
    std::string GetFiltroPorDefecto(const std::string& fieldName);

    TRels& Relaciones() override { return relaciones_; }
    TFieldClass GetFieldClass(TFieldType type) const override;
    bool GetPublishedTableName(std::string& value) const override {
        value = tableName_;
        return true;
    }

protected:
    void InternalOpen() override;
    void DoAfterOpen() override;
    void SQLChanged(TObject* sender) override;

private:
    TRels relaciones_;
    std::string condicionCampo_;
    std::string tableName_;
    bool tableNameAsignado_ = false;
    bool dicCargado_ = false;
};

// The labels of fields whose entry names a label field take that field's
// text on the current record (shared by the dictionary-aware datasets).
void EtiquetasDesdeDatos(TDataSet* dataset);
