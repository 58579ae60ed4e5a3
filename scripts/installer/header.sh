#!/bin/sh
# Kel-Do @VERSION@ for Linux desktops (x86_64): a per-user installer, no root needed.
#
#   sh kel-do-@VERSION@-linux-x86_64.run [--prefix DIR]
#
# Installs into $XDG_DATA_HOME/Kel-Do/app (~/.local/share/Kel-Do/app) or DIR and adds Kel-Do to the application
# menu. The archive after the marker line holds the programs; this part only unpacks it into a private temporary
# folder and runs its install.sh.
set -eu
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-do-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' HUP INT TERM
tail -n +@PAYLOAD_LINE@ "$self" | tar -xzf - -C "$work"
status=0
bash "$work/install.sh" --source "$self" "$@" || status=$?
exit "$status"
#__KEL_DO_PAYLOAD_BELOW__
