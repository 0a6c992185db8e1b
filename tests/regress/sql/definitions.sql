-- Definitions that the server stores (views, rules, SQL-standard function
-- bodies), created with the module on, name the template, not the creating
-- session's table, and every session's use of them reaches its own table.
-- Set-returning SQL functions that the planner inlines do too.  A
-- materialized view over a template is refused.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.df_t (id int, v text);
CREATE UNLOGGED TABLE hvadmin.df_log (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('df_t', 'PRESERVE'), ('df_log', 'PRESERVE');
CREATE TABLE public.df_orders (id int);
-- Objects that depend on a relation, and the kind of that relation.
CREATE FUNCTION public.df_depends(obj regclass) RETURNS TABLE (on_rel text, persistence "char")
LANGUAGE sql AS $$
  SELECT DISTINCT regexp_replace(d.refobjid::regclass::text, 'pg_temp_[0-9]+', 'pg_temp_N'), c.relpersistence
    FROM pg_depend d JOIN pg_rewrite r ON r.oid = d.objid
    JOIN pg_class c ON c.oid = d.refobjid
   WHERE d.classid = 'pg_rewrite'::regclass AND r.ev_class = obj AND d.refobjid <> obj
     AND d.refclassid = 'pg_class'::regclass
   ORDER BY 1
$$;
-- What the templates' own tables hold.
CREATE FUNCTION public.df_template_rows() RETURNS TABLE (df_t bigint, df_log bigint)
LANGUAGE plpgsql SET halvet.enabled = off AS $$
BEGIN
  RETURN QUERY SELECT (SELECT count(*) FROM hvadmin.df_t), (SELECT count(*) FROM hvadmin.df_log);
END $$;
\c
-- The session has used the template already.
INSERT INTO hvadmin.df_t VALUES (1, 'one');
--
-- Views.
--
CREATE VIEW public.df_v AS SELECT id, v FROM hvadmin.df_t WHERE id > 0;
SELECT relpersistence FROM pg_class WHERE oid = 'public.df_v'::regclass;
SELECT * FROM public.df_depends('public.df_v');
SELECT pg_get_viewdef('public.df_v'::regclass);
SELECT * FROM public.df_v;
CREATE OR REPLACE VIEW public.df_v AS
  SELECT id, v, (SELECT count(*) FROM hvadmin.df_t) AS n FROM hvadmin.df_t WHERE id > 0;
SELECT * FROM public.df_depends('public.df_v');
SELECT * FROM public.df_v;
-- An unqualified name finds the session's table first (the temporary
-- schema is searched first); in a stored definition it means the template.
SET search_path = hvadmin, public;
CREATE VIEW public.df_v_unq AS SELECT id FROM df_t;
WITH df_t AS (SELECT 42 AS id) SELECT * FROM df_t;
CREATE VIEW public.df_v_cte AS WITH df_t AS (SELECT 42 AS id) SELECT id FROM df_t;
RESET search_path;
SELECT relpersistence FROM pg_class WHERE oid = 'public.df_v_unq'::regclass;
SELECT * FROM public.df_depends('public.df_v_unq');
SELECT * FROM public.df_v_cte;
-- Writes through an updatable view reach the session's table.
INSERT INTO public.df_v_unq VALUES (2);
SELECT * FROM public.df_v ORDER BY id;
-- Named explicitly, the session's table gives a temporary view, as for any
-- temporary table.
CREATE VIEW df_v_temp AS SELECT id FROM pg_temp.df_t;
SELECT relpersistence FROM pg_class WHERE oid = 'df_v_temp'::regclass;
DROP VIEW df_v_temp;
--
-- A rule whose action writes a template.
--
CREATE RULE df_log_orders AS ON INSERT TO public.df_orders
  DO ALSO INSERT INTO hvadmin.df_log VALUES (NEW.id);
SET search_path = hvadmin, public;
INSERT INTO df_log VALUES (0);
CREATE RULE df_log_orders_unq AS ON UPDATE TO public.df_orders
  DO ALSO INSERT INTO df_log VALUES (NEW.id * 10);
RESET search_path;
SELECT * FROM public.df_depends('public.df_orders');
INSERT INTO public.df_orders VALUES (5);
UPDATE public.df_orders SET id = 6;
SELECT * FROM hvadmin.df_log ORDER BY id;
--
-- SQL-standard function bodies.
--
CREATE FUNCTION public.df_count() RETURNS bigint LANGUAGE sql
BEGIN ATOMIC
  SELECT count(*) FROM hvadmin.df_t;
END;
CREATE FUNCTION public.df_add(i int) RETURNS void LANGUAGE sql
BEGIN ATOMIC
  INSERT INTO hvadmin.df_t VALUES (i, 'added');
END;
-- Set-returning and STABLE: the planner inlines it.
CREATE FUNCTION public.df_rows() RETURNS SETOF hvadmin.df_t LANGUAGE sql STABLE
BEGIN ATOMIC
  SELECT * FROM hvadmin.df_t ORDER BY id;
END;
SET search_path = hvadmin, public;
CREATE FUNCTION public.df_rows_unq() RETURNS SETOF int LANGUAGE sql STABLE
BEGIN ATOMIC
  SELECT id FROM df_t ORDER BY id;
END;
RESET search_path;
SELECT count(*) AS depends_on_session_tables FROM pg_depend d JOIN pg_proc p ON p.oid = d.objid
 WHERE d.classid = 'pg_proc'::regclass AND p.proname LIKE 'df\_%'
   AND d.refclassid = 'pg_class'::regclass
   AND d.refobjid IN (SELECT oid FROM pg_class WHERE relnamespace = pg_my_temp_schema());
SELECT public.df_add(3);
SELECT public.df_count();
SELECT * FROM public.df_rows();
SELECT * FROM public.df_rows_unq();
SELECT count(*) FROM public.df_rows() r JOIN public.df_v v USING (id);
-- Its plan calls the function, whose body is planned for the session's
-- table; a function over an ordinary table is still inlined.
EXPLAIN (COSTS OFF) SELECT * FROM public.df_rows();
CREATE FUNCTION public.df_orders_rows() RETURNS SETOF int LANGUAGE sql STABLE
BEGIN ATOMIC
  SELECT id FROM public.df_orders;
END;
EXPLAIN (COSTS OFF) SELECT * FROM public.df_orders_rows();
-- A set-returning function with its body as a string, reading the template
-- through a view, reaches the session's table as well.
CREATE FUNCTION public.df_rows_text() RETURNS SETOF int LANGUAGE sql STABLE
  AS $$ SELECT id FROM public.df_v ORDER BY id $$;
SELECT * FROM public.df_rows_text();
-- A prepared statement over an inlined function.
PREPARE df_p AS SELECT count(*) FROM public.df_rows();
EXECUTE df_p;
EXECUTE df_p;
--
-- Another session uses the same definitions on its own, empty tables.
--
\c
SELECT * FROM public.df_v;
SELECT public.df_count();
SELECT * FROM public.df_rows();
INSERT INTO public.df_orders VALUES (7);
SELECT * FROM hvadmin.df_log;
SELECT public.df_add(10);
SELECT * FROM public.df_rows_text();
SELECT id FROM public.df_v_unq;
--
-- Materialized views over a template are refused: they would keep one
-- session's rows for all.
--
CREATE MATERIALIZED VIEW public.df_mv AS SELECT * FROM hvadmin.df_t;
CREATE MATERIALIZED VIEW public.df_mv AS SELECT * FROM hvadmin.df_t WITH NO DATA;
CREATE MATERIALIZED VIEW public.df_mv AS SELECT * FROM public.df_v;
CREATE MATERIALIZED VIEW public.df_mv AS SELECT * FROM public.df_rows();
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF)
  CREATE MATERIALIZED VIEW public.df_mv AS SELECT * FROM hvadmin.df_t;
SELECT count(*) AS matviews FROM pg_matviews WHERE matviewname = 'df_mv';
-- One made with the module off is not refreshed with a session's rows.
SET halvet.enabled = off;
CREATE MATERIALIZED VIEW public.df_mv AS SELECT * FROM hvadmin.df_t;
RESET halvet.enabled;
REFRESH MATERIALIZED VIEW public.df_mv;
SELECT count(*) FROM public.df_mv;
DROP MATERIALIZED VIEW public.df_mv;
-- Over ordinary tables they work as always.
CREATE MATERIALIZED VIEW public.df_mv AS SELECT * FROM public.df_orders;
REFRESH MATERIALIZED VIEW public.df_mv;
SELECT count(*) FROM public.df_mv;
DROP MATERIALIZED VIEW public.df_mv;
-- Nothing reached the templates' own tables.
SELECT * FROM public.df_template_rows();
DEALLOCATE ALL;
DROP FUNCTION public.df_rows_text(), public.df_orders_rows(), public.df_count(),
    public.df_add(int), public.df_rows(), public.df_rows_unq();
DROP VIEW public.df_v_unq, public.df_v, public.df_v_cte;
DROP TABLE public.df_orders;
DROP FUNCTION public.df_depends(regclass);
DROP FUNCTION public.df_template_rows();
SET client_min_messages = warning;
DROP SCHEMA hvadmin CASCADE;
RESET client_min_messages;
