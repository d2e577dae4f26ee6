// Plain routines of the base units: diagnostic texts, text, date, variable and
// conversion helpers.
#pragma once

#include <string>
#include <string_view>

#include "variant.h"

// Diagnostic rendering of a variant for trace lines.
std::string VariantToText(const Variant& value, bool withoutTypePrefix);

// Case mode of ChangeCase (and of the SQL tokenizer's token kinds).
enum TOrvCharCase : int { ccNone = 0, ccUpper = 1, ccLower = 2 };
// Mode 1 upper case, 2 lower case (ASCII letters only), any other value unchanged.
std::string ChangeCase(std::string_view text, int mode);
