-- Locks follow the rerouted entries: the temporary table is locked in the
-- mode the statement asked for on the template, and the template keeps its
-- lock in that mode too, as a statement that named it does, so that DDL on
-- the template waits for the transaction.
-- The fixture (notices of the clean-up depend on what ran before).
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.lk (id int PRIMARY KEY, v int);
CREATE UNLOGGED TABLE hvadmin.lk2 (id int, v int);
INSERT INTO hvadmin.halvet_tables VALUES ('lk', 'PRESERVE'), ('lk2', 'PRESERVE');
-- This backend's relation locks on the templates and on their temporary
-- tables (a temporary table shows without schema, a template with it).
CREATE FUNCTION public.lk_locks() RETURNS TABLE (rel text, mode text)
LANGUAGE sql AS $$
  SELECT l.relation::regclass::text, l.mode
    FROM pg_locks l
   WHERE l.locktype = 'relation' AND l.pid = pg_backend_pid()
     AND l.relation IN (SELECT c.oid FROM pg_class c
                         WHERE c.relname IN ('lk', 'lk2')
                           AND (c.relnamespace = 'hvadmin'::regnamespace
                                OR c.relnamespace = pg_my_temp_schema()))
   ORDER BY 1, 2
$$;
\c
-- Create the temporary tables in a transaction of their own, so that the
-- locks taken by their creation are gone.
SELECT count(*) FROM hvadmin.lk, hvadmin.lk2;
INSERT INTO hvadmin.lk VALUES (1, 10), (2, 20);
INSERT INTO hvadmin.lk2 VALUES (1, 100);
-- A read: the template keeps its AccessShareLock, the temporary table has one.
BEGIN;
SELECT * FROM hvadmin.lk ORDER BY id;
SELECT * FROM public.lk_locks();
COMMIT;
-- Writes: the template and the temporary table hold RowExclusiveLock.
BEGIN;
INSERT INTO hvadmin.lk VALUES (3, 30);
SELECT * FROM public.lk_locks();
COMMIT;
BEGIN;
UPDATE hvadmin.lk SET v = v + 1 WHERE id = 1;
SELECT * FROM public.lk_locks();
COMMIT;
BEGIN;
DELETE FROM hvadmin.lk WHERE id = 2;
SELECT * FROM public.lk_locks();
COMMIT;
-- SELECT FOR UPDATE / FOR SHARE: RowShareLock on both.
BEGIN;
SELECT * FROM hvadmin.lk WHERE id = 1 FOR UPDATE;
SELECT * FROM public.lk_locks();
COMMIT;
BEGIN;
SELECT * FROM hvadmin.lk WHERE id = 1 FOR SHARE;
SELECT * FROM public.lk_locks();
COMMIT;
-- A write that reads another template: each template keeps its own lock.
BEGIN;
UPDATE hvadmin.lk SET v = lk2.v FROM hvadmin.lk2 WHERE lk.id = lk2.id;
SELECT * FROM public.lk_locks();
COMMIT;
-- The same template read and written in one statement: both locks stay.
BEGIN;
INSERT INTO hvadmin.lk SELECT id + 10, v FROM hvadmin.lk;
SELECT * FROM public.lk_locks();
COMMIT;
-- ON CONFLICT DO UPDATE (the EXCLUDED entry names the template too): no
-- WARNING about a lock that is not owned.
BEGIN;
INSERT INTO hvadmin.lk VALUES (1, 99), (4, 40)
  ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v RETURNING *;
SELECT * FROM public.lk_locks();
COMMIT;
INSERT INTO hvadmin.lk VALUES (4, 44) ON CONFLICT (id) DO NOTHING;
INSERT INTO hvadmin.lk VALUES (4, 41)
  ON CONFLICT (id) DO UPDATE SET v = lk.v + EXCLUDED.v WHERE lk.id = 4;
SELECT * FROM hvadmin.lk ORDER BY id;
-- MERGE into a template.
BEGIN;
MERGE INTO hvadmin.lk t USING (VALUES (1, 7), (5, 50)) s(id, v) ON t.id = s.id
  WHEN MATCHED THEN UPDATE SET v = s.v
  WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.v);
SELECT * FROM public.lk_locks();
COMMIT;
-- None of the writes reached the template.
SET halvet.enabled = off;
SELECT count(*) FROM hvadmin.lk;
SELECT count(*) FROM hvadmin.lk2;
RESET halvet.enabled;
SELECT * FROM hvadmin.lk ORDER BY id;
DROP FUNCTION public.lk_locks();
DROP SCHEMA hvadmin CASCADE;
