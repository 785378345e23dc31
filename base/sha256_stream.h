// SHA-256 over data that arrives in pieces (a download, a large file), in bounded memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view data);
  // The digest as 64 lower-case hexadecimal characters; the stream is finished afterwards.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The SHA-256 of a file's contents as lower-case hexadecimal, read in 64 KiB pieces.
Result<std::string> Sha256FileHex(const std::string& path);

}  // namespace base
