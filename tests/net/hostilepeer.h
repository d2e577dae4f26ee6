// The hostile mail server of the tests (tests/net/hostilemail.py): a relay
// before dovecot's plain IMAP or POP3 listener that spoils the answer to one
// fetch; started for one test on a port it picks itself, killed with it. And
// a setting of the process for the life of an object (the message limit).
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/app/apptestutil.h"
#include "tests/support/testsupport.h"

namespace hostiletest {

class THostilePeer {
public:
    explicit THostilePeer(const std::vector<std::string>& args) : child_(Argv(args)) {
        std::string line;
        if (!child_.ReadLine(line, 10000) || (port_ = std::atoi(line.c_str())) <= 0)
            throw std::runtime_error("hostilemail.py did not start: " + line);
    }
    int Port() const { return port_; }

private:
    static std::vector<std::string> Argv(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/python3", testsupport::SourceDir() + "/tests/net/hostilemail.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    apptest::ChildProcess child_;
    int port_ = 0;
};

// A setting of the process for the life of the object.
class TEnvSetting {
public:
    TEnvSetting(const char* name, const std::string& value) : name_(name) {
        if (const char* v = std::getenv(name)) {
            had_ = true;
            old_ = v;
        }
        setenv(name, value.c_str(), 1);
    }
    ~TEnvSetting() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    TEnvSetting(const TEnvSetting&) = delete;
    TEnvSetting& operator=(const TEnvSetting&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace hostiletest
