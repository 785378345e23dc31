#include "vyx-harness/term/tty.h"

#include <sys/stat.h>

namespace vyx::term {

bool IsTTY(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return (st.st_mode & 0xF000) == 0x2000;  // S_IFMT masked, S_IFCHR
}

}  // namespace vyx::term
