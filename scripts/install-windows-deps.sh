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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
