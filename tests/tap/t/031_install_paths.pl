# A fresh install runs halvet--1.0.sql and every upgrade script; an
# installed version runs the upgrades from it on.  Whatever the road, the
# database must end the same, as pg_dump --binary-upgrade sees it (the
# extension's members with their definitions, comments, rights and initial
# rights, event triggers with their tags, and the deployment: registries,
# templates, their triggers, the tablespace function), and with the same
# rows in the registries.  Each road is taken by the same deployment: one
# made with the extension's functions at the version installed, and a firm
# registry made by hand before the extension; or a schema hvadmin made
# before CREATE EXTENSION.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('paths');
$node->init;
$node->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
});
$node->start;

my $before = q{
CREATE SCHEMA firm_h;
CREATE TABLE firm_h.halvet_tables (tmp_name text PRIMARY KEY, on_commit text);
CREATE UNLOGGED TABLE firm_h.ip_hand (id int);
INSERT INTO firm_h.halvet_tables VALUES ('ip_hand', 'DELETE');
CREATE UNLOGGED TABLE firm_h.ip_later (id int);
};
my $deployment = q{
SELECT hvadmin.halvet_create_template('hvadmin', 'ip_shared', 'id int PRIMARY KEY, note text', 'DELETE');
SELECT hvadmin.halvet_setup_firm('firm_a');
SELECT hvadmin.halvet_create_template('firm_a', 'ip_firm', 'id int');
SELECT hvadmin.halvet_create_template('firm_a', 'ip_gone', 'id int');
SELECT hvadmin.halvet_unregister_template('firm_a.ip_gone');
SELECT hvadmin.halvet_create_template_like('firm_a', 'ip_like', 'firm_h.ip_hand', 'DELETE');
SELECT hvadmin.halvet_register_template('firm_h.ip_later');
};

# Each road, and the road its end must equal.
my @roads = (
	[ 'fresh', "$before CREATE EXTENSION halvet; $deployment" ],
	[ 'from 1.0', "$before CREATE EXTENSION halvet VERSION '1.0'; $deployment ALTER EXTENSION halvet UPDATE;", 'fresh' ],
	[ 'from 1.1', "$before CREATE EXTENSION halvet VERSION '1.1'; $deployment ALTER EXTENSION halvet UPDATE;", 'fresh' ],
	[ 'from 1.0 by 1.1', "$before CREATE EXTENSION halvet VERSION '1.0'; $deployment"
		  . " ALTER EXTENSION halvet UPDATE TO '1.1'; ALTER EXTENSION halvet UPDATE;", 'fresh' ],
	[ 'premade', "$before CREATE SCHEMA hvadmin; CREATE EXTENSION halvet; $deployment" ],
	[ 'premade in a savepoint', "$before CREATE SCHEMA hvadmin;"
		  . " BEGIN; SAVEPOINT s; CREATE EXTENSION halvet; RELEASE s; COMMIT; $deployment", 'premade' ],
	# Version 1.0 made nothing in such a schema: the deployment is made after
	# the update.
	[ 'premade from 1.0', "$before CREATE SCHEMA hvadmin; CREATE EXTENSION halvet VERSION '1.0';"
		  . " ALTER EXTENSION halvet UPDATE; $deployment", 'premade' ],
);

# pg_dump's view of a database without what differs by OIDs and transaction
# IDs alone.
sub catalogue
{
	my ($db) = @_;
	my ($out, $err) = ('', '');
	IPC::Run::run([ 'pg_dump', '--binary-upgrade', '--schema-only', '-d', $node->connstr($db) ],
		'>', \$out, '2>', \$err) or die "pg_dump of $db: $err";
	my @lines = grep { !/binary_upgrade_set_next_|^\\(un)?restrict |^-- / }
	  split /\n/, $out;
	s/relfrozenxid = '\d+'/relfrozenxid = X/, s/WHERE oid = '\d+'/WHERE oid = X/ foreach @lines;
	return join("\n", @lines);
}

my $rows = q{
SELECT string_agg(schema_name || '.' || template_name || '=' || on_commit || ':' || state, ' '
                  ORDER BY schema_name, template_name)
  FROM hvadmin.halvet_templates;
};

my (%catalogue, %rows);
my $n = 0;
foreach my $road (@roads)
{
	my ($name, $setup, $like) = @$road;
	my $db = 'paths' . ++$n;
	$node->safe_psql('postgres', "CREATE DATABASE $db");
	# One statement a transaction, as a DBA types them.
	my ($out, $err) = ('', '');
	my $ok = IPC::Run::run([ 'psql', '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-f', '-',
			'-d', $node->connstr($db) ], '<', \$setup, '>', \$out, '2>', \$err);
	ok($ok, "$name: the deployment is made") or diag($err);
	$catalogue{$name} = catalogue($db);
	$rows{$name} = $node->safe_psql($db, $rows);
	is($node->safe_psql($db, "SELECT extversion FROM pg_extension WHERE extname = 'halvet'"),
		'1.2', "$name: at version 1.2");
	next unless $like;
	is($catalogue{$name}, $catalogue{$like}, "$name: pg_dump shows what the road $like made");
	is($rows{$name}, $rows{$like}, "$name: the registries list what the road $like lists");
}

# The roads end with a deployment that is all there: every template
# guarded, and over a schema made before the extension, the deployment's
# objects made as the deployment's.
is($rows{fresh},
	'firm_a.ip_firm=PRESERVE:ok firm_a.ip_like=DELETE:ok firm_h.ip_hand=DELETE:ok'
	  . ' firm_h.ip_later=PRESERVE:ok hvadmin.ip_shared=DELETE:ok',
	'fresh: every template is guarded');
like($catalogue{premade}, qr/^CREATE TABLE hvadmin\.halvet_tables \(/m,
	'premade: the shared registry is dumped as the deployment\'s');
like($catalogue{premade}, qr/^CREATE FUNCTION public\.get_temp_tablespace\(\)/m,
	'premade: so is the tablespace function');
like($catalogue{premade}, qr/^CREATE PROCEDURE public\.drop_tmp_if_exists\(/m,
	'premade: and the procedure the structure-conflict hint names');

$node->stop;
done_testing();
