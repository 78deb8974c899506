#!/usr/bin/env bash
# Binary patches on real software, run by hand (not in CI):
#
#   bench/delta_bench.sh [BUILD_DIR] [PACKAGE...]      (default: nginx-light chromium)
#
# For each Debian package: downloads the two versions `apt-cache madison` lists (apt-get
# download, dpkg-deb -x; a transitional package, one with nothing beyond /usr/share/doc, is
# replaced by the package named after its source, as nginx-light by nginx), publishes the older
# as version 1 and the newer as 2 (timing the release, whose patches are made from 1), installs 1
# through a loopback nginx with the launcher and updates it to 2, counting every byte nginx sent
# (pointer, manifest, signature, objects). Beside them, in the same run: per changed file the
# smaller of `bsdiff` and `zstd -19 --long=31 --patch-from` (a file without an old one:
# `zstd -19 --long=31`), summed, and `tar | zstd -19 --long=31` of the tree the fresh install
# took (version 1). "patched update" is what the update costs when the launcher takes, per file,
# the cheaper of the manifest's patch from version 1 or from nothing (with a request counted)
# and the compressed chunks it lacks, worked out from the manifests to check the launcher's own
# figure. The launcher's peak memory is shown for the fresh install (which applies the patches
# from nothing) and for the update. Each patch is also applied with build/bench/delta_bench,
# whose peak memory is shown. Needs bsdiff and zstd (the programs), and BUILD_DIR configured
# with -DRODIZUDIZI_BENCHMARKS=ON.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
shift || true
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(nginx-light chromium)
source "$here/../scripts/nginx-serve.sh"
source "$here/bench_game.sh"
bench_programs "$build"
delta=$build/bench/delta_bench
for tool in bsdiff zstd "$delta"; do
  command -v "$tool" >/dev/null || { echo "no $tool" >&2; exit 2; }
done

bench_work delta-bench
echo "work folder: $work, cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
now() { date +%s.%N; }
elapsed() { echo "$1 $(now)" | awk '{printf "%.1f", $2 - $1}'; }
mib() { awk -v b="$1" 'BEGIN {printf "%.2f MiB", b / 1048576}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# The tree of a package version, links removed (the publisher follows none out of the game).
fetch() {  # package version folder
  local deb
  mkdir -p "$work/debs" "$3"
  (cd "$work/debs" && apt-get download -q "$1=$2" >/dev/null 2>&1)
  deb=$(ls "$work/debs/$1_"*"$(echo "$2" | sed 's/^[0-9]*://')"*.deb | head -1)
  dpkg-deb -x "$deb" "$3"
  find "$3" -type l -delete
  echo "$deb"
}

printf '\n%-40s %12s %12s %12s %12s %12s %12s\n' "pair" "launcher" "patched" "best tool" "ratio" "fresh" "tar|zstd"
results=()
for pkg in "${packages[@]}"; do
  mapfile -t versions < <(apt-cache madison "$pkg" | awk '{print $3}' | sort -u -V)
  [ ${#versions[@]} -ge 2 ] || { echo "$pkg: fewer than two versions" >&2; continue; }
  old=${versions[-2]} new=${versions[-1]}
  dir=$work/$pkg
  rm -rf "$dir"
  deb=$(fetch "$pkg" "$new" "$dir/probe")
  if [ -z "$(find "$dir/probe" -type f -not -path '*/usr/share/doc/*' | head -1)" ]; then
    real=$(dpkg-deb -f "$deb" Source | sed 's/ .*//')
    echo "$pkg is a transitional package; measuring $real"
    pkg=$real
    mapfile -t versions < <(apt-cache madison "$pkg" | awk '{print $3}' | sort -u -V)
    [ ${#versions[@]} -ge 2 ] || { echo "$pkg: fewer than two versions" >&2; continue; }
    old=${versions[-2]} new=${versions[-1]}
  fi
  rm -rf "$dir"
  fetch "$pkg" "$old" "$dir/v1" >/dev/null
  fetch "$pkg" "$new" "$dir/v2" >/dev/null
  launch=$(cd "$dir/v2" && find . -type f -printf '%s %P\n' | sort -n | tail -1 | cut -d' ' -f2)
  [ -f "$dir/v1/$launch" ] || cp "$dir/v2/$launch" "$dir/v1/$launch"

  store=$dir/store
  "$publish" keygen -out "$dir/key" 2>/dev/null >"$dir/pubkey"
  pubkey=$(cat "$dir/pubkey")
  "$publish" release -store "$store" -from "$dir/v1" -version 1 -launch "$launch" -key "$dir/key" >/dev/null 2>&1
  t0=$(now)
  "$publish" release -store "$store" -from "$dir/v2" -version 2 -launch "$launch" -key "$dir/key" >"$dir/release2.txt" 2>&1
  publish_s=$(elapsed "$t0")
  # The channel back at 1 for the install; 2 is published already.
  "$publish" promote -store "$store" -channel stable -version 1 -key "$dir/key" >/dev/null

  start_counting_nginx "$dir/nginx" "$store"
  sent() { awk '{s += $2} END {print s + 0}' "$dir/nginx/access.log"; }
  root=$dir/root
  mkdir -p "$root"
  cp "$launcher" "$root/RoDizudizi.exe"
  printf '{"base":"http://127.0.0.1:%s","pubkey":"%s"}\n' "$nginx_port" "$pubkey" >"$root/rodizudizi.json"
  /usr/bin/time -f %M -o "$dir/install.rss" "$root/RoDizudizi.exe" -no-pause -no-launch >"$dir/install.txt" 2>&1
  fresh=$(sent)
  install_peak=$(tail -1 "$dir/install.rss")
  : >"$dir/nginx/access.log"
  "$publish" promote -store "$store" -channel stable -version 2 -key "$dir/key" >/dev/null
  /usr/bin/time -f %M -o "$dir/update.rss" "$root/RoDizudizi.exe" -no-pause -no-launch >"$dir/update.txt" 2>&1
  update=$(sent)
  update_peak=$(tail -1 "$dir/update.rss")
  small=$(awk '$1 !~ /^\/objects\// {s += $2} END {print s + 0}' "$dir/nginx/access.log")
  stop_nginx
  cmp -s "$root/game/$launch" "$dir/v2/$launch" || { echo "$pkg: the update did not install 2" >&2; exit 1; }

  # What the update costs with the manifest's patches chosen per file.
  patched=$(python3 - "$store/manifests/1.json" "$store/manifests/2.json" "$small" <<'PY'
import json, sys
NOTHING = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"  # patches from nothing
old = json.load(open(sys.argv[1]))
new = json.load(open(sys.argv[2]))
have = {c["h"] for f in old["files"] for c in f["chunks"] or []}
oldsum = {f["path"]: f["sha256"] for f in old["files"]}
total, fetched = int(sys.argv[3]), set()
for f in new["files"]:
    if oldsum.get(f["path"]) == f["sha256"]:
        continue
    lack = 0
    for c in f["chunks"] or []:
        if c["h"] not in have and c["h"] not in fetched:
            fetched.add(c["h"])
            z = c.get("z", 0)
            lack += z if 0 < z < c["n"] else c["n"]
    patches = [p["n"] for p in f.get("patches") or [] if p["from"] in (oldsum.get(f["path"]), NOTHING)]
    total += min([lack] + [n + 4096 for n in patches])
print(total)
PY
)

  # The general tools, per changed file, and the peak memory of applying each patch.
  best=0 apply_peak=0
  while IFS= read -r -d '' rel; do
    n=$dir/v2/$rel o=$dir/v1/$rel
    if [ -f "$o" ] && cmp -s "$o" "$n"; then continue; fi
    if [ -f "$o" ]; then
      zstd -q -19 --long=31 --patch-from="$o" "$n" -o "$dir/ref.zst" -f 2>/dev/null
      bsdiff "$o" "$n" "$dir/ref.bsd"
      a=$(stat -c %s "$dir/ref.zst") b=$(stat -c %s "$dir/ref.bsd")
      best=$((best + (a < b ? a : b)))
      "$delta" make "$o" "$n" "$dir/ref.rdp" 2 >/dev/null
      /usr/bin/time -f %M -o "$dir/rss" "$delta" apply "$o" "$dir/ref.rdp" "$dir/ref.out" "$(stat -c %s "$n")" >/dev/null
      cmp -s "$dir/ref.out" "$n" || { echo "$rel: the patch did not make the file" >&2; exit 1; }
      rss=$(cat "$dir/rss")
      apply_peak=$((rss > apply_peak ? rss : apply_peak))
    else
      best=$((best + $(zstd -q -19 --long=31 -c "$n" | wc -c)))
    fi
  done < <(cd "$dir/v2" && find . -type f -printf '%P\0')
  # Version 1's tree: the one the fresh install downloaded.
  tarz=$(tar -C "$dir/v1" -cf - . | zstd -q -19 --long=31 -c | wc -c)

  printf '%-40s %12s %12s %12s %12s %12s %12s\n' "$pkg $old -> $new" "$(mib "$update")" \
    "$(mib "$patched")" "$(mib "$best")" "$(ratio "$update" "$best")" "$(mib "$fresh")" "$(mib "$tarz")"
  results+=("$pkg: publish with patches ${publish_s} s; fresh install $(ratio "$fresh" "$tarz") x tar|zstd (launcher peak $((install_peak / 1024)) MiB); launcher peak while updating $((update_peak / 1024)) MiB; patch applier alone $((apply_peak / 1024)) MiB")
done
echo
echo "launcher: every byte nginx sent for the update (it takes patches where they pay); patched: the same"
echo "choice worked out from the manifests; best tool: min(bsdiff, zstd --patch-from) per changed file;"
echo "ratio: launcher / best"
printf '%s\n' "${results[@]}"
