#include "testing/fakes/fake_speech.h"

#include <gtest/gtest.h>

namespace fakes {

FakeSpeech::FakeSpeech()
    : peer_({"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_speech.py", "--port", "0", "--exit-on-stdin-eof"},
            PeerProcess::Stream::kStdout, "PORT") {}

nlohmann::json FakeSpeech::Control(const std::string& method, const std::string& path, const std::string& body) {
  base::http::Request req;
  req.method = method;
  req.url = peer_.Url(path);
  req.body = body;
  auto res = client_.Do(base::Context::Background(), req);
  if (!res || res->status != 200) {
    ADD_FAILURE() << "fake speech " << path << ": " << (res ? res->body : res.error().Message());
    return nullptr;
  }
  auto parsed = nlohmann::json::parse(res->body, nullptr, false);
  if (parsed.is_discarded()) ADD_FAILURE() << "fake speech " << path << ": not JSON: " << res->body;
  return parsed;
}

void FakeSpeech::Script(const nlohmann::json& spec) { Control("POST", "/_script", spec.dump()); }

std::vector<nlohmann::json> FakeSpeech::Requests() {
  nlohmann::json log = Control("GET", "/_requests", "");
  return log.is_array() ? log.get<std::vector<nlohmann::json>>() : std::vector<nlohmann::json>{};
}

void FakeSpeech::Reset() { Control("POST", "/_reset", ""); }

}  // namespace fakes
