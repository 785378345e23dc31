/*
 * Starts the Python bot-service fake and wraps each method's arguments in the JSON object its
 * control route expects. All of these requests pass through Call().
 */
#include "testing/fakes/fake_weixin.h"

namespace fakes {

FakeWeixin::FakeWeixin()
    : peer_({"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_weixin.py", "--port", "0",
             "--exit-on-stdin-eof"},
            PeerProcess::Stream::kStdout, "PORT") {}

// The pointer picks the method: null sends a GET without a body, anything else a POST with the
// dumped JSON.
nlohmann::json FakeWeixin::Call(const std::string& path, const nlohmann::json* body) const {
  return peer_.Control("fake weixin", body ? "POST" : "GET", path, body ? body->dump() : "");
}

void FakeWeixin::Login(const nlohmann::json& sequences) {
  nlohmann::json b = {{"sequences", sequences}};
  Call("/_login", &b);
}
void FakeWeixin::Messages(const nlohmann::json& msgs) {
  nlohmann::json b = {{"msgs", msgs}};
  Call("/_msgs", &b);
}
void FakeWeixin::ValidTokens(const nlohmann::json& tokens) {
  nlohmann::json b = {{"valid", tokens}};
  Call("/_tokens", &b);
}
void FakeWeixin::Stale() {
  // An empty object, not null, so that this goes out as a POST.
  nlohmann::json b = nlohmann::json::object();
  Call("/_stale", &b);
}
void FakeWeixin::Fail(const std::string& path, int status, const nlohmann::json& body, int count) {
  nlohmann::json b = {{"path", path}, {"status", status}, {"body", body}, {"count", count}};
  Call("/_fail", &b);
}
void FakeWeixin::Fail(const nlohmann::json& rule) { Call("/_fail", &rule); }
void FakeWeixin::Media(const std::string& path, nlohmann::json answer) {
  // Overwrites any path already in answer, which must be an object or null. The parameter is a
  // copy, so the caller's value stays unchanged.
  answer["path"] = path;
  Call("/_cdn", &answer);
}
nlohmann::json FakeWeixin::Log() const { return Call("/_log", nullptr); }

}  // namespace fakes
