# A logical replication subscription whose target is a template: the apply
# worker runs in replica mode and fires row triggers only, so only the
# guard's row trigger, firing always, stands between the published rows and
# the template's own table.  The change is refused (the worker retries it,
# logging the refusal each time) with the rest of its transaction, and the
# table stays empty, while an ordinary table of the same subscription gets
# the rows of the transactions before.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $pub = PostgreSQL::Test::Cluster->new('publisher');
$pub->init(allows_streaming => 'logical');
$pub->start;

my $sub = PostgreSQL::Test::Cluster->new('subscriber');
$sub->init;
$sub->append_conf('postgresql.conf', qq{
session_preload_libraries = 'halvet'
lc_messages = 'C'
wal_retrieve_retry_interval = '100ms'
});
$sub->start;

# On the publisher an ordinary (logged) table of the template's name, and
# one more; on the subscriber the template and the other table.
$pub->safe_psql('postgres', q{
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.lr_t (id int PRIMARY KEY);
CREATE TABLE public.lr_plain (id int PRIMARY KEY);
CREATE PUBLICATION lr_pub FOR TABLE hvadmin.lr_t, public.lr_plain;
});
$sub->safe_psql('postgres', q{
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'lr_t', 'id int PRIMARY KEY');
CREATE TABLE public.lr_plain (id int PRIMARY KEY);
});
is($sub->safe_psql('postgres', q{
	SELECT string_agg(tgname || '=' || tgenabled::text, ' ' ORDER BY tgname)
	  FROM pg_trigger WHERE tgrelid = 'hvadmin.lr_t'::regclass}),
	'halvet_guard=A halvet_guard_rows=A', 'the template\'s guard fires always');

my $connstr = $pub->connstr . ' dbname=postgres';
$sub->safe_psql('postgres', qq{
CREATE SUBSCRIPTION lr_sub CONNECTION '$connstr' PUBLICATION lr_pub WITH (copy_data = false);
});
$sub->wait_for_subscription_sync($pub, 'lr_sub');

my $offset = -s $sub->logfile;
$pub->safe_psql('postgres', q{
INSERT INTO public.lr_plain VALUES (1);
BEGIN;
INSERT INTO public.lr_plain VALUES (2);
INSERT INTO hvadmin.lr_t VALUES (1);
COMMIT;
});
$sub->wait_for_log(
	qr/halvet: refusing to write the shared table of template hvadmin\.lr_t/, $offset);
ok(1, 'the apply worker\'s row is refused by the guard');
like(slurp_file($sub->logfile, $offset),
	qr/DETAIL:  This session writes in replica mode/, 'the refusal says the session is in replica mode');
is($sub->safe_psql('postgres', 'SELECT string_agg(id::text, \',\') FROM public.lr_plain'), '1',
	'the ordinary table got the row of the transaction before, and none of the refused one');

$sub->safe_psql('postgres', q{
ALTER SUBSCRIPTION lr_sub DISABLE;
ALTER SUBSCRIPTION lr_sub SET (slot_name = NONE);
DROP SUBSCRIPTION lr_sub;
});
is($sub->safe_psql('postgres', 'SET halvet.enabled = off; SELECT count(*) FROM ONLY hvadmin.lr_t'),
	'0', 'the template\'s own table holds no row');

$sub->stop;
$pub->stop;
done_testing();
