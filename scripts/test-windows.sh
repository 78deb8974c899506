#!/usr/bin/env bash
# Runs the Windows build's tests under wine: the unit tests through CTest, then the end-to-end
# test (src/e2e/wine_e2e.sh) against nginx with the Linux publisher.
# usage: test-windows.sh WINDOWS_BUILD LINUX_BUILD [JOBS]
# One persistent wineserver serves every test: started here, before CTest and with its output
# detached from CTest's pipes, and stopped at the end whatever happens.
set -euo pipefail
wbuild=$(cd "$1" && pwd)
lbuild=$(cd "$2" && pwd)
jobs=${3:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
prefix="$wbuild/wineprefix"

bash "$here/wine-server.sh" start "$prefix"
trap 'bash "$here/wine-server.sh" stop "$prefix"' EXIT

echo "== unit tests under wine: $(date +%T)"
(cd "$wbuild" && ctest --output-on-failure -j "$jobs")

echo "== end to end under wine: $(date +%T)"
bash "$here/../src/e2e/wine_e2e.sh" "$wbuild/src/launcher/RoDizudizi.exe" \
  "$wbuild/src/e2e/e2e_game.exe" "$lbuild/src/publish/rodizudizi-publish" "$prefix"
