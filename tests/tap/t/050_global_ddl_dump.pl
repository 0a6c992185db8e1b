# Templates made by CREATE GLOBAL TEMPORARY TABLE come back from pg_dump as
# templates: the dump holds them as unlogged tables with their registries'
# rows, and the restored database lists them in halvet_templates and
# reroutes them per session, with or without the setting.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('global_ddl');
$node->init;
$node->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
});
$node->start;

$node->safe_psql('postgres', 'CREATE DATABASE src');
$node->safe_psql('src', q{
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_setup_firm('firm_a');
ALTER DATABASE src SET halvet.global_temporary_ddl = on;
});
my ($ret, $out, $err) = $node->psql('src', q{
CREATE GLOBAL TEMPORARY TABLE hvadmin.work_batch (id int PRIMARY KEY, note text);
CREATE GLOBAL TEMPORARY TABLE firm_a.orders (id int, amount numeric) ON COMMIT PRESERVE ROWS;
});
is($ret, 0, 'the GLOBAL TEMPORARY statements succeed');
is($err, '', 'without PostgreSQL\'s GLOBAL warning');

my $catalogue = q{SELECT string_agg(schema_name || '.' || template_name || ':' || on_commit || ':' || state,
                                 ' ' ORDER BY schema_name, template_name)
                    FROM hvadmin.halvet_templates};
my $want = 'firm_a.orders:PRESERVE:ok hvadmin.work_batch:DELETE:ok';
is($node->safe_psql('src', $catalogue), $want, 'both registered');

my $plain = $node->basedir . '/src.sql';
$node->command_ok([ 'pg_dump', '-f', $plain, '-d', $node->connstr('src') ], 'pg_dump of src');
my $dump = slurp_file($plain);
like($dump, qr/CREATE UNLOGGED TABLE hvadmin\.work_batch/, 'the dump makes the template unlogged');
unlike($dump, qr/GLOBAL/, 'the dump needs no GLOBAL statement');

$node->safe_psql('postgres', 'CREATE DATABASE dst');
$node->command_ok([ 'psql', '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-d', $node->connstr('dst'), '-f', $plain ],
	'restore into dst');
is($node->safe_psql('dst', $catalogue), $want, 'restored as templates, with their ON COMMIT actions');
is($node->safe_psql('dst', q{
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1, 10);
SELECT count(*) FROM firm_a.orders;
SET halvet.enabled = off;
SELECT count(*) FROM firm_a.orders;}), "1\n0", 'the restored template reroutes to the session\'s table');
is($node->safe_psql('dst', q{SET halvet.schema = 'firm_a'; SELECT count(*) FROM firm_a.orders}),
	'0', 'another session sees none of it');

done_testing();
