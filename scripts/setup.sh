#!/usr/bin/env bash
# Installs the Debian packages that are missing, and nothing else: with `--programs` only what building and
# running the three programs needs (scripts/run.sh), without it also what the tests, the benchmarks and the
# browser tests need (scripts/test.sh), then the browser tests' npm packages.
# Quiet when everything is present; runs apt-get update only before an actual install.
set -euo pipefail

only_programs=false
case "${1:-}" in
  --programs) only_programs=true ;;
  "") ;;
  *) echo "setup: unknown option $1 (use --programs, or nothing for everything)" >&2; exit 2 ;;
esac

programs=(
  cmake ninja-build g++ pkg-config
  libsqlite3-dev
  libcurl4-openssl-dev
  libicu-dev libre2-dev libfmt-dev libssl-dev
  libglib2.0-dev
  # desktop notifications (libnotify over D-Bus)
  libnotify-dev
  # kel-do-desktop (GTK 3, WebKitGTK 4.1 with its sandbox, Brotli, the tray)
  libgtk-3-dev libwebkit2gtk-4.1-dev bubblewrap xdg-dbus-proxy libbrotli-dev libx11-dev libxfixes-dev libayatana-appindicator3-dev
  # whether the machine draws in software: EGL's device list
  libegl-dev
  # the player: libVLC with its X11 output, loaded at run time
  libvlc-dev vlc-plugin-base vlc-plugin-video-output
)
tests=(
  sqlite3 openssl
  libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  libgumbo-dev
  libglib2.0-bin
  minisign
  curl
  # the download benchmark's peers
  aria2
  # the sanitizer and fuzzing builds
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  # headless desktop tests (private X servers and session buses)
  xvfb xauth openbox x11-utils xdotool dbus dbus-x11
  # test clips
  ffmpeg
  # browser tests of the desktop page (Playwright drives Debian's chromium); artwork rendering
  nodejs chromium librsvg2-bin webp
)
packages=("${programs[@]}")
$only_programs || packages+=("${tests[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

$only_programs && exit 0

# Debian's npm conflicts with the npm that the nodejs package already ships: install it only when it is missing.
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing npm"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
# The browser tests' packages, exactly as the lock file names them (the registry is the only network CI has).
ui_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/ui"
if [ ! -f "$ui_tests/node_modules/.package-lock.json" ] ||
   [ "$ui_tests/package-lock.json" -nt "$ui_tests/node_modules/.package-lock.json" ]; then
  (cd "$ui_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
