// Program variables, the substitution of parameter forms, and starting a
// detached program.
#include "foundation/orvutils.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

// Expands two notations and launches programs. "@NAME" reads the process-wide list behind
// Variables(), while "%_" forms take array elements, dates and name=value pairs handed in by the
// caller. Dates in both notations go through ParseFecha, by way of IsoOfExpression. ParamRefValue
// looks for similar forms but returns a typed value instead of a text. ExecProgram builds argv,
// describes the child's descriptors, folder and signals, spawns it, and leaves a detached thread
// to collect its exit status.
extern char** environ;

// ---------------------------------------------------------------------------
// Program variables and parameter substitution
// ---------------------------------------------------------------------------

TStringList& Variables() {
    static TStringList* list = new TStringList();  // lives until the very end of the process
    return *list;
}

// Called with the upper-cased name before the list is searched, so a handler can add or refresh
// the entry in Variables() just in time.
std::function<void(const std::string& name)> OnGetVariable;

// The first entry whose text before "=" equals the upper-cased name wins, so stored names must be
// in capitals to be found. Only the first "=" separates: "RUTA=a=b" gives "a=b". An unknown name
// gives an empty text, the same as an empty value.
std::string GetVariable(std::string_view Name) {
    const std::string name = UpperCase(Name);
    if (OnGetVariable) OnGetVariable(name);
    for (const auto& item : Variables()) {
        const size_t eq = item.Str.find('=');
        if (eq != std::string::npos && std::string_view(item.Str).substr(0, eq) == name) return item.Str.substr(eq + 1);
    }
    return {};
}

void ClearVariables() { Variables().Clear(); }

namespace {
bool IsVarNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Returns the text ParseFecha makes of the expression; dateOut, when given, receives the date
// itself for callers that need a typed value.
std::string IsoOfExpression(const std::string& expression, TDateTime refDate, TDateTime* dateOut = nullptr) {
    TDateTime date = 0;
    std::string iso = ParseFecha(expression, date, "FE", refDate);
    if (dateOut) *dateOut = date;
    return iso;
}

// The "(...)" expression after a date form: from the "(" that the trimmed text
// after the form begins with up to and including the first ")"; empty when the
// text does not begin with "(". asWritten receives the span from the end of
// the form on (blanks included).
bool DateFormExpression(std::string_view after, std::string& expression, std::string& asWritten) {
    expression.clear();
    asWritten.clear();
    size_t first = 0;
    while (first < after.size() && static_cast<unsigned char>(after[first]) <= ' ') ++first;
    // A form without parentheses is valid: both outputs stay empty and the result is true. False
    // is kept for a "(" that is never closed.
    if (first >= after.size() || after[first] != '(') return true;
    size_t close = after.find(')', first);
    if (close == std::string_view::npos) return false;
    // Callers need both spans: one to find the exact text to replace, the other to evaluate. For "
    // (+2) fin", asWritten is "  (+2)" and expression is "(+2)".
    asWritten = std::string(after.substr(0, close + 1));
    expression = std::string(after.substr(first, close + 1 - first));
    return true;
}

[[noreturn]] void RaiseMissingParen(std::string_view text) {
    throw Exception("Falta el ')' para una variable de tipo FE: '" + std::string(text) + "'");
}

// A clear Variant becomes an empty text here, without asking AsString for a conversion.
std::string PlainText(const Variant& v) {
    if (v.IsClear()) return {};
    return v.AsString();
}
}  // namespace

// Scans once, character by character, in one of three states: plain text, inside a name, or inside
// the parentheses of a date. Inserted values are not scanned again. The character that ends a name
// is consumed with it: with A=1, "x@A;y" gives "x1y".
std::string ExpandVariables(std::string_view Text) {
    std::string result, name, expression;
    bool inVar = false, inDate = false;
    for (char c : Text) {
        if (inDate) {
            if (c == ')') {
                result += IsoOfExpression("FE(" + expression + ")", Now());
                inDate = false;
            } else {
                expression += c;
            }
        } else if (c == '@') {
            // A name must be ended by some other character before the next "@", so "@A@B" raises
            // an exception while "@A;@B" expands both.
            if (inVar) throw Exception("Error de sintaxis en el variable " + std::string(Text));
            inVar = true;
            name.clear();
        } else if (inVar) {
            if (IsVarNameChar(c)) {
                name += c;
            } else {
                if (name == "FECHA_ACTUAL" && c == '(') {
                    inDate = true;
                    expression.clear();
                } else {
                    result += GetVariable(name);
                }
                inVar = false;
            }
        } else {
            result += c;
        }
    }
    // A name that runs to the end of the text has no closing character to trigger its lookup in
    // the loop.
    if (inVar) result += GetVariable(name);
    return result;
}

// Returns the array element or date that the text refers to, keeping its type. Numbered elements
// are tried before the date form, the form may stand anywhere in the text, and a clear Variant
// means that none was found.
Variant ParamRefValue(std::string_view Text, const Variant& Params, std::string_view Prefix) {
    const std::string t = Trim(Text);
    const std::string prefix(Prefix);
    if (Params.IsArray() && Params.DimCount() == 1) {
        // Counts down because "_12" contains "_1": going up, a reference to element 12 would be
        // taken for element 1.
        for (int n = Params.HighBound(1); n >= Params.LowBound(1); --n)
            if (t.find(prefix + "_" + IntToStr(n)) != std::string::npos) return Params[n];
    }
    const std::string form = prefix + "_FE";
    const size_t at = t.find(form);
    if (at != std::string::npos) {
        std::string expression, asWritten;
        if (!DateFormExpression(std::string_view(t).substr(at + form.size()), expression, asWritten))
            RaiseMissingParen(Text);
        TDateTime date = 0;
        IsoOfExpression("FE" + expression, Now(), &date);
        return Variant::FromDate(date);
    }
    return Variant();
}

std::string SubstituteParams(std::string_view Text, const Variant& Params, const TStringList* NameValues,
                             TDateTime RefDate) {
    // Zero stands for the current moment, read once so that the date forms of one text share the
    // same reference.
    if (RefDate == 0) RefDate = Now();
    std::string t = Trim(Text);
    if (Params.IsArray() && Params.DimCount() == 1) {
        // Highest index first, or replacing "%_1" would also eat the start of "%_12". Each later
        // step works on the text left by this one, so a "%_FE" form inside an element's value is
        // evaluated too.
        for (int n = Params.HighBound(1); n >= Params.LowBound(1); --n) {
            const std::string form = "%_" + IntToStr(n);
            if (t.find(form) == std::string::npos) continue;
            const Variant& element = Params[n];
            Trace(tlTrace, "Sustituir %_" + IntToStr(n) + " por '" + VariantToText(element, false) + "' en '" +
                               MaskSecretValues(t) + "'");
            t = StringReplace(t, form, PlainText(element), rfReplaceAll);
        }
    }
    for (size_t at = t.find("%_FE"); at != std::string::npos; at = t.find("%_FE")) {
        std::string expression, asWritten;
        if (!DateFormExpression(std::string_view(t).substr(at + 4), expression, asWritten)) RaiseMissingParen(Text);
        const std::string iso = IsoOfExpression("FE" + Trim(expression), RefDate);
        Trace(tlTrace, "Sustituir %_FE" + asWritten + " por '" + iso + "' en '" + MaskSecretValues(t) + "'");
        t = StringReplace(t, "%_FE" + asWritten, iso, rfReplaceAll);
    }
    if (NameValues != nullptr) {
        static const TOrvCharSet kNoQuotes;
        // Secret values already put into the text must not show in later lines.
        std::vector<std::string> inserted;
        // Masks twice: MaskSecretValues recognises secrets by the name beside them, while the
        // inserted list catches values that now stand in the text without any name.
        auto traced = [&](const std::string& text) {
            std::string out = MaskSecretValues(text);
            for (const auto& secret : inserted) out = StringReplace(out, secret, SecretMask, rfReplaceAll);
            return out;
        };
        // Entries apply in list order, not by length. With A=1 ahead of AB=2, "%_AB" becomes "1B",
        // so a name that begins with another one must come first in the list.
        for (const auto& item : *NameValues) {
            const size_t eq = item.Str.find('=');
            // An entry without a name would turn every "%_" into its value.
            if (eq == std::string::npos || eq == 0) continue;
            const std::string name = item.Str.substr(0, eq);
            const std::string form = "%_" + name;
            if (t.find(form) == std::string::npos) continue;
            const std::string value = ValueOfPair(item.Str, kNoQuotes);
            const bool secret = IsSecretName(name);
            Trace(tlTrace, "Sustituir %_" + name + " por '" + (secret ? std::string(SecretMask) : value) + "' en '" +
                               traced(t) + "'");
            // Recorded after the trace above, which still shows the text before this value enters
            // it.
            if (secret && !value.empty()) inserted.push_back(value);
            t = StringReplace(t, form, value, rfReplaceAll);
        }
    }
    return t;
}

// ---------------------------------------------------------------------------
// Starting a program
// ---------------------------------------------------------------------------

namespace {
// Ties the destroy call to scope, so that each early return in ExecProgram releases the actions.
struct SpawnFileActions {
    posix_spawn_file_actions_t fa;
    SpawnFileActions() { posix_spawn_file_actions_init(&fa); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
}  // namespace

// True means that the program was started, not that it finished or succeeded. Failures to start
// are traced and give false.
bool ExecProgram(std::string Program, std::string WorkingFolder, const Variant& Params, bool FolderPrefix,
                 bool /*HiddenWindow: no windows here*/) {
    if (!WorkingFolder.empty()) WorkingFolder = IncludeTrailingPathDelimiter(WorkingFolder);
    // Only a bare name receives the folder. Without a folder it stays bare and is later searched
    // for in PATH.
    if (FolderPrefix && ExtractFileName(Program) == Program) Program = WorkingFolder + Program;
    Trace(tlTrace, "ExecProgram(" + Program + ", " + WorkingFolder + ", " +
                       VariantToText(MaskSecretsInArgs(Params), false) + ")");

    std::vector<std::string> args;
    args.push_back(Program);
    if (Params.IsArray() && Params.DimCount() == 1)
        for (int i = Params.LowBound(1); i <= Params.HighBound(1); ++i) args.push_back(PlainText(Params[i]));
    // The pointers refer to the buffers of the strings in args, so they are taken only once args
    // is complete: a later push_back could move the strings and leave them dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The posix_spawn functions return their error code instead of setting errno, hence the
    // parameter.
    auto fail = [&](int code) {
        Trace(tlError, "ExecProgram: no se puede arrancar " + Program + ": " + SysErrorMessage(code) + " (" +
                           IntToStr(code) + ")");
        return false;
    };
    if (Program.empty()) return fail(ENOENT);

    SpawnFileActions actions;
    // The child gets its own standard streams and none of our descriptors.
    int rc = posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
    // Actions run in the order they are added: descriptor 1 must already be /dev/null when 2 is
    // made a copy of it.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
    // The change of folder happens in the child, leaving this process's current folder alone. The
    // result here only tells whether the action was recorded.
    if (rc == 0 && !WorkingFolder.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions.fa, WorkingFolder.c_str());
    if (rc != 0) return fail(rc);

    SpawnAttr attr;
    // Blocked and ignored signals are inherited through exec. Without an empty mask and default
    // actions, the program could start deaf to signals such as SIGTERM.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    // These two settings take effect only through the matching flags set below.
    posix_spawnattr_setsigmask(&attr.attr, &none);
    posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    // Its own session: it outlives us and no signal of our terminal reaches it.
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const bool hasFolder = Program.find('/') != std::string::npos;
    rc = hasFolder ? posix_spawn(&pid, Program.c_str(), &actions.fa, &attr.attr, argv.data(), environ)
                   : posix_spawnp(&pid, Program.c_str(), &actions.fa, &attr.attr, argv.data(), environ);
    if (rc != 0) return fail(rc);
    // Nobody waits for the child; reap it when it ends so that it leaves no zombie.
    try {
        // The pid is captured by value because this function has usually returned while the thread
        // still waits. The wait is repeated only when a signal interrupts it, and the exit status
        // is dropped.
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
    } catch (const std::exception& e) {
        // The program is already running at this point, so a missing thread only earns a warning
        // and the result stays true.
        Trace(tlWarning, std::string("ExecProgram: sin hilo para recoger el proceso: ") + e.what());
    }
    return true;
}
