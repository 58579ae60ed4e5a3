/*
 * Turns the path into a file URI and asks GIO to launch the handler for it; a failure at either
 * step becomes one user-facing error, with the reason kept for the log.
 */
#include "platform/gio/open_with_default_app.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace keldo::platform {

namespace {

struct GFreeChars {
  void operator()(gchar* p) const { g_free(p); }
};

std::unexpected<base::Error> no_app(std::string reason) {
  return base::fail_user(kNoDefaultAppText, "No default application opened the file: " + std::move(reason));
}

}  // namespace

base::Result<void> open_with_default_app(const std::filesystem::path& path) {
  GError* error = nullptr;
  // GIO builds a URI only from an absolute path, so a relative one ends here.
  std::unique_ptr<gchar, GFreeChars> uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (!uri) {
    std::string reason = error ? error->message : "the path is not absolute";
    if (error) g_error_free(error);
    return no_app(std::move(reason));
  }
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
    std::string reason = error ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return no_app(std::move(reason));
  }
  return {};
}

}  // namespace keldo::platform
