#!/usr/bin/perl
# Turns one replay's raw record into its transcript: the bench host's JSON results, then every
# frame that crossed the line as the simulator logged it, with what depends on the wall clock
# taken out. Usage: filter.pl RESULTS.json SIMULATOR-LOG.jsonl
#
# What is volatile, and why:
# - axis angles: goto targets (<1p…>), position replies and syncs (<1y…>) follow the sidereal
#   time, and the clock runs from --utc at the real rate, so their digits differ run to run;
# - polls: how many times a slew, park or pulse is polled depends on scheduling, so a stretch
#   of motion and position queries is one line, and a block of frames that repeats at once is
#   kept once;
# - in the results, every fractional number except the settings' own values, and every
#   sexagesimal text (RA, Dec).
use strict;
use warnings;

my ($results, $simlog) = @ARGV;
die "usage: filter.pl RESULTS SIMLOG\n" unless defined $simlog;

my $kPolls = '.. polls: motion and position queries, as many as it took';
my %stable = map { $_ => 1 } qw(meridian_hours horizon_degrees duration_ms driver_version);

print "# results\n";
open(my $r, '<', $results) or die "$results: $!\n";
while (my $line = <$r>) {
    chomp $line;
    next if $line eq '';
    $line =~ s/"[+-]?\d+:\d\d:\d\d(?:\.\d+)?"/"#"/g;
    $line =~ s/"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ?"/"#"/g;
    $line =~ s/"(\w+)":(-?\d+\.\d+(?:[eE][-+]?\d+)?)/$stable{$1} ? "\"$1\":$2" : "\"$1\":#"/ge;
    print "$line\n";
}
close $r;

my @frames;
open(my $s, '<', $simlog) or die "$simlog: $!\n";
while (my $line = <$s>) {
    next unless $line =~ /"dir":"(rx|tx)","frame":"((?:[^"\\]|\\.)*)"/;
    my ($dir, $frame) = ($1 eq 'rx' ? 'to mount  ' : 'from mount', $2);
    # The park angle is a fixed text, not a position: it stays.
    $frame =~ s/^(<[12]#?[py])-?\d[\d.]*/$1#/ unless $frame =~ /^<[12]p0\.0>$/;
    push @frames, "$dir $frame";
}
close $s;

# How often a slew, park or pulse is polled, and whether a poll still sees the axis moving,
# depends on scheduling: each stretch of motion and position queries with their replies is
# one line.
my @squeezed;
for my $f (@frames) {
    my $poll = $f =~ /^to mount   <[12][tp]\?>$/ || $f =~ /^from mount <[12]#?(?:t[01]|p#)>$/;
    if (!$poll) { push @squeezed, $f; next; }
    push @squeezed, $kPolls unless @squeezed && $squeezed[-1] eq $kPolls;
}
@frames = @squeezed;

# A block of up to eight frames repeated at once is a loop: keep one round of it.
my $changed = 1;
while ($changed) {
    $changed = 0;
    for my $k (1 .. 8) {
        my $i = 0;
        while ($i + 2 * $k <= @frames) {
            my $same = 1;
            for my $j (0 .. $k - 1) {
                if ($frames[$i + $j] ne $frames[$i + $k + $j]) { $same = 0; last; }
            }
            if ($same) { splice(@frames, $i + $k, $k); $changed = 1; }
            else { ++$i; }
        }
    }
}
print "# wire\n";
print "$_\n" for @frames;
