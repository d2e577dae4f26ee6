/*
 * Breaks statements of the batch script into a command word and its parameters, and evaluates the
 * comparisons of IF. ParseCommand cuts the bodies of FOREACH and IF out as plain text, with
 * SplitThenElse dividing an IF body into its two branches; the statements inside are not parsed at
 * this point. EvaluaComparacion takes a condition such as the one ParseCommand returns as the
 * first parameter of IF. Malformed input is reported by raising Exception, and no state is kept
 * between calls.
 */
#include "batch/orvbatchscript.h"

#include <vector>

#include "dbservices/orvdbutils.h"
#include "foundation/orvutils.h"
#include "foundation/sysutils.h"

// Blanks and comments may alternate, so the loop repeats until neither is found; comments further
// inside the statement stay. A line comment without a line feed consumes the rest and gives an
// empty text.
std::string SkipLeadingComments(const std::string& statement) {
    size_t i = 0;
    const size_t n = statement.size();
    for (;;) {
        while (i < n && (statement[i] == ' ' || statement[i] == '\t' || statement[i] == '\r' || statement[i] == '\n'))
            ++i;
        // At the end of the text compare sees an empty piece, matches neither marker and lets the
        // loop end.
        if (statement.compare(i, 2, "--") == 0) {
            size_t lf = statement.find('\n', i);
            i = lf == std::string::npos ? n : lf + 1;
        } else if (statement.compare(i, 2, "/*") == 0) {
            size_t end = statement.find("*/", i + 2);
            if (end == std::string::npos) break;  // the statement's own error, as written
            i = end + 2;
        } else {
            break;
        }
    }
    return statement.substr(i);
}

namespace {

// The text between a "(" token and its ")" token, as written. A bracket token
// starts at the blanks it absorbs, so the bracket itself is searched for.
std::string Between(const std::string& text, const std::vector<int>& pos, int open, int close) {
    // Token positions count from 1, hence the subtraction. An empty result for brackets that
    // cannot be located becomes the caller's error about the missing part.
    const size_t openAt = text.find('(', static_cast<size_t>(pos[static_cast<size_t>(open)] - 1));
    const size_t closeAt = text.find(')', static_cast<size_t>(pos[static_cast<size_t>(close)] - 1));
    if (openAt == std::string::npos || closeAt == std::string::npos || closeAt <= openAt) return {};
    return text.substr(openAt + 1, closeAt - openAt - 1);
}

// A block's body after its keyword (DO or THEN): BEGIN and END cut off by count.
std::string BlockBody(const std::string& text, const std::vector<int>& pos, int keywordIdx, size_t keywordLen) {
    std::string body =
        Trim(std::string_view(text).substr(static_cast<size_t>(pos[static_cast<size_t>(keywordIdx)] - 1) + keywordLen));
    // BEGIN and END take 5 and 3 characters, so 8 or fewer leave no body. For "BEGIN X; END", 12
    // characters long, 4 are kept from offset 5, which trim to "X;". The words are not checked, so
    // the text must end exactly with END.
    if (body.size() <= 8) return {};
    return Trim(std::string_view(body).substr(5, body.size() - 8));
}

}  // namespace

void ParseCommand(const std::string& statement, TStringList& Params, std::string& Command) {
    // The token positions refer to this trimmed text, so later cuts must be made from S and not
    // from the original statement.
    const std::string S = Trim(SkipLeadingComments(Trim(statement)));
    Params.Clear();
    TStringList tokens;
    std::vector<int> pos;
    const int n = TokenizeCommand(S, tokens, pos, true, "BEGIN");
    if (n == 0) throw Exception("No command found for '" + S + "'");
    // A command with no branch below is no error: it returns with Command set and Params empty.
    Command = tokens[0];

    if (Command == "FOREACH" || Command == "IF") {
        const bool isIf = Command == "IF";
        const std::string missing =
            isIf ? "Falta la comparación en el comando IF" : "Falta el select en el comando FOREACH";
        const int open = FindTokenIndex(tokens, "(", 0);
        const int close = open >= 0 ? FindMatchingBracketToken(tokens, open) : -1;
        if (open < 0 || close < 0 || close < open) throw Exception(missing);
        const std::string inside = Trim(Between(S, pos, open, close));
        if (inside.empty()) throw Exception(missing);
        // The search starts after the closing bracket, so a DO or THEN inside the brackets is not
        // mistaken for the keyword.
        const int keyword = FindTokenIndex(tokens, isIf ? "THEN" : "DO", close + 1);
        if (keyword < 0) throw Exception(isIf ? "Mala síntaxis del comando IF" : "Mala síntaxis del comando FOREACH");
        const std::string body = BlockBody(S, pos, keyword, isIf ? 4 : 2);
        // IF returns three parameters, the condition and both branches, the last one empty when
        // there is no ELSE. FOREACH returns two, the select and the body.
        Params.Add(inside);
        if (isIf) {
            std::string thenPart, elsePart;
            SplitThenElse(body, thenPart, elsePart);
            Params.Add(thenPart);
            Params.Add(elsePart);
        } else {
            Params.Add(body);
        }
        return;
    }
    if (Command == "SET") {
        if (n < 2) throw Exception("Falta un parámetro en el comando " + Command);
        for (int i = 1; i < n; ++i) Params.Add(tokens[i]);
        const std::string first = UpperCase(Params[0]);
        // n counts the word SET too: these two options accept their name and at most one value,
        // and a fourth token raises.
        if ((first == "PARAR_ON_ERROR" || first == "FALLO_ENVIO_ES_ERROR") && n > 3)
            throw Exception("Número de parámetros erróneos en el comando " + S);
        return;
    }
    if (Command == "CREARXML" || Command == "ENVIAREMAILDIRECTO" || Command == "RECIBIREMAIL") {
        TStringList args;
        int cmdIdx = -1, endIdx = -1;
        if (!ExtractCommandArgsFromTokens(Command, tokens, S, args, cmdIdx, endIdx))
            throw Exception("Error en el comando " + Command);
        const int wanted = Command == "CREARXML" ? 2 : 1;
        if (args.Count() != wanted) throw Exception("Error en los parámetros del comando " + Command);
        for (int i = 0; i < args.Count(); ++i) Params.Add(StripQuotes(Trim(args[i])));
        // Quotes are already stripped here, so a quoted empty argument is refused as well; the
        // other two commands let it through.
        if (Command == "RECIBIREMAIL" && Params[0].empty())
            throw Exception("Error en los parámetros del comando " + Command);
        return;
    }
}

void SplitThenElse(const std::string& text, std::string& thenPart, std::string& elsePart) {
    TMemoryStream stream(text);
    char term = ';';
    int lineNo = 0;
    for (;;) {
        // ParseInput moves the stream past the statement, so its start is noted first: the THEN
        // part is cut there.
        const int64_t start = stream.Position();
        int stmtLine = 0;
        std::string stmt;
        ParseInput(stream, term, lineNo, stmtLine, 0, 65535, stmt);
        if (stmt.empty()) break;
        TStringList tokens;
        std::vector<int> pos;
        const int n = TokenizeCommand(SkipLeadingComments(stmt), tokens, pos, true, "BEGIN");
        // The outer BEGIN and END are already gone, so "X; END ELSE BEGIN Y;" splits into "X;" and
        // "Y;".
        if (n >= 3 && tokens[0] == "END" && tokens[1] == "ELSE" && tokens[2] == "BEGIN") {
            thenPart = Trim(std::string_view(text).substr(0, static_cast<size_t>(start)));
            // The BEGIN of this END ELSE BEGIN, not one of the THEN block.
            const size_t begin = UpperCase(text).find("BEGIN", static_cast<size_t>(start));
            // Skips the 5 letters of BEGIN and the one character after it; the size test keeps
            // substr within the text.
            elsePart = begin == std::string::npos || begin + 6 > text.size()
                           ? std::string()
                           : Trim(std::string_view(text).substr(begin + 6));
            return;
        }
    }
    // Without an ELSE the whole text is the THEN part, and elsePart is cleared so that no earlier
    // value of the caller remains.
    thenPart = Trim(text);
    elsePart.clear();
}

bool EvaluaComparacion(const std::string& condition) {
    TStringList tokens;
    std::string rest;
    TokenizeStr(condition, "\"0: \t\n\r\";\"1)<>=\"", false, true, -1, tokens, skStrings, skBlockComment, "", false,
                rest);
    const int n = tokens.Count();
    if (n != 3 && n != 4) throw Exception("Error en la comparación " + condition);
    std::string left = tokens[0];
    // A two-character operator arrives as two tokens: "5 >= 3" gives 5, >, = and 3, joined again
    // to ">=".
    std::string op = n == 4 ? tokens[1] + tokens[2] : tokens[1];
    std::string right = tokens[n - 1];
    int cmp;
    // One quoted side is enough to compare both as text: '10' < '9' is true, while 10 < 9 without
    // quotes is compared as numbers and is false.
    if (StartsStr("'", left) || StartsStr("'", right)) {
        left = StripQuotes(left);
        right = StripQuotes(right);
        cmp = left.compare(right);
    } else {
        double a = 0, b = 0;
        if (!TryStrToFloat(left, a) || !TryStrToFloat(right, b))
            throw Exception("Error al convertir a float: " + condition);
        // Reduced to a sign like the text comparison, so the operator tests below serve both
        // kinds.
        cmp = a < b ? -1 : (a > b ? 1 : 0);
    }
    if (op == "=") return cmp == 0;
    if (op == "<") return cmp < 0;
    if (op == ">") return cmp > 0;
    if (op == "<=") return cmp <= 0;
    if (op == ">=") return cmp >= 0;
    if (op == "<>") return cmp != 0;
    // An unknown operator is a fault of the script, not a false comparison.
    throw Exception("Error en la comparación " + condition);
}
