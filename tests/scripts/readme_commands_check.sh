#!/usr/bin/env bash
# The commands the README shows a user, run as printed against loopback sites and private folders. Every
# indented block of the README and every command it shows inline has a decision below: run here, or skipped
# with the reason it cannot run in a test. A block or command added without a decision fails, so does a decision
# whose text the README no longer shows, and so does an example the programs no longer take as printed.
# Usage: readme_commands_check.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: readme_commands_check.sh BUILD_DIR}
readme="$repo/README.md"
tmp=$(mktemp -d)
servers=()
cleanup() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Indented blocks, by their first line.
declare -A blocks=(
  ['sh kel-do-0.6.41-linux-x86_64.run']='skip: needs a release installer; the package test builds one and runs it'
  ['~/.local/share/Kel-Do/app/kel-do-uninstall            # the programs, the menu entry and the icons']='skip: removes an installation; the package test uninstalls the one it made'
  ['bash scripts/run.sh               # on a desktop: the Kel-Do window on your library']=run
  ['bash scripts/test.sh']='skip: the CI run itself'
  ['{"title": "Serie", "status": "in corso", "language": "sub ita", "source_url": "https://example.org/serie",']=run
  ['{"title": "Serie", "status": "finito", "language": "ita", "total_episodes": 1,']=run
  ['build/tests/support/play_file DATA_ROOT SOURCE_URL EPISODE FILE [--play-ms N] [--seek MS]']=run
  ['bash scripts/package.sh --version 0.6.42 -DKELDO_UPDATE_ENDPOINT=https://HOST/latest.json \']='skip: a full release build (minutes); the package test runs package.sh --programs, signs with minisign and serves a latest.json of this form'
  ['site/www.animeworld.so/play/esempio.AbCd          # https://www.animeworld.so/play/esempio.AbCd']=run
  ['# built with the tests (bash scripts/test.sh), or alone:']=run
  ['build/tests/support/fake_sites --root site --media media --ca-out /tmp/fake-ca.pem']=run
  ['build/tests/support/fake_sites --root site --wikimedia --ca-out /tmp/fake-ca.pem']=run
  ["printf '%s\\n' '[\"library_add\",{\"rawUrls\":\"https://www.animeworld.so/play/esempio.AbCd\"}]' '[\"library_snapshot\"]' |"]=run
  ['build/kel-do add https://www.animeworld.so/play/esempio.AbCd      # with KEL_DO_DATA_ROOT=DIR and the site']=run
  ['cmake --build build --target page_host fake_sites kel-do && (cd tests/ui && node --test *.test.mjs)']='skip: the browser suite, a step of its own in scripts/test.sh'
)
bench='skip: a benchmark (minutes, timing side by side); benchmarks are run by hand, not by CI'
# Commands shown inline (`build/...`, `kel-do ...`, `bash ...`, `node ...`, `ctest ...`, `cmake ...`).
declare -A inline=(
  ['kel-do [--db PATH] COMMAND [ARGS]']=run
  ['kel-do library-fixture /tmp/demo.sqlite3 /tmp/demo-library']=run
  ['kel-do library-open']=run
  ['kel-do library-import FIXTURE.json DB DIR']=run
  ['kel-do plan METADATA.json DIR']=run
  ['kel-do scrape PAGE.html URL']=run
  ['kel-do providers [URL]']=run
  ['kel-do settings download_path']=run
  ['kel-do settings total_connections']=run
  ['kel-do settings']=run
  ['build/kel-do --help']=run
  ['build/kel-do COMMAND ...']='skip: the form of the kel-do commands run here one by one'
  ['kel-do download']='skip: needs a catalogue and media host set up per case; the e2e_downloads suite runs it'
  ['kel-do list']=run
  ['kel-do refresh-all']='skip: run against a loopback catalogue by the e2e suite (library and fault cases)'
  ['kel-do add-bulk']='skip: run against a loopback catalogue by the e2e suite and the desktop end-to-end test'
  ['kel-do metadata-consent']='skip: run by the metadata suite'"'"'s title lookup script and the player browser tests'
  ['build/kel-do-desktop']='skip: a window; the desktop end-to-end test starts it on a private Xvfb'
  ['build/kel-do-update-helper']='skip: its requests need an installation; the updater and package tests make one'
  ['cmake --install build --prefix DIR']=run
  ['build/tests/support/net_fetch URL']=run
  ['build/tests/support/desktop_invoke']=run
  ['build/tests/support/desktop_invoke --window']='skip: needs a display; the desktop tests run it on a private Xvfb'
  ['build/tests/support/follow_runner']=run
  ['build/tests/support/follow_runner --data-root DIR [--passes N] [--wait-ms M]']=run
  ['npm ci']='skip: a step of scripts/setup.sh (the npm archive); setup_split checks which set-up runs it'
  ['build/tests/support/page_host']='skip: the browser suite starts it for every test file'
  ['synopsis_probe lookup']=run
  ['synopsis_probe seed ROOT']=run
  ['synopsis_probe refresh ROOT URL']=run
  ['ctest --test-dir build -R readme_commands']='skip: this check'
  ['ctest --test-dir build -R e2e_desktop']='skip: an entry of this same CTest suite'
  ["ctest -R '^package\$'"]='skip: an entry of this same CTest suite'
  ['build/bench/keldo_bench_player_first_frame [--runs N] [--clip-seconds S] [--clip-bitrate B] [--sizes MB,MB,…]']=$bench
  ['build/bench/keldo_bench_download']=$bench
  ['build/bench/keldo_bench_e2e [--rounds N]']=$bench
  ['build/bench/keldo_bench_desktop_start']=$bench
  ['build/bench/keldo_bench_library_snapshot --library_size=1000x20']=$bench
  ['build/bench/keldo_bench_page_cpu']=$bench
  ['node bench/ui/first_render.mjs']=$bench
  ['node bench/ui/detail_open.mjs']=$bench
  ['node bench/ui/player_snapshots.mjs']=$bench
)

# The first line of every indented block (a run of lines indented four spaces or more after a blank line).
block_heads() {
  awk '/^$/ { blank = 1; on = 0; next }
       /^    / { if (blank && !on) { on = 1; l = $0; sub(/^ +/, "", l); print l } blank = 0; next }
       { on = 0; blank = 0 }' "$readme"
}
# The block whose first line is $1, without its indentation.
block() {
  HEAD="$1" awk '/^$/ { if (on) exit; next }
       !on { l = $0; sub(/^ +/, "", l); if (l == ENVIRON["HEAD"]) { on = 1; cut = length($0) - length(l) } }
       on { if (substr($0, 1, cut) !~ /^ *$/) exit; print substr($0, cut + 1) }' "$readme"
}
# Inline code spans that are commands, with line breaks and indentation read as one blank.
inline_commands() {
  tr '\n' ' ' < "$readme" | tr -s ' ' | grep -o '`[^`]*`' | tr -d '`' |
    grep -E '^(build/|(kel-do|bash|node|ctest|cmake|sh|npm|synopsis_probe) )' | grep -v '^build/test-artifacts/' | sort -u
}

declare -A shown=()
while IFS= read -r head; do
  [ -n "${blocks[$head]+x}" ] || fail "README block without a decision here (run it or skip it with a reason): $head"
  shown["b:$head"]=1
done < <(block_heads)
while IFS= read -r command; do
  [ -n "${inline[$command]+x}" ] || fail "README command without a decision here (run it or skip it with a reason): $command"
  shown["i:$command"]=1
done < <(inline_commands)
for head in "${!blocks[@]}"; do [ -n "${shown[b:$head]+x}" ] || fail "the README no longer shows the block: $head"; done
for command in "${!inline[@]}"; do [ -n "${shown[i:$command]+x}" ] || fail "the README no longer shows: $command"; done
declare -A ran=()
ran_block() { ran["b:$1"]=1; }
ran_inline() { local c; for c in "$@"; do ran["i:$c"]=1; done; }

# The README's kel-do words, run from the build folder this suite built.
kel_do() { KEL_DO_DATA_ROOT="$tmp/root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" "$build/kel-do" "$@"; }
as_printed() { # $1: a command the README shows inline; the rest: words of it to stand for, in order
  local printed="$1" words; shift
  read -r -a words <<<"$printed"
  [ "${words[0]}" = kel-do ] || fail "not a kel-do command: $printed"
  local args=("${words[@]:1}") i
  for ((i = 0; i < ${#args[@]} && $# > 0; i++)); do
    if [[ ${args[$i]} =~ ^[A-Z\[] ]]; then args[$i]=$1; shift; fi
  done
  [ $# -eq 0 ] || fail "more values than placeholders in: $printed"
  kel_do "${args[@]}"
}

# --- Offline kel-do examples -------------------------------------------------------------------------------
# The README's paths under build/ are the build folder's, as from the checkout.
cd "$tmp"
ln -s "$build" "$tmp/build"
mkdir -p "$tmp/demo-tmp"
fixture_line=$(inline_commands | grep '^kel-do library-fixture ')
# The paths the README names under /tmp, in a folder of the test's own.
out=$(kel_do $(sed "s#/tmp/#$tmp/demo-tmp/#g" <<<"${fixture_line#kel-do }")) || fail "$fixture_line failed"
grep -q '"present_episodes": \[' <<<"$out" || fail "library-fixture printed: $out"
again=$(kel_do library-open $(sed "s#/tmp/#$tmp/demo-tmp/#g" <<<"${fixture_line#kel-do library-fixture }")) ||
  fail "library-open with the same arguments failed"
[ "$again" = "$out" ] || fail "library-open with the same arguments read back another library: $again"
ran_inline "kel-do library-fixture /tmp/demo.sqlite3 /tmp/demo-library" "kel-do library-open"

fixture_head='{"title": "Serie", "status": "in corso", "language": "sub ita", "source_url": "https://example.org/serie",'
block "$fixture_head" > fixture.json
imported=$(as_printed 'kel-do library-import FIXTURE.json DB DIR' fixture.json imported.sqlite3 imported-library) ||
  fail "library-import refused the README's fixture: $(cat fixture.json)"
grep -q '"present_episodes": \[ *$' <<<"$imported" && grep -A1 '"present_episodes"' <<<"$imported" | grep -q '"1"' ||
  fail "library-import of the README's fixture printed: $imported"
[ -n "$(find imported-library -name 'Serie - Episodio 01*' -type f)" ] ||
  fail "library-import left no placeholder for the present episode: $(find imported-library)"
ran_block "$fixture_head"; ran_inline 'kel-do library-import FIXTURE.json DB DIR'

metadata_head='{"title": "Serie", "status": "finito", "language": "ita", "total_episodes": 1,'
block "$metadata_head" > METADATA.json
plan=$(as_printed 'kel-do plan METADATA.json DIR' METADATA.json planned) || fail "plan refused the README's record: $(cat METADATA.json)"
grep -q '"file_path": "planned/completi/ita/Serie/Serie - Episodio 01"' <<<"$plan" || fail "plan printed: $plan"
[ ! -e planned ] || fail "plan created the library folder"
# The fields the README says may be left out.
sed 's/ "first_episode": "1", "last_episode": "1", "last_updated": null,//' METADATA.json > short.json
grep -q last_episode short.json && fail "could not leave the optional fields out of the README's record"
as_printed 'kel-do plan METADATA.json DIR' short.json planned > /dev/null || fail "plan refused the record without its optional fields"
ran_block "$metadata_head"; ran_inline 'kel-do plan METADATA.json DIR'

providers=$(kel_do providers) || fail "providers failed"
grep -q '"animeworld"' <<<"$providers" || fail "providers printed: $providers"
stored=$(as_printed 'kel-do providers [URL]' 'https://WWW.animeworld.so/play/esempio.AbCd') || fail "providers URL failed"
[ "$stored" = '"https://www.animeworld.so/play/esempio.AbCd"' ] || fail "providers URL printed: $stored"
ran_inline 'kel-do providers [URL]'
help=$(cd "$build" && KEL_DO_DATA_ROOT="$tmp/root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" ./kel-do --help) ||
  fail "kel-do --help failed"
grep -q 'library-fixture' <<<"$help" || fail "kel-do --help printed no guide: $help"
ran_inline 'build/kel-do --help'
listed=$(kel_do --db "$tmp/other.sqlite3" list) || fail "kel-do --db PATH list failed"
[ -f "$tmp/other.sqlite3" ] || fail "kel-do --db PATH list made no library at a new path: $listed"
ran_inline 'kel-do [--db PATH] COMMAND [ARGS]' 'kel-do list'

play_head='build/tests/support/play_file DATA_ROOT SOURCE_URL EPISODE FILE [--play-ms N] [--seek MS]'
# On the library the README's fixture makes, a one-second clip played for a moment.
mkdir -p play-root/data
kel_do library-import fixture.json play-root/data/kel-do.sqlite3 play-library > /dev/null || fail "library-import for play_file failed"
ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt yuv420p -y clip.mp4 ||
  fail "ffmpeg could not make the clip"
play=$(block "$play_head")
play=${play/DATA_ROOT/$tmp/play-root}
play=${play/SOURCE_URL/https://example.org/serie}
play=${play/EPISODE/1}
play=${play/FILE/clip.mp4}
play=${play/\[--play-ms N\] \[--seek MS\]/--play-ms 300 --seek 100}
# libVLC leaks a few small blocks inside plugins it unloads, which the leak checker cannot name: under the
# sanitizers the player keeps its address checks and leaves leak detection off, as the player's own suite does.
played=$(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" XDG_RUNTIME_DIR="$tmp" \
  KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" timeout 30 bash -c "$play" 2>&1) ||
  fail "play_file failed: $played"
grep -q '"phase":"playing"' <<<"$played" && grep -q '"phase":"closed"' <<<"$played" || fail "play_file printed: $played"
ran_block "$play_head"

install_line=$(inline_commands | grep '^cmake --install ')
installed=$(${install_line/DIR/$tmp/installed} 2>&1) || fail "$install_line failed: $installed"
for program in kel-do kel-do-desktop maintenance/kel-do-update-helper; do
  [ -x "$tmp/installed/$program" ] || fail "$install_line installed no $program: $(ls -R "$tmp/installed")"
done
ran_inline 'cmake --install build --prefix DIR'

# scripts/run.sh as printed, in a copy of the scripts: its build would reconfigure the build folder this suite
# runs from (without tests), so cmake is played by a stand-in that records the steps and puts the suite's own
# kel-do where the build leaves it, and a window program that only says it started; the packages read as
# installed, and an install would fail.
run_head='bash scripts/run.sh               # on a desktop: the Kel-Do window on your library'
tree="$tmp/run-tree"
mkdir -p "$tree/scripts" "$tmp/run-bin" "$tmp/run-here"
cp "$repo/scripts/run.sh" "$repo/scripts/setup.sh" "$tree/scripts/"
printf '#!/bin/sh\nprintf "install ok installed"\n' > "$tmp/run-bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >> "%s/run.log"; exit 1\n' "$tmp" > "$tmp/run-bin/apt-get"
cat > "$tmp/run-bin/cmake" <<SH
#!/bin/sh
echo "cmake \$*" >> "$tmp/run.log"
if [ "\$1" = --build ]; then
  mkdir -p "\$2"
  printf '#!/bin/sh\\nexec "%s/kel-do" "\$@"\\n' "$build" > "\$2/kel-do"
  printf '#!/bin/sh\\necho "desktop started \$*"\\n' > "\$2/kel-do-desktop"
  chmod +x "\$2/kel-do" "\$2/kel-do-desktop"
fi
SH
chmod +x "$tmp/run-bin/"*
runs() { # $1: the folder to run from; the rest: the environment
  local here="$1"; shift
  (cd "$here" && env -u DISPLAY -u WAYLAND_DISPLAY PATH="$tmp/run-bin:$PATH" KEL_DO_DATA_ROOT="$tmp/run-root" \
    KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" "$@" bash -e -c "$line" 2>&1)
}
seen_run=0
while IFS= read -r line; do
  case "$line" in
    'bash scripts/run.sh')
      # Where there is no display it prints kel-do's guide; on a desktop the window starts.
      got=$(runs "$tree") || fail "$line failed: $got"
      grep -q 'library-fixture' <<<"$got" || fail "$line without a display printed: $got"
      got=$(runs "$tree" DISPLAY=:99) || fail "$line on a desktop failed: $got"
      [ "$(tail -n 1 <<<"$got")" = "desktop started " ] || fail "$line on a desktop did not start the window: $got" ;;
    'bash scripts/run.sh list')
      # Its arguments go to kel-do: a new library lists nothing.
      got=$(runs "$tree") || fail "$line failed: $got"
      grep -q '^\[\]$' <<<"$got" || fail "$line printed: $got" ;;
    *) fail "a run.sh line this check does not know: $line" ;;
  esac
  seen_run=$((seen_run + 1))
done < <(block "$run_head" | sed 's/ *#.*//')
[ "$seen_run" = 2 ] || fail "the run.sh block lost a line"
# Relative paths mean what they mean in the caller's folder.
line="bash $tree/scripts/run.sh library-fixture demo.sqlite3 demo-library"
got=$(runs "$tmp/run-here") || fail "run.sh with relative paths failed: $got"
[ -f "$tmp/run-here/demo.sqlite3" ] && [ -d "$tmp/run-here/demo-library" ] || fail "run.sh did not run in the caller's folder: $got"
grep -q -- '-DKELDO_BUILD_TESTS=OFF' "$tmp/run.log" || fail "run.sh configured another build: $(cat "$tmp/run.log")"
grep -q '^apt-get' "$tmp/run.log" && fail "run.sh installed packages that were there: $(cat "$tmp/run.log")"
ran_block "$run_head"

# --- The loopback site ---------------------------------------------------------------------------------------
# A fake_sites line as printed, run from a folder holding `site` and `build`, its CA file where the test keeps
# it; sets port, ca_printed and ca_here.
serve() {
  local line="$1" name="$2" ca
  ca=$(sed -n 's/.*--ca-out \([^ ]*\).*/\1/p' <<<"$line")
  [ -n "$ca" ] || fail "the fake_sites command names no CA file: $line"
  ca_printed=$ca
  ca_here="$tmp/$name-ca.pem"
  (cd "$tmp" && exec ${line/--ca-out $ca/--ca-out $ca_here} > "$tmp/$name.out" < /dev/null) &
  servers+=($!)
  for _ in $(seq 100); do grep -q '^KEL_DO_NET_CA_FILE=' "$tmp/$name.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^KEL_DO_NET_CONNECT_TO=:443:127.0.0.1:\([0-9]*\)$/\1/p' "$tmp/$name.out")
  [ -n "$port" ] || fail "fake_sites printed no port: $(cat "$tmp/$name.out")"
}
# Lines of a block with the printed port and CA file replaced by the running server's.
local_to() { local text="${1//127.0.0.1:N/127.0.0.1:$port}"; printf '%s\n' "${text//$ca_printed/$ca_here}"; }
on_site() { KEL_DO_NET_CONNECT_TO=":443:127.0.0.1:$port" KEL_DO_NET_CA_FILE="$ca_here" "$@"; }

# The site layout the README shows, its files made where it says: a series page with two episodes, the same
# page for `?ep=2`, and a busy page with its headers.
layout_head='site/www.animeworld.so/play/esempio.AbCd          # https://www.animeworld.so/play/esempio.AbCd'
while read -r path _; do mkdir -p "$(dirname "$tmp/$path")"; : > "$tmp/$path"; done < <(block "$layout_head")
page="$tmp/site/www.animeworld.so/play/esempio.AbCd"
[ -f "$page" ] || fail "the README's layout names no series page"
cat > "$page" <<'HTML'
<html><head><title>Esempio Streaming</title></head><body><div class="widget info">
<h1 id="anime-title" class="title">Esempio</h1><dl class="meta"><dt>Stato:</dt><dd>In corso</dd></dl></div>
<div class="widget servers"><div class="server active" data-name="9"><ul class="episodes range active">
<li class="episode"><a data-episode-num="1" href="/play/esempio.AbCd/1">1</a></li>
<li class="episode"><a data-episode-num="2" href="/play/esempio.AbCd/2">2</a></li>
</ul></div></div></body></html>
HTML
echo '<html><body>episodio 2</body></html>' > "$page?ep=2"
echo '<html><body>busy</body></html>' > "$tmp/site/www.animeworld.so/busy.html"
printf 'Status: 503\nRetry-After: 120\n' > "$tmp/site/www.animeworld.so/busy.html.headers"
ran_block "$layout_head"

scraped=$(as_printed 'kel-do scrape PAGE.html URL' "$page" https://www.animeworld.so/play/esempio.AbCd) || fail "scrape failed"
grep -q '"title": "Esempio"' <<<"$scraped" || fail "scrape of the saved page printed: $scraped"
ran_inline 'kel-do scrape PAGE.html URL'

alone_head='# built with the tests (bash scripts/test.sh), or alone:'
alone=$(block "$alone_head")
# Its cmake line configures and builds the build folder this suite is running from: the suite has built those
# targets already.
grep -q '^cmake -S . -B build .*--target fake_sites net_fetch$' <<<"$alone" || fail "the README's build line changed: $alone"
serve "$(grep '^build/tests/support/fake_sites ' <<<"$alone")" site
grep -q "^# prints: port N, KEL_DO_NET_CONNECT_TO=:443:127.0.0.1:N, KEL_DO_NET_CA_FILE=$ca_printed$" <<<"$alone" ||
  fail "the README's account of what fake_sites prints: $alone"
grep -q "^port $port$" "$tmp/site.out" || fail "fake_sites printed: $(cat "$tmp/site.out")"
# Its kel-do line with `...` standing for a command: the series read from the loopback site.
kel_line=$(local_to "$(grep '^KEL_DO_NET_CONNECT_TO=' <<<"$alone")")
added=$(cd "$tmp" && KEL_DO_DATA_ROOT="$tmp/site-root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" \
  bash -c "${kel_line/ .../ add https://www.animeworld.so/play/esempio.AbCd}" 2>&1) || fail "kel-do add on the site failed: $added"
listed=$(KEL_DO_DATA_ROOT="$tmp/site-root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" "$build/kel-do" list)
grep -q 'esempio.AbCd' <<<"$listed" || fail "the series read from the site is not listed: $listed"
fetched=$(cd "$tmp" && on_site build/tests/support/net_fetch https://www.animeworld.so/busy.html)
grep -q '^status 503$' <<<"$fetched" || fail "net_fetch of the busy page printed: $fetched"
fetched=$(cd "$tmp" && on_site build/tests/support/net_fetch 'https://www.animeworld.so/play/esempio.AbCd?ep=2')
grep -q 'episodio 2' <<<"$fetched" || fail "the page for ?ep=2 was not preferred: $fetched"
ran_block "$alone_head"; ran_inline 'build/tests/support/net_fetch URL'

# The desktop_invoke example as printed, with a private data root.
invoke_head="printf '%s\\n' '[\"library_add\",{\"rawUrls\":\"https://www.animeworld.so/play/esempio.AbCd\"}]' '[\"library_snapshot\"]' |"
command=$(local_to "$(block "$invoke_head")")
out=$(cd "$tmp" && KEL_DO_DATA_ROOT="$tmp/root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" bash -c "$command")
grep -q '"seq":1,"ok":{"added":1,' <<<"$out" || fail "library_add did not add the series: $out"
# The two commands run side by side (answers may come in either order): the snapshot answers, and a later one
# lists the series.
grep -q '"seq":2,"ok":{' <<<"$out" || fail "library_snapshot did not answer: $out"
grep -q '"err"' <<<"$out" && fail "a command failed: $out"
again=$(echo '["library_snapshot"]' | KEL_DO_DATA_ROOT="$tmp/root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" \
  "$build/tests/support/desktop_invoke")
grep -q '"url":"https://www.animeworld.so/play/esempio.AbCd"' <<<"$again" || fail "the series was not stored: $again"
ran_block "$invoke_head"; ran_inline 'build/tests/support/desktop_invoke'

# The follow example, line by line as printed, on a fresh data root: DIR is that root, the demo library a folder
# of the test's own, and the runner stops after its first pass instead of running until stopped.
follow_head='build/kel-do add https://www.animeworld.so/play/esempio.AbCd      # with KEL_DO_DATA_ROOT=DIR and the site'
follow=$(block "$follow_head")
grep -q "build/tests/support/follow_runner --data-root DIR" <<<"$follow" || fail "the README shows no follow example"
follow=${follow//\/tmp\/demo-library/$tmp/demo-library}
follow=${follow//--data-root DIR/--data-root $tmp/follow-root}
follow=${follow//follow_runner /follow_runner --passes 1 }
mkdir -p "$tmp/demo-library"
ran=$(cd "$tmp" && KEL_DO_DATA_ROOT="$tmp/follow-root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" \
  on_site timeout 60 bash -e -c "$follow" 2>&1) || fail "the follow example failed: $ran"
grep -q '"ok":{' <<<"$ran" || fail "library_followed_set did not answer ok: $ran"
grep -q '^pass 1 runtime_running=true$' <<<"$ran" || fail "follow_runner did not finish its pass: $ran"
grep -q '^stopped$' <<<"$ran" || fail "follow_runner did not stop: $ran"
# `settings` shows the folder the example set, and takes the other keys it names.
KEL_DO_DATA_ROOT="$tmp/follow-root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" "$build/kel-do" settings total_connections 20 > /dev/null
settings=$(KEL_DO_DATA_ROOT="$tmp/follow-root" KEL_DO_DIAGNOSTICS_DIR="$tmp/logs" "$build/kel-do" settings)
grep -q "\"download_path\": \"$tmp/demo-library\"" <<<"$settings" || fail "settings shows another folder: $settings"
grep -q '"max_total_connections": 20' <<<"$settings" || fail "settings total_connections was not kept: $settings"
ran_block "$follow_head"
ran_inline 'build/tests/support/follow_runner' 'build/tests/support/follow_runner --data-root DIR [--passes N] [--wait-ms M]' \
  'kel-do settings download_path' 'kel-do settings total_connections' 'kel-do settings'

# The media host: a file served whole, then the fault its sidecar names, each request on fake_sites' output.
media_head='build/tests/support/fake_sites --root site --media media --ca-out /tmp/fake-ca.pem'
media=$(block "$media_head")
mkdir -p "$tmp/media/cdn.example.org/ep"
seq 20000 > "$tmp/media/cdn.example.org/ep/1.mp4"
serve "$(head -n 1 <<<"$media")" media
fetched=$(cd "$tmp" && on_site bash -e -c "$(tail -n +2 <<<"$media")" 2>&1) || fail "the media example failed: $fetched"
[ "$(grep -c '^final_url https://cdn.example.org/ep/1.mp4$' <<<"$fetched")" = 2 ] || fail "net_fetch printed: $fetched"
grep -Eq '^media GET cdn.example.org /ep/1.mp4 -> 200( |$)' "$tmp/media.out" &&
  grep -Eq '^media GET cdn.example.org /ep/1.mp4 -> 503( |$)' "$tmp/media.out" || fail "fake_sites printed: $(cat "$tmp/media.out")"
ran_block "$media_head"

# The synopsis sites: a lookup, then a seed and a refresh of a scratch library (ROOT a new folder).
wiki_head='build/tests/support/fake_sites --root site --wikimedia --ca-out /tmp/fake-ca.pem'
wiki=$(block "$wiki_head")
serve "$(head -n 1 <<<"$wiki")" wikimedia
wiki=$(tail -n +2 <<<"$wiki")
synopsis=$(cd "$tmp" && on_site bash -e -c "${wiki//ROOT/$tmp/synopsis-root}" 2>&1) || fail "the wikimedia example failed: $synopsis"
grep -q '"article":"https://it.wikipedia.org/wiki/Mononoke_(anime)"' <<<"$synopsis" || fail "synopsis_probe lookup printed: $synopsis"
[ "$(tail -n 1 <<<"$synopsis")" = saved ] || fail "synopsis_probe refresh printed: $synopsis"
ran_block "$wiki_head"; ran_inline 'synopsis_probe lookup' 'synopsis_probe seed ROOT' 'synopsis_probe refresh ROOT URL'

# Every decision to run was kept.
for head in "${!blocks[@]}"; do
  [ "${blocks[$head]}" != run ] || [ -n "${ran[b:$head]+x}" ] || fail "a block marked run was not run: $head"
done
for command in "${!inline[@]}"; do
  [ "${inline[$command]}" != run ] || [ -n "${ran[i:$command]+x}" ] || fail "a command marked run was not run: $command"
done
skipped=0
for decision in "${blocks[@]}" "${inline[@]}"; do [ "$decision" = run ] || skipped=$((skipped + 1)); done
echo "README commands: ${#ran[@]} run as printed, $skipped skipped with a reason"
