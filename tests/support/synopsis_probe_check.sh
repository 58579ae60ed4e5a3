#!/usr/bin/env bash
# The synopsis probe against the loopback Wikimedia fakes: one valid article, then a refresh that saves and a
# second one that finds the cache.   Usage: synopsis_probe_check.sh TOOLS_DIR
set -euo pipefail
tools="$1"
work="$(mktemp -d)"
coproc FAKE { exec "$tools/fake_sites" --wikimedia --ca-out "$work/ca.pem" --stop-on-stdin-eof; }
trap 'exec {FAKE[1]}>&-; wait "$FAKE_PID" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r _port <&"${FAKE[0]}"
read -r connect <&"${FAKE[0]}"
read -r ca <&"${FAKE[0]}"
export "${connect?}" "${ca?}"

expected='{"text":"Un misterioso farmacista viaggia nel Giappone dell'"'"'epoca Edo e affronta i mononoke, spiriti nati dai rancori degli uomini & delle cose.","article":"https://it.wikipedia.org/wiki/Mononoke_(anime)","revision":140000001,"qid":"Q1047","license_url":"https://creativecommons.org/licenses/by-sa/4.0/","license_name":"Creative Commons Attribution-Share Alike 4.0"}'
got="$("$tools/synopsis_probe" lookup --mal 21 --anilist 21)"
[ "$got" = "$expected" ] || { echo "lookup printed: $got" >&2; exit 1; }
got="$("$tools/synopsis_probe" lookup --mal 999)"
[ "$got" = '{"outcome":"NotFound"}' ] || { echo "lookup of an unknown id printed: $got" >&2; exit 1; }

url="https://www.animeworld.so/play/mononoke.AbCd"
"$tools/synopsis_probe" seed "$work/root" "$url"
first="$("$tools/synopsis_probe" refresh "$work/root" "$url")"
second="$("$tools/synopsis_probe" refresh "$work/root" "$url")"
[ "$first" = saved ] && [ "$second" = cached ] || { echo "refreshes answered $first, $second" >&2; exit 1; }
echo "synopsis probe: lookup and refresh pair as expected"
