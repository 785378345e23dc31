/*
 * Passes the command line to vyx::cli::Main; returning normally exits with 0.
 */
#include "vyx-harness/cli.h"

int main(int argc, char** argv) { vyx::cli::Main(argc, argv); }
