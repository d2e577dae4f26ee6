// Spreadsheet documents: the data sources of a stored workbook (KX_DOC_DATOS),
// opened with parameters from the recipient row, and the merge that replaces
// every cell holding a reference such as DS1:NOMBRE;1 by the value or label it
// names, spreading over columns and lines, before the workbook is written back.
#pragma once

#include <memory>
#include <string>

#include "dictionary/orvdatasource.h"
#include "dictionary/orvibquery.h"
#include "fbclient/db.h"
#include "fbclient/ibdatabase.h"
#include "foundation/classes.h"
#include "foundation/collections.h"
#include "workbook/workbook.h"

class TSheetDatos;

// One data source: its dictionary-aware query, the filtering data source on
// it (the dictionary's default filters) and the pattern its cell references follow.
class TSheetDato : public TCollectionItem {
public:
    explicit TSheetDato(TCollection* collection);
    ~TSheetDato() override;
    const char* ClassName() const noexcept override { return "TSheetDato"; }
    void Assign(const TCollectionItem* source) override;
    // Checks the pattern; its failures name the pattern and the data source.
    virtual void SetPatron(const std::string& patron);

    std::string COD_DOC;
    std::string CODIGO;
    TOrvIBQuery* Query() const { return query_.get(); }
    TOrvDataSource* DataSource() const { return dataSource_.get(); }
    const std::string& ExecuteSQL() const { return executeSQL_; }
    void SetExecuteSQL(std::string sql) { executeSQL_ = std::move(sql); }
    const std::string& Patron() const { return patron_; }
    const std::string& Separador1() const { return separador1_; }
    const std::string& Separador2() const { return separador2_; }
    bool ColumnaPorNombre() const { return columnaPorNombre_; }
    const std::string& ColumnaLinea() const { return columnaLinea_; }

    void AbrirDatos(TDataSet* recipients);
    void PonerParams(TDataSet* recipients);
    // The field a cell text refers to, the query positioned on its line; none
    // when the text is no reference of this source or its line does not exist.
    TField* FindField(const std::string& text, int& lineCount, int& colCount, bool& isTitle);

private:
    TSheetDatos* Datos() const;
    std::unique_ptr<TOrvIBQuery> query_;
    // Declared after the query: it goes first and unbinds itself from it.
    std::unique_ptr<TOrvDataSource> dataSource_;
    std::string executeSQL_;
    std::string patron_;
    std::string separador1_;
    std::string separador2_;
    bool columnaPorNombre_ = false;
    std::string columnaLinea_;
};

class TSheetDatos : public TCollection {
public:
    // CreateEmpty: no transaction, no data sources.
    TSheetDatos();
    // Raises "TSheetDatos.Create: aTr no puede ser nil." without a transaction;
    // with a document code loads its data sources.
    TSheetDatos(TIBTransaction* transaction, const std::string& codDoc);
    const char* ClassName() const noexcept override { return "TSheetDatos"; }
    void Assign(const TCollection* source) override;

    TSheetDato* GetItem(int index) const;
    void SetItem(int index, const TSheetDato* item);
    TSheetDato* FindDato(const std::string& code) const;
    TSheetDato* FindDatoByDataSet(const TDataSet* dataSet) const;

    TIBTransaction* Transaction() const { return transaction_; }
    const std::string& Separador() const { return separador_; }
    void UpdateSeparador();

    void AbrirDatos(TDataSet* recipients);
    TField* FindField(const std::string& text, int& lineCount, int& colCount, bool& isTitle);
    // The merged workbook, written in the format the file name stands for.
    std::unique_ptr<TMemoryStream> Fusionar(const std::string& fileName, TStream& workbook, TDataSet* recipients);

private:
    TIBTransaction* transaction_ = nullptr;
    std::string separador_;
};

// Writes one value (by the field's type) or the field's label into a cell.
void EscribirCelda(TField* field, TsWorksheet& worksheet, bool isTitle, int32_t row, int32_t col);
