#include "testing/fakes/fake_provider.h"

#include <gtest/gtest.h>


namespace fakes {

FakeProvider::FakeProvider()
    : peer_({"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_provider.py", "--port", "0", "--exit-on-stdin-eof"},
            PeerProcess::Stream::kStdout, "PORT") {}

std::string FakeProvider::BaseUrl() const { return Url("/v1"); }

std::string FakeProvider::Url(std::string_view path) const { return peer_.Url(std::string(path)); }

nlohmann::json FakeProvider::Control(const std::string& method, const std::string& path,
                                     const std::string& body) {
  base::http::Request req;
  req.method = method;
  req.url = Url(path);
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  auto res = client_.Do(base::Context::Background(), req);
  if (!res) {
    ADD_FAILURE() << "fake provider " << path << ": " << res.error().Message();
    return nullptr;
  }
  if (res->status != 200) {
    ADD_FAILURE() << "fake provider " << path << ": status " << res->status << ": " << res->body;
    return nullptr;
  }
  auto parsed = nlohmann::json::parse(res->body, nullptr, false);
  if (parsed.is_discarded())
    ADD_FAILURE() << "fake provider " << path << ": not JSON: " << res->body;
  return parsed;
}

void FakeProvider::Script(const nlohmann::json& replies) {
  Control("POST", "/_script", replies.dump());
}

void FakeProvider::SetModels(int status, const nlohmann::json& body) {
  Control("POST", "/_models", nlohmann::json{{"status", status}, {"body", body}}.dump());
}

nlohmann::json FakeProvider::Requests() { return Control("GET", "/_requests", ""); }

void FakeProvider::Reset() { Control("POST", "/_reset", "{}"); }

}  // namespace fakes
