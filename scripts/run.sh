#!/usr/bin/env bash
# Builds the three programs and runs the one a user wants: without arguments, on a desktop session ($DISPLAY or
# $WAYLAND_DISPLAY set), kel-do-desktop on the user's library; otherwise kel-do with the given arguments (its
# guide when there are none). kel-do runs in the caller's folder, so relative paths in the arguments mean what
# they mean there.
set -euo pipefail
project="$(cd "$(dirname "$0")/.." && pwd)"

# Only what the programs need: the test tools (npm, Playwright, test packages) come with scripts/test.sh.
bash "$project/scripts/setup.sh" --programs
cmake -S "$project" -B "$project/build" -G Ninja -DKELDO_BUILD_TESTS=OFF -DKELDO_BUILD_BENCH=OFF >/dev/null
cmake --build "$project/build" --parallel "$(nproc)" --target kel-do kel-do-update-helper kel-do-desktop
if [ $# -eq 0 ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec "$project/build/kel-do-desktop"
fi
if [ $# -eq 0 ]; then set -- --help; fi
exec "$project/build/kel-do" "$@"
