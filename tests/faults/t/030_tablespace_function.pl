# public.get_temp_tablespace() failing while a session makes its first temp
# table for a template: raising an error, or slow while the statement is
# cancelled (by statement_timeout or by another session) or the backend is
# terminated.  The function's error ends the statement prefixed by the module,
# its SQLSTATE kept, a cancel unchanged; nothing is left
# half-made, and the next use makes the table and works.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib "$FindBin::RealBin/..";
use FaultNode;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = FaultNode::start_node('tablespace');
my $offset = -s $node->logfile;

# The session's temp tables (those that exist before the counts, which
# make the ones missing), and the rows it sees.
my $state = q{
SELECT coalesce(string_agg(relname, ' ' ORDER BY relname), '-') FROM pg_class
 WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r';
SELECT (SELECT count(*) FROM hvadmin.fk_keep), (SELECT count(*) FROM hvadmin.fk_xact);
};

# --- the function raises -------------------------------------------------
my ($ret, $out, $err) = $node->psql('postgres', qq{
SET fault.mode = 'error';
INSERT INTO hvadmin.fk_keep VALUES (1, 'a');
\\echo after-error
RESET fault.mode;
$state
INSERT INTO hvadmin.fk_keep VALUES (1, 'a');
$state
}, on_error_stop => 0);
like($err, qr/ERROR:  halvet: the tablespace function public.get_temp_tablespace\(\) failed: no temporary tablespace today/,
	'raising: the function\'s error ends the statement, in the module\'s voice');
is($out, "after-error\n-\n0|0\nfk_keep fk_xact\n1|0",
	'raising: no table is left; the next use makes it and writes to it');

($ret, $out, $err) = $node->psql('postgres', qq{
INSERT INTO hvadmin.fk_keep VALUES (1, 'a');
BEGIN;
INSERT INTO hvadmin.fk_keep VALUES (2, 'b');
SAVEPOINT s;
SET fault.mode = 'error';
INSERT INTO hvadmin.fk_xact VALUES (1, 'x');
ROLLBACK TO SAVEPOINT s;
RESET fault.mode;
$state
INSERT INTO hvadmin.fk_xact VALUES (1, 'x');
$state
COMMIT;
$state
}, on_error_stop => 0);
like($err, qr/ERROR:  halvet: the tablespace function public.get_temp_tablespace\(\) failed: no temporary tablespace today/,
	'raising in a savepoint: the error');
is($out, "fk_keep\n2|0\nfk_keep fk_xact\n2|1\nfk_keep fk_xact\n2|0",
	'raising in a savepoint: rolled back to it, the transaction goes on and commits');

# --- slow, cancelled by statement_timeout -------------------------------
($ret, $out, $err) = $node->psql('postgres', qq{
SET halvet.schema = 'fk_firm';
INSERT INTO hvadmin.fk_keep VALUES (1, 'a');
SET fault.mode = 'sleep';
SET statement_timeout = '200ms';
INSERT INTO fk_firm.fk_orders VALUES (1, 10);
\\echo after-cancel
RESET statement_timeout;
RESET fault.mode;
$state
SELECT count(*) FROM fk_firm.fk_orders;
INSERT INTO fk_firm.fk_orders VALUES (1, 10);
SELECT count(*) FROM fk_firm.fk_orders;
$state
}, on_error_stop => 0);
like($err, qr/ERROR:  canceling statement due to statement timeout/,
	'statement_timeout: the first use is cancelled');
is($out, "after-cancel\nfk_keep\n1|0\n0\n1\nfk_keep fk_orders fk_xact\n1|0",
	'statement_timeout: no table is left; the next use makes it');

# --- slow, cancelled or terminated by another session -------------------
for my $how ('pg_cancel_backend', 'pg_terminate_backend')
{
	my $victim = $node->background_psql('postgres', on_error_stop => 0);
	my $pid = $victim->query_safe(
		q{INSERT INTO hvadmin.fk_keep VALUES (1, 'a'); SELECT pg_backend_pid()});
	$victim->query_until(qr/started/, q{\echo started
SET fault.mode = 'sleep';
SET fault.sleep = '60';
BEGIN;
INSERT INTO hvadmin.fk_keep VALUES (2, 'b');
INSERT INTO hvadmin.fk_xact VALUES (1, 'x');
});
	ok( $node->poll_query_until(
			'postgres', qq{SELECT wait_event = 'PgSleep' FROM pg_stat_activity WHERE pid = $pid}),
		"$how: the first use of fk_xact sleeps in the tablespace function");
	$node->safe_psql('postgres', "SELECT $how($pid)");
	if ($how eq 'pg_cancel_backend')
	{
		my $after = $victim->query(qq{ROLLBACK; RESET fault.mode; $state
BEGIN; INSERT INTO hvadmin.fk_xact VALUES (1, 'x'); $state COMMIT;});
		like($victim->{stderr}, qr/canceling statement due to user request/,
			"$how: the statement is cancelled");
		is($after, "fk_keep\n1|0\nfk_keep fk_xact\n1|1",
			"$how: the transaction rolled back, no table is left; the next use makes it");
		$victim->quit;
	}
	else
	{
		# Its psql may have exited with the connection (see 010).
		eval { local $SIG{PIPE} = 'IGNORE'; $victim->quit };
		ok( $node->poll_query_until(
				'postgres', qq{SELECT count(*) = 0 FROM pg_stat_activity WHERE pid = $pid}),
			"$how: the backend is gone");
	}
}

FaultNode::check_works($node, 'tablespace function faults');
FaultNode::check_log($node, $offset, 'tablespace function faults');

done_testing();
