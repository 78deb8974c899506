#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks and the demo need, or,
# given package names, those instead (scripts/install-windows-deps.sh).
# Idempotent: installs only what is missing, and refreshes the package lists only then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libssl-dev libsimdjson-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libzstd-dev
  # the publisher's binary patches (the launcher only applies them)
  libdivsufsort-dev
  nginx-light curl openssl
  # the scripts in Python (standard library only): scripts/nginx-serve.sh's free port,
  # scripts/gen_unicode_lower.py, the benchmarks' generators and proxy
  python3
  # the benchmarks' references and peak memory: bench/delta_bench.sh's bsdiff and zstd,
  # /usr/bin/time
  bsdiff zstd time
  # the fuzz targets: clang with its libFuzzer and sanitizer runtimes
  clang-16 libclang-rt-16-dev
)
[ $# -gt 0 ] && packages=("$@")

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
