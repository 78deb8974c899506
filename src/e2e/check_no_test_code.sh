#!/usr/bin/env bash
# Checks that shipped programs hold none of the test machinery: nothing of src/testing (namespace
# testenv, the power-cut recorder among it) and nothing of GoogleTest (namespace testing). Given
# a stripped program, pass the libraries it is linked from instead.
# usage: check_no_test_code.sh NM FILE...
set -euo pipefail
nm=$1
shift
status=0
for file in "$@"; do
  symbols=$("$nm" -C "$file" 2>/dev/null || true)
  # A file without our own names cannot show theirs either: stripped, or not ours.
  if ! grep -Eq '(base|platform|patch|launcher|publish)::' <<<"$symbols"; then
    echo "$file: no symbols of ours found (stripped?)" >&2
    status=1
    continue
  fi
  found=$(grep -E '(^|[^[:alnum:]_])(testenv|testing)::|PowerCut|CutPower' <<<"$symbols" | head -5 || true)
  if [ -n "$found" ]; then
    echo "$file holds test code:" >&2
    echo "$found" >&2
    status=1
    continue
  fi
  echo "$(basename "$file"): no test code"
done
exit $status
