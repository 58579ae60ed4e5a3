/*
 * Opens libcurl at run time, fills a table of function pointers from it and runs its global
 * initialisation once per process. The outcome, success or failure, is kept in one static that the
 * accessors share. `curl_library()` reports a failure to its caller, while `curl()` dereferences
 * the outcome unchecked, so the first must have succeeded before the second is used.
 */
#include "net/http/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

namespace keldo::net {
namespace {

// Leaves the symbol's name in `missing` when the lookup fails, so that the caller can report it.
template <class Fn>
bool resolve(void* library, const char* name, Fn& slot, std::string& missing) {
  // dlsym's void* to a function pointer: POSIX guarantees the conversion for symbols of loaded objects.
  slot = reinterpret_cast<Fn>(::dlsym(library, name));
  if (slot == nullptr) missing = name;
  return slot != nullptr;
}

base::Result<CurlLibrary> load_and_initialise() {
  auto library = load_curl_library(kCurlSoname);
  if (!library) return library;
  if (library->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return base::fail_user("Impossibile preparare la rete: la libreria libcurl non si è avviata.",
                           "HTTP client setup failed: curl_global_init failed");
  return library;
}

const base::Result<CurlLibrary>& process_library() {
  // Initialisation of a function-local static runs once even when threads race. A failure is kept
  // too, so a later call does not try again.
  static const base::Result<CurlLibrary> library = load_and_initialise();
  return library;
}

}  // namespace

base::Result<CurlLibrary> load_curl_library(const char* soname) {
  // RTLD_NOW binds symbols at load, so an unresolved one fails here and not in the middle of a
  // transfer. RTLD_LOCAL keeps the library's symbols out of lookups by others.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may return null, so the pointer is checked before it is formatted.
    const char* why = ::dlerror();
    return base::fail_user(
        fmt::format("Impossibile usare la rete: manca la libreria {} (installa il pacchetto libcurl4).", soname),
        fmt::format("HTTP client setup failed: {} could not be loaded: {}", soname,
                                             why != nullptr ? why : "unknown reason"));
  }
  CurlLibrary l;
  std::string missing;
  // The chain stops at the first failed lookup, so `missing` names that entry point.
  const bool complete =
      resolve(library, "curl_global_init", l.global_init, missing) &&
      resolve(library, "curl_easy_init", l.easy_init, missing) &&
      resolve(library, "curl_easy_cleanup", l.easy_cleanup, missing) &&
      resolve(library, "curl_easy_reset", l.easy_reset, missing) &&
      resolve(library, "curl_easy_setopt", l.easy_setopt, missing) &&
      resolve(library, "curl_easy_perform", l.easy_perform, missing) &&
      resolve(library, "curl_easy_pause", l.easy_pause, missing) &&
      resolve(library, "curl_easy_strerror", l.easy_strerror, missing) &&
      resolve(library, "curl_slist_append", l.slist_append, missing) &&
      resolve(library, "curl_slist_free_all", l.slist_free_all, missing) &&
      resolve(library, "curl_multi_init", l.multi_init, missing) &&
      resolve(library, "curl_multi_cleanup", l.multi_cleanup, missing) &&
      resolve(library, "curl_multi_add_handle", l.multi_add_handle, missing) &&
      resolve(library, "curl_multi_remove_handle", l.multi_remove_handle, missing) &&
      resolve(library, "curl_multi_perform", l.multi_perform, missing) &&
      resolve(library, "curl_multi_poll", l.multi_poll, missing) &&
      resolve(library, "curl_multi_info_read", l.multi_info_read, missing) &&
      resolve(library, "curl_multi_strerror", l.multi_strerror, missing);
  if (!complete) {
    // A library too old for what the client asks of it: nothing it offers is used.
    ::dlclose(library);
    return base::fail_user(
        fmt::format("Impossibile usare la rete: la libreria {} è troppo vecchia (aggiorna il pacchetto libcurl4).",
                    soname),
        fmt::format("HTTP client setup failed: {} has no {}", soname, missing));
  }
  return l;
}

base::Result<const CurlLibrary*> curl_library() {
  const auto& library = process_library();
  if (!library) return std::unexpected(library.error());
  // Points into the process-wide static, so callers may keep the pointer and must not free it.
  return &*library;
}

const CurlLibrary& curl() { return *process_library(); }

}  // namespace keldo::net
