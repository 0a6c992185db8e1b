# The operators' views across sessions: halvet_session_tables lists every
# session's tables with who holds them, in which firm, for which template,
# their size and since when; halvet_counters counts what the module did in
# the database; only pg_monitor may read them; a session's rows go when it
# ends.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('monitor');
$node->init;
$node->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
});
$node->start;

$node->safe_psql('postgres', 'CREATE DATABASE mon');
$node->safe_psql('mon', q{
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'scratch', 'id int PRIMARY KEY, note text');
SELECT hvadmin.halvet_create_template('hvadmin', 'per_xact', 'id int', 'DELETE');
SELECT hvadmin.halvet_setup_firm('firm_a');
SELECT hvadmin.halvet_create_template('firm_a', 'orders', 'id int, amount numeric');
SELECT hvadmin.halvet_setup_firm('firm_b');
SELECT hvadmin.halvet_create_template('firm_b', 'orders', 'id int, amount numeric');
SELECT hvadmin.halvet_setup_firm('firm_c');
CREATE ROLE app LOGIN;
CREATE ROLE watcher LOGIN IN ROLE pg_monitor;
CREATE ROLE nosy LOGIN;
GRANT SELECT, INSERT, UPDATE, DELETE
   ON hvadmin.scratch, hvadmin.per_xact, firm_a.orders, firm_b.orders TO app;
});

sub session
{
	my ($role, $application) = @_;
	return $node->background_psql('mon',
		connstr => $node->connstr('mon') . " user=$role application_name=$application",
		on_error_stop => 0);
}

my @events = qw(creations adoptions switch_drops conflicts refusals registry_reads);
my $counters_query = 'SELECT ' . join(" || ' ' || ", @events)
  . q{ FROM hvadmin.halvet_counters WHERE datname = current_database()};

sub counters
{
	my ($session) = @_;
	my $line = $session->query_safe($counters_query);
	my %c;
	@c{@events} = $line eq '' ? (0) x @events : split / /, $line;
	return \%c;
}

my $watch = session('watcher', 'watch');
my $before = counters($watch);

# Two application sessions, one with a firm loaded.
my $a = session('app', 'batch_a');
my $b = session('app', 'batch_b');
$a->query_safe(q{SET halvet.schema = 'firm_a'});
$a->query_safe(q{INSERT INTO hvadmin.scratch SELECT g, repeat('x', 100) FROM generate_series(1, 2000) g});
$a->query_safe(q{INSERT INTO firm_a.orders VALUES (1, 10)});
$b->query_safe(q{INSERT INTO hvadmin.scratch VALUES (1, 'b')});
$b->query_safe(q{INSERT INTO hvadmin.per_xact VALUES (1)});
my $pid_a = $a->query_safe('SELECT pg_backend_pid()');
my $pid_b = $b->query_safe('SELECT pg_backend_pid()');

my $listing = q{SELECT pid, role, application_name, coalesce(firm, '-'),
       template_schema || '.' || template_name, on_commit,
       temp_table::regclass::text LIKE 'pg_temp_%' AS in_temp_schema,
       pg_size_pretty(table_size), made_at <= now()
  FROM hvadmin.halvet_session_tables
 ORDER BY application_name, template_schema, template_name};
my $shown = $watch->query_safe($listing);
note("halvet_session_tables seen by a pg_monitor session:\n$shown");
my $rows = $watch->query_safe(q{
SELECT string_agg(format('%s/%s/%s/%s.%s/%s', role, application_name,
                         coalesce(firm, '-'), template_schema, template_name, on_commit),
                  ' ' ORDER BY application_name, template_schema, template_name)
  FROM hvadmin.halvet_session_tables});
is($rows,
	'app/batch_a/firm_a/firm_a.orders/PRESERVE app/batch_a/firm_a/hvadmin.scratch/PRESERVE '
	  . 'app/batch_b/-/hvadmin.per_xact/DELETE app/batch_b/-/hvadmin.scratch/PRESERVE',
	'every session table of both sessions, with its role, application, firm and ON COMMIT');
is($watch->query_safe(qq{
SELECT count(*) FROM hvadmin.halvet_session_tables
 WHERE pid = $pid_a AND template_name = 'scratch' AND table_size > 200000}),
	'1', 'the size is that of the session\'s own table, 2000 rows');
is($watch->query_safe(qq{
SELECT count(DISTINCT temp_table) FROM hvadmin.halvet_session_tables
 WHERE template_name = 'scratch'}),
	'2', 'each session has a table of its own for the same template');
my $own = $a->query_safe(q{
SELECT temp_table FROM hvadmin.halvet_session_templates() WHERE template_name = 'scratch'});
is($watch->query_safe(qq{
SELECT temp_table FROM hvadmin.halvet_session_tables
 WHERE pid = $pid_a AND template_name = 'scratch'}),
	$own, 'the table listed is the one the session\'s own monitor names');

my $after = counters($watch);
is($after->{creations} - $before->{creations}, 4, 'four session tables made');

# A switch adopts the firm's table of the same columns, and drops it when
# the next firm has no such template.
$a->query_safe(q{SET halvet.schema = 'firm_b'; SELECT count(*) FROM firm_b.orders});
is($watch->query_safe(qq{
SELECT firm || ' ' || template_schema FROM hvadmin.halvet_session_tables
 WHERE pid = $pid_a AND template_name = 'orders'}),
	'firm_b firm_b', 'after the switch the adopted table is the new firm\'s');
$a->query_safe(q{SET halvet.schema = 'firm_c'; SELECT 1 FROM hvadmin.scratch LIMIT 0});
is($watch->query_safe(qq{
SELECT string_agg(firm || ' ' || template_name, ',') FROM hvadmin.halvet_session_tables
 WHERE pid = $pid_a}),
	'firm_c scratch', 'the firm without the template leaves only the shared table');

# A conflict and a refusal are counted, though their statements fail.
$b->query_safe(q{SET halvet.schema = 'firm_a'; SELECT 1 FROM hvadmin.scratch LIMIT 0});
$b->query_safe(q{SET halvet.enabled = off; CREATE TEMP TABLE orders (other text); RESET halvet.enabled});
$b->query(q{SELECT * FROM firm_a.orders});
like($b->{stderr}, qr/already exists with a structure different from its template/,
	'the table of other columns is refused');
$b->{stderr} = '';
$b->query(q{CREATE MATERIALIZED VIEW mv AS SELECT * FROM hvadmin.scratch});
like($b->{stderr}, qr/materialized views must not use template/, 'the materialized view is refused');
$b->{stderr} = '';

my $last = counters($watch);
my %delta = map { $_ => $last->{$_} - $after->{$_} } @events;
is("$delta{adoptions} $delta{switch_drops} $delta{conflicts} $delta{refusals}", '1 1 1 1',
	'one adoption, one drop at a switch, one conflict, one refusal');
cmp_ok($last->{registry_reads}, '>', $before->{registry_reads}, 'registry reads counted');

# Only pg_monitor reads other sessions' tables.
my $nosy = session('nosy', 'nosy');
$nosy->query('SELECT count(*) FROM hvadmin.halvet_session_tables');
like($nosy->{stderr}, qr/permission denied for view halvet_session_tables/,
	'a role without pg_monitor is refused');
$nosy->{stderr} = '';
$nosy->quit;

# A session that ends takes its rows with it.
$b->quit;
$node->poll_query_until('mon', qq{
SELECT count(*) = 0 FROM hvadmin.halvet_session_tables WHERE pid = $pid_b}, 't')
  or die 'session B\'s rows stayed';
is($watch->query_safe('SELECT count(DISTINCT pid) FROM hvadmin.halvet_session_tables'),
	'1', 'only the live session is listed');

$a->quit;
$watch->quit;
done_testing();
