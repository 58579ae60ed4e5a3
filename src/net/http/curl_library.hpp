// libcurl, loaded when the first HTTP client of a process is made.
//
// Most console commands never touch the network; linking libcurl would make every one of them map and relocate
// its TLS, Kerberos, LDAP and SSH chain at start, which costs more than `list` spends on its whole database work.
// The entry points the client calls are looked up once, here, so nothing else names libcurl's symbols.
#pragma once

#include <curl/curl.h>

#include "base/result.hpp"

namespace keldo::net {

// The library's soname on this platform (the Debian package libcurl4 provides it).
inline constexpr const char* kCurlSoname = "libcurl.so.4";

struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
};

// Loads the shared library `soname` and looks up every entry point, without initialising it. The library stays
// loaded for the rest of the process. The error names the library and tells the user which package provides it.
base::Result<CurlLibrary> load_curl_library(const char* soname);

// The process's libcurl, loaded and initialised at the first call (safe from any thread); every later call gives
// the same library, or the same error when it could not be loaded.
base::Result<const CurlLibrary*> curl_library();

// The library once `curl_library()` has succeeded (every HTTP client is made through it).
const CurlLibrary& curl();

}  // namespace keldo::net
