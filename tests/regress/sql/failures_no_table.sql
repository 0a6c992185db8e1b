-- When a statement cannot be given a session table (the first use of a
-- template inside a READ ONLY transaction, or in a parallel worker), it
-- never falls back to the template's own table: a write fails naming the
-- template, a read sees what the session has, which is nothing.  Also: a
-- lock taken on the template before a statement stays.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
\i :abs_srcdir/fixture/template_rows.sql
CREATE UNLOGGED TABLE hvadmin.fn_t (id int, v text);
CREATE UNLOGGED TABLE hvadmin.fn_lk (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('fn_t', 'PRESERVE'), ('fn_lk', 'PRESERVE');
CREATE TABLE public.fn_plain (id int);
INSERT INTO public.fn_plain VALUES (1), (2);
CREATE VIEW public.fn_lk_view AS SELECT * FROM hvadmin.fn_lk;
-- The session's tables.
CREATE FUNCTION public.fn_session_tables() RETURNS SETOF text LANGUAGE sql AS $$
  SELECT relname::text FROM pg_class
   WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r' AND relname LIKE 'fn\_%'
   ORDER BY 1
$$;
-- This backend's locks on the template fn_lk and on its session table.
CREATE FUNCTION public.fn_locks() RETURNS TABLE (rel text, mode text)
LANGUAGE sql AS $$
  SELECT l.relation::regclass::text, l.mode
    FROM pg_locks l
   WHERE l.locktype = 'relation' AND l.pid = pg_backend_pid()
     AND l.relation IN (SELECT c.oid FROM pg_class c
                         WHERE c.relname = 'fn_lk' AND c.relkind = 'r'
                           AND (c.relnamespace = 'hvadmin'::regnamespace
                                OR c.relnamespace = pg_my_temp_schema()))
   ORDER BY 1, 2
$$;
-- What the template's own table holds.
CREATE FUNCTION public.fn_template_rows() RETURNS bigint
LANGUAGE plpgsql SET halvet.enabled = off AS $$
BEGIN
  RETURN (SELECT count(*) FROM hvadmin.fn_t);
END $$;
-- Functions that a parallel worker runs (the function is declared safe).
CREATE FUNCTION public.fn_count_parallel() RETURNS bigint LANGUAGE sql
  PARALLEL SAFE STABLE AS $$ SELECT count(*) FROM hvadmin.fn_t $$;
CREATE FUNCTION public.fn_insert_parallel() RETURNS int LANGUAGE sql
  PARALLEL SAFE AS $$ INSERT INTO hvadmin.fn_t VALUES (5, 'five') RETURNING id $$;
-- Rows in the template's own table (left there by a session without the
-- module): no read with the module on may return them.
SELECT public.write_template_itself('hvadmin.fn_t', $$INSERT INTO hvadmin.fn_t VALUES (99, 'shared')$$);
\c
--
-- First use inside a READ ONLY transaction.
--
BEGIN READ ONLY;
SELECT * FROM hvadmin.fn_t;
SELECT count(*) FROM hvadmin.fn_t;
SELECT p.id, t.v FROM public.fn_plain p LEFT JOIN hvadmin.fn_t t ON t.id = p.id ORDER BY p.id;
SELECT p.id FROM public.fn_plain p WHERE NOT EXISTS (SELECT 1 FROM hvadmin.fn_t t WHERE t.id = 99) ORDER BY 1;
COPY hvadmin.fn_t TO stdout;
TRUNCATE hvadmin.fn_t;
SELECT * FROM public.fn_session_tables();
COMMIT;
-- A prepared read, made in the READ ONLY transaction, sees the session's
-- rows once it has some.
BEGIN READ ONLY;
PREPARE fn_read AS SELECT id, v FROM hvadmin.fn_t ORDER BY id;
EXECUTE fn_read;
-- The same as a generic plan, made and kept while the session had no table.
SET LOCAL plan_cache_mode = force_generic_plan;
PREPARE fn_read_generic AS SELECT id, v FROM hvadmin.fn_t ORDER BY id;
EXECUTE fn_read_generic;
COMMIT;
-- Writes fail, naming the template.
BEGIN READ ONLY;
INSERT INTO hvadmin.fn_t VALUES (1, 'one');
ROLLBACK;
BEGIN READ ONLY;
UPDATE hvadmin.fn_t SET v = 'x';
ROLLBACK;
BEGIN READ ONLY;
DELETE FROM hvadmin.fn_t;
ROLLBACK;
BEGIN READ ONLY;
COPY hvadmin.fn_t FROM stdin;
1	one
\.
ROLLBACK;
-- Once the session has a table, a READ ONLY transaction reads and even
-- writes it, as any temporary table.
INSERT INTO hvadmin.fn_t VALUES (1, 'one');
EXECUTE fn_read;
SET plan_cache_mode = force_generic_plan;
EXECUTE fn_read_generic;
RESET plan_cache_mode;
BEGIN READ ONLY;
SELECT * FROM hvadmin.fn_t;
INSERT INTO hvadmin.fn_t VALUES (2, 'two');
COPY hvadmin.fn_t TO stdout;
COMMIT;
DEALLOCATE fn_read;
DEALLOCATE fn_read_generic;
--
-- In a parallel worker the session's table cannot be made: a function run
-- there reads nothing of a template the session has not used, and its
-- writes fail.  Once the session has a table, the server itself refuses
-- the worker access to it.
--
\c
SET debug_parallel_query = on;
SET parallel_leader_participation = off;
SELECT public.fn_count_parallel() FROM public.fn_plain LIMIT 1;
SELECT public.fn_insert_parallel();
SELECT * FROM public.fn_session_tables();
RESET debug_parallel_query;
INSERT INTO hvadmin.fn_t VALUES (1, 'one');
SET debug_parallel_query = on;
SELECT public.fn_count_parallel() FROM public.fn_plain LIMIT 1;
RESET debug_parallel_query;
RESET parallel_leader_participation;
SELECT public.fn_count_parallel();
DROP FUNCTION public.fn_count_parallel();
DROP FUNCTION public.fn_insert_parallel();
--
-- Locks taken on the template before a statement stay, whatever it does.
--
\c
SELECT count(*) FROM hvadmin.fn_lk;
-- A lock taken on the template explicitly (with the module off), then a
-- statement in a savepoint that is rolled back: the explicit lock stays.
BEGIN;
SET LOCAL halvet.enabled = off;
LOCK TABLE hvadmin.fn_lk IN ROW EXCLUSIVE MODE;
SET LOCAL halvet.enabled = on;
SAVEPOINT s;
EXPLAIN (COSTS OFF) INSERT INTO hvadmin.fn_lk VALUES (1);
ROLLBACK TO s;
SELECT * FROM public.fn_locks();
COMMIT;
-- The same when the template is locked through a view over it.
BEGIN;
LOCK TABLE public.fn_lk_view IN ROW EXCLUSIVE MODE;
SAVEPOINT s;
EXPLAIN (COSTS OFF) INSERT INTO hvadmin.fn_lk VALUES (1);
INSERT INTO hvadmin.fn_lk VALUES (2);
ROLLBACK TO s;
SELECT * FROM public.fn_locks();
COMMIT;
-- Without a savepoint, as before: the explicit hold stays, and so does the
-- statement's.
BEGIN;
LOCK TABLE public.fn_lk_view IN ROW EXCLUSIVE MODE;
EXPLAIN (COSTS OFF) INSERT INTO hvadmin.fn_lk VALUES (1);
UPDATE hvadmin.fn_lk SET id = 3;
SELECT * FROM public.fn_locks();
COMMIT;
-- A statement in a savepoint that is kept keeps its hold on the template.
BEGIN;
SAVEPOINT s;
EXPLAIN (COSTS OFF) INSERT INTO hvadmin.fn_lk VALUES (1);
RELEASE s;
SELECT * FROM public.fn_locks();
COMMIT;
-- A generic plan made while the session had no table for the template (in
-- a READ ONLY transaction) reads the table once a write made it, also in a
-- session that had its temporary schema already (making that schema would
-- replan everything by itself): nothing else tells the plan of the table.
\c
CREATE TEMP TABLE fn_hand (i int);
SET plan_cache_mode = force_generic_plan;
BEGIN READ ONLY;
PREPARE fn_late AS SELECT id, v FROM hvadmin.fn_t ORDER BY id;
EXECUTE fn_late;
COMMIT;
INSERT INTO hvadmin.fn_t VALUES (7, 'seven');
EXECUTE fn_late;
RESET plan_cache_mode;
DEALLOCATE fn_late;
DROP TABLE fn_hand;
-- The template's own table holds only the row left there past the module.
SELECT public.fn_template_rows();
SET halvet.enabled = off;
SELECT count(*) FROM hvadmin.fn_lk;
RESET halvet.enabled;
DROP FUNCTION public.fn_session_tables();
DROP FUNCTION public.fn_locks();
DROP FUNCTION public.fn_template_rows();
DROP TABLE public.fn_plain;
SET client_min_messages = warning;
DROP SCHEMA hvadmin CASCADE;
RESET client_min_messages;
