/*
 * Runs the Python speech fake as a child process and scripts it, reads its log and resets it
 * through one Control() helper bound to this fake's label.
 */
#include "testing/fakes/fake_speech.h"

namespace fakes {

FakeSpeech::FakeSpeech()
    : peer_({"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_speech.py", "--port", "0", "--exit-on-stdin-eof"},
            PeerProcess::Stream::kStdout, "PORT") {}

nlohmann::json FakeSpeech::Control(const std::string& method, const std::string& path, const std::string& body) {
  return peer_.Control("fake speech", method, path, body);
}

void FakeSpeech::Script(const nlohmann::json& spec) { Control("POST", "/_script", spec.dump()); }

std::vector<nlohmann::json> FakeSpeech::Requests() {
  nlohmann::json log = Control("GET", "/_requests", "");
  // Anything but a list, such as a failed call's answer, becomes an empty vector instead of a
  // conversion exception.
  return log.is_array() ? log.get<std::vector<nlohmann::json>>() : std::vector<nlohmann::json>{};
}

void FakeSpeech::Reset() { Control("POST", "/_reset", ""); }

}  // namespace fakes
