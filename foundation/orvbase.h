// The character sets the system maps between Firebird and code page numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct CPIdentifier {
    uint16_t CodePage;
    const char* ShortName;
    const char* FirebirdName;
};

extern const CPIdentifier CPIdentifiers[3];

// The row of a Firebird character set name (exact, case matters); raises
// "El CodePage <name> no está definido en orvclasses." when there is none.
const CPIdentifier& FindCPIdentifier(std::string_view firebirdName);
uint16_t FindCodePage(std::string_view firebirdName);
