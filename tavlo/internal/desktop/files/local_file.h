// The local-file route: GET or HEAD "/tavlo-api/local-file?path=ABSOLUTE" serves a file of the
// user's machine to the page, when it lies under one of the roots (home, the managed server's data
// folder, every project folder of every session index file, read afresh per request). Every answer
// carries "Content-Security-Policy: sandbox allow-scripts", so a previewed HTML or SVG file runs in
// an opaque origin, apart from the page. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.h"

namespace tavlo::desktop {

inline constexpr uint64_t kLocalFileMaxBytes = uint64_t(64) << 20;

// 405 "method not allowed", 400 "missing path", 404 "file not found" (missing, a folder or
// anything but a regular file), 403 "path not allowed", 413 "file too large"; else the file as a
// static file (ranges, conditional requests, HEAD) with "X-Content-Type-Options: nosniff" and the
// type of its extension from the route's table, else by sniffing.
void ServeLocalFile(const base::http::ServerRequest& req, base::http::ServerResponse& res);

// The roots in order: home (when known), the supervisor's data folder, then the non-empty "path"
// of every project of every "index-*.json" of the desktop configuration folder.
std::vector<std::string> LocalFileRoots();

// Whether a path (its links resolved) equals a root or lies below one (roots made absolute, their
// links resolved and cleaned).
bool LocalFileAllowed(std::string_view path, const std::vector<std::string>& roots);

// The route's content type of a file name's extension (lower case), "" when the table has none.
std::string LocalFileContentType(std::string_view name);

}  // namespace tavlo::desktop
