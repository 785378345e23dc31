// The web interface's built files, embedded in the program at build time (embed.py generates the
// table from the build output's folder; a placeholder page until the web interface is built), and
// the asset router that serves them. Constant data; any thread.
#pragma once

#include <span>
#include <string_view>

#include "base/http_server.h"

namespace tavlo::webui {

struct File {
  std::string_view path;  // relative to the site root, "/"-separated ("index.html", "assets/app.js")
  std::string_view data;
};

// Every embedded file, sorted by path.
std::span<const File> Files();

// The file at a decoded request path ("/" and any path ending in "/" name that folder's
// "index.html"), or nullptr.
const File* Find(std::string_view request_path);

// Serves the embedded files as static files (type by extension, else sniffed; ranges; HEAD):
// GET and HEAD only (405 "method not allowed"), 404 "404 page not found" for other paths.
base::http::Route AssetRoute(const base::http::ServerRequest& head);

}  // namespace tavlo::webui
