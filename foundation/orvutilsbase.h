// Plain routines of the base units: diagnostic texts, text, date, variable and
// conversion helpers.
#pragma once

#include <string>
#include <string_view>

#include "variant.h"

// Diagnostic rendering of a variant for trace lines.
std::string VariantToText(const Variant& value, bool withoutTypePrefix);
