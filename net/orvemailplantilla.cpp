/*
 * Fills the e-mail template and hands out its attachments. The constructor takes over the texts,
 * cuts the recipient and header texts into lists, drops recipients that stand in more than one
 * list and then copies the attachments, so the template shares no stream with its caller.
 * Attachments are stored as general objects, so their type is checked whenever one is copied or
 * asked for.
 */
#include "net/orvemailplantilla.h"

#include "foundation/orvutils.h"
#include "foundation/sysutils.h"

namespace {

const std::vector<std::string> kRecipientDelims{",", ";", "\r\n"};

// Each piece is cut off rest, so the text is copied first and the caller's string stays whole.
void SplitInto(const std::string& text, TStringList& list, const TOrvCharSet& quotes) {
    std::string rest = text;
    std::string piece;
    while (GetTokenS2(rest, piece, kRecipientDelims, quotes)) list.Add(piece);
}

// One deletion is enough, since a recipient list holds an address once; an absent address changes
// nothing.
void RemoveFrom(TStringList& list, const std::string& address) {
    const int i = list.IndexOf(address);
    if (i >= 0) list.Delete(i);
}

}  // namespace

TEmailAttachment::TEmailAttachment(std::string nombreFichero, TStream* source, bool interno)
    : NombreFichero(std::move(nombreFichero)), Interno(interno) {
    if (source) {
        source->SetPosition(0);
        // A count of 0 copies the whole stream. The source is left at its end, while the copy is
        // rewound for its first reader.
        data_.CopyFrom(*source, 0);
        data_.SetPosition(0);
    }
}

TEmailPlantilla::TEmailPlantilla(std::string codigo, std::string descripcion, std::string remitente,
                                 std::string contestarA, std::string asunto, std::string cuerpoPrefijo,
                                 std::string cuerpo, std::string cuerpoFirma, const std::string& paras,
                                 const std::string& ccs, const std::string& bccs, const std::string& cabeceras,
                                 std::string codServidorSMTP, std::string codInforme, bool salvarEnvio,
                                 bool acuseDeRecibo, bool cuerpoSoloLectura, bool asuntoSoloLectura, bool porDefecto,
                                 const TAttachmentList* attachments) {
    Codigo = std::move(codigo);
    Descripcion = std::move(descripcion);
    Remitente = std::move(remitente);
    ContestarA = std::move(contestarA);
    Asunto = std::move(asunto);
    CuerpoPrefijo = std::move(cuerpoPrefijo);
    Cuerpo = std::move(cuerpo);
    CuerpoFirma = std::move(cuerpoFirma);
    SplitInto(paras, paras_, TOrvCharSet{});
    SplitInto(ccs, ccs_, TOrvCharSet{});
    SplitInto(bccs, bccs_, TOrvCharSet{});
    // Needs all three lists filled. With To "a;b", Cc "B,c" and Bcc "c,a", To keeps a and b, Cc
    // keeps c and Bcc ends up empty.
    RemoveDuplicateRecipients();
    SplitInto(cabeceras, cabeceras_, TOrvCharSet{'"'});
    CodServidorSMTP = std::move(codServidorSMTP);
    CodInforme = std::move(codInforme);
    SalvarEnvio = salvarEnvio;
    AcuseDeRecibo = acuseDeRecibo;
    CuerpoSoloLectura = cuerpoSoloLectura;
    AsuntoSoloLectura = asuntoSoloLectura;
    PorDefecto = porDefecto;
    if (attachments) {
        for (const auto& item : *attachments) {
            // The cast gives null for an empty slot as well as for an object of another type; both
            // are skipped.
            auto* a = dynamic_cast<TEmailAttachment*>(item.get());
            if (!a) continue;
            attachments_.push_back(std::make_unique<TEmailAttachment>(a->NombreFichero, &a->Data(), a->Interno));
        }
    }
}

void TEmailPlantilla::Clear() {
    Codigo.clear();
    Descripcion.clear();
    Remitente.clear();
    ContestarA.clear();
    Asunto.clear();
    CuerpoPrefijo.clear();
    Cuerpo.clear();
    CuerpoFirma.clear();
    CodServidorSMTP.clear();
    CodInforme.clear();
    PlantillaSel.clear();
    SalvarEnvio = AcuseDeRecibo = CuerpoSoloLectura = AsuntoSoloLectura = PorDefecto = false;
    cabeceras_.Clear();
    paras_.Clear();
    ccs_.Clear();
    bccs_.Clear();
    // Pointers got from GetAttachment dangle from here on.
    attachments_.clear();
}

// Deletes only from lists that are not being walked, so the indexes stay valid. Adding through
// Paras(), Ccs() or Bccs() does not run this; call it again afterwards.
void TEmailPlantilla::RemoveDuplicateRecipients() {
    for (int i = 0; i < paras_.Count(); ++i) {
        RemoveFrom(ccs_, paras_[i]);
        RemoveFrom(bccs_, paras_[i]);
    }
    for (int i = 0; i < ccs_.Count(); ++i) RemoveFrom(bccs_, ccs_[i]);
}

TEmailAttachment* TEmailPlantilla::GetAttachment(int index) const {
    if (index < 0 || index >= GetAttachmentCount())
        throw EListError("Indice de lista fuera de rango (" + std::to_string(index) + ")");
    auto* a = dynamic_cast<TEmailAttachment*>(attachments_[static_cast<size_t>(index)].get());
    if (!a)
        throw Exception("Error interno: attachment en posición " + std::to_string(index) +
                        " no es de tipo TEmailAttachment.");
    return a;
}
