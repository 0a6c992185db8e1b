# A backend killed with SIGKILL while it makes its first temp table for a
# template: once while the tablespace function runs (before the CREATE
# TEMPORARY TABLE), once just after the CREATE (an event trigger waits
# there).  The server restarts every session; afterwards new sessions work,
# the killed backend left no table behind, the templates are empty and the
# registries intact.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib "$FindBin::RealBin/..";
use FaultNode;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = FaultNode::start_node('kill');
$node->safe_psql('postgres', q{
CREATE FUNCTION public.fault_after_create() RETURNS event_trigger LANGUAGE plpgsql AS $$
BEGIN
    IF current_setting('fault.mode', true) = 'wait_after' THEN
        PERFORM pg_advisory_lock_shared(4242);
        PERFORM pg_advisory_unlock_shared(4242);
    END IF;
END $$;
CREATE EVENT TRIGGER fault_after_create ON ddl_command_end
    WHEN TAG IN ('CREATE TABLE') EXECUTE FUNCTION public.fault_after_create();
});

for my $case (['wait', 'in the tablespace function'], ['wait_after', 'after the CREATE'])
{
	my ($mode, $where) = @$case;
	my $offset = -s $node->logfile;

	# A bystander with rows of its own, and the session to be killed.
	my $bystander = $node->background_psql('postgres', on_error_stop => 0);
	$bystander->query_safe(q{INSERT INTO hvadmin.fk_keep VALUES (7, 'bystander')});
	my $bystander_ns = $bystander->query_safe('SELECT pg_my_temp_schema()::oid');
	my $holder = $node->background_psql('postgres');
	$holder->query_safe('SELECT pg_advisory_lock(4242)');
	my $victim = $node->background_psql('postgres', on_error_stop => 0);
	# A temp table of its own first, so that its temp schema is known.
	my ($pid, $victim_ns) = split /\|/, $victim->query_safe(
		'CREATE TEMP TABLE fault_marker (); SELECT pg_backend_pid(), pg_my_temp_schema()::oid');
	$victim->query_until(qr/started/, qq{\\echo started
SET fault.mode = '$mode';
INSERT INTO hvadmin.fk_keep VALUES (1, 'victim');
});
	ok( $node->poll_query_until(
			'postgres', qq{SELECT EXISTS (SELECT FROM pg_locks
			  WHERE pid = $pid AND locktype = 'advisory' AND NOT granted)}),
		"$where: the first use waits inside the table's creation");
	if ($mode eq 'wait_after')
	{
		# The new table exists in the victim's transaction only: it holds
		# a lock on a relation that no other session can see yet.
		ok( $node->safe_psql(
				'postgres', qq{SELECT count(*) FROM pg_locks
				  WHERE pid = $pid AND locktype = 'relation' AND mode = 'AccessExclusiveLock'
				    AND relation NOT IN (SELECT oid FROM pg_class)}) > 0,
			"$where: the table was being created when the backend was killed");
	}
	kill 'KILL', $pid;

	# The server restarts; every old session is gone.
	ok($node->poll_query_until('postgres', 'SELECT 1', '1'),
		"$where: the server accepts sessions again");
	# Their psql processes may have exited with the connection: writing the
	# quit to one would raise SIGPIPE, which no eval catches.
	for my $s ($victim, $holder, $bystander)
	{
		eval { local $SIG{PIPE} = 'IGNORE'; $s->quit };
	}

	# The killed backend's table was not committed: nothing of it is left.
	# (Its own committed table and the bystander's stay in the catalogue,
	# as any backend's temp tables do after a crash, until autovacuum or the
	# next backend with the same temp schema removes them.)
	is( $node->safe_psql(
			'postgres', qq{SELECT string_agg(relname, ' ' ORDER BY relname) FROM pg_class
			  WHERE relnamespace = $victim_ns}),
		'fault_marker', "$where: the killed backend left no table of a template");
	FaultNode::check_works($node, "SIGKILL $where");
	FaultNode::check_log($node, $offset, "SIGKILL $where", qr/\(PID $pid\) was terminated by signal 9/);
	like(slurp_file($node->logfile, $offset), qr/\(PID $pid\) was terminated by signal 9/,
		"$where: the log shows the kill");
}

done_testing();
