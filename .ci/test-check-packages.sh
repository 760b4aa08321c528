#!/usr/bin/env bash
# Shows that .ci/check-packages.sh catches an incomplete package list: it runs the check on the
# given build against copies of ./run with one package taken out (or a misspelt one put in),
# and expects each to fail naming what is missing.
#
#   .ci/test-check-packages.sh [BUILD_DIR]      (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# change to the lists (a sed expression on the NAME_packages=( ... ) lines) | words the report must hold
cases=(
  # The mistake that stopped a fresh machine: Qt6UiTools needs Qt6OpenGL's CMake files, which
  # qt6-base-dev only recommends.
  's/ libqt6opengl6-dev\b//|package libqt6opengl6-dev |Qt6OpenGL/Qt6OpenGLConfig.cmake'
  # A header, a library on the link line, and the shared library the programs need.
  's/ liberfa-dev\b//|package liberfa-dev |/usr/include/erfa.h|package liberfa1 |needed by'
  # A program a test runs: KStars, the INDI client the suite drives.
  's/ kstars\b//|package kstars |/usr/bin/kstars'
  # A name apt does not know.
  's/ liberfa-dev\b/ liberfa-dev no-such-package-mirelund/|no-such-package-mirelund'
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r -a part <<<"$c"
  edit="${part[0]}"
  sed "/^[a-z0-9]*_packages=(/,/^)/$edit" "$root/run" >"$tmp/run"
  if cmp -s "$root/run" "$tmp/run"; then
    echo "test-check-packages: '$edit' changes nothing in ./run's list" >&2
    failed=1
    continue
  fi
  rc=0
  "$root/.ci/check-packages.sh" --list "$tmp/run" "$build" >"$tmp/out" 2>&1 || rc=$?
  bad=""
  [ "$rc" -eq 1 ] || bad="exit status $rc, not 1"
  for want in "${part[@]:1}"; do
    grep -qF -- "$want" "$tmp/out" || bad="${bad:+$bad; }no \"$want\" in the report"
  done
  if [ -n "$bad" ]; then
    echo "test-check-packages: with '$edit': $bad. The report:" >&2
    sed 's/^/    /' "$tmp/out" >&2
    failed=1
  else
    echo "test-check-packages: with '$edit': caught"
  fi
done
exit "$failed"
