-- At the abort of a transaction the module forgets exactly the temp tables
-- that are gone: those the rollback removed (created in the aborted
-- transaction) and those dropped by hand in an earlier transaction.  It
-- counts them in one DEBUG1 line (shown once below).  A table that still
-- exists is never forgotten: the same table (by its OID) serves the next
-- statements.  A rollback to a savepoint is no transaction end: the next
-- reference notices the vanished table and silently makes a new one.

SET client_min_messages = warning;
DROP SCHEMA IF EXISTS firm_a CASCADE;
DROP TABLE IF EXISTS public.xa_plain;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.shared_t (id int, n int);
INSERT INTO hvadmin.halvet_tables VALUES ('shared_t', 'PRESERVE');

CREATE SCHEMA firm_a;
CREATE TABLE firm_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_a.orders (id int, amount int);
CREATE UNLOGGED TABLE firm_a.lines (id int, qty int);
CREATE UNLOGGED TABLE firm_a.notes (id int);
CREATE UNLOGGED TABLE firm_a.daily (id int);
CREATE UNLOGGED TABLE firm_a.sav (id int, qty int);
INSERT INTO firm_a.halvet_tables VALUES
    ('orders', 'PRESERVE'), ('lines', 'PRESERVE'), ('notes', 'PRESERVE'),
    ('daily', 'DELETE'), ('sav', 'PRESERVE');

CREATE TABLE public.xa_plain (x int);

-- A new session: the fixture's statements built the template cache.
\c

-- An abort before the session's first intercepted statement.
BEGIN;
ROLLBACK;

SET halvet.schema = 'firm_a';
SELECT 1;

--
-- First use in a transaction that rolls back: the table goes with the
-- rollback and its entry is reset; the next use makes a new table.
--
BEGIN;
INSERT INTO firm_a.orders VALUES (1, 10);
ROLLBACK;
INSERT INTO firm_a.orders VALUES (2, 20);
SELECT * FROM firm_a.orders ORDER BY id;

-- Two templates first used in one aborted transaction: both entries reset,
-- as the abort's DEBUG1 line counts.
BEGIN;
INSERT INTO firm_a.lines VALUES (1, 3);
INSERT INTO hvadmin.shared_t VALUES (1, 5);
SET LOCAL client_min_messages = debug1;
ROLLBACK;
SELECT to_regclass('pg_temp.lines') AS lines, to_regclass('pg_temp.shared_t') AS shared_t;

-- Aborts caused by errors, in a transaction block and in an autocommit
-- statement that fails after its table was made: the reset shows at the
-- next use, a new table with only its own rows.
BEGIN;
INSERT INTO firm_a.lines VALUES (1, 3);
SELECT 1/0;
ROLLBACK;
INSERT INTO firm_a.notes SELECT 1/0;
INSERT INTO firm_a.lines VALUES (2, 3);
INSERT INTO firm_a.notes VALUES (3);
SELECT * FROM firm_a.lines ORDER BY id;
SELECT * FROM firm_a.notes ORDER BY id;

-- An abort while every known table still exists: nothing is reset; the
-- rows of the aborted transaction are gone, the earlier ones stay, in the
-- same tables.
SELECT 'pg_temp.orders'::regclass::oid AS orders_oid,
       'pg_temp.notes'::regclass::oid AS notes_oid \gset
BEGIN;
INSERT INTO firm_a.orders VALUES (3, 30);
INSERT INTO firm_a.notes VALUES (4);
ROLLBACK;
SELECT * FROM firm_a.orders ORDER BY id;
SELECT count(*) AS notes FROM firm_a.notes;
SELECT 'pg_temp.orders'::regclass::oid = :orders_oid AS same_orders,
       'pg_temp.notes'::regclass::oid = :notes_oid AS same_notes;

--
-- A rolled-back DROP of the session's table: the table is back with its
-- rows and stays in use (no reset, no new table).
--
BEGIN;
DROP TABLE pg_temp.orders;
ROLLBACK;
SELECT * FROM firm_a.orders ORDER BY id;
INSERT INTO firm_a.orders VALUES (5, 50);
SELECT * FROM pg_temp.orders ORDER BY id;
SELECT 'pg_temp.orders'::regclass::oid = :orders_oid AS same_orders;

-- Created and then dropped by hand in the aborted transaction, used again
-- (a second table), aborted: one entry reset, and the next use makes a
-- table again.
BEGIN;
INSERT INTO firm_a.daily VALUES (1);
DROP TABLE pg_temp.daily;
INSERT INTO firm_a.daily VALUES (2);
SELECT id AS daily FROM firm_a.daily;
ROLLBACK;
SELECT to_regclass('pg_temp.daily') AS daily;

--
-- A table dropped by hand in an earlier committed transaction, with no
-- reference to its template since: the next abort counts it.
--
DROP TABLE pg_temp.notes;
BEGIN;
SELECT 1;
ROLLBACK;
INSERT INTO firm_a.notes VALUES (6);
SELECT * FROM firm_a.notes ORDER BY id;

--
-- Rollback to a savepoint: no transaction end.  A table first
-- made under the savepoint is made again silently at the next reference;
-- one that existed before keeps its earlier rows.
--
BEGIN;
SAVEPOINT s1;
INSERT INTO firm_a.sav VALUES (1, 3);
INSERT INTO firm_a.orders VALUES (6, 60);
ROLLBACK TO SAVEPOINT s1;
INSERT INTO firm_a.sav VALUES (2, 4);
SAVEPOINT s2;
INSERT INTO firm_a.sav VALUES (3, 5);
ROLLBACK TO SAVEPOINT s2;
COMMIT;
SELECT * FROM firm_a.sav ORDER BY id;
SELECT * FROM firm_a.orders ORDER BY id;

-- A savepoint rollback, then an abort of the whole transaction: the entry
-- was already made to point at a table of the outer transaction, which the
-- abort removes too: one reset.
BEGIN;
SAVEPOINT s1;
INSERT INTO hvadmin.shared_t VALUES (1, 1);
ROLLBACK TO SAVEPOINT s1;
INSERT INTO hvadmin.shared_t VALUES (2, 2);
ROLLBACK;
INSERT INTO hvadmin.shared_t VALUES (3, 3);
SELECT * FROM hvadmin.shared_t ORDER BY id;

--
-- PREPARE TRANSACTION.  A transaction that touches no temp table can be
-- prepared and committed.
--
BEGIN;
INSERT INTO public.xa_plain VALUES (1);
SELECT count(*) FROM public.xa_plain;
PREPARE TRANSACTION 'halvet_xa_1';
COMMIT PREPARED 'halvet_xa_1';
SELECT * FROM public.xa_plain;

-- A transaction that used a template touched a temp table: the server
-- refuses to prepare it and rolls it back.  A table that existed before
-- stays in use with its earlier rows; a table made in that transaction is
-- gone and made again at the next use.
BEGIN;
INSERT INTO firm_a.orders VALUES (7, 70);
PREPARE TRANSACTION 'halvet_xa_2';
BEGIN;
INSERT INTO firm_a.daily VALUES (3);
PREPARE TRANSACTION 'halvet_xa_3';
SELECT * FROM firm_a.orders ORDER BY id;
BEGIN;
INSERT INTO firm_a.daily VALUES (4);
SELECT * FROM firm_a.daily ORDER BY id;
COMMIT;
-- daily is ON COMMIT DELETE ROWS.
SELECT count(*) FROM firm_a.daily;
SELECT gid FROM pg_prepared_xacts WHERE gid LIKE 'halvet_xa_%';

-- The templates themselves stayed empty.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM firm_a.orders) AS orders,
       (SELECT count(*) FROM firm_a.lines) AS lines,
       (SELECT count(*) FROM firm_a.notes) AS notes,
       (SELECT count(*) FROM firm_a.daily) AS daily,
       (SELECT count(*) FROM firm_a.sav) AS sav,
       (SELECT count(*) FROM hvadmin.shared_t) AS shared;
RESET halvet.enabled;

-- Clean up.
RESET halvet.schema;
SET client_min_messages = warning;
DROP TABLE public.xa_plain;
DROP SCHEMA hvadmin, firm_a CASCADE;
RESET client_min_messages;
