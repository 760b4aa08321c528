#!/usr/bin/env bash
# Proves that the package lists of ./run are closed: every file a build took from the system
# belongs to a Debian package that `apt-get install --no-install-recommends <lists>` brings in.
#
#   .ci/check-packages.sh [--list FILE] [--lists "NAME..."] [BUILD_DIR...]   (default: build)
#
# The files a build took from the system, read from what CMake and the compiler left in every
# folder of each build directory (nothing here names a target or a package):
#   - every CMake file the configure read (package configs, their targets, find modules):
#     CMakeFiles/Makefile.cmake (the Makefile generator, as ./run uses), plus the config files
#     in each *_DIR of the cache;
#   - the compilers and make the cache names;
#   - every header the compiler read (the .d dependency files beside the objects);
#   - every library and tool on the link and build command lines (link.txt, build.make,
#     AutogenInfo.json, CTestTestfile.cmake), -lNAME resolved the way the compiler finds it;
#   - every shared library the built programs and libraries need (readelf NEEDED and the
#     program interpreter, resolved through ldconfig and RUNPATH).
# Each file's owner (dpkg -S; on merged-/usr systems the /lib or /usr/lib spelling, then the
# file the link points at) must be in the closure of the list:
#   apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks
#                     --no-replaces --no-enhances <list> <the Essential packages>
# What is missing is printed, grouped by package, and the script exits 1.
#
# The lists are ./run's NAME_packages=( ... ) arrays, each a stage's (build, test, package,
# ci, ...): by default all of them; --lists "build" only the build list (the programs alone
# need no more). --list FILE reads them from FILE instead of ./run (the self-test uses a copy
# with a package taken out).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
list_file="$root/run"
lists=""
builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --list) list_file="$2"; shift 2 ;;
    --lists) lists="$2"; shift 2 ;;
    -h|--help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) builds+=("$1"); shift ;;
  esac
done
[ ${#builds[@]} -gt 0 ] || builds=(build)

say() { echo "check-packages: $*"; }
die() { say "$*" >&2; exit 2; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# ---- the list and its closure ----
# The words between "NAME_packages=(" and the closing ")" of each list asked for, comments
# dropped.
mapfile -t listed < <(awk -v want=" $lists " '
  !on && /^[a-z0-9]+_packages=\(/ {
    name = $0; sub(/_packages=.*/, "", name)
    if (want != "  " && index(want, " " name " ") == 0) next
    on = 1; sub(/^[a-z0-9]+_packages=\(/, ""); seen[name] = 1 }
  on { sub(/#.*/, ""); done = sub(/\).*/, ""); n = split($0, w, /[[:space:]]+/)
       for (i = 1; i <= n; i++) if (w[i] != "") print w[i]
       if (done) on = 0 }
  END { m = split(want, names, " "); for (i = 1; i <= m; i++) if (!(names[i] in seen)) print "?" names[i] }' "$list_file")
for p in "${listed[@]}"; do [[ "$p" != \?* ]] || die "no ${p#\?}_packages=( ... ) list in $list_file"; done
[ ${#listed[@]} -gt 0 ] || die "no NAME_packages=( ... ) list in $list_file"
mapfile -t listed < <(printf '%s\n' "${listed[@]}" | sort -u)

# Essential packages are on every Debian system (a fresh one too), so they and what they
# depend on count as present.
mapfile -t essential < <(dpkg-query -W -f='${Package}\t${Essential}\n' | awk -F'\t' '$2 == "yes" { print $1 }')
if ! apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
     --no-replaces --no-enhances "${listed[@]}" "${essential[@]}" >"$tmp/depends" \
     2>"$tmp/depends.err"; then
  cat "$tmp/depends.err" >&2
  die "apt-cache cannot resolve the list in $list_file (a misspelt or unknown package?)"
fi
# Unindented lines are the packages of the closure; <name> is a virtual package, whose
# providers apt-cache lists (and recurses into) on their own.
grep -v '^[[:space:]]' "$tmp/depends" | sed 's/:[a-z0-9]*$//' | sort -u >"$tmp/closure"
virtual=()
unknown=()
for p in "${listed[@]}"; do
  if grep -qxF "<$p>" "$tmp/closure"; then virtual+=("$p")
  elif ! grep -qxF "$p" "$tmp/closure"; then unknown+=("$p")
  fi
done
if [ ${#unknown[@]} -gt 0 ]; then
  say "apt does not know these packages of the list (misspelt, or apt-get update first?): ${unknown[*]}" >&2
  exit 1
fi
if [ ${#virtual[@]} -gt 0 ]; then
  say "the list names virtual packages, which dpkg never reports as installed: ${virtual[*]}" >&2
  say "name the real package that provides each instead" >&2
  exit 1
fi

# ---- the files the builds took from the system ----
excluded=("$root")
for b in "${builds[@]}"; do
  [ -f "$b/CMakeCache.txt" ] || die "$b is not a configured build directory (no CMakeCache.txt)"
  excluded+=("$(cd "$b" && pwd -P)")
done
excluded+=(/tmp /proc /sys /dev /run)

: >"$tmp/paths"    # "what<TAB>path" lines
: >"$tmp/chosen"   # binary tools CMake chose among several that would do
add() { printf '%s\t%s\n' "$1" "$2" >>"$tmp/paths"; }
# Every absolute path in the files named on stdin (NUL-separated) becomes one entry.
absolute_paths_in() {
  xargs -0 -r cat | tr -s ' \t"'"'"'=;,()[]{}\\' '\n' | sed -n 's/:$//; /^\//p'
}

for b in "${builds[@]}"; do
  # CMake files the configure read: the inputs of the rule that re-runs CMake.
  [ -f "$b/CMakeFiles/Makefile.cmake" ] ||
    die "$b has no CMakeFiles/Makefile.cmake (this check reads the Makefile generator's files)"
  sed -n 's/^[[:space:]]*"\(\/[^"]*\)"$/cmake\t\1/p' "$b/CMakeFiles/Makefile.cmake" >>"$tmp/paths"
  while IFS= read -r line; do
    key="${line%%=*}"
    value="${line#*=}"
    [[ "$value" == /* ]] || continue
    case "$key" in
      *_DIR:PATH)   # a package's config folder: the config files in it
        for f in "$value"/*Config.cmake "$value"/*-config.cmake; do [ -f "$f" ] && add cmake "$f"; done ;;
      # The compilers and make. CMake picks the archiver, linker and the other binary tools
      # by preference among what is installed (llvm-ar before ar for clang, when LLVM is
      # there), and any of them does: those are left out here and on the command lines.
      # Other FILEPATH entries are what find modules looked for, used or not: what is used
      # shows on the command lines below.
      CMAKE_*_COMPILER_AR:FILEPATH|CMAKE_*_COMPILER_RANLIB:FILEPATH) echo "$value" >>"$tmp/chosen" ;;
      CMAKE_*_COMPILER:FILEPATH|CMAKE_MAKE_PROGRAM:FILEPATH) add "tool ${key%%:*}" "$value" ;;
      CMAKE_*:FILEPATH) echo "$value" >>"$tmp/chosen" ;;
    esac
  done < <(grep -E '^[A-Za-z0-9_.+-]+:(FILEPATH|PATH)=/' "$b/CMakeCache.txt")

  # Headers the compiler read.
  find "$b" -name '*.d' -path '*CMakeFiles*' -print0 | absolute_paths_in | sort -u |
    sed 's/^/header\t/' >>"$tmp/paths"

  # Libraries and tools on the command lines and in the tests.
  find "$b" \( -name link.txt -o -name build.make -o -name 'AutogenInfo.json' \
               -o -name CTestTestfile.cmake \) -print0 | absolute_paths_in | sort -u |
    sed 's/^/command line\t/' >>"$tmp/paths"
  cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$b/CMakeCache.txt")"
  find "$b" -name link.txt -exec cat {} + | tr -s ' \t' '\n' | sed -n 's/^-l\([^ ]*\)$/\1/p' |
    sort -u | while read -r name; do
      for lib in "lib$name.so" "lib$name.a"; do
        p="$("${cxx:-c++}" -print-file-name="$lib" 2>/dev/null || true)"
        if [[ "$p" == /* ]]; then add "link -l$name" "$p"; break; fi
      done
    done

  # Shared libraries the built programs and libraries need. The page checks' npm tools
  # (node_modules) are scripts from the npm registry, not built here: left out.
  find "$b" -name node_modules -prune -o -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0 >>"$tmp/elves"
done

triplet="$("${cxx:-c++}" -print-multiarch 2>/dev/null || true)"
ldconfig -p | sed -n 's/^[[:space:]]*\([^ ]*\) (\([^)]*\)) => \(.*\)$/\1\t\2\t\3/p' >"$tmp/ldcache"
xargs -0 -r readelf -d -l -W -- <"$tmp/elves" 2>/dev/null | awk '
  /^File: / { file = substr($0, 7); next }
  /\(NEEDED\)/ { match($0, /\[[^]]*\]/); print "needed\t" file "\t" substr($0, RSTART + 1, RLENGTH - 2) }
  /\((RUNPATH|RPATH)\)/ { match($0, /\[[^]]*\]/); print "runpath\t" file "\t" substr($0, RSTART + 1, RLENGTH - 2) }
  /Requesting program interpreter/ { match($0, /: [^]]*\]/); print "interp\t" file "\t" substr($0, RSTART + 2, RLENGTH - 3) }
' >"$tmp/elfinfo"
# readelf names the file only when given several; one file is rare enough to take as is.
if [ "$(tr -cd '\0' <"$tmp/elves" | wc -c)" -eq 1 ]; then
  one="$(tr -d '\0' <"$tmp/elves")"
  awk -F'\t' -v f="$one" 'BEGIN { OFS = "\t" } { $2 = f; print }' "$tmp/elfinfo" >"$tmp/elfinfo.1"
  mv "$tmp/elfinfo.1" "$tmp/elfinfo"
fi
awk -F'\t' -v triplet="$triplet" '
  FILENAME == ARGV[1] { # the ldconfig cache: name -> path, this machine'"'"'s own folder first
    if (!($1 in lib) || (triplet != "" && index($3, "/" triplet "/"))) lib[$1] = $3; next }
  $1 == "runpath" { rp[$2] = $3; next }
  $1 == "interp"  { print "interpreter of " $2 "\t" $3; next }
  $1 == "needed"  { need[++n] = $2 "\t" $3 }
  END {
    for (i = 1; i <= n; i++) {
      split(need[i], f, "\t"); file = f[1]; name = f[2]; dir = file; sub(/\/[^\/]*$/, "", dir)
      found = ""
      m = split(rp[file], dirs, ":")
      for (j = 1; j <= m && found == ""; j++) {
        d = dirs[j]; gsub(/\$ORIGIN|\$\{ORIGIN\}/, dir, d)
        if (system("test -e \"" d "/" name "\"") == 0) found = d "/" name
      }
      if (found == "" && (name in lib)) found = lib[name]
      if (found == "") found = "?" name
      print "needed by " file "\t" found
    }
  }' "$tmp/ldcache" "$tmp/elfinfo" | sort -u >>"$tmp/paths"

# A library no folder holds is missing whatever the list says (one of ours is found beside it
# through RUNPATH, or the program is not built to run here).
own_libs="$(find "${builds[@]}" -type f -name '*.so*' -printf '%f\n' | sort -u)"
unresolved=""
while IFS=$'\t' read -r what p; do
  grep -qxF "${p#\?}" <<<"$own_libs" && continue
  unresolved+="    ${p#\?}  ($what)"$'\n'
done < <(awk -F'\t' '$2 ~ /^\?/' "$tmp/paths" | sort -u)

# ---- who owns them ----
# Keep system files only, each spelt as found (".." folded) and as the file it resolves to.
awk -F'\t' 'FILENAME == ARGV[1] { chosen[$0] = 1; next }
             $2 ~ /^\// && !($2 in chosen) { print $2 }' "$tmp/chosen" "$tmp/paths" |
  sort -u >"$tmp/raw"
while IFS= read -r p; do
  if [ ! -e "$p" ] || [ -d "$p" ]; then continue; fi
  skip=""
  for e in "${excluded[@]}"; do
    case "$p" in "$e"|"$e"/*) skip=1; break ;; esac
  done
  [ -n "$skip" ] || echo "$p"
done <"$tmp/raw" >"$tmp/files"
[ -s "$tmp/files" ] || die "no system files found in ${builds[*]}: is the build complete?"

mapfile -t files <"$tmp/files"
mapfile -t folded < <(realpath -m -s -- "${files[@]}")
mapfile -t resolved < <(realpath -e -- "${files[@]}")
[ ${#resolved[@]} -eq ${#files[@]} ] || die "a file went away while checking"

# /lib and /usr/lib (and bin, sbin, lib64) are one folder on merged-/usr systems, but dpkg
# knows each file under the spelling its package ships.
other_spelling() {  # sets $other
  case "$1" in
    /usr/lib/*|/usr/lib32/*|/usr/lib64/*|/usr/libx32/*|/usr/bin/*|/usr/sbin/*) other="${1#/usr}" ;;
    /lib/*|/lib32/*|/lib64/*|/libx32/*|/bin/*|/sbin/*) other="/usr$1" ;;
    *) other="" ;;
  esac
}
# "index<TAB>rank<TAB>spelling" lines
for i in "${!files[@]}"; do
  other_spelling "${folded[$i]}"
  o1="$other"
  other_spelling "${resolved[$i]}"
  r=0
  for s in "${files[$i]}" "${folded[$i]}" "$o1" "${resolved[$i]}" "$other"; do
    [ -n "$s" ] && printf '%s\t%s\t%s\n' "$i" "$r" "$s"
    r=$((r + 1))
  done
done >"$tmp/candidates"
cut -f3 "$tmp/candidates" | sort -u | xargs -r -d '\n' dpkg -S -- 2>/dev/null |
  grep -v '^diversion by' >"$tmp/owners" || true

# For each file, the owners of its first spelling dpkg knows: a development symlink shipped by
# a -dev package counts as that package's, not as the runtime package's its target is in.
awk -F'\t' -v OFS='\t' '
  FILENAME == ARGV[1] { in_closure[$0] = 1; next }
  FILENAME == ARGV[2] { # "pkg1:arch, pkg2: /path"
    k = index($0, ": /"); owners[substr($0, k + 2)] = substr($0, 1, k - 1); next }
  FILENAME == ARGV[3] { if (!($3 in owners)) next
                        if (!($1 in best) || $2 < rank[$1]) { best[$1] = owners[$3]; rank[$1] = $2 }
                        next }
  FILENAME == ARGV[4] { file[FNR - 1] = $0; n = FNR; next }
  FILENAME == ARGV[5] { if (!($2 in why)) why[$2] = $1; next }
  END {
    for (i = 0; i < n; i++) {
      if (!(i in best)) { print "-", file[i], why[file[i]]; continue }
      m = split(best[i], o, /, /); ok = 0; names = ""
      for (j = 1; j <= m; j++) { sub(/:.*/, "", o[j]); names = names (j > 1 ? "|" : "") o[j]
                                 if (o[j] in in_closure) ok = 1 }
      if (!ok) print names, file[i], why[file[i]]
    }
  }' "$tmp/closure" "$tmp/owners" "$tmp/candidates" "$tmp/files" "$tmp/paths" |
  sort >"$tmp/missing"

# ---- the verdict ----
if [ ! -s "$tmp/missing" ] && [ -z "$unresolved" ]; then
  say "${#files[@]} system files in ${builds[*]} all come from the $(wc -l <"$tmp/closure") packages" \
      "that the ${#listed[@]} named in $(basename "$list_file") (lists: ${lists:-all}) bring in"
  exit 0
fi
if [ -s "$tmp/missing" ]; then
  awk -F'\t' '$1 != "-"' "$tmp/missing" | cut -f1 | sort -u | while read -r pkg; do
    count="$(awk -F'\t' -v p="$pkg" '$1 == p' "$tmp/missing" | wc -l)"
    say "package $pkg is used by the build but is not in the closure of the list:" >&2
    awk -F'\t' -v p="$pkg" '$1 == p { print "    " $2 "  (" $3 ")" }' "$tmp/missing" | head -12 >&2
    [ "$count" -le 12 ] || echo "    ... and $((count - 12)) more" >&2
  done
  if awk -F'\t' '$1 == "-"' "$tmp/missing" | grep -q .; then
    say "files no installed package owns (installed by hand?):" >&2
    awk -F'\t' '$1 == "-" { print "    " $2 "  (" $3 ")" }' "$tmp/missing" >&2
  fi
fi
if [ -n "$unresolved" ]; then
  say "shared libraries the built programs need that no folder holds:" >&2
  printf '%s' "$unresolved" >&2
fi
say "add the packages to the list of the first stage that needs them (NAME_packages=( ... ) in" \
    "$(basename "$list_file"); apt-get installs them without recommended packages)" >&2
exit 1
