-- An unlogged table of hvadmin or of the current firm that is not a
-- template makes the module read that schema's registry again at its first
-- reference in a transaction; the module then remembers it as a
-- non-template until the transaction ends (commit, abort or prepare), and
-- a rollback to a savepoint does not end that.
--
-- The registry reads are observed through the scan counter of the
-- registry table (r0, r1, ... below): it grows when the registry is read and
-- stays put otherwise.  The counter is this backend's counts not yet
-- reported plus those reported, read afresh each time: the backend reports
-- its counts when it is idle for long enough, which slow servers are after
-- nearly every statement.

SET client_min_messages = warning;
DROP SCHEMA IF EXISTS firm_a CASCADE;
DROP FUNCTION IF EXISTS public.xn_reads(text);
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.shared_t (id int);
CREATE UNLOGGED TABLE hvadmin.scratch (x int);
CREATE UNLOGGED TABLE hvadmin.later (x int);
INSERT INTO hvadmin.halvet_tables VALUES ('shared_t', 'PRESERVE');
INSERT INTO hvadmin.scratch VALUES (1);

CREATE SCHEMA firm_a;
CREATE TABLE firm_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_a.orders (id int);
CREATE UNLOGGED TABLE firm_a.scratch_a (x int);
INSERT INTO firm_a.halvet_tables VALUES ('orders', 'PRESERVE');

-- Sequential scans of a schema's registry table so far.
CREATE FUNCTION public.xn_reads(sch text) RETURNS bigint LANGUAGE sql
    SET stats_fetch_consistency = none AS $$
    SELECT coalesce((SELECT seq_scan FROM pg_catalog.pg_stat_xact_user_tables
                      WHERE schemaname = sch AND relname = 'halvet_tables'), 0)
         + coalesce((SELECT seq_scan FROM pg_catalog.pg_stat_user_tables
                      WHERE schemaname = sch AND relname = 'halvet_tables'), 0)
$$;

-- A new session: the fixture's statements built the template cache.
\c
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1);
INSERT INTO hvadmin.shared_t VALUES (1);

--
-- Within one transaction: the first reference reloads, the later ones
-- (also two at once in a self-join, and after a rollback to a savepoint)
-- do not.  Templates next to it are rerouted as usual.
--
BEGIN;
SELECT public.xn_reads('hvadmin') AS r0 \gset
SELECT count(*) FROM hvadmin.scratch;
SELECT public.xn_reads('hvadmin') AS r1 \gset
SELECT count(*) FROM hvadmin.scratch s1 JOIN hvadmin.scratch s2 USING (x);
SAVEPOINT s;
SELECT count(*) FROM hvadmin.scratch;
ROLLBACK TO SAVEPOINT s;
SELECT count(*) FROM hvadmin.scratch, hvadmin.shared_t;
SELECT public.xn_reads('hvadmin') AS r2 \gset
SELECT :r1 > :r0 AS first_reference_reloads, :r2 = :r1 AS later_references_do_not;
COMMIT;

-- After a commit: reloaded again once.
BEGIN;
SELECT public.xn_reads('hvadmin') AS r0 \gset
SELECT count(*) FROM hvadmin.scratch;
SELECT public.xn_reads('hvadmin') AS r1 \gset
SELECT count(*) FROM hvadmin.scratch;
SELECT public.xn_reads('hvadmin') AS r2 \gset
SELECT :r1 > :r0 AS first_reference_reloads, :r2 = :r1 AS later_references_do_not;
ROLLBACK;

-- After an abort: reloaded again once.
BEGIN;
SELECT public.xn_reads('hvadmin') AS r0 \gset
SELECT count(*) FROM hvadmin.scratch;
SELECT public.xn_reads('hvadmin') AS r1 \gset
SELECT count(*) FROM hvadmin.scratch;
SELECT public.xn_reads('hvadmin') AS r2 \gset
SELECT :r1 > :r0 AS first_reference_reloads, :r2 = :r1 AS later_references_do_not;
PREPARE TRANSACTION 'halvet_xn_1';

-- After a prepared transaction (still waiting for its commit): reloaded
-- again once.
BEGIN;
SELECT public.xn_reads('hvadmin') AS r0 \gset
SELECT count(*) FROM hvadmin.scratch;
SELECT public.xn_reads('hvadmin') AS r1 \gset
SELECT count(*) FROM hvadmin.scratch;
SELECT public.xn_reads('hvadmin') AS r2 \gset
SELECT :r1 > :r0 AS first_reference_reloads, :r2 = :r1 AS later_references_do_not;
COMMIT;
COMMIT PREPARED 'halvet_xn_1';

-- Each autocommit statement is a transaction of its own.
SELECT public.xn_reads('hvadmin') AS r0 \gset
SELECT count(*) FROM hvadmin.scratch;
SELECT public.xn_reads('hvadmin') AS r1 \gset
SELECT :r1 > :r0 AS reloaded;

--
-- The same for an unlogged non-template of the current firm: its registry
-- is read, once per transaction, and the shared one is not.
--
BEGIN;
SELECT public.xn_reads('firm_a') AS f0 \gset
SELECT public.xn_reads('hvadmin') AS h0 \gset
SELECT count(*) FROM firm_a.scratch_a;
SELECT public.xn_reads('firm_a') AS f1 \gset
SELECT count(*) FROM firm_a.scratch_a;
SELECT count(*) FROM firm_a.scratch_a, firm_a.orders;
SELECT public.xn_reads('firm_a') AS f2 \gset
SELECT public.xn_reads('hvadmin') AS h2 \gset
SELECT :f1 > :f0 AS first_reference_reloads, :f2 = :f1 AS later_references_do_not,
       :h2 = :h0 AS shared_registry_untouched;
COMMIT;
BEGIN;
SELECT public.xn_reads('firm_a') AS f0 \gset
SELECT count(*) FROM firm_a.scratch_a;
SELECT public.xn_reads('firm_a') AS f1 \gset
SELECT :f1 > :f0 AS reloaded_after_commit;
COMMIT;

--
-- What the remembering means: a table registered as a template in the
-- middle of a transaction in which it was already found not to be one is
-- still read directly until that transaction ends; from the next
-- transaction on it is rerouted to a temp table.
--
BEGIN;
SELECT count(*) FROM hvadmin.later;
INSERT INTO hvadmin.halvet_tables VALUES ('later', 'PRESERVE');
INSERT INTO hvadmin.later VALUES (1);
SELECT count(*) FROM hvadmin.later;
SELECT count(*) FROM pg_catalog.pg_class
 WHERE relnamespace = pg_catalog.pg_my_temp_schema() AND relname = 'later';
COMMIT;
SELECT count(*) FROM hvadmin.later;
INSERT INTO hvadmin.later VALUES (2), (3);
SELECT * FROM hvadmin.later ORDER BY x;
SELECT * FROM pg_temp.later ORDER BY x;
SET halvet.enabled = off;
SELECT * FROM hvadmin.later ORDER BY x;
RESET halvet.enabled;

-- Clean up.
RESET halvet.schema;
SET client_min_messages = warning;
DROP FUNCTION public.xn_reads(text);
DROP SCHEMA hvadmin, firm_a CASCADE;
RESET client_min_messages;
