// Starts testing/fakes/fake_provider.py (a scriptable chat-completions provider on 127.0.0.1) for
// one test and stops it on destruction. The control calls report failures to gtest (ADD_FAILURE),
// so tests only check Ok() after construction. One object per test; not for concurrent control
// calls from several threads.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/process.h"

namespace fakes {

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  bool Ok() const { return port_ > 0; }
  const std::string& StartError() const { return start_error_; }
  int Port() const { return port_; }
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

  std::unique_ptr<base::Process> process_;
  int port_ = 0;
  std::string start_error_;
  base::http::Client client_;
};

}  // namespace fakes
