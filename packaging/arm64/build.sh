#!/usr/bin/env bash
# The arm64 packages, for a Raspberry Pi or any arm64 Debian 12: built natively inside an
# emulated arm64 Debian 12 root (mmdebstrap, with qemu-user through binfmt_misc), from the same
# debian/ as the amd64 packages, and tested there the same way.
#
#   build.sh package WORK OUT     the .debs into OUT; the build root is kept in WORK/root and
#                                 made again only when the build dependencies change
#   build.sh test WORK DEBS       a fresh arm64 root with the .debs of DEBS installed, and the
#                                 package test (debian/tests) run in it under emulation
#
# Why a native build under emulation for the packages: it is the build Debian's own arm64
# builders run, from the same debian/, and it changes nothing on the build machine. A cross
# build would need the arm64 -dev packages of Qt 6, INDI and ERFA installed into the build
# machine's own system (multiarch), Qt's host tools matched to them, and qemu anyway for the
# man pages, which are made by running the built programs. The plug-in alone, which needs only
# the C++ runtime, is cross-built in seconds: ./run test does that for every change.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
mirror="${MIRELUND_MIRROR:-http://deb.debian.org/debian}"
suite=bookworm
jobs="$(nproc 2>/dev/null || echo 2)"
say() { echo "arm64: $*"; }

# qemu-user runs the root's programs: the kernel hands arm64 programs to it through binfmt_misc.
binfmt() {
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || update-binfmts --enable qemu-aarch64
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || { say "binfmt_misc has no qemu-aarch64 entry"; exit 1; }
}

# Runs a command in a root, with /proc and /dev there for the length of the command.
in_root() {
  local root="$1"
  shift
  mount -t proc proc "$root/proc"
  # /dev with what is mounted below it: the simulator opens its pseudo-terminal in /dev/pts.
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  local rc=0
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@" || rc=$?
  umount -R "$root/dev"
  umount "$root/proc"
  return $rc
}

# The packages debian/control's Build-Depends names, without versions.
build_depends() {
  sed -n '/^Build-Depends:/,/^[A-Z][A-Za-z-]*:/p' "$src/debian/control" | sed '$d' |
    sed 's/^Build-Depends://; s/([^)]*)//g; s/\[[^]]*\]//g' | tr ',' '\n' | sed 's/|.*//; s/ //g' |
    grep -v '^$' | sed 's/^debhelper-compat$/debhelper/'
}

# make_root ROOT PACKAGES [KEEP_LISTS]: PACKAGES comma-separated.
make_root() {
  local root="$1" include="$2" keep_lists="${3:-}"
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  local opts=(--include="$include")
  [ -n "$keep_lists" ] && opts+=(--skip=cleanup/apt/lists)
  say "making an arm64 Debian 12 root in $root"
  mmdebstrap --arch=arm64 --variant=apt "${opts[@]}" "$suite" "$root" "$mirror" >"$root.log" 2>&1 ||
    { tail -n 20 "$root.log"; exit 1; }
}

package() {
  local work out root
  work="$(mkdir -p "$1" && cd "$1" && pwd)"
  out="$(mkdir -p "$2" && cd "$2" && pwd)"
  root="$work/root"
  binfmt
  local deps
  deps="build-essential,$(build_depends | sort -u | paste -sd,)"
  if [ "$(cat "$work/root.deps" 2>/dev/null)" != "$deps" ] || [ ! -x "$root/usr/bin/dpkg-buildpackage" ]; then
    make_root "$root" "$deps"
    echo "$deps" >"$work/root.deps"
  fi
  # The sources as the clone has them (tracked files only: no build folders).
  rm -rf "$root/build" && mkdir -p "$root/build/src"
  (cd "$src" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$root/build/src"
  say "building the packages under emulation ($jobs jobs)"
  local t0=$SECONDS
  in_root "$root" sh -c "cd /build/src && DEB_BUILD_OPTIONS='nocheck noautodbgsym parallel=$jobs' dpkg-buildpackage -us -uc -b" \
    >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }
  say "built in $((SECONDS - t0)) s"
  rm -f "$out"/*_arm64.deb "$out"/*_arm64.changes "$out"/*_arm64.buildinfo
  mv "$root"/build/*_arm64.deb "$root"/build/*_arm64.changes "$root"/build/*_arm64.buildinfo "$out"/
  ls "$out"/*_arm64.deb
}

test_debs() {
  local work debs root
  work="$(mkdir -p "$1" && cd "$1" && pwd)"
  debs="$(cd "$2" && pwd)"
  root="$work/test-root"
  binfmt
  local list=() d
  for d in "$debs"/*_arm64.deb; do
    case "$d" in *-dbgsym_*) continue ;; esac
    list+=("$d")
  done
  [ ${#list[@]} -gt 0 ] || { say "no arm64 packages in $debs"; exit 1; }
  # The same files as the build machine's packages beside them, the multiarch folder aside.
  local native
  native="$(dpkg --print-architecture)"
  for d in "${list[@]}"; do
    local other="${d%_arm64.deb}_$native.deb"
    [ -f "$other" ] || continue
    if ! diff <(dpkg-deb -c "$d" | awk '{print $NF}' | sed 's/aarch64-linux-gnu/MULTIARCH/' | sort) \
              <(dpkg-deb -c "$other" | awk '{print $NF}' | sed "s/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/MULTIARCH/" | sort); then
      say "$(basename "$d") and $(basename "$other") hold different files"
      exit 1
    fi
    say "$(basename "$d"): the same files as $(basename "$other")"
  done
  # The packages with what the package test's control file asks for, as autopkgtest would.
  local testdeps
  testdeps=$(sed -n '/^Depends:/,/^[A-Z]/p' "$src/debian/tests/control" | sed '$d; s/^Depends://; s/([^)]*)//g' |
    tr ',' '\n' | sed 's/ //g' | grep -v '^$' | grep -v '^mirelund\|^indi-mirelund' | paste -sd,)
  make_root "$root" "$testdeps" keep-lists
  rm -rf "$root/build" && mkdir -p "$root/build/src" "$root/build/debs"
  (cd "$src" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$root/build/src"
  cp "${list[@]}" "$root/build/debs/"
  say "installing $(cd "$root/build/debs" && ls | paste -sd' ')"
  in_root "$root" sh -c "apt-get install -y -q --no-install-recommends /build/debs/*.deb" >"$work/install.log" 2>&1 ||
    { tail -n 30 "$work/install.log"; exit 1; }
  say "running the package test under emulation"
  local t0=$SECONDS rc=0
  in_root "$root" sh -c "cd /build/src && AUTOPKGTEST_TMP=\$(mktemp -d) sh debian/tests/installed-programs" || rc=$?
  say "package test: exit $rc in $((SECONDS - t0)) s"
  return $rc
}

case "${1:-}" in
  package) package "${2:?WORK}" "${3:?OUT}" ;;
  test) test_debs "${2:?WORK}" "${3:?DEBS}" ;;
  *) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
