#!/usr/bin/env bash
# Takes INDI's four framework tools out of the indi-bin package, once, into DIR/bin:
# indiserver, indi_getprop, indi_setprop, indi_eval. The package also carries other makers'
# device drivers: it is never installed, and only these four files are unpacked from it.
set -euo pipefail
dir="$1"
mkdir -p "$dir/bin"
tools=(indiserver indi_getprop indi_setprop indi_eval)
have=1
for t in "${tools[@]}"; do [ -x "$dir/bin/$t" ] || have=0; done
[ $have -eq 1 ] && exit 0

cd "$dir"
if ! ls indi-bin_*.deb >/dev/null 2>&1; then
  apt-get download indi-bin 2>&1 | grep -v '^W: Download is performed unsandboxed' || true
fi
deb="$(ls indi-bin_*.deb | head -n 1)"
members=()
for t in "${tools[@]}"; do members+=("./usr/bin/$t"); done
rm -rf unpack && mkdir unpack
dpkg-deb --fsys-tarfile "$deb" | tar -x -C unpack "${members[@]}"
for t in "${tools[@]}"; do mv "unpack/usr/bin/$t" "bin/$t"; done
rm -rf unpack
