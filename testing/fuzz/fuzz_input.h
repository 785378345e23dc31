// Splitting a fuzz input: the first bytes steer how the rest is cut into pieces, so that one input
// tests one text under one way of feeding it. Header only; used by the targets beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// `text` cut into pieces whose lengths (1..16, then again from the start) come from `steer`.
inline std::vector<std::string_view> Pieces(std::string_view text, std::string_view steer) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (size_t k = 0; i < text.size(); ++k) {
    size_t len = steer.empty() ? 1 : 1 + static_cast<unsigned char>(steer[k % steer.size()]) % 16;
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// The input's first byte says how many of the following bytes steer the cuts (0..7); the rest is
// the text.
struct Split {
  std::string_view steer;
  std::string_view text;
};
inline Split SplitInput(std::string_view in) {
  if (in.empty()) return {};
  size_t n = std::min<size_t>(static_cast<unsigned char>(in[0]) % 8, in.size() - 1);
  return {in.substr(1, n), in.substr(1 + n)};
}

}  // namespace fuzz
