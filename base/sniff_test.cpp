/*
 * Checks the sniffer with a table of small inputs, one or more for most kinds of signature and for
 * the text rule, and then at the exact edge of its window. Inputs are built as std::string values
 * because many contain zero bytes.
 */
#include "base/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Takes integers so that values above 0x7F and zeros can be listed directly; a string built from a
// plain literal would stop at its first zero.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(SniffTest, KnownSignaturesAndTheTextRule) {
  struct Case {
    std::string name, data, want;
  };
  // The size field says 0x18, or 24, which is the full length: 4 size bytes, "ftypisom", 4 version
  // bytes and "isommp41". The brands at 8 and 16 are "isom", so the match comes from "mp41" at
  // offset 20.
  std::string mp4 = Bytes({0, 0, 0, 0x18}) + "ftypisom" + Bytes({0, 0, 2, 0}) + "isommp41";
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"html doctype", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"html after space, lower case", " \n\t<html>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag needs an end", "<bx", "text/plain; charset=utf-8"},
      {"svg is xml text", "<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"bare svg is text", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", Bytes({0xFE, 0xFF, 0, 'a'}), "text/plain; charset=utf-16be"},
      {"utf-16le bom", Bytes({0xFF, 0xFE, 'a', 0}), "text/plain; charset=utf-16le"},
      {"utf-8 bom", Bytes({0xEF, 0xBB, 0xBF}) + "hi", "text/plain; charset=utf-8"},
      {"png", Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}), "image/png"},
      {"jpeg", Bytes({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
      {"gif", "GIF89a....", "image/gif"},
      {"webp", "RIFF" + Bytes({1, 2, 3, 4}) + "WEBPVP8 ", "image/webp"},
      {"wave", "RIFF" + Bytes({1, 2, 3, 4}) + "WAVEfmt ", "audio/wave"},
      {"bmp", "BM....", "image/bmp"},
      {"icon", Bytes({0, 0, 1, 0, 1, 0}), "image/x-icon"},
      {"mp3", "ID3\x03", "audio/mpeg"},
      {"ogg", std::string("OggS\0", 5), "application/ogg"},
      {"mp4", mp4, "video/mp4"},
      {"webm", Bytes({0x1A, 0x45, 0xDF, 0xA3}), "video/webm"},
      {"woff2", "wOF2....", "font/woff2"},
      {"gzip", Bytes({0x1F, 0x8B, 0x08, 0}), "application/x-gzip"},
      {"zip", Bytes({'P', 'K', 3, 4}), "application/zip"},
      {"wasm", Bytes({0, 'a', 's', 'm', 1, 0, 0, 0}), "application/wasm"},
      {"plain text", "hello, 世界\n", "text/plain; charset=utf-8"},
      {"binary control byte", "abc\x01", "application/octet-stream"},
      {"escape is text", "abc\x1b[0m", "text/plain; charset=utf-8"},
      {"nul is binary", std::string("a\0b", 3), "application/octet-stream"},
  };
  // The case name is printed on failure, as the inputs themselves may be unreadable.
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << c.name;
}

TEST(SniffTest, LooksOnlyAtTheFirst512Bytes) {
  std::string text(kSniffLength, 'a');
  // The control byte sits at index 512, just past the window, and goes unseen.
  EXPECT_EQ(SniffContentType(text + '\x01'), "text/plain; charset=utf-8");
  // With one letter fewer it moves to index 511, the last byte examined, and turns the result
  // binary.
  EXPECT_EQ(SniffContentType(text.substr(1) + '\x01'), "application/octet-stream");
}

}  // namespace
}  // namespace base
