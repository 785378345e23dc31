/*
 * Names a content type by running the data through ordered checks, where the first match wins.
 * SniffContentType cuts the input to the sniffing window, then tries HTML tags, the main signature
 * table, the mp4 box check and the late table. Data that matches none of them is scanned for
 * binary control bytes, which decides between plain text and a generic binary type. The helpers
 * are pure functions over string views and the tables are constants, so calls share no mutable
 * state.
 */
#include "base/sniff.h"

#include <array>
#include <cctype>
#include <cstdint>

namespace base {

namespace {

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool IsTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

// A control byte that text never holds.
bool IsBinary(unsigned char c) {
  // The gaps are deliberate: tab, line feed, form feed, carriage return and escape (0x1B) count as
  // text, and so do all bytes from 0x20 up, which lets UTF-8 through.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view SkipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// substr clamps to the data's end, so input shorter than the signature compares unequal rather
// than failing.
bool Exact(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

// data & mask == pattern over the pattern's length.
bool Masked(std::string_view data, std::string_view mask, std::string_view pattern, bool skip_ws) {
  if (skip_ws) data = SkipWhitespace(data);
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A 0xFF mask byte demands equality and a 0x00 one accepts any byte, provided the pattern
    // holds zero there. The mask is indexed without a check, so it must be at least as long as the
    // pattern.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML start: the tag in any case after white space, then a space or ">".
bool Html(std::string_view data, std::string_view tag) {
  data = SkipWhitespace(data);
  // One byte more than the tag is needed, for the terminator read at the end; a bare "<html" is
  // therefore no match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    // Only the data is folded, and only where the tag has a letter, so tags must be written in
    // upper case. Digits and punctuation, as in "<H1" or "<!--", must match exactly.
    if (std::isalpha(static_cast<unsigned char>(tag[i]))) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c != tag[i]) return false;
  }
  return IsTagEnd(static_cast<unsigned char>(data[tag.size()]));
}

// An ISO base media file of the "mp4" brand.
bool Mp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  // The box size is big-endian and counts from the start of the data. The whole box must lie
  // within the sniffed bytes, which also keeps the brand loop in range.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // For a box of 24 bytes this visits offsets 8, 16 and 20: the major brand, then the compatible
  // ones.
  for (uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    // Three characters are compared, so "mp41" and "mp42" both count.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

struct Signature {
  std::string_view mask;  // empty: exact
  std::string_view pattern;
  bool skip_ws;
  const char* type;
};

// The sv suffix keeps the zero bytes inside these literals, which a plain C string would lose.
// skip_ws has an effect only beside a mask, since the exact comparison ignores it.
constexpr std::array kSignatures = {
    Signature{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    Signature{""sv, "%PDF-"sv, false, "application/pdf"},
    Signature{""sv, "%!PS-Adobe-"sv, false, "application/postscript"},
    Signature{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    Signature{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
    Signature{""sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    Signature{""sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    Signature{""sv, "BM"sv, false, "image/bmp"},
    Signature{""sv, "GIF87a"sv, false, "image/gif"},
    Signature{""sv, "GIF89a"sv, false, "image/gif"},
    Signature{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"},
    Signature{""sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    Signature{""sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    Signature{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, false,
              "audio/aiff"},
    Signature{"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    Signature{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    Signature{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    Signature{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, false,
              "video/avi"},
    Signature{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
              "audio/wave"},
};

// Tried after the mp4 check. The font object entry looks at nothing but its last two bytes, so an
// mp4 file could meet it by chance.
constexpr std::array kLateSignatures = {
    Signature{""sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    Signature{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
              false, "application/vnd.ms-fontobject"},
    Signature{""sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
    Signature{""sv, "OTTO"sv, false, "font/otf"},
    Signature{""sv, "ttcf"sv, false, "font/collection"},
    Signature{""sv, "wOFF"sv, false, "font/woff"},
    Signature{""sv, "wOF2"sv, false, "font/woff2"},
    Signature{""sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    Signature{""sv, "PK\x03\x04"sv, false, "application/zip"},
    Signature{""sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    Signature{""sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
    Signature{""sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
};

// "<B" cannot claim "<BODY", because Html wants a space or ">" straight after the tag.
constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
                                  "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,      "<STYLE"sv,  "<TITLE"sv,
                                  "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,      "<!--"sv};

bool Matches(std::string_view data, const Signature& sig) {
  return sig.mask.empty() ? Exact(data, sig.pattern) : Masked(data, sig.mask, sig.pattern, sig.skip_ws);
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  for (auto tag : kHtmlTags) {
    if (Html(data, tag)) return "text/html; charset=utf-8";
  }
  for (const auto& sig : kSignatures) {
    if (Matches(data, sig)) return sig.type;
  }
  if (Mp4(data)) return "video/mp4";
  for (const auto& sig : kLateSignatures) {
    if (Matches(data, sig)) return sig.type;
  }
  // Empty data skips this loop and ends as plain text.
  for (char c : data) {
    if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace base
