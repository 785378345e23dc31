/*
 * Maps request paths to embedded files and answers with them. The handler from AssetRoute checks
 * the method, looks the path up with Find and leaves the reply to ServeContent. Find's binary
 * search needs Files to be sorted by path.
 */
#include "tavlo/internal/webui/webui.h"

#include <algorithm>
#include <string>

#include "base/http_file.h"

namespace tavlo::webui {

namespace http = base::http;

const File* Find(std::string_view request_path) {
  if (!request_path.starts_with("/")) return nullptr;
  std::string path(request_path.substr(1));
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html"; "/docs" is looked up as a
  // file of that name.
  if (path.empty() || path.ends_with("/")) path += "index.html";
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, const std::string& p) { return f.path < p; });
  // lower_bound may stop at the next larger path or at the end, so equality is still tested.
  return it != files.end() && it->path == path ? &*it : nullptr;
}

http::Route AssetRoute(const http::ServerRequest& head) {
  (void)head;
  return http::Route{[](const http::ServerRequest& req, http::ServerResponse& res) {
                       // The method comes first: a POST to an unknown path gets 405, not 404.
                       if (req.method != "GET" && req.method != "HEAD") {
                         res.status = 405;
                         res.headers.emplace_back("Allow", "GET, HEAD");
                         res.body = "method not allowed\n";
                         return;
                       }
                       const File* file = Find(req.path);
                       if (file == nullptr) {
                         res.status = 404;
                         res.body = "404 page not found\n";
                         return;
                       }
                       http::ServeContent(req, res, file->path, http::StaticContent(file->data));
                     },
                     0, {}};
}

}  // namespace tavlo::webui
