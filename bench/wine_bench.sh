#!/usr/bin/env bash
# Benchmark of the Windows launcher under wine against the Linux launcher in the same run, both
# on one loopback nginx, run by hand (not in CI):
#
#   bench/wine_bench.sh [LINUX_BUILD] [WINDOWS_BUILD] [ROUNDS]
#
# 1. Fresh install of the install benchmark's generated game (GAME_MIB, default 256), the two
#    launchers alternating in each round: wall time ratio wine / Linux (goal: at most 2).
# 2. Update to its patch release from a copy of the installed version 1: the same ratio.
# 3. Where the gap comes from: `-verify` of an up-to-date install opens, reads and hashes every
#    installed file once and downloads nothing; an install hashes every byte twice (each chunk as
#    it arrives, then each staged file), so twice the -verify gap bounds what CNG's SHA-256 costs
#    against OpenSSL's from above (step 4 measures the hashing alone). Wine's own start-up is
#    measured with -version.
# 4. Wine's floors, when both builds hold bench/system_bench: SHA-256 of the bytes an install
#    hashes, the life of the files an install writes (each game file staged, flushed, read back,
#    renamed into its folder and deleted; each chunk object's part file written, read back and
#    deleted) and GET of every object of the store, each on Linux and under wine.
# 5. The size of RoDizudizi.exe (goal: under 4 MB, stripped).
#
# The builds must hold rodizudizi and rodizudizi-publish (make build) and RoDizudizi.exe (make
# windows). Everything lives in BENCH_DIR (default: a new folder in TMPDIR). WINE_EXE runs another
# RoDizudizi.exe (an earlier build, to compare); FLOORS=0 skips step 4.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lbuild=$(cd "${1:-$here/../build}" && pwd)
wbuild=$(cd "${2:-$here/../build-windows}" && pwd)
rounds=${3:-3}
game_mib=${GAME_MIB:-256}
linux=$lbuild/src/launcher/rodizudizi
exe=${WINE_EXE:-$wbuild/src/launcher/RoDizudizi.exe}
publish=$lbuild/src/publish/rodizudizi-publish
for tool in "$linux" "$exe" "$publish"; do
  [ -e "$tool" ] || { echo "no $tool; build first (make build windows)" >&2; exit 2; }
done
source "$here/../scripts/nginx-serve.sh"
source "$here/bench_game.sh"
prefix=$wbuild/wineprefix
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

wine_work wine-bench
echo "work folder: $work ($(df --output=fstype "$work" | tail -1)), cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the game, two versions ----
bench_game "$game_mib"
"$publish" release -store "$store" -from "$v2" -version 2 -launch Game.exe -key "$work/key" \
  -channel next >/dev/null 2>&1
echo "v1: $(find "$v1" -type f | wc -l) files, $(du -sm --apparent-size "$v1" | cut -f1) MiB"

start_nginx "$work/nginx" "    location / { root $store; }"
base="http://127.0.0.1:$nginx_port"

now() { date +%s.%N; }
elapsed() { echo "$1 $(now)" | awk '{printf "%.3f", $2 - $1}'; }
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# launch SYSTEM ROOT ARGS...: runs that system's launcher of ROOT, prints its wall time.
launch() {
  local system=$1 dir=$2 t0 t
  shift 2
  t0=$(now)
  if [ "$system" = wine ]; then
    /usr/lib/wine/wine64 "$dir/RoDizudizi.exe" -no-pause -no-launch "$@" </dev/null >"$work/out" 2>&1
  else
    "$dir/RoDizudizi.exe" -no-pause -no-launch "$@" </dev/null >"$work/out" 2>&1
  fi || { cat "$work/out" "$dir/state/launcher.log" >&2; exit 1; }
  t=$(elapsed "$t0")
  echo "$t"
}
fresh_root() {  # SYSTEM DIR
  rm -rf "$2"
  mkdir -p "$2"
  if [ "$1" = wine ]; then cp "$exe" "$2/RoDizudizi.exe"; else cp "$linux" "$2/RoDizudizi.exe"; fi
  printf '{"base":"%s","pubkey":"%s"}\n' "$base" "$pubkey" >"$2/rodizudizi.json"
}
install() {  # SYSTEM: fresh install into $work/SYSTEM
  fresh_root "$1" "$work/$1"
  sync
  local t
  t=$(launch "$1" "$work/$1")
  grep -q ' Updated (none) -> 1: ' "$work/$1/state/launcher.log" || { echo "$1: no install" >&2; exit 1; }
  echo "$t"
}

echo
echo "== fresh install: RoDizudizi.exe under wine vs the Linux launcher (alternating) =="
wine_t=()
linux_t=()
for r in $(seq "$rounds"); do
  if ((r % 2)); then
    tl=$(install linux); tw=$(install wine)
  else
    tw=$(install wine); tl=$(install linux)
  fi
  wine_t+=("$tw")
  linux_t+=("$tl")
  printf 'round %d: wine %6.2f s   linux %6.2f s   ratio %s\n' "$r" "$tw" "$tl" "$(ratio "$tw" "$tl")"
done
for s in wine linux; do
  diff -r -q "$v1" "$work/$s/game" >/dev/null || { echo "$s: the installed game differs from v1" >&2; exit 1; }
done
mw=$(median "${wine_t[@]}")
ml=$(median "${linux_t[@]}")
echo "medians: wine $mw s, linux $ml s, ratio $(ratio "$mw" "$ml") (goal <= 2)"
install_gap=$(echo "$mw $ml" | awk '{print $1 - $2}')

echo
echo "== where the gap comes from =="
vw=()
vl=()
sw=()
for r in $(seq "$rounds"); do
  vw+=("$(launch wine "$work/wine" -verify)")
  vl+=("$(launch linux "$work/linux" -verify)")
  t0=$(now)
  /usr/lib/wine/wine64 "$work/wine/RoDizudizi.exe" -version >/dev/null 2>&1
  sw+=("$(elapsed "$t0")")
done
mvw=$(median "${vw[@]}")
mvl=$(median "${vl[@]}")
msw=$(median "${sw[@]}")
hash_gap=$(echo "$mvw $mvl" | awk '{d = $1 - $2; print (d > 0 ? d : 0)}')
echo "-verify of the installed game (one SHA-256 pass): wine $mvw s, linux $mvl s; wine start-up $msw s"
echo "an install hashes every byte twice: at most $(echo "$hash_gap" | awk '{printf "%.2f", 2 * $1}') s of the" \
  "install's $(printf '%.2f' "$install_gap") s gap is CNG's hashing under wine" \
  "($(echo "$hash_gap $install_gap" | awk '{printf "%.0f", ($2 > 0 ? 100 * 2 * $1 / $2 : 0)}')%;" \
  "-verify also opens and reads every file, each open a round trip to the wine server)"

echo
echo "== wine's floors: the same work through the launcher's own layers, system_bench on both =="
sysbench_linux=$lbuild/bench/system_bench
sysbench_wine=$wbuild/bench/system_bench.exe
if [ "${FLOORS:-1}" = 0 ]; then
  echo "skipped (FLOORS=0)"
elif [ -x "$sysbench_linux" ] && [ -e "$sysbench_wine" ]; then
  # floor MODE ARGS...: runs system_bench on Linux, then under wine (absolute paths on wine's
  # drive Z:); prints both result lines.
  floor() {
    local a wargs=()
    for a in "$@"; do
      if [[ $a == /* ]]; then a="Z:${a//\//\\}"; fi
      wargs+=("$a")
    done
    "$sysbench_linux" "$@" | sed 's/^/linux /'
    /usr/lib/wine/wine64 "$sysbench_wine" "${wargs[@]}" | sed 's/^/wine  /'
  }
  # field SYSTEM MODE NAME: a value of the floors' result lines.
  field() {
    awk -v s="$1" -v m="$2" -v k="$3" '$1 == s && $2 == m {
      for (i = 3; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' "$work/floors"
  }
  # An install hashes each byte twice: the chunk as it arrives, the file for its digest.
  hash_mib=$(du -sm --apparent-size "$v1" | awk '{print 2 * $1}')
  # The game's files in their folders, each chunk object as a part file.
  { (cd "$v1" && find . -type f -printf '%s %P\n'); (cd "$store/objects" && find . -type f -printf '%s parts/%f\n'); } >"$work/files.list"
  (cd "$store" && find objects -type f) >"$work/objects"
  {
    floor hash "$hash_mib"
    rm -rf "$work/files"
    floor files "$work/files" "$work/files.list"
    rm -rf "$work/files"
    floor get "$base" "$work/objects" 32
  } >"$work/floors"
  cat "$work/floors"
  for what in hash files get; do
    l=$(field linux "$what" seconds)
    w=$(field wine "$what" seconds)
    printf '%-6s wine %7.2f s  linux %6.2f s  ratio %6.2f  wine - linux %6.2f s\n' "$what" "$w" "$l" \
      "$(ratio "$w" "$l")" "$(echo "$w $l" | awk '{print $1 - $2}')"
  done
  for op in create write flush close reopen read rename remove; do
    l=$(field linux files "$op")
    w=$(field wine files "$op")
    n=$(field linux files n)
    printf '  %-7s per file: wine %8.1f us  linux %8.1f us\n' "$op" \
      "$(echo "$w $n" | awk '{print 1e6 * $1 / $2}')" "$(echo "$l $n" | awk '{print 1e6 * $1 / $2}')"
  done
  echo "(hash: the bytes an install hashes, one thread; files: each of the game's files and chunk" \
    "objects: staged files created, written, flushed, read back, renamed into the game's folders," \
    "deleted; part files created, written, read back, deleted; one at a time; get: every" \
    "object of the store, 32 at a time, bodies dropped)"
else
  echo "no system_bench in the builds (configure both with -DRODIZUDIZI_BENCHMARKS=ON, build system_bench)"
fi

echo
echo "== update 1 -> 2 =="
for s in wine linux; do
  rm -rf "$work/$s-v1"
  cp -a "$work/$s" "$work/$s-v1"
done
update() {  # SYSTEM
  rm -rf "$work/$1"
  cp -a "$work/$1-v1" "$work/$1"
  sync
  local t
  t=$(launch "$1" "$work/$1" -channel next)
  grep -q ' Updated 1 -> 2: ' "$work/$1/state/launcher.log" || { echo "$1: no update" >&2; exit 1; }
  echo "$t"
}
uw=()
ul=()
for r in $(seq "$rounds"); do
  if ((r % 2)); then
    tl=$(update linux); tw=$(update wine)
  else
    tw=$(update wine); tl=$(update linux)
  fi
  uw+=("$tw")
  ul+=("$tl")
  printf 'round %d: wine %6.2f s   linux %6.2f s   ratio %s\n' "$r" "$tw" "$tl" "$(ratio "$tw" "$tl")"
done
for s in wine linux; do
  diff -r -q "$v2" "$work/$s/game" >/dev/null || { echo "$s: the updated game differs from v2" >&2; exit 1; }
done
grep ' Updated 1 -> 2: ' "$work/wine/state/launcher.log" | tail -1 | sed 's/^.* Updated/wine: Updated/'
muw=$(median "${uw[@]}")
mul=$(median "${ul[@]}")
echo "medians: wine $muw s, linux $mul s, ratio $(ratio "$muw" "$mul") (goal <= 2)"

echo
size=$(stat -c %s "$exe")
echo "RoDizudizi.exe: $size bytes ($(echo "$size" | awk '{printf "%.2f", $1 / 1048576}') MiB; goal under 4 MB)"
