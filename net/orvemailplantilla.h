// An e-mail template and its attachments: what a prepared e-mail needs apart
// from the server. Plain data holders that own their lists and streams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/classes.h"

// One attached content: its file name, the bytes, and whether it is an inline
// part of the HTML body rather than a separate attachment.
class TEmailAttachment : public TObject {
public:
    TEmailAttachment() = default;
    // Copies the whole source (from its start) when one is given; the caller
    // keeps the source.
    TEmailAttachment(std::string nombreFichero, TStream* source, bool interno);
    const char* ClassName() const noexcept override { return "TEmailAttachment"; }

    std::string NombreFichero;
    bool Interno = false;
    TMemoryStream& Data() { return data_; }
    const TMemoryStream& Data() const { return data_; }

private:
    TMemoryStream data_;
};

// A recipient list: ascending without regard to case, each address once.
class TEmailRecipientList : public TStringList {
public:
    TEmailRecipientList() {
        SetCaseSensitive(false);
        SetDuplicates(dupIgnore);
        SetSorted(true);
    }
};

class TEmailPlantilla : public TObject {
public:
    using TAttachmentList = std::vector<std::unique_ptr<TObject>>;

    TEmailPlantilla() = default;
    // Fills the template; the To, Cc and Bcc texts are cut at ",", ";" and
    // CR LF, the header text likewise but with double-quoted parts kept whole.
    // Copies of the TEmailAttachment items of attachments are added (other
    // items are skipped; the list stays the caller's).
    TEmailPlantilla(std::string codigo, std::string descripcion, std::string remitente, std::string contestarA,
                    std::string asunto, std::string cuerpoPrefijo, std::string cuerpo, std::string cuerpoFirma,
                    const std::string& paras, const std::string& ccs, const std::string& bccs,
                    const std::string& cabeceras, std::string codServidorSMTP, std::string codInforme, bool salvarEnvio,
                    bool acuseDeRecibo, bool cuerpoSoloLectura, bool asuntoSoloLectura, bool porDefecto,
                    const TAttachmentList* attachments);
    const char* ClassName() const noexcept override { return "TEmailPlantilla"; }

    // Texts and flags empty, every list emptied (the attachments are freed).
    void Clear();
    // An address stands in one list only: To before Cc before Bcc.
    void RemoveDuplicateRecipients();
    int GetAttachmentCount() const { return static_cast<int>(attachments_.size()); }
    // Still owned by the template. Raises "Indice de lista fuera de rango (n)"
    // or, for a foreign item, "Error interno: attachment en posición n no es de
    // tipo TEmailAttachment."
    TEmailAttachment* GetAttachment(int index) const;
    // The owning list; callers add attachments here.
    TAttachmentList& Attachments() { return attachments_; }

    std::string Codigo;
    std::string Descripcion;
    std::string Remitente;
    std::string ContestarA;
    std::string Asunto;
    std::string CuerpoPrefijo;
    std::string Cuerpo;
    std::string CuerpoFirma;
    std::string CodServidorSMTP;
    std::string CodInforme;
    bool SalvarEnvio = false;
    bool AcuseDeRecibo = false;
    bool CuerpoSoloLectura = false;
    bool AsuntoSoloLectura = false;
    std::string PlantillaSel;
    bool PorDefecto = false;

    TStringList& Cabeceras() { return cabeceras_; }
    TStringList& Paras() { return paras_; }
    TStringList& Ccs() { return ccs_; }
    TStringList& Bccs() { return bccs_; }
    const TStringList& Cabeceras() const { return cabeceras_; }
    const TStringList& Paras() const { return paras_; }
    const TStringList& Ccs() const { return ccs_; }
    const TStringList& Bccs() const { return bccs_; }

private:
    TStringList cabeceras_;
    TEmailRecipientList paras_;
    TEmailRecipientList ccs_;
    TEmailRecipientList bccs_;
    TAttachmentList attachments_;
};
