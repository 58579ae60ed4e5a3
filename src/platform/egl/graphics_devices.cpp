/*
 * Classifies the machine's rendering from EGL's device list. graphics_rendering collects one
 * extension string per device and hands them to rendering_of, which decides without touching EGL.
 * Any step of the listing that fails gives unknown.
 */
#include "platform/egl/graphics_devices.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <sstream>

namespace keldo::platform {

Rendering rendering_of(const std::vector<std::string>& device_extensions) {
  for (const auto& extensions : device_extensions) {
    std::istringstream words(extensions);
    bool software = false;
    // Whole words are compared, so a longer extension name that merely contains this one does not
    // match.
    for (std::string word; words >> word;) software = software || word == "EGL_MESA_device_software";
    // One device without the mark settles it: a marked device followed by an unmarked one gives
    // hardware.
    if (!software) return Rendering::hardware;
  }
  return Rendering::software;
}

Rendering graphics_rendering() {
  // Device enumeration is a client extension: asked of no display, so no connection to any server is made.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (client == nullptr || std::string_view(client).find("EGL_EXT_device_enumeration") == std::string_view::npos)
    return Rendering::unknown;
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (query_devices == nullptr || query_string == nullptr) return Rendering::unknown;
  EGLint count = 0;
  // The first call only asks for the count, which sizes the array for the second.
  if (!query_devices(0, nullptr, &count) || count < 0) return Rendering::unknown;
  std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
  if (count > 0 && !query_devices(count, devices.data(), &count)) return Rendering::unknown;
  std::vector<std::string> extensions;
  for (EGLint i = 0; i < count; ++i) {
    const char* text = query_string(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS);
    // A device without a string keeps its place as an empty entry, which rendering_of counts as
    // hardware.
    extensions.emplace_back(text ? text : "");
  }
  return rendering_of(extensions);
}

}  // namespace keldo::platform
