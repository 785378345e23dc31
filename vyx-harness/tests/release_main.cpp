// vyxh as a release build would be: the same entry with a fixed version text, for the tests of
// the update command and the version output. Its downloads give up after 5 s without data instead
// of a minute, for the tests of a server that stalls.
#include <chrono>

#include "vyx-harness/cli.h"
#include "vyx-harness/selfupdate/selfupdate.h"

int main(int argc, char** argv) {
  vyx::selfupdate::SetRunningVersion("0.0.1-alpha.41");
  vyx::selfupdate::SetIdleLimit(std::chrono::seconds(5));
  vyx::cli::Main(argc, argv);
}
