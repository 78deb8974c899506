#!/usr/bin/env bash
# Checks that only the transport library (src/http/) knows libcurl or WinHTTP: no other source
# file includes their headers and no other CMakeLists.txt links them.
# usage: check_transport.sh SOURCE_DIR
set -euo pipefail
src=$1/src
status=0
includes=$(grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](curl/[^>"]*|winhttp\.h)[>"]' \
  --include='*.cc' --include='*.h' "$src" | grep -v "^$src/http/" || true)
links=$(grep -rlE 'CURL::libcurl|[[:space:]]winhttp([[:space:])]|$)' --include=CMakeLists.txt "$src" |
  grep -v "^$src/http/" || true)
for file in $includes; do
  echo "${file#"$1"/} includes libcurl's or WinHTTP's headers: only src/http/ may" >&2
  status=1
done
for file in $links; do
  echo "${file#"$1"/} links libcurl or WinHTTP: only src/http/ may" >&2
  status=1
done
[ $status -eq 0 ] && echo "libcurl and WinHTTP are known to src/http/ only"
exit $status
