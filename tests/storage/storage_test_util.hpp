// Helpers shared by the storage tests.
#pragma once

#include "temp_dir.hpp"

namespace keldo::storage::test {

// A private temporary folder removed at the end of the test.
using TempDir = keldo::test::TempDir;

}  // namespace keldo::storage::test
