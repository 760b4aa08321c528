# What help2man leaves for roff to mend, applied to each page it makes:
# - the characters --help writes in UTF-8 (38°47′01″) as roff's own names for them, which man
#   renders in any locale, not as "??": on an ASCII terminal as 38o47'01'' (roff's own fallback
#   for the degree sign is "<degree>", set here to "o");
# - a double quote inside a quoted heading doubled, as roff reads one: help2man leaves it single
#   and the heading comes out as 'join several with  ,", as in'.
s/°/\\(de/g
s/′/\\(fm/g
s/″/\\(sd/g
/^\.S[SH] ".*"$/ {
  s/^\(\.S[SH]\) "\(.*\)"$/\1\n\2/
  h
  s/^[^\n]*\n//
  s/"/""/g
  x
  s/\n.*//
  G
  s/\n/ "/
  s/$/"/
}
/^\.TH / a\
.if '\\*(.T'ascii' .char \\(de o
