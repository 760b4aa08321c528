#!/usr/bin/env bash
# Every fuzz target on all cores for a fixed time, then one line per target: inputs run,
# inputs per second, coverage of the corpus it ends with, and findings. The kept crash inputs
# run once first. New inputs and findings go to a scratch folder under the build folder, never
# into the repo; the command fails when any target found something.
#   bash fuzz/run-all.sh BUILD_DIR [MINUTES] [TARGET...]
# MIRELUND_FUZZ_JOBS=N uses N processes in all instead of one per core; MIRELUND_FUZZ_RUNS=N
# also stops each target after N inputs (split over its processes).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run-all.sh BUILD_DIR [MINUTES] [TARGET...]}" && pwd)"
minutes="${2:-10}"
shift $(($# >= 2 ? 2 : 1))
[[ "$minutes" =~ ^[0-9]+$ ]] && [ "$minutes" -gt 0 ] || { echo "run-all: MINUTES must be a whole number above 0" >&2; exit 2; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
for t in "${targets[@]}"; do
  [ -x "$build/bin/fuzz_$t" ] || { echo "run-all: $build/bin/fuzz_$t not built" >&2; exit 1; }
done

procs="${MIRELUND_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
runs="${MIRELUND_FUZZ_RUNS:-}"
scratch="$build/fuzz-runs/$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$scratch"

# A smaller quarantine keeps a dozen processes within the machine's memory; it still catches
# a use after free of anything freed in the same input.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:quarantine_size_mb=64"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The processes, dealt out to the targets in turn; every target gets at least one.
declare -A share
for t in "${targets[@]}"; do share[$t]=0; done
n=0
while [ "$n" -lt "$procs" ] || [ "$n" -lt "${#targets[@]}" ]; do
  t="${targets[$((n % ${#targets[@]}))]}"
  share[$t]=$((share[$t] + 1))
  n=$((n + 1))
done

echo "run-all: ${targets[*]} for $minutes min on $n processes; scratch folder $scratch"
status=0
pids=()
owners=()
for t in "${targets[@]}"; do
  bin="$build/bin/fuzz_$t"
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/findings" "$scratch/$t/logs"
  regressions=("$here/regressions/$t"/*)
  if [ -e "${regressions[0]}" ]; then
    "$bin" "${regressions[@]}" >"$scratch/$t/logs/regressions.log" 2>&1 || {
      echo "run-all: $t fails on a kept crash input (see $scratch/$t/logs/regressions.log)"
      status=1
    }
  fi
  limit=()
  [ -n "$runs" ] && limit=(-runs=$(((runs + share[$t] - 1) / share[$t])))
  [ -f "$here/$t.dict" ] && limit+=(-dict="$here/$t.dict")
  for ((i = 0; i < share[$t]; i++)); do
    "$bin" -max_total_time=$((minutes * 60)) "${limit[@]}" -seed=$((i + 1)) -max_len=2048 \
      -timeout=20 -print_final_stats=1 -artifact_prefix="$scratch/$t/findings/" \
      "$scratch/$t/corpus" "$here/corpus/$t" >"$scratch/$t/logs/$i.log" 2>&1 &
    pids+=($!)
    owners+=("$t")
  done
done
start=$(date +%s)
declare -A failedProcs
for t in "${targets[@]}"; do failedProcs[$t]=0; done
for k in "${!pids[@]}"; do
  wait "${pids[$k]}" || failedProcs[${owners[$k]}]=$((failedProcs[${owners[$k]}] + 1))
done
seconds=$(($(date +%s) - start))
[ "$seconds" -gt 0 ] || seconds=1

printf '%-10s %12s %10s %10s %8s %7s %9s\n' target inputs "inputs/s" "per core" cov ft findings
for t in "${targets[@]}"; do
  # A process that stopped on a finding prints no final figures: its last status line counts.
  inputs=$(for log in "$scratch/$t/logs/"[0-9]*.log; do
             sed -n 's/^stat::number_of_executed_units: *//p' "$log" | grep . ||
               sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1
           done | awk '{s += $1} END {print s + 0}')
  # Coverage of everything the target ends with: its starting corpus and what it added.
  replay=$("$build/bin/fuzz_$t" -runs=0 "$scratch/$t/corpus" "$here/corpus/$t" 2>&1 |
           grep -m1 -E 'INITED|DONE' || true)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$replay")
  ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$replay")
  findings=$(find "$scratch/$t/findings" -type f | wc -l)
  printf '%-10s %12s %10s %10s %8s %7s %9s\n' "$t" "$inputs" $((inputs / seconds)) \
    $((inputs / seconds / share[$t])) "${cov:-?}" "${ft:-?}" "$findings"
  if [ "$findings" -gt 0 ]; then
    status=1
    find "$scratch/$t/findings" -type f -printf '  finding: %p\n'
  fi
  # A process that failed without leaving an input behind still failed.
  if [ "${failedProcs[$t]}" -gt 0 ]; then
    status=1
    echo "  $t: ${failedProcs[$t]} process(es) failed; see $scratch/$t/logs/"
  fi
done
echo "run-all: $seconds s; logs, new inputs and findings in $scratch"
exit "$status"
