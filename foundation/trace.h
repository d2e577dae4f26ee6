// The one process-wide trace log: levels, one text file (or standard output)
// started anew each calendar day with numbered old copies, one whole line per call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/codepage.h"

enum TTraceLevel : int { tlIgnore = 0, tlAll, tlTrace, tlInfo, tlWarning, tlError, tlNone };

// Seven-character names, indexed by level: the trace file's English names and
// the Spanish names of database events.
extern const char* const TraceLevelNames[7];
extern const char* const TraceLevelNamesEs[7];

// Stores the settings for the next line, which re-examines the file. An empty
// file name means standard output; "." keeps the channel's earlier binding.
void SetTraceParams(TTraceLevel level, const std::string& fileName, const std::string& rotationSuffix,
                    int32_t keepCount, bool fileDateCheck, bool threadIdPrefix);
// Returns the level in force; any level but tlIgnore then becomes the new level.
TTraceLevel SetTraceLevel(TTraceLevel level);
// True when a line of this level would be written: costly trace texts are
// built only then.
bool TraceWanted(TTraceLevel level);
// Writes one line when the level passes; true when written. Never throws: a line
// that cannot reach the file goes to standard error.
bool Trace(TTraceLevel level, std::string_view msg, uint16_t codePage = DefaultSystemCodePage);

// The copies' rotation, exposed for tests: renames fileName to the first free
// name of the pattern, or replaces the oldest copy. False when a rename or
// delete failed (the file then keeps its name).
bool RotateTraceFiles(const std::string& fileName, const std::string& suffix, int32_t keepCount);
