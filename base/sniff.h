// The type of content from its first bytes, by the WHATWG MIME sniffing algorithm: at most the
// first 512 bytes are looked at, known signatures (HTML, XML, PDF, PostScript, byte-order marks,
// images, audio and video, fonts, archives, WebAssembly) are tried in order, and what is left is
// "text/plain; charset=utf-8" when it holds no binary control bytes, else
// "application/octet-stream". Always returns a valid type. Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr size_t kSniffLength = 512;

std::string SniffContentType(std::string_view data);

}  // namespace base
