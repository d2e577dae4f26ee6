// Base64 (RFC 4648, padded): as one text, and as the lines of a MIME body
// (76 characters and CR LF each, the last one shorter, nothing for no bytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string Base64Encode(std::string_view bytes);

// The size of Base64Lines(n bytes).
size_t Base64LinesSize(size_t n);
// Writes the lines into out, which holds Base64LinesSize(data.size()) bytes.
void Base64Lines(std::string_view data, char* out);
