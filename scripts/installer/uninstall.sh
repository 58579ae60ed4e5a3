#!/bin/bash
# Removes this Kel-Do installation for the current user: the files its installer listed in .kel-do-install-files
# (the programs, the menu entry, the icons, the metainfo file), the start-at-login entry when it starts this
# installation, and the record of this folder as the last installation.
#
#   kel-do-uninstall [--purge]
#
# The library (the data root: database, diagnostics, backups, update capsules) stays unless --purge is given.
# Nothing starts this by itself; a running Kel-Do keeps its open files until it exits.
set -euo pipefail

prefix=$(cd "$(dirname "$0")" && pwd -P)
manifest="$prefix/.kel-do-install-files"
purge=false

for arg in "$@"; do
  case $arg in
    --purge) purge=true ;;
    -h | --help)
      printf '%s\n' "Uso: $0 [--purge]" \
        "Rimuove Kel-Do installato in $prefix; con --purge anche la cineteca (database, diagnostica, copie)."
      exit 0 ;;
    *) printf 'kel-do-uninstall: argomento sconosciuto: %s\n' "$arg" >&2; exit 2 ;;
  esac
done
[[ -f $manifest ]] || { printf 'kel-do-uninstall: %s non elenca un'"'"'installazione\n' "$manifest" >&2; exit 1; }

xdg_dir() {  # xdg_dir VALUE DEFAULT
  if [[ -n $1 && $1 == /* ]]; then printf '%s' "$1"; else printf '%s' "$2"; fi
}
data_home=$(xdg_dir "${XDG_DATA_HOME:-}" "$HOME/.local/share")
config_home=$(xdg_dir "${XDG_CONFIG_HOME:-}" "$HOME/.config")

# Only absolute paths are acted on, each as the kind of thing the installer wrote (a file, or a folder for a
# line ending in /); a list edited by hand cannot turn this into a removal of anything else.
folders=()
while IFS= read -r path; do
  [[ $path == /* && $path != */../* && $path != */.. ]] || continue
  if [[ $path == */ ]]; then
    path=${path%/}
    [[ -d $path && ! -L $path ]] && rm -rf -- "$path"
  elif [[ -f $path || -L $path ]]; then
    rm -f -- "$path"
  fi
  folders+=("$(dirname -- "$path")")
done < "$manifest"

# The start-at-login entry is the desktop program's; it goes when it starts this installation's program.
autostart="$config_home/autostart/kel-do.desktop"
if [[ -f $autostart ]] && grep -qF -- "$prefix/kel-do-desktop" "$autostart"; then rm -f -- "$autostart"; fi
install_dir="$config_home/kel-do/InstallDir"
if [[ -f $install_dir && $(cat -- "$install_dir") == "$prefix" ]]; then rm -f -- "$install_dir"; fi

# Folders left empty by the removals, deepest first, never above the user's data folder.
for folder in "${folders[@]}" "$prefix/maintenance" "$prefix/runtime" "$prefix"; do
  while [[ $folder == "$data_home"/* || $folder == "$prefix"* ]] && [[ $folder != "$data_home" ]]; do
    rmdir -- "$folder" 2> /dev/null || break
    folder=$(dirname -- "$folder")
  done
done

if [[ -x $(command -v update-desktop-database 2> /dev/null) ]]; then
  update-desktop-database -q "$data_home/applications" 2> /dev/null || true
fi

if $purge; then
  # The library's folder as the programs resolve it: KEL_DO_DATA_ROOT when absolute, else Kel-Do in the data home.
  root=$(xdg_dir "${KEL_DO_DATA_ROOT:-}" "$data_home/Kel-Do")
  rm -rf -- "$root"
  printf '%s\n' "Kel-Do rimosso, con la cineteca in $root."
else
  printf '%s\n' "Kel-Do rimosso da $prefix; la cineteca resta dov'era."
fi
