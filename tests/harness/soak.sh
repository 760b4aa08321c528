#!/usr/bin/env bash
# The multi-client harness for a long time: the Alpaca and the INDI configuration at once, seed
# after seed until MINUTES are up, each finding shrunk and printed with its seed.
#   tests/harness/soak.sh BUILD_DIR [MINUTES [machine.py options...]]   (30; logs in BUILD_DIR/harness-soak/)
set -euo pipefail
build="$(cd "$1" && pwd)"
minutes="${2:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$build/harness-soak"
rm -rf "$out" && mkdir -p "$out"
common=(--sim "$build/bin/mirelund-sim" --plugin "$build/lib/libMirelund.so" --minutes "$minutes" "${@:3}"
        --examples 20 --steps 40 --shrink-seconds 300)
/usr/bin/python3 "$here/machine.py" --config alpaca --server "$build/bin/mirelund-alpaca" --seed 1000 \
  "${common[@]}" --out "$out/alpaca" >"$out/alpaca.log" 2>&1 &
alpaca=$!
/usr/bin/python3 "$here/machine.py" --config indi --driver "$build/bin/indi_mirelund_telescope" \
  --indi-tools "$build/indi-tools/bin" --seed 2000 "${common[@]}" --out "$out/indi" >"$out/indi.log" 2>&1 &
indi=$!
rc=0
wait "$alpaca" || rc=1
wait "$indi" || rc=1
for c in alpaca indi; do echo "== $c: $(tail -1 "$out/$c.log")"; done
[ "$rc" -eq 0 ] || echo "soak: findings above; the shrunk cases are in $out/*.log"
exit "$rc"
