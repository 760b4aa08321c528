# Sourced by a docs block as it runs: __docs_expect N WHERE checks that the block's output
# since the line the previous check matched holds a line equal to expected line N, where
# "..." stands for any text and blanks at either end do not count.
#   source expect.sh OUTPUT_FILE EXPECTED_FILE
__docs_output="$1"
__docs_expected="$2"
__docs_seen=0

__docs_expect() {
  local want found
  want="$(sed -n "${1}p" "$__docs_expected")"
  found="$(awk -v from="$__docs_seen" -v want="$want" '
    function trim(s) { sub(/^[ \t\r]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
    # Does the text match the pieces of want between its "..."s?
    function matches(text,    n, parts, i, at, rest) {
      n = split(want, parts, /\.\.\./)
      if (n == 1) return text == want
      if (substr(text, 1, length(parts[1])) != parts[1]) return 0
      rest = substr(text, length(parts[1]) + 1)
      for (i = 2; i < n; i++) {
        at = index(rest, parts[i]); if (at == 0) return 0
        rest = substr(rest, at + length(parts[i]))
      }
      return length(rest) >= length(parts[n]) && substr(rest, length(rest) - length(parts[n]) + 1) == parts[n]
    }
    BEGIN { want = trim(want) }
    NR > from && matches(trim($0)) { print NR; exit }
  ' "$__docs_output")"
  if [ -z "$found" ]; then
    echo "docs: $2: expected a line \"$want\" in the output after line $__docs_seen; none matched" >&2
    exit 1
  fi
  __docs_seen="$found"
}
