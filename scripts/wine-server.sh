#!/usr/bin/env bash
# Starts or stops the persistent wineserver of a wine prefix, so that each program run under
# wine costs a tenth of a second instead of seconds.
# Usage: wine-server.sh start|stop PREFIX
# The server and wine's service processes are started here, with their standard streams
# detached: started from inside a test they would inherit its output pipe and hold the test
# open until they exit.
set -euo pipefail
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
server=/usr/lib/wine/wineserver
[ -x "$server" ] || server=$(command -v wineserver)

case "$action" in
  start)
    mkdir -p "$WINEPREFIX"
    # A server left running for this prefix (a run that was killed) would refuse a second one.
    "$server" -k 2>/dev/null || true
    "$server" -w 2>/dev/null || true
    # The server forks into the background once it listens: waiting for that keeps wineboot
    # from starting a server of its own, one that would exit between two tests.
    setsid "$server" -p </dev/null >/dev/null 2>&1
    # Creates the prefix on the first run (10-20 s) and starts wine's services.
    /usr/lib/wine/wine64 wineboot </dev/null >"$WINEPREFIX.boot.log" 2>&1 || {
      cat "$WINEPREFIX.boot.log" >&2
      exit 1
    }
    ;;
  stop)
    "$server" -k 2>/dev/null || true
    "$server" -w 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
