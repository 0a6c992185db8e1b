-- Whole-row references, RETURNING old/new, EXCLUDED and writes that reach a
-- template only at planning (through a view or a rule), on templates whose
-- dropped columns make the session table number its columns differently.
-- Every statement reads and writes exactly the columns it names, row values
-- carry the template's row type, and the template keeps the statement's
-- lock.
-- The fixture (notices of the clean-up depend on what ran before).
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
-- rw: a, (dropped), b, c.  rwe: a, b, (dropped) at the end.
CREATE UNLOGGED TABLE hvadmin.rw (a int PRIMARY KEY, gone text, b text, c int DEFAULT 7);
ALTER TABLE hvadmin.rw DROP COLUMN gone;
CREATE UNLOGGED TABLE hvadmin.rwe (a int, b text, gone numeric);
ALTER TABLE hvadmin.rwe DROP COLUMN gone;
INSERT INTO hvadmin.halvet_tables VALUES ('rw', 'PRESERVE'), ('rwe', 'PRESERVE');
CREATE FUNCTION public.rw_text(r hvadmin.rw) RETURNS text
  LANGUAGE sql AS $$ SELECT r.a || ':' || coalesce(r.b, '-') || ':' || r.c $$;
CREATE FUNCTION public.rw_all() RETURNS SETOF hvadmin.rw
  LANGUAGE sql STABLE AS $$ SELECT t FROM hvadmin.rw t $$;
CREATE FUNCTION public.rw_all_pl() RETURNS SETOF hvadmin.rw
LANGUAGE plpgsql AS $$
DECLARE
  r hvadmin.rw;
BEGIN
  FOR r IN SELECT * FROM hvadmin.rw LOOP
    RETURN NEXT r;
  END LOOP;
END $$;
-- Views and a rule made with the module off, so that they name the template.
SET halvet.enabled = off;
CREATE VIEW public.rw_v AS SELECT c AS cc, a AS aa, b AS bb FROM hvadmin.rw WHERE a > 0;
CREATE VIEW public.rw_rows AS SELECT t AS r, a FROM hvadmin.rw t;
CREATE TABLE public.rw_src (id int, txt text);
CREATE RULE rw_src_ins AS ON INSERT TO public.rw_src
  DO ALSO INSERT INTO hvadmin.rw (c, a, b) VALUES (new.id * 10, new.id, new.txt);
CREATE RULE rw_src_del AS ON DELETE TO public.rw_src
  DO INSTEAD DELETE FROM hvadmin.rw WHERE a = old.id RETURNING a, b;
RESET halvet.enabled;
-- This backend's relation locks on the template rw and its session table.
CREATE FUNCTION public.rw_locks() RETURNS TABLE (rel text, mode text)
LANGUAGE sql AS $$
  SELECT l.relation::regclass::text, l.mode
    FROM pg_locks l
   WHERE l.locktype = 'relation' AND l.pid = pg_backend_pid()
     AND l.relation IN (SELECT c.oid FROM pg_class c
                         WHERE c.relname = 'rw'
                           AND (c.relnamespace = 'hvadmin'::regnamespace
                                OR c.relnamespace = pg_my_temp_schema()))
   ORDER BY 1, 2
$$;
\c
INSERT INTO hvadmin.rw VALUES (1, 'x', 10), (2, 'y', 20);
INSERT INTO hvadmin.rw (c, a) VALUES (30, 3);
INSERT INTO hvadmin.rwe VALUES (1, 'e1'), (4, 'e4');
-- Row values of the template's type, in many forms.
SELECT t, t::text AS txt, row_to_json(t) AS js, public.rw_text(t) AS fn
  FROM hvadmin.rw t ORDER BY a;
SELECT json_agg(t ORDER BY a) AS js, array_agg(t ORDER BY a) AS arr FROM hvadmin.rwe t;
SELECT * FROM public.rw_all() ORDER BY a;
SELECT public.rw_all_pl() ORDER BY 1;
SELECT DISTINCT t FROM hvadmin.rw t ORDER BY t;
SELECT t, count(*) FROM hvadmin.rw t GROUP BY ROLLUP (t) ORDER BY t;
SELECT a, t = ROW(1, 'x', 10)::hvadmin.rw AS is_first FROM hvadmin.rw t ORDER BY a;
SELECT a FROM hvadmin.rw t WHERE t IN (SELECT u FROM hvadmin.rw u WHERE u.c > 15) ORDER BY a;
SELECT j FROM (hvadmin.rw JOIN hvadmin.rwe USING (a)) AS j;
SELECT (r).b, (r).c FROM public.rw_rows ORDER BY a;
SELECT a, b, sum(c) FROM hvadmin.rw GROUP BY GROUPING SETS ((a), (b), ()) ORDER BY a, b, 3;
-- RETURNING with old and new.
INSERT INTO hvadmin.rw AS t VALUES (4, 'w') RETURNING t, old, new;
UPDATE hvadmin.rw SET b = b || '!' WHERE a = 1 RETURNING old.*, new.*;
UPDATE hvadmin.rw SET c = c + 1 WHERE a = 2 RETURNING OLD, NEW;
DELETE FROM hvadmin.rw WHERE a = 4 RETURNING old, new, old.c;
UPDATE hvadmin.rwe SET b = upper(b) RETURNING old, new;
MERGE INTO hvadmin.rw t USING (VALUES (1, 'mm'), (5, 'nn')) s(a, b) ON t.a = s.a
  WHEN MATCHED THEN UPDATE SET b = s.b
  WHEN NOT MATCHED THEN INSERT (a, b) VALUES (s.a, s.b)
  RETURNING merge_action(), old, new;
-- ON CONFLICT with EXCLUDED as a whole row and column by column.
INSERT INTO hvadmin.rw VALUES (1, 'c1', 99) ON CONFLICT (a)
  DO UPDATE SET b = excluded.b, c = (excluded).c WHERE excluded IS NOT NULL
  RETURNING old, new;
INSERT INTO hvadmin.rw VALUES (1, 'c2', 98) ON CONFLICT ON CONSTRAINT rw_pkey
  DO UPDATE SET (c, b) = (SELECT excluded.c, excluded.b) RETURNING rw;
INSERT INTO hvadmin.rw VALUES (1, 'c3', 97) ON CONFLICT DO NOTHING RETURNING *;
-- Writes through a view: rerouted at planning.
INSERT INTO public.rw_v (aa, bb) VALUES (6, 'v6') RETURNING *;
INSERT INTO public.rw_v (aa, bb) VALUES (6, 'v6b') ON CONFLICT (aa)
  DO UPDATE SET bb = excluded.bb, cc = excluded.cc + public.rw_v.cc RETURNING old, new;
UPDATE public.rw_v SET cc = cc * 10 WHERE aa = 6 RETURNING old.*, new.*;
MERGE INTO public.rw_v v USING (VALUES (6, 'm6'), (7, 'm7')) s(a, b) ON v.aa = s.a
  WHEN MATCHED THEN UPDATE SET bb = s.b
  WHEN NOT MATCHED THEN INSERT (aa, bb) VALUES (s.a, s.b)
  RETURNING merge_action(), v.*;
DELETE FROM public.rw_v WHERE aa = 7 RETURNING old, new;
-- Writes by a rule of another table.
INSERT INTO public.rw_src VALUES (8, 'r8');
DELETE FROM public.rw_src WHERE id = 8 RETURNING *;
SELECT * FROM public.rw_src;
-- UPDATE and DELETE at a cursor's row.
BEGIN;
DECLARE rw_cur CURSOR FOR SELECT a, b, c FROM hvadmin.rw WHERE a >= 2 ORDER BY a FOR UPDATE;
FETCH rw_cur;
UPDATE hvadmin.rw SET b = 'cur', c = -1 WHERE CURRENT OF rw_cur RETURNING *;
FETCH rw_cur;
DELETE FROM hvadmin.rw WHERE CURRENT OF rw_cur RETURNING *;
COMMIT;
-- What the session tables hold, by explicit column names.
SELECT a, b, c FROM pg_temp.rw ORDER BY a;
SELECT a, b FROM pg_temp.rwe ORDER BY a;
-- Locks of writes and locking reads that reach the template at planning:
-- the session table holds the statement's mode, the template keeps the lock
-- the rewriter took, and nothing is warned.
BEGIN;
UPDATE public.rw_v SET bb = 'lk' WHERE aa = 6;
SELECT * FROM public.rw_locks();
COMMIT;
BEGIN;
INSERT INTO public.rw_v (aa) VALUES (6) ON CONFLICT (aa) DO UPDATE SET cc = 0;
SELECT * FROM public.rw_locks();
COMMIT;
BEGIN;
INSERT INTO public.rw_src VALUES (9, 'r9');
SELECT * FROM public.rw_locks();
COMMIT;
BEGIN;
SELECT aa FROM public.rw_v WHERE aa = 9 FOR UPDATE;
SELECT * FROM public.rw_locks();
COMMIT;
SELECT a, b, c FROM pg_temp.rw WHERE a IN (6, 9) ORDER BY a;
-- Nothing reached the templates.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.rw) AS rw, (SELECT count(*) FROM hvadmin.rwe) AS rwe;
RESET halvet.enabled;
DROP VIEW public.rw_v, public.rw_rows;
DROP TABLE public.rw_src;
DROP FUNCTION public.rw_locks();
DROP FUNCTION public.rw_all_pl();
DROP FUNCTION public.rw_all();
DROP FUNCTION public.rw_text(hvadmin.rw);
DROP SCHEMA hvadmin CASCADE;
