# A hot standby: a statement on a template fails there with PostgreSQL's
# own refusal of unlogged tables during recovery, with the module on or
# off; statements that use no template, the monitoring views and the
# registries work there either way.  What the docs' limits say.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $primary = PostgreSQL::Test::Cluster->new('primary');
$primary->init(allows_streaming => 1);
$primary->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
});
$primary->start;
$primary->safe_psql('postgres', q{
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'sb_t', 'id int');
CREATE TABLE public.sb_plain (id int);
INSERT INTO public.sb_plain VALUES (1);
});
$primary->backup('b');
my $standby = PostgreSQL::Test::Cluster->new('standby');
$standby->init_from_backup($primary, 'b', has_streaming => 1);
$standby->start;
$primary->wait_for_catchup($standby);

my $refusal = qr/cannot access temporary or unlogged relations during recovery/;
foreach my $case ([ 'module on', '' ], [ 'module off', 'SET halvet.enabled = off;' ])
{
	my ($name, $set) = @$case;
	my ($ret, $out, $err) = $standby->psql('postgres', "$set SELECT count(*) FROM hvadmin.sb_t;");
	isnt($ret, 0, "$name: a read of a template on the standby fails");
	like($err, $refusal, "$name: with PostgreSQL's refusal of unlogged tables");
	is($standby->safe_psql('postgres', "$set SELECT count(*) FROM public.sb_plain;"), '1',
		"$name: a statement that uses no template works");
}

# A session that does not load the module at all meets the same refusal.
my ($ret, $out, $err) = $standby->psql('postgres', 'SELECT count(*) FROM hvadmin.sb_t;',
	connstr => $standby->connstr('postgres') . ' options=-csession_preload_libraries=');
isnt($ret, 0, 'without the module: a read of a template on the standby fails');
like($err, $refusal, 'without the module: with the same refusal');

is($standby->safe_psql('postgres', q{
	SELECT (SELECT string_agg(tmp_name, ',') FROM hvadmin.halvet_tables)
	       || ' ' || (SELECT count(*) FROM hvadmin.halvet_templates)}),
	'sb_t 1', 'the registry and the catalogue of templates read on the standby');

$standby->stop;
$primary->stop;
done_testing();
