#!/usr/bin/env bash
# The installed tree, unpacked into a scratch root (no root install): every file where it
# belongs, the plug-in still exporting only its two entry points and needing only the
# standard library, the installed programs working from that root against the installed
# simulator, the INDI driver under indiserver, and the Alpaca service's own command lines
# (its unit, its settings file) run as systemd runs them.
#
#   bash test_package.sh BUILD_DIR               the build's install tree (cmake --install),
#                                                and that debian/*.install takes all of it
#   bash test_package.sh --debs DIR BUILD_DIR    the .debs in DIR (./run package), unpacked
#                                                with dpkg-deb -x
#   bash test_package.sh --installed             the packages installed on this system (the
#                                                autopkgtest, debian/tests)
# The INDI tools are BUILD_DIR/indi-tools/bin (taken out of indi-bin when the tests are
# built), or $INDI_TOOLS.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
mode=tree debs="" build=""
case "${1:-}" in
  --debs) mode=debs; debs="$(cd "${2:?usage: test_package.sh --debs DIR BUILD_DIR}" && pwd)"; shift 2 ;;
  --installed) mode=installed; shift ;;
esac
[ $# -gt 0 ] && build="$(cd "$1" && pwd)"
[ -n "$build" ] || [ "$mode" = installed ] || { echo "usage: test_package.sh [--debs DIR] BUILD_DIR | --installed" >&2; exit 2; }
tools="${INDI_TOOLS:-${build:+$build/indi-tools/bin}}"
scratch="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do { kill -9 "$p" && wait "$p"; } 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "test_package: $*" >&2; exit 1; }
root="$scratch/root"
[ "$mode" = installed ] && root=""
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch 2>/dev/null ||
            dpkg -L mirelund-plugin | sed -n 's|^/usr/lib/\([^/]*\)/mirelund/libMirelund.so$|\1|p')

# A TCP port below the kernel's range for ephemeral ports (other tests take those), free now.
# 20000-25999 is this test's: the docs' blocks take 12000-19999, and the floods of the HTTP
# tests bind their clients' ports on other loopback addresses in 26000-31999 (a bound port
# answers no probe, yet an indiserver listening on every address could not have it).
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 6000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  fail "no free port"
}

if [ "$mode" = installed ]; then
  version=$(dpkg-query -W -f='${Version}' mirelund-tools)
  unit=lib/systemd/system/mirelund-alpaca.service
  rules=lib/udev/rules.d/60-mirelund.rules
  defaults=/etc/default/mirelund-alpaca
elif [ "$mode" = debs ]; then
  mapfile -t all < <(ls "$debs"/*.deb | grep -v -- '-dbgsym_')
  names=$(for d in "${all[@]}"; do dpkg-deb -f "$d" Package; done | sort | tr '\n' ' ')
  [ "$names" = "indi-mirelund mirelund-alpaca mirelund-plugin mirelund-tools " ] || fail "the packages are: $names"
  version=$(dpkg-deb -f "${all[0]}" Version)
  for d in "${all[@]}"; do
    p=$(dpkg-deb -f "$d" Package)
    a=$(dpkg-deb -f "$d" Architecture)
    [ "$(basename "$d")" = "${p}_${version}_${a}.deb" ] || fail "package file named $(basename "$d")"
    [ "$(dpkg-deb -f "$d" Version)" = "$version" ] || fail "$p is version $(dpkg-deb -f "$d" Version), not $version"
    deps=$(dpkg-deb -f "$d" Depends)
    grep -q 'libc6' <<<"$deps" || fail "$p: no dependencies computed: $deps"
    # Every host loads the plug-in with dlopen, which no dependency scan sees.
    if [ "$p" != mirelund-plugin ]; then
      grep -qF "mirelund-plugin (= $version)" <<<"$deps" || fail "$p does not depend on this plug-in: $deps"
    fi
    dpkg-deb -x "$d" "$root"
    dpkg-deb -e "$d" "$scratch/control-$p"
  done
  # The plug-in needs only the standard library, and its package says so.
  grep -qvE 'qt|indi|erfa|httplib' <<<"$(dpkg-deb -f "$debs/mirelund-plugin_${version}_"*.deb Depends)" ||
    fail "the plug-in's package depends on more than the standard library"
  dpkg-deb -f "$debs"/indi-mirelund_*.deb Recommends | grep -qw indi-bin || fail "indi-bin is not recommended"
  # The ExecStopPost stop goes through the bench host.
  dpkg-deb -f "$debs"/mirelund-alpaca_*.deb Depends | grep -qF "mirelund-tools (= $version)" ||
    fail "the Alpaca server's package does not bring the bench host its unit stops the mount with"
  [ "$(cat "$scratch/control-mirelund-alpaca/conffiles")" = /etc/default/mirelund-alpaca ] ||
    fail "the Alpaca service's conffiles: $(cat "$scratch/control-mirelund-alpaca/conffiles")"
  for p in mirelund-plugin mirelund-tools indi-mirelund mirelund-alpaca; do
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
      "$root/usr/share/doc/$p/copyright" || fail "$p has no machine-readable copyright"
  done
  unit=lib/systemd/system/mirelund-alpaca.service
  rules=lib/udev/rules.d/60-mirelund.rules
  defaults="$root/etc/default/mirelund-alpaca"
else
  version=$(sed -n 's/^#define MIRELUND_VERSION "\(.*\)"/\1/p' "$build/generated/MirelundVersion.h")
  DESTDIR="$root" cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
  # Each installed file goes into one of the packages (debian/*.install), or is left out on
  # purpose (debian/not-installed): a file added to the install and forgotten there fails here.
  (cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$scratch/installed"
  while read -r f; do
    claimed=""
    for list in "$src"/debian/*.install "$src"/debian/not-installed; do
      [ -f "$list" ] || continue
      while read -r pattern _; do
        [ -n "$pattern" ] && [ "${pattern#\#}" = "$pattern" ] || continue
        # shellcheck disable=SC2053
        [[ "$f" == $pattern ]] && { claimed=1; break 2; }
      done <"$list"
    done
    [ -n "$claimed" ] || fail "/$f is installed but in no debian/*.install"
  done <"$scratch/installed"
  unit=usr/lib/systemd/system/mirelund-alpaca.service
  rules=usr/lib/udev/rules.d/60-mirelund.rules
  defaults="$src/debian/mirelund-alpaca.default"
fi

plugdir="$root/usr/lib/$multiarch/mirelund"
for f in usr/bin/mirelund-host usr/bin/mirelund-sim "usr/lib/$multiarch/mirelund/libMirelund.so" \
         "usr/lib/$multiarch/mirelund/Mirelund.ui" "usr/lib/$multiarch/mirelund/mirelund-guardian" "$rules" \
         usr/share/man/man1/mirelund-host.1.gz usr/share/man/man1/mirelund-sim.1.gz; do
  [ -e "$root/$f" ] || fail "the package lacks /$f"
done
for p in indi_mirelund_telescope mirelund-alpaca; do
  # Each program the build made is in the package, with its page.
  if [ -z "$build" ] || [ -x "$build/bin/$p" ]; then
    [ -x "$root/usr/bin/$p" ] || fail "the package lacks /usr/bin/$p"
    [ -e "$root/usr/share/man/man1/$p.1.gz" ] || fail "the package lacks the man page of $p"
  fi
done
if [ -x "$root/usr/bin/indi_mirelund_telescope" ]; then
  [ -e "$root/usr/share/indi/indi_mirelund.xml" ] || fail "the package lacks the INDI driver list"
fi

# The man pages name the user's folders as variables, never the build machine's home or tree.
for page in "$root"/usr/share/man/man1/{mirelund-host,mirelund-sim,mirelund-alpaca,indi_mirelund_telescope}.1.gz; do
  [ -e "$page" ] || continue
  text=$(zcat "$page")
  for bad in "$HOME" /root/ /home/ ${build:+"$build"} "$src" /nonexistent; do
    ! grep -qF -- "$bad" <<<"$text" || fail "$(basename "$page") names $bad: $(grep -F -- "$bad" <<<"$text" | head -1)"
  done
done
# Every character reaches the reader: the pages are ASCII, other characters written as roff's
# names for them, so man shows them in any locale; on an ASCII terminal nothing comes out as
# "?" or as roff's "<degree>" (man loads tty-char there), and a heading with quotes in it reads as --help writes it.
for page in "$root"/usr/share/man/man1/{mirelund-host,mirelund-sim,mirelund-alpaca,indi_mirelund_telescope}.1.gz; do
  [ -e "$page" ] || continue
  raw=$(zcat "$page" | LC_ALL=C grep -n '[^[:print:][:space:]]' | head -1 || true)
  [ -z "$raw" ] || fail "$(basename "$page") holds characters man may not show: $raw"
  command -v groff >/dev/null || continue
  ascii=$(zcat "$page" | LC_ALL=C groff -man -mtty-char -Tascii -P-c -P-b -P-u -ww 2>&1)
  bad=$(grep -E '<[a-z]+>|warning' <<<"$ascii" | head -1 || true)
  [ -z "$bad" ] || fail "$(basename "$page") on an ASCII terminal: $bad"
done
if [ -x "$root/usr/bin/mirelund-host" ] && command -v groff >/dev/null; then
  ascii=$(zcat "$root/usr/share/man/man1/mirelund-host.1.gz" | LC_ALL=C groff -man -mtty-char -Tascii -P-c -P-b -P-u)
  grep -qF 'commands (join several with ",", as in: link, status):' <<<"$ascii" ||
    fail "the bench host's page misreads its heading: $(grep -F 'commands (' <<<"$ascii")"
  grep -qF "38o47'01''" <<<"$ascii" || fail "the bench host's page shows 38°47′01″ as: $(grep -F '+38:47:01' <<<"$ascii")"
fi
for p in mirelund-host mirelund-alpaca; do
  [ -x "$root/usr/bin/$p" ] || continue
  zcat "$root/usr/share/man/man1/$p.1.gz" | grep -qF 'XDG_CONFIG_HOME' || fail "the page of $p does not say where its settings live"
done

# The plug-in as a host sees it: two entry points, the standard library and nothing else.
exported=$(nm -D --defined-only "$plugdir/libMirelund.so" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exported" = "sbPlugInFactory2 sbPlugInName2 " ] || fail "the installed plug-in exports: $exported"
needed=$(readelf -d "$plugdir/libMirelund.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
for n in $needed; do
  # The C library's own dynamic loader is part of it (on arm64 the stack protector's guard
  # lives there).
  case "$n" in libstdc++.so.*|libgcc_s.so.*|libc.so.*|libm.so.*|ld-linux-*.so.*) ;; *) fail "the installed plug-in needs $n" ;; esac
done

# The installed simulator, with a log of what reached it.
start_sim() {  # start_sim NAME: sets device, sim_log
  sim_log="$scratch/$1.jsonl"
  "$root/usr/bin/mirelund-sim" --log "$sim_log" --state-interval-ms 50 >"$scratch/$1.out" 2>"$scratch/$1.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$scratch/$1.out" ] && break; sleep 0.05; done
  device=$(head -n 1 "$scratch/$1.out")
  [ -n "$device" ] || fail "the installed simulator printed no device"
}
export QT_QPA_PLATFORM=offscreen
start_sim sim

# The installed bench host, finding the installed plug-in by itself.
out=$(cd "$scratch" && "$root/usr/bin/mirelund-host" --no-gui --json \
        --config "$scratch/host.ini" --port "$device" --lat 50 --lon 10 link , status , unlink 2>"$scratch/host.err") \
  || { cat "$scratch/host.err" >&2; fail "the installed bench host failed: $out"; }
[ "$(printf '%s\n' "$out" | grep -c '"ok":true')" -ge 3 ] || fail "the installed bench host reported: $out"
grep -qF "$root/usr/bin/../lib/$multiarch/mirelund/libMirelund.so" "$scratch/host.err" || fail "the bench host did not say it loaded $plugdir: $(cat "$scratch/host.err")"

# The installed service on the simulator, as docs/packaging.md shows it: a user in group
# dialout who does not own the simulator's pseudo-terminal (the service's dynamic user) is told
# why it may not open it and what to do, and links once the simulator shares it with dialout.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && getent group dialout >/dev/null; then
  shared="$scratch/shared"
  mkdir -p -m 0777 "$shared"
  chmod 755 "$scratch"
  as_service() {  # as_service PORT: the installed bench host as nobody, in group dialout only
    setpriv --reuid=nobody --regid=nogroup --groups=dialout env HOME="$shared" QT_QPA_PLATFORM=offscreen \
      "$root/usr/bin/mirelund-host" --no-gui --config "$shared/host.ini" --port "$1" --lat 50 --lon 10 \
      link , firmware , unlink
  }
  status=0
  out=$(as_service "$device" 2>&1) || status=$?
  [ "$status" -ne 0 ] || fail "a user of group dialout opened another user's pseudo-terminal: $out"
  # (Debian gives a pseudo-terminal group tty and mode crw--w----; some containers root and crw-------.)
  grep -qE "no permission to open $device \(owner root, group [a-z]+, mode crw-[-w]-----\): a pseudo-terminal is its owner's alone; start the simulator with its group option" <<<"$out" ||
    fail "refused the simulator's pseudo-terminal, the bench host says: $out"
  ! grep -q "is the user in group" <<<"$out" || fail "a user in group dialout is asked whether it is: $out"
  "$root/usr/bin/mirelund-sim" --group dialout --link "$shared/mirelund0" >"$scratch/shared-sim.out" 2>"$scratch/shared-sim.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -e "$shared/mirelund0" ] && break; sleep 0.05; done
  out=$(as_service "$shared/mirelund0" 2>&1) ||
    fail "a user of group dialout cannot link to the simulator started with --group dialout: $out"
  grep -q "2\.35" <<<"$out" || fail "through the shared simulator the bench host reports: $out"
else
  echo "test_package: not root: the service's way to the simulator is not tried"
fi

# Every program says the package's version.
for p in mirelund-host mirelund-sim mirelund-alpaca; do
  [ -x "$root/usr/bin/$p" ] || continue
  v=$("$root/usr/bin/$p" --version 2>&1) || fail "$p --version failed: $v"
  [ "$v" = "$p $version" ] || fail "$p --version says \"$v\", the package is $version"
done

# The installed INDI driver under indiserver (the build's tools, taken out of indi-bin), from
# the scratch root: it finds the installed plug-in, links to the simulator and says its
# version. The tools are told the loopback address: "localhost" may not resolve at all.
if [ -x "$root/usr/bin/indi_mirelund_telescope" ] && [ -n "$tools" ] && [ -x "$tools/indiserver" ]; then
  port=$(free_port)
  mkdir -p "$scratch/home"
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$tools/indiserver" -p "$port" -u "$scratch/indi.sock" -r 0 \
    "$root/usr/bin/indi_mirelund_telescope" >"$scratch/indiserver.log" 2>&1 &
  indi_pid=$!
  pids+=("$indi_pid")
  indi() { local t="$1"; shift; "$tools/$t" -h 127.0.0.1 -p "$port" "$@"; }
  got=""
  for _ in $(seq 60); do
    got=$(indi indi_getprop -t 1 "MirelundPro.DRIVER_INFO.DRIVER_VERSION" 2>/dev/null || true)
    [ -n "$got" ] && break
    sleep 0.25
  done
  [ "$got" = "MirelundPro.DRIVER_INFO.DRIVER_VERSION=$version" ] || fail "the installed INDI driver reports \"$got\" (want $version): $(tail -5 "$scratch/indiserver.log")"
  indi indi_setprop "MirelundPro.DEVICE_PORT.PORT=$device"
  indi indi_setprop "MirelundPro.CONNECTION.CONNECT=On"
  # A fresh configuration holds no site: nothing links until a client sends one.
  indi indi_setprop "MirelundPro.GEOGRAPHIC_COORD.LAT;LONG;ELEV=51.48;0;0"
  indi indi_eval -w -t 30 '"MirelundPro.CONNECTION._STATE"==1' \
    || fail "the installed INDI driver did not link: $(tail -5 "$scratch/indiserver.log")"
  fw=""
  for _ in $(seq 40); do  # the firmware text follows the link
    fw=$(indi indi_getprop -t 1 "MirelundPro.FIRMWARE_INFO.FIRMWARE" 2>/dev/null || true)
    [ "$fw" != "MirelundPro.FIRMWARE_INFO.FIRMWARE=" ] && [ -n "$fw" ] && break
    sleep 0.25
  done
  [ "$fw" = "MirelundPro.FIRMWARE_INFO.FIRMWARE=Mirelund firmware 2.35" ] || fail "the installed INDI driver shows firmware \"$fw\""
  kill "$indi_pid" 2>/dev/null || true
  wait "$indi_pid" 2>/dev/null || true
fi

[ -x "$root/usr/bin/mirelund-alpaca" ] || { echo "test_package: installs and runs (no Alpaca server built)"; exit 0; }

# ---- The Alpaca service ----
[ -e "$root/$unit" ] || fail "the package lacks the Alpaca service"
# The unit as systemd reads it from the installed tree: every key known, the program there,
# and sandboxed to "OK" (2.5 or less). A machine without systemd has nothing to read it with.
if command -v systemd-analyze >/dev/null; then
  at_root=()
  [ -n "$root" ] && at_root=(--root="$root")
  systemd-analyze verify --man=no --recursive-errors=no "${at_root[@]}" "/$unit" \
    >"$scratch/unit.log" 2>&1 || { cat "$scratch/unit.log" >&2; fail "systemd does not accept the Alpaca service"; }
  [ ! -s "$scratch/unit.log" ] || { cat "$scratch/unit.log" >&2; fail "systemd warns about the Alpaca service"; }
  exposure=$(systemd-analyze security --offline=yes "${at_root[@]}" mirelund-alpaca.service 2>&1 |
               sed -n 's/.*Overall exposure level for mirelund-alpaca.service: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security rated nothing"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "the Alpaca service's exposure is $exposure (at most 2.5)"
else
  echo "test_package: systemd-analyze is not here; the Alpaca service is not verified"
fi

# What systemd runs, read from the unit: a key's value with its continuation lines joined.
unit_value() { sed -e ':a' -e '/\\$/N; s/\\\n[[:space:]]*/ /; ta' "$root/$unit" | sed -n "s/^$1=//p"; }
# The service's environment as systemd builds it: the unit's Environment= lines, then the
# settings file over them, then what this test sets over both.
service_env() {
  unit_value Environment | tr ' ' '\n'
  grep -E '^[A-Z_]+=' "$defaults" || true
  printf '%s\n' "$@"
}
# run_unit_command KEY VAR=VALUE...: the unit's command for KEY, its ${VARS} expanded from that
# environment, the installed programs taken from the scratch root. It becomes that program
# (exec): call it in a subshell, whose pid and exit status are then the program's.
run_unit_command() {
  local key="$1"; shift
  local line; line=$(unit_value "$key")
  line="${line#-}"  # "-": systemd ignores its failure; here the status is what is checked
  local -A env=()
  while IFS='=' read -r k v; do [ -n "$k" ] && env[$k]="$v"; done < <(service_env "$@")
  local args=() word
  for word in $line; do
    while [[ "$word" =~ \$\{([A-Z_]+)\} ]]; do
      word="${word/"${BASH_REMATCH[0]}"/"${env[${BASH_REMATCH[1]}]:-}"}"
    done
    args+=("$word")
  done
  args[0]="$root${args[0]}"
  exec env -i PATH=/usr/bin:/bin HOME="$scratch/state" XDG_CONFIG_HOME="$scratch/state" "${args[@]}"
}
restart_prevented() { unit_value RestartPreventExitStatus | tr ' ' '\n' | grep -qx "$1"; }
mkdir -p "$scratch/state"

# No site anywhere: one line saying what to set, and a code the unit does not restart on.
status=0
(run_unit_command ExecStart SERIAL_PORT="$device" HTTP_PORT="$(free_port)" DISCOVERY_PORT=0) \
  >/dev/null 2>"$scratch/nosite.err" || status=$?
# 78 (EX_CONFIG), as the unit, the manual page and docs/packaging.md say, naming where the
# service's user sets the site.
[ "$status" -eq 78 ] || fail "with no site the server exits $status, not 78: $(cat "$scratch/nosite.err")"
restart_prevented 78 || fail "the unit restarts the server on 78 (no site)"
zcat "$root/usr/share/man/man1/mirelund-alpaca.1.gz" | tr '\n' ' ' | grep -q '78 when the configuration is incomplete or unreadable (no site' ||
  fail "the manual page gives no 78 for no site"
grep -q 'no observing site is known.*give --lat.*LATITUDE and LONGITUDE in /etc/default/mirelund-alpaca' "$scratch/nosite.err" ||
  fail "with no site the server says: $(cat "$scratch/nosite.err")"

# The server dies mid-slew (SIGKILL: nothing of its own runs): the unit's stop command stops
# the mount. Checked on the simulator's log: both axes still within a second.
http_port=$(free_port)
site=(SERIAL_PORT="$device" LATITUDE=50 LONGITUDE=10 HTTP_PORT="$http_port" DISCOVERY_PORT=0)
(run_unit_command ExecStart "${site[@]}") >"$scratch/alpaca.out" 2>"$scratch/alpaca.err" &
alpaca_pid=$!
pids+=("$alpaca_pid")
for _ in $(seq 100); do grep -q listening "$scratch/alpaca.out" 2>/dev/null && break; sleep 0.1; done
grep -q "listening on 127.0.0.1:$http_port" "$scratch/alpaca.out" || fail "the service's server did not start: $(cat "$scratch/alpaca.err")"
api="http://127.0.0.1:$http_port/api/v1/telescope/0"
put() { curl -sf -X PUT "$@"; }
put -d Connected=true -d ClientTransactionID=1 "$api/connected" | grep -q '"ErrorNumber":0' || fail "Connected=true failed"
put -d RightAscension=6 -d Declination=60 -d ClientTransactionID=2 "$api/slewtocoordinatesasync" >/dev/null
moving() { tail -n 1 < <(grep '"state"' "$sim_log") | grep -q '"moving1":true\|"moving2":true'; }
for _ in $(seq 40); do moving && break; sleep 0.05; done
moving || fail "the slew never started: $(tail -3 "$sim_log")"
kill -9 "$alpaca_pid"
wait "$alpaca_pid" 2>/dev/null || true
killed_at=$(wc -l <"$sim_log")
(run_unit_command ExecStopPost "${site[@]}" EXIT_CODE=killed EXIT_STATUS=KILL) >"$scratch/stop.out" 2>&1 ||
  fail "the unit's stop command failed: $(cat "$scratch/stop.out")"
sleep 1
tail -n +"$killed_at" "$sim_log" | grep -q '"frame":"<1x>"' || fail "the unit's stop command sent no stop"
moving && fail "the mount still moves a second after the stop command: $(grep '"state"' "$sim_log" | tail -1)"

# With the mount still, the same command moves nothing and succeeds.
before=$(grep '"state"' "$sim_log" | tail -1 | grep -o '"track1":[^,]*,"track2":[^,]*')
still_at=$(wc -l <"$sim_log")
(run_unit_command ExecStopPost "${site[@]}" EXIT_CODE=exited EXIT_STATUS=0) >"$scratch/stop2.out" 2>&1 ||
  fail "the unit's stop command fails on a still mount: $(cat "$scratch/stop2.out")"
sleep 0.2
moved=$(tail -n +"$still_at" "$sim_log" | grep -E '"dir":"rx","frame":"<[12](p|v)[-0-9]' || true)
[ -z "$moved" ] || fail "the stop command moved a still mount: $moved"
after=$(grep '"state"' "$sim_log" | tail -1 | grep -o '"track1":[^,]*,"track2":[^,]*')
[ "$before" = "$after" ] || fail "the stop command changed the tracking: $before, then $after"
moving && fail "the still mount moves after the stop command"

# The password file named in the settings file is the one the server asks for.
printf 'observer:s3cret\n' >"$scratch/auth"
chmod 600 "$scratch/auth"  # the server refuses a password file others can read
http_port=$(free_port)
(run_unit_command ExecStart "${site[@]/#HTTP_PORT=*/HTTP_PORT=$http_port}" AUTH_FILE="$scratch/auth") \
  >"$scratch/auth.out" 2>"$scratch/auth.err" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$scratch/auth.out" 2>/dev/null && break; sleep 0.1; done
api="http://127.0.0.1:$http_port/api/v1/telescope/0"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$api/connected")" = 401 ] || fail "with AUTH_FILE set the server asks for no password"
[ "$(curl -s -o /dev/null -w '%{http_code}' -u 'observer:s3cret' "$api/connected")" = 200 ] || fail "the password of AUTH_FILE is refused"

[ -n "$tools" ] && [ -x "$tools/indiserver" ] || echo "test_package: no INDI tools: the INDI driver did not run"
echo "test_package: installs and runs (version $version, $mode)"
