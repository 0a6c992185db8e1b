# The extension's kit at work across sessions: templates and a firm set up
# with the management functions, two sessions each seeing only its own rows
# and its own state in the monitor, registering and unregistering reaching
# another session's next statement (its cached plans included), and
# pg_dump | pg_restore keeping the registries, their rows and the templates.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('kit');
$node->init;
$node->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
});
$node->start;

$node->safe_psql('postgres', 'CREATE DATABASE kit');
$node->safe_psql('kit', q{
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'scratch', 'id int PRIMARY KEY, note text');
SELECT hvadmin.halvet_create_template('hvadmin', 'per_xact', 'id int', 'DELETE');
SELECT hvadmin.halvet_setup_firm('firm_a');
SELECT hvadmin.halvet_create_template_like('firm_a', 'orders', 'hvadmin.scratch');
CREATE UNLOGGED TABLE hvadmin.late (id int);
INSERT INTO hvadmin.late VALUES (100);
CREATE ROLE app LOGIN;
GRANT SELECT, INSERT, UPDATE, DELETE ON hvadmin.scratch, firm_a.orders, hvadmin.late TO app;
});

my $monitor = q{SELECT string_agg(template_schema || '.' || template_name || ':' || state, ' '
                   ORDER BY template_schema, template_name)
                  FROM hvadmin.halvet_session_templates()};
my $own_oid = q{SELECT temp_table FROM hvadmin.halvet_session_templates()
                 WHERE template_name = 'scratch'};

# Two sessions of an application role, one working for the firm.
my $a = $node->background_psql('kit', connstr => $node->connstr('kit') . ' user=app');
my $b = $node->background_psql('kit', connstr => $node->connstr('kit') . ' user=app');

$a->query_safe(q{SET halvet.schema = 'firm_a'});
$a->query_safe(q{INSERT INTO hvadmin.scratch VALUES (1, 'a'), (2, 'a')});
$a->query_safe(q{INSERT INTO firm_a.orders VALUES (10, 'a')});
$b->query_safe(q{INSERT INTO hvadmin.scratch VALUES (1, 'b')});

is($a->query_safe('SELECT count(*) FROM hvadmin.scratch'), '2', 'session A sees its two rows');
is($b->query_safe('SELECT count(*) FROM hvadmin.scratch'), '1', 'session B sees its one row');
is($b->query_safe('SELECT count(*) FROM firm_a.orders'), '0',
	'session B, with no firm loaded, reads the firm template itself');
is($node->safe_psql('kit', 'SET halvet.enabled = off; SELECT count(*) FROM hvadmin.scratch'),
	'0', 'the template stays empty');

is($a->query_safe($monitor),
	'firm_a.orders:linked hvadmin.per_xact:no table hvadmin.scratch:linked',
	'monitor: session A has its tables for scratch and the firm');
is($a->query_safe('SELECT hvadmin.halvet_loaded_firm()'), 'firm_a', 'monitor: A has loaded firm_a');
is($b->query_safe($monitor),
	'hvadmin.per_xact:no table hvadmin.scratch:linked',
	'monitor: session B has its table for scratch only');
is($b->query_safe('SELECT coalesce(hvadmin.halvet_loaded_firm(), \'none\')'), 'none',
	'monitor: B has no firm');
my $oid_a = $a->query_safe($own_oid);
my $oid_b = $b->query_safe($own_oid);
isnt($oid_a, $oid_b, 'the two sessions have tables of their own');
is($a->query_safe("SELECT relnamespace = pg_my_temp_schema() FROM pg_class WHERE oid = $oid_a"),
	't', 'the OID session A reports is a table of its own temporary schema');

# Registering in session A reaches session B at its next statement: a plan
# B cached while the table was ordinary, and a transaction B has open in
# which it had found the table no template.  A table that holds rows is no
# template to be: its row is deleted before the registration.  Had B not
# seen it, its write would reach the table itself, whose guard refuses it.
$b->query_safe('PREPARE read_late AS SELECT string_agg(id::text, \',\' ORDER BY id) FROM hvadmin.late');
is($b->query_safe('EXECUTE read_late'), '100', 'B reads the ordinary table');
$b->query_safe('BEGIN');
is($b->query_safe('SELECT count(*) FROM hvadmin.late'), '1', 'B, in a transaction, reads it');
isnt($node->psql('kit', q{SELECT hvadmin.halvet_register_template('hvadmin.late')},
		stderr => \my $refused), 0, 'a table that holds a row is not registered');
like($refused, qr/halvet: hvadmin\.late holds rows and cannot be registered as a template/,
	'the refusal says why');
$node->safe_psql('kit', q{DELETE FROM hvadmin.late});
$node->safe_psql('kit', q{SELECT hvadmin.halvet_register_template('hvadmin.late')});
$b->query_safe('INSERT INTO hvadmin.late VALUES (7)');
is($b->query_safe('SELECT count(*) FROM hvadmin.late'), '1',
	'after the registration B, in the same transaction, uses its own table');
$b->query_safe('COMMIT');
is($b->query_safe('EXECUTE read_late'), '7', 'B\'s cached plan now reads its own table');
is($a->query_safe('SELECT count(*) FROM hvadmin.late'), '0', 'A has a table of its own');

# Unregistering reaches B's plan cached on its own table.
$node->safe_psql('kit', q{SELECT hvadmin.halvet_unregister_template('hvadmin.late')});
$node->safe_psql('kit', q{INSERT INTO hvadmin.late VALUES (100)});
is($b->query_safe('EXECUTE read_late'), '100', 'after the unregistration B\'s cached plan reads the table');
is($b->query_safe('SELECT count(*) FROM pg_temp.late'), '1', 'B\'s own table keeps its row');
is($b->query_safe(q{SELECT count(*) FROM hvadmin.halvet_session_templates() WHERE template_name = 'late'}),
	'0', 'B no longer lists the template');

# The same for a firm's template, in the session that has the firm loaded;
# registered again, the session adopts its table with the rows it kept.
$node->safe_psql('kit', q{SELECT hvadmin.halvet_unregister_template('firm_a.orders')});
is($a->query_safe('SELECT count(*) FROM firm_a.orders'), '0',
	'after the unregistration A reads the firm\'s table itself');
$node->safe_psql('kit', q{SELECT hvadmin.halvet_register_template('firm_a.orders')});
is($a->query_safe('SELECT count(*) FROM firm_a.orders'), '1',
	'registered again, A uses its own table again, rows included');

$a->quit;
$b->quit;

# pg_dump | pg_restore into a new database keeps the registries and their
# rows, the firm and the templates, and the kit works there.
my $dump = "$PostgreSQL::Test::Utils::tmp_check/kit.dump";
$node->command_ok([ 'pg_dump', '-Fc', '-f', $dump, '-d', $node->connstr('kit') ], 'pg_dump');
$node->safe_psql('postgres', 'CREATE DATABASE kit_restored');
my ($stdout, $stderr) = ('', '');
my $restored = IPC::Run::run([ 'pg_restore', '-d', $node->connstr('kit_restored'), $dump ],
	'>', \$stdout, '2>', \$stderr);
ok($restored, 'pg_restore succeeds');
is($stderr, '', 'pg_restore reports nothing');

my $registries = q{SELECT string_agg(r, ' ' ORDER BY r) FROM (
	SELECT 'hvadmin.' || tmp_name || '=' || on_commit AS r FROM hvadmin.halvet_tables
	UNION ALL
	SELECT 'firm_a.' || tmp_name || '=' || on_commit FROM firm_a.halvet_tables) s};
is($node->safe_psql('kit_restored', $registries), $node->safe_psql('kit', $registries),
	'the registry rows are restored');
is($node->safe_psql('kit_restored', $registries),
	'firm_a.orders=PRESERVE hvadmin.per_xact=DELETE hvadmin.scratch=PRESERVE',
	'the restored rows are those registered');
my $templates = q{SELECT string_agg(c.oid::regclass::text || ':' || c.relpersistence::text, ' '
	                                   ORDER BY c.oid::regclass::text COLLATE "C")
	FROM pg_class c WHERE c.relnamespace IN ('hvadmin'::regnamespace, 'firm_a'::regnamespace)
	  AND c.relkind = 'r'};
is($node->safe_psql('kit_restored', $templates), $node->safe_psql('kit', $templates),
	'the templates and registries are restored, the templates unlogged');
is($node->safe_psql('kit_restored', q{
	SELECT extconfig IS NULL,
	       EXISTS (SELECT FROM pg_depend d
	                WHERE d.classid = 'pg_class'::regclass AND d.objid = 'hvadmin.halvet_tables'::regclass
	                  AND d.deptype = 'e'),
	       (SELECT count(*) FROM pg_trigger t
	         WHERE t.tgrelid = 'hvadmin.halvet_tables'::regclass
	           AND t.tgname IN ('halvet_registry_changed', 'halvet_registry_truncated'))
	  FROM pg_extension WHERE extname = 'halvet'}),
	't|f|2', 'the restored shared registry is the deployment\'s, not the extension\'s, and watched');
is($node->safe_psql('kit_restored', q{
	SET halvet.schema = 'firm_a';
	INSERT INTO firm_a.orders VALUES (1, 'x');
	SELECT count(*) FROM firm_a.orders;
	SELECT state FROM hvadmin.halvet_session_templates() WHERE template_name = 'orders';
	SET halvet.enabled = off;
	SELECT count(*) FROM firm_a.orders;}),
	"1\nlinked\n0", 'a session of the restored database uses the firm template');

is($node->safe_psql('kit_restored', q{SELECT has_schema_privilege('public', 'hvadmin', 'USAGE')
	AND has_table_privilege('public', 'hvadmin.halvet_tables', 'SELECT')}),
	't', 'the restored deployment is open to every role again');
is($node->psql('kit_restored', q{INSERT INTO hvadmin.scratch VALUES (1, 'app'); SELECT count(*) FROM hvadmin.scratch},
	extra_params => [ '-U', 'app' ], stdout => \my $app_out), 0,
	'an application role uses a restored template');
is($app_out, '1', 'the application role sees its own row in the restored database');

# A database whose deployment was made by hand before CREATE EXTENSION: the
# restore brings back the deployment's own registry, rows and tablespace
# function from the dump, and the extension makes none of them over it.
$node->safe_psql('postgres', 'CREATE DATABASE hand');
$node->safe_psql('hand', q{
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name varchar(63), on_commit text, note text);
CREATE UNLOGGED TABLE hvadmin.hand_t (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('hand_t', 'preserve', 'lower case on purpose');
CREATE FUNCTION public.get_temp_tablespace() RETURNS text
	LANGUAGE sql AS $$ SELECT 'TABLESPACE pg_default'::text $$;
CREATE EXTENSION halvet;
});
my $hand_state = q{SELECT (SELECT string_agg(tmp_name || '/' || on_commit || '/' || note, ' ') FROM hvadmin.halvet_tables)
	|| ' ' || public.get_temp_tablespace()
	|| ' ' || (SELECT count(*) FROM pg_extension WHERE extname = 'halvet')
	|| ' ' || (SELECT coalesce(array_to_string(extconfig, ','), '-') FROM pg_extension WHERE extname = 'halvet')
	|| ' ' || (SELECT format_type(atttypid, atttypmod) FROM pg_attribute
	            WHERE attrelid = 'hvadmin.halvet_tables'::regclass AND attname = 'tmp_name')};
my $hand_before = $node->safe_psql('hand', $hand_state);
is($hand_before, 'hand_t/preserve/lower case on purpose TABLESPACE pg_default 1 - character varying(63)',
	'the hand-made deployment is what it was before CREATE EXTENSION');
my $hand_dump = "$PostgreSQL::Test::Utils::tmp_check/hand.dump";
$node->command_ok([ 'pg_dump', '-Fc', '-f', $hand_dump, '-d', $node->connstr('hand') ], 'pg_dump of the hand-made deployment');
$node->safe_psql('postgres', 'CREATE DATABASE hand_restored');
($stdout, $stderr) = ('', '');
$restored = IPC::Run::run([ 'pg_restore', '-d', $node->connstr('hand_restored'), $hand_dump ],
	'>', \$stdout, '2>', \$stderr);
ok($restored, 'pg_restore of the hand-made deployment succeeds');
is($stderr, '', 'pg_restore of the hand-made deployment reports nothing');
is($node->safe_psql('hand_restored', $hand_state), $hand_before,
	'the restored hand-made deployment is the deployment\'s own, unchanged');

# Loaded only by shared_preload_libraries the module is inert, and the
# monitor says so.
my $inert = PostgreSQL::Test::Cluster->new('inert');
$inert->init;
$inert->append_conf('postgresql.conf', qq{
shared_preload_libraries = 'halvet'
lc_messages = 'C'
});
$inert->start;
$inert->safe_psql('postgres', 'CREATE EXTENSION halvet');
my ($ret, $out, $err) = $inert->psql('postgres', 'SELECT count(*) FROM hvadmin.halvet_session_templates()');
is($out, '0', 'inert module: the monitor lists nothing');
like($err, qr/halvet: the module is not active in this session/, 'inert module: the monitor says why');

$inert->stop;
$node->stop;
done_testing();
