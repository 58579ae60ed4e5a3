#!/usr/bin/env bash
# The README's commands against the loopback site, as printed: its fake_sites line serves a one-series site, its
# desktop_invoke example (with the port and CA file that fake_sites printed) adds that series and reads the
# library back, and its follow example adds, follows and runs the follower once. A README example that the
# programs no longer take fails here.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: readme_invoke_check.sh BUILD_DIR}
tmp=$(mktemp -d)
cleanup() {
  if [ -n "${sites:-}" ]; then kill "$sites" 2>/dev/null || true; wait "$sites" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# An indented README block, from the line starting with `$1` through the lines its trailing "|" or "\" continue.
block() {
  START="$1" awk '
    !on && index($0, "    " ENVIRON["START"]) == 1 { on = 1 }
    on { sub(/^    /, ""); print; if ($0 !~ /[|\\]$/) exit }
  ' "$repo/README.md"
}
sites_line=$(block "build/tests/support/fake_sites --root site")
invoke_lines=$(block "printf '%s\\n' '[\"library_add\"")
[ -n "$sites_line" ] || fail "the README shows no fake_sites command"
[ -n "$invoke_lines" ] || fail "the README shows no desktop_invoke example"

# The site the example names: one series page with two episodes.
mkdir -p "$tmp/site/www.animeworld.so/play"
cat > "$tmp/site/www.animeworld.so/play/esempio.AbCd" <<'HTML'
<html><head><title>Esempio Streaming</title></head><body><div class="widget info">
<h1 id="anime-title" class="title">Esempio</h1><dl class="meta"><dt>Stato:</dt><dd>In corso</dd></dl></div>
<div class="widget servers"><div class="server active" data-name="9"><ul class="episodes range active">
<li class="episode"><a data-episode-num="1" href="/play/esempio.AbCd/1">1</a></li>
<li class="episode"><a data-episode-num="2" href="/play/esempio.AbCd/2">2</a></li>
</ul></div></div></body></html>
HTML

# The README's fake_sites line, run from a folder holding `site` and `build`, writing its CA where it says.
ln -s "$build" "$tmp/build"
ca=$(sed -n 's/.*--ca-out \([^ ]*\).*/\1/p' <<<"$sites_line")
[ -n "$ca" ] || fail "the fake_sites command names no CA file"
ca_here="$tmp/$(basename "$ca")"
(cd "$tmp" && exec ${sites_line/--ca-out $ca/--ca-out $ca_here} > "$tmp/sites.out" < /dev/null) &
sites=$!
for _ in $(seq 100); do grep -q '^KEL_DO_NET_CA_FILE=' "$tmp/sites.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^KEL_DO_NET_CONNECT_TO=:443:127.0.0.1:\([0-9]*\)$/\1/p' "$tmp/sites.out")
[ -n "$port" ] || fail "fake_sites printed no port: $(cat "$tmp/sites.out")"

# The example as printed, with the port, the CA file and a private data root.
command=${invoke_lines//127.0.0.1:N/127.0.0.1:$port}
command=${command//$ca/$ca_here}
out=$(cd "$tmp" && KEL_DO_DATA_ROOT="$tmp/root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" bash -c "$command")
grep -q '"seq":1,"ok":{"added":1,' <<<"$out" || fail "library_add did not add the series: $out"
# The two commands run side by side (answers may come in either order): the snapshot answers, and a later one
# lists the series.
grep -q '"seq":2,"ok":{' <<<"$out" || fail "library_snapshot did not answer: $out"
grep -q '"err"' <<<"$out" && fail "a command failed: $out"
again=$(echo '["library_snapshot"]' | KEL_DO_DATA_ROOT="$tmp/root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" \
  "$build/tests/support/desktop_invoke")
grep -q '"url":"https://www.animeworld.so/play/esempio.AbCd"' <<<"$again" || fail "the series was not stored: $again"
# The README's follow example, line by line as printed, on a fresh data root: DIR is that root, the demo library
# a folder of the test's own, and the runner stops after its first pass instead of running until stopped.
whole_block() {
  START="$1" awk '
    !on && index($0, "    " ENVIRON["START"]) == 1 { on = 1 }
    on { if ($0 !~ /^    /) exit; sub(/^    /, ""); print }
  ' "$repo/README.md"
}
follow=$(whole_block "build/kel-do add https://www.animeworld.so/play/esempio.AbCd")
grep -q "build/tests/support/follow_runner --data-root DIR" <<<"$follow" || fail "the README shows no follow example"
follow=${follow//\/tmp\/demo-library/$tmp/demo-library}
follow=${follow//--data-root DIR/--data-root $tmp/follow-root}
follow=${follow//follow_runner /follow_runner --passes 1 }
mkdir -p "$tmp/demo-library"
ran=$(cd "$tmp" && KEL_DO_DATA_ROOT="$tmp/follow-root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" \
  KEL_DO_NET_CONNECT_TO=":443:127.0.0.1:$port" KEL_DO_NET_CA_FILE="$ca_here" timeout 60 bash -e -c "$follow" 2>&1) ||
  fail "the follow example failed: $ran"
grep -q '"ok":{' <<<"$ran" || fail "library_followed_set did not answer ok: $ran"
grep -q '^pass 1 runtime_running=true$' <<<"$ran" || fail "follow_runner did not finish its pass: $ran"
grep -q '^stopped$' <<<"$ran" || fail "follow_runner did not stop: $ran"
echo "README desktop_invoke and follow examples: ok"
