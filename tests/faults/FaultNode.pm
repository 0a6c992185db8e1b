# A server with halvet in every session and the fault tests' deployment,
# and the checks every fault test makes afterwards.
package FaultNode;

use strict;
use warnings FATAL => 'all';

use File::Basename qw(dirname);
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $deployment = dirname(__FILE__) . '/deployment.sql';

# A started node with the deployment in database postgres.
sub start_node
{
	my ($name) = @_;
	my $node = PostgreSQL::Test::Cluster->new($name);
	$node->init;
	$node->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
restart_after_crash = on
log_statement = none
});
	$node->start;
	$node->safe_psql('postgres', slurp_file($deployment));
	return $node;
}

# Everything works in a new session: each template is rerouted to a fresh
# temp table of the session, the templates' own tables are empty and the
# registries list what they listed at the start.
sub check_works
{
	my ($node, $what) = @_;
	my $out = $node->safe_psql('postgres', q{
SET halvet.schema = 'fk_firm';
INSERT INTO hvadmin.fk_keep VALUES (1, 'a'), (2, 'b');
BEGIN;
INSERT INTO hvadmin.fk_xact VALUES (1, 'x');
SELECT count(*) FROM hvadmin.fk_xact;
COMMIT;
INSERT INTO fk_firm.fk_orders VALUES (1, 10);
SELECT (SELECT count(*) FROM hvadmin.fk_keep), (SELECT count(*) FROM hvadmin.fk_xact),
       (SELECT count(*) FROM fk_firm.fk_orders);
SELECT count(*) FROM pg_class WHERE relnamespace = pg_my_temp_schema();
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.fk_keep) + (SELECT count(*) FROM hvadmin.fk_xact)
       + (SELECT count(*) FROM fk_firm.fk_orders);
SELECT string_agg(tmp_name || ':' || coalesce(on_commit, '-'), ' ' ORDER BY tmp_name)
  FROM (SELECT * FROM hvadmin.halvet_tables UNION ALL SELECT * FROM fk_firm.halvet_tables) r;
});
	# 1 row in fk_xact inside the transaction; then 2 / 0 / 1 rows; the
	# temp schema holds the 3 tables and fk_keep's primary key index.
	is($out, "1\n2|0|1\n4\n0\nfk_keep:PRESERVE fk_orders:PRESERVE fk_xact:DELETE",
		"$what: a new session works on its own temp tables, templates empty, registries intact");
}

# The server log since the given offset shows no failed assertion, PANIC
# or crash other than the ones the test made (passed as a pattern of the
# allowed "terminated by signal" lines).
sub check_log
{
	my ($node, $offset, $what, $allowed) = @_;
	my $log = slurp_file($node->logfile, $offset);
	unlike($log, qr/TRAP: |PANIC: |Segmentation fault/, "$what: no failed assertion or PANIC");
	my @crashes = grep { !defined $allowed || !/$allowed/ }
	  ($log =~ /^.*(?:terminated by signal|exited with exit code [1-9]).*$/mg);
	is(join("\n", @crashes), '', "$what: no backend crashed");
}

1;
