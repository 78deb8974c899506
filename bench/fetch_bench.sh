#!/usr/bin/env bash
# Chunk downloads through fetcher::getChunk (4 workers) next to curl (4 parallel transfers), both
# from one loopback nginx serving the same chunk objects, in alternating rounds. A third run
# takes the bare HTTP client into files (the same work as curl -o) to tell the transport apart
# from getChunk's checks (read back, SHA-256). Prints each round, the medians, the ratios to
# curl's throughput, and getChunk's peak memory.
#
# Usage: bench/fetch_bench.sh [BUILD_DIR] [CHUNKS] [CHUNK_KIB] [ROUNDS]
#   Defaults: build-bench, 300 chunks of 1024 KiB (300 MiB), 3 rounds.
#   FETCH_BENCH=/path/to/fetch_bench skips the build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
count=${2:-300}
kib=${3:-1024}
rounds=${4:-3}
workers=4

bin=${FETCH_BENCH:-}
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRODIZUDIZI_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target fetch_bench >/dev/null
  bin=$build/bench/fetch_bench
fi

source "$root/scripts/nginx-serve.sh"
work=$(mktemp -d)
nginx_pid=""
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

# The chunk store: random chunks under objects/{first two hex digits}/{hash}.
mkdir -p "$work/store/objects"
chmod 755 "$work"  # nginx's workers may read the store as another user
size=$((kib * 1024))
for _ in $(seq "$count"); do
  head -c "$size" /dev/urandom >"$work/chunk"
  hash=$(sha256sum "$work/chunk" | cut -c1-64)
  mkdir -p "$work/store/objects/${hash:0:2}"
  mv "$work/chunk" "$work/store/objects/${hash:0:2}/$hash"
  echo "$hash $size" >>"$work/list"
done

start_nginx "$work/nginx" "    root $work/store;"
base="http://127.0.0.1:$nginx_port"

while read -r hash _; do
  printf 'url = "%s/objects/%s/%s"\noutput = "%s/curl/%s"\n' "$base" "${hash:0:2}" "$hash" "$work" "$hash"
done <"$work/list" >"$work/curl.cfg"

now() { date +%s.%N; }
mib=$(python3 -c "print($count * $kib / 1024)")
chunk=()
get=()
theirs=()
rss=()
rate() { python3 -c "print($mib / ($2 - $1))"; }
for r in $(seq "$rounds"); do
  rm -rf "$work/parts"
  t0=$(now)
  /usr/bin/time -f '%M' -o "$work/rss" "$bin" "$base" "$work/list" "$work/parts" "$workers" chunk >/dev/null
  t1=$(now)
  chunk+=("$(rate "$t0" "$t1")")
  rss+=("$(cat "$work/rss")")

  rm -rf "$work/get"
  t0=$(now)
  "$bin" "$base" "$work/list" "$work/get" "$workers" get >/dev/null
  t1=$(now)
  get+=("$(rate "$t0" "$t1")")

  rm -rf "$work/curl"
  mkdir -p "$work/curl"
  t0=$(now)
  curl -s -S --no-progress-meter --fail --parallel --parallel-max "$workers" --config "$work/curl.cfg"
  t1=$(now)
  theirs+=("$(rate "$t0" "$t1")")
  printf 'round %d: getChunk %.1f MiB/s, client only %.1f MiB/s, curl %.1f MiB/s\n' "$r" \
    "${chunk[-1]}" "${get[-1]}" "${theirs[-1]}"
done

python3 - "$mib" "${#chunk[@]}" "${chunk[@]}" "${get[@]}" "${theirs[@]}" "${rss[@]}" <<'EOF'
import statistics, sys
mib, n = float(sys.argv[1]), int(sys.argv[2])
vals = list(map(float, sys.argv[3:]))
chunk, get, curl, rss = vals[:n], vals[n:2 * n], vals[2 * n:3 * n], vals[3 * n:]
c, g, t = statistics.median(chunk), statistics.median(get), statistics.median(curl)
print(f"{mib:.0f} MiB, medians: getChunk {c:.1f} MiB/s, client only {g:.1f} MiB/s, curl {t:.1f} MiB/s")
print(f"ratio to curl: getChunk {c / t:.2f}, client only {g / t:.2f}")
print(f"getChunk peak RSS {max(rss) / 1024:.1f} MiB")
EOF
