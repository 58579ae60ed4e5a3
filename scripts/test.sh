#!/usr/bin/env bash
# Builds and runs every test: the GoogleTest suites through CTest, then the same suites again built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then short fuzzing runs. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
status=0
# A test that hangs fails after this many seconds instead of blocking the run (tests may set their own limit).
test_timeout=300
release_result=passed
sanitizer_result=passed

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  # Options are given in full: the run script shares the release folder with tests switched off.
  cmake -S . -B "$dir" -G Ninja -DKELDO_WERROR=ON -DKELDO_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" --parallel "$jobs"
}

# Line tables only: enough for every backtrace and sanitizer report, at a fraction of the disk that full debug
# information takes over two builds.
line_tables=-g1
df -h . | awk 'NR == 2 { print "== disk: " $4 " free for the builds" }'

echo "== build and test (release with line tables)"
build build -DKELDO_SANITIZE=OFF -DKELDO_BUILD_BENCH=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $line_tables -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $line_tables -DNDEBUG"
# The conformance suites leave their case counts here; none left over from an earlier run may show.
rm -rf build/conformance
ctest --test-dir build --no-tests=error --output-on-failure --parallel "$jobs" --timeout "$test_timeout" ||
  { status=1; release_result=failed; }

echo "== browser tests of the desktop page (release build)"
ui_result=passed
rm -rf build/test-artifacts/ui && mkdir -p build/test-artifacts
# Each test file has its own page host and browser, so files run side by side.
(cd tests/ui && KELDO_BUILD_DIR="$OLDPWD/build" timeout 900 node --test --test-concurrency=4 \
  --test-reporter=tap --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$OLDPWD/build/test-artifacts/ui.tap" ./*.test.mjs) ||
  { status=1; ui_result=failed; }
ui_counts=$(grep -E '^# (pass|fail) ' build/test-artifacts/ui.tap 2>/dev/null | tr -d '#' | xargs || true)

echo "== build and test (address and undefined-behaviour sanitizers)"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DKELDO_SANITIZE=ON -DKELDO_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="$line_tables" -DCMAKE_C_FLAGS_DEBUG="$line_tables"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --no-tests=error --output-on-failure --parallel "$jobs" --timeout "$test_timeout" -LE no_sanitizer ||
  { status=1; sanitizer_result=failed; }

fuzz_result=absent
if [ -f scripts/fuzz.sh ]; then
  echo "== fuzzing"
  fuzz_result=passed
  bash scripts/fuzz.sh || { status=1; fuzz_result=failed; }
fi

echo "== summary: tests ${release_result}, browser tests ${ui_result} (${ui_counts:-no report}), sanitizer tests ${sanitizer_result}, fuzzing ${fuzz_result}"
[ "$ui_result" = passed ] || echo "   browser test artifacts: build/test-artifacts/ui/"
if compgen -G "build/conformance/*.txt" >/dev/null; then
  cat build/conformance/*.txt | sed 's/^/   conformance /'
else
  echo "   conformance: no suite ran (test data absent)"
fi
exit $status
