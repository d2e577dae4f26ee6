// Runs one mailbox import, tracing at tlTrace into a file, so a test can watch
// it and kill it at a chosen step:
//   net_mailimport DATABASE SERVER_CODE TRACE_FILE
#include <cstdio>
#include <exception>

#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/orvmailimport.h"
#include "tests/dbservices/dbtestutil.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: net_mailimport DATABASE SERVER_CODE TRACE_FILE\n");
        return 2;
    }
    try {
        SetTraceParams(tlTrace, argv[3], ".old%", -1, false, false);
        SetTraceLevel(tlTrace);
        dbtest::RawConnection c(argv[1]);
        ImportFromPOP3(c.tr.get(), argv[2], 7, nullptr, nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "net_mailimport: %s\n", ExceptionMessage(e).c_str());
        return 1;
    }
    return 0;
}
