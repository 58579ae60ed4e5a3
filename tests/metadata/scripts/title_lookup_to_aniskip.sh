#!/usr/bin/env bash
# A title lookup that finds MyAnimeList id 12345 leads, on the next pass, to the AniSkip request for 12345.
# Played with fake_sites (catalogue page, AniList, AniSkip), kel-do (library and consent) and the
# skip_state_driver (the player host).
#   title_lookup_to_aniskip.sh TOOLS_DIR KEL_DO WORK_DIR
set -euo pipefail
tools=$1 keldo=$2 work=$3
sites=$work/sites
mkdir -p "$sites/www.animeworld.so/play" "$sites/graphql.anilist.co" "$sites/api.aniskip.com/v2/skip-times/12345"
episodes=""
for n in 1 2; do episodes+="<li class=\"episode\"><a data-episode-num=\"$n\" href=\"/play/cielo.Ab/$n\">$n</a></li>"; done
cat > "$sites/www.animeworld.so/play/cielo.Ab" <<HTML
<html><head><title>Cielo di Vetro Streaming</title></head><body><div class="widget info">
<h1 id="anime-title" class="title">Cielo di Vetro</h1></div><div class="widget servers">
<div class="server active" data-name="9"><ul class="episodes range active">$episodes</ul></div></div></body></html>
HTML
cat > "$sites/graphql.anilist.co/index.html" <<'JSON'
{"data":{"Page":{"pageInfo":{"hasNextPage":false},"media":[{"id":7,"idMal":12345,"format":"TV","episodes":2,"title":{"romaji":"Cielo di Vetro","english":null,"native":null},"synonyms":[]}]}}}
JSON
cat > "$sites/api.aniskip.com/v2/skip-times/12345/1" <<'JSON'
{"found":true,"results":[{"interval":{"startTime":0.0,"endTime":90.0},"skipType":"op","skipId":"op-1","episodeLength":1440.0}],"statusCode":200}
JSON

coproc SITES { exec "$tools/fake_sites" --root "$sites" --ca-out "$work/ca.pem" --stop-on-stdin-eof; }
read -r _ port <&"${SITES[0]}"
export KEL_DO_NET_CONNECT_TO=":443:127.0.0.1:$port" KEL_DO_NET_CA_FILE="$work/ca.pem"
export KEL_DO_DATA_ROOT="$work/root" KEL_DO_DIAGNOSTICS_DIR="$work/logs"
url=https://www.animeworld.so/play/cielo.Ab
"$keldo" metadata-consent on > /dev/null
"$keldo" add "$url" > /dev/null

out=$("$tools/skip_state_driver" --data-root "$work/root" <<LINES
{"op":"open","series_id":"$url","episode_id":"1","edition_id":"edizione","eligibility":null}
{"op":"pass","duration":1440000,"now":1800000000}
{"op":"pass","duration":1440000,"now":1800000001}
{"op":"snapshot","duration":1440000,"now":1800000002}
LINES
)
echo "$out"
lines=()
while IFS= read -r line; do lines+=("$line"); done <<< "$out"
grep -q '"title_lookup":true,"eligibility":{"kind":"catalog_title_n_to_n","mal_id":12345,"episode":1}' <<< "${lines[1]}"
grep -q '"aniskip":false' <<< "${lines[1]}"
grep -q '"title_lookup":false' <<< "${lines[2]}"
grep -q '"aniskip":true,"applied":true' <<< "${lines[2]}"
grep -q '"mode":"automatic_applied"' <<< "${lines[3]}"
echo "scenario passed"
