// Starts testing/fakes/fake_download.py (a download server's index pages and files on 127.0.0.1)
// over a temporary folder of its own for one test, and stops it and removes the folder on
// destruction. The fake reads the folder on every request, so files may be added at any time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/fakes/loopback_peer.h"

namespace fakes {

class FakeDownload {
 public:
  // flags: the fake's own options ("--no-length", "--short", "--status", "PATH=CODE").
  explicit FakeDownload(std::vector<std::string> flags = {});
  ~FakeDownload();
  FakeDownload(const FakeDownload&) = delete;
  FakeDownload& operator=(const FakeDownload&) = delete;

  bool Ok() const { return peer_ && peer_->Ok(); }
  const std::string& StartError() const { return peer_ ? peer_->Error() : start_error_; }
  // The served folder: "/x" in a URL is Root() + "/x".
  const std::string& Root() const { return root_; }
  // Writes Root()/rel, making its folders.
  void Add(const std::string& rel, const std::string& data) const;
  // "http://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path) const { return peer_->Url(path); }

 private:
  std::string root_;
  std::string start_error_;  // before the peer could be started
  std::unique_ptr<PeerProcess> peer_;
};

}  // namespace fakes
