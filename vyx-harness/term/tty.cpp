/*
 * Asks isatty; a bad descriptor yields 0 and so reads as false.
 */
#include "vyx-harness/term/tty.h"

#include <unistd.h>

namespace vyx::term {

bool IsTTY(int fd) { return ::isatty(fd) == 1; }

}  // namespace vyx::term
