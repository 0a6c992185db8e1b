-- Templates with dropped columns: the temporary table made with LIKE numbers
-- its columns without the gaps, and an adopted hand-made table may have its
-- gaps elsewhere.  Every statement still reads and writes exactly the
-- columns it names.
-- The fixture (notices of the clean-up depend on what ran before).
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
-- dc: a, (dropped), b, c.  The dropped column had another type, so a
-- reference to the wrong column number would not go unnoticed.
CREATE UNLOGGED TABLE hvadmin.dc (a int, gone text, b int, c int DEFAULT 7);
ALTER TABLE hvadmin.dc DROP COLUMN gone;
CREATE UNIQUE INDEX dc_b ON hvadmin.dc (b);
-- dc2: k, (dropped), (dropped), b, w.
CREATE UNLOGGED TABLE hvadmin.dc2 (k int, g1 text, g2 numeric, b int, w text);
ALTER TABLE hvadmin.dc2 DROP COLUMN g1, DROP COLUMN g2;
-- dc3: a, (dropped), b, c; its session table is made by hand as a, b,
-- (dropped), c.
CREATE UNLOGGED TABLE hvadmin.dc3 (a int, gone text, b int, c int);
ALTER TABLE hvadmin.dc3 DROP COLUMN gone;
CREATE UNIQUE INDEX dc3_b ON hvadmin.dc3 (b);
INSERT INTO hvadmin.halvet_tables VALUES
  ('dc', 'PRESERVE'), ('dc2', 'PRESERVE'), ('dc3', 'PRESERVE');
SET halvet.enabled = off;
CREATE VIEW public.dc_view AS SELECT c, b FROM hvadmin.dc WHERE b IS NOT NULL;
RESET halvet.enabled;
-- The live columns of a relation with their numbers.
CREATE FUNCTION public.dc_columns(rel regclass) RETURNS text
  LANGUAGE sql AS $$
  SELECT string_agg(attname || '=' || attnum, ' ' ORDER BY attnum)
    FROM pg_attribute WHERE attrelid = rel AND attnum > 0 AND NOT attisdropped
$$;
\c
-- INSERT without and with a column list.
INSERT INTO hvadmin.dc VALUES (1, 10, 100);
INSERT INTO hvadmin.dc (c, a) VALUES (200, 2);
INSERT INTO hvadmin.dc (b, a) VALUES (30, 3);
INSERT INTO hvadmin.dc (a, b, c) SELECT 4, 40, 400;
SELECT public.dc_columns('hvadmin.dc') AS template, public.dc_columns('pg_temp.dc') AS temp;
-- The temporary table holds exactly what was named (c = 7 is the default).
SELECT a, b, c FROM pg_temp.dc ORDER BY a;
-- Reads: explicit columns, *, expressions, grouping, ordering.
SELECT c, b, a FROM hvadmin.dc ORDER BY a;
SELECT * FROM hvadmin.dc ORDER BY b NULLS FIRST;
SELECT b IS NULL AS no_b, sum(c) FROM hvadmin.dc GROUP BY 1 ORDER BY 1;
SELECT a FROM hvadmin.dc WHERE c > 100 ORDER BY c DESC;
-- Whole-row references.
SELECT t FROM hvadmin.dc t ORDER BY a;
SELECT row_to_json(t) FROM hvadmin.dc t WHERE a = 1;
SELECT (t).c FROM hvadmin.dc t WHERE a = 4;
-- UPDATE and DELETE with RETURNING.
UPDATE hvadmin.dc SET c = c + 1, b = 11 WHERE a = 1 RETURNING a, b, c;
UPDATE hvadmin.dc t SET b = t.a * 25 WHERE t.b IS NULL RETURNING t.*;
DELETE FROM hvadmin.dc WHERE c = 7 RETURNING *;
SELECT a, b, c FROM pg_temp.dc ORDER BY a;
-- INSERT ... ON CONFLICT on the column after the gap, with EXCLUDED.
INSERT INTO hvadmin.dc VALUES (5, 11, 500), (6, 60, 600)
  ON CONFLICT (b) DO UPDATE SET c = EXCLUDED.c + dc.c, a = EXCLUDED.a * 10
  RETURNING a, b, c;
INSERT INTO hvadmin.dc (b, c) VALUES (60, 1)
  ON CONFLICT (b) DO UPDATE SET c = EXCLUDED.c WHERE dc.c < EXCLUDED.c
  RETURNING *;
INSERT INTO hvadmin.dc (b) VALUES (60) ON CONFLICT (b) DO NOTHING;
SELECT a, b, c FROM pg_temp.dc ORDER BY a;
-- MERGE.
MERGE INTO hvadmin.dc t USING (VALUES (40, 4000), (70, 7000)) s(b, c) ON t.b = s.b
  WHEN MATCHED THEN UPDATE SET c = s.c
  WHEN NOT MATCHED THEN INSERT (b, c, a) VALUES (s.b, s.c, 7)
  RETURNING merge_action(), t.a, t.b, t.c;
MERGE INTO hvadmin.dc t USING (VALUES (70)) s(b) ON t.b = s.b
  WHEN MATCHED THEN DELETE;
SELECT a, b, c FROM pg_temp.dc ORDER BY a;
-- A second template with two dropped columns: joins on the column after the
-- gaps, correlated sub-selects referring to the outer template's columns.
INSERT INTO hvadmin.dc2 (w, b, k) VALUES ('x', 20, 1), ('y', 40, 2), ('z', 40, 3);
SELECT k, b, w FROM pg_temp.dc2 ORDER BY k;
SELECT * FROM hvadmin.dc JOIN hvadmin.dc2 USING (b) ORDER BY k;
SELECT b, a, k, w FROM hvadmin.dc NATURAL JOIN hvadmin.dc2 ORDER BY k;
SELECT d.a, d2.w FROM hvadmin.dc d LEFT JOIN hvadmin.dc2 d2 ON d2.b = d.b ORDER BY d.a, d2.w;
SELECT o.a, o.c,
       (SELECT count(*) FROM hvadmin.dc2 i WHERE i.b = o.b) AS same_b,
       (SELECT string_agg(i.w, ',' ORDER BY i.k) FROM hvadmin.dc2 i
         WHERE i.b = o.b AND i.k < o.c) AS w_list
  FROM hvadmin.dc o ORDER BY o.a;
SELECT a FROM hvadmin.dc o
 WHERE EXISTS (SELECT 1 FROM hvadmin.dc2 i
                WHERE i.b = o.b AND EXISTS (SELECT 1 FROM hvadmin.dc x WHERE x.c = o.c AND x.b = i.b))
 ORDER BY a;
SELECT a, l.w FROM hvadmin.dc o,
       LATERAL (SELECT w FROM hvadmin.dc2 i WHERE i.b = o.b ORDER BY w LIMIT 1) l
 ORDER BY a;
WITH u AS (UPDATE hvadmin.dc2 SET w = upper(w) WHERE b = 40 RETURNING k, b, w)
SELECT * FROM u ORDER BY k;
-- A view over the template (its query is rerouted at planning).
SELECT * FROM public.dc_view ORDER BY b;
-- PL/pgSQL with a row variable of the template's type.
DO $$
DECLARE
  r hvadmin.dc;
BEGIN
  SELECT * INTO r FROM hvadmin.dc WHERE b = 11;
  RAISE NOTICE 'a=% b=% c=%', r.a, r.b, r.c;
  r.a := 8; r.b := 80; r.c := 800;
  INSERT INTO hvadmin.dc SELECT r.*;
END $$;
-- Prepared statements.
PREPARE dc_upd(int, int) AS UPDATE hvadmin.dc SET c = $2 WHERE b = $1 RETURNING a, b, c;
EXECUTE dc_upd(80, 801);
SET plan_cache_mode = force_generic_plan;
EXECUTE dc_upd(80, 802);
RESET plan_cache_mode;
DEALLOCATE dc_upd;
-- The final contents of the temporary tables, by explicit column names.
SELECT a, b, c FROM pg_temp.dc ORDER BY a;
SELECT k, b, w FROM pg_temp.dc2 ORDER BY k;
-- The templates stay empty.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.dc) AS dc, (SELECT count(*) FROM hvadmin.dc2) AS dc2;
RESET halvet.enabled;
-- An adopted hand-made table whose dropped column is elsewhere than the
-- template's.
CREATE TEMP TABLE dc3 (a int, b int, x int, c int);
ALTER TABLE pg_temp.dc3 DROP COLUMN x;
CREATE UNIQUE INDEX ON pg_temp.dc3 (b);
INSERT INTO pg_temp.dc3 VALUES (1, 10, 100);
SELECT public.dc_columns('hvadmin.dc3') AS template, public.dc_columns('pg_temp.dc3') AS temp;
SELECT a, b, c FROM hvadmin.dc3;
INSERT INTO hvadmin.dc3 VALUES (2, 20, 200);
INSERT INTO hvadmin.dc3 (c, b, a) VALUES (300, 30, 3);
SELECT t FROM hvadmin.dc3 t ORDER BY a;
UPDATE hvadmin.dc3 SET c = c + b WHERE a = 2 RETURNING *;
INSERT INTO hvadmin.dc3 VALUES (4, 30, 1) ON CONFLICT (b) DO UPDATE SET c = EXCLUDED.c RETURNING a, b, c;
DELETE FROM hvadmin.dc3 WHERE b = 10 RETURNING c, b, a;
SELECT b, i.a, i.c, d.k, d.w FROM hvadmin.dc3 i JOIN hvadmin.dc2 d USING (b) ORDER BY b;
SELECT a, b, c FROM pg_temp.dc3 ORDER BY a;
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.dc3;
RESET halvet.enabled;
DROP VIEW public.dc_view;
DROP FUNCTION public.dc_columns(regclass);
DROP SCHEMA hvadmin CASCADE;
