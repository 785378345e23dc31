// File answers of the HTTP server: content of known size served as a static file, with the
// conditional requests (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range
// by date), one byte range ("bytes=a-b", "bytes=a-", "bytes=-n"; 206 with Content-Range, 416 when
// none overlaps; a list of several ranges is answered whole, 200), Accept-Ranges, Last-Modified and
// HEAD. The content type is the answer's own "Content-Type" header when it has one, else by the
// name's extension from a small built-in table, else sniffed from the first bytes. A file's bytes
// are streamed from its descriptor (64 KiB per write), never read whole. Call from a handler.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_server.h"
#include "base/unique_fd.h"

namespace base::http {

struct Content {
  uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;  // none: no Last-Modified
  // Appends `length` bytes from `offset` to *out; false when the read fails. Called on the
  // request's thread, also after the handler returned (keep what it uses alive).
  std::function<bool(uint64_t offset, size_t length, std::string* out)> read;
};

// The bytes of an open regular file (the descriptor is kept until the answer ends), its size and
// modification time from `st`.
Content FileContent(UniqueFd fd, const struct stat& st);
// Bytes that live as long as the program (embedded files), without a modification time.
Content StaticContent(std::string_view data);

// Answers req from content as described above; `name` gives the extension for the type.
void ServeContent(const ServerRequest& req, ServerResponse& res, std::string_view name, Content content);

// The content type of a file name's extension (lower-cased) from the built-in table, "" when
// unknown: .css .gif .htm .html .jpeg .jpg .js .json .mjs .pdf .png .svg .txt .wasm .webp .xml
// .ico .woff .woff2 .map.
std::string TypeByExtension(std::string_view name);

// Whether an If-None-Match header's list holds `etag` (a quoted tag; compared weakly, so "W/" on
// either side does not matter) or is "*": the client has that version already.
bool NoneMatchHolds(std::string_view if_none_match, std::string_view etag);

// "Mon, 02 Jan 2006 15:04:05 GMT"; and back (nullopt for other text).
std::string HttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace base::http
