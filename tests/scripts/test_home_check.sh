#!/usr/bin/env bash
# The home every CTest suite runs with (HOME and the XDG folders point into it): no test may leave anything of
# Kel-Do's there (its data folder, logs, registry, menu or autostart entries, icons), since in a user's session
# that is the user's own library. Other programs' caches the desktop tests start (the window manager's log,
# GTK's recent files) are listed but do not fail the check.
# Usage: test_home_check.sh HOME_DIR
set -euo pipefail
home=${1:?usage: test_home_check.sh HOME_DIR}
[ -d "$home" ] || { echo "FAIL: no test home at $home (its set-up did not run)"; exit 1; }
ours=$(find "$home" -mindepth 1 \( -iname '*kel-do*' -o -iname '*keldo*' \) -prune -print | sort)
if [ -n "$ours" ]; then
  echo "FAIL: the tests left files of Kel-Do in the home they were given ($home); each test must give its"
  echo "in-process opens and its programs a temporary data root:"
  while IFS= read -r path; do
    if [ -d "$path" ]; then find "$path" -print | sort; else echo "$path"; fi
  done <<<"$ours"
  exit 1
fi
others=$(find "$home" -mindepth 1 -maxdepth 3 -print | sort)
[ -z "$others" ] || { echo "other programs' files (not a failure):"; echo "$others"; }
echo "no Kel-Do files in $home"
