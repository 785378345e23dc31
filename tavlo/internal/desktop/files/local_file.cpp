/*
 * Answers a request for one file on this machine, after checking where the file really lies.
 * ServeLocalFile opens the path, asks the system where the open descriptor points, and passes that
 * location to LocalFileAllowed with the list LocalFileRoots has just built. The checks after the
 * open and the content served use that same descriptor, so the order open, check, serve has to
 * stay. The functions here keep no state between requests.
 */
#include "tavlo/internal/desktop/files/local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/http_file.h"
#include "base/json.h"
#include "base/text.h"
#include "tavlo/internal/desktop/config/app_config.h"
#include "tavlo/internal/desktop/server/server_manager.h"

namespace tavlo::desktop {

namespace http = base::http;

namespace {

void PlainError(http::ServerResponse& res, int status, std::string_view text) {
  res.status = status;
  res.body = std::string(text) + "\n";
}

// The links of a path resolved; nullopt when that fails.
std::optional<std::string> Resolve(std::string_view path) {
  // realpath needs room for PATH_MAX bytes in a buffer it is given. It also fails where a part of
  // the path does not exist, so each caller decides what a failure means.
  char buf[PATH_MAX];
  if (realpath(std::string(path).c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Project folders of one index file; nothing when it cannot be read or parsed.
void AddProjectRoots(const std::string& file, std::vector<std::string>* roots) {
  auto text = base::ReadFile(file);
  if (!text) return;
  auto json = base::ParseJson(*text);
  // The kind and the key are tested before the list is indexed; a file of another shape adds no
  // roots and raises no error.
  if (!json || !json->is_object() || !json->contains("projects") || !(*json)["projects"].is_array()) return;
  for (const auto& project : (*json)["projects"]) {
    // A malformed entry is passed over alone, and the entries after it still count.
    if (!project.is_object() || !project.contains("path") || !project["path"].is_string()) continue;
    std::string path = project["path"].get<std::string>();
    if (!path.empty()) roots->push_back(std::move(path));
  }
}

}  // namespace

std::string LocalFileContentType(std::string_view name) {
  // Only the last part of the path counts, so a dot in a folder's name gives no type:
  // "/x.js/notes" yields "notes" and then "".
  std::string_view base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = base::ToLowerAscii(base.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "";
}

std::vector<std::string> LocalFileRoots() {
  std::vector<std::string> roots;
  if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') roots.emplace_back(home);
  roots.push_back(GetServerManager().Status().data_dir);
  const std::string dir = AppConfigStore().dir;
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with("index-") && name.ends_with(".json")) names.push_back(name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting keeps the roots in the same order from call to call.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) AddProjectRoots(base::JoinPath(dir, name), &roots);
  return roots;
}

bool LocalFileAllowed(std::string_view path, const std::vector<std::string>& roots) {
  std::string real = Resolve(path).value_or(std::string(path));
  for (const auto& root : roots) {
    if (root.empty()) continue;  // never the working folder in its place
    auto abs = base::AbsPath(root);
    if (!abs || abs->empty()) continue;
    // A root that cannot be resolved, such as a deleted project folder, is compared by its
    // absolute path.
    std::string clean = base::CleanPath(Resolve(*abs).value_or(*abs));
    // The character after the prefix must be a slash. With the root "/home/u" (7 characters),
    // "/home/u/a" passes, but "/home/user/a" has 's' at index 7 and fails. The root "/" already
    // ends in the slash, so it needs its own case.
    if (real == clean || (real.starts_with(clean) && (clean == "/" || real[clean.size()] == '/'))) return true;
  }
  return false;
}

void ServeLocalFile(const http::ServerRequest& req, http::ServerResponse& res) {
  // Set before the first return, so that error answers carry it too.
  res.headers.emplace_back("Content-Security-Policy", "sandbox allow-scripts");
  if (req.method != "GET" && req.method != "HEAD") return PlainError(res, 405, "method not allowed");
  std::string path = req.Query("path");
  if (path.empty()) return PlainError(res, 400, "missing path");
  // The system reads a path only up to a NUL; the type would come from what follows it.
  if (path.find('\0') != std::string::npos) return PlainError(res, 400, "invalid path");
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return PlainError(res, 404, "file not found");
  // What is served is what was opened: its own path is checked, so a link swapped in after the
  // look-up cannot lead outside the roots.
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // Fills st again from the descriptor, since the path may lead elsewhere than at the first stat;
  // the size check and the served content use these values. O_NONBLOCK keeps the open from waiting
  // on a FIFO put there in between.
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return PlainError(res, 404, "file not found");
  auto opened = Resolve("/proc/self/fd/" + std::to_string(fd.get()));
  if (!opened || !LocalFileAllowed(*opened, LocalFileRoots())) return PlainError(res, 403, "path not allowed");
  // A file of exactly 67108864 bytes (64 << 20) still passes.
  if (static_cast<uint64_t>(st.st_size) > kLocalFileMaxBytes) return PlainError(res, 413, "file too large");
  // The requested name decides the type, not a link's target: "a.png" linking to "b.txt" goes out
  // as image/png.
  if (std::string type = LocalFileContentType(path); !type.empty()) res.headers.emplace_back("Content-Type", type);
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  http::ServeContent(req, res, path, http::FileContent(std::move(fd), st));
}

}  // namespace tavlo::desktop
