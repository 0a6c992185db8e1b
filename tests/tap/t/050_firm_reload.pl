# A change of halvet.schema that no statement boundary sees: the
# configuration file names another firm, and the server applies the reload
# just before it runs the session's next command.  That statement was
# parsed against the old firm's session table: the module refuses it with
# its own error, naming both firms, rather than let it run on a table the
# switch drops; the refusal undoes the switch with the statement.  A
# statement that names no old firm table makes the switch, and unqualified
# names then find the new firm's tables.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);

my $node = PostgreSQL::Test::Cluster->new('reload');
$node->init;
$node->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
halvet.schema = 'rl_a'
});
$node->start;

$node->safe_psql('postgres', q{
CREATE FUNCTION public.get_temp_tablespace() RETURNS text
  LANGUAGE sql AS $$ SELECT NULL::text $$;
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
CREATE SCHEMA rl_a;
CREATE TABLE rl_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE rl_a.cart (id int, item text);
INSERT INTO rl_a.halvet_tables VALUES ('cart', 'PRESERVE');
CREATE SCHEMA rl_b;
CREATE TABLE rl_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE rl_b.cart (id int, item text, qty int);
INSERT INTO rl_b.halvet_tables VALUES ('cart', 'PRESERVE');
});

my $session = $node->background_psql('postgres', on_error_stop => 0);
$session->query_safe('SET search_path = rl_a, public');
$session->query_safe(q{INSERT INTO cart VALUES (1, 'a1')});
is($session->query_safe(q{SELECT current_setting('halvet.schema') || ':' || count(*) FROM cart}),
	'rl_a:1', 'the session works on firm A, which the configuration file names');

# The file names firm B now.  Until the session has taken the reload in,
# the statement still reads firm A's table; once it has, it is refused.
$node->append_conf('postgresql.conf', "halvet.schema = 'rl_b'\n");
$node->reload;
my $refused = '';
for (1 .. 100)
{
	$session->{stderr} = '';
	my $out = $session->query('SELECT count(*) FROM cart');
	if ($session->{stderr} =~ /(halvet: cannot switch[^\n]*)/)
	{
		$refused = $1;
		last;
	}
	is($out, '1', 'before the reload is taken in, firm A\'s row') if $out ne '1';
	usleep(100_000);
}
is($refused,
	q{halvet: cannot switch to schema 'rl_b' while this statement uses temporary table "cart" of schema 'rl_a'},
	'the statement parsed against firm A\'s table is refused, naming both firms');

# The refusal undid the switch: the same statement is refused again.
$session->{stderr} = '';
$session->query('SELECT count(*) FROM cart');
like($session->{stderr}, qr/halvet: cannot switch to schema 'rl_b'/,
	'the next statement naming the old table is refused again');

# A statement naming no table of the old firm makes the switch; firm A's
# table is gone and firm B's template gets a table of its own.
$session->{stderr} = '';
$session->query_safe('SELECT 1');
is($session->query_safe(q{SELECT count(*) FROM pg_class WHERE relnamespace = pg_my_temp_schema() AND relname = 'cart'}),
	'0', 'the switch dropped firm A\'s table');
$session->query_safe('SET search_path = rl_b, public');
$session->query_safe(q{INSERT INTO cart VALUES (7, 'b7', 3)});
is($session->query_safe(q{SELECT current_setting('halvet.schema') || ':' || id || item || qty FROM cart}),
	'rl_b:7b73', 'firm B\'s table, with its three columns');

$session->quit;
$node->stop;
done_testing();
