#!/usr/bin/env bash
# Builds a Kel-Do release for Linux desktops from a checkout: the three programs (the page embedded in
# kel-do-desktop), the libVLC runtime beside them, and one self-contained per-user installer,
# OUTPUT/kel-do-VERSION-linux-x86_64.run.
#
#   bash scripts/package.sh [--version V] [--build-dir DIR] [--output DIR] [-DNAME=VALUE ...]
#   bash scripts/package.sh --version V --programs KEL_DO KEL_DO_DESKTOP HELPER [--output DIR]
#
# The first form configures DIR (default build-release) as a release build of version V (default: the version
# CMakeLists.txt sets), passes the -D settings on to CMake (the update channel: KELDO_UPDATE_ENDPOINT,
# KELDO_UPDATE_PUBKEY) and builds the programs. The second takes programs already built from these sources at
# version V (the tests' builds) and compiles nothing. Signing and publishing are separate steps (README, Install).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

version="" build_dir=build-release output=dist
programs=() cmake_settings=()
while (($#)); do
  case $1 in
    --version) version=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --programs) programs=("$2" "$3" "$4"); shift 4 ;;
    -D*) cmake_settings+=("$1"); shift ;;
    *) echo "package: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $version ]] || version=$(sed -n 's/^set(KELDO_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package: not a release version: $version" >&2; exit 2; }
target=linux-x86_64
name="kel-do-$version-$target"

if ((${#programs[@]} == 0)); then
  bash scripts/setup.sh
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDO_BUILD_TESTS=OFF -DKELDO_BUILD_BENCH=OFF \
    -DKELDO_VERSION="$version" -DKELDO_UPDATE_TARGET="$target" "${cmake_settings[@]}" > /dev/null
  cmake --build "$build_dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target kel-do kel-do-desktop kel-do-update-helper
  programs=("$build_dir/kel-do" "$build_dir/kel-do-desktop" "$build_dir/kel-do-update-helper")
fi
for p in "${programs[@]}"; do [[ -x $p ]] || { echo "package: no program at $p" >&2; exit 1; }; done

mkdir -p "$output"
output=$(cd "$output" && pwd)
stage=$(mktemp -d "${TMPDIR:-/tmp}/kel-do-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
app="$stage/payload/app"
share="$stage/payload/share"
mkdir -p "$app/maintenance" "$app/runtime" "$share/icons"

# The programs without their debugging sections: the installed files are what users run, not what we debug.
install -m 0755 "${programs[0]}" "$app/kel-do"
install -m 0755 "${programs[1]}" "$app/kel-do-desktop"
install -m 0755 "${programs[2]}" "$app/maintenance/kel-do-update-helper"
strip --strip-unneeded "$app/kel-do" "$app/kel-do-desktop" "$app/maintenance/kel-do-update-helper"
install -m 0755 scripts/installer/uninstall.sh "$app/kel-do-uninstall"
install -m 0755 scripts/installer/install.sh "$stage/payload/install.sh"
printf '%s\n' "$version" > "$stage/payload/VERSION"

# libVLC beside the programs, as the player looks for it (runtime/vlc: the two libraries and the plugins); the
# libraries the plugins use in turn come from the system's packages.
multiarch=$(gcc -print-multiarch)
system_lib="/usr/lib/$multiarch"
mkdir -p "$app/runtime/vlc"
cp -L "$system_lib/libvlc.so.5" "$system_lib/libvlccore.so.9" "$app/runtime/vlc/"
cp -RL "$system_lib/vlc/plugins" "$app/runtime/vlc/plugins"
rm -f "$app/runtime/vlc/plugins/plugins.dat"

# The brand mark for the icon theme: scalable, and the two sizes menus and docks ask for most.
mark=ui/artwork/kel-do-brand-mark.svg
cp "$mark" "$share/icons/scalable.svg"
for size in 48 256; do rsvg-convert -w "$size" -h "$size" "$mark" -o "$share/icons/$size.png"; done

homepage=$(sed -n 's/^set(KELDO_PROJECT_PAGE "\([^"]*\)".*/\1/p' CMakeLists.txt)
date=$(git -C "$source_dir" log -1 --format=%cs 2> /dev/null || date -u +%F)
sed -e "s|@VERSION@|$version|g" -e "s|@DATE@|$date|g" -e "s|@HOMEPAGE@|$homepage|g" \
  scripts/installer/metainfo.xml.in > "$share/metainfo.xml"
appstreamcli validate --no-net --explain "$share/metainfo.xml" > "$stage/metainfo-check.txt" ||
  { cat "$stage/metainfo-check.txt" >&2; echo "package: the metainfo file does not validate" >&2; exit 1; }

# One file: the unpacking header, then the archive from the line after the marker.
header_lines=$(wc -l < scripts/installer/header.sh)
sed -e "s|@VERSION@|$version|g" -e "s|@PAYLOAD_LINE@|$((header_lines + 1))|g" scripts/installer/header.sh \
  > "$stage/$name.run"
tar -C "$stage/payload" --owner=0 --group=0 --numeric-owner -czf - . >> "$stage/$name.run"
chmod 0755 "$stage/$name.run"
mv -f "$stage/$name.run" "$output/$name.run"
echo "$output/$name.run"
