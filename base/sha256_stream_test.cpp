/*
 * Compares the streamed and the file digest with the one-shot Sha256Hex over the same 200000
 * bytes, then checks a failed open and the empty input.
 */
#include "base/sha256_stream.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace base {
namespace {

TEST(Sha256Stream, PiecesGiveTheWholeDigest) {
  std::string data(200000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  Sha256Stream h;
  // 4099 is no multiple of SHA-256's 64-byte block, so pieces straddle blocks; the last holds 3248
  // bytes.
  for (size_t i = 0; i < data.size(); i += 4099) h.Update(std::string_view(data).substr(i, 4099));
  EXPECT_EQ(h.HexDigest(), Sha256Hex(data));

  std::string tmpl = ::testing::TempDir() + "sha-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(tmpl, std::ios::binary) << data;
  EXPECT_EQ(*Sha256FileHex(tmpl), Sha256Hex(data));
  EXPECT_EQ(Sha256FileHex(tmpl + ".missing").error().Message().rfind("open ", 0), 0u);
  Sha256Stream empty;
  EXPECT_EQ(empty.HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace base
