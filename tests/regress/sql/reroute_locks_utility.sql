-- Locks follow the rerouted entries also in commands whose inner query is
-- analysed while the command runs (EXPLAIN, DECLARE CURSOR, CREATE TABLE AS):
-- the temporary table is locked in the statement's mode, the template keeps
-- its lock in that mode, and nothing is warned.
-- The fixture (notices of the clean-up depend on what ran before).
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.lk2 (id int, v int);
INSERT INTO hvadmin.halvet_tables VALUES ('lk2', 'PRESERVE');
-- This backend's relation locks on the template and on its temporary
-- table (a temporary table shows without schema, a template with it).
CREATE FUNCTION public.lku_locks() RETURNS TABLE (rel text, mode text)
LANGUAGE sql AS $$
  SELECT l.relation::regclass::text, l.mode
    FROM pg_locks l
   WHERE l.locktype = 'relation' AND l.pid = pg_backend_pid()
     AND l.relation IN (SELECT c.oid FROM pg_class c
                         WHERE c.relname = 'lk2'
                           AND (c.relnamespace = 'hvadmin'::regnamespace
                                OR c.relnamespace = pg_my_temp_schema()))
   ORDER BY 1, 2
$$;
\c
-- The temporary table made in a transaction of its own.
SELECT count(*) FROM hvadmin.lk2;
INSERT INTO hvadmin.lk2 VALUES (1, 100);
BEGIN;
EXPLAIN (COSTS OFF) INSERT INTO hvadmin.lk2 VALUES (9, 9);
SELECT * FROM public.lku_locks();
COMMIT;
BEGIN;
EXPLAIN (COSTS OFF) UPDATE hvadmin.lk2 SET v = 0;
SELECT * FROM public.lku_locks();
COMMIT;
BEGIN;
DECLARE lk_cur CURSOR FOR SELECT * FROM hvadmin.lk2 FOR UPDATE;
FETCH ALL FROM lk_cur;
SELECT * FROM public.lku_locks();
COMMIT;
BEGIN;
CREATE TEMP TABLE lk_copy AS SELECT * FROM hvadmin.lk2 FOR SHARE;
SELECT * FROM public.lku_locks();
COMMIT;
SELECT * FROM pg_temp.lk_copy;
DROP TABLE pg_temp.lk_copy;
-- A read keeps the template's AccessShareLock here too.
BEGIN;
EXPLAIN (COSTS OFF) SELECT * FROM hvadmin.lk2;
SELECT * FROM public.lku_locks();
COMMIT;
BEGIN;
DECLARE lk_cur2 CURSOR FOR SELECT * FROM hvadmin.lk2;
SELECT * FROM public.lku_locks();
COMMIT;
-- None of the writes reached the template.
SET halvet.enabled = off;
SELECT count(*) FROM hvadmin.lk2;
RESET halvet.enabled;
SELECT * FROM hvadmin.lk2 ORDER BY id;
DROP FUNCTION public.lku_locks();
DROP SCHEMA hvadmin CASCADE;
