#!/usr/bin/env bash
# Builds the three programs and runs kel-do with the given arguments (its guide when there are none).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DKELDO_BUILD_TESTS=OFF -DKELDO_BUILD_BENCH=OFF >/dev/null
cmake --build build --parallel "$(nproc)" --target kel-do kel-do-update-helper kel-do-desktop
if [ $# -eq 0 ]; then set -- --help; fi
exec build/kel-do "$@"
