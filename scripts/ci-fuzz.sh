#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time, starting from its seed corpus in fuzz/corpus/,
# several targets at once.
# Usage: scripts/ci-fuzz.sh <folder of the built targets> [seconds per target] [targets at once]
#
# The targets are the ones fuzz/CMakeLists.txt lists; it writes them to <folder>/targets.txt.
# New inputs go to a working corpus beside the targets, never into the repository. A crash, leak
# or timeout leaves its input there as crash-* / leak-* / timeout-* and fails the run, which then
# prints the end of the target's log and the input. One line per target tells how many inputs
# it ran.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$1
seconds=${2:-60}
jobs=${3:-$(nproc)}
mapfile -t targets <"$bin/targets.txt"

# Inputs found by this run are the artifacts newer than this mark.
mark=$bin/run.mark
touch "$mark"

fuzz() {  # target
  local name=${1%_fuzz}
  mkdir -p "$bin/corpus/$name" "$bin/artifacts/$name"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$bin/artifacts/$name/")
  [ -f "fuzz/$name.dict" ] && args+=(-dict="fuzz/$name.dict")
  "$bin/$1" "${args[@]}" "$bin/corpus/$name" "fuzz/corpus/$name" >"$bin/$1.log" 2>&1
}

declare -A running=() status=()  # pid -> target; target -> exit status
reap() {
  local pid code=0
  wait -n -p pid "${!running[@]}" || code=$?
  status[${running[$pid]}]=$code
  unset "running[$pid]"
}
for t in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do reap; done
  fuzz "$t" &
  running[$!]=$t
done
while [ ${#running[@]} -gt 0 ]; do reap; done

failed=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$bin/$t.log" | tail -1)
  result=ok
  [ "${status[$t]}" -eq 0 ] || { result=FAILED; failed+=("$t"); }
  echo "fuzz $t: $result, ${runs:-?} runs in ${seconds}s, corpus $(ls "$bin/corpus/$name" | wc -l) inputs"
  if [ "$result" != ok ]; then
    tail -n 60 "$bin/$t.log"
    find "$bin/artifacts/$name" -type f -newer "$mark" | while read -r input; do
      echo "input $input ($(stat -c %s "$input") bytes):"
      od -A d -t x1z -v "$input" | head -n 64
    done
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzzing failed: ${failed[*]}"; exit 1; }
