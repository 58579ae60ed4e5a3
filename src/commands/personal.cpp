#include "commands/bodies.hpp"

namespace keldo::commands {

void install_personal_bodies(const AddBody&) {}

}  // namespace keldo::commands
