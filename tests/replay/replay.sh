#!/bin/bash
# One golden replay: a recorded bench-host session run again on the simulator, its transcript
# compared with the checked-in one. The session file holds the bench host's options on its
# "options:" line and one command per line; '#' lines are comments.
#
#   replay.sh BIN_DIR SESSION TRANSCRIPT [--rebuild]
#
# --rebuild, or MIRELUND_REPLAY_REBUILD=1 in the environment, writes the transcript instead of
# comparing with it. Exit 0 when it matches (or was written), 1 when it differs, 2 on setup.
set -u
bin=$1 session=$2 golden=$3
rebuild=${MIRELUND_REPLAY_REBUILD:-0}
[ "${4:-}" = --rebuild ] && rebuild=1
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$session" .session)

work=$(mktemp -d "${TMPDIR:-/tmp}/mirelund-replay-$name.XXXXXX")
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

options=$(sed -n 's/^options:[[:space:]]*//p' "$session")
grep -v -e '^[[:space:]]*#' -e '^options:' -e '^[[:space:]]*$' "$session" >"$work/commands"

# A fast mount with no faults, so a session takes a few seconds and answers alike every run.
"$bin/mirelund-sim" --link "$work/tty" --log "$work/sim.jsonl" --seed 1 \
    --slew-speed 432000 --accel 864000 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -e "$work/tty" ] && break; sleep 0.05; done
[ -e "$work/tty" ] || { echo "replay $name: the simulator did not start"; cat "$work/sim.out"; exit 2; }

# The folder, the settings file, the home and the dialog's display are the replay's own.
# shellcheck disable=SC2086  # the options line is split into words on purpose
(cd "$work" && HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
    QT_QPA_PLATFORM=offscreen \
    "$bin/mirelund-host" --json --port "$work/tty" --config "$work/host.ini" $options \
    <"$work/commands" >"$work/results.json" 2>"$work/host.err")
echo "exit $?" >>"$work/results.json"
sed -i "s|$work|REPLAY|g" "$work/results.json"  # the folder is new every run
kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; sim_pid=

{
    echo "# Golden replay \"$name\": $(basename "$session"), rebuilt with"
    echo "# MIRELUND_REPLAY_REBUILD=1 ctest -L replay (docs/development.md says when)."
    perl "$here/filter.pl" "$work/results.json" "$work/sim.jsonl"
} >"$work/transcript" || exit 2

if [ "$rebuild" = 1 ]; then
    cp "$work/transcript" "$golden"
    echo "replay $name: transcript written to $golden ($(grep -c '^\(to\|from\) mount' "$golden") frames)"
    exit 0
fi
if [ ! -f "$golden" ]; then
    echo "replay $name: no transcript $golden; rebuild with MIRELUND_REPLAY_REBUILD=1"
    exit 1
fi
if diff -q "$golden" "$work/transcript" >/dev/null; then
    echo "replay $name: $(grep -c '^\(to\|from\) mount' "$golden") frames as recorded"
    exit 0
fi
echo "replay $name: the transcript differs from $golden"
echo "('-' recorded, '+' this run; the bench host's standard error follows the diff)"
diff -u --label recorded --label "this run" "$golden" "$work/transcript"
echo "--- bench host's standard error"
cat "$work/host.err"
exit 1
