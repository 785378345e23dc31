#include "base/curl_lib.h"

#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/dynlib.h"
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

// Every function is resolved before any request: a libcurl too old for one of them is never used.
Result<CurlLib> Functions() {
  auto lib = OpenLibrary(kLibrary);
  if (!lib) {
    return Err(Error(fmt::format("the HTTP client {} (install libcurl4)", lib.error().Message()),
                     ErrorKind::kUnavailable));
  }
  CurlLib api;
  LibrarySymbols symbols(*lib, kLibrary);
#define VYX_CURL_RESOLVE(name) symbols.Resolve("curl_" #name, api.name);
  VYX_CURL_FUNCTIONS(VYX_CURL_RESOLVE)
#undef VYX_CURL_RESOLVE
  if (Status all = symbols.Done(); !all) {
    return Err(Error(fmt::format("the HTTP client needs a newer libcurl: {}", all.error().Message()),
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
