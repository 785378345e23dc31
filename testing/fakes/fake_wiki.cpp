#include "testing/fakes/fake_wiki.h"

#include <gtest/gtest.h>

#include "base/http_client.h"

namespace fakes {

FakeWiki::FakeWiki()
    : peer_({"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_wiki.py", "--port", "0", "--exit-on-stdin-eof"},
            PeerProcess::Stream::kStdout, "PORT") {}

nlohmann::json FakeWiki::Call(const std::string& path, const nlohmann::json* body) const {
  base::http::ClientOptions options;
  options.proxy_from_env = false;
  base::http::Client client(options);
  base::http::Request req;
  req.method = body ? "POST" : "GET";
  req.url = peer_.Url(path);
  if (body) req.body = body->dump();
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp || resp->status != 200) {
    ADD_FAILURE() << "fake wiki " << path << ": " << (resp ? std::to_string(resp->status) : resp.error().Message());
    return nullptr;
  }
  return nlohmann::json::parse(resp->body, nullptr, false);
}

void FakeWiki::SetState(const nlohmann::json& state) { Call("/_state", &state); }
nlohmann::json FakeWiki::State() const { return Call("/_state", nullptr); }
void FakeWiki::Fail(int status, const std::string& body, int count) {
  nlohmann::json b = {{"status", status}, {"body", body}, {"count", count}};
  Call("/_fail", &b);
}
void FakeWiki::Stale(long id, long version) {
  nlohmann::json b = {{std::to_string(id), version}};
  Call("/_stale", &b);
}
void FakeWiki::Pad(size_t size) {
  nlohmann::json b = {{"size", size}};
  Call("/_pad", &b);
}
nlohmann::json FakeWiki::Requests() const { return Call("/_requests", nullptr); }

}  // namespace fakes
