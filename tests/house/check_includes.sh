#!/bin/bash
# Keeps the include graph pointing down: front ends -> host/ -> src/plugin -> src/mount ->
# src/link, with src/common under all of them. Reads every quoted include line with grep,
# resolves it the way the compiler would (the including file's folder first, then src/), and
# names each arrow that points the wrong way. Usage: check_includes.sh [SOURCE_ROOT]
set -u
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
cd "$root" || exit 2

# Arrows that point the wrong way on purpose, as "including file -> included file", each with
# its reason. None today.
allowed=(
)

# The layer a resolved path belongs to: common, link, mount, plugin, settings, host, or other.
layer_of() {
    case "$1" in
        src/common/*) echo common ;;
        src/link/*) echo link ;;
        src/mount/*) echo mount ;;
        src/plugin/*) echo plugin ;;
        src/settings/*) echo settings ;;
        host/*) echo host ;;
        *) echo other ;;
    esac
}

# Where "#include "name"" in file lands, as a path from the root; empty when it is none of
# ours (a generated header, a system header in quotes).
resolve() {
    local file=$1 name=$2 dir candidate
    dir=$(dirname "$file")
    for candidate in "$dir/$name" "src/$name" "host/$name"; do
        if [ -f "$candidate" ]; then
            realpath --relative-to="$root" "$candidate"
            return
        fi
    done
}

is_allowed() {
    local arrow=$1 entry
    for entry in "${allowed[@]+"${allowed[@]}"}"; do
        [ "${entry%%  #*}" = "$arrow" ] && return 0
    done
    return 1
}

failures=0
fail() {
    if is_allowed "$1"; then return; fi
    echo "upward include: $1 ($2)"
    failures=$((failures + 1))
}

while IFS=: read -r file line text; do
    name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$text")
    target=$(resolve "$file" "$name")
    [ -n "$target" ] || continue
    from=$(layer_of "$file")
    to=$(layer_of "$target")
    arrow="$file:$line -> $target"
    case "$file" in
        cli/* | indi/* | alpaca/*)
            [ "${target#src/}" != "$target" ] && fail "$arrow" "a front end takes src/ only through host/" ;;
    esac
    case "$from:$to" in
        common:link | common:mount | common:plugin | common:settings | common:host)
            fail "$arrow" "src/common is below every layer" ;;
        link:mount | link:plugin | link:settings | link:host)
            fail "$arrow" "src/link is the lowest layer" ;;
        mount:plugin | mount:settings | mount:host)
            fail "$arrow" "src/mount sits below the plug-in" ;;
        plugin:host | settings:host)
            fail "$arrow" "the plug-in knows nothing of host/" ;;
    esac
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
             --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
             src host cli indi alpaca)

if [ "$failures" -gt 0 ]; then
    echo "$failures include(s) point up; move the fact down, or list the arrow with its reason"
    exit 1
fi
echo "include graph points down"
