// The SQL script reader: cuts a script into its statements, following SET TERM.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/classes.h"

// Reads the next statement of a script (trimmed, without its terminator); the
// empty text when the script is exhausted. Term and LineNo are kept by the
// caller between calls; StmtLine receives the line of the statement's first
// character. BlockTerm is 0 for a top-level call. CodePage 65535 leaves the
// statement's code page as the system's; StmtCodePage (when given) receives it.
void ParseInput(TStream& Stream, char& Term, int& LineNo, int& StmtLine, char BlockTerm, uint16_t CodePage,
                std::string& Stmt, uint16_t* StmtCodePage = nullptr);
