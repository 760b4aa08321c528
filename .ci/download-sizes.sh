#!/usr/bin/env bash
# What each command of ./run downloads on a fresh Debian 12 root: the packages of its lists
# that such a root lacks, as `apt-get install --no-install-recommends --print-uris` counts them
# against this machine's package lists (no download, nothing installed).
#
#   .ci/download-sizes.sh [LISTS...]     e.g. "build" "build test"; default: each command's
#
# The fresh root is an `mmdebstrap --variant=apt` one: the Essential packages, apt, and what
# they depend on, at the versions installed here (this machine's dpkg status, cut down to them).
# Run `apt-get update` first for current figures.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/archives/partial"

mapfile -t base < <(dpkg-query -W -f='${Package}\t${Essential}\n' | awk -F'\t' '$2 == "yes" { print $1 }'; echo apt)
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances "${base[@]}" | grep -v '^[[:space:]]' | grep -v '^<' | sed 's/:[a-z0-9]*$//' | sort -u >"$tmp/fresh"
# The status file of such a root: the stanzas of those packages, as installed here.
awk 'FNR == NR { fresh[$1] = 1; next }
     /^Package: / { keep = ($2 in fresh) }
     keep { print }
     /^$/ { keep = 0 }' "$tmp/fresh" /var/lib/dpkg/status >"$tmp/status"

list() {  # the packages of ./run's NAME_packages=( ... ) list
  awk -v want="$1" '$0 ~ "^" want "_packages=\\(" { on = 1; sub(/^[a-z0-9]+_packages=\(/, "") }
    on { sub(/#.*/, ""); done = sub(/\).*/, ""); n = split($0, w, /[[:space:]]+/)
         for (i = 1; i <= n; i++) if (w[i] != "") print w[i]
         if (done) exit }' "$root/run"
}

size() {  # LISTS: "N packages, M MB" for what the fresh root lacks of them
  local names=() l
  for l in $1; do mapfile -t -O "${#names[@]}" names < <(list "$l"); done
  apt-get install -qq --print-uris --no-install-recommends -o Dir::State::status="$tmp/status" \
    -o Dir::Cache::archives="$tmp/archives" -o Debug::NoLocking=1 "${names[@]}" |
    awk '/^\x27/ { n++; b += $3 } END { printf "%d packages, %.0f MB\n", n, b / 1e6 }'
}

if [ $# -gt 0 ]; then
  for lists in "$@"; do echo "$lists: $(size "$lists")"; done
  exit 0
fi
printf '%-44s %s\n' "./run build, ./run demo (build)" "$(size build)"
printf '%-44s %s\n' "./run test quick, ./run bench (build test)" "$(size "build test")"
printf '%-44s %s\n' "./run package (build package)" "$(size "build package")"
printf '%-44s %s\n' "./run test (build test package ci)" "$(size "build test package ci")"
