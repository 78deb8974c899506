# Sourced by the end-to-end tests (nginx_e2e.sh, wine_e2e.sh): the work folder, the game and its
# store, and the checks both make. Needs $publish (the publishing tool).

# e2e_workdir NAME: a new folder $work in TMPDIR, readable by nginx's workers (they run as another
# user), removed at exit together with the nginx that start_nginx started.
e2e_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  chmod 755 "$work"
  nginx_pid=""
  trap e2e_cleanup EXIT
}
e2e_cleanup() {
  stop_nginx
  rm -rf "$work"
}

# e2e_game LAUNCH: the game folder $game (a 3 MB pack, a notes file; the caller puts the launch
# file LAUNCH there), a signing key ($key, public half in $pubkey) and the store $store, with
# release 1 published.
e2e_game() {
  e2e_launch=$1
  game="$work/game"
  mkdir -p "$game/bin" "$game/data"
  head -c 3000000 /dev/urandom >"$game/data/a.pak"
  echo one >"$game/data/notes.txt"
  key="$work/key"
  pubkey=$("$publish" keygen -out "$key" 2>/dev/null)
  store="$work/store"
}

# release VERSION [OPTIONS]: publishes the game folder as VERSION.
release() {
  local v=$1
  shift
  "$publish" release -store "$store" -from "$game" -version "$v" -launch "$e2e_launch" -key "$key" \
    -avg-chunk 256K "$@" >/dev/null 2>&1
}

# e2e_insert FILE: bytes inserted in the middle of FILE, so that most of its chunks stay the same.
e2e_insert() {
  python3 - "$1" <<'PY'
import sys
p = sys.argv[1]
b = open(p, 'rb').read()
open(p, 'wb').write(b[:1500000] + b'inserted' * 1000 + b[1500000:])
PY
}

# e2e_wait_downloaded OUT KB [TRIES]: waits (0.1 s a try, 300 tries by default) until the launcher's
# progress line in the file OUT shows at least KB KB downloaded. Chunks arrive in memory, so no
# file on disk shows a download under way; the progress line does.
e2e_wait_downloaded() {
  local out=$1 kb=$2 tries=${3:-300} got
  for _ in $(seq "$tries"); do
    got=$(tr '\r' '\n' <"$out" | grep -o '([0-9.]* [KMG]\?B downloaded)' | tail -n1 |
      awk '{v=substr($1,2); u=$2; if (u=="MB") v*=1024; else if (u=="GB") v*=1048576; else if (u=="B") v/=1024; print int(v)}')
    [ -n "$got" ] && [ "$got" -ge "$kb" ] && return 0
    sleep 0.1
  done
  return 1
}

# e2e_kept ROOT: what an interrupted run kept, one "chunk size" line per part file, into $work/kept.
e2e_kept() {
  (cd "$1/state/parts" && for f in *.part; do echo "${f%.part} $(stat -c %s "$f")"; done) >"$work/kept"
}

# e2e_no_byte_twice ACCESS_LOG: the chunk requests of a resumed run (nginx's "ranges" log format)
# asked each kept part file only for its missing end (206), every other chunk whole, and at least
# one was resumed.
e2e_no_byte_twice() {
  python3 - "$1" "$work/kept" "$store" <<'PY'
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
}

# The access log format that e2e_no_byte_twice reads (an http-level line for start_nginx).
e2e_log_format="  log_format ranges '\$uri|\$http_range|\$status|\$body_bytes_sent';"
