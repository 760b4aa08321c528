#!/usr/bin/env bash
# The Debian package, unpacked into a scratch root as dpkg would lay it out (no root install):
# every file where it belongs, the plug-in still exporting only its two entry points and
# needing only the standard library, and the installed programs working from that root
# against the installed simulator.
#   bash test_package.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: test_package.sh BUILD_DIR}" && pwd)"
scratch="$(mktemp -d)"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "test_package: $*" >&2; exit 1; }

# Each run makes its own package, so the test never looks at a stale one.
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$scratch"/out/mirelund_*_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no mirelund_<version>_<arch>.deb made"
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "mirelund_${version}_${arch}.deb" ] || fail "package named $(basename "$deb")"
dpkg-deb -f "$deb" Recommends | grep -qw indi-bin || fail "indi-bin is not recommended"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependencies computed: $(dpkg-deb -f "$deb" Depends)"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
plugdir="$root/usr/lib/$multiarch/mirelund"
for f in usr/bin/mirelund-host usr/bin/mirelund-sim "usr/lib/$multiarch/mirelund/libMirelund.so" \
         "usr/lib/$multiarch/mirelund/Mirelund.ui" usr/lib/udev/rules.d/60-mirelund.rules \
         usr/share/man/man1/mirelund-host.1.gz usr/share/man/man1/mirelund-sim.1.gz; do
  [ -e "$root/$f" ] || fail "the package lacks /$f"
done
for p in indi_mirelund_telescope mirelund-alpaca; do
  # Each program the build made is in the package, with its page.
  if [ -x "$build/bin/$p" ]; then
    [ -x "$root/usr/bin/$p" ] || fail "the package lacks /usr/bin/$p"
    [ -e "$root/usr/share/man/man1/$p.1.gz" ] || fail "the package lacks the man page of $p"
  fi
done
if [ -x "$build/bin/indi_mirelund_telescope" ]; then
  [ -e "$root/usr/share/indi/indi_mirelund.xml" ] || fail "the package lacks the INDI driver list"
fi
if [ -x "$build/bin/mirelund-alpaca" ]; then
  unit=usr/lib/systemd/system/mirelund-alpaca.service
  [ -e "$root/$unit" ] || fail "the package lacks the Alpaca service"
  # The unit as systemd reads it from the installed tree: every key known, the program there.
  # A machine without systemd has nothing to read it with.
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify --man=no --recursive-errors=no --root="$root" "/$unit" \
      >"$scratch/unit.log" 2>&1 || { cat "$scratch/unit.log" >&2; fail "systemd does not accept the Alpaca service"; }
    [ ! -s "$scratch/unit.log" ] || { cat "$scratch/unit.log" >&2; fail "systemd warns about the Alpaca service"; }
  else
    echo "test_package: systemd-analyze is not here; the Alpaca service is not verified"
  fi
fi

# The plug-in as a host sees it: two entry points, the standard library and nothing else.
exported=$(nm -D --defined-only "$plugdir/libMirelund.so" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exported" = "sbPlugInFactory2 sbPlugInName2 " ] || fail "the installed plug-in exports: $exported"
needed=$(readelf -d "$plugdir/libMirelund.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
for n in $needed; do
  case "$n" in libstdc++.so.*|libgcc_s.so.*|libc.so.*|libm.so.*) ;; *) fail "the installed plug-in needs $n" ;; esac
done

# The installed bench host, finding the installed plug-in by itself, against the installed
# simulator.
"$root/usr/bin/mirelund-sim" >"$scratch/sim.out" 2>"$scratch/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$scratch/sim.out" ] && break; sleep 0.05; done
device=$(head -n 1 "$scratch/sim.out")
[ -n "$device" ] || fail "the installed simulator printed no device"
out=$(cd "$scratch" && QT_QPA_PLATFORM=offscreen "$root/usr/bin/mirelund-host" --no-gui --json \
        --config "$scratch/host.ini" --port "$device" --lat 50 --lon 10 link , status , unlink 2>"$scratch/host.err") \
  || { cat "$scratch/host.err" >&2; fail "the installed bench host failed: $out"; }
[ "$(printf '%s\n' "$out" | grep -c '"ok":true')" -ge 3 ] || fail "the installed bench host reported: $out"
# It took the installed plug-in: nothing else of the kind lies in the scratch root.
grep -q "mirelund/libMirelund.so" "$scratch/host.err" || fail "the bench host did not say it loaded $plugdir: $(cat "$scratch/host.err")"

# Every program says the package's version.
for p in mirelund-host mirelund-sim indi_mirelund_telescope mirelund-alpaca; do
  [ -x "$root/usr/bin/$p" ] || continue
  [ "$p" = indi_mirelund_telescope ] && continue  # started by indiserver; it reports through INDI
  v=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/$p" --version 2>&1) || fail "$p --version failed: $v"
  [ "$v" = "$p $version" ] || fail "$p --version says \"$v\", the package is $version"
done

# The installed INDI driver under indiserver (the build's tools, taken out of indi-bin), from
# the scratch root: it finds the installed plug-in, links to the simulator and says its version.
tools="$build/indi-tools/bin"
if [ -x "$root/usr/bin/indi_mirelund_telescope" ] && [ -x "$tools/indiserver" ]; then
  # A port below the kernel's range for ephemeral ports (other tests take those), free now.
  port=0
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  mkdir -p "$scratch/home"
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" QT_QPA_PLATFORM=offscreen "$tools/indiserver" -p "$port" -u "$scratch/indi.sock" -r 0 \
    "$root/usr/bin/indi_mirelund_telescope" >"$scratch/indiserver.log" 2>&1 &
  indi_pid=$!
  trap 'kill $indi_pid 2>/dev/null || true; cleanup' EXIT
  got=""
  for _ in $(seq 60); do
    got=$("$tools/indi_getprop" -p "$port" -t 1 "MirelundPro.DRIVER_INFO.DRIVER_VERSION" 2>/dev/null || true)
    [ -n "$got" ] && break
    sleep 0.25
  done
  want="$version"
  [ "$got" = "MirelundPro.DRIVER_INFO.DRIVER_VERSION=$want" ] || fail "the installed INDI driver reports \"$got\" (want $want): $(tail -5 "$scratch/indiserver.log")"
  "$tools/indi_setprop" -p "$port" "MirelundPro.DEVICE_PORT.PORT=$device"
  "$tools/indi_setprop" -p "$port" "MirelundPro.CONNECTION.CONNECT=On"
  # A fresh configuration holds no site: nothing links until a client sends one.
  "$tools/indi_setprop" -p "$port" "MirelundPro.GEOGRAPHIC_COORD.LAT;LONG;ELEV=51.48;0;0"
  "$tools/indi_eval" -p "$port" -w -t 30 '"MirelundPro.CONNECTION._STATE"==1' \
    || fail "the installed INDI driver did not link: $(tail -5 "$scratch/indiserver.log")"
  fw=""
  for _ in $(seq 40); do  # the firmware text follows the link
    fw=$("$tools/indi_getprop" -p "$port" -t 1 "MirelundPro.FIRMWARE_INFO.FIRMWARE" 2>/dev/null || true)
    [ "$fw" != "MirelundPro.FIRMWARE_INFO.FIRMWARE=" ] && [ -n "$fw" ] && break
    sleep 0.25
  done
  [ "$fw" = "MirelundPro.FIRMWARE_INFO.FIRMWARE=Mirelund firmware 2.35" ] || fail "the installed INDI driver shows firmware \"$fw\""
  kill "$indi_pid" 2>/dev/null || true
  wait "$indi_pid" 2>/dev/null || true
fi

kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "test_package: $(basename "$deb") installs and runs ($(dpkg-deb -f "$deb" Depends))"
