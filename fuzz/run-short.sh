#!/usr/bin/env bash
# A short, fixed fuzz run for CI: the kept crash inputs once each, then a fixed number of
# inputs per target grown from its starting corpus. New inputs go to a scratch folder and
# crash inputs to BUILD_DIR/fuzz-findings/, never into the repo.
#   bash fuzz/run-short.sh BUILD_DIR [RUNS]   (RUNS: the same count for every target)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: run-short.sh BUILD_DIR [RUNS]}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
findings="$build/fuzz-findings"
mkdir -p "$findings"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Inputs per target: each about ten to twenty seconds on one core of a CI machine.
declare -A runsOf=([exchange]=100000 [frames]=500000 [parse]=100000 [settings]=50000
                   [alpaca]=200000)

for dir in "$here"/corpus/*/; do
  target="$(basename "$dir")"
  bin="$build/bin/fuzz_$target"
  [ -x "$bin" ] || { echo "run-short: $bin not built" >&2; exit 1; }
  runs="${2:-${runsOf[$target]:-100000}}"
  regressions=("$here/regressions/$target"/*)
  if [ -e "${regressions[0]}" ]; then
    # Replaying kept inputs is no fuzzing, as libFuzzer says at length: its log is shown only
    # when one of them fails again.
    "$bin" "${regressions[@]}" >"$scratch/$target.replay.log" 2>&1 ||
      { cat "$scratch/$target.replay.log" >&2; echo "run-short: $target fails on a kept input again" >&2; exit 1; }
    echo "run-short: $target, ${#regressions[@]} kept inputs replayed"
  fi
  mkdir -p "$scratch/$target"
  dict=()
  [ -f "$here/$target.dict" ] && dict=(-dict="$here/$target.dict")
  echo "run-short: $target, $runs inputs"
  if ! "$bin" -runs="$runs" "${dict[@]}" -seed=1 -max_len=2048 -timeout=20 -print_final_stats=1 \
         -artifact_prefix="$findings/$target-" "$scratch/$target" "$dir" >"$scratch/$target.log" 2>&1; then
    cat "$scratch/$target.log" >&2
    echo "run-short: $target found a fault; its input is in $findings/" >&2
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number|average)' "$scratch/$target.log"
done
