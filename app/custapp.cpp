/*
 * Checks a command line against lists of permitted options, reads options back from it, and drives
 * a console program's main loop. The check walks the arguments left to right and returns the text
 * of the first fault, while the lookups search the same stored arguments afresh on each call. The
 * lookups validate nothing, so run the check first and stop on a non-empty result. The run loop
 * repeats the program's work until a terminated flag is set, printing exceptions to standard
 * error.
 */
#include "app/custapp.h"

#include <cstdio>

#include <fmt/format.h>

namespace {

// Kind of a name in the option lists: 0 unknown, 1 switch, 2 takes a value.
int ShortKind(const std::string& shortOptions, char c) {
    // The colon is the marker for "takes a value", so "-:" must not be found as a letter.
    if (c == ':') return 0;
    size_t p = shortOptions.find(c);
    if (p == std::string::npos) return 0;
    // With "wd:", 'w' gives 1 because 'd' follows it, and 'd' gives 2.
    return (p + 1 < shortOptions.size() && shortOptions[p + 1] == ':') ? 2 : 1;
}

int LongKind(const std::vector<std::string>& longOptions, const std::string& name) {
    for (const auto& o : longOptions) {
        if (o == name) return 1;
        // "user" matches the entry "user:" (4 + 1 characters). Names must match in full;
        // abbreviations give 0.
        if (o.size() == name.size() + 1 && o.back() == ':' && o.compare(0, name.size(), name) == 0) return 2;
    }
    return 0;
}

std::string InvalidOption(size_t pos, const std::string& option) {
    return fmt::format("Invalid option at position {}: \"{}\"", pos, option);
}

}  // namespace

std::string TOptionParser::CheckOptions(const std::string& shortOptions,
                                        const std::vector<std::string>& longOptions) const {
    for (size_t i = 1; i < args_.size(); ++i) {
        const std::string& arg = args_[i];
        if (arg.empty() || arg[0] != '-') continue;  // not an option
        if (arg.size() < 2) return InvalidOption(i, arg);
        if (arg[1] == '-') {
            std::string name = arg.substr(2);
            bool hasValue = false;
            // Splitting at the first '=' lets a value contain more of them: "--prefix=a=b" has the
            // name "prefix". "--prefix=" counts as having a value, an empty one.
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                hasValue = true;
                name.resize(eq);
            }
            switch (LongKind(longOptions, name)) {
                case 1:
                    if (hasValue) return fmt::format("Option at position {} does not allow an argument: {}", i, name);
                    break;
                case 2:
                    if (!hasValue) return fmt::format("Option at position {} needs an argument : {}", i, name);
                    break;
                default:
                    return InvalidOption(i, name);
            }
            continue;
        }
        // A group of letters; one that takes a value must stand last and takes
        // the next argument, which must not look like an option.
        bool nextIsValue = i + 1 < args_.size() && !args_[i + 1].empty() && args_[i + 1][0] != '-';
        bool consumesNext = false;
        for (size_t j = 1; j < arg.size(); ++j) {
            char c = arg[j];
            int kind = ShortKind(shortOptions, c);
            if (kind == 0) return InvalidOption(i, std::string(1, c));
            if (kind == 2) {
                // With 'd' taking a value, "-vd x" passes but "-dv x" fails. A value starting with
                // '-' needs the long form, as in "--runtime=-5".
                if (j + 1 < arg.size() || !nextIsValue)
                    return fmt::format("Option at position {} needs an argument : {}", i, c);
                consumesNext = true;
            }
        }
        if (consumesNext) ++i;
    }
    return {};
}

bool TOptionParser::HasOption(char shortName, const std::string& longName) const {
    std::string shortForm = std::string("-") + shortName;
    std::string longForm = "--" + longName;
    for (size_t i = 1; i < args_.size(); ++i) {
        const std::string& a = args_[i];
        if (a == shortForm || a == longForm) return true;
        // Requiring '=' right after the name keeps "--username=x" from counting as "user".
        if (a.size() > longForm.size() && a.compare(0, longForm.size(), longForm) == 0 && a[longForm.size()] == '=')
            return true;
    }
    return false;
}

std::string TOptionParser::GetOptionValue(char shortName, const std::string& longName) const {
    std::string shortForm = std::string("-") + shortName;
    // Counts down from the last argument to index 1, so the last occurrence wins and the program
    // name is skipped.
    for (size_t i = args_.size(); i-- > 1;) {
        // The short form wins even when the long one comes later: "-u a --user=b" gives "a".
        if (args_[i] == shortForm) return i + 1 < args_.size() ? args_[i + 1] : std::string();
    }
    std::string longForm = "--" + longName + "=";
    for (size_t i = args_.size(); i-- > 1;) {
        // A shorter argument simply compares unequal. "--user=" returns the same empty text as an
        // absent option; HasOption tells them apart.
        if (args_[i].compare(0, longForm.size(), longForm) == 0) return args_[i].substr(longForm.size());
    }
    return {};
}

int TCustomApplication::Run() {
    // DoRun must lead to Terminate, or it is called again.
    while (!terminated_) {
        try {
            DoRun();
        } catch (const std::exception& e) {
            ShowException(e);
            // With StopOnException false, the loop calls DoRun again after showing the error,
            // unless Terminate was already called.
            if (StopOnException) Terminate(1);
        }
    }
    return exitCode_;
}

void TCustomApplication::ShowException(const std::string& className, const std::string& message) {
    // Flushing buffered output first keeps it ahead of the error text when both streams share a
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", className.c_str(), message.c_str());
    std::fflush(stderr);
}

void TCustomApplication::ShowException(const std::exception& e) {
    ShowException(ExceptionClassName(e), ExceptionMessage(e));
}
