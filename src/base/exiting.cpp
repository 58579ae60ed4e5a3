#include "base/exiting.hpp"

namespace keldo::base {

std::atomic<bool>& exiting_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace keldo::base
