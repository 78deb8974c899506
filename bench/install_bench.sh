#!/usr/bin/env bash
# Benchmark of the launcher against a loopback nginx, run by hand (not in CI):
#
#   bench/install_bench.sh [BUILD_DIR] [ROUNDS]
#
# 1. Fresh install of a generated game of about 1 GiB (bench/publish_gen.py: a few large packs,
#    many small files), in each round next to two references doing the same work with standard
#    tools, in alternating order:
#    - copy: `cp -r` of the game's files from the page cache, then `sync`: writing and flushing
#      the same bytes, the disk's limit (goal: the install takes at most 1.4 times as long);
#    - curl: `curl --parallel --parallel-max 4` downloading the same chunk objects to files,
#      `openssl dgst -sha256` over them, then `sync` (goal: at most 1.2 times).
#    Also reports the launcher's peak memory against Workers x largest chunk + 64 MiB + 2 x
#    manifest size.
# 2. Update to a patch release (bytes inserted into a large pack, small in-place patches, files
#    added, removed and renamed): the bytes nginx sent for chunk objects must equal the sizes of
#    the chunks that no installed file holds, and the update's wall time is compared with
#    writing and flushing the rebuilt files with `cp` and `sync` (goal: at most 1.4 times). One
#    pass of `openssl dgst -sha256` over the rebuilt files is shown beside it: the update hashes
#    each rebuilt byte once as a chunk and once more for its file's digest (not for a file of one
#    chunk), so on a machine without SHA instructions hashing takes a larger share.
#
# Every figure is the median of ROUNDS rounds (default 3); the load average is printed at the
# start and at the end. To measure as on a machine without SHA instructions, run it with
# OPENSSL_ia32cap=':~0x20000000' in the environment: OpenSSL then leaves them unused, in the
# launcher and in the references alike.
#
# The game, the store and the install all live in BENCH_DIR (default: a new folder in TMPDIR,
# which should be on a real disk: flushing is part of what is measured). BUILD_DIR (default
# build) must hold the launcher and rodizudizi-publish. GAME_MIB sets the game's size.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
game_mib=${GAME_MIB:-1024}
source "$here/../scripts/nginx-serve.sh"
source "$here/bench_game.sh"
bench_programs "$build"
workers=4  # curl's transfers at once, and the chunks of the memory limit below

bench_work install-bench
sha="SHA instructions: $(grep -q sha_ni /proc/cpuinfo && echo present || echo absent)"
[ -z "${OPENSSL_ia32cap:-}" ] || sha="$sha, OPENSSL_ia32cap=$OPENSSL_ia32cap"
echo "work folder: $work ($(df --output=fstype "$work" | tail -1)), cores: $(nproc), $sha, load: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the game, two versions, published with a signing key ----
bench_game "$game_mib"
echo "v1: $(find "$v1" -type f | wc -l) files, $(du -sm --apparent-size "$v1" | cut -f1) MiB"
game_bytes=$(du -sb --apparent-size "$v1" | cut -f1)

# ---- nginx on a free loopback port ----
start_counting_nginx "$work/nginx" "$store"
base="http://127.0.0.1:$nginx_port"

# Bytes nginx sent for chunk objects since the log was last emptied.
object_bytes() { awk '$1 ~ /^\/objects\// {s += $2} END {print s + 0}' "$work/nginx/access.log"; }

# ---- 1. fresh install ----
manifest=$store/manifests/1.json
chunk_urls "$manifest" "$base" "$work/ref" >"$work/curl.cfg"
largest=$(python3 -c 'import json, sys; print(max(c["n"] for f in json.load(open(sys.argv[1]))["files"] for c in f["chunks"] or []))' "$manifest")
limit_kib=$(( (workers * largest + 64 * 1048576 + 2 * $(stat -c %s "$manifest")) / 1024 ))

root=$work/root
fresh_root() {
  rm -rf "$root"
  mkdir -p "$root"
  cp "$launcher" "$root/RoDizudizi.exe"
  printf '{"base":"%s","pubkey":"%s"}\n' "$base" "$pubkey" >"$root/rodizudizi.json"
}
now() { date +%s.%N; }
# Virtual machines that hand memory the guest freed back to their host (free page reporting,
# as on these machines) charge for taking it back: writing into such memory costs about 2 us a
# KiB, ten times the cost of memory freed a moment ago. A step that deletes its previous output
# just before it starts writes into warm memory, a step that does not pays that price. Each timed
# step therefore first writes and deletes as many bytes as it is about to write, so that all of
# them start as they would on a machine of their own.
warm_memory() {
  head -c "$1" /dev/zero >"$work/warm"
  rm -f "$work/warm"
}
elapsed() { echo "$1 $(now)" | awk '{printf "%.3f", $2 - $1}'; }

curl_ref() {
  rm -rf "$work/ref"
  mkdir -p "$work/ref"
  sync
  warm_memory "$game_bytes"
  local t0
  t0=$(now)
  curl -s -S --no-progress-meter --fail --parallel --parallel-max "$workers" --config "$work/curl.cfg"
  find "$work/ref" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null
  sync
  elapsed "$t0"
}
copy_ref() {
  rm -rf "$work/copy"
  mkdir -p "$work/copy"
  sync
  warm_memory "$game_bytes"
  local t0
  t0=$(now)
  cp -r "$v1/." "$work/copy/"
  sync
  elapsed "$t0"
}
install() {
  fresh_root
  sync
  warm_memory "$game_bytes"
  local t0 t
  t0=$(now)
  /usr/bin/time -f '%M' -o "$work/rss" "$root/RoDizudizi.exe" -no-pause -no-launch >"$work/out" 2>&1 ||
    { cat "$work/out" "$root/state/launcher.log" >&2; exit 1; }
  t=$(elapsed "$t0")
  grep -q ' Updated (none) -> 1: ' "$root/state/launcher.log" || { echo "install did not finish" >&2; exit 1; }
  echo "$t $(cat "$work/rss")"
}
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo
echo "== fresh install: launcher vs cp + sync and vs curl + openssl + sync (alternating) =="
# The copy reads the game from the page cache: read it there once.
find "$v1" -type f -exec cat {} + >/dev/null
launcher_times=()
copy_times=()
curl_times=()
peak=0
for r in $(seq "$rounds"); do
  if (( r % 2 )); then
    t_copy=$(copy_ref); t_curl=$(curl_ref); read -r t_inst rss < <(install)
  else
    read -r t_inst rss < <(install); t_curl=$(curl_ref); t_copy=$(copy_ref)
  fi
  launcher_times+=("$t_inst")
  copy_times+=("$t_copy")
  curl_times+=("$t_curl")
  (( rss > peak )) && peak=$rss
  printf 'round %d: launcher %6.2f s (peak %4d MiB)   cp+sync %6.2f s (ratio %s)   curl+openssl+sync %6.2f s (ratio %s)\n' \
    "$r" "$t_inst" $((rss / 1024)) "$t_copy" "$(ratio "$t_inst" "$t_copy")" "$t_curl" "$(ratio "$t_inst" "$t_curl")"
done
rm -rf "$work/ref" "$work/copy"
diff -r -q "$v1" "$root/game" >/dev/null || { echo "the installed game differs from v1" >&2; exit 1; }
mi=$(median "${launcher_times[@]}")
mc=$(median "${copy_times[@]}")
mr=$(median "${curl_times[@]}")
echo "medians: launcher $mi s, cp+sync $mc s, curl+openssl+sync $mr s"
echo "ratios: to cp+sync $(ratio "$mi" "$mc") (goal <= 1.4), to curl+openssl+sync $(ratio "$mi" "$mr") (goal <= 1.2); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "peak memory: $((peak / 1024)) MiB; limit $((limit_kib / 1024)) MiB = $workers x largest chunk ($((largest / 1024)) KiB) + 64 MiB + 2 x manifest ($(stat -c %s "$manifest") B)"

# ---- 2. update to the patch release ----
# Chunks only: this step times reuse and the build against writing the files; the binary patches
# are measured by delta_bench.sh.
"$publish" release -store "$store" -from "$v2" -version 2 -launch Game.exe -key "$work/key" \
  -delta-from none >/dev/null 2>&1
read -r expected new_chunks _ < <(python3 "$here/publish_delta.py" sent "$manifest" "$store/manifests/2.json")
# The files the update writes: every v2 file whose content is not already at its path.
python3 - "$manifest" "$store/manifests/2.json" >"$work/rebuilt" <<'PY'
import json, sys
old = {f["path"]: f["sha256"] for f in json.load(open(sys.argv[1]))["files"]}
for f in json.load(open(sys.argv[2]))["files"]:
    if old.get(f["path"]) != f["sha256"]:
        print(f["path"])
PY
rebuilt_bytes=$(cd "$v2" && tr '\n' '\0' <"$work/rebuilt" | xargs -0 stat -c %s | awk '{s += $1} END {print s}')
rm -rf "$work/root-v1" "$work/r"
cp -a "$root" "$work/root-v1"

write_rebuilt() {
  rm -rf "$work/copy"
  mkdir -p "$work/copy"
  sync
  warm_memory "$rebuilt_bytes"
  local t0
  t0=$(now)
  (cd "$v2" && tr '\n' '\0' <"$work/rebuilt" | xargs -0 cp --parents -t "$work/copy")
  sync
  elapsed "$t0"
}
# What one pass of SHA-256 over the rebuilt files costs on one core (the update hashes each
# rebuilt byte as part of its chunk, and once more for its file's digest).
hash_rebuilt() {
  local t0
  t0=$(now)
  (cd "$work/copy" && tr '\n' '\0' <"$work/rebuilt" | xargs -0 openssl dgst -sha256 >/dev/null)
  elapsed "$t0"
}
update() {
  rm -rf "$root"
  cp -a "$work/root-v1" "$root"
  sync
  warm_memory "$rebuilt_bytes"
  : >"$work/nginx/access.log"
  local t0 t
  t0=$(now)
  "$root/RoDizudizi.exe" -no-pause -no-launch >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  t=$(elapsed "$t0")
  grep -q ' Updated 1 -> 2: ' "$root/state/launcher.log" || { echo "update did not finish" >&2; exit 1; }
  echo "$t $(object_bytes)"
}

echo
echo "== update 1 -> 2: $(wc -l <"$work/rebuilt") files rebuilt ($((rebuilt_bytes / 1048576)) MiB), $new_chunks new chunks =="
mismatch=""
update_times=()
copy_times=()
hash_times=()
for r in $(seq "$rounds"); do
  read -r t_up sent < <(update)
  t_cp=$(write_rebuilt)
  t_hash=$(hash_rebuilt)
  update_times+=("$t_up")
  copy_times+=("$t_cp")
  hash_times+=("$t_hash")
  verdict="exact"
  [ "$sent" = "$expected" ] || { verdict="MISMATCH"; mismatch=1; }
  printf 'round %d: update %6.2f s   write+flush %6.2f s   ratio %s   (one hash pass %.2f s)   downloaded %s B, chunks no installed file holds %s B (%s)\n' \
    "$r" "$t_up" "$t_cp" "$(ratio "$t_up" "$t_cp")" "$t_hash" "$sent" "$expected" "$verdict"
done
diff -r -q "$v2" "$root/game" >/dev/null || { echo "the updated game differs from v2" >&2; exit 1; }
grep ' Updated 1 -> 2: ' "$root/state/launcher.log" | tail -1 | sed 's/^.* Updated/launcher: Updated/'
mu=$(median "${update_times[@]}")
mc=$(median "${copy_times[@]}")
mh=$(median "${hash_times[@]}")
echo "medians: update $mu s, write+flush $mc s, ratio $(ratio "$mu" "$mc") (goal <= 1.4); one SHA-256 pass over the rebuilt files $mh s; load $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$work/copy" "$work/root-v1"
[ -z "$mismatch" ] || { echo "the update downloaded more or less than the chunks it lacked" >&2; exit 1; }
