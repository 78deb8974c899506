#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time, starting from its seed corpus in fuzz/corpus/.
# Usage: scripts/ci-fuzz.sh <folder of the built targets> [seconds per target]
#
# New inputs go to a working corpus beside the targets, never into the repository; a crash or
# leak leaves its input there as crash-* / leak-* / timeout-* and fails the run. One line per
# target tells how many inputs it ran.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$1
seconds=${2:-60}
targets=(manifest_fuzz pointer_fuzz journal_fuzz progress_fuzz options_fuzz quote_fuzz)

failed=()
for t in "${targets[@]}"; do
  seeds=fuzz/corpus/${t%_fuzz}
  work=$bin/corpus/${t%_fuzz}
  out=$bin/artifacts/${t%_fuzz}
  mkdir -p "$work" "$out"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$out/")
  [ -f "fuzz/${t%_fuzz}.dict" ] && args+=(-dict="fuzz/${t%_fuzz}.dict")
  log=$bin/$t.log
  if "$bin/$t" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$t")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $t: $status, ${runs:-?} runs in ${seconds}s, corpus $(ls "$work" | wc -l) inputs"
  if [ "$status" != ok ]; then
    tail -n 60 "$log"
    ls "$out"
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzzing failed: ${failed[*]}"; exit 1; }
