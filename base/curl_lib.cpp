#include "base/curl_lib.h"

#include <dlfcn.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/http_client.h"

namespace base::http {
namespace internal {
namespace {

#ifdef VYX_CURL_LINKED

Result<CurlLib> Functions() {
#define VYX_CURL_LINKED_FIELD(name) &curl_##name,
  return CurlLib{VYX_CURL_FUNCTIONS(VYX_CURL_LINKED_FIELD)};
#undef VYX_CURL_LINKED_FIELD
}

#else

// The soname of the libcurl ABI that curl/curl.h describes.
constexpr char kLibrary[] = "libcurl.so.4";

// RTLD_LAZY: a library's dependencies bind only what a request calls; every function called here
// is still checked below before any request. RTLD_LOCAL: curl's names stay out of the program's.
constexpr int kOpenFlags = RTLD_LAZY | RTLD_LOCAL;

std::string LastDlError() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "not found";
}

// Sets *out to the library's function `name`; remembers the first name that is missing.
template <typename F>
void Resolve(void* lib, const char* name, F* out, std::string* missing) {
  *out = reinterpret_cast<F>(::dlsym(lib, name));
  if (*out == nullptr && missing->empty()) *missing = name;
}

Result<CurlLib> Functions() {
  void* lib = ::dlopen(kLibrary, kOpenFlags);
  if (lib == nullptr) {
    return Err(Error(fmt::format("the HTTP client cannot load {} (install libcurl4): {}", kLibrary, LastDlError()),
                     ErrorKind::kUnavailable));
  }
  CurlLib api;
  std::string missing;
#define VYX_CURL_RESOLVE(name) Resolve(lib, "curl_" #name, &api.name, &missing);
  VYX_CURL_FUNCTIONS(VYX_CURL_RESOLVE)
#undef VYX_CURL_RESOLVE
  if (!missing.empty()) {
    return Err(Error(fmt::format("the HTTP client cannot use {}: it has no {} (a newer libcurl is needed)",
                                 kLibrary, missing),
                     ErrorKind::kUnavailable));
  }
  return api;
}

#endif

Result<const CurlLib*> Load() {
  static Result<CurlLib> api = Functions();
  if (!api) return Err(api.error());
  if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Err(Error(fmt::format("the HTTP client cannot start libcurl: {}", api->easy_strerror(rc)),
                     ErrorKind::kUnavailable));
  }
  return &*api;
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
