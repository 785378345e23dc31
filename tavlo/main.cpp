// tavlo: the desktop program.
#include "tavlo/program.h"

int main(int argc, char** argv) { return tavlo::Main(argc, argv); }
