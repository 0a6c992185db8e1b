# The DEBUG1 messages of the reload on a cache miss: they carry relation OIDs,
# so they are checked here against the OIDs the catalogue gives.
#
# A reload happens at the first reference in a transaction to an unlogged
# table of hvadmin or of the loaded firm schema that the template cache does
# not know; a table found not to be a template is remembered until the
# transaction ends (at most 32 of them); templates that no longer exist are
# purged from the cache and counted; tables of other schemas, permanent and
# temporary tables never cause a reload.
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
	return \@msgs;
}

# The module's messages after the first marker.
sub after_first_mark
{
	my ($msgs) = @_;
	my @m = @$msgs;
	shift @m while @m && $m[0] !~ /^mark: /;
	return \@m;
}

sub reload_lines
{
	my ($oid, $schema, $registry_rows, $stale, $found) = @_;
	return (
		"DEBUG: halvet: unknown unlogged table $oid in '$schema', reloading templates",
		"DEBUG: halvet: loaded $registry_rows templates from schema '$schema'",
		"DEBUG: halvet: templates of '$schema' reloaded ($stale stale entries removed), table $oid "
		  . ($found ? 'is a template' : 'is not registered'));
}

my $plain = oid_of('hvadmin.plain');
my $late = oid_of('hvadmin.late');

# 1. An unlogged table of hvadmin that no registry row lists: one reload per
# transaction, however often it is referenced; again after the commit.
my $msgs = session_messages(q{
SELECT count(*) FROM hvadmin.known;
\mark one
BEGIN;
SELECT count(*) FROM hvadmin.plain;
INSERT INTO hvadmin.plain VALUES (1);
SELECT count(*) FROM hvadmin.plain p1, hvadmin.plain p2;
\mark commit
COMMIT;
SELECT count(*) FROM hvadmin.plain;
SELECT count(*) FROM hvadmin.plain;
\mark end
});
is_deeply(
	after_first_mark($msgs),
	[
		'mark: one',
		reload_lines($plain, 'hvadmin', 3, 0, 0),
		'mark: commit',
		reload_lines($plain, 'hvadmin', 3, 0, 0),
		reload_lines($plain, 'hvadmin', 3, 0, 0),
		'mark: end',
	],
	'non-template of hvadmin: one reload per transaction (autocommit statements reload each)');

# 2. A template listed after the session loaded the registry: the first
# reference reloads, finds it and creates its table; later references are
# plain cache hits.
$msgs = session_messages(q{
SELECT count(*) FROM hvadmin.known;
\mark listed
INSERT INTO hvadmin.halvet_tables VALUES ('late', 'PRESERVE');
\mark use
INSERT INTO hvadmin.late VALUES (1);
SELECT count(*) FROM hvadmin.late;
DELETE FROM hvadmin.halvet_tables WHERE tmp_name = 'late';
\mark end
});
is_deeply(
	after_first_mark($msgs),
	[
		'mark: listed',
		'mark: use',
		reload_lines($late, 'hvadmin', 4, 0, 1),
		"DEBUG: halvet: created temp table 'late' from hvadmin.late",
		'mark: end',
	],
	'template listed later: reload, "is a template", table created');

# 3. 33 distinct non-templates in one transaction: the first 32 are
# remembered, the 33rd is reloaded at every reference, that is in both
# passes of each statement (after parse analysis and at planning).
my @m = map { oid_of("hvadmin.m$_") } 1 .. 33;
my $refs = join('', map { "SELECT count(*) FROM hvadmin.m$_;\n" } 1 .. 33);
$msgs = session_messages(qq{
SELECT count(*) FROM hvadmin.known;
\\mark first
BEGIN;
$refs\\mark second
$refs\\mark third
SELECT count(*) FROM hvadmin.m33;
COMMIT;
\\mark end
});
is_deeply(
	after_first_mark($msgs),
	[
		'mark: first',
		(map { reload_lines($m[$_], 'hvadmin', 3, 0, 0) } 0 .. 32),
		reload_lines($m[32], 'hvadmin', 3, 0, 0),
		'mark: second',
		reload_lines($m[32], 'hvadmin', 3, 0, 0),
		reload_lines($m[32], 'hvadmin', 3, 0, 0),
		'mark: third',
		reload_lines($m[32], 'hvadmin', 3, 0, 0),
		reload_lines($m[32], 'hvadmin', 3, 0, 0),
		'mark: end',
	],
	'33 non-templates in one transaction: the 33rd is not remembered');

# 4. Templates dropped after they were loaded, from both schemas, one of
# them with its session table: the next reload of hvadmin removes all three
# entries and counts them; the session table stays; the next reload counts
# nothing.  Registry rows naming a dropped table are not counted as loaded:
# the first read after the drop skips each with a WARNING, the next silently.
$msgs = session_messages(q{
SET halvet.schema = 'firm';
SELECT count(*) FROM hvadmin.known;
INSERT INTO hvadmin.gone1 VALUES (1);
\mark drop
DROP TABLE hvadmin.gone1, hvadmin.gone2, firm.fgone;
SELECT count(*) FROM hvadmin.plain;
SELECT count(*) FROM pg_temp.gone1;
SELECT count(*) FROM hvadmin.plain;
\mark end
});
is_deeply(
	after_first_mark($msgs),
	[
		'mark: drop',
		(reload_lines($plain, 'hvadmin', 1, 3, 0))[0],
		"WARNING: halvet: row 'gone1' of the registry of schema 'hvadmin' skipped: no relation of that name is in the schema",
		"WARNING: halvet: row 'gone2' of the registry of schema 'hvadmin' skipped: no relation of that name is in the schema",
		(reload_lines($plain, 'hvadmin', 1, 3, 0))[1, 2],
		reload_lines($plain, 'hvadmin', 1, 0, 0),
		'mark: end',
	],
	'dropped templates of either schema purged and counted once');

# 5. No reload for unlogged tables of other schemas (also when their own
# registry lists them), for the firm schema while no firm is loaded, for
# permanent tables of hvadmin, and for temporary tables; then, with a firm
# loaded, its unlogged non-template reloads the firm's registry.
my $fplain = oid_of('firm.fplain');
my $ftmpl = oid_of('firm.ftmpl');
$msgs = session_messages(q{
SELECT count(*) FROM hvadmin.known;
\mark quiet
SELECT count(*) FROM other.ou;
SELECT count(*) FROM other.ou;
SELECT count(*) FROM firm.fplain;
SELECT count(*) FROM firm.ftmpl;
SELECT count(*) FROM hvadmin.permanent;
CREATE TEMP TABLE scratch (a int);
SELECT count(*) FROM pg_temp.scratch;
SELECT count(*) FROM pg_temp.known;
\mark firm
SET halvet.schema = 'firm';
SELECT 1;
\mark firm_plain
SELECT count(*) FROM firm.fplain;
BEGIN;
SELECT count(*) FROM firm.fplain;
SELECT count(*) FROM firm.fplain;
COMMIT;
\mark end
});
my @after = @{ after_first_mark($msgs) };
# The firm switch has messages of its own; keep only what follows the
# "firm_plain" marker, and check that nothing came before "firm".
my ($i_firm) = grep { $after[$_] eq 'mark: firm' } 0 .. $#after;
my ($i_fp) = grep { $after[$_] eq 'mark: firm_plain' } 0 .. $#after;
is_deeply([ @after[ 0 .. $i_firm ] ], [ 'mark: quiet', 'mark: firm' ],
	'other schemas, firm schema while no firm loaded, permanent and temporary tables: no reload');
is_deeply(
	[ @after[ $i_fp .. $#after ] ],
	[
		'mark: firm_plain',
		reload_lines($fplain, 'firm', 1, 0, 0),
		reload_lines($fplain, 'firm', 1, 0, 0),
		'mark: end',
	],
	'unlogged non-template of the loaded firm schema: reload of the firm registry');

# 6. The non-template list is emptied at an abort as well.
$msgs = session_messages(q{
SELECT count(*) FROM hvadmin.known;
\mark begin
BEGIN;
SELECT count(*) FROM hvadmin.plain;
SELECT count(*) FROM hvadmin.plain;
ROLLBACK;
\mark rolled_back
SELECT count(*) FROM hvadmin.plain;
\mark end
});
is_deeply(
	after_first_mark($msgs),
	[
		'mark: begin',
		reload_lines($plain, 'hvadmin', 1, 0, 0),
		'mark: rolled_back',
		reload_lines($plain, 'hvadmin', 1, 0, 0),
		'mark: end',
	],
	'non-template list emptied at abort');

$node->stop;
done_testing();
