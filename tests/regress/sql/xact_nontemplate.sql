-- An unlogged table of hvadmin or of the current firm that is not a
-- template makes the module read that schema's registry again at its first
-- reference in a transaction; the module then remembers it as a
-- non-template until the transaction ends (commit, abort or prepare), and
-- a rollback to a savepoint does not end that.
--
-- What the remembering means: a table registered in the middle of a
-- transaction in which it was already found not to be one (here by the
-- session itself) is still read directly until that transaction ends,
-- however often and in whatever form it is named; from the next
-- transaction on it is rerouted to a temp table.  Each table below holds a
-- row of its own: a statement that reads it directly counts 1, one
-- rerouted to the new, empty session table counts 0.  The ends of a
-- transaction by abort and by PREPARE TRANSACTION, which need the
-- registration to come from another session, are in the isolation test
-- xact_nontemplate_sessions.

SET client_min_messages = warning;
DROP SCHEMA IF EXISTS firm_a CASCADE;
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
INSERT INTO firm_a.scratch_a VALUES (1);

-- A new session: the fixture's statements built the template cache.
\c
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1);
INSERT INTO hvadmin.shared_t VALUES (1);

--
-- Within one transaction every later reference, also two at once in a
-- self-join, one inside a savepoint and one after the rollback to it, reads
-- the table directly; templates next to it are rerouted as usual.
--
BEGIN;
SELECT count(*) AS rows_seen FROM hvadmin.scratch;
INSERT INTO hvadmin.halvet_tables VALUES ('scratch', 'PRESERVE');
SELECT count(*) AS rows_seen FROM hvadmin.scratch s1 JOIN hvadmin.scratch s2 USING (x);
SAVEPOINT s;
SELECT count(*) AS rows_seen FROM hvadmin.scratch;
ROLLBACK TO SAVEPOINT s;
SELECT count(*) AS rows_seen, sum(shared_t.id) AS shared_rows
  FROM hvadmin.scratch, hvadmin.shared_t;
SELECT to_regclass('pg_temp.scratch') IS NOT NULL AS has_temp;
COMMIT;
-- From the next transaction on: a template.
SELECT count(*) AS rows_seen, to_regclass('pg_temp.scratch') IS NOT NULL AS rerouted
  FROM hvadmin.scratch;

--
-- The same for an unlogged non-template of the current firm.
--
BEGIN;
SELECT count(*) AS rows_seen FROM firm_a.scratch_a;
INSERT INTO firm_a.halvet_tables VALUES ('scratch_a', 'PRESERVE');
SELECT count(*) AS rows_seen FROM firm_a.scratch_a;
SELECT count(*) AS rows_seen, sum(orders.id) AS firm_rows
  FROM firm_a.scratch_a, firm_a.orders;
COMMIT;
SELECT count(*) AS rows_seen, to_regclass('pg_temp.scratch_a') IS NOT NULL AS rerouted
  FROM firm_a.scratch_a;

--
-- Rows written meanwhile go to the table itself and stay there.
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
DROP SCHEMA hvadmin, firm_a CASCADE;
RESET client_min_messages;
