// Starts testing/fakes/fake_speech.py (an OpenAI-style speech service: models, transcriptions and
// speech on 127.0.0.1) for one test and stops it on destruction. Routes answer their defaults
// until scripted; every request is logged with its headers and exact body bytes.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "testing/fakes/loopback_peer.h"

namespace fakes {

class FakeSpeech {
 public:
  FakeSpeech();

  bool Ok() const { return peer_.Ok(); }
  const std::string& StartError() const { return peer_.Error(); }
  // "http://127.0.0.1:PORT/v1".
  std::string BaseUrl() const { return peer_.Url("/v1"); }

  // Replaces a route's answer: {"route": "models" | "transcriptions" | "speech", "status",
  // "content_type", and "body" (text), "body_b64" or "long" (a byte count)}.
  void Script(const nlohmann::json& spec);
  // Every request so far: {"method", "path", "query", "headers": {name: value}, "body_b64"}.
  std::vector<nlohmann::json> Requests();
  void Reset();

 private:
  nlohmann::json Control(const std::string& method, const std::string& path, const std::string& body);

  PeerProcess peer_;
};

}  // namespace fakes
