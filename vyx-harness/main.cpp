// Entry of vyxh. The full dispatcher arrives with the command-line package; until then this
// prints the version and refuses everything else.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::puts("vyxh dev");
    return 0;
  }
  std::fputs("错误: this build has no interactive front end yet\n", stderr);
  return 1;
}
