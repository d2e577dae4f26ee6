// The database rows behind the mail and file descriptors: server records with
// their OAuth 2.0 client, the storage of refreshed tokens, and e-mail templates
// with their recipients and attachments.
//
// Each routine works on the default database of the transaction it is handed,
// starts the transaction when it is not active and only then commits it when
// it ends (also by an exception); an active transaction is left as found.
#pragma once

#include <memory>
#include <string>

#include "net/orveloauth2.h"
#include "net/orvemailplantilla.h"
#include "net/serverdata.h"

class TIBTransaction;

// The descriptor of the server record of that code (SERVIDOR with SERVICIO and
// OAUTH_TIPO), with its OAuth 2.0 client when the record names a provider;
// null for an empty code or a transaction without a connected database; a
// cleared descriptor (empty Codigo) when no record has the code.
std::unique_ptr<TServerData> LoadServerData(TIBTransaction* tr, const std::string& code);

// Stores the token JSON of the descriptor's OAuth 2.0 client in its record and
// clears the descriptor's changed flags; nothing without a client or a
// connected database.
void SaveOAuthToken(TIBTransaction* tr, TServerData* server);

// Hooks a descriptor's OAuth 2.0 client to the trace and to the database: a
// token refreshed during a connection is stored in the transaction and recorded
// as an "OAUTH2" event. The hooks hold the transaction and the descriptor
// themselves, so the helper may go before the client does.
class TOAuth2Helper : public TObject {
public:
    TOAuth2Helper(TIBTransaction* tr, TServerData* server);
    const char* ClassName() const noexcept override { return "TOAuth2Helper"; }
    static void DoDebugOut(TVDebugLevel level, const std::string& msg);
    void DoSaveJson(const std::string& json);

private:
    static void SaveJson(TIBTransaction* tr, TServerData* server);
    TIBTransaction* tr_;
    TServerData* server_;
};

// The template of that code with its recipients and attachments; null for an
// empty code or a transaction without a connected database. Raises "No existe
// la plantilla " + code, or "Tipo de destinatario " + type + " no soportado."
std::unique_ptr<TEmailPlantilla> LoadEmailPlantilla(TIBTransaction* tr, const std::string& code);
