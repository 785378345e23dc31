// tavlo: the desktop program's launcher (console-shim and test-serve here; the window through
// tavlo-window beside it).
#include "tavlo/program.h"

int main(int argc, char** argv) { return tavlo::Main(argc, argv); }
