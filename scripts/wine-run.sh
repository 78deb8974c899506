#!/usr/bin/env bash
# Runs a Windows program under wine64 with quiet settings: the CTest emulator of the Windows
# build. Usage: wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# PREFIX is the wine prefix (kept in the build folder). Start a persistent wineserver first
# (scripts/wine-server.sh start): without one each run pays 2-4 s of wine start-up.
set -uo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

# Wine itself now and then fails to start a process under load, silently: the program never
# runs, so it prints nothing (every test program prints a banner first), within a few hundred
# milliseconds. Such a failure is tried once more; whatever the program itself says is final.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for try in 1 2; do
  start=${EPOCHREALTIME/./}
  /usr/lib/wine/wine64 "$@" | tee "$out"
  status=${PIPESTATUS[0]}
  ms=$(((${EPOCHREALTIME/./} - start) / 1000))
  ((status != 0 && try == 1)) && [ ! -s "$out" ] || break
  echo "wine-run: wine gave status $status after $ms ms without running $1; trying again" >&2
done
((status == 0)) || echo "wine-run: $1 exited with status $status after $ms ms" >&2
exit $status
