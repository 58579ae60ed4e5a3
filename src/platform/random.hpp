// Bytes from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <span>

#include "base/result.hpp"

namespace keldo::platform {

// Fills the whole buffer from getrandom(2), waiting for the pool to be ready; interrupted calls are resumed.
base::Result<void> fill_random(std::span<unsigned char> buffer);

}  // namespace keldo::platform
