#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build (make fuzz): each for SECONDS, from its committed seed
# corpus (fuzz/corpus/<name>/, never written to) and what earlier runs found
# (BUILD/fuzz-work/<name>/corpus/). Crash inputs go to BUILD/fuzz-work/<name>/crashes/.
#   scripts/fuzz.sh BUILD SECONDS [NAME...]     (no names: every target)
set -euo pipefail

build=${1:?build folder}
seconds=${2:?seconds per target}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*.cpp; do names+=("$(basename "$source" .cpp)"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for name in "${names[@]}"; do
  binary="$build/fuzz/fuzz_$name"
  work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus" "$work/crashes"
  echo "== $name: ${seconds}s (log: $work/log)"
  if "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/crashes/" "$work/corpus" "$root/fuzz/corpus/$name" \
      >"$work/log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$work/log" || true
  else
    failed+=("$name")
    tail -n 40 "$work/log"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $build/fuzz-work/<name>/crashes/)"
  exit 1
fi
echo "every fuzz target ran ${seconds}s without a failure"
