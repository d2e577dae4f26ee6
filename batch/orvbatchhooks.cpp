/*
 * Turns socket events, socket data and XML import messages into trace lines; the functions keep no
 * state between calls.
 */
#include "batch/orvbatchhooks.h"

#include <string_view>

#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

void LogSocketStatusLote(TObject*, THookSocketReason reason, const std::string& value) {
    const int r = static_cast<int>(reason);
    // The name table is read only for indexes 0 to 13; any other reason is shown as "?".
    const char* name = (r >= 0 && r < 14) ? HookSocketReasonNames[r] : "?";
    Trace(tlTrace, std::string("##### ") + name + ": " + value + " #####");
}

void LogSocketDataLote(TObject*, bool writing, const void* buffer, int len) {
    if (len <= 0) return;
    // Without a buffer, a write still leaves its length in the trace, while a read leaves nothing.
    if (!buffer) {
        if (writing) Trace(tlTrace, ">> " + IntToStr(len) + " bytes");
        return;
    }
    // Of 200 bytes the first 128 are shown, followed by "..."; exactly 128 get no dots.
    const int n = len < 128 ? len : 128;
    std::string text = StringToASCII(std::string_view(static_cast<const char*>(buffer), n), "?", true, false, false);
    if (n < len) text += "...";
    Trace(tlTrace, (writing ? ">> " : "<< ") + text);
}

void LogXmlImportLote(int kind, const std::string& message, const std::string& data) {
    switch (kind) {
        case 0:
            Trace(tlTrace, "XML import mensaje: " + message);
            break;
        case 1:
            Trace(tlWarning, "XML import aviso: " + message);
            break;
        case 2:
            Trace(tlError, "XML import error: " + message);
            Trace(tlError, "DATOS: \r\n" + data);
            break;
        default:
            break;
    }
}
