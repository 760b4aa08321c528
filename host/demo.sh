#!/usr/bin/env bash
# One bench-host session against the simulated mount, through the real plug-in:
# link, firmware, status, goto Vega (J2000, as the catalogue gives it), status, a jog east
# and a guide pulse north in the sky's directions, lunar tracking, an absolute rate, a goto
# below the horizon that is refused, park, unlink.
#
#   host/demo.sh [BUILD_DIR]        (default: build/ beside this folder)
#
# The site is Vienna and the clock starts at 2025-06-15 22:00 UTC, when Vega stands high
# in the east; the clock then runs at the real rate.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${MIRELUND_BUILD_DIR:-$here/../build}}
sim=$build/bin/mirelund-sim
bench=$build/bin/mirelund-host
for f in "$sim" "$bench" "$build/lib/libMirelund.so" "$build/lib/Mirelund.ui"; do
  [[ -e $f ]] || { echo "demo: $f is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/mirelund-demo.XXXXXX")
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A quicker slew than the default keeps the demo short.
"$sim" --slew-speed 21600 --accel 7200 --log "$work/sim.jsonl" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do
  [[ -s $work/sim.out ]] && break
  sleep 0.1
done
device=$(head -n1 "$work/sim.out")
[[ -n $device ]] || { echo "demo: the simulator printed no device" >&2; cat "$work/sim.err" >&2; exit 1; }
echo "== simulated mount on $device"

status=0
"$bench" --no-gui --port "$device" --lat 48:12:30N --lon 16:22:26E --utc 2025-06-15T22:00:00 \
  --config "$work/mirelund-host.ini" --wire-log "$work/wire.log" 2>&1 <<'SESSION' || status=$?
link, firmware
status
goto 18 36 56.3 +38 47 01   # Vega, J2000
status
jog east 8x 2
guide north 500
track lunar
track rate 15.041 0.5
track sidereal
goto 06:45:09 -16:42:58     # Sirius is below the horizon: refused, nothing sent
park
status
unlink
SESSION

echo "== $(grep -c '"dir":"rx"' "$work/sim.jsonl") frames reached the mount; first and last bytes on the wire:"
head -n 3 "$work/wire.log"
echo "   ..."
tail -n 2 "$work/wire.log"
# The refused goto fails the session on purpose (exit status 1); anything else is a fault.
[[ $status -eq 1 ]] && status=0
exit $status
