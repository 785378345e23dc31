// Starts testing/fakes/fake_provider.py (a scriptable chat-completions provider on 127.0.0.1) for
// one test and stops it on destruction. The control calls report failures to gtest (ADD_FAILURE),
// so tests only check Ok() after construction. One object per test; not for concurrent control
// calls from several threads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "testing/fakes/loopback_peer.h"

namespace fakes {

class FakeProvider {
 public:
  FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  bool Ok() const { return peer_.Ok(); }
  const std::string& StartError() const { return peer_.Error(); }
  int Port() const { return peer_.Port(); }
  // "http://127.0.0.1:PORT/v1": the base URL to configure a model client with.
  std::string BaseUrl() const;
  // "http://127.0.0.1:PORT" + path.
  std::string Url(std::string_view path) const;

  // Appends replies (a JSON list, or one reply object) to the queue; see README.md for the fields.
  void Script(const nlohmann::json& replies);
  // Sets the answer of GET .../models.
  void SetModels(int status, const nlohmann::json& body);
  // Every request received so far: [{"method", "path", "headers", "body", "raw_body"}, ...].
  nlohmann::json Requests();
  // Clears the queue, the request log and the /models answer.
  void Reset();

 private:
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const std::string& body);

  PeerProcess peer_;
};

// Scripted replies: one that calls tools (each {"id", "name", "arguments"}), one that says text.
inline nlohmann::json ToolReply(std::vector<nlohmann::json> calls) {
  return nlohmann::json{{"tool_calls", std::move(calls)}};
}
inline nlohmann::json TextReply(const std::string& text) { return nlohmann::json{{"content", text}}; }

}  // namespace fakes
