#!/usr/bin/env bash
# Runs every benchmark of a build: bash bench/run.sh BUILD_DIR [benchmark options...]
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR [benchmark options...]}"
shift
found=0
for bin in "$build"/bin/bench_*; do
  [ -x "$bin" ] || continue
  found=1
  echo "== $(basename "$bin")"
  "$bin" "$@"
done
[ "$found" -eq 1 ] || { echo "run.sh: no benchmarks in $build/bin" >&2; exit 1; }
