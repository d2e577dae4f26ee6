// Helpers shared by the units of the text helpers in foundation/orvutils.h;
// not for callers outside them.
#pragma once

#include "foundation/orvutils.h"

namespace orvutilsimpl {

inline constexpr char TAB = '\t';
inline constexpr char LF = '\n';
inline constexpr char CR = '\r';

// Code 0 in a quote set never matches: it stands for "no quote".
inline bool IsQuoteChar(const TOrvCharSet& quotes, char c) { return c != '\0' && quotes.Has(c); }

}  // namespace orvutilsimpl
