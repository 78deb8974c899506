#!/usr/bin/env bash
# Prepares what the Windows build and its tests under wine need, on top of
# scripts/install-deps.sh: first the Debian packages (the mingw-w64 cross compiler with posix
# threads, wine, autotools for libsodium, dpkg-dev for unpacking source packages), then the
# libraries themselves, fetched as Debian source packages and built by scripts/windows-sources.sh
# into DEPS (default build-windows/deps, the folder `make windows` configures against).
# Configuring the Windows build only checks that DEPS is complete; this is the one step that
# downloads.
# Usage: install-windows-deps.sh [DEPS]. Idempotent: installs, fetches and builds only what is
# missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
deps=${1:-$here/../build-windows/deps}

packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64
  autoconf automake libtool make dpkg-dev xz-utils
  googletest
  # the programs' resources (windres is in binutils-mingw-w64-x86-64), their check (wrestool),
  # Authenticode signing
  icoutils osslsigncode
)

bash "$here/install-deps.sh" "${packages[@]}"
bash "$here/windows-sources.sh" "$deps"
