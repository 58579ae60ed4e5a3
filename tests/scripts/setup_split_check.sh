#!/usr/bin/env bash
# scripts/setup.sh over fake package tools and an empty system: `--programs` asks apt for the programs' packages
# only and never runs npm; without it the test packages come too and npm ci runs in tests/ui. scripts/run.sh asks
# for the programs' set only.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/tree/scripts" "$tmp/tree/tests/ui"
cp "$repo/scripts/setup.sh" "$tmp/tree/scripts/setup.sh"
echo '{}' > "$tmp/tree/tests/ui/package-lock.json"
log="$tmp/log"
printf '#!/bin/sh\nexit 1\n' > "$tmp/bin/dpkg-query"                       # nothing is installed
printf '#!/bin/sh\necho "apt-get $*" >> "%s"\n' "$log" > "$tmp/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' > "$tmp/bin/sudo"
printf '#!/bin/sh\necho "npm $* in $(pwd)" >> "%s"\n' "$log" > "$tmp/bin/npm"
chmod +x "$tmp/bin/"*
fail() { echo "FAIL: $*"; cat "$log"; exit 1; }

PATH="$tmp/bin:$PATH" bash "$tmp/tree/scripts/setup.sh" --programs >/dev/null
grep -q "install .*libwebkit2gtk-4.1-dev" "$log" || fail "--programs did not install the desktop's packages"
grep -q "install .*libvlc-dev" "$log" || fail "--programs did not install the player's packages"
for tool in chromium nodejs libgtest-dev xvfb ffmpeg aria2 clang minisign; do
  grep -q "install .* $tool\b" "$log" && fail "--programs installed the test tool $tool"
done
grep -q "^npm" "$log" && fail "--programs ran npm"

: > "$log"
PATH="$tmp/bin:$PATH" bash "$tmp/tree/scripts/setup.sh" >/dev/null
for tool in libwebkit2gtk-4.1-dev chromium nodejs libgtest-dev xvfb ffmpeg; do
  grep -q "install .* $tool\b" "$log" || fail "the full set-up did not install $tool"
done
grep -q "^npm ci .* in $tmp/tree/tests/ui$" "$log" || fail "the full set-up did not run npm ci in tests/ui"

grep -q 'scripts/setup.sh" --programs' "$repo/scripts/run.sh" || fail "run.sh does not ask for the programs' set only"
if PATH="$tmp/bin:$PATH" bash "$tmp/tree/scripts/setup.sh" --tests >/dev/null 2>&1; then fail "an unknown option was taken"; fi
echo "setup split: ok"
