// Helpers of the database-services tests: a trace capture and the fixture
// databases.
#pragma once

#include <string>

#include "sysutils.h"
#include "testsupport.h"
#include "trace.h"

namespace dbtest {

// Sends the trace to a scratch file at a level for the life of the object.
class TraceCapture {
public:
    explicit TraceCapture(TTraceLevel level = tlAll) : dir_("orvtrace") {
        file_ = dir_.File("trace.log");
        SetTraceParams(level, file_, ".old%", 5, false, false);
        SetTraceLevel(level);
    }
    ~TraceCapture() {
        SetTraceLevel(tlNone);
        SetTraceParams(tlNone, "", ".old%", 5, false, false);
    }
    std::string Text() const { return FileExists(file_) ? ReadFileToString(file_) : std::string(); }
    bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
    size_t Count(const std::string& s) const {
        std::string t = Text();
        size_t n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
        return n;
    }

private:
    testsupport::TempDir dir_;
    std::string file_;
};

}  // namespace dbtest
