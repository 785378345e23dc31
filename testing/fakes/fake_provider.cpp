/*
 * Runs the scriptable Python provider as a child process and steers it over HTTP. The public
 * setters and getters go through Control(), which adds the label used for this fake, while Url()
 * and BaseUrl() give the addresses that the client under test talks to.
 */
#include "testing/fakes/fake_provider.h"

namespace fakes {

FakeProvider::FakeProvider()
    : peer_({"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_provider.py", "--port", "0", "--exit-on-stdin-eof"},
            PeerProcess::Stream::kStdout, "PORT") {}

std::string FakeProvider::BaseUrl() const { return Url("/v1"); }

std::string FakeProvider::Url(std::string_view path) const { return peer_.Url(std::string(path)); }

nlohmann::json FakeProvider::Control(const std::string& method, const std::string& path, const std::string& body) {
  return peer_.Control("fake provider", method, path, body);
}

void FakeProvider::Script(const nlohmann::json& replies) {
  Control("POST", "/_script", replies.dump());
}

void FakeProvider::SetModels(int status, const nlohmann::json& body) {
  // Status and body travel together, so each call replaces both halves of the models answer.
  Control("POST", "/_models", nlohmann::json{{"status", status}, {"body", body}}.dump());
}

nlohmann::json FakeProvider::Requests() { return Control("GET", "/_requests", ""); }

void FakeProvider::Reset() { Control("POST", "/_reset", "{}"); }

}  // namespace fakes
