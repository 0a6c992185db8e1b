# A long-lived session's tables do not hold back the freeze horizon: while
# transaction IDs pass, the module advances the relfrozenxid of a pooled
# session's tables (an ON COMMIT DELETE ROWS one, empty between its
# transactions, and a PRESERVE ROWS one that keeps its rows, frozen), so
# that a database-wide VACUUM FREEZE moves datfrozenxid on.  A session
# whose open transaction has written cannot freeze: it is warned once, the
# monitoring view shows the table's age, and its next transaction catches
# up.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $table_age = 20000;
my $max_age = 100000;

my $node = PostgreSQL::Test::Cluster->new('horizon');
$node->init;
$node->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
autovacuum = off
vacuum_freeze_min_age = 1000
vacuum_freeze_table_age = $table_age
autovacuum_freeze_max_age = $max_age
});
$node->start;

$node->safe_psql('postgres', 'CREATE DATABASE hz');
$node->safe_psql('hz', q{
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'kept', 'id int PRIMARY KEY, note text');
SELECT hvadmin.halvet_create_template('hvadmin', 'per_xact', 'id int PRIMARY KEY, note text', 'DELETE');
CREATE ROLE app LOGIN;
GRANT SELECT, INSERT, UPDATE, DELETE ON hvadmin.kept, hvadmin.per_xact TO app;
CREATE PROCEDURE burn(n int) LANGUAGE plpgsql AS $$
BEGIN
	FOR i IN 1 .. n LOOP
		PERFORM pg_current_xact_id();
		COMMIT;
	END LOOP;
END $$;
});

sub session
{
	my ($role) = @_;
	return $node->background_psql('hz',
		connstr => $node->connstr('hz') . " user=$role",
		on_error_stop => 0);
}

my $burner = session($node->safe_psql('hz', 'SELECT current_user'));
my $pooled = session('app');
my $pid = $pooled->query_safe('SELECT pg_backend_pid()');

sub ages
{
	return $node->safe_psql('hz', qq{
SELECT string_agg(template_name || ' ' || frozenxid_age, ', ' ORDER BY template_name)
  FROM hvadmin.halvet_session_tables WHERE pid = $pid});
}

sub max_age_of
{
	return $node->safe_psql('hz', qq{
SELECT max(frozenxid_age) FROM hvadmin.halvet_session_tables WHERE pid = $pid});
}

# The pooled session's loop: each round fills the DELETE ROWS table and
# adds rows to the PRESERVE one, 12,000 transaction IDs apart.
my $rounds = 12;
my $step = 12000;
my $start_xid = $node->safe_psql('hz', 'SELECT pg_current_xact_id()');
for my $round (1 .. $rounds)
{
	$pooled->query_safe(qq{
BEGIN;
INSERT INTO hvadmin.per_xact SELECT g, 'r$round' FROM generate_series(1, 50) g;
INSERT INTO hvadmin.kept SELECT g, repeat('k', 200) FROM generate_series(($round - 1) * 100 + 1, $round * 100) g;
SELECT count(*) FROM hvadmin.per_xact JOIN hvadmin.kept USING (id);
COMMIT;
});
	$burner->query_safe("CALL burn($step)");
}
# One more statement of the session, after the last transaction IDs passed.
$pooled->query_safe('SELECT count(*) FROM hvadmin.kept');
my $passed = $node->safe_psql('hz', "SELECT pg_current_xact_id()::text::bigint - ${start_xid}::text::bigint");
cmp_ok($passed, '>', $max_age, "more than autovacuum_freeze_max_age transaction IDs passed ($passed)");
note('session tables: ' . ages());
cmp_ok(max_age_of(), '<', $table_age,
	'after a statement of the session, neither table is as old as vacuum_freeze_table_age');

$node->safe_psql('hz', 'VACUUM FREEZE');
my $datage = $node->safe_psql('postgres', q{SELECT age(datfrozenxid) FROM pg_database WHERE datname = 'hz'});
note("age(datfrozenxid) after VACUUM FREEZE: $datage");
cmp_ok($datage, '<', $max_age, 'VACUUM FREEZE of the database moves datfrozenxid on past the session tables');
cmp_ok($datage, '<', 2 * $table_age, 'datfrozenxid is held back by no session table more than the due age');

is($pooled->query_safe(q{SELECT count(*) || ' ' || count(DISTINCT id) || ' ' || sum(length(note)) FROM hvadmin.kept}),
	$rounds * 100 . ' ' . $rounds * 100 . ' ' . $rounds * 100 * 200,
	'every row of the PRESERVE table is there, whole, after its freezes');
$pooled->query_safe('SET enable_seqscan = off');
is($pooled->query_safe(q{SELECT note FROM hvadmin.kept WHERE id = 7}), 'k' x 200,
	'its index finds a frozen row');
$pooled->query_safe('RESET enable_seqscan');
is($pooled->query_safe(q{SELECT count(*) FROM hvadmin.per_xact}), '0',
	'the DELETE ROWS table is empty between transactions');
is($pooled->query_safe(q{INSERT INTO hvadmin.per_xact VALUES (1, 'again') RETURNING note}), 'again',
	'and takes rows again');

# A transaction that has written cannot freeze: the session is warned once
# the table is as old as the limit, and once only.
$pooled->query_safe(q{BEGIN; UPDATE hvadmin.kept SET note = 'changed' WHERE id = 1});
$burner->query_safe('CALL burn(' . ($table_age + 2000) . ')');
$pooled->{stderr} = '';
$pooled->query('SELECT 1');
like($pooled->{stderr}, qr/WARNING:  halvet: session table "kept" holds back the freeze horizon/,
	'a session whose transaction has written is warned of its table\'s age');
$pooled->{stderr} = '';
$pooled->query('SELECT 2');
$pooled->query('SELECT 3');
is($pooled->{stderr}, '', 'once');
cmp_ok(max_age_of(), '>=', $table_age, 'the monitoring view shows the table\'s age meanwhile');
$pooled->query_safe('COMMIT');
$pooled->query_safe('SELECT count(*) FROM hvadmin.kept');
cmp_ok(max_age_of(), '<', 1000, 'the next transaction\'s first statement freezes it');
is($pooled->query_safe(q{SELECT note FROM hvadmin.kept WHERE id = 1}), 'changed',
	'with the committed change');

# A session idle in a transaction does nothing: the view shows the age.
$pooled->query_safe(q{BEGIN; SELECT count(*) FROM hvadmin.kept});
$burner->query_safe("CALL burn($table_age)");
cmp_ok(max_age_of(), '>=', $table_age, 'an idle transaction\'s tables show their age in the view');
$pooled->query_safe('COMMIT');
$pooled->query_safe('SELECT 1');
cmp_ok(max_age_of(), '<', 1000, 'and are advanced once the session runs a statement again');

$pooled->quit;
$burner->quit;
$node->stop;
done_testing();
