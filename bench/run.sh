#!/usr/bin/env bash
# Runs every benchmark of a build: bash bench/run.sh BUILD_DIR [benchmark options...]
# First the Google Benchmark programs (bench_*), then the figures, each measured in this run:
#   - a host position report over a pseudo-terminal against the floor of its exchanges, and
#     on the modelled line (115200 baud; no adapter, FTDI at 16 ms and 1 ms, CP210x)
#   - instructions per exchange under callgrind, against a port that answers at once
#   - heap allocations per exchange
#   - guide pulses on both axes sent together: each one's start and end at the controller
#   - what INDI adds: an abort and a position update through indiserver, against the bench host
#   - the INDI driver's stop under 100 clients' getProperties and nested elements, against idle;
#     a burst of aborts; the driver's memory over 3 000 connections
#   - where gotos end: the first after connecting and later ones, reported and on the simulator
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

# A measuring program, when the build has it: its heading, then its figures.
perf() {
  local title=$1 name=$2
  shift 2
  [ -x "$build/bin/$name" ] || return 0
  echo "== $title"
  "$build/bin/$name" "$@"
}
perf "position report" perf_position_report 300
# The same on the modelled line: 115200 baud and each adapter (docs/reliability.md).
if [ -x "$build/bin/perf_position_report" ]; then
  for adapter in "none" "ftdi --latency-ms 16" "ftdi --latency-ms 1" "cp210x"; do
    echo "== position report, 115200 baud, adapter $adapter"
    # shellcheck disable=SC2086
    "$build/bin/perf_position_report" 300 --baud 115200 --adapter $adapter | tail -1
  done
fi
perf "goto residuals" perf_pointing 3
perf "guide pulses on both axes sent together" perf_pulses 5
perf "what INDI adds" perf_indi 20
perf "the INDI driver's stop under many clients, nested elements and bursts" perf_indi_load 3
perf "Alpaca server against the bench host" perf_alpaca 200
perf "Alpaca server under load and floods" perf_alpaca_load

echo "== instructions per exchange (callgrind)"
if command -v valgrind >/dev/null; then
  n=20000
  out=$(mktemp -d "${TMPDIR:-/tmp}/mirelund-callgrind.XXXXXX")
  trap 'rm -rf "$out"' EXIT
  for kind in exchange position goto; do
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/$kind.out" \
      "$build/bin/perf_instructions" "$kind" "$n" >/dev/null 2>"$out/$kind.err" \
      || { cat "$out/$kind.err" >&2; exit 1; }
    total=$(awk '/^totals:/ {print $2}' "$out/$kind.out")
    case $kind in
      exchange) what='one exchange, "<1p?>" answered at once' ;;
      position) what='a position query read back as a number' ;;
      goto) what='a goto frame formatted from its value' ;;
    esac
    awk -v t="$total" -v n="$n" -v w="$what" \
      'BEGIN { printf "instructions per exchange: %.0f  (%s; %d exchanges)\n", t / n, w, n }'
  done
else
  echo "valgrind is not installed; skipped"
fi

echo "== heap allocations per exchange"
"$build/bin/perf_heap" 40000
