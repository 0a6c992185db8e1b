# How the way the module is loaded decides whether it works: loaded through
# shared_preload_libraries it stays inert; loaded into each session, by
# session_preload_libraries or by LOAD, it reroutes templates to the
# session's own temporary tables.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('preload');
$node->init;
$node->append_conf('postgresql.conf', qq{
shared_preload_libraries = 'halvet'
lc_messages = 'C'
});
$node->start;

$node->safe_psql('postgres', q{
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hvadmin.pl_t (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('pl_t', NULL);
CREATE SCHEMA pl_firm;
CREATE TABLE pl_firm.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE pl_firm.pl_f (id int);
INSERT INTO pl_firm.halvet_tables VALUES ('pl_f', NULL);
CREATE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT NULL::text $$;
});

# The two settings every loaded module defines; others may come and go.
my $settings_query =
  q{SELECT count(*) FROM pg_settings WHERE name IN ('halvet.enabled', 'halvet.schema')};
my $module_query =
  q{SELECT count(*) FROM pg_get_loaded_modules() WHERE module_name = 'halvet'};
my $temp_query =
  q{SELECT count(*) FROM pg_class WHERE relnamespace = pg_my_temp_schema()};

#
# shared_preload_libraries: the library is in the server, the module inert.
#
is($node->safe_psql('postgres', $module_query),
	'1', 'shared preload: the library is loaded');
is($node->safe_psql('postgres', $settings_query),
	'0', 'shared preload: no halvet settings exist');

my ($ret, $stdout, $stderr) = $node->psql(
	'postgres', qq{
INSERT INTO hvadmin.pl_t VALUES (1);
SELECT count(*) FROM hvadmin.pl_t;
$temp_query;
});
is($ret, 0, 'shared preload: statements on a template succeed');
is($stdout, "1\n0",
	'shared preload: the insert reaches the template, no temporary table is made');
unlike($stderr, qr/halvet:/, 'shared preload: the module says nothing');

is($node->safe_psql('postgres', 'SELECT count(*) FROM hvadmin.pl_t'),
	'1', 'shared preload: another session sees the row in the template');

# LOAD finds the library loaded already and does not initialise it again;
# a SET of one of its names only makes a placeholder.
is( $node->safe_psql(
		'postgres', qq{
LOAD 'halvet';
SET halvet.enabled = on;
$settings_query;
SELECT count(*) FROM hvadmin.pl_t;
$temp_query;
}),
	"0\n1\n0",
	'shared preload: LOAD and SET leave the module inert');

#
# session_preload_libraries: every session has the module.
#
$node->append_conf('postgresql.conf', qq{
shared_preload_libraries = ''
session_preload_libraries = 'halvet'
});
$node->restart;

is($node->safe_psql('postgres', $settings_query),
	'2', 'session preload: both halvet settings exist');

my $session = $node->background_psql('postgres');
$session->query_safe('INSERT INTO hvadmin.pl_t VALUES (10), (11)');
is($session->query_safe('SELECT count(*) FROM hvadmin.pl_t'),
	'2', 'session preload: the session sees its own rows');
is($session->query_safe('SELECT count(*) FROM pg_temp.pl_t'),
	'2', 'session preload: the rows are in the session\'s temporary table');

is($node->safe_psql('postgres', 'SELECT count(*) FROM hvadmin.pl_t'),
	'0', 'session preload: a second session does not see them');
is( $node->safe_psql(
		'postgres', 'SET halvet.enabled = off; SELECT id FROM hvadmin.pl_t'),
	'1',
	'session preload: the template holds only the row written without the module');

is($session->query_safe('SELECT count(*) FROM hvadmin.pl_t'),
	'2', 'session preload: the first session still sees its rows');
$session->quit;

#
# No preload: LOAD brings the module into one session.  A firm set before
# the LOAD stays set and is loaded by the first statement.
#
$node->append_conf('postgresql.conf', qq{
session_preload_libraries = ''
});
$node->restart;

is($node->safe_psql('postgres', $module_query),
	'0', 'no preload: the library is not loaded');
is($node->safe_psql('postgres', $settings_query),
	'0', 'no preload: no halvet settings exist');

($ret, $stdout, $stderr) = $node->psql(
	'postgres', qq{
SET halvet.schema = 'pl_firm';
LOAD 'halvet';
$settings_query;
SHOW halvet.schema;
INSERT INTO hvadmin.pl_t VALUES (20);
INSERT INTO pl_firm.pl_f VALUES (21);
SELECT count(*) FROM hvadmin.pl_t;
SELECT count(*) FROM pl_firm.pl_f;
$temp_query;
SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class
 WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r';
SET halvet.enabled = off;
SELECT count(*) FROM hvadmin.pl_t;
SELECT count(*) FROM pl_firm.pl_f;
});
is($ret, 0, 'LOAD: the statements succeed');
is( $stdout, join("\n", '2', 'pl_firm', '1', '1', '2', 'pl_f,pl_t', '1', '0'),
	'LOAD: templates are rerouted in that session');
like($stdout, qr/^pl_f,pl_t$/m,
	'LOAD: the firm set before the LOAD is loaded: its template has a session table beside the shared one');

is($node->safe_psql('postgres', $settings_query),
	'0', 'LOAD: other sessions stay without the module');
is($node->safe_psql('postgres', 'SELECT count(*) FROM hvadmin.pl_t'),
	'1', 'LOAD: another session reads the template itself');

$node->stop;
done_testing();
