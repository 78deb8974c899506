#!/usr/bin/env bash
# End to end against a real web server: rodizudizi-publish writes a store, nginx serves it on a
# free loopback port, and the built launcher installs version 1, updates to version 2, finds it
# up to date, and then resumes an interrupted download of version 3 with Range requests.
#
# usage: nginx_e2e.sh LAUNCHER PUBLISHER
set -euo pipefail

launcher=$1
publish=$2
source "$(dirname "$0")/../../scripts/nginx-serve.sh"
source "$(dirname "$0")/e2e_common.sh"
e2e_workdir rodizudizi-e2e

fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- the store ----
e2e_game bin/run.sh
printf '#!/bin/sh\nexit 0\n' >"$game/bin/run.sh"
release 1

# ---- nginx on a free loopback port ----
start_nginx "$work/nginx" "    access_log $work/nginx/access.log ranges;
    location / { root $store; }
    location /slow/ { alias $store/; limit_rate 16k; }" \
  "$e2e_log_format"
port=$nginx_port

# ---- the launcher ----
root="$work/root"
mkdir -p "$root"
cp "$launcher" "$root/RoDizudizi.exe"
printf '{"base":"http://127.0.0.1:%s","pubkey":"%s"}\n' "$port" "$pubkey" >"$root/rodizudizi.json"
run() { "$root/RoDizudizi.exe" -no-pause -no-launch "$@" >"$work/out" 2>&1; }

run || fail "install exited $?"
grep -q ' Updated (none) -> 1: 3 files changed, ' "$root/state/launcher.log" || fail "no install line"
cmp "$game/data/a.pak" "$root/game/data/a.pak" || fail "a.pak differs after install"

# Version 2: bytes inserted in the middle of the pack; most chunks are reused.
e2e_insert "$game/data/a.pak"
echo two >"$game/data/notes.txt"
release 2
run || fail "update exited $?"
grep -q ' Updated 1 -> 2: 2 files changed, .* reused\.$' "$root/state/launcher.log" || fail "no update line"
cmp "$game/data/a.pak" "$root/game/data/a.pak" || fail "a.pak differs after update"
run || fail "third run exited $?"
grep -q ' Up to date (2)\.$' "$root/state/launcher.log" || fail "not up to date"

# Version 3: a new large file, fetched through the slowed location and interrupted.
head -c 2000000 /dev/urandom >"$game/data/big.pak"
release 3
: >"$work/nginx/access.log"
"$root/RoDizudizi.exe" -no-pause -no-launch -base "http://127.0.0.1:$port/slow" >"$work/out" 2>&1 &
pid=$!
e2e_wait_downloaded "$work/out" 100 || fail "no download seen"
kill -INT "$pid"
code=0; wait "$pid" || code=$?
[ "$code" = 0 ] || fail "interrupted run exited $code"
grep -q ' Could not update: ' "$root/state/launcher.log" || fail "interrupt did not fail the update"
tail -n1 "$root/state/launcher.log" | grep -q ' Starting the installed version instead\.$' || fail "no fallback"
[ -d "$root/state/parts" ] || fail "no part files kept"
# What the interrupted run kept: part file sizes, and chunks logged as finished.
e2e_kept "$root"

: >"$work/nginx/access.log"
run || fail "resumed run exited $?"
grep -q ' Updated 2 -> 3: 1 files changed, ' "$root/state/launcher.log" || fail "no resumed update line"
cmp "$game/data/big.pak" "$root/game/data/big.pak" || fail "big.pak differs after resume"

e2e_no_byte_twice "$work/nginx/access.log"
echo "nginx end-to-end: 1 passed, 0 failed"
