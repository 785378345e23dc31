// Starts testing/fakes/fake_harness.py (a scripted fake of `vyxh server`'s HTTP interface on
// 127.0.0.1) for one test and stops it on destruction. Every /v1 route wants the bearer Token();
// turns play the scripts queued with Script() (see the fake's docstring or README.md for the script
// fields: steps, pauses, holds, hangs, cuts, stubborn turns, failures, scripted statuses). Control
// calls that fail are reported with ADD_FAILURE().
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "testing/fakes/loopback_peer.h"

namespace fakes {

class FakeHarness {
 public:
  FakeHarness();
  bool Ok() const { return peer_.Ok(); }
  const std::string& StartError() const { return peer_.Error(); }
  // "http://127.0.0.1:PORT" (the routes live under "/v1").
  std::string BaseUrl() const { return peer_.Url(""); }
  const std::string& Token() const { return token_; }

  // Appends one turn script (an object) or several (a list) to the queue.
  void Script(const nlohmann::json& scripts);
  // Stores a conversation ({"history", "responses", "paused", ...}); answers {"id", "last_response_id"}.
  nlohmann::json Conversation(const nlohmann::json& spec);
  // Another window ran a turn in conversation `id`: answers the new chain tail.
  std::string Advance(const std::string& id);
  // The next matching /v1 requests get a scripted answer or a delay: {"method", "path", "status",
  // "body", "delay_ms", "count"}.
  void Route(const nlohmann::json& spec);
  // Lets turns held at `name` go on; WaitHold answers whether a turn reached it within the limit.
  void Release(const std::string& name);
  bool WaitHold(const std::string& name, int timeout_ms = 10000);
  // Every /v1 request: {"method", "path", "query", "headers", "body", "raw_body"}.
  nlohmann::json Requests() const;
  // The conversations: {id: {"history", "responses", "tail", "running", "paused", "archived"}}.
  nlohmann::json State() const;
  void Reset();

 private:
  nlohmann::json Call(const std::string& path, const nlohmann::json* body) const;
  std::string token_ = "fake-harness-token";
  PeerProcess peer_;
};

}  // namespace fakes
