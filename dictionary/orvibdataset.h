// The dictionary-aware editable dataset: loads and applies the data
// dictionary like the query, protects fields by conditions evaluated on the
// current record, carries a row colour from a colour field, numbers new
// records (event, generator, key procedure named after the table, or line
// numbers), initialises them from the dictionary and commits its transaction,
// keeping the context, after opening, scrolling, inserting, deleting and
// posting unless told to delay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dictionary/orvdicapply.h"
#include "dictionary/orvpublished.h"
#include "fbclient/ibcustomdataset.h"

using TOrvGetGeneradorEvent = std::function<void(const std::string& aCampo, int64_t& aValor)>;
using TOrvColorChangeEvent = std::function<void(const std::string& aColorStr)>;

// The dictionary's default filter of a field, empty for a field it lacks.
std::string FiltroPorDefectoDic(TObject* dataset, const std::string& fieldName);

// A post caused by a field the dictionary does not re-read skips the re-read
// of the row; the flag is given back after the post (or at the next one).
class TRefreshSkip {
public:
    // Clears the causing field's name.
    void BeforePost(TIBCustomDataSet& dataset, std::string& campoCausante);
    void AfterPost(TIBCustomDataSet& dataset);

private:
    bool saved_ = false;
    bool savedValue_ = false;
};

// The first output of a key procedure called with the given inputs.
int64_t KeyProcedureValue(TIBTransaction* tr, const std::string& procedure, const Variant& inputs);

class TOrvIBDataSet : public TIBDataSet, public TOrvDicDataSetIntf, public TOrvPublished {
public:
    explicit TOrvIBDataSet(TComponent* owner = nullptr);
    ~TOrvIBDataSet() override;
    const char* ClassName() const noexcept override { return "TOrvIBDataSet"; }
    const TPublishedClass& PublishedClass() const override;
    // The component set's settings of a TIBDataSet and, from a TOrvIBDataSet,
    // the additions.
    void Assign(const TIBDataSet& source);

    TNotifyEvent OnSiguiente, OnAnterior, OnInicRegistro;
    TOrvGetGeneradorEvent OnGetGenerador;
    TOrvColorChangeEvent OnColorChange;
    std::string NombreCampoColor;
    bool GranTabla = false;
    bool InsercionManual = false;
    const std::string& CondicionCampo() const { return condicionCampo_; }
    void SetCondicionCampo(const std::string& value);
    const std::string& TableName() const { return tableName_; }
    void SetTableName(const std::string& value) {
        if (value != tableName_) tableName_ = value;
    }
    std::string Titulo;
    bool DelayCommit = false;
    bool DelayPost = false;
    bool PostSoloAlCambiar = false;
    std::string CampoCausante;
    bool ClaveAuto = false;
    std::string CampoInc;
    const std::string& CampoIncValor() const { return campoIncValor_; }
    bool IncGenerador = false;
    bool RecargaDic = false;
    bool CommitOnPost = true;
    bool PProtegerNoNulo = false;
    bool ComprobarEtiqueta = false;
    TOrvIBDataSet* DataSetCabecera = nullptr;

    const std::string& NombreGenerador() const { return nombreGenerador_; }
    const std::string& ColorActual() const { return color_; }
    // Fires OnColorChange when the text differs, then stores it.
    void SetColor(const std::string& value);
    std::string GetFiltroPorDefecto(const std::string& fieldName);

    TRels& Relaciones() override { return relaciones_; }
    TStringList* InsertSQLLines() override { return &InsertSQL(); }
    TStringList* CamposProtegidos() override { return &camposProtegidos_; }
    void SetGeneratedKeys(bool on) override { IncGenerador = on; }
    TFieldClass GetFieldClass(TFieldType type) const override;
    bool GetPublishedTableName(std::string& value) const override {
        value = tableName_;
        return true;
    }
    void SetActive(bool value) override;

protected:
    void InternalOpen() override;
    void InternalClose() override;
    void DoAfterOpen() override;
    void DoAfterScroll() override;
    void DoAfterRefresh() override { DoAfterScroll(); }
    void DoAfterInsert() override;
    void DoAfterDelete() override;
    void DoAfterCancel() override;
    void DoAfterClose() override;
    void DoAfterPost() override;
    void DoBeforeInsert() override;
    void DoBeforePost() override;
    void DoOnNewRecord() override;
    void SQLChanging(TObject* sender) override;

private:
    void Protect(bool skipReadOnly);
    void CommitRetainingUnlessDelayed();

    TRels relaciones_;
    TStringList camposProtegidos_;
    bool dicCargado_ = false;
    bool defaultsRead_ = false;
    bool loadingDic_ = false;
    bool postedInsert_ = false;
    TRefreshSkip refreshSkip_;
    std::string nombreGenerador_ = "-";
    std::string colorField_;
    std::string color_;
    std::string condicionCampo_;
    std::string tableName_;
    std::string campoIncValor_;
};

// The protection conditions of a dataset evaluated on its current record:
// a Boolean result becomes the field's read-only flag (shared by the dataset
// and the table).
void ProtegerCampos(TDataSet* dataset, const TStringList& protections, bool skipReadOnly);
