#!/usr/bin/env bash
# Short fuzzing runs of every libFuzzer target, built with clang, AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Convention: every tests/fuzz/NAME_fuzz.cpp is one target (it defines LLVMFuzzerTestOneInput). Lines at its top
# tell this script how to build and seed it; paths are relative to the repository root and may be globs:
#   // fuzz-sources: src/base/json.cpp src/records/*.cpp    the project sources compiled into the target
#   // fuzz-corpus: tests/records/golden tests/fuzz/json_corpus    seed folders (optional; read, never written)
#   // fuzz-libs: -licuuc                                      extra link options (optional)
# Each target is compiled with -Isrc and -I<build>/generated, so it includes project headers as the layers do.
#
# Settings (environment):
#   KELDO_FUZZ_SECONDS   time per target, default 30
#   KELDO_FUZZ_DIR       build and working folder, default build-fuzz (crash inputs land in DIR/NAME/)
#   KELDO_FUZZ_ONLY      run only the target with this NAME
# Exits non-zero when a target fails to build or when fuzzing finds a crash, a leak or undefined behaviour.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KELDO_FUZZ_SECONDS:-30}
dir=${KELDO_FUZZ_DIR:-build-fuzz}
only=${KELDO_FUZZ_ONLY:-}
cxx=${KELDO_FUZZ_CXX:-clang++-16}

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

# clang 16 is the first that reads libstdc++ 12's <expected> with non-trivial members (conditionally trivial
# special members); the header still wants the C++20 concepts level that clang reports lower.
flags=(-std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc -I"$dir/generated")

# The one generated header the layers include.
mkdir -p "$dir/generated/keldo"
version=$(sed -n 's/^set(KELDO_VERSION "\([0-9.]*\)".*/\1/p' CMakeLists.txt)
sed "s/@PROJECT_VERSION@/$version/g" src/base/version.hpp.in >"$dir/generated/keldo/version.hpp.tmp"
mv "$dir/generated/keldo/version.hpp.tmp" "$dir/generated/keldo/version.hpp"

# The words after "// NAME:" in the first lines of FILE, globs expanded.
header_list() {
  local file=$1 key=$2 line
  line=$(head -n 20 "$file" | sed -n "s|^// $key:||p" | head -n 1)
  # shellcheck disable=SC2086
  [ -n "$line" ] && (shopt -s nullglob; for p in $line; do echo "$p"; done)
  return 0
}

status=0
shopt -s nullglob
for target in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$target" _fuzz.cpp)
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  work="$dir/$name"
  mkdir -p "$work/corpus"
  mapfile -t sources < <(header_list "$target" fuzz-sources)
  mapfile -t seeds < <(header_list "$target" fuzz-corpus)
  libs=$(head -n 20 "$target" | sed -n 's|^// fuzz-libs:||p' | head -n 1)

  echo "fuzz: building $name"
  # One compiler per source at a time, all of them at once, then one link.
  objects=() pids=()
  for src in "$target" "${sources[@]}"; do
    obj="$work/obj/${src//\//_}.o"
    mkdir -p "$work/obj"
    objects+=("$obj")
    "$cxx" "${flags[@]}" -c "$src" -o "$obj" &
    pids+=($!)
  done
  built=1
  for pid in "${pids[@]}"; do wait "$pid" || built=0; done
  # shellcheck disable=SC2086
  if [ $built -eq 0 ] || ! "$cxx" "${flags[@]}" "${objects[@]}" $libs -o "$work/$name"; then
    echo "fuzz: $name did not build" >&2
    status=1
    continue
  fi

  echo "fuzz: running $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$work/$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
      "$work/corpus" "${seeds[@]}" >"$work/log.txt" 2>&1; then
    echo "fuzz: $name found a fault; its input is in $work/ and the log in $work/log.txt" >&2
    tail -n 40 "$work/log.txt" >&2
    status=1
    continue
  fi
  grep -E '^stat::number_of_executed_units' "$work/log.txt" | sed "s/^/fuzz: $name /" || true
done

exit $status
