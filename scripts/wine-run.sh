#!/usr/bin/env bash
# Runs a Windows program under wine64 with quiet settings: the CTest emulator of the Windows
# build. Usage: wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# PREFIX is the wine prefix (kept in the build folder). Start a persistent wineserver first
# (scripts/wine-server.sh start): without one each run pays 2-4 s of wine start-up.
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
exec /usr/lib/wine/wine64 "$@"
