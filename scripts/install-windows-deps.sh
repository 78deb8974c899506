#!/usr/bin/env bash
# Installs the Debian packages that the Windows build and its tests under wine need, on top of
# scripts/install-deps.sh: the mingw-w64 cross compiler (posix threads), wine, autotools for
# libsodium and dpkg-dev for unpacking source packages. The libraries themselves come as Debian
# source packages, fetched into the build folder by scripts/windows-sources.sh.
# Idempotent: installs only what is missing, and refreshes the package lists only then.
set -euo pipefail

packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64
  autoconf automake libtool make dpkg-dev xz-utils
  googletest
)

exec bash "$(dirname "$0")/install-deps.sh" "${packages[@]}"
