#!/usr/bin/env bash
# The docs runner on small Markdown files, each with the outcome it must give: a block that
# exits non-zero, an expected line that differs or comes out of order, the skip rules, the
# folder's /tmp/ and ports, a program the block needs running, and what a block leaves running.
#   bash tests/docs/test_runner.sh TESTS_DOCS_DIR BUILD_DIR
set -uo pipefail
here="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/mirelund-docs-runner.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
fence='```'
failures=0

# check NAME pass|fail 'TEXT THE RUNNER MUST PRINT' <<MARKDOWN
check() {
  local name="$1" want="$2" says="$3" doc="$work/src/$1.md" out rc
  cat >"$doc"
  out="$(bash "$here/run_blocks.sh" "$work/src" "$build" "$doc" 2>&1)"; rc=$?
  if { [ "$want" = pass ] && [ $rc -ne 0 ]; } || { [ "$want" = fail ] && [ $rc -eq 0 ]; }; then
    echo "FAIL $name: the runner should $want it (exit status $rc):"; echo "$out" | sed 's/^/  | /'
    failures=$((failures + 1))
  elif ! grep -qF -- "$says" <<<"$out"; then
    echo "FAIL $name: the runner did not say \"$says\":"; echo "$out" | sed 's/^/  | /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check expected_lines pass "1 ran, 0 skipped, 0 failed" <<EOF
${fence}sh
printf 'first\n  a [b] *c?  \nRA 18:36:54.6 Dec +38:47:01\nlast\n'
#> a [b] *c?
#> RA ...:54.6 Dec ...
#> last
${fence}
EOF

check a_line_that_differs fail 'expected a line "RA 18:36:55.0"' <<EOF
${fence}sh
echo "RA 18:36:54.6"
#> RA 18:36:55.0
${fence}
EOF

check lines_out_of_order fail 'expected a line "one"' <<EOF
${fence}sh
printf 'one\ntwo\n'
#> two
#> one
${fence}
EOF

check a_failing_command fail "exit status 3" <<EOF
${fence}sh
echo before
(exit 3)
echo after
${fence}
EOF

check a_failure_stated_as_output pass "1 ran" <<EOF
${fence}sh
(exit 3) || echo "exit status \$?"
#> exit status 3
${fence}
EOF

check skipped_blocks_and_text pass "3 shell blocks, 0 ran, 3 skipped, 0 failed" <<EOF
${fence}sh
# not run: the reason
exit 1
${fence}
${fence}bash
# needs hardware: a mount on /dev/ttyUSB0
exit 1
${fence}
${fence}text
exit 1
${fence}
${fence}sh
# not run: it calls ./run, whatever the tree
./run test
${fence}
EOF

check a_block_with_no_language fail "a block with no language" <<EOF
${fence}
echo which is it
${fence}
EOF

check not_run_without_a_reason fail 'gives no reason' <<EOF
${fence}sh
# not run:
true
${fence}
EOF

check own_folder_and_ports pass "1 ran" <<EOF
${fence}sh
[ "\$PWD" != /tmp ] && [ "\$HOME" = "\$PWD" ] && [ -z "\${DISPLAY:-}" ]
touch /tmp/mine && [ -e "\$PWD/mine" ]
[ 11111 != 1""1111 ] && [ 7624 != 7""624 ] && [ 32227 != 3""2227 ]
mirelund-sim --version
${fence}
EOF

check needs_running_and_leftovers pass "1 ran" <<EOF
${fence}sh
# needs running: mirelund-sim --link /tmp/mirelund0
mirelund-host --no-gui --port /tmp/mirelund0 --lat 51.5 --lon 0 link, firmware
#> Model: Mirelund   Firmware: 2.35   Driver ...
sleep 987654 &
${fence}
EOF
running="$(for c in /proc/[0-9]*/cmdline; do { tr '\0' ' ' <"$c"; } 2>/dev/null; echo; done)"
if grep -q '^sleep 987654 $' <<<"$running"; then
  echo "FAIL needs_running_and_leftovers: the block's sleep is still running"
  failures=$((failures + 1))
fi

[ $failures -eq 0 ]
