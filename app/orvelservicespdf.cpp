// The program's entry: the batch execution is registered, then one run of the
// application object.
#include "app/unitorvelservicesapp.h"
#include "batch/unitdbexeclotethread.h"

int main(int argc, char** argv) {
    RegisterDBExecLoteThread();
    return OrvelServicesMain(argc, argv);
}
