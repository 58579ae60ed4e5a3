#!/bin/bash
# Installs the Kel-Do release unpacked beside this script for the current user.
#
#   install.sh --source INSTALLER [--prefix DIR] [/TXN=ID]
#
# INSTALLER is the .run file this came from: its signature lies beside it as INSTALLER.minisig (published with
# it, or written there by the update helper), and the helper keeps the pair as the verified copy to restore to.
# /TXN=ID is the update helper's hand-off: this run installs the update ID, which the helper then marks installed
# (the health check at the next start confirms it).
#
# Every program is written beside its old copy and renamed over it, so a running Kel-Do keeps its own files until
# it exits. What the installer writes is listed in the installation's .kel-do-install-files, which the
# uninstaller reads; the library (the data root) is never touched.
set -euo pipefail

payload=$(cd "$(dirname "$0")" && pwd)
version=$(cat "$payload/VERSION")
app_id=local.keldo.desk.vx
target=linux-x86_64

say() { printf '%s\n' "$*"; }
fail() { printf 'kel-do setup: %s\n' "$*" >&2; exit 1; }

source_file="" prefix="" txn=""
while (($#)); do
  case $1 in
    --source) (($# >= 2)) || fail "--source vuole un file"; source_file=$2; shift 2 ;;
    --prefix) (($# >= 2)) || fail "--prefix vuole una cartella"; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    /TXN=*) txn=${1#/TXN=}; shift ;;
    -h | --help)
      say "Uso: sh kel-do-$version-$target.run [--prefix CARTELLA]"
      say "Installa Kel-Do $version per l'utente corrente (senza root) in \$XDG_DATA_HOME/Kel-Do/app"
      say "(~/.local/share/Kel-Do/app) o in CARTELLA, e lo aggiunge al menu delle applicazioni."
      exit 0 ;;
    *) fail "argomento sconosciuto: $1" ;;
  esac
done

# The XDG folders as the programs read them: an absolute value, else the default under HOME.
xdg_dir() {  # xdg_dir VALUE DEFAULT
  if [[ -n $1 && $1 == /* ]]; then printf '%s' "$1"; else printf '%s' "$2"; fi
}
[[ -n ${HOME:-} ]] || fail "HOME non è impostata"
data_home=$(xdg_dir "${XDG_DATA_HOME:-}" "$HOME/.local/share")
config_home=$(xdg_dir "${XDG_CONFIG_HOME:-}" "$HOME/.config")

[[ -n $prefix ]] || prefix="$data_home/Kel-Do/app"
[[ $prefix == /* ]] || prefix="$PWD/$prefix"
prefix=${prefix%/}
# One line each: the installation folder is recorded as one line, and listed paths are one per line.
[[ $prefix != *$'\n'* && $data_home != *$'\n'* ]] || fail "la cartella di installazione non può contenere un a capo"
[[ -n $prefix ]] || fail "la cartella di installazione non può essere la radice"

mkdir -p -- "$prefix"
prefix=$(cd -- "$prefix" && pwd -P)
manifest="$prefix/.kel-do-install-files"
written=()

# A new copy beside DEST, flushed, then one rename over it.
place() {  # place SOURCE DEST MODE
  local src=$1 dest=$2 mode=$3 tmp
  mkdir -p -- "$(dirname -- "$dest")"
  tmp="$dest.kel-do-new.$$"
  cp -- "$src" "$tmp"
  chmod "$mode" "$tmp"
  sync -- "$tmp"
  mv -f -- "$tmp" "$dest"
  written+=("$dest")
}

# A text file written whole and renamed into place.
place_text() {  # place_text DEST MODE TEXT
  local dest=$1 mode=$2 tmp
  mkdir -p -- "$(dirname -- "$dest")"
  tmp="$dest.kel-do-new.$$"
  printf '%s' "$3" > "$tmp"
  chmod "$mode" "$tmp"
  sync -- "$tmp"
  mv -f -- "$tmp" "$dest"
}

# A folder replaced as a whole: the new copy beside it, the old one moved aside, the new one renamed in, the old
# one removed. A program that has the old libVLC loaded keeps its mapped files.
place_folder() {  # place_folder SOURCE DEST
  local src=$1 dest=$2 staged="$2.kel-do-new.$$" old="$2.kel-do-old.$$"
  mkdir -p -- "$(dirname -- "$dest")"
  rm -rf -- "$staged"
  cp -R -- "$src" "$staged"
  sync -f -- "$staged"
  if [[ -e $dest ]]; then mv -- "$dest" "$old"; fi
  mv -- "$staged" "$dest"
  rm -rf -- "$old"
  written+=("$dest/")
}

# The programs; the helper first, so the programs never meet a helper older than themselves.
place "$payload/app/maintenance/kel-do-update-helper" "$prefix/maintenance/kel-do-update-helper" 0755
place_folder "$payload/app/runtime/vlc" "$prefix/runtime/vlc"
place "$payload/app/kel-do" "$prefix/kel-do" 0755
place "$payload/app/kel-do-desktop" "$prefix/kel-do-desktop" 0755
place "$payload/app/kel-do-uninstall" "$prefix/kel-do-uninstall" 0755

# The menu entry. Exec holds the program's path quoted as the desktop entry rules say: inside double quotes
# \ " ` $ take a backslash, then the value's own escaping doubles every backslash, and % is written %%.
exec_value() {
  local s=$1
  s=${s//\\/\\\\}; s=${s//\"/\\\"}; s=${s//\`/\\\`}; s=${s//\$/\\\$}
  s="\"$s\""
  s=${s//\\/\\\\}; s=${s//%/%%}
  printf '%s' "$s"
}
entry="$data_home/applications/$app_id.desktop"
place_text "$entry" 0644 "[Desktop Entry]
Type=Application
Name=Kel-Do
GenericName=Cineteca di anime
Comment=La tua cineteca personale di serie anime
Exec=$(exec_value "$prefix/kel-do-desktop")
Icon=$app_id
Terminal=false
StartupNotify=true
StartupWMClass=$app_id
Categories=AudioVideo;Video;Player;
Keywords=anime;serie;episodi;
X-GNOME-UsesNotifications=true
"
written+=("$entry")

icons="$data_home/icons/hicolor"
place "$payload/share/icons/scalable.svg" "$icons/scalable/apps/$app_id.svg" 0644
for size in 48 256; do
  place "$payload/share/icons/$size.png" "$icons/${size}x$size/apps/$app_id.png" 0644
done
place "$payload/share/metainfo.xml" "$data_home/metainfo/$app_id.metainfo.xml" 0644
written+=("$manifest")

# The desktop's caches, where the tools exist; a desktop without them reads the folders directly.
if command -v update-desktop-database > /dev/null 2>&1; then
  update-desktop-database -q "$data_home/applications" 2> /dev/null || true
fi
if command -v gtk-update-icon-cache > /dev/null 2>&1 && [[ -f $icons/index.theme ]]; then
  gtk-update-icon-cache -q -t -f "$icons" 2> /dev/null || true
fi

# The list for the uninstaller, kept across installs into the same folder.
list=""
if [[ -f $manifest ]]; then list=$(cat -- "$manifest"); fi
for path in "${written[@]}"; do
  grep -qxF -- "$path" <<< "$list" || list+=${list:+$'\n'}$path
done
place_text "$manifest" 0644 "$list"$'\n'

helper="$prefix/maintenance/kel-do-update-helper"
"$helper" --register-installation gui > /dev/null ||
  fail "registrazione dell'installazione non riuscita (vedi la diagnostica locale)"

if [[ -n $txn ]]; then
  "$helper" --mark-installed "$txn" > /dev/null ||
    fail "l'aggiornamento $txn non è stato registrato come installato (vedi la diagnostica locale)"
else
  # This very installer, with its signature, becomes the verified copy to restore to. Without a valid
  # signature the installation stands, only without a restore point.
  signature="$source_file.minisig"
  if [[ -n $source_file && -f $source_file && -f $signature ]]; then
    copy=$(mktemp -d "${TMPDIR:-/tmp}/kel-do-initial.XXXXXX")
    cp -- "$source_file" "$copy/setup.exe"
    cp -- "$signature" "$copy/setup.exe.sig"
    printf '{"version":"%s","notes":null,"targets":{"%s":{"url":"%s","signature":"%s"}}}\n' \
      "$version" "$target" "kel-do-$version-$target.run" "$(base64 -w0 < "$signature")" > "$copy/release.json"
    if ! "$helper" --bootstrap-initial "$copy" > /dev/null; then
      say "Attenzione: la firma dell'installer non è stata verificata; nessuna versione da ripristinare registrata."
    fi
    rm -rf -- "$copy"
  else
    say "Attenzione: firma dell'installer assente ($signature); nessuna versione da ripristinare registrata."
  fi
fi

# The start-at-login entry follows the installation when it still starts the previous one; then this folder
# becomes the one recorded for the next update.
"$helper" --reconcile-autostart gui ||
  say "Attenzione: la voce di avvio all'accesso non è stata aggiornata."
place_text "$config_home/kel-do/InstallDir" 0644 "$prefix"$'\n'

"$prefix/kel-do-desktop" --configure-notification-shortcut ||
  fail "identità delle notifiche non impostata sulla voce del menu"

say "Kel-Do $version installato in $prefix."
say "Lo trovi nel menu delle applicazioni; per rimuoverlo: $prefix/kel-do-uninstall"
