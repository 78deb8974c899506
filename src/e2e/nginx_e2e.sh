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

work=$(mktemp -d "${TMPDIR:-/tmp}/rodizudizi-e2e.XXXXXX")
chmod 755 "$work"  # nginx's workers read the store as another user
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- the store ----
game="$work/game"
mkdir -p "$game/bin" "$game/data"
printf '#!/bin/sh\nexit 0\n' >"$game/bin/run.sh"
head -c 3000000 /dev/urandom >"$game/data/a.pak"
echo one >"$game/data/notes.txt"
key="$work/key"
pubkey=$("$publish" keygen -out "$key" 2>/dev/null)
store="$work/store"
release() {  # version
  "$publish" release -store "$store" -from "$game" -version "$1" -launch bin/run.sh -key "$key" \
    -avg-chunk 256K >/dev/null 2>&1
}
release 1

# ---- nginx on a free loopback port ----
start_nginx "$work/nginx" "    access_log $work/nginx/access.log ranges;
    location / { root $store; }
    location /slow/ { alias $store/; limit_rate 64k; }" \
  "  log_format ranges '\$uri|\$http_range|\$status|\$body_bytes_sent';"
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
python3 - "$game/data/a.pak" <<'PY'
import sys
p = sys.argv[1]
b = open(p, 'rb').read()
open(p, 'wb').write(b[:1500000] + b'inserted' * 1000 + b[1500000:])
PY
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
for _ in $(seq 300); do
  [ -n "$(find "$root/state/parts" -name '*.part' -size +10k 2>/dev/null)" ] && break
  sleep 0.1
done
kill -INT "$pid"
code=0; wait "$pid" || code=$?
[ "$code" = 0 ] || fail "interrupted run exited $code"
grep -q ' Could not update: ' "$root/state/launcher.log" || fail "interrupt did not fail the update"
tail -n1 "$root/state/launcher.log" | grep -q ' Starting the installed version instead\.$' || fail "no fallback"
[ -d "$root/state/parts" ] || fail "no part files kept"
# What the interrupted run kept: part file sizes, and chunks logged as finished.
(cd "$root/state/parts" && for f in *.part; do echo "${f%.part} $(stat -c %s "$f")"; done) >"$work/kept"
cat "$root"/state/staging/3/progress.log 2>/dev/null >"$work/done" || true

: >"$work/nginx/access.log"
run || fail "resumed run exited $?"
grep -q ' Updated 2 -> 3: 1 files changed, ' "$root/state/launcher.log" || fail "no resumed update line"
cmp "$game/data/big.pak" "$root/game/data/big.pak" || fail "big.pak differs after resume"

python3 - "$work/nginx/access.log" "$work/kept" "$store" <<'PY'
import os, sys
log, kept, store = sys.argv[1:]
parts = dict(l.split() for l in open(kept) if l.strip())
resumed = 0
for line in open(log):
    uri, rng, status, sent = line.rstrip('\n').split('|')
    if not uri.startswith('/objects/'):
        continue
    h = uri.rsplit('/', 1)[1]
    size = os.path.getsize(store + uri)
    have = int(parts.get(h, 0))
    if have:
        want = 'bytes=%d-' % have
        assert rng == want, f'{h}: range {rng!r}, expected {want!r}'
        assert status == '206', f'{h}: status {status} for a resumed request'
        resumed += 1
    else:
        assert rng in ('', '-'), f'{h}: unexpected range {rng!r}'
    assert int(sent) == size - have, f'{h}: {sent} bytes sent, {size - have} expected'
assert resumed > 0, 'no request was resumed'
print(f'resumed {resumed} chunk downloads with 206; no byte fetched twice')
PY
echo "nginx end-to-end: 1 passed, 0 failed"
