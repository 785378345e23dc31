// Starts testing/fakes/fake_weixin.py (WeChat's bot service and media CDN on 127.0.0.1) for one
// test and stops it on destruction. Control calls that fail are reported with ADD_FAILURE().
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "testing/fakes/loopback_peer.h"

namespace fakes {

class FakeWeixin {
 public:
  FakeWeixin();
  bool Ok() const { return peer_.Ok(); }
  const std::string& StartError() const { return peer_.Error(); }
  // "http://127.0.0.1:PORT": the bot service's base URL and the CDN's.
  std::string BaseUrl() const { return peer_.Url(""); }
  std::string Url(const std::string& path) const { return peer_.Url(path); }

  // Status sequences for the next codes (one list of replies per code).
  void Login(const nlohmann::json& sequences);
  // One batch of messages for one poll.
  void Messages(const nlohmann::json& msgs);
  void ValidTokens(const nlohmann::json& tokens);
  // Every token so far becomes stale.
  void Stale();
  // The next `count` calls of path (-1: all) get this status and body.
  void Fail(const std::string& path, int status, const nlohmann::json& body, int count);
  // A whole fault rule: {"path", "status", "body", "count", "match", "apply", "delay_ms"}.
  void Fail(const nlohmann::json& rule);
  // What a CDN GET of path (with its query) answers: {"b64", "status", "location", "size"}.
  void Media(const std::string& path, nlohmann::json answer);
  // {"requests": [...], "sends": [...], "notices": [...]}.
  nlohmann::json Log() const;

 private:
  nlohmann::json Call(const std::string& path, const nlohmann::json* body) const;
  PeerProcess peer_;
};

}  // namespace fakes
