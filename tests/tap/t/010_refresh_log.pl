# A session meets unlogged tables of hvadmin and of its firm that its
# template cache does not know: it looks them up in the registry, so that a
# table listed after the session read the registry (by this session or
# another) is rerouted from the next transaction on, while a table that no
# row lists is read and written directly however often it is used.  The
# read's own messages are checked here once.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('refresh');
$node->init;
$node->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
});
$node->start;

$node->safe_psql('postgres', q{
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hvadmin.known (a int);
CREATE UNLOGGED TABLE hvadmin.plain (a int);
CREATE UNLOGGED TABLE hvadmin.late (a int);
CREATE UNLOGGED TABLE hvadmin.aborted (a int);
CREATE UNLOGGED TABLE hvadmin.committed (a int);
CREATE UNLOGGED TABLE hvadmin.gone1 (a int);
CREATE UNLOGGED TABLE hvadmin.gone2 (a int);
CREATE TABLE hvadmin.permanent (a int);
INSERT INTO hvadmin.halvet_tables VALUES
  ('known', 'PRESERVE'), ('gone1', 'PRESERVE'), ('gone2', 'PRESERVE');
CREATE SCHEMA firm;
CREATE TABLE firm.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm.ftmpl (a int);
CREATE UNLOGGED TABLE firm.fgone (a int);
CREATE UNLOGGED TABLE firm.fplain (a int);
INSERT INTO firm.halvet_tables VALUES ('ftmpl', 'PRESERVE'), ('fgone', 'PRESERVE');
CREATE SCHEMA other;
CREATE TABLE other.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE other.ou (a int);
INSERT INTO other.halvet_tables VALUES ('ou', 'PRESERVE');
CREATE FUNCTION public.get_temp_tablespace() RETURNS text
  LANGUAGE sql AS $$ SELECT NULL::text $$;
DO $$
BEGIN
  FOR i IN 1..33 LOOP
    EXECUTE format('CREATE UNLOGGED TABLE hvadmin.m%s (a int)', i);
  END LOOP;
END $$;
});

# OID of a relation, as text.
sub oid_of
{
	my ($rel) = @_;
	return $node->safe_psql('postgres', "SELECT '$rel'::regclass::oid");
}

# Runs a script in one new session with client_min_messages = debug1 and
# returns the module's messages, each as "LEVEL: text".  The script can
# place markers with "\mark NAME" lines; a marker shows up as "mark: NAME".
sub session_messages
{
	my ($script) = @_;
	$script =~ s/^\\mark (\S+)$/DO \$\$ BEGIN RAISE DEBUG 'mark: $1'; END \$\$;/mg;
	my ($stdout, $stderr);
	$node->psql(
		'postgres', "SET client_min_messages = debug1;\n$script",
		stdout => \$stdout,
		stderr => \$stderr,
		on_error_die => 1);
	my @msgs;
	for my $line (split /\n/, $stderr)
	{
		if ($line =~ /(DEBUG|WARNING|ERROR):  (halvet: .*|mark: .*)$/)
		{
			my ($level, $text) = ($1, $2);
			push @msgs, $text =~ /^mark: / ? $text : "$level: $text";
		}
	}
	return wantarray ? (\@msgs, $stdout) : \@msgs;
}

# The module's messages after the first marker.
sub after_first_mark
{
	my ($msgs) = @_;
	my @m = @$msgs;
	shift @m while @m && $m[0] !~ /^mark: /;
	return \@m;
}


# 1. The read's messages: dropped templates of either schema, one of them
# with its session table, are purged from the cache at the next read of
# hvadmin (here the transaction's read afresh of a registry made by hand,
# for an unlisted table); registry rows naming a dropped table are skipped
# with a WARNING.
my ($msgs, $stdout) = session_messages(q{
SET halvet.schema = 'firm';
SELECT count(*) FROM hvadmin.known;
INSERT INTO hvadmin.gone1 VALUES (1);
DROP TABLE hvadmin.gone1, hvadmin.gone2, firm.fgone;
\mark drop
SELECT count(*) FROM hvadmin.plain;
\mark end
SELECT count(*) FROM pg_temp.gone1;
});
is_deeply(
	after_first_mark($msgs),
	[
		'mark: drop',
		"WARNING: halvet: row 'gone1' of the registry of schema 'hvadmin' skipped: no relation of that name is in the schema",
		"WARNING: halvet: row 'gone2' of the registry of schema 'hvadmin' skipped: no relation of that name is in the schema",
		"DEBUG: halvet: loaded 1 templates from schema 'hvadmin'",
		'mark: end',
	],
	'read afresh of a registry made by hand: its messages, rows of dropped templates skipped');
like($stdout, qr/^1$/m, 'the session table of a dropped template stays with its row');
$node->safe_psql('postgres', q{
DELETE FROM hvadmin.halvet_tables WHERE tmp_name IN ('gone1', 'gone2');
DELETE FROM firm.halvet_tables WHERE tmp_name = 'fgone';
});

# The rest runs in one session, $s, while other sessions change the
# registries and look at the tables themselves.
my $s = $node->background_psql('postgres', on_error_stop => 1);
$s->query_safe('SET client_min_messages = error');
sub temps
{
	return $s->query_safe(
		q{SELECT coalesce(string_agg(relname, ',' ORDER BY relname), '-') FROM pg_class
		   WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r'});
}
# Rows of a table as a session without the module sees them: the table
# itself.
sub own_rows
{
	my ($rel) = @_;
	return $node->safe_psql('postgres',
		"SET halvet.enabled = off; SELECT count(*) FROM $rel");
}

# 2. An unlogged table of hvadmin that no row lists is written directly, in
# a transaction and out of one, and at every reference.
$s->query_safe(q{
SELECT count(*) FROM hvadmin.known;
BEGIN;
INSERT INTO hvadmin.plain VALUES (1);
INSERT INTO hvadmin.plain SELECT a + 1 FROM hvadmin.plain;
SELECT count(*) FROM hvadmin.plain p1, hvadmin.plain p2;
COMMIT;
INSERT INTO hvadmin.plain VALUES (3);
});
is($s->query_safe('SELECT count(*) FROM hvadmin.plain'), '3',
	'non-template of hvadmin: the session reads its own writes');
is(own_rows('hvadmin.plain'), '3', 'non-template of hvadmin: written directly');
is(temps(), 'known', 'non-template of hvadmin: no session table for it');

# 3. A table the session used as a non-template in a committed, and in a
# rolled-back, transaction, then listed by another session: the session's
# next statement reroutes it.
$s->query_safe(q{
BEGIN;
SELECT count(*) FROM hvadmin.committed;
COMMIT;
BEGIN;
SELECT count(*) FROM hvadmin.aborted;
ROLLBACK;
});
$node->safe_psql('postgres', q{
INSERT INTO hvadmin.halvet_tables VALUES ('committed', 'PRESERVE'), ('aborted', 'PRESERVE');
});
$s->query_safe(q{
INSERT INTO hvadmin.committed VALUES (1);
INSERT INTO hvadmin.aborted VALUES (1), (2);
});
is($s->query_safe(
		'SELECT (SELECT count(*) FROM hvadmin.committed) || \',\' || (SELECT count(*) FROM hvadmin.aborted)'),
	'1,2', 'listed by another session: the next statement reads the session tables');
is(temps(), 'aborted,committed,known',
	'listed by another session after a commit and after a rollback: both rerouted');
is(own_rows('hvadmin.committed') . ',' . own_rows('hvadmin.aborted'),
	'0,0', 'listed by another session: the templates themselves stay empty');

# 4. A template listed by the session itself after it read the registry:
# rerouted at its first reference.
$s->query_safe(q{
INSERT INTO hvadmin.halvet_tables VALUES ('late', 'PRESERVE');
INSERT INTO hvadmin.late VALUES (1);
});
is($s->query_safe('SELECT count(*) FROM hvadmin.late'), '1',
	'template listed later by the session: its rows are the session\'s');
is(own_rows('hvadmin.late'), '0', 'template listed later: the template stays empty');
like(temps(), qr/(^|,)late(,|$)/, 'template listed later: a session table is made');

# 5. 33 distinct non-templates in one transaction, each referenced in two
# statements: every one is written directly, and a template used after them
# is still rerouted.
my $refs = join('', map { "INSERT INTO hvadmin.m$_ VALUES ($_);\n" } 1 .. 33);
$s->query_safe("BEGIN;\n$refs$refs\nINSERT INTO hvadmin.known VALUES (1);\nCOMMIT;");
is( $node->safe_psql('postgres',
		join(' + ', map { "(SELECT count(*) FROM hvadmin.m$_)" } 1 .. 33)
		  =~ s/^/SELECT /r),
	'66', '33 non-templates in one transaction: all written directly');
is(own_rows('hvadmin.known'), '0', '33 non-templates: the template used after them is rerouted');
unlike(temps(), qr/(^|,)m\d+(,|$)/, '33 non-templates: no session table for any');

# 6. Unlogged tables of other schemas, also when their own registry lists
# them, tables of the firm schema while no firm is set, permanent tables of
# hvadmin and temporary tables are written directly.  With the firm set, its
# template is rerouted and its unlisted table is not; listed by another
# session, that one is rerouted from the next statement on.
$s->query_safe(q{
INSERT INTO other.ou VALUES (1);
INSERT INTO firm.fplain VALUES (1);
INSERT INTO firm.ftmpl VALUES (1);
INSERT INTO hvadmin.permanent VALUES (1);
CREATE TEMP TABLE scratch (a int);
INSERT INTO pg_temp.scratch VALUES (1);
});
is( join(',', map { own_rows($_) } qw(other.ou firm.fplain firm.ftmpl hvadmin.permanent)),
	'1,1,1,1',
	'other schemas, the firm schema while no firm is set, permanent tables: written directly');
$s->query_safe(q{
SET halvet.schema = 'firm';
INSERT INTO firm.ftmpl VALUES (2);
INSERT INTO firm.fplain VALUES (2);
});
is(own_rows('firm.ftmpl') . ',' . own_rows('firm.fplain'), '1,2',
	'firm set: its template is rerouted, its unlisted table is not');
$node->safe_psql('postgres', q{
SET halvet.enabled = off;
DELETE FROM firm.fplain;
INSERT INTO firm.halvet_tables VALUES ('fplain', 'PRESERVE');
});
$s->query_safe('INSERT INTO firm.fplain VALUES (3)');
is($s->query_safe('SELECT count(*) FROM firm.fplain'), '1',
	'unlisted table of the firm listed by another session: rerouted');
is(own_rows('firm.fplain'), '0', 'unlisted table of the firm listed later: the template stays empty');

$s->quit;
$node->stop;
done_testing();
