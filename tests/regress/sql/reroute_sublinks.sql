-- A template named only inside a sub-link, in each place of a statement
-- where an expression may hold one: the statement's own range table names
-- no template, so only the walk through its expressions finds it.  Every
-- figure below counts or sums the session's rows; read from the template
-- table itself they would be 0 or null.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.sl_a (id int, v int);
INSERT INTO hvadmin.halvet_tables VALUES ('sl_a', 'PRESERVE');
CREATE TABLE public.sl_log (what text PRIMARY KEY, n bigint);
\c
INSERT INTO hvadmin.sl_a VALUES (1, 10), (2, 20), (3, 30);
-- Reading statements: FROM-clause function, VALUES in FROM, LATERAL
-- function, ORDER BY, LIMIT, a join condition, a CASE in the target list.
SELECT count(*) AS function_arg
  FROM generate_series(1, (SELECT max(id) FROM hvadmin.sl_a));
SELECT n AS values_in_from FROM (VALUES ((SELECT sum(v) FROM hvadmin.sl_a))) x(n);
SELECT count(*) AS lateral_function
  FROM (VALUES (1)) x(lo),
       LATERAL generate_series(lo, (SELECT count(*) FROM hvadmin.sl_a)::int) g;
SELECT g AS ordered FROM generate_series(1, 3) g
 ORDER BY (SELECT v FROM hvadmin.sl_a WHERE id = g) DESC;
SELECT g AS limited FROM generate_series(1, 10) g
 LIMIT (SELECT count(*) FROM hvadmin.sl_a);
SELECT count(*) AS join_condition
  FROM generate_series(1, 5) g
  JOIN generate_series(1, 5) h ON g = h AND g IN (SELECT id FROM hvadmin.sl_a);
SELECT CASE WHEN EXISTS (SELECT 1 FROM hvadmin.sl_a WHERE v = 20)
            THEN 'found' ELSE 'missing' END AS case_exists;
-- Writing statements on an ordinary table: VALUES, UPDATE SET, RETURNING,
-- ON CONFLICT DO UPDATE, MERGE conditions and actions.
INSERT INTO public.sl_log VALUES ('values', (SELECT count(*) FROM hvadmin.sl_a));
INSERT INTO public.sl_log VALUES ('update', 0);
UPDATE public.sl_log SET n = (SELECT sum(v) FROM hvadmin.sl_a) WHERE what = 'update';
INSERT INTO public.sl_log VALUES ('returning', 0)
  RETURNING (SELECT max(v) FROM hvadmin.sl_a) AS returning_max;
INSERT INTO public.sl_log VALUES ('values', 0)
  ON CONFLICT (what) DO UPDATE SET n = (SELECT min(v) FROM hvadmin.sl_a);
MERGE INTO public.sl_log l
USING (VALUES ('merge')) s(what) ON l.what = s.what
 WHEN NOT MATCHED AND EXISTS (SELECT 1 FROM hvadmin.sl_a)
   THEN INSERT VALUES (s.what, (SELECT count(*) * 100 FROM hvadmin.sl_a));
SELECT what, n FROM public.sl_log ORDER BY what;
-- The template table itself was never read or written.
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.sl_a;
RESET halvet.enabled;
DROP TABLE public.sl_log;
SET client_min_messages = warning;
DROP SCHEMA hvadmin CASCADE;
