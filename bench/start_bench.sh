#!/usr/bin/env bash
# What an ordinary start costs, run by hand (not in CI):
#
#   bench/start_bench.sh [BUILD_DIR] [REFERENCE_BUILD_DIR] [ROUNDS]
#
# 1. An up-to-date start of install_bench.sh's generated game (bench_game.sh, GAME_MIB MiB,
#    default 1024) through a loopback nginx: the requests and the bytes nginx sent.
# 2. The time from the launcher's start to the game's start (a script game that writes a file)
#    with a version installed and a store that cannot be reached: the store's port refusing
#    connections, and a host name that does not resolve (under .invalid). Median of ROUNDS
#    (default 3).
#
# REFERENCE_BUILD_DIR, when given, holds another build of the launcher (an earlier commit, say)
# measured the same way in the same run, for a before and after.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
reference=${2:+$(cd "$2" && pwd)}
rounds=${3:-3}
game_mib=${GAME_MIB:-1024}
source "$here/../scripts/nginx-serve.sh"
source "$here/bench_game.sh"
bench_programs "$build"
builds=("$build")
[ -z "$reference" ] || builds+=("$reference")

bench_work start-bench
echo "work folder: $work, cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"

bench_game "$game_mib"
echo "game: $(find "$v1" -type f | wc -l) files, $(du -sm --apparent-size "$v1" | cut -f1) MiB; manifest $(stat -c %s "$store/manifests/1.json") B"
start_counting_nginx "$work/nginx" "$store"
base="http://127.0.0.1:$nginx_port"

root=$work/root
make_root() {  # LAUNCHER BASE
  rm -rf "$root"
  mkdir -p "$root"
  cp "$1" "$root/RoDizudizi.exe"
  printf '{"base":"%s","pubkey":"%s"}\n' "$2" "$pubkey" >"$root/rodizudizi.json"
}
now() { date +%s.%N; }
elapsed() { echo "$1 $(now)" | awk '{printf "%.3f", $2 - $1}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo
echo "== up-to-date start: requests and bytes sent by nginx =="
for b in "${builds[@]}"; do
  make_root "$b/src/launcher/rodizudizi" "$base"
  "$root/RoDizudizi.exe" -no-pause -no-launch >/dev/null
  : >"$work/nginx/access.log"
  "$root/RoDizudizi.exe" -no-pause -no-launch >/dev/null
  grep -q 'Up to date (1)' "$root/state/launcher.log" || { echo "not up to date" >&2; exit 1; }
  sleep 0.2  # nginx writes its log line after the response
  awk -v b="$b" '{n++; s += $2; keys = keys " " $1} END {printf "%s: %d requests, %d bytes:%s\n", b, n, s, keys}' "$work/nginx/access.log"
done

# ---- offline: a small installed game whose start writes a file ----
game=$work/small
rm -rf "$game" "$work/small-store"
mkdir -p "$game/bin"
printf '#!/bin/sh\ntouch "$(dirname "$0")/../../started"\n' >"$game/bin/game.sh"
chmod 755 "$game/bin/game.sh"
"$publish" release -store "$work/small-store" -from "$game" -version 1 -launch bin/game.sh -key "$work/key" >/dev/null 2>&1
stop_nginx
start_nginx "$work/nginx2" "    location / { root $work/small-store; }"
small_base="http://127.0.0.1:$nginx_port"
refused_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

to_game() {  # prints the seconds from the launcher's start to the game's
  rm -f "$root/started"
  local t0 i
  t0=$(now)
  "$root/RoDizudizi.exe" -no-pause >/dev/null 2>&1 &
  local pid=$!
  for i in $(seq 6000); do
    [ -e "$root/started" ] && break
    sleep 0.005
  done
  local t
  t=$(elapsed "$t0")
  wait "$pid" || true
  [ -e "$root/started" ] || { echo "the game did not start" >&2; cat "$root/state/launcher.log" >&2; exit 1; }
  echo "$t"
}

echo
echo "== offline start: seconds to the game's start with a version installed (median of $rounds) =="
for b in "${builds[@]}"; do
  for store_at in "http://127.0.0.1:$refused_port" "http://rodizudizi-store.invalid"; do
    make_root "$b/src/launcher/rodizudizi" "$small_base"
    "$root/RoDizudizi.exe" -no-pause -no-launch >/dev/null
    printf '{"base":"%s","pubkey":"%s"}\n' "$store_at" "$pubkey" >"$root/rodizudizi.json"
    times=()
    for _ in $(seq "$rounds"); do times+=("$(to_game)"); done
    echo "$b, store $store_at: $(median "${times[@]}") s (rounds: ${times[*]})"
  done
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
