// The single-instance guard from outside the test process:
//   app_instance hold NAME    claims the marker, prints "held" and sleeps until killed
//                             (the marker's trace lines go to standard output)
//   app_instance probe NAME   prints "running" or "free" (claims nothing)
//   app_instance send NAME    sends this process's arguments when NAME runs
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/trace.h"
#include "app/uniqueinstanceraw.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s hold|probe|send NAME\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    std::string name = argv[2];
    try {
        if (mode == "hold") {
            // The marker's events are traced on standard output.
            SetTraceParams(tlAll, "", "", -1, false, false);
            if (InstanceAlreadyRunning(name, false, true)) {
                std::printf("taken\n");
                return 1;
            }
            std::printf("held\n");
            std::fflush(stdout);
            for (;;) ::pause();
        }
        bool running = InstanceAlreadyRunning(name, mode == "send", false);
        std::printf("%s\n", running ? "running" : "free");
        return 0;
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 3;
    }
}
