// libcurl, opened on first use. The program does not link libcurl: loading it (and the thirty-odd
// libraries Debian's build brings along: TLS, Kerberos, LDAP, SSH, IDN ...) costs several
// milliseconds at every start, which commands that never make an HTTP request should not pay.
// scripts/bootstrap builds a private copy with HTTP(S) alone from Debian's source of the same
// version, which loads in about a third of the time; the system's is the fallback.
// For base/http_client.cpp only; nothing else in the program sees how curl is reached.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace base::http::internal {

// The functions of libcurl that the HTTP client calls, with their own types.
struct CurlLib {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_cleanup) share_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_strerror) multi_strerror;
};

// Opens libcurl the first time it is called (the private copy beside the executable,
// vyx-curl/libcurl.so.4, when it loads; else the system's libcurl.so.4), resolves every function
// above and runs curl_global_init; every later call, from any thread, gets the same table or the same error
// (kUnavailable, naming the library and what was wrong). The library stays loaded for the life of
// the process.
Result<const CurlLib*> Curl();

}  // namespace base::http::internal
