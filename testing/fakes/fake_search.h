// Starts testing/fakes/fake_search.py (the web search service's three endpoints on 127.0.0.1) for
// one test and stops it on destruction. What each query gets comes from a routes file in a
// temporary folder of its own (see README.md); the fake re-reads it on every request, so a test may
// change the routes between calls. One object per test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fakes/loopback_peer.h"

namespace fakes {

class FakeSearch {
 public:
  FakeSearch();
  ~FakeSearch();
  FakeSearch(const FakeSearch&) = delete;
  FakeSearch& operator=(const FakeSearch&) = delete;

  bool Ok() const { return peer_ && peer_->Ok(); }
  const std::string& StartError() const { return peer_ ? peer_->Error() : start_error_; }
  // "http://127.0.0.1:PORT": the base of the instant-answer endpoint, "/lite/" and "/html/".
  std::string BaseUrl() const;
  // The folder of the routes file; relative file names in routes and "/static/NAME" resolve here.
  const std::string& Dir() const { return dir_; }

  // The path of a recorded-shaped page or answer in testing/fakes/search/.
  static std::string Fixture(const std::string& name);
  // Replaces the routes: {"query": {"answer": FILE, "lite": FILE, "html": FILE | {"redirect": PATH}}}.
  void Routes(const nlohmann::json& routes);
  // Writes a file into Dir().
  void WriteFile(const std::string& name, const std::string& content);
  // Every request so far: [{"method", "path", "query", "user_agent", "content_type", "body"}, ...].
  std::vector<nlohmann::json> Requests() const;

 private:
  std::string dir_;
  std::string start_error_;  // before the peer could be started
  std::unique_ptr<PeerProcess> peer_;
};

}  // namespace fakes
