# The whole server stopped with "-m immediate" while sessions are busy on
# templates (pgbench clients that write and read shared and firm templates,
# half of them reconnecting at every transaction so that first uses and
# their CREATE TEMPORARY TABLE run all the time), then started again:
# crash recovery runs, new sessions work, the templates are empty and the
# registries intact.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib "$FindBin::RealBin/..";
use FaultNode;
use IPC::Run;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = FaultNode::start_node('immediate');
my $script = $PostgreSQL::Test::Utils::tmp_check . '/immediate.sql';
append_to_file($script, q{
\set id random(1, 1000000000)
SET halvet.schema = 'fk_firm';
BEGIN;
INSERT INTO hvadmin.fk_xact VALUES (:id, 'b');
INSERT INTO fk_firm.fk_orders VALUES (:id, 1);
INSERT INTO hvadmin.fk_keep VALUES (:id, 'k') ON CONFLICT (id) DO NOTHING;
SELECT count(*) FROM hvadmin.fk_xact;
COMMIT;
SELECT count(*) FROM fk_firm.fk_orders;
});

for my $round (1, 2)
{
	my $offset = -s $node->logfile;
	my @runs;
	for my $reconnect (0, 1)
	{
		my ($out, $err) = ('', '');
		my @cmd = ('pgbench', '-n', '-c', '6', '-T', '120', '-f', $script,
			'-h', $node->host, '-p', $node->port, 'postgres');
		push @cmd, '-C' if $reconnect;
		local $ENV{PGAPPNAME} = 'busy';
		push @runs, [ IPC::Run::start(\@cmd, '>', \$out, '2>', \$err), \$out, \$err ];
	}

	# Busy: the clients connected and writing the templates.
	ok( $node->poll_query_until(
			'postgres', q{SELECT (SELECT count(*) >= 6 FROM pg_stat_activity
			                     WHERE application_name = 'busy')
			                AND (SELECT count(*) >= 6 FROM pg_class
			                     WHERE relpersistence = 't' AND relname = 'fk_orders')}),
		"round $round: the clients are busy");
	sleep 2;
	$node->stop('immediate');
	for my $r (@runs)
	{
		$r->[0]->kill_kill;
	}
	$node->start;

	FaultNode::check_works($node, "immediate stop, round $round");
	FaultNode::check_log($node, $offset, "immediate stop, round $round");
	like(slurp_file($node->logfile, $offset), qr/database system was interrupted|was not properly shut down/,
		"round $round: the restart ran crash recovery");
}

done_testing();
