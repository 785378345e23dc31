/*
 * Each method turns its arguments into one JSON control request to the Python child held in peer_,
 * so what a test sets up lives in that process and not in this object.
 */
#include "testing/fakes/fake_wiki.h"

namespace fakes {

FakeWiki::FakeWiki()
    : peer_({"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_wiki.py", "--port", "0", "--exit-on-stdin-eof"},
            PeerProcess::Stream::kStdout, "PORT") {}

// A null body makes a GET; a body, even an empty object, makes a POST.
nlohmann::json FakeWiki::Call(const std::string& path, const nlohmann::json* body) const {
  return peer_.Control("fake wiki", body ? "POST" : "GET", path, body ? body->dump() : "");
}

void FakeWiki::SetState(const nlohmann::json& state) { Call("/_state", &state); }
nlohmann::json FakeWiki::State() const { return Call("/_state", nullptr); }
void FakeWiki::Fail(int status, const std::string& body, int count, const std::string& tool) {
  nlohmann::json b = {{"status", status}, {"body", body}, {"count", count}};
  if (!tool.empty()) b["tool"] = tool;
  Call("/_fail", &b);
}
void FakeWiki::Stale(long id, long version) {
  // JSON object keys are strings, hence to_string: Stale(7, 3) sends {"7": 3}.
  nlohmann::json b = {{std::to_string(id), version}};
  Call("/_stale", &b);
}
void FakeWiki::Pad(size_t size, const std::string& send) {
  nlohmann::json b = {{"size", size}, {"send", send}};
  Call("/_pad", &b);
}
void FakeWiki::Lose(const std::string& tool, const nlohmann::json& args, const std::string& how, int count) {
  nlohmann::json b = {{"tool", tool}, {"args", args}, {"how", how}, {"count", count}};
  Call("/_lose", &b);
}
nlohmann::json FakeWiki::Requests() const { return Call("/_requests", nullptr); }

}  // namespace fakes
