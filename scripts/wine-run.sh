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

# Wine itself now and then fails to start a process under load, silently and within a few
# milliseconds: far sooner than any program of ours can get to run and report. Such a failure
# is tried once more; whatever the program itself says is final.
for try in 1 2; do
  start=${EPOCHREALTIME/./}
  /usr/lib/wine/wine64 "$@"
  status=$?
  ms=$(((${EPOCHREALTIME/./} - start) / 1000))
  ((status != 0 && ms < 100 && try == 1)) || break
  echo "wine-run: wine gave status $status after $ms ms without running $1; trying again" >&2
done
((status == 0)) || echo "wine-run: $1 exited with status $status after $ms ms" >&2
exit $status
