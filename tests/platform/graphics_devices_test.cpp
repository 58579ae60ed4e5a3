#include "platform/egl/graphics_devices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldo::platform {
namespace {

// Devices as drivers name them: Mesa lists its software device after any GPU it drives, and the vendors' drivers
// list theirs without it.
TEST(GraphicsDevices, OnlySoftwareDevicesMeanTheMachineDrawsInSoftware) {
  const std::string mesa_software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
  const std::string mesa_gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  const std::string vendor_gpu = "EGL_NV_device_cuda EGL_EXT_device_drm EGL_EXT_device_query_name";
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    Rendering expected;
  };
  const Case cases[] = {
      {"Mesa's software device alone (no GPU, or none it drives)", {mesa_software}, Rendering::software},
      {"no device at all", {}, Rendering::software},
      {"a GPU Mesa drives, then its software device", {mesa_gpu, mesa_software}, Rendering::hardware},
      {"a vendor's GPU", {vendor_gpu}, Rendering::hardware},
      {"a device naming no extension is no software device", {""}, Rendering::hardware},
      {"a name that only starts like the software mark", {"EGL_MESA_device_softwareX"}, Rendering::hardware},
  };
  for (const auto& c : cases) EXPECT_EQ(rendering_of(c.devices), c.expected) << c.name;
}

}  // namespace
}  // namespace keldo::platform
