# The module's floors, as docs/design.md and the Makefile describe them: the
# files of halvet/ in the order of the Makefile's OBJS, each including the
# headers of files before it only, and the design's layout and the
# Makefile's floor list naming them in that same order.  No server is needed.
use strict;
use warnings FATAL => 'all';

use Test::More;

sub slurp
{
	my ($path) = @_;
	open(my $fh, '<', $path) or die "cannot read $path: $!";
	local $/;
	my $text = <$fh>;
	close $fh;
	return $text;
}

my $makefile = slurp('Makefile');
my ($objs) = $makefile =~ /^OBJS = (.*?)^PGFILEDESC/ms;
my @order = $objs =~ m{halvet/(\w+)\.o}g;
my %rank = map { $order[$_] => $_ } 0 .. $#order;
ok(@order > 20, 'OBJS lists the module\'s files');

# Every source file of the module is in OBJS, but the event triggers'
# library of its own.
my @sources = map { m{halvet/(\w+)\.cpp$} ? $1 : () } glob('halvet/*.cpp');
is_deeply([ sort grep { $_ ne 'halvet_events' } @sources ],
	[ sort @order ], 'OBJS names every file of halvet/ but halvet_events');

# A file's own header and its source belong to it; either includes the
# headers of files before it in OBJS only.
my @wrong;
for my $file (@order)
{
	for my $path ("halvet/$file.cpp", "halvet/$file.h")
	{
		next unless -e $path;
		for my $inc (slurp($path) =~ /^#include "(\w+)\.h"/mg)
		{
			next unless exists $rank{$inc};
			push @wrong, "$path includes $inc.h"
			  if $inc ne $file && $rank{$inc} > $rank{$file};
		}
	}
}
is_deeply(\@wrong, [], 'each file includes headers of files before it in OBJS only');

# The design's layout names the files in the order of OBJS.
my $design = slurp('docs/design.md');
my ($layout) = $design =~ /^## Layout\n(.*?)^## /ms;
my @described = grep { $_ ne 'halvet_events' } $layout =~ m{`halvet/(\w+)\.cpp`}g;
is_deeply(\@described, \@order, 'docs/design.md lays the files out in the order of OBJS');

# The Makefile's floor list, in its comment, too.
my ($floors) = $makefile =~ /^# The module's files by floor.*?\n((?:#.*\n)*?)#\n/m;
my @listed;
for my $line (split /\n/, $floors)
{
	# The names stand in the first column (a floor's line, or its
	# continuation indented by two), the description after them.
	my ($names) = $line =~ /^# {3,5}(\S.*?)(?: {2,}|$)/;
	next unless defined $names;
	push @listed, grep { exists $rank{$_} } split /\s+/, $names;
}
is_deeply(\@listed, \@order, 'the Makefile\'s floor list names the files in the order of OBJS');

done_testing();
