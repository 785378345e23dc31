#include "base/curl_lib.h"

#include <dlfcn.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/http_client.h"

namespace base::http {
namespace internal {
namespace {

// The soname of the libcurl ABI that curl/curl.h describes.
constexpr char kLibrary[] = "libcurl.so.4";

// Sets *out to the library's function `name`; remembers the first name that is missing.
template <typename F>
void Resolve(void* lib, const char* name, F* out, std::string* missing) {
  *out = reinterpret_cast<F>(::dlsym(lib, name));
  if (*out == nullptr && missing->empty()) *missing = name;
}

Result<const CurlLib*> Load() {
  // RTLD_LAZY: curl's thirty-odd dependencies (Kerberos, LDAP, GnuTLS for RTMP...) bind only what
  // a request calls, about a millisecond less of each first request than binding all; every
  // function called here is still checked below before any request. RTLD_LOCAL: curl's names stay
  // out of the program's.
  void* lib = ::dlopen(kLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Err(Error(fmt::format("the HTTP client cannot load {} (install libcurl4): {}", kLibrary,
                                 why != nullptr ? why : "not found"),
                     ErrorKind::kUnavailable));
  }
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
  std::thread([] { (void)internal::Curl(); }).detach();
}

}  // namespace base::http
