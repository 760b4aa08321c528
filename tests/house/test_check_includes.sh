#!/bin/bash
# The include check on a small tree of its own: each wrong arrow alone makes it fail and is
# named, an arrow pointing down passes.
set -u
check=$(dirname "$0")/check_includes.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
status=0

# "including file|include line|expected result (pass or the text the failure names)"
cases=(
  "src/link/Exchange.cpp|#include \"mount/Mirelund.h\"|src/link is the lowest layer"
  "src/link/Exchange.cpp|#include \"../plugin/Trace.h\"|src/link is the lowest layer"
  "src/mount/Slewing.cpp|#include \"../plugin/ResultCodes.h\"|src/mount sits below the plug-in"
  "src/common/Trace.h|#include \"../link/Link.h\"|src/common is below every layer"
  "cli/Bench.cpp|#include \"common/ResultCodes.h\"|a front end takes src/ only through host/"
  "alpaca/Api.cpp|  #  include \"plugin/X2Mount.h\"|a front end takes src/ only through host/"
  "src/mount/Slewing.cpp|#include \"../common/ResultCodes.h\"|pass"
  "cli/Bench.cpp|#include \"Session.h\"|pass"
  "cli/Bench.cpp|#include \"Parse.h\"|pass"
)
for c in "${cases[@]}"; do
    IFS='|' read -r file include expected <<<"$c"
    rm -rf "${tree:?}"/*
    mkdir -p "$tree"/{src/{common,link,mount,plugin,settings},host,cli,indi,alpaca}
    touch "$tree"/src/common/{ResultCodes.h,Trace.h} "$tree"/src/link/Link.h \
          "$tree"/src/mount/Mirelund.h "$tree"/src/plugin/{Trace.h,ResultCodes.h,X2Mount.h} \
          "$tree"/host/Session.h "$tree"/cli/Parse.h
    mkdir -p "$tree/$(dirname "$file")"
    printf '%s\n' "$include" >"$tree/$file"
    out=$("$check" "$tree" 2>&1)
    rc=$?
    if [ "$expected" = pass ]; then
        [ $rc -eq 0 ] || { echo "FAIL: $file: $include should pass, got: $out"; status=1; }
    elif [ $rc -eq 0 ] || ! grep -qF "$file:1 -> " <<<"$out" || ! grep -qF "$expected" <<<"$out"; then
        echo "FAIL: $file: $include should fail with '$expected', got ($rc): $out"
        status=1
    fi
done
[ $status -eq 0 ] && echo "all ${#cases[@]} cases as expected"
exit $status
