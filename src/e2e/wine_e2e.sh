#!/usr/bin/env bash
# End to end of the Windows launcher under wine against a real web server: the Linux
# rodizudizi-publish writes a store, nginx serves it on a free loopback port, and RoDizudizi.exe
# (under wine64) installs version 1 into a folder with a non-ASCII name, one of its files with a
# name in other scripts and a path longer than 260 characters, updates to version 2 reusing
# chunks, repairs a damaged file with -verify, starts beside a console whose current folder is
# state\ (reading launcher.log), is interrupted with SIGINT (Ctrl+C) in the middle of a
# download and resumes it without fetching a byte twice, updates itself (the new executable
# finishes the start and starts the game), refuses a store whose signature does not verify, and
# refuses a server whose certificate it does not trust.
#
# usage: wine_e2e.sh LAUNCHER.exe GAME.exe PUBLISHER WINEPREFIX
# GAME.exe is a stand-in game that writes "started" to the file named by its first argument.
# Start the prefix's wineserver first (scripts/wine-server.sh start PREFIX).
set -euo pipefail

launcher=$1
game_exe=$2
publish=$3
export WINEPREFIX=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/nginx-serve.sh"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

source "$here/e2e_common.sh"
e2e_workdir rodizudizi-wine-e2e

passed=0
fail() {
  echo "FAIL: $*" >&2
  echo "--- last output:" >&2; cat "$work/out" >&2 2>/dev/null || true
  echo "--- launcher.log:" >&2; cat "$root/state/launcher.log" >&2 2>/dev/null || true
  echo "wine end-to-end: $passed passed, 1 failed"
  exit 1
}
ok() { passed=$((passed + 1)); echo "ok: $*"; }
winpath() { echo "Z:$1" | tr / '\\'; }  # wine maps Z: to /

# ---- the store ----
e2e_game bin/game.exe
cp "$game_exe" "$game/bin/game.exe"
# A game file named in other scripts, deep enough that its installed path is longer than the
# 260 characters of old Windows paths.
deep="data/$(printf 'a folder with a rather long name ñ/%.0s' 1 2 3 4 5 6)données_音楽 ✓.pak"
mkdir -p "$(dirname "$game/$deep")"
head -c 100000 /dev/urandom >"$game/$deep"
release 1

# A second store whose manifest signature is broken.
badstore="$work/badstore"

# A certificate that no system trusts, for the HTTPS server.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls.key" -out "$work/tls.crt" -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" >/dev/null 2>&1
tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# ---- nginx on free loopback ports ----
start_nginx "$work/nginx" "    access_log $work/nginx/access.log ranges;
    location / { root $store; }
    location /bad/ { alias $badstore/; }
    location /slow/ { alias $store/; limit_rate 16k; }" \
  "$e2e_log_format
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/tls.crt;
    ssl_certificate_key $work/tls.key;
    access_log $work/nginx/tls.log;
    location / { root $store; }
  }"
port=$nginx_port

# ---- the launcher ----
# A player's name in the install path.
root="$work/Zoë Ångström/ゲーム"
mkdir -p "$root"
cp "$launcher" "$root/RoDizudizi.exe"
printf '{"base":"http://127.0.0.1:%s","pubkey":"%s"}\n' "$port" "$pubkey" >"$root/rodizudizi.json"
# Through pipes, not a terminal: wine's console then adds no escape sequences.
run() { /usr/lib/wine/wine64 "$root/RoDizudizi.exe" -no-pause -no-launch "$@" </dev/null >"$work/out" 2>&1; }
log_has() { grep -q -- "$1" "$root/state/launcher.log"; }

run || fail "install exited $?"
log_has ' Updated (none) -> 1: 4 files changed, ' || fail "no install line"
cmp "$game/data/a.pak" "$root/game/data/a.pak" || fail "a.pak differs after install"
cmp "$game/$deep" "$root/game/$deep" || fail "the deep file differs after install"
chars=$(python3 -c 'import sys; print(len(sys.argv[1]))' "$(winpath "$root/game/$deep")")
((chars > 260)) || fail "the deep file's path has only $chars characters"
ok "installs version 1 under a non-ASCII root, a path of $chars characters among its files"

# Version 2: bytes inserted in the middle of the pack; most chunks are reused. Without patches, or
# the pack would be made from one (the unit tests under wine apply patches).
e2e_insert "$game/data/a.pak"
echo two >"$game/data/notes.txt"
release 2 -delta-from none
run || fail "update exited $?"
line=$(grep ' Updated 1 -> 2: ' "$root/state/launcher.log" || true)
[[ "$line" =~ \ Updated\ 1\ -\>\ 2:\ 2\ files\ changed,\ .*\ downloaded,\ (.*)\ reused\.$ ]] ||
  fail "no update line"
[ "${BASH_REMATCH[1]}" != "0 B" ] || fail "no chunk reused: $line"
cmp "$game/data/a.pak" "$root/game/data/a.pak" || fail "a.pak differs after update"
ok "updates to version 2 reusing chunks (${line##*: })"

# A damaged file is found and rebuilt by -verify.
printf 'XXXX' | dd of="$root/game/data/a.pak" bs=1 seek=1000 conv=notrunc status=none
run -verify || fail "verify run exited $?"
log_has ' Updated 2 -> 2: 1 files changed, ' || fail "damage not found"
cmp "$game/data/a.pak" "$root/game/data/a.pak" || fail "a.pak not repaired"
ok "repairs a damaged file with -verify"

# Another program in the state folder: a command prompt whose current folder it is, reading
# launcher.log as its input (as a player does who was asked to send it). The start neither waits
# for it nor fails; the launcher's own turn at the lock binds only launchers.
# Wine gives a program the Unix current folder as its own. The console is let run to its end
# (about 7 s): ending wine's cmd would leave its ping holding launcher.log.
(cd "$root/state" && exec /usr/lib/wine/wine64 cmd /c "ping -n 8 127.0.0.1 <launcher.log >nul") \
  </dev/null >/dev/null 2>&1 &
console=$!
sleep 2
kill -0 "$console" 2>/dev/null || fail "the console in state\\ did not stay"
started=$(date +%s%N)
run -no-update || fail "a start beside a console in state\\ exited $?"
took_ms=$((($(date +%s%N) - started) / 1000000))
kill -0 "$console" 2>/dev/null || fail "the console in state\\ ended before the start did"
wait "$console" || true
((took_ms < 4000)) || fail "the start waited ${took_ms} ms for the console in state\\"
ok "starts in ${took_ms} ms beside a console in state\\ that reads launcher.log"

# Version 3: a new large file, fetched through the slowed location and interrupted with SIGINT,
# which wine turns into the console's Ctrl+C.
head -c 2000000 /dev/urandom >"$game/data/big.pak"
release 3
: >"$work/nginx/access.log"
/usr/lib/wine/wine64 "$root/RoDizudizi.exe" -no-pause -no-launch -base "http://127.0.0.1:$port/slow" \
  </dev/null >"$work/out" 2>&1 &
pid=$!
e2e_wait_downloaded "$work/out" 100 600 || fail "no download seen"
kill -INT "$pid"
code=0
wait "$pid" || code=$?
[ "$code" = 0 ] || fail "interrupted run exited $code"
log_has ' Could not update: ' || fail "interrupt did not fail the update"
tail -n1 "$root/state/launcher.log" | grep -q ' Starting the installed version instead\.$' ||
  fail "no fallback after the interrupt"
e2e_kept "$root"

: >"$work/nginx/access.log"
run || fail "resumed run exited $?"
log_has ' Updated 2 -> 3: 1 files changed, ' || fail "no resumed update line"
cmp "$game/data/big.pak" "$root/game/data/big.pak" || fail "big.pak differs after resume"
e2e_no_byte_twice "$work/nginx/access.log" >/dev/null || fail "bytes fetched twice"
ok "resumes after Ctrl+C without fetching a byte twice"

# Version 4 carries a new launcher (the same program with bytes appended, which Windows ignores).
# The old one updates, hands over to the new one, and the new one starts the game.
cp "$launcher" "$work/RoDizudizi-new.exe"
printf 'new launcher' >>"$work/RoDizudizi-new.exe"
echo four >"$game/data/notes.txt"
release 4 -self "$work/RoDizudizi-new.exe"
marker="$work/started.txt"
/usr/lib/wine/wine64 "$root/RoDizudizi.exe" -no-pause -- "$(winpath "$marker")" \
  </dev/null >"$work/out" 2>&1 || fail "self-update run exited $?"
log_has ' Updated 3 -> 4: 2 files changed, ' || fail "no self-update line"
cmp "$work/RoDizudizi-new.exe" "$root/RoDizudizi.exe" || fail "the launcher was not replaced"
log_has ' Started bin/game.exe (4)\.$' || fail "the new launcher did not start the game"
for _ in $(seq 100); do [ -s "$marker" ] && break; sleep 0.1; done
grep -q started "$marker" 2>/dev/null || fail "the game did not run"
ok "updates itself; the new launcher starts the game"

# A release whose signature does not verify is refused and changes nothing.
echo five >"$game/data/notes.txt"
release 5
cp -r "$store" "$badstore"
python3 - "$badstore/manifests/5.json.sig" <<'PY'
import sys
p = sys.argv[1]
s = open(p).read().strip()
open(p, 'w').write(('0' if s[0] != '0' else '1') + s[1:] + '\n')
PY
run -base "http://127.0.0.1:$port/bad" || fail "bad-signature run exited $?"
log_has 'the manifest signature is not valid; refusing this release' || fail "bad signature accepted"
grep -q four "$root/game/data/notes.txt" || fail "the installed version changed"
ok "refuses a release whose signature does not verify"

# A server whose certificate is not trusted: no request passes the handshake. Wine reports an
# untrusted certificate as a failed handshake (12157) with none of the secure-failure flags by
# which Windows names a certificate problem, so here it is a failed handshake, repeated like a
# reset; on Windows it is a certificate error, which is final (errors_winhttp_test.cc).
run -base "https://127.0.0.1:$tls_port" || fail "untrusted-certificate run exited $?"
log_has 'Could not update: .*(TLS handshake failed)' || fail "no handshake error"
[ ! -s "$work/nginx/tls.log" ] || fail "a request passed an untrusted handshake"
ok "refuses a server whose certificate is not trusted"

echo "wine end-to-end: $passed passed, 0 failed"
