// The program's entry: one run of the application object.
#include "app/unitorvelservicesapp.h"

int main(int argc, char** argv) { return OrvelServicesMain(argc, argv); }
