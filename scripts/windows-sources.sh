#!/usr/bin/env bash
# Prepares the libraries of the Windows build in a folder of the build tree, from Debian source
# packages (nothing is copied into the repository, /etc is not touched):
#   sodium/      libsodium, built static for x86_64-w64-mingw32 (Ed25519)
#   zstd/        libzstd, built static for x86_64-w64-mingw32 (compressed chunk objects)
#   simdjson/    simdjson's single-file implementation; its header must match Debian's
#   httplib/     cpp-httplib's full header-only httplib.h (the test servers)
#   include/     fmt and simdjson.h, linked from Debian's /usr/include
# Usage: windows-sources.sh DEST. Idempotent: each step leaves a stamp and is skipped after.
set -euo pipefail

dest=$(mkdir -p "$1" && cd "$1" && pwd)
host=x86_64-w64-mingw32
log="$dest/windows-sources.log"
cd "$dest"

# apt with a private sources list (deb-src of the system's own archives), lists and cache.
apt_dir="$dest/apt"
apt_opts=(-q -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o Dir::Etc::SourceList=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
if [ ! -e "$apt_dir/.updated" ]; then
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
    found=1
  done
  if [ -e /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list.d/system.list"
    [ -s "$apt_dir/sources.list.d/system.list" ] && found=1
  fi
  [ "$found" = 1 ] || { echo "no Debian archive found in /etc/apt" >&2; exit 1; }
  apt-get "${apt_opts[@]}" update >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  touch "$apt_dir/.updated"
fi

installed_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }

# fetch SOURCE [VERSION] DIR: the source package unpacked (Debian patches applied) into DIR.
fetch() {
  local name=$1 version=$2 dir=$3
  [ -e "$dir/.unpacked" ] && return 0
  rm -rf "$dir" "src-$name"
  mkdir -p "src-$name"
  # set -e does not reach into a subshell whose status is tested: each step checks its own.
  (
    cd "src-$name" || exit 1
    if [ -z "$version" ] || ! apt-get "${apt_opts[@]}" source --download-only "$name=$version" >>"$log" 2>&1; then
      # The newest version may sit in an archive the mirror does not carry (security updates):
      # every version the lists know, newest first, until one downloads.
      local v got=""
      for v in "" $(apt-cache "${apt_opts[@]}" showsrc "$name" 2>>"$log" | sed -n 's/^Version: //p'); do
        if apt-get "${apt_opts[@]}" source --download-only "$name${v:+=$v}" >>"$log" 2>&1; then
          got=1
          break
        fi
      done
      [ -n "$got" ] || exit 1
    fi
    dpkg-source -x ./*.dsc "$dest/$dir" >>"$log" 2>&1 || exit 1
    rm -f "$dest"/*.orig.tar.* "$dest"/*.debian.tar.*
  ) || { echo "fetching the source package $name failed; see $log" >&2; exit 1; }
  rm -rf "src-$name"
  touch "$dir/.unpacked"
}

# simdjson: the header the code sees is Debian's; the implementation must be of the same release.
fetch simdjson "$(installed_version libsimdjson-dev)" simdjson-src
if ! cmp -s simdjson-src/singleheader/simdjson.h /usr/include/simdjson.h; then
  echo "simdjson's source package does not match /usr/include/simdjson.h" >&2
  exit 1
fi
# copy FROM TO, leaving TO (and its time stamp) alone when it is already the same.
copy() { cmp -s "$1" "$2" || cp "$1" "$2"; }

mkdir -p simdjson include
copy simdjson-src/singleheader/simdjson.cpp simdjson/simdjson.cpp
ln -sfn /usr/include/simdjson.h include/simdjson.h
ln -sfn /usr/include/fmt include/fmt

fetch cpp-httplib "$(installed_version libcpp-httplib-dev)" httplib-src
mkdir -p httplib
copy httplib-src/httplib.h httplib/httplib.h

fetch libsodium "" sodium-src
if [ ! -e sodium/.built ]; then
  echo "building libsodium for $host (about 2 minutes)"
  (
    # -s: no download of config.guess/config.sub updates.
    cd sodium-src &&
      DO_NOT_UPDATE_CONFIG_SCRIPTS=1 ./autogen.sh -s &&
      ./configure --host=$host --prefix="$dest/sodium" --disable-shared --enable-static \
        --with-pic=no --disable-dependency-tracking CFLAGS="-O2" &&
      make -j"$(nproc)" &&
      make install
  ) >>"$log" 2>&1 || { echo "building libsodium failed; see $log" >&2; exit 1; }
  touch sodium/.built
fi

# libzstd: the library's own Makefile, its static target, with the worker threads that the
# publisher's compression uses (zstd's own Windows threads), as Debian's library has them.
fetch libzstd "$(installed_version libzstd-dev)" zstd-src
if [ ! -e zstd/.built-mt ]; then
  echo "building libzstd for $host (about a minute)"
  (
    cd zstd-src/lib && make clean &&
      make -j"$(nproc)" libzstd.a CC="$host-gcc-posix" AR="$host-ar" \
        CFLAGS="-O2 -DZSTD_MULTITHREAD" ZSTD_LEGACY_SUPPORT=0 ZSTD_LIB_DEPRECATED=0 ZSTD_LIB_DICTBUILDER=0 &&
      mkdir -p "$dest/zstd/lib" "$dest/zstd/include" &&
      cp libzstd.a "$dest/zstd/lib/" &&
      cp zstd.h zstd_errors.h "$dest/zstd/include/"
  ) >>"$log" 2>&1 || { echo "building libzstd failed; see $log" >&2; exit 1; }
  touch zstd/.built-mt
fi
