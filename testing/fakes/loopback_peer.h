// PeerProcess starts a test peer (a fake or an npm tool server) as a child and finds the port it
// reports on a line "PREFIX <port>" of its standard output or error. The rest of that stream is
// drained in the background so the peer never blocks on it. The child's standard input is a pipe
// that closes when the test process ends however it ends, so peers that watch it never outlive a
// crashed test. The child is killed on destruction.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace fakes {

// The source tree (from the VYX_SOURCE_DIR that the test runner sets).
std::string SourceDir();

// Whether the npm test peers must be present (scripts/test sets VYX_NPM_PEERS_REQUIRED=1).
bool NpmPeersRequired();

class PeerProcess {
 public:
  enum class Stream { kStdout, kStderr };

  // Waits for the port line (or the peer's end; at most 120 s); Ok() tells whether it came.
  PeerProcess(std::vector<std::string> argv, Stream stream, std::string prefix,
              std::vector<std::string> extra_env = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Ok() const { return port_ != 0; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path) const;
  // A control request of a scripted fake (a JSON body): the parsed answer, or null after reporting
  // a failure, another status than 200 or an answer that is not JSON to gtest under the fake's name.
  nlohmann::json Control(const std::string& name, const std::string& method, const std::string& path,
                         const std::string& body) const;

 private:
  std::unique_ptr<base::Process> proc_;
  std::thread drain_;
  std::string error_;
  int port_ = 0;
};

}  // namespace fakes
