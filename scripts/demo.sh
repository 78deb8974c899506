#!/usr/bin/env bash
# The whole product in a minute: publishes a sample game, serves the store on loopback, installs
# it with the launcher, publishes an update and lets the launcher apply it.
set -euo pipefail

build=${1:-build}
launcher="$build/src/launcher/rodizudizi"
publish="$build/src/publish/rodizudizi-publish"
for f in "$launcher" "$publish"; do
  [ -x "$f" ] || { echo "demo: $f is missing; run 'make demo'" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rodizudizi-demo.XXXXXX")
server=""
cleanup() {
  # Stopped as Ctrl+C stops it, so that it ends cleanly; a failure here is no failure of the demo.
  if [ -n "$server" ]; then
    kill -INT "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# A sample game: a script that tells what it was started with (the launcher gives the game no
# console, so it writes into a file beside the game folder), and some data.
make_game() {  # dir version
  mkdir -p "$1/bin" "$1/data"
  cat >"$1/bin/game.sh" <<SCRIPT
#!/bin/sh
echo "Sample game $2 started with: \$*" > "\$(dirname "\$0")/../../played.txt"
SCRIPT
  chmod 755 "$1/bin/game.sh"
  echo "Welcome to the sample game, version $2." >"$1/data/readme.txt"
}

step "Publishing version 1.0"
make_game "$work/game-1.0" 1.0
head -c $((12 * 1024 * 1024)) /dev/urandom >"$work/game-1.0/data/world.pak"
head -c $((2 * 1024 * 1024)) /dev/urandom >"$work/game-1.0/data/music.pak"
pubkey=$("$publish" keygen -out "$work/publisher.key")
echo "public key: $pubkey"
"$publish" release -store "$work/store" -from "$work/game-1.0" -version 1.0 \
  -launch bin/game.sh -self "$launcher" -key "$work/publisher.key"

step "Serving the store on loopback"
"$publish" serve -store "$work/store" -listen 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.log" &
server=$!
for _ in $(seq 100); do
  grep -q '^serving ' "$work/serve.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^serving .* on \(http:[^ ]*\)$/\1/p' "$work/serve.out")
[ -n "$url" ] || { echo "demo: the store server did not start" >&2; cat "$work/serve.log" >&2; exit 1; }
echo "store: $url"

step "Installing with the launcher"
root="$work/install"
mkdir -p "$root"
cp "$launcher" "$root/RoDizudizi.exe"
printf '{"base": "%s", "pubkey": "%s"}\n' "$url" "$pubkey" >"$root/rodizudizi.json"
echo "\$ RoDizudizi.exe -no-pause -- --player Demo"
"$root/RoDizudizi.exe" -no-pause -- --player Demo
for _ in $(seq 50); do [ -s "$root/played.txt" ] && break; sleep 0.1; done
echo "the game says: $(cat "$root/played.txt")"

step "Publishing version 1.1: new data in the middle of a pack, a new file, one removed"
cp -r "$work/game-1.0" "$work/game-1.1"
make_game "$work/game-1.1" 1.1
{
  head -c $((6 * 1024 * 1024)) "$work/game-1.0/data/world.pak"
  head -c 300000 /dev/urandom
  tail -c +$((6 * 1024 * 1024 + 1)) "$work/game-1.0/data/world.pak"
} >"$work/game-1.1/data/world.pak"
rm "$work/game-1.1/data/music.pak"
echo "a new level" >"$work/game-1.1/data/level2.txt"
"$publish" release -store "$work/store" -from "$work/game-1.1" -version 1.1 \
  -launch bin/game.sh -self "$launcher" -key "$work/publisher.key"

step "Updating with the launcher (only the changed chunks are downloaded)"
rm -f "$root/played.txt"
"$root/RoDizudizi.exe" -no-pause -- --player Demo
for _ in $(seq 50); do [ -s "$root/played.txt" ] && break; sleep 0.1; done
echo "the game says: $(cat "$root/played.txt")"

step "Starting again: nothing to do"
"$root/RoDizudizi.exe" -no-pause -no-launch

step "Checking the store as a launcher sees it"
"$publish" check -store "$work/store" -pubkey "$pubkey"
echo
echo "Done. The launcher's log:"
sed 's/^/  /' "$root/state/launcher.log"
