// The database rows behind the mail and file descriptors: e-mail templates
// with their recipients and attachments.
//
// Each routine works on the default database of the transaction it is handed,
// starts the transaction when it is not active and only then commits it when
// it ends (also by an exception); an active transaction is left as found.
#pragma once

#include <memory>
#include <string>

#include "net/orvemailplantilla.h"

class TIBTransaction;

// The template of that code with its recipients and attachments; null for an
// empty code or a transaction without a connected database. Raises "No existe
// la plantilla " + code, or "Tipo de destinatario " + type + " no soportado."
std::unique_ptr<TEmailPlantilla> LoadEmailPlantilla(TIBTransaction* tr, const std::string& code);
