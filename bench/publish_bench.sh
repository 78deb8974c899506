#!/usr/bin/env bash
# Benchmark of rodizudizi-publish, run by hand (not in CI):
#
#   bench/publish_bench.sh [BUILD_DIR]
#
# 1. Throughput: publishing a generated game of about 1 GiB (warm cache) against
#    `openssl dgst -sha256` (one process) over the same files, in the same run.
# 2. Delta size: bytes a launcher downloads to go from v1 to v2 (a patch release: bytes inserted
#    into a large pack, small patches scattered over the executable, files added, removed and
#    renamed) at average chunk sizes of 64 KiB, 256 KiB and 1 MiB, fixed-size 1 MiB chunks, and
#    casync at 64 KiB, with the chunk requests and manifest sizes that go with them.
#
# The game and the stores live in BENCH_DIR (default: a folder in /dev/shm when it has room, so
# that the disk's speed does not decide the result; otherwise in TMPDIR). GAME_MIB sets the game's
# size (default 1024); SKIP_DELTA=1 measures the throughput only. casync is installed from the distribution when missing (only with
# NO_CASYNC unset).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-publish}
tool=$build/src/publish/rodizudizi-publish
[ -x "$tool" ] || { echo "no $tool; build the target rodizudizi-publish first" >&2; exit 2; }
game_mib=${GAME_MIB:-1024}

if [ -z "${BENCH_DIR:-}" ]; then
  need=$(( game_mib * 6 ))
  if [ -d /dev/shm ] && [ "$(df -m --output=avail /dev/shm | tail -1)" -gt "$need" ]; then
    BENCH_DIR=$(mktemp -d /dev/shm/publish-bench.XXXXXX)
  else
    BENCH_DIR=$(mktemp -d "${TMPDIR:-/tmp}/publish-bench.XXXXXX")
  fi
  trap 'rm -rf "$BENCH_DIR"' EXIT
fi
echo "work folder: $BENCH_DIR ($(df -h --output=fstype "$BENCH_DIR" | tail -1 | tr -d ' '))"
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"

v1=$BENCH_DIR/v1
v2=$BENCH_DIR/v2
if [ ! -d "$v1" ]; then
  echo "generating v1 (${game_mib} MiB) and v2..."
  python3 "$here/publish_gen.py" v1 "$v1" "$game_mib"
  python3 "$here/publish_gen.py" v2 "$v1" "$v2"
fi
files=$(find "$v1" -type f | wc -l)
bytes=$(find "$v1" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
echo "v1: $files files, $((bytes / 1048576)) MiB"

# "wall cpu" seconds of a command (cpu = user + system), best wall time of two runs; the command's
# own output is discarded.
best_of_two() {
  local best="" line
  for _ in 1 2; do
    /usr/bin/time -o "$BENCH_DIR/time.out" -f "%e %U %S" "$@" >/dev/null 2>&1
    line=$(tail -1 "$BENCH_DIR/time.out")
    best=$(echo "$line $best" | awk '{w=$1; c=$2+$3; if ($4 == "" || w < $4) print w, c; else print $4, $5}')
  done
  echo "$best"
}

# ---- 1. Throughput ----
echo
echo "== throughput (warm cache) =="
find "$v1" -type f -print0 | xargs -0 cat >/dev/null
openssl_sha() { find "$v1" -type f -print0 | xargs -0 openssl dgst -sha256; }
publish_fresh() {
  rm -rf "$BENCH_DIR/tp-store"
  "$tool" release -store "$BENCH_DIR/tp-store" -from "$v1" -version 1 -launch Game.exe "$@"
}
export -f openssl_sha publish_fresh
export v1 tool BENCH_DIR
read -r t_ssl c_ssl < <(best_of_two bash -c openssl_sha)
read -r t_pub c_pub < <(best_of_two bash -c publish_fresh)
read -r t_pub1 c_pub1 < <(best_of_two bash -c 'publish_fresh -threads 1')
read -r t_again c_again < <(best_of_two "$tool" release -store "$BENCH_DIR/tp-store" -from "$v1" -version 1 -launch Game.exe)
mbs() { echo "$bytes $1" | awk '{printf "%4.0f MB/s", $1 / $2 / 1e6}'; }
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }
line() {  # label wall cpu
  printf '%-44s %6.2f s wall %s  %6.2f s cpu  throughput ratio %s  cpu ratio %s\n' "$1" "$2" \
    "$(mbs "$2")" "$3" "$(ratio "$t_ssl" "$2")" "$(ratio "$c_ssl" "$3")"
}
line "openssl dgst -sha256 (one process)" "$t_ssl" "$c_ssl"
line "release into an empty store" "$t_pub" "$c_pub"
line "release into an empty store, -threads 1" "$t_pub1" "$c_pub1"
line "release again (every chunk already stored)" "$t_again" "$c_again"
echo "(ratio: openssl's seconds over the row's; load afterwards: $(cut -d' ' -f1-3 /proc/loadavg))"
rm -rf "$BENCH_DIR/tp-store"

# ---- 2. Delta size and the chunk-size trade-off ----
[ -n "${SKIP_DELTA:-}" ] && exit 0
echo
echo "== v1 -> v2: what a launcher downloads =="
v2bytes=$(find "$v2" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
printf '%-26s %14s %9s %10s %12s %14s\n' "chunking" "download (B)" "requests" "chunks v2" "manifest v2" "vs casync 64K"

row() {  # name new_bytes new_chunks refs manifest_bytes
  local vs="-"
  [ -n "${casync_bytes:-}" ] && vs=$(echo "$2 $casync_bytes" | awk '{printf "%.3f", $1 / $2}')
  printf '%-26s %14s %9s %10s %12s %14s\n' "$1" "$2" "$3" "$4" "$5" "$vs"
}

casync_bytes=""
if [ -z "${NO_CASYNC:-}" ]; then
  if ! command -v casync >/dev/null; then
    echo "(installing casync)"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends casync >/dev/null
  fi
  cs=$BENCH_DIR/casync
  mkdir -p "$cs"
  # Content only: no ownership, times or permissions in the stream.
  casync make --store="$cs/store.castr" --chunk-size=65536 --without=all "$cs/v1.caidx" "$v1" >/dev/null
  casync make --store="$cs/store.castr" --chunk-size=65536 --without=all "$cs/v2.caidx" "$v2" >/dev/null
  read -r casync_bytes casync_new casync_refs < <(python3 "$here/publish_delta.py" caidx "$cs/v1.caidx" "$cs/v2.caidx")
  row "casync 64K (buzhash)" "$casync_bytes" "$casync_new" "$casync_refs" "$(stat -c %s "$cs/v2.caidx")"
  rm -rf "$cs"
fi

for setting in "64K:" "256K:" "1M:" "1M:fixed"; do
  avg=${setting%%:*}
  kind=${setting#*:}
  store=$BENCH_DIR/store-$avg-$kind
  opts=(-avg-chunk "$avg")
  name="content-defined avg $avg"
  if [ "$kind" = fixed ]; then
    opts=(-min-chunk "$avg" -avg-chunk "$avg" -max-chunk "$avg")
    name="fixed-size $avg"
  fi
  "$tool" release -store "$store" -from "$v1" -version 1 -launch Game.exe "${opts[@]}" >/dev/null 2>&1
  "$tool" release -store "$store" -from "$v2" -version 2 -launch Game.exe "${opts[@]}" >"$store.out" 2>/dev/null
  read -r new_bytes new_chunks refs < <(python3 "$here/publish_delta.py" manifest "$store/manifests/1.json" "$store/manifests/2.json")
  # The tool's own count of objects written for v2 must agree.
  written=$(sed -n 's/.* chunks: \([0-9]*\) new.*/\1/p' "$store.out")
  [ "$written" = "$new_chunks" ] || echo "warning: the tool wrote $written objects, expected $new_chunks" >&2
  row "$name" "$new_bytes" "$new_chunks" "$refs" "$(stat -c %s "$store/manifests/2.json")"
  rm -rf "$store" "$store.out"
done
echo "(v2: $((v2bytes / 1048576)) MiB; requests = chunk objects to fetch; manifest = bytes fetched on every update)"
