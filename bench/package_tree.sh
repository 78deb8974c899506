#!/bin/bash
# Installs a real Debian package tree as a game and compares the install with the tree: which
# files are programs (an execute bit) and which folders exist, empty ones included.
#
#   bench/package_tree.sh [BUILD] [PACKAGE]
#
# BUILD (default: build) must hold the launcher and rodizudizi-publish. PACKAGE (default: apt, a
# small package with helper programs in usr/lib/apt and empty folders below var/) is fetched with
# `apt-get download` and unpacked with `dpkg-deb -x`. Symbolic links that leave the tree (the
# publisher refuses them) are dropped first and counted. Exits 1 when the install differs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
package=${2:-apt}
source "$here/bench_game.sh"
bench_programs "$build"

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && apt-get download "$package" >/dev/null)
dpkg-deb -x "$work"/"$package"_*.deb "$work/tree"
dropped=0
while IFS= read -r -d '' link; do
  case $(readlink -f "$link" || true) in
    "$work/tree"/*) [ -e "$link" ] && continue ;;
  esac
  rm "$link"
  dropped=$((dropped + 1))
done < <(find "$work/tree" -type l -print0)
launch=$(cd "$work/tree" && find . -type f -perm -u+x | sed 's|^\./||' | sort | head -n 1)

"$publish" release -store "$work/store" -from "$work/tree" -version 1 -launch "$launch" \
  >/dev/null 2>"$work/release.err" || { cat "$work/release.err" >&2; exit 1; }
"$publish" serve -store "$work/store" -listen 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.err" &
server=$!
for _ in $(seq 100); do
  grep -q '^serving' "$work/serve.out" && break
  sleep 0.05
done
base=$(sed -n 's|^serving .* on \(http://[^ ]*\)$|\1|p' "$work/serve.out")
"$launcher" -root "$work/root" -base "$base" -no-launch -no-pause >"$work/launcher.out"

# One line per entry: "d PATH" for a folder, "x PATH" for a file its owner may run, "- PATH" for
# another file; links followed, as the publisher follows them.
listing() {
  (cd "$1" && find -L . -mindepth 1 \( -type d -printf 'd %P\n' \) -o \
    \( -type f -perm -u+x -printf 'x %P\n' \) -o \( -type f -printf '%P\n' \) |
    sed 's|^\([^dx]\)|- \1|' | sort)
}
listing "$work/tree" >"$work/tree.list"
listing "$work/root/game" >"$work/game.list"

count() { grep -c "^$1 " "$2" || true; }
empty=$(cd "$work/tree" && find . -mindepth 1 -type d -empty | wc -l)
echo "package $package: $(count d "$work/tree.list") folders ($empty empty)," \
  "$(count x "$work/tree.list") programs, $(count - "$work/tree.list") other files;" \
  "$dropped links leaving the tree dropped"
echo "installed:  $(count d "$work/game.list") folders, $(count x "$work/game.list") programs," \
  "$(count - "$work/game.list") other files"
if diff -u "$work/tree.list" "$work/game.list"; then
  echo "the install matches the tree (modes and folders)"
else
  echo "the install differs from the tree (lines above: - tree, + install)" >&2
  exit 1
fi
