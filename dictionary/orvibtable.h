// The dictionary-aware table: a table dataset that loads and applies the data
// dictionary, protects fields by conditions and numbers and initialises new
// records like the dictionary-aware dataset, plus exclusion lists (fields with
// fixed values: the table shows only rows with those values, hides the fields
// and inserts them), descending order for chosen index fields, and an INSERT
// statement limited to the fixed fields and a single-field key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/orvdicapply.h"
#include "dictionary/orvibdataset.h"
#include "dictionary/orvpublished.h"
#include "fbclient/ibtable.h"

class TOrvIBTable : public TIBTable, public TOrvDicDataSetIntf, public TOrvPublished {
public:
    explicit TOrvIBTable(TComponent* owner = nullptr);
    ~TOrvIBTable() override;
    const char* ClassName() const noexcept override { return "TOrvIBTable"; }
    const TPublishedClass& PublishedClass() const override;
    void Assign(const TIBTable& source);

    TNotifyEvent OnSiguiente, OnAnterior, OnInicRegistro;
    TOrvGetGeneradorEvent OnGetGenerador;
    bool GranTabla = false;
    bool InsercionManual = false;
    const std::string& CondicionCampo() const { return condicionCampo_; }
    void SetCondicionCampo(const std::string& value);
    std::string Titulo;
    bool DelayCommit = false;
    bool DelayPost = false;
    bool PostSoloAlCambiar = false;
    std::string CampoCausante;
    bool ClaveAuto = false;
    std::string CampoInc;
    const std::string& CampoIncValor() const { return campoIncValor_; }
    bool RecargaDic = false;
    bool CommitOnPost = true;
    bool PProtegerNoNulo = false;
    bool ComprobarEtiqueta = false;
    // Field names and their fixed values, separated by ";", by position.
    std::string ExcluirCampos;
    std::string ExcluirValores;
    // Names in ExcluirCampos (empty items not counted).
    int32_t NroExcluir() const;
    const std::string& DescFieldNames() const { return descFieldNames_; }
    // An open table regenerates its statements.
    void SetDescFieldNames(const std::string& value);

    bool EsCampoExcluido(const std::string& fieldName) const;
    // The value at the name's position; an empty name is skipped with its
    // value, so names and values pair by position.
    std::string GetValorExcluido(const std::string& fieldName) const;
    // As an SQL literal: unquoted only for a plain number in a field that is
    // not a text, else quoted with inner quotes doubled.
    std::string GetValorExcluidoSQL(const std::string& fieldName) const;
    // name=literal for every named item, joined with " AND ".
    std::string GetCondicionExcluir() const;
    TStringList& InsertSQL() { return InsertStatement().SQL(); }
    // The select text as written for the last open.
    std::string SelectText() const { return SelectStatement().SQL().Text(); }
    const std::string& NombreGenerador() const { return nombreGenerador_; }
    // The next open loads the dictionary again.
    void ForgetDictionary() { dicCargado_ = false; }
    std::string GetFiltroPorDefecto(const std::string& fieldName);

    TRels& Relaciones() override { return relaciones_; }
    TStringList* InsertSQLLines() override { return &InsertSQL(); }
    TStringList* CamposProtegidos() override { return &camposProtegidos_; }
    TFieldClass GetFieldClass(TFieldType type) const override;
    void SetActive(bool value) override;

protected:
    void InternalOpen() override;
    void InternalClose() override;
    void SQLGenerated() override;
    void DoAfterOpen() override;
    void DoAfterScroll() override;
    void DoAfterRefresh() override { DoAfterScroll(); }
    void DoAfterInsert() override;
    void DoAfterDelete() override;
    void DoBeforeInsert() override;
    void DoBeforePost() override;
    void DoAfterPost() override;
    void DoOnNewRecord() override;
    void SQLChanging(TObject* sender) override;

private:
    void CommitRetainingUnlessDelayed();
    // The named items of ExcluirCampos with their values, by position.
    std::vector<std::pair<std::string, std::string>> Exclusions() const;

    TRels relaciones_;
    TStringList camposProtegidos_;
    bool dicCargado_ = false;
    bool defaultsRead_ = false;
    bool loadingDic_ = false;
    TRefreshSkip refreshSkip_;
    std::string nombreGenerador_ = "-";
    std::string condicionCampo_;
    std::string descFieldNames_;
    std::string campoIncValor_;
    // Column name -> whether it is a text, as the catalogue says.
    std::map<std::string, bool> catalogueText_;
};
