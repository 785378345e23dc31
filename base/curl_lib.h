// How the HTTP client reaches libcurl. Where scripts/bootstrap could build the private libcurl
// (HTTP and HTTPS alone, from Debian's source of the installed version), it is linked into the
// program with static OpenSSL, nghttp2 and zlib: no start pays for loading and binding the thirty
// libraries Debian's libcurl brings (TLS, Kerberos, LDAP, SSH, IDN ...), only curl_global_init runs
// on first use. Without it the system's libcurl.so.4 is opened on first use, so commands that never
// make a request never load it.
// For base/http_client.cpp only; nothing else in the program sees how curl is reached.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace base::http::internal {

// Every function of libcurl that the HTTP client calls.
#define VYX_CURL_FUNCTIONS(X)                                                                          \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror)          \
  X(slist_append) X(slist_free_all) X(share_init) X(share_setopt) X(share_cleanup) X(multi_init)       \
  X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_info_read)      \
  X(multi_poll) X(multi_wakeup) X(multi_strerror)

// The functions above with their own types: `global_init` is curl_global_init, and so on.
struct CurlLib {
#define VYX_CURL_FIELD(name) decltype(&curl_##name) name;
  VYX_CURL_FUNCTIONS(VYX_CURL_FIELD)
#undef VYX_CURL_FIELD
};

// The table, made the first time it is called: the linked-in functions, or those of the system's
// libcurl.so.4 once every one of them resolved; then curl_global_init runs. Every later call, from
// any thread, gets the same table or the same error (kUnavailable, naming the library and what was
// wrong). An opened library stays loaded for the life of the process.
Result<const CurlLib*> Curl();

}  // namespace base::http::internal
