-- Rerouting reaches a template wherever a statement names it: nested
-- sub-selects, WITH items, sub-links, LATERAL, set operations, INSERT ...
-- SELECT, data-modifying WITH, views, EXPLAIN, PL/pgSQL and prepared
-- statements.  The rows always land in the session's temporary table and the
-- template table itself stays empty.
-- The fixture (notices of the clean-up depend on what ran before).
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.dp_a (id int, v int);
CREATE UNLOGGED TABLE hvadmin.dp_b (id int, v int);
CREATE UNLOGGED TABLE hvadmin.dp_c (id int, v int);
CREATE UNLOGGED TABLE hvadmin.dp_d (id int, v int);
INSERT INTO hvadmin.halvet_tables VALUES
  ('dp_a', 'PRESERVE'), ('dp_b', 'PRESERVE'), ('dp_c', 'PRESERVE'), ('dp_d', 'PRESERVE');
-- A view over a template, created while the module is off so that its stored
-- query names the template itself.
SET halvet.enabled = off;
CREATE VIEW public.dp_view AS SELECT id, v * 10 AS v10 FROM hvadmin.dp_c;
-- An automatically updatable view: writes through it reach the template
-- only after the rewriter, at planning.
CREATE VIEW public.dp_uview AS SELECT id, v FROM hvadmin.dp_c WHERE id > 0;
RESET halvet.enabled;
-- A SQL function that reads a template.
CREATE FUNCTION public.dp_count_c() RETURNS bigint
  LANGUAGE sql AS $$ SELECT count(*) FROM hvadmin.dp_c $$;
-- The temporary tables of this session: name only, no OIDs.
CREATE VIEW public.dp_temps AS
  SELECT c.relname
    FROM pg_class c
   WHERE c.relnamespace = pg_my_temp_schema() AND c.relkind = 'r'
   ORDER BY c.relname;
\c
-- First statement of the session: loads the registry; no temp table yet.
SELECT count(*) AS temps FROM pg_class WHERE relnamespace = pg_my_temp_schema();
-- A template named only inside a sub-select within a WITH item within a
-- sub-link (a scalar sub-select in the target list).
SELECT (WITH w AS (SELECT * FROM (SELECT id FROM hvadmin.dp_a) s)
        SELECT count(*) FROM w) AS nested_count;
-- The same depth inside WHERE (EXISTS sub-link).
SELECT 1 AS one WHERE NOT EXISTS
  (WITH w AS (SELECT * FROM (SELECT id FROM hvadmin.dp_b WHERE v > 0) s) SELECT 1 FROM w);
SELECT * FROM public.dp_temps;
-- Rows written through the template are the session's own.
INSERT INTO hvadmin.dp_a VALUES (1, 10), (2, 20), (3, 30);
INSERT INTO hvadmin.dp_b VALUES (2, 200), (3, 300), (4, 400);
-- LATERAL sub-select over a template.
SELECT a.id, l.v
  FROM hvadmin.dp_a a,
       LATERAL (SELECT b.v FROM hvadmin.dp_b b WHERE b.id = a.id) l
 ORDER BY a.id;
-- Set operations with a template in each branch.
SELECT id FROM hvadmin.dp_a UNION SELECT id FROM hvadmin.dp_b ORDER BY id;
SELECT id FROM hvadmin.dp_a INTERSECT SELECT id FROM hvadmin.dp_b ORDER BY id;
SELECT id FROM hvadmin.dp_a EXCEPT SELECT id FROM hvadmin.dp_b ORDER BY id;
-- Sub-links in WHERE, HAVING and a join condition.
SELECT id FROM hvadmin.dp_a WHERE id IN (SELECT id FROM hvadmin.dp_b) ORDER BY id;
SELECT count(*) FROM hvadmin.dp_a
HAVING count(*) = (SELECT count(*) FROM hvadmin.dp_b);
SELECT a.id FROM hvadmin.dp_a a
  JOIN (VALUES (1), (2), (3)) x(id)
    ON x.id = a.id AND EXISTS (SELECT 1 FROM hvadmin.dp_b b WHERE b.id = a.id)
 ORDER BY a.id;
-- INSERT ... SELECT from one template into another.
INSERT INTO hvadmin.dp_d SELECT id, v + 1 FROM hvadmin.dp_a WHERE id < 3;
SELECT * FROM hvadmin.dp_d ORDER BY id;
-- Data-modifying WITH.
WITH ins AS (INSERT INTO hvadmin.dp_d VALUES (9, 90) RETURNING *)
SELECT id, v FROM ins;
WITH up AS (UPDATE hvadmin.dp_d SET v = v * 2 WHERE id = 9 RETURNING id, v),
     del AS (DELETE FROM hvadmin.dp_d WHERE id = 1 RETURNING id)
SELECT (SELECT v FROM up) AS updated, (SELECT id FROM del) AS deleted;
SELECT * FROM hvadmin.dp_d ORDER BY id;
-- A view over a template: its query is rerouted at planning.
INSERT INTO hvadmin.dp_c VALUES (5, 5);
SELECT * FROM public.dp_view ORDER BY id;
INSERT INTO public.dp_uview VALUES (6, 6);
UPDATE public.dp_uview SET v = v + 100 WHERE id = 5;
SELECT * FROM public.dp_uview ORDER BY id;
SELECT public.dp_count_c();
-- EXPLAIN shows the session's temporary tables (pg_temp).
EXPLAIN (COSTS OFF, VERBOSE) SELECT * FROM hvadmin.dp_a;
EXPLAIN (COSTS OFF, VERBOSE) SELECT * FROM public.dp_view;
EXPLAIN (COSTS OFF, VERBOSE)
  SELECT id FROM hvadmin.dp_a WHERE v > (SELECT min(v) FROM hvadmin.dp_d);
-- A self-join on a fresh template: one temporary table is created.
DROP TABLE pg_temp.dp_b;
SELECT count(*) FROM hvadmin.dp_b x JOIN hvadmin.dp_b y ON x.id = y.id;
SELECT * FROM public.dp_temps;
-- PL/pgSQL: static SQL (cached plans) and dynamic SQL.
CREATE FUNCTION public.dp_fill(n int) RETURNS int
LANGUAGE plpgsql AS $$
DECLARE
  c int;
BEGIN
  INSERT INTO hvadmin.dp_b SELECT g, g * 100 FROM generate_series(1, n) g;
  EXECUTE 'UPDATE hvadmin.dp_b SET v = v + 1 WHERE id = $1' USING n;
  SELECT count(*) INTO c FROM hvadmin.dp_b;
  RETURN c;
END $$;
SELECT public.dp_fill(2);
SELECT public.dp_fill(3);
SELECT * FROM hvadmin.dp_b ORDER BY id, v;
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT id, v FROM hvadmin.dp_a ORDER BY id LOOP
    RAISE NOTICE 'dp_a row % %', r.id, r.v;
  END LOOP;
END $$;
-- The query of COPY.
COPY (SELECT id, v FROM hvadmin.dp_a WHERE id IN (SELECT id FROM hvadmin.dp_b) ORDER BY id) TO STDOUT;
-- Prepared statements, with a generic plan as well.
PREPARE dp_ins(int, int) AS INSERT INTO hvadmin.dp_a VALUES ($1, $2);
PREPARE dp_sel(int) AS SELECT v FROM hvadmin.dp_a WHERE id = $1;
EXECUTE dp_ins(7, 70);
EXECUTE dp_sel(7);
SET plan_cache_mode = force_generic_plan;
EXECUTE dp_ins(8, 80);
EXECUTE dp_sel(8);
RESET plan_cache_mode;
SELECT * FROM hvadmin.dp_a ORDER BY id;
-- All of it went to the temporary tables: the templates hold no rows.
SET halvet.enabled = off;
SELECT 'dp_a' AS template, count(*) FROM hvadmin.dp_a
UNION ALL SELECT 'dp_b', count(*) FROM hvadmin.dp_b
UNION ALL SELECT 'dp_c', count(*) FROM hvadmin.dp_c
UNION ALL SELECT 'dp_d', count(*) FROM hvadmin.dp_d
ORDER BY 1;
SELECT * FROM public.dp_view;
RESET halvet.enabled;
-- While the module is off, the same rows are still in the temporary tables.
SELECT 'dp_a' AS temp, count(*) FROM pg_temp.dp_a
UNION ALL SELECT 'dp_b', count(*) FROM pg_temp.dp_b
UNION ALL SELECT 'dp_c', count(*) FROM pg_temp.dp_c
UNION ALL SELECT 'dp_d', count(*) FROM pg_temp.dp_d
ORDER BY 1;
DEALLOCATE ALL;
DROP FUNCTION public.dp_fill(int);
DROP FUNCTION public.dp_count_c();
DROP VIEW public.dp_uview;
DROP VIEW public.dp_view;
DROP VIEW public.dp_temps;
DROP SCHEMA hvadmin CASCADE;
