// The statement level of document command scripts: recognising a control
// statement (ParseCommand), splitting the inside of an IF into its THEN and
// ELSE blocks (SplitThenElse) and evaluating an IF comparison. None of them
// needs a database; the batch thread's interpreter calls them.
#pragma once

#include <string>

#include "foundation/classes.h"

// The statement without the blanks and comments before its first word.
std::string SkipLeadingComments(const std::string& statement);

// Recognises a control statement: Command becomes its first token (upper
// case) and Params its parameters (FOREACH: select, body; IF: comparison,
// THEN block, ELSE block; SET: the tokens after SET; CREARXML,
// ENVIAREMAILDIRECTO, RECIBIREMAIL: their arguments, trimmed and unquoted).
// Leading comments are skipped. Raises the script's syntax errors.
void ParseCommand(const std::string& statement, TStringList& Params, std::string& Command);

// Splits the inside of an IF (its THEN block with an optional
// END ELSE BEGIN and ELSE block) into the two blocks, both trimmed.
void SplitThenElse(const std::string& text, std::string& thenPart, std::string& elsePart);

// Evaluates "left operator right" of an IF: texts when an operand is quoted,
// numbers otherwise. Operators "=", "<", ">", "<=", ">=", "<>". Raises
// "Error en la comparación " + condition for a malformed condition or an
// unknown operator and "Error al convertir a float: " + condition.
bool EvaluaComparacion(const std::string& condition);
