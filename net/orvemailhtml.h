// The text conversions between the two alternative bodies of an e-mail: the
// plain rendering of an HTML body (with the links and local pictures it
// holds), the HTML form of a plain text, and the naming of inline pictures.
#pragma once

#include <string>
#include <string_view>

#include "foundation/classes.h"

// The plain-text rendering of an HTML text; empty when the text is not taken
// for HTML or cannot be read. The lists, when given, receive in document order
// the link targets and the local picture sources (not data:, http: or https);
// a failed conversion empties both.
std::string HtmlToText(std::string_view html, TStringList* links, TStringList* pictures);
// The same, telling whether the text was read as HTML: an HTML text without
// any text of its own (only pictures) is HTML all the same.
std::string HtmlToText(std::string_view html, TStringList* links, TStringList* pictures, bool* isHtml);

// A plain text as HTML: the five special characters as entities, runs of
// blanks kept by no-break spaces, line breaks preceded by "<br>".
std::string HtmlEncode(std::string_view text);

// A picture source as a file path: percent escapes decoded, the first
// "file:///" (any case) removed.
std::string FileUriToPath(std::string_view uri);

// The Content-ID of a picture: the path's file name, "@" and the index (none
// for an index below 0), every character outside "." "@" digits and ASCII
// letters written as ".".
std::string MakeContentId(std::string_view path, int index);
