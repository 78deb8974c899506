#!/usr/bin/env bash
# Fresh install at internet latency, run by hand (not in CI):
#
#   bench/latency_bench.sh [BUILD_DIR] [DELAYS_MS...]
#
# Publishes the generated game (bench/bench_game.sh, GAME_MIB MiB, default 512) to a loopback
# nginx and, for each delay (default 0 20 50 150 ms), puts bench/delay_proxy.py in front of it:
# every request and every new connection then waits that long, as on a line to a far server.
# Through the same proxy in the same run it installs the game with the launcher and fetches the
# same chunk objects with `curl --parallel --parallel-max 16` (and 4), each followed by `sync`
# (the launcher flushes what it writes). Reports the launcher's time against curl x16 (goal at 50
# and 150 ms: at most 1.2) and its peak memory (/usr/bin/time -v) against the bound
# in-flight requests x largest chunk + 64 MiB + 2 x manifest. RATE_MIB_S caps the proxy's
# bandwidth (default: none). ROUNDS (default 1) repeats each delay; medians are shown. X4=0 leaves
# out curl x4 (slow at long delays). WINE_EXE=<RoDizudizi.exe> also installs with the Windows
# build under wine (its prefix next to the exe's build folder, WINEPREFIX to choose another)
# through the same proxy, and reports its time against the Linux launcher's and curl x16.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
shift || true
delays=("$@")
[ ${#delays[@]} -gt 0 ] || delays=(0 20 50 150)
game_mib=${GAME_MIB:-512}
rounds=${ROUNDS:-1}
rate=${RATE_MIB_S:-}
x4=${X4:-1}
wine_exe=${WINE_EXE:-}
inflight=${INFLIGHT:-32}  # the launcher's ceiling of requests in flight
launcher=$build/src/launcher/rodizudizi
publish=$build/src/publish/rodizudizi-publish
for tool in "$launcher" "$publish"; do
  [ -x "$tool" ] || { echo "no $tool; build first" >&2; exit 2; }
done
source "$here/../scripts/nginx-serve.sh"

work=${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/latency-bench.XXXXXX")}
chmod 755 "$work"
nginx_pid=""
proxy_pid=""
stop_proxy() {
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  proxy_pid=""
}
cleanup() {
  stop_proxy
  stop_nginx
  [ -z "$wine_exe" ] || bash "$here/../scripts/wine-server.sh" stop "$wine_prefix"
  [ -n "${BENCH_DIR:-}" ] || rm -rf "$work"
}
if [ -n "$wine_exe" ]; then
  wine_exe=$(cd "$(dirname "$wine_exe")" && pwd)/$(basename "$wine_exe")
  [ -e "$wine_exe" ] || { echo "no $wine_exe" >&2; exit 2; }
  # The prefix of the Windows build folder (build-windows/src/launcher/RoDizudizi.exe).
  wine_prefix=${WINEPREFIX:-$(cd "$(dirname "$wine_exe")/../.." && pwd)/wineprefix}
  export WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
fi
trap cleanup EXIT
echo "work folder: $work, cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"

source "$here/bench_game.sh"
bench_game "$game_mib"
manifest=$store/manifests/1.json
read -r objects largest < <(python3 -c '
import json, sys
cs = {c["h"]: c["n"] for f in json.load(open(sys.argv[1]))["files"] for c in f["chunks"] or []}
print(len(cs), max(cs.values()))' "$manifest")
echo "v1: $(find "$v1" -type f | wc -l) files, $(du -sm --apparent-size "$v1" | cut -f1) MiB, $objects chunk objects, largest $((largest / 1024)) KiB"
limit_kib=$(( (inflight * largest + 64 * 1048576 + 2 * $(stat -c %s "$manifest")) / 1024 ))

start_nginx "$work/nginx" "    location / { root $store; }"
[ -z "$wine_exe" ] || bash "$here/../scripts/wine-server.sh" start "$wine_prefix"

start_proxy() {
  stop_proxy
  coproc PROXY { exec python3 "$here/delay_proxy.py" "$nginx_port" "$1" $rate; }
  proxy_pid=$PROXY_PID
  read -r proxy_port <&"${PROXY[0]}"
  base="http://127.0.0.1:$proxy_port"
}

now() { date +%s.%N; }
elapsed() { echo "$1 $(now)" | awk '{printf "%.3f", $2 - $1}'; }

# curl X: the chunk objects through the proxy into files, then sync.
reference() {
  local par=$1
  rm -rf "$work/ref"
  mkdir -p "$work/ref"
  chunk_urls "$manifest" "$base" "$work/ref" >"$work/curl.cfg"
  sync
  local t0
  t0=$(now)
  curl -s -S --no-progress-meter --fail --parallel --parallel-max "$par" --config "$work/curl.cfg"
  sync
  elapsed "$t0"
  rm -rf "$work/ref"
}

root=$work/root
# install [wine]: a fresh install with the Linux launcher, or with the Windows one under wine;
# prints its wall time and peak memory (KiB; under wine the wine process's, not the server's).
install() {
  rm -rf "$root"
  mkdir -p "$root"
  local run=()
  if [ "${1:-}" = wine ]; then
    cp "$wine_exe" "$root/RoDizudizi.exe"
    run=(/usr/lib/wine/wine64)
  else
    cp "$launcher" "$root/RoDizudizi.exe"
  fi
  printf '{"base":"%s","pubkey":"%s"}\n' "$base" "$pubkey" >"$root/rodizudizi.json"
  sync
  local t0 t
  t0=$(now)
  /usr/bin/time -v -o "$work/time" "${run[@]}" "$root/RoDizudizi.exe" -no-pause -no-launch >"$work/out" 2>&1 ||
    { cat "$work/out" "$root/state/launcher.log" >&2; exit 1; }
  t=$(elapsed "$t0")
  grep -q ' Updated (none) -> 1: ' "$root/state/launcher.log" || { echo "install did not finish" >&2; exit 1; }
  echo "$t $(awk -F': ' '/Maximum resident/ {print $2}' "$work/time")"
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo
printf '%-6s %10s %10s %10s %7s %10s' "delay" "launcher" "curl x16" "curl x4" "ratio" "peak MiB"
[ -z "$wine_exe" ] || printf ' %10s %11s %10s' "wine" "wine/linux" "wine/curl"
printf '  %s\n' "load"
for d in "${delays[@]}"; do
  start_proxy "$d"
  li=() c16=() c4=() wi=()
  peak=0
  for r in $(seq "$rounds"); do
    c16+=("$(reference 16)")
    read -r t rss < <(install)
    li+=("$t")
    (( rss > peak )) && peak=$rss
    diff -r -q "$v1" "$root/game" >/dev/null || { echo "the installed game differs from v1" >&2; exit 1; }
    if [ "$x4" = 1 ]; then c4+=("$(reference 4)"); else c4+=(0); fi
    if [ -n "$wine_exe" ]; then
      read -r t _ < <(install wine)
      wi+=("$t")
      diff -r -q "$v1" "$root/game" >/dev/null || { echo "wine: the installed game differs from v1" >&2; exit 1; }
    fi
  done
  ml=$(median "${li[@]}")
  m16=$(median "${c16[@]}")
  m4=$(median "${c4[@]}")
  printf '%-6s %9.2fs %9.2fs %9.2fs %7.2f %10d' "${d}ms" "$ml" "$m16" "$m4" \
    "$(echo "$ml $m16" | awk '{print $1 / $2}')" $((peak / 1024))
  if [ -n "$wine_exe" ]; then
    mw=$(median "${wi[@]}")
    printf ' %9.2fs %11.2f %10.2f' "$mw" "$(echo "$mw $ml" | awk '{print $1 / $2}')" \
      "$(echo "$mw $m16" | awk '{print $1 / $2}')"
  fi
  printf '  %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
done
stop_proxy
echo "memory bound: $((limit_kib / 1024)) MiB = $inflight in flight x largest chunk ($((largest / 1024)) KiB) + 64 MiB + 2 x manifest"
