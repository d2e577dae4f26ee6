// Database data to and from XML: the export of query rows through a template
// (ExportToXML), the import of a data file through a stored schema
// (ImportFromXML), and the message collector they share (AddMessage).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "foundation/variant.h"

class TIBTransaction;

// Message kinds: 0 message, 1 warning, 2 error.
using TXmlMessageEvent = std::function<void(int kind, const std::string& message, const std::string& data)>;

// With an event: the event alone. Otherwise a non-empty message is traced
// (kind 0 at tlNone, 1 at tlWarning, others at tlError) and appended to
// Messages (after CR LF when not empty) with "", "Aviso: " or "Error: ".
// Data, when given, follows the message after CR LF "Datos:" CR LF.
void AddMessage(const TXmlMessageEvent& Event, std::string& Messages, int Kind, const std::string& Message,
                const std::string& Data);

// The rows of an export that failed: they are reported one by one and left
// out of the document and of its count.
struct TXmlExportErrors {
    int Count = 0;
    std::string FirstMessage;
};

// Writes the document the template makes of the data reached through
// Transaction's default database into Output (UTF-8, indented by two
// blanks). Values and Names are the run variables (Names may be nil; then
// Values is not checked). Returns the number of query rows output. Errors
// (may be nil) receives the failed rows.
int ExportToXML(TIBTransaction* Transaction, const std::string& Template, TStream& Output,
                const TXmlMessageEvent& Event, std::string& Messages, const std::vector<Variant>& Values,
                const TStringList* Names, TXmlExportErrors* Errors = nullptr);

// Loads the data file in Data into the tables its schema names: the schema
// of code SchemaCode in XML_ESQUEMA, or with an empty code the first whose
// root element has the data root's name. Every value reaches the database
// as a bound parameter. A transaction it starts is committed at the end; a
// caller's active one is left active. A failure undoes the whole import (a
// started transaction is rolled back, a caller's goes back to where the
// import began).
void ImportFromXML(TIBTransaction* Transaction, const std::string& SchemaCode, TStream& Data,
                   const TXmlMessageEvent& Event, std::string& Messages, const std::vector<Variant>& Values,
                   const TStringList* Names);

// A statement of a template or schema with its parameter references
// rewritten: ":" and a dotted name become ":" and the name in double quotes;
// quoted texts and names are left alone.
std::string RewriteXmlParameters(const std::string& sql);
