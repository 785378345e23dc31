#include "testing/fakes/fake_weixin.h"

#include <gtest/gtest.h>

#include "base/http_client.h"

namespace fakes {

FakeWeixin::FakeWeixin()
    : peer_({"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_weixin.py", "--port", "0",
             "--exit-on-stdin-eof"},
            PeerProcess::Stream::kStdout, "PORT") {}

nlohmann::json FakeWeixin::Call(const std::string& path, const nlohmann::json* body) const {
  base::http::ClientOptions options;
  options.proxy_from_env = false;
  base::http::Client client(options);
  base::http::Request req;
  req.method = body ? "POST" : "GET";
  req.url = peer_.Url(path);
  if (body) req.body = body->dump();
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp || resp->status != 200) {
    ADD_FAILURE() << "fake weixin " << path << ": " << (resp ? std::to_string(resp->status) : resp.error().Message());
    return nullptr;
  }
  return nlohmann::json::parse(resp->body, nullptr, false);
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
  nlohmann::json b = nlohmann::json::object();
  Call("/_stale", &b);
}
void FakeWeixin::Fail(const std::string& path, int status, const nlohmann::json& body, int count) {
  nlohmann::json b = {{"path", path}, {"status", status}, {"body", body}, {"count", count}};
  Call("/_fail", &b);
}
void FakeWeixin::Media(const std::string& path, nlohmann::json answer) {
  answer["path"] = path;
  Call("/_cdn", &answer);
}
nlohmann::json FakeWeixin::Log() const { return Call("/_log", nullptr); }

}  // namespace fakes
