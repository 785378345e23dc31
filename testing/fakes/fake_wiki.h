// Starts testing/fakes/fake_wiki.py (the vyx-wiki service's record tools on 127.0.0.1) for one test
// and stops it on destruction. Control calls that fail are reported with ADD_FAILURE().
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/fakes/loopback_peer.h"

namespace fakes {

class FakeWiki {
 public:
  FakeWiki();
  bool Ok() const { return peer_.Ok(); }
  const std::string& StartError() const { return peer_.Error(); }
  // The tool endpoint: "http://127.0.0.1:PORT/mcp".
  std::string Url() const { return peer_.Url("/mcp"); }

  // Replaces the datasets: {"tasks": [...], "task-messages": [...], "nodes": [...]}.
  void SetState(const nlohmann::json& state);
  nlohmann::json State() const;
  // The next `count` calls (-1: all) are answered with this status and body; with a tool name,
  // only the calls of that tool count.
  void Fail(int status, const std::string& body, int count, const std::string& tool = "");
  // Listings show `version` for the record `id`.
  void Stale(long id, long version);
  // The next call's answer is exactly `size` bytes, sent as `send` says: "whole" with its
  // Content-Length, "chunked" without one, "head" only its status and Content-Length, the body held
  // until the client closes the connection.
  void Pad(size_t size, const std::string& send = "whole");
  // The next `count` calls of `tool` whose arguments hold every member of `args` are applied and
  // their answers lost: how "502" answers 502, "reset" resets the connection, "late" holds the
  // answer until the client has given up.
  void Lose(const std::string& tool, const nlohmann::json& args, const std::string& how, int count = 1);
  // Every call: {"path", "authorization", "content_type", "body", "raw_body"}.
  nlohmann::json Requests() const;

 private:
  nlohmann::json Call(const std::string& path, const nlohmann::json* body) const;
  PeerProcess peer_;
};

}  // namespace fakes
