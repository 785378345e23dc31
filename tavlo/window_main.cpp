// tavlo-window: the desktop's window, started by the launcher tavlo.
#include "tavlo/window.h"

int main() { return tavlo::RunWindow(); }
