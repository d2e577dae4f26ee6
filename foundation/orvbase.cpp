/*
 * FindCodePage goes through FindCPIdentifier, which scans the fixed table in order and returns a
 * reference to the static row, so an unknown name raises in both.
 */
#include "foundation/orvbase.h"

#include "foundation/sysutils.h"

const CPIdentifier CPIdentifiers[3] = {
    {65001, "utf8", "UNICODE_FSS"},
    {1252, "cp1252", "WIN1252"},
    {28591, "iso88591", "ISO8859_1"},
};

const CPIdentifier& FindCPIdentifier(std::string_view firebirdName) {
    for (const CPIdentifier& id : CPIdentifiers)
        if (firebirdName == id.FirebirdName) return id;
    throw Exception("El CodePage " + std::string(firebirdName) + " no está definido en orvclasses.");
}

uint16_t FindCodePage(std::string_view firebirdName) { return FindCPIdentifier(firebirdName).CodePage; }
