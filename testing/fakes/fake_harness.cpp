/*
 * Starts the Python harness fake and turns each method into one JSON request to a control route
 * whose path begins with an underscore. Setup calls ignore the answer, while the others return it
 * or pick one field from it.
 */
#include "testing/fakes/fake_harness.h"

namespace fakes {

// token_ is declared before peer_ and so is already set when the argument list is built; swapping
// the two members would pass an unconstructed string.
FakeHarness::FakeHarness()
    : peer_({"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_harness.py", "--port", "0", "--token", token_,
             "--exit-on-stdin-eof"},
            PeerProcess::Stream::kStdout, "PORT") {}

// A null body means GET with nothing sent; otherwise the method is POST.
nlohmann::json FakeHarness::Call(const std::string& path, const nlohmann::json* body) const {
  return peer_.Control("fake harness", body ? "POST" : "GET", path, body ? body->dump() : "");
}

void FakeHarness::Script(const nlohmann::json& scripts) { Call("/_script", &scripts); }
nlohmann::json FakeHarness::Conversation(const nlohmann::json& spec) { return Call("/_conversation", &spec); }
std::string FakeHarness::Advance(const std::string& id) {
  nlohmann::json b = {{"id", id}};
  nlohmann::json r = Call("/_advance", &b);
  // An answer that is not an object gives an empty id instead of a JSON exception.
  return r.is_object() ? r.value("last_response_id", "") : "";
}
void FakeHarness::Route(const nlohmann::json& spec) { Call("/_route", &spec); }
void FakeHarness::Release(const std::string& name) {
  nlohmann::json b = {{"name", name}};
  Call("/_release", &b);
}
bool FakeHarness::WaitHold(const std::string& name, int timeout_ms) {
  nlohmann::json b = {{"hold", name}, {"timeout_ms", timeout_ms}};
  nlohmann::json r = Call("/_wait", &b);
  return r.is_object() && r.value("reached", false);
}
nlohmann::json FakeHarness::Requests() const { return Call("/_requests", nullptr); }
nlohmann::json FakeHarness::State() const { return Call("/_state", nullptr); }
void FakeHarness::Reset() {
  // The empty object makes Call() choose POST.
  nlohmann::json b = nlohmann::json::object();
  Call("/_reset", &b);
}

}  // namespace fakes
