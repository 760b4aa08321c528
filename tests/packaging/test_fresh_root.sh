#!/usr/bin/env bash
# The packages on a fresh Debian 12 root, as a new user gets them (root only: mmdebstrap,
# chroot, mounts):
#   1. the autopkgtest (debian/tests) with the packages installed there;
#   2. install -> upgrade to a later version -> remove -> purge: a user's edit of each conffile
#      survives the upgrade, an enabled service stays enabled, and the purge leaves no file of
#      the packages behind (a copy of the udev rule the user made in /etc stays: it is theirs),
#      and takes nothing of systemd's (its /var/lib/private, though empty).
#
#   bash test_fresh_root.sh DEBS LATER_DEBS    (./run package check makes both)
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
debs="$(cd "${1:?usage: test_fresh_root.sh DEBS LATER_DEBS}" && pwd)"
later="$(cd "${2:?usage: test_fresh_root.sh DEBS LATER_DEBS}" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "test_fresh_root: needs root (mmdebstrap, chroot)" >&2; exit 2; }
work="$(mktemp -d /var/tmp/mirelund-fresh.XXXXXX)"
root="$work/root"
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "test_fresh_root: $*" >&2; exit 1; }
say() { echo "test_fresh_root: $*"; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
apt_in_root() { in_root apt-get -q -y -o Dpkg::Use-Pty=0 "$@" >>"$work/apt.log" 2>&1 || { tail -30 "$work/apt.log" >&2; fail "apt-get $*"; }; }

t0=$SECONDS
# No /etc/hosts line for "localhost" in such a root: the tests must not need one.
mmdebstrap --quiet --variant=apt bookworm "$root" >"$work/mmdebstrap.log" 2>&1 ||
  { tail -20 "$work/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
# One copy for the autopkgtest, one for the install cycle. The simulator needs /dev/pts.
cp -a "$root" "$work/testbed"
for r in "$root" "$work/testbed"; do
  for m in proc dev/pts; do
    mount --bind "/$m" "$r/$m"
    mounted+=("$r/$m")
  done
done
say "fresh root in $((SECONDS - t0)) s"

# ---- 1. the autopkgtest, in that root ----
t0=$SECONDS
status=0
autopkgtest --quiet -U -B "$debs"/*.deb "$src/" -- chroot "$work/testbed" >"$work/autopkgtest.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { tail -40 "$work/autopkgtest.log" >&2; fail "the autopkgtest failed (exit $status)"; }
grep -E '^installed-programs +PASS' "$work/autopkgtest.log" || { tail -20 "$work/autopkgtest.log" >&2; fail "the autopkgtest did not pass"; }
say "autopkgtest passed in $((SECONDS - t0)) s"

# ---- 2. install, upgrade, remove, purge ----
t0=$SECONDS
mkdir -p "$root/debs/1" "$root/debs/2"
cp "$debs"/*.deb "$root/debs/1/"
cp "$later"/*.deb "$root/debs/2/"
packages=(mirelund-plugin mirelund-tools indi-mirelund mirelund-alpaca)
apt_in_root update
mapfile -t first < <(cd "$root" && printf '/%s\n' debs/1/*.deb)
mapfile -t second < <(cd "$root" && printf '/%s\n' debs/2/*.deb)
# The dependencies first (and systemd and udev, as on a machine the service runs on), then the
# packages out again: what is left is the system the cycle starts from and must end on.
apt_in_root install --no-install-recommends systemd udev "${first[@]}"
apt_in_root purge "${packages[@]}"
# systemd's folder for the state of every DynamicUser service, as it leaves it once another
# such service's state is gone: empty, and not ours to take.
mkdir -p -m 0700 "$root/var/lib/private"
files() {  # every path of the root but the package manager's own records and caches
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./debs -o -path ./var/lib/dpkg \
      -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log -o -path ./tmp -o -path ./run \) -prune \
      -o -print | sort)
}
files >"$work/before"

apt_in_root install --no-install-recommends "${first[@]}"
v1=$(in_root dpkg-query -W -f='${Version}' mirelund-alpaca)
# What a user does: the service's settings edited and the service enabled, a copy of the udev
# rule filled in, and the service's state as systemd leaves it after a run.
sed -i 's/^LATITUDE=$/LATITUDE=51.48/; s/^LONGITUDE=$/LONGITUDE=-0.01/' "$root/etc/default/mirelund-alpaca"
cp "$root/etc/default/mirelund-alpaca" "$work/edited-defaults"
in_root systemctl enable mirelund-alpaca.service >"$work/enable.log" 2>&1 || { cat "$work/enable.log" >&2; fail "enabling the service failed"; }
sed 's/VVVV/0403/; s/PPPP/6001/; s/SERIAL/A10K5ZQ3/' "$root/lib/udev/rules.d/60-mirelund.rules" \
  >"$root/etc/udev/rules.d/60-mirelund.rules"
cp "$root/etc/udev/rules.d/60-mirelund.rules" "$work/edited-rules"
mkdir -p "$root/var/lib/private/mirelund/mirelund"
printf '[MirelundAlpaca]\nUniqueID=0b7c6d6e-2f0e-4c4e-9a51-7d7b1f8f5a11\n' \
  >"$root/var/lib/private/mirelund/mirelund/mirelund-host.ini"
ln -s private/mirelund "$root/var/lib/mirelund"

apt_in_root install --no-install-recommends "${second[@]}"
v2=$(in_root dpkg-query -W -f='${Version}' mirelund-alpaca)
in_root dpkg --compare-versions "$v2" gt "$v1" || fail "the upgrade went from $v1 to $v2"
for p in "${packages[@]}"; do
  [ "$(in_root dpkg-query -W -f='${Version}' "$p")" = "$v2" ] || fail "$p is not at $v2 after the upgrade"
done
cmp -s "$root/etc/default/mirelund-alpaca" "$work/edited-defaults" || fail "the upgrade lost the edit of /etc/default/mirelund-alpaca"
cmp -s "$root/etc/udev/rules.d/60-mirelund.rules" "$work/edited-rules" || fail "the upgrade touched the user's udev rule"
[ -L "$root/etc/systemd/system/multi-user.target.wants/mirelund-alpaca.service" ] || fail "the upgrade disabled the service"
in_root mirelund-host --version | grep -qx "mirelund-host $v2" || fail "the upgraded bench host says: $(in_root mirelund-host --version)"

apt_in_root remove "${packages[@]}"
[ ! -e "$root/usr/bin/mirelund-alpaca" ] || fail "the removal left /usr/bin/mirelund-alpaca"
cmp -s "$root/etc/default/mirelund-alpaca" "$work/edited-defaults" || fail "the removal took the edited settings file"

apt_in_root purge "${packages[@]}"
files >"$work/after"
# The user's own copy of the rule is the only new path, and it is theirs.
grep -vx './etc/udev/rules.d/60-mirelund.rules' "$work/after" >"$work/after-but-users" || true
if ! diff -u "$work/before" "$work/after-but-users" >"$work/left"; then
  cat "$work/left" >&2
  fail "the purge left files behind (above, +) or took some (-)"
fi
[ -f "$root/etc/udev/rules.d/60-mirelund.rules" ] || fail "the purge took the user's udev rule"
[ -d "$root/var/lib/private" ] || fail "the purge took systemd's /var/lib/private"
[ ! -e "$root/var/lib/private/mirelund" ] && [ ! -L "$root/var/lib/mirelund" ] || fail "the purge left the service's state"
say "install $v1, upgrade to $v2, remove, purge: nothing left, edits kept ($((SECONDS - t0)) s)"
