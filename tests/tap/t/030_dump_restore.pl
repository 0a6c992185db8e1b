# pg_dump and restore of databases whose DBA replaced the tablespace
# function: the replacement comes back, and so do the registries' rows and a
# working deployment, whatever made the schema hvadmin (CREATE EXTENSION, or
# the DBA before it) and whatever the version the dump was taken at.  Each
# dump is restored twice, from the custom format by pg_restore and from the
# plain format by psql, both stopping at the first error, and where the
# extension made hvadmin also by pg_restore --single-transaction.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('dump');
$node->init;
$node->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
});
$node->start;

my $dba_function = q{
CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
	LANGUAGE sql STABLE AS $$ SELECT 'TABLESPACE pg_default'::text $$;
};

# name, what makes the source database, the clause the restored
# get_temp_tablespace() must give, and whether the source's function is the
# extension's (as version 1.0 made it), and whether a restore in one
# transaction can tell the schema is the extension's; then the templates
# that carry the write guard (version 1.0 had none; the update to 1.1
# guarded those of the shared registry only, and the update to 1.2 adopts
# every registry, which guards the firm's too), or the guards' triggers as
# the state below lists them; and what the restored registries must be
# ($registries below).
my @cases = (
	[ 'made by CREATE EXTENSION, function replaced', q{
		CREATE EXTENSION halvet;
		SELECT hvadmin.halvet_create_template('hvadmin', 'dr_t', 'id int');
		SELECT hvadmin.halvet_setup_firm('firm_dr');
		SELECT hvadmin.halvet_create_template('firm_dr', 'dr_f', 'id int', 'DELETE');
	} . $dba_function, 'TABLESPACE pg_default', 'f', 1, 'dr_f dr_t', '0 4 2' ],
	# A schema of the DBA's without a comment, made in the same transaction
	# as CREATE EXTENSION, looks like one CREATE EXTENSION made: restore it
	# in more than one transaction.
	[ 'schema made before CREATE EXTENSION, function replaced', q{
		CREATE SCHEMA hvadmin;
		CREATE EXTENSION halvet;
		SELECT hvadmin.halvet_create_template('hvadmin', 'dr_t', 'id int');
		SELECT hvadmin.halvet_setup_firm('firm_dr');
		SELECT hvadmin.halvet_create_template('firm_dr', 'dr_f', 'id int', 'DELETE');
	} . $dba_function, 'TABLESPACE pg_default', 'f', 0, 'dr_f dr_t', '0 4 2' ],
	[ 'version 1.0, function replaced after the update to 1.1', q{
		CREATE EXTENSION halvet VERSION '1.0';
		SELECT hvadmin.halvet_create_template('hvadmin', 'dr_t', 'id int');
		SELECT hvadmin.halvet_setup_firm('firm_dr');
		SELECT hvadmin.halvet_create_template('firm_dr', 'dr_f', 'id int', 'DELETE');
		ALTER EXTENSION halvet UPDATE;
	} . $dba_function, 'TABLESPACE pg_default', 'f', 1, 'dr_f dr_t', '0 4 2' ],
	# A dump taken at 1.1 holds the shared registry's rows as the
	# extension's data; the restore makes the registry at the current
	# version, where it is the deployment's.  The guards are 1.1's.
	[ 'version 1.1, dumped before the update', q{
		CREATE EXTENSION halvet VERSION '1.1';
		SELECT hvadmin.halvet_create_template('hvadmin', 'dr_t', 'id int');
		SELECT hvadmin.halvet_setup_firm('firm_dr');
		SELECT hvadmin.halvet_create_template('firm_dr', 'dr_f', 'id int', 'DELETE');
	} . $dba_function, 'TABLESPACE pg_default', 'f', 1, '=dr_f.halvet_guard=O dr_t.halvet_guard=O', '0 4 2' ],
	# A dump taken at 1.0 lacks the function, which the extension owned
	# then: the restore makes the default one.
	[ 'version 1.0, dumped before the update', q{
		CREATE EXTENSION halvet VERSION '1.0';
		SELECT hvadmin.halvet_create_template('hvadmin', 'dr_t', 'id int');
		SELECT hvadmin.halvet_setup_firm('firm_dr');
		SELECT hvadmin.halvet_create_template('firm_dr', 'dr_f', 'id int', 'DELETE');
	}, '', 't', 1, '', '0 2 0' ],
);

# What a restored database must show: the clause, the registries' rows, the
# tablespace function not the extension's, the guards' triggers firing
# always (so in a restore's replica mode too), and a session that reroutes.
my $state = q{
SELECT public.get_temp_tablespace();
SELECT coalesce(string_agg(c.relname || '.' || t.tgname || '=' || t.tgenabled::text, ' '
                           ORDER BY c.relname, t.tgname), 'none')
  FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid
 WHERE t.tgfoid = to_regprocedure('hvadmin.halvet_internal_guard_template()');
SELECT string_agg(r, ' ' ORDER BY r) FROM (
	SELECT 'hvadmin.' || tmp_name || '=' || on_commit AS r FROM hvadmin.halvet_tables
	UNION ALL
	SELECT 'firm_dr.' || tmp_name || '=' || on_commit FROM firm_dr.halvet_tables) s;
SELECT EXISTS (SELECT FROM pg_depend d
                WHERE d.classid = 'pg_proc'::regclass
                  AND d.objid = 'public.get_temp_tablespace()'::regprocedure
                  AND d.deptype = 'e');
SELECT to_regprocedure('public.drop_tmp_if_exists(name)') IS NOT NULL;
SET halvet.schema = 'firm_dr';
INSERT INTO hvadmin.dr_t VALUES (1);
INSERT INTO firm_dr.dr_f VALUES (2);
SELECT string_agg(template_name || ':' || state, ' ' ORDER BY template_name)
  FROM hvadmin.halvet_session_templates();
};

# What a restored database's registries are: the count of those that are
# members of the extension (none: they are the deployment's), of the kit's
# change triggers on them, and of the guarded templates.
my $registries = q{
SELECT (SELECT count(*) FROM pg_depend d
         WHERE d.classid = 'pg_class'::regclass AND d.deptype = 'e'
           AND d.objid IN ('hvadmin.halvet_tables'::regclass, 'firm_dr.halvet_tables'::regclass))
    || ' ' || (SELECT count(*) FROM pg_trigger t
                WHERE t.tgrelid IN ('hvadmin.halvet_tables'::regclass, 'firm_dr.halvet_tables'::regclass)
                  AND t.tgname IN ('halvet_registry_changed', 'halvet_registry_truncated'))
    || ' ' || (SELECT count(*) FROM pg_trigger t WHERE t.tgname = 'halvet_guard');
};

my $tmp = $PostgreSQL::Test::Utils::tmp_check;
my $n = 0;
foreach my $case (@cases)
{
	my ($name, $setup, $clause, $src_member, $single, $guarded, $kept) = @$case;
	$n++;
	my $src = "src$n";
	$node->safe_psql('postgres', "CREATE DATABASE $src");
	$node->safe_psql($src, $setup);

	my $guards = $guarded =~ /^=/ ? substr($guarded, 1)
	  : join(' ', map { "$_.halvet_guard=A $_.halvet_guard_rows=A" } split(' ', $guarded))
	  || 'none';
	my $rows = 'firm_dr.dr_f=DELETE hvadmin.dr_t=PRESERVE';
	my $sessions = 'dr_f:linked dr_t:linked';
	is($node->safe_psql($src, $state), join("\n", $clause, $guards, $rows, $src_member, 't', $sessions),
		"$name: the source database");
	my $want = join("\n", $clause, $guards, $rows, 'f', 't', $sessions);

	# Twice over: the restored database dumped and restored again must come
	# back the same, now as a dump of the current version.
	my $from = $src;
	foreach my $round (1, 2)
	{
		my $custom = "$tmp/$from.dump";
		my $plain = "$tmp/$from.sql";
		$node->command_ok([ 'pg_dump', '-Fc', '-f', $custom, '-d', $node->connstr($from) ],
			"$name: pg_dump -Fc of $from");
		$node->command_ok([ 'pg_dump', '-f', $plain, '-d', $node->connstr($from) ],
			"$name: pg_dump of $from");

		my $by_restore = "r${n}c$round";
		$node->safe_psql('postgres', "CREATE DATABASE $by_restore");
		my ($out, $err) = ('', '');
		my $ok = IPC::Run::run([ 'pg_restore', '--exit-on-error', '-d', $node->connstr($by_restore), $custom ],
			'>', \$out, '2>', \$err);
		ok($ok, "$name: pg_restore of $from succeeds") or diag($err);
		is($node->safe_psql($by_restore, $state), $want, "$name: restored by pg_restore from $from");
		is($node->safe_psql($by_restore, $registries), $kept,
			"$name: the registries restored by pg_restore from $from are the deployment's, watched");

		my $by_psql = "r${n}p$round";
		$node->safe_psql('postgres', "CREATE DATABASE $by_psql");
		($out, $err) = ('', '');
		$ok = IPC::Run::run([ 'psql', '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-f', $plain,
				'-d', $node->connstr($by_psql) ], '>', \$out, '2>', \$err);
		ok($ok, "$name: psql restore of $from succeeds") or diag($err);
		is($node->safe_psql($by_psql, $state), $want, "$name: restored by psql from $from");
		is($node->safe_psql($by_psql, $registries), $kept,
			"$name: the registries restored by psql from $from are the deployment's, watched");

		if ($single)
		{
			my $by_single = "r${n}s$round";
			$node->safe_psql('postgres', "CREATE DATABASE $by_single");
			($out, $err) = ('', '');
			$ok = IPC::Run::run([ 'pg_restore', '--single-transaction', '--exit-on-error',
					'-d', $node->connstr($by_single), $custom ], '>', \$out, '2>', \$err);
			ok($ok, "$name: pg_restore --single-transaction of $from succeeds") or diag($err);
			is($node->safe_psql($by_single, $state), $want,
				"$name: restored by pg_restore --single-transaction from $from");
		}

		$from = $by_restore;
	}
}

$node->stop;
done_testing();
