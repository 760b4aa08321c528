#!/usr/bin/env bash
# A short, fixed fuzz run for CI: the kept crash inputs once each, then a fixed number of
# inputs grown from the starting corpus. New inputs go to a scratch folder, never into the repo.
#   bash fuzz/run-short.sh BUILD_DIR [RUNS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: run-short.sh BUILD_DIR [RUNS]}"
runs="${2:-20000}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for target in exchange; do
  bin="$build/bin/fuzz_$target"
  [ -x "$bin" ] || { echo "run-short: $bin not built" >&2; exit 1; }
  regressions=("$here/regressions/$target"/*)
  if [ -e "${regressions[0]}" ]; then
    "$bin" "${regressions[@]}"
  fi
  mkdir -p "$scratch/$target"
  "$bin" -runs="$runs" -seed=1 -max_len=2048 -timeout=20 -print_final_stats=1 \
    "$scratch/$target" "$here/corpus/$target"
done
