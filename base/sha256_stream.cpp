/*
 * Hashes data piece by piece through OpenSSL's EVP interface. The constructor starts a SHA-256
 * context, Update feeds it and HexDigest finalises it, so one object yields one digest.
 * Sha256FileHex drives the same steps from a read loop that reuses one buffer.
 */
#include "base/sha256_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/crypto.h"

namespace base {

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Sha256Stream::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &n);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

Result<std::string> Sha256FileHex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errf("open {}: {}", path, ::strerror(errno));
  Sha256Stream h;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is kept first.
      int e = errno;
      ::close(fd);
      return Errf("read {}: {}", path, ::strerror(e));
    }
    if (n == 0) break;
    // A read may return less than asked; only the first n bytes belong to this round.
    h.Update(std::string_view(buf.data(), size_t(n)));
  }
  ::close(fd);
  return h.HexDigest();
}

}  // namespace base
