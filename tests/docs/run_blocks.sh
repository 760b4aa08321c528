#!/usr/bin/env bash
# Runs the shell blocks of one Markdown file as a reader would paste them, and fails when one
# exits non-zero or misses an expected output line. The rules (which blocks run, the folder and
# environment each gets, the comment lines read here) are written down in docs/development.md,
# "Shell blocks in the docs".
#
#   bash tests/docs/run_blocks.sh SOURCE_DIR BUILD_DIR FILE.md
#
# MIRELUND_DOCS_BLOCK_TIMEOUT (seconds, default 300) bounds each block.
set -uo pipefail

src="$(cd "${1:?usage: run_blocks.sh SOURCE_DIR BUILD_DIR FILE.md}" && pwd)"
build="$(cd "${2:?usage: run_blocks.sh SOURCE_DIR BUILD_DIR FILE.md}" && pwd)"
file="${3:?usage: run_blocks.sh SOURCE_DIR BUILD_DIR FILE.md}"
limit="${MIRELUND_DOCS_BLOCK_TIMEOUT:-300}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rel="${file#"$src"/}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/mirelund-docs.XXXXXX")"
groups=()  # process groups to stop: each block and each program it needs running

stop_groups() {
  local g
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  sleep 0.2
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done
  groups=()
}
trap 'stop_groups; rm -rf "$scratch"' EXIT
trap 'exit 143' TERM INT HUP

# The blocks: one file per block (block-N.sh) and its first line number (block-N.line).
awk -v out="$scratch" '
  /^[ \t]*```/ {
    if (inside) { if (inside == 1) close(f); inside = 0; next }
    lang = $0; sub(/^[ \t]*```/, "", lang); sub(/[ \t].*/, "", lang)
    if (lang == "sh" || lang == "bash" || lang == "shell") {
      inside = 1; n++; f = out "/block-" n ".sh"
      printf "" > f
      print NR + 1 > (out "/block-" n ".line"); close(out "/block-" n ".line")
    } else {
      inside = 2
      if (lang == "") print NR >> (out "/unlabelled")
    }
    next
  }
  inside == 1 { print >> f }
' "$file"

# A free TCP port: below the kernel's ephemeral ports (other tests bind those) and below the
# range the package test draws from, so that two tests rarely draw the same one.
free_port() {
  local p
  while :; do
    p=$((12000 + RANDOM % 8000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# The text of a block as it runs in folder $1: /tmp/ is the folder, the known ports its own.
localise() {
  sed -e "s#/tmp/#$1/#g" -e "s/\\b7624\\b/$port_indi/g" -e "s/\\b11111\\b/$port_http/g" \
      -e "s/\\b32227\\b/$port_udp/g"
}

# Waits until every --link PATH named in $1 exists and every port it names answers.
wait_ready() {
  local text="$1" deadline=$((SECONDS + 15)) path port ok
  while :; do
    ok=1
    for path in $(grep -oE -- '--link [^ ]+' <<<"$text" | cut -d' ' -f2); do
      [ -e "$path" ] || ok=0
    done
    for port in $(grep -oE -- '(--http-port|-p) [0-9]+' <<<"$text" | awk '{print $2}'); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || ok=0
    done
    [ $ok -eq 1 ] && return 0
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

count=0 ran=0 skipped=0 failed=0
# A block says what it is: sh (run), text (a transcript or output), or another language.
if [ -e "$scratch/unlabelled" ]; then
  while read -r at; do
    echo "FAIL $rel:$at: a block with no language; fence it as sh to run it, text if it is output"
    failed=$((failed + 1))
  done <"$scratch/unlabelled"
fi
for block in $(ls "$scratch"/block-*.sh 2>/dev/null | sort -t- -k2 -n); do
  count=$((count + 1))
  n="${block##*/block-}"; n="${n%.sh}"
  line="$(cat "$scratch/block-$n.line")"
  where="$rel:$line"
  first="$(head -n 1 "$block")"

  case "$first" in
    "# not run:"*|"# needs hardware:"*)
      reason="${first#\# }"
      if [ -z "$(sed 's/^[^:]*:[[:space:]]*//' <<<"$reason")" ]; then
        echo "FAIL $where: \"$first\" gives no reason"
        failed=$((failed + 1)); continue
      fi
      echo "skip $where ($reason)"
      skipped=$((skipped + 1)); continue ;;
  esac
  if grep -qE '(^|[;&|[:space:]])\./run( |$)' "$block" && [ "$build" != "$src/build" ]; then
    echo "skip $where (it calls ./run, which builds $src/build, not the tree under test $build)"
    skipped=$((skipped + 1)); continue
  fi

  dir="$scratch/run-$n"
  mkdir -p "$dir/tmp" "$dir/.config" "$dir/.local/state" "$dir/.local/share" "$dir/.cache"
  ln -s "$build" "$dir/build"
  printf '#!/bin/sh\nexec "%s/run" "$@"\n' "$src" >"$dir/run"
  chmod +x "$dir/run"
  port_indi="$(free_port)" port_http="$(free_port)" port_udp="$(free_port)"

  # The block as it runs: each "#> TEXT" becomes a check of the output so far.
  : >"$dir/expected"
  {
    echo "cd '$dir'"
    echo "source '$here/expect.sh' '$dir/output' '$dir/expected'"
    e=0 at=$((line - 1))
    while IFS= read -r text || [ -n "$text" ]; do
      at=$((at + 1))
      if [[ "$text" =~ ^[[:space:]]*\#\>[[:space:]]?(.*)$ ]]; then
        e=$((e + 1))
        printf '%s\n' "${BASH_REMATCH[1]}" >>"$dir/expected"
        echo "__docs_expect $e $rel:$at"
      else
        printf '%s\n' "$text"
      fi
    done < <(localise "$dir" <"$block")
  } >"$dir/block.sh"

  env_run=(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR HOME="$dir"
           XDG_CONFIG_HOME="$dir/.config" XDG_STATE_HOME="$dir/.local/state"
           XDG_DATA_HOME="$dir/.local/share" XDG_CACHE_HOME="$dir/.cache" TMPDIR="$dir/tmp"
           PATH="$dir/build/bin:$dir/build/indi-tools/bin:$PATH")

  # The programs the block needs running, each in its own process group.
  bad=0 b=0
  while IFS= read -r need; do
    b=$((b + 1))
    cmd="${need#\# needs running: }"
    (cd "$dir" && exec "${env_run[@]}" setsid bash -c "exec $cmd" >"$dir/running-$b.log" 2>&1) &
    groups+=("$!")
    if ! wait_ready "$cmd"; then
      echo "FAIL $where: \"$cmd\" did not come up within 15 s; its output:"
      sed 's/^/  | /' "$dir/running-$b.log"
      bad=1
    fi
  done < <(localise "$dir" <"$block" | sed -n '/^# needs running: /p')
  if [ $bad -eq 1 ]; then
    stop_groups; failed=$((failed + 1)); continue
  fi

  start=$SECONDS
  (cd "$dir" && exec "${env_run[@]}" setsid bash -e "$dir/block.sh" >"$dir/output" 2>&1 </dev/null) &
  pid=$!
  groups+=("$pid")
  while kill -0 "$pid" 2>/dev/null && [ $((SECONDS - start)) -lt "$limit" ]; do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    status="timeout"
    kill -TERM -- "-$pid" 2>/dev/null
  fi
  wait "$pid"; rc=$?
  [ "${status:-}" = timeout ] && rc="timeout after ${limit} s"
  status=
  stop_groups

  if [ "$rc" = 0 ]; then
    echo "ok   $where ($((SECONDS - start)) s)"
    ran=$((ran + 1))
  else
    echo "FAIL $where: exit status $rc; the block as run and its output:"
    sed 's/^/  $ /' "$dir/block.sh" | tail -n +3
    sed 's/^/  | /' "$dir/output"
    for log in "$dir"/running-*.log; do
      [ -e "$log" ] || continue
      echo "  output of a program it needed running:"; sed 's/^/  | /' "$log"
    done
    failed=$((failed + 1))
  fi
done

echo "$rel: $count shell blocks, $ran ran, $skipped skipped, $failed failed"
[ $failed -eq 0 ]
