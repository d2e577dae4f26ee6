// A dictionary-aware dataset as the dictionary routines see one (the
// dataset settings they read and write by name, relations, the INSERT
// statement and the protections), for testing the routines on their own.
#pragma once

#include <string>

#include "dictionary/orvdicapply.h"
#include "dictionary/orvibfields.h"
#include "dictionary/orvpublished.h"
#include "fbclient/ibcustomdataset.h"

namespace dicdb {

// A dictionary-aware dataset as the routines see one: the dataset settings
// they write by name, relations, the INSERT statement and the protections.
class TestDicDataSet : public TIBDataSet, public TOrvDicDataSetIntf, public TOrvPublished {
public:
    TFieldClass GetFieldClass(TFieldType type) const override {
        TFieldClass c = OrvFieldClass(type);
        return c != nullptr ? c : TIBDataSet::GetFieldClass(type);
    }
    bool GetPublishedTableName(std::string& value) const override {
        value = TableName;
        return true;
    }
    const TPublishedClass& PublishedClass() const override {
        static const TPublishedClass cls(
            nullptr,
            {ORV_PUB_TEXT(TestDicDataSet, "TableName", TableName), ORV_PUB_TEXT(TestDicDataSet, "Titulo", Titulo),
             ORV_PUB_TEXT(TestDicDataSet, "CampoInc", CampoInc), ORV_PUB_BOOL(TestDicDataSet, "ClaveAuto", ClaveAuto),
             ORV_PUB_BOOL(TestDicDataSet, "DelayPost", DelayPost), ORV_PUB_BOOL(TestDicDataSet, "GranTabla", GranTabla),
             ORV_PUB_BOOL(TestDicDataSet, "PProtegerNoNulo", PProtegerNoNulo),
             ORV_PUB_BOOL(TestDicDataSet, "ComprobarEtiqueta", ComprobarEtiqueta),
             ORV_PUB_TEXT(TestDicDataSet, "CampoIncValor", CampoIncValor),
             ORV_PUB_BOOL(TestDicDataSet, "InsercionManual", InsercionManual),
             ORV_PUB_BOOL(TestDicDataSet, "PostSoloAlCambiar", PostSoloAlCambiar)});
        return cls;
    }
    TRels& Relaciones() override { return rels; }
    TStringList* InsertSQLLines() override { return &InsertSQL(); }
    TStringList* CamposProtegidos() override { return &protections; }
    void SetGeneratedKeys(bool on) override { generated = on; }

    std::string TableName, Titulo, CampoInc, CampoIncValor;
    bool InsercionManual = false, PostSoloAlCambiar = false;
    bool ClaveAuto = false, DelayPost = false, GranTabla = false, PProtegerNoNulo = false, ComprobarEtiqueta = false;
    bool generated = false;
    TRels rels;
    TStringList protections;
};

}  // namespace dicdb
