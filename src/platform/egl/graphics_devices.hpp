// Whether the machine draws its graphics in software: Mesa's software rasterizers (llvmpipe, softpipe) are what
// a session without a usable GPU driver gets (a virtual machine, a remote or nested X server, an unsupported
// card). GPU rasterization on them runs the GPU's work on the CPU's cores, at many times the cost of drawing
// with the CPU directly, so the page is better drawn without the GPU path there.
//
// The answer comes from EGL's device list, which Mesa and the vendors' drivers fill: each device names its
// extensions, and Mesa marks its software device with EGL_MESA_device_software. Kept in its own target so that
// only the desktop program links libEGL.
#pragma once

#include <string>
#include <vector>

namespace keldo::platform {

enum class Rendering {
  hardware,  // some device draws on a GPU
  software,  // every device the system offers is a software one, or there is none
  unknown,   // the system cannot list its devices (no EGL device enumeration): nothing is assumed
};

// Reads EGL's devices; cheap (about a millisecond, no context or surface is made). Any thread.
Rendering graphics_rendering();

// The decision over each device's extension string, as EGL names them.
Rendering rendering_of(const std::vector<std::string>& device_extensions);

}  // namespace keldo::platform
