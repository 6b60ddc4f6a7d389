#!/usr/bin/env bash
# Runs the built fuzz targets in parallel: each for the given seconds over its
# seed corpus (fuzz/corpus/<target>, never written) and a grown corpus of
# its own. Used by scripts/test.sh (a short run) and scripts/fuzz.sh (long
# runs); not meant to be called alone.
#
#   fuzz_run.sh <bin folder> <seconds> <jobs> <grown corpus root> <findings folder> <log folder> [target...]
#
# Prints one line per target (executions, corpus size, finding), and the
# path of every reproducer; exits 1 when any target found something.
set -uo pipefail

bin=$1 seconds=$2 jobs=$3 grown=$4 findings=$5 logs=$6
shift 6
here=$(cd "$(dirname "$0")/.." && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$bin"/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
mkdir -p "$findings" "$logs"

run_one() {
  local t=$1
  mkdir -p "$grown/$t"
  # -rss_limit_mb and -timeout turn a memory blow-up or a hang into a finding.
  "$bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=30 \
    -artifact_prefix="$findings/$t-" "$grown/$t" "$here/fuzz/corpus/$t" >"$logs/$t.log" 2>&1
  echo $? >"$logs/$t.rc"
}
export -f run_one
export bin seconds grown findings logs here

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

status=0
for t in "${targets[@]}"; do
  execs=$(grep -m1 '^stat::number_of_executed_units' "$logs/$t.log" | awk '{print $2}')
  rate=$(grep -m1 '^stat::average_exec_per_sec' "$logs/$t.log" | awk '{print $2}')
  corpus=$(find "$grown/$t" -type f | wc -l)
  rc=$(cat "$logs/$t.rc" 2>/dev/null || echo 1)
  found=$(ls "$findings/$t-"* 2>/dev/null || true)
  if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
    status=1
    printf 'fuzz %-18s FINDING (exit %s) after %s executions; log %s\n' "$t" "$rc" "${execs:-?}" "$logs/$t.log"
    for f in $found; do echo "  reproducer: $f"; done
    grep -m3 -E 'ERROR|fuzz check failed|SUMMARY' "$logs/$t.log" | sed 's/^/  /'
  else
    printf 'fuzz %-18s ok: %s executions (%s/s), %s inputs in the grown corpus\n' "$t" "${execs:-?}" "${rate:-?}" "$corpus"
  fi
done
exit $status
