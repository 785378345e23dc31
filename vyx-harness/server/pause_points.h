// Named points on the server's request and turn paths where a process test holds one thread while
// it drives another, so an interleaving (a retrieval and the end of a turn) happens every time
// instead of by chance.
#pragma once

#include <string>
#include <string_view>

namespace vyx::server {

class PausePoints {
 public:
  // Off unless the environment names a folder in "VYX_SERVER_PAUSE_DIR". Test use only.
  static PausePoints FromEnv();

  // When the folder holds a file named `point`: writes "<point>.reached" there, then waits until
  // that file is removed (at most a minute, so a test that dies leaves no thread stuck). Otherwise
  // (and always when off) returns at once. Any thread.
  void Reach(std::string_view point) const;

 private:
  std::string dir_;
};

}  // namespace vyx::server
