#include "base/curl_lib.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/http_client.h"

namespace base::http {
namespace internal {
namespace {

// The soname of the libcurl ABI that curl/curl.h describes.
constexpr char kLibrary[] = "libcurl.so.4";
// The private libcurl (HTTP and HTTPS only, built by scripts/private-curl from Debian's source of
// the installed version) is looked for here, beside the executable.
constexpr char kPrivateDir[] = "vyx-curl";

// RTLD_LAZY: a library's dependencies bind only what a request calls; every function called here
// is still checked below before any request. RTLD_LOCAL: curl's names stay out of the program's.
constexpr int kOpenFlags = RTLD_LAZY | RTLD_LOCAL;

std::string LastDlError() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "not found";
}

// The private copy's path: from the kernel's link to the running executable, never from the
// environment or the working folder, so neither can choose the code this loads. Empty when the
// executable's path cannot be read.
std::string PrivatePath() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return fmt::format("{}/{}/{}", path.substr(0, slash), kPrivateDir, kLibrary);
}

// The private libcurl when there is one that loads (its dependencies are only those of HTTP(S):
// a millisecond to load instead of Debian's three to four), else the system's. Only a failure of
// both is an error; it names both reasons.
Result<void*> Open() {
  std::string private_error;
  if (std::string path = PrivatePath(); !path.empty() && ::access(path.c_str(), F_OK) == 0) {
    if (void* lib = ::dlopen(path.c_str(), kOpenFlags)) return lib;
    private_error = fmt::format("; the private copy failed too: {}", LastDlError());
  }
  if (void* lib = ::dlopen(kLibrary, kOpenFlags)) return lib;
  std::string why = LastDlError();
  return Err(Error(fmt::format("the HTTP client cannot load {} (install libcurl4): {}{}", kLibrary, why,
                               private_error),
                   ErrorKind::kUnavailable));
}

// Sets *out to the library's function `name`; remembers the first name that is missing.
template <typename F>
void Resolve(void* lib, const char* name, F* out, std::string* missing) {
  *out = reinterpret_cast<F>(::dlsym(lib, name));
  if (*out == nullptr && missing->empty()) *missing = name;
}

Result<const CurlLib*> Load() {
  auto opened = Open();
  if (!opened) return Err(opened.error());
  void* lib = *opened;
  static CurlLib api;
  std::string missing;
  Resolve(lib, "curl_global_init", &api.global_init, &missing);
  Resolve(lib, "curl_easy_init", &api.easy_init, &missing);
  Resolve(lib, "curl_easy_cleanup", &api.easy_cleanup, &missing);
  Resolve(lib, "curl_easy_setopt", &api.easy_setopt, &missing);
  Resolve(lib, "curl_easy_getinfo", &api.easy_getinfo, &missing);
  Resolve(lib, "curl_easy_strerror", &api.easy_strerror, &missing);
  Resolve(lib, "curl_slist_append", &api.slist_append, &missing);
  Resolve(lib, "curl_slist_free_all", &api.slist_free_all, &missing);
  Resolve(lib, "curl_share_init", &api.share_init, &missing);
  Resolve(lib, "curl_share_setopt", &api.share_setopt, &missing);
  Resolve(lib, "curl_share_cleanup", &api.share_cleanup, &missing);
  Resolve(lib, "curl_multi_init", &api.multi_init, &missing);
  Resolve(lib, "curl_multi_cleanup", &api.multi_cleanup, &missing);
  Resolve(lib, "curl_multi_add_handle", &api.multi_add_handle, &missing);
  Resolve(lib, "curl_multi_remove_handle", &api.multi_remove_handle, &missing);
  Resolve(lib, "curl_multi_perform", &api.multi_perform, &missing);
  Resolve(lib, "curl_multi_info_read", &api.multi_info_read, &missing);
  Resolve(lib, "curl_multi_poll", &api.multi_poll, &missing);
  Resolve(lib, "curl_multi_wakeup", &api.multi_wakeup, &missing);
  Resolve(lib, "curl_multi_strerror", &api.multi_strerror, &missing);
  if (!missing.empty()) {
    return Err(Error(fmt::format("the HTTP client cannot use {}: it has no {} (a newer libcurl is needed)",
                                 kLibrary, missing),
                     ErrorKind::kUnavailable));
  }
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Err(Error(fmt::format("the HTTP client cannot start {}: {}", kLibrary, api.easy_strerror(rc)),
                     ErrorKind::kUnavailable));
  }
  return &api;
}

}  // namespace

Result<const CurlLib*> Curl() {
  static const Result<const CurlLib*> loaded = Load();
  return loaded;
}

}  // namespace internal

void WarmUp() {
  std::thread([] {
    (void)internal::Curl();
    // OpenSSL builds its tables of algorithms at the first fetch of one (a TLS handshake's digests,
    // a saved session's checksum): a fraction of a millisecond that is better spent here.
    (void)Sha256("");
  }).detach();
}

}  // namespace base::http
