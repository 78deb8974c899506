#!/usr/bin/env bash
# Compressed chunk objects against raw ones, run by hand (not in CI):
#
#   bench/compress_bench.sh [BUILD_DIR] [ROUNDS]
#
# Two games: the benchmark game of bench/bench_game.sh (GAME_MIB, default 256: random bytes
# standing in for game data that is compressed already, and a few text files) and a game of
# typical files (bench/mixed_game.py, MIXED_MIB, default 256: machine code, text, uncompressed
# audio and textures, compressed media). Each is published twice: into a raw store
# (-compress 0, the reference) and into a compressed store (-compress LEVEL, default 3), with
# the publish time of each. Then, ROUNDS times (default 3) in alternating order, a fresh install
# of each store from a loopback nginx by the launcher: the bytes nginx sent for chunk objects and
# the wall time, with the ratio compressed / raw of the medians. Last, for the typical game, the
# publish time and the compressed share at levels 1, 3, 9 and 19 (LEVELS) against the raw publish.
#
# Everything lives in BENCH_DIR (default: a new folder in TMPDIR). BUILD_DIR (default build)
# must hold the launcher and rodizudizi-publish.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
game_mib=${GAME_MIB:-256}
mixed_mib=${MIXED_MIB:-256}
level=${LEVEL:-3}
source "$here/../scripts/nginx-serve.sh"
source "$here/bench_game.sh"
bench_programs "$build"

bench_work compress-bench
echo "work folder: $work ($(df --output=fstype "$work" | tail -1)), cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"

now() { date +%s.%N; }
elapsed() { echo "$1 $(now)" | awk '{printf "%.3f", $2 - $1}'; }
ratio() { echo "$1 $2" | awk '{printf "%.3f", $1 / $2}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# The games: the benchmark game's version 1 (bench_game.sh also makes its store and key, which
# this script does not use) and the typical one.
bench_game "$game_mib"
rm -rf "$store"
games=(bench mixed)
declare -A dir
dir[bench]=$v1
dir[mixed]=$work/mixed
[ -d "${dir[mixed]}" ] || python3 "$here/mixed_game.py" "${dir[mixed]}" "$mixed_mib"
for g in "${games[@]}"; do
  echo "game $g: $(find "${dir[$g]}" -type f | wc -l) files, $(du -sm --apparent-size "${dir[$g]}" | cut -f1) MiB"
done

# publish_to STORE GAME LEVEL [OPTIONS...]: publishes version 1 into a new store; prints seconds.
publish_to() {
  local st=$1 g=$2 lv=$3
  shift 3
  rm -rf "$st"
  sync
  local t0
  t0=$(now)
  "$publish" release -store "$st" -from "${dir[$g]}" -version 1 -launch Game.exe -compress "$lv" "$@" >"$work/publish.out" 2>/dev/null ||
    { cat "$work/publish.out" >&2; exit 1; }
  elapsed "$t0"
}

echo
echo "== publishing: raw store (-compress 0) vs compressed store (-compress $level) =="
declare -A pub_raw pub_z
for g in "${games[@]}"; do
  # Both publishes read the game from the page cache.
  find "${dir[$g]}" -type f -exec cat {} + >/dev/null
  pub_raw[$g]=$(publish_to "$work/store-$g-raw" "$g" 0)
  pub_z[$g]=$(publish_to "$work/store-$g-z" "$g" "$level")
  echo "$g: raw ${pub_raw[$g]} s, compressed ${pub_z[$g]} s (ratio $(ratio "${pub_z[$g]}" "${pub_raw[$g]}")); $(grep -o '[0-9]* compressed ([^)]*)' "$work/publish.out" || echo 'no compressed objects')"
done

# ---- nginx over all stores ----
start_counting_nginx "$work/nginx" "$work"
base="http://127.0.0.1:$nginx_port"
object_bytes() { awk '$1 ~ /\/objects\// {s += $2} END {print s + 0}' "$work/nginx/access.log"; }

root=$work/root
# install STORE GAME: a fresh install; prints seconds and the bytes sent for chunk objects.
install() {
  local st=$1 g=$2
  rm -rf "$root"
  mkdir -p "$root"
  cp "$launcher" "$root/RoDizudizi.exe"
  printf '{"base":"%s/%s"}\n' "$base" "$(basename "$st")" >"$root/rodizudizi.json"
  : >"$work/nginx/access.log"
  sync
  local t0 t
  t0=$(now)
  "$root/RoDizudizi.exe" -no-pause -no-launch >"$work/out" 2>&1 ||
    { cat "$work/out" "$root/state/launcher.log" >&2; exit 1; }
  t=$(elapsed "$t0")
  grep -q ' Updated (none) -> 1: ' "$root/state/launcher.log" || { echo "install did not finish" >&2; exit 1; }
  diff -r -q "${dir[$g]}" "$root/game" >/dev/null || { echo "the installed game differs from $g" >&2; exit 1; }
  echo "$t $(object_bytes)"
}

echo
echo "== fresh install from loopback nginx: raw store vs compressed store (alternating) =="
for g in "${games[@]}"; do
  raw_t=(); z_t=()
  raw_b=0; z_b=0
  for r in $(seq "$rounds"); do
    if (( r % 2 )); then
      read -r t1 b1 < <(install "$work/store-$g-raw" "$g"); read -r t2 b2 < <(install "$work/store-$g-z" "$g")
    else
      read -r t2 b2 < <(install "$work/store-$g-z" "$g"); read -r t1 b1 < <(install "$work/store-$g-raw" "$g")
    fi
    raw_t+=("$t1"); z_t+=("$t2"); raw_b=$b1; z_b=$b2
    printf '%s round %d: raw %6.2f s %12d B   compressed %6.2f s %12d B\n' "$g" "$r" "$t1" "$b1" "$t2" "$b2"
  done
  mr=$(median "${raw_t[@]}"); mz=$(median "${z_t[@]}")
  echo "$g: downloaded raw $raw_b B, compressed $z_b B (ratio $(ratio "$z_b" "$raw_b")); install median raw $mr s, compressed $mz s (ratio $(ratio "$mz" "$mr")); load $(cut -d' ' -f1-3 /proc/loadavg)"
done
stop_nginx
rm -rf "$root"

echo
echo "== compression levels, typical game: publish time and object bytes against the raw publish =="
find "${dir[mixed]}" -type f -exec cat {} + >/dev/null
raw_t=$(publish_to "$work/store-level" mixed 0)
raw_objects=$(du -sb --apparent-size "$work/store-level/objects" | cut -f1)
echo "level 0 (raw): $raw_t s, objects $raw_objects B"
for lv in ${LEVELS-1 3 9 19}; do
  t=$(publish_to "$work/store-level" mixed "$lv")
  b=$(du -sb --apparent-size "$work/store-level/objects" | cut -f1)
  echo "level $lv: $t s (ratio $(ratio "$t" "$raw_t")), objects (compressed only) $b B (ratio $(ratio "$b" "$raw_objects"))"
done
rm -rf "$work/store-level"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
