// The console application object the program builds on: the arguments, the
// short and long option parser, the exception display and the run loop.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "foundation/classes.h"

// Checks and reads options of the forms "-x" (a group "-xyz" of letters), "-x value"
// and "--name" / "--name=value". An option counts only when an argument is exactly
// "-" and its letter, or "--" and its name ("=" and the value for one that takes a
// value); its last occurrence counts, the letter being looked for first.
class TOptionParser {
public:
    // args[0] is the program; the options are args[1..].
    explicit TOptionParser(std::vector<std::string> args) : args_(std::move(args)) {}

    // The first fault against the option lists, or empty. shortOptions: letters,
    // each followed by ":" when it takes a value; longOptions: names, each followed
    // by ":" when it takes a value. Arguments that are not options are ignored.
    std::string CheckOptions(const std::string& shortOptions, const std::vector<std::string>& longOptions) const;
    bool HasOption(char shortName, const std::string& longName) const;
    // The value of the last occurrence ("-x" first, then "--name="); empty when absent.
    std::string GetOptionValue(char shortName, const std::string& longName) const;

    const std::vector<std::string>& Args() const { return args_; }

private:
    std::vector<std::string> args_;
};

class TCustomApplication : public TObject {
public:
    TCustomApplication() = default;
    ~TCustomApplication() override = default;

    void SetArguments(std::vector<std::string> args) { args_ = std::move(args); }
    const std::vector<std::string>& Arguments() const { return args_; }
    TOptionParser OptionParser() const { return TOptionParser(args_); }

    std::string Title;
    // An exception escaping DoRun ends the run (shown, exit code 1).
    bool StopOnException = true;

    // Calls DoRun until Terminate; returns the exit code.
    int Run();
    void Terminate(int exitCode = 0) {
        terminated_ = true;
        exitCode_ = exitCode;
    }
    bool Terminated() const { return terminated_; }
    int ExitCode() const { return exitCode_; }

    // The console form of the exception display: class name and text on standard error.
    static void ShowException(const std::string& className, const std::string& message);
    static void ShowException(const std::exception& e);

protected:
    virtual void DoRun() = 0;

private:
    std::vector<std::string> args_;
    bool terminated_ = false;
    int exitCode_ = 0;
};
