# Sessions whose COMMITs are cancelled while PostgreSQL empties their
# ON COMMIT DELETE ROWS session tables: an emptying cut short leaves an
# index without pages, and the module empties those tables again before
# the session's next statement, so that no insert ever fails on them
# (SQLSTATE XX001).  Part of scripts/test.sh --full: it runs for a while
# and its cancels land where the machine's timing puts them.
use strict;
use warnings FATAL => 'all';

use IPC::Run;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);

plan skip_all => 'the cancelled-COMMIT run is part of scripts/test.sh --full'
  unless $ENV{HALVET_FULL};

my $sessions = 10;
my $tables = 5;
my $rounds = 2000;

my $node = PostgreSQL::Test::Cluster->new('cancelled_commit');
$node->init;
$node->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
max_connections = 40
});
$node->start;

$node->safe_psql('postgres', 'CREATE DATABASE cc');
$node->safe_psql('cc', 'CREATE EXTENSION halvet');
for my $t (1 .. $tables)
{
	$node->safe_psql('cc', qq{
SELECT hvadmin.halvet_create_template('hvadmin', 'cc_$t', 'id int PRIMARY KEY, v text', 'DELETE')});
}
$node->safe_psql('cc', q{
CREATE PROCEDURE cancel_commits() LANGUAGE plpgsql AS $$
BEGIN
	PERFORM pg_cancel_backend(pid) FROM pg_stat_activity
	 WHERE application_name = 'committer' AND state = 'active' AND query = 'COMMIT;';
	COMMIT;
	PERFORM pg_sleep(random() * 0.003);
	PERFORM pg_cancel_backend(pid) FROM pg_stat_activity
	 WHERE application_name = 'committer' AND state = 'active' AND query = 'COMMIT;';
END $$;
});

# Each session: a transaction that fills every table, then COMMIT; the
# next round's inserts find any table the last COMMIT left broken.
sub script
{
	my ($name, $made_by_hand) = @_;
	my $script = "\\set VERBOSITY verbose\n";
	$script .= "CREATE TEMP TABLE cc_$_ (id int PRIMARY KEY, v text) ON COMMIT DELETE ROWS;\n"
	  for $made_by_hand ? (1 .. $tables) : ();
	for my $r (1 .. $rounds)
	{
		$script .= "BEGIN;\n";
		$script .= "INSERT INTO $name$_ SELECT g, 'x' FROM generate_series(1, 20) g;\n"
		  for 1 .. $tables;
		$script .= "COMMIT;\n";
	}
	$script .= "INSERT INTO $name$_ VALUES (1, 'last');\n" for 1 .. $tables;
	my $file = $node->basedir . ($made_by_hand ? '/by_hand.sql' : '/templates.sql');
	open(my $fh, '>', $file) or die "cannot write $file: $!";
	print $fh $script;
	close($fh);
	return $file;
}

# Sessions with their COMMITs cancelled; the SQLSTATEs of their errors.
sub cancelled_run
{
	my ($file, $options) = @_;
	my @runs;
	local $ENV{PGOPTIONS} = $options;
	for my $s (1 .. $sessions)
	{
		my %run = (out => '', err => '');
		$run{h} = IPC::Run::start(
			[
				'psql', '-X', '-q', '-d',
				$node->connstr('cc') . ' application_name=committer', '-f', $file
			],
			'>', \$run{out}, '2>', \$run{err});
		push @runs, \%run;
	}
	my $canceller = $node->background_psql('cc', on_error_stop => 0);
	my $calls = 0;
	while (grep { $_->{h}->pumpable } @runs)
	{
		$canceller->query('CALL cancel_commits()');
		$calls++;
		$_->{h}->pump_nb for grep { $_->{h}->pumpable } @runs;
		usleep(int(rand(2000)));
	}
	$_->{h}->finish for @runs;
	$canceller->quit;
	my $errors = join('', map { $_->{err} } @runs);
	my %count;
	$count{calls} = $calls;
	$count{cancelled} = () = $errors =~ /ERROR:  57014: canceling statement due to user request/g;
	$count{broken} = () = $errors =~ /ERROR:  XX001:/g;
	$count{other} = () = $errors =~ /ERROR:  (?!57014|XX001|25P02)/g;
	return \%count;
}

# For comparison, temporary tables made by hand in sessions without the
# module: how often the same cancels break a table on this machine.
my $by_hand = cancelled_run(script('cc_', 1), '-c session_preload_libraries=');
note("made by hand, without the module: $sessions sessions x $rounds COMMITs, "
	  . "$by_hand->{calls} cancel rounds: $by_hand->{cancelled} statements cancelled, "
	  . "$by_hand->{broken} XX001");

my $run = cancelled_run(script('hvadmin.cc_', 0), '');
my ($cancelled, $broken, $other) = @$run{qw(cancelled broken other)};
note("session tables: $sessions sessions x $rounds COMMITs, $run->{calls} cancel rounds: "
	  . "$cancelled statements cancelled, $broken XX001");
cmp_ok($cancelled, '>', 0, 'COMMITs were cancelled');
is($broken, 0, 'no insert failed on a table an interrupted COMMIT was emptying');
is($other, 0, 'and no other error');

# The tables are sound: each holds what its last insert put there.
is($node->safe_psql('cc', join(";\n", 'BEGIN',
	(map { "INSERT INTO hvadmin.cc_$_ SELECT g, 'y' FROM generate_series(1, 100) g" } 1 .. $tables),
	'SELECT count(*) FROM hvadmin.cc_1 JOIN hvadmin.cc_' . $tables . ' USING (id)', 'COMMIT')),
	'100', 'a new session fills and joins them');
my $log = slurp_file($node->logfile);
unlike($log, qr/TRAP:|PANIC|server process .* was terminated/, 'no crash in the server log');

$node->stop;
done_testing();
