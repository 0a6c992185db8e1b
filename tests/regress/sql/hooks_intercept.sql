-- Which statements the module's two hooks take up: not utility statements,
-- not while halvet.enabled is off, not the module's own SQL; but the
-- statements of functions called by a query, user code that the module's
-- own SQL runs, and every statement after one that failed inside the
-- module's work.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS hvadmin CASCADE;
DROP TABLE IF EXISTS public.hk_plain, public.hk_spy_log, public.hk_trig;
RESET client_min_messages;

CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/template_rows.sql
CREATE UNLOGGED TABLE hvadmin.hk_a (id int);
CREATE UNLOGGED TABLE hvadmin.hk_b (id int);
CREATE UNLOGGED TABLE hvadmin.hk_c (id int);
CREATE UNLOGGED TABLE hvadmin.hk_d (id int);
CREATE UNLOGGED TABLE hvadmin.hk_e (id int);
CREATE UNLOGGED TABLE hvadmin.hk_spy (id int);
INSERT INTO hvadmin.halvet_tables VALUES
    ('hk_a', NULL), ('hk_b', NULL), ('hk_c', NULL), ('hk_d', NULL),
    ('hk_e', NULL), ('hk_spy', NULL);
-- Rows in a template table itself, written by a session without the module.
SELECT public.write_template_itself('hvadmin.hk_spy', 'INSERT INTO hvadmin.hk_spy VALUES (1), (2), (3)');

-- The tablespace function runs inside the module's work, when a temporary
-- table is made.  It records how many rows it sees in the template hk_spy.
CREATE TABLE public.hk_spy_log (ord int GENERATED ALWAYS AS IDENTITY, seen bigint);
CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO public.hk_spy_log (seen) SELECT count(*) FROM hvadmin.hk_spy;
    RETURN NULL;
END $$;

CREATE FUNCTION public.hk_temps() RETURNS SETOF text LANGUAGE sql AS $$
    SELECT relname::text FROM pg_class
     WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r'
     ORDER BY relname COLLATE "C"
$$;

-- The templates the session knows, as the kit's monitor lists them (this
-- test's hvadmin is made by hand, without the kit).  Called in a target
-- list, not in FROM, it reads no registry itself: the count says whether a
-- statement before it did.
CREATE FUNCTION public.hk_templates(OUT template_schema name,
        OUT template_name name, OUT on_commit text, OUT temp_table oid,
        OUT state text, OUT size bigint)
    RETURNS SETOF record LANGUAGE C VOLATILE
    AS '$libdir/halvet', 'halvet_session_templates';

-- EXPLAIN of a statement, with the session's temporary schema shown without
-- its number.
CREATE FUNCTION public.hk_explain(stmt text) RETURNS SETOF text
    LANGUAGE plpgsql AS $$
DECLARE
    line text;
BEGIN
    FOR line IN EXECUTE 'EXPLAIN (COSTS OFF, VERBOSE) ' || stmt LOOP
        RETURN NEXT regexp_replace(line, 'pg_temp_[0-9]+', 'pg_temp_N', 'g');
    END LOOP;
END $$;

--
-- Utility statements pass both hooks untouched and build nothing, also when
-- they name a template (DDL acts on the template itself); other statements
-- that can reach no template build nothing either.  The first that may
-- reach one builds the cache.
--
\c
CREATE TABLE public.hk_plain (id int);
VACUUM public.hk_plain;
ANALYZE public.hk_plain;
COMMENT ON TABLE public.hk_plain IS 'plain';
SHOW halvet.enabled;
BEGIN;
LOCK TABLE public.hk_plain IN ACCESS SHARE MODE;
COMMENT ON TABLE hvadmin.hk_a IS 'template';
COMMIT;
DO $$ BEGIN END $$;
SELECT 1 AS first_other_statement;
SELECT 2 AS second_other_statement;
SELECT count(*) > 0 AS registry_read FROM (SELECT public.hk_templates()) s;
SELECT count(*) AS hk_b FROM hvadmin.hk_b;
SELECT count(*) > 0 AS registry_read FROM (SELECT public.hk_templates()) s;
SELECT * FROM public.hk_temps();
-- LOCK TABLE of a template concerns the session's table: it reads the
-- registry, but with no session table yet it makes none and locks nothing.
\c
BEGIN;
LOCK TABLE hvadmin.hk_a IN ACCESS SHARE MODE;
COMMIT;
SELECT count(*) > 0 AS registry_read FROM (SELECT public.hk_templates()) s;
SELECT * FROM public.hk_temps();

--
-- EXPLAIN is a utility statement, but the statement it explains is planned:
-- the planner hook takes that one up, builds the cache and reroutes it.
--
\c
EXPLAIN (COSTS OFF) SELECT * FROM hvadmin.hk_a;
SELECT * FROM public.hk_temps();
SELECT * FROM public.hk_explain('SELECT * FROM hvadmin.hk_a');

--
-- halvet.enabled off: nothing is built or logged, the template tables are
-- read and written directly.  On again, the module starts; off again, the
-- temporary table stays as it is; on again, the session goes on with it.
--
\c
SET halvet.enabled = off;
-- A write to a template without guard is refused, the module being
-- loaded; rows put there past it are read directly.
INSERT INTO hvadmin.hk_a VALUES (1), (2);
SELECT public.write_template_itself('hvadmin.hk_a', 'INSERT INTO hvadmin.hk_a VALUES (1), (2)');
SELECT count(*) AS hk_a FROM hvadmin.hk_a;
SELECT * FROM public.hk_explain('SELECT * FROM hvadmin.hk_a');
SELECT count(*) AS temp_tables FROM pg_class
 WHERE relnamespace = pg_my_temp_schema();
SELECT count(*) > 0 AS registry_read FROM (SELECT public.hk_templates()) s;
SET halvet.enabled = on;
SELECT count(*) AS hk_a FROM hvadmin.hk_a;
INSERT INTO hvadmin.hk_a VALUES (3);
SET halvet.enabled = off;
SELECT count(*) AS hk_a FROM hvadmin.hk_a;
SELECT count(*) AS temp_hk_a FROM pg_temp.hk_a;
SET halvet.enabled = on;
SELECT id AS hk_a FROM hvadmin.hk_a;
SELECT public.write_template_itself('hvadmin.hk_a', 'DELETE FROM hvadmin.hk_a');
RESET halvet.enabled;

--
-- The module's own statements pass the hooks, but the user code they run
-- does not: the tablespace function, run while a temporary table is made,
-- reads the session's hk_spy, not the template's 3 rows.  No table of the
-- session's can be made inside that work, so it reads nothing then (0), and
-- makes no temporary table for hk_spy.  Named by a statement of the session,
-- hk_spy is rerouted (0 rows); its own creation again sees nothing.
--
\c
TRUNCATE public.hk_spy_log;
INSERT INTO hvadmin.hk_b VALUES (1);
SELECT * FROM public.hk_temps();
SELECT seen FROM public.hk_spy_log ORDER BY ord;
SELECT count(*) AS hk_spy FROM hvadmin.hk_spy;
SELECT * FROM public.hk_temps();
SELECT seen FROM public.hk_spy_log ORDER BY ord;

--
-- Statements that a function runs are taken up like top-level ones when no
-- module work is under way: a PL/pgSQL function called by a query, a DO
-- block, a trigger.
--
CREATE FUNCTION public.hk_fill(n int) RETURNS bigint LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO hvadmin.hk_c SELECT g FROM generate_series(1, n) AS g;
    RETURN (SELECT count(*) FROM hvadmin.hk_c);
END $$;
CREATE TABLE public.hk_trig (id int);
CREATE FUNCTION public.hk_trig_fn() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO hvadmin.hk_e VALUES (NEW.id);
    RETURN NEW;
END $$;
CREATE TRIGGER hk_trig_ins AFTER INSERT ON public.hk_trig
    FOR EACH ROW EXECUTE FUNCTION public.hk_trig_fn();
\c
SELECT public.hk_fill(2) AS filled;
DO $$ BEGIN INSERT INTO hvadmin.hk_d VALUES (1), (2), (3); END $$;
INSERT INTO public.hk_trig VALUES (10), (20);
SELECT * FROM public.hk_temps();
SELECT (SELECT count(*) FROM hvadmin.hk_c) AS hk_c,
       (SELECT count(*) FROM hvadmin.hk_d) AS hk_d,
       (SELECT count(*) FROM hvadmin.hk_e) AS hk_e;
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.hk_c) AS hk_c,
       (SELECT count(*) FROM hvadmin.hk_d) AS hk_d,
       (SELECT count(*) FROM hvadmin.hk_e) AS hk_e;
RESET halvet.enabled;
DELETE FROM public.hk_trig;

--
-- An error inside the module's work ends the statement and nothing more:
-- the statement after it is taken up as usual.  A table of hk_a's name with
-- other columns makes every reference to hk_a fail, at parse analysis for a
-- query, at planning for EXPLAIN.
--
\c
CREATE TEMP TABLE hk_a (other int, columns int);
SELECT * FROM hvadmin.hk_a;
\echo :LAST_ERROR_SQLSTATE
INSERT INTO hvadmin.hk_b VALUES (1);
EXPLAIN (COSTS OFF) SELECT * FROM hvadmin.hk_a;
\echo :LAST_ERROR_SQLSTATE
INSERT INTO hvadmin.hk_c VALUES (1);
-- The same inside a transaction block, after a temporary table was made in
-- it: the rollback removes that table and the module forgets it, so the
-- next statement makes it again, and reads only its own row.
BEGIN;
INSERT INTO hvadmin.hk_d VALUES (1);
UPDATE hvadmin.hk_a SET id = 1;
ROLLBACK;
SELECT to_regclass('pg_temp.hk_d') IS NULL AS hk_d_gone;
INSERT INTO hvadmin.hk_d VALUES (2);
SELECT id AS hk_d FROM hvadmin.hk_d;
SELECT * FROM public.hk_temps();
DROP TABLE pg_temp.hk_a;
SELECT count(*) AS hk_a FROM hvadmin.hk_a;

-- An error of the server inside the module's SQL (the tablespace function is
-- missing) also ends only its statement.
ALTER FUNCTION public.get_temp_tablespace() RENAME TO hk_tablespace_away;
\set VERBOSITY terse
SELECT count(*) FROM hvadmin.hk_e;
\set VERBOSITY default
ALTER FUNCTION public.hk_tablespace_away() RENAME TO get_temp_tablespace;
SELECT count(*) AS hk_e FROM hvadmin.hk_e;
SELECT * FROM public.hk_temps();
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.hk_a) AS hk_a,
       (SELECT count(*) FROM hvadmin.hk_b) AS hk_b,
       (SELECT count(*) FROM hvadmin.hk_c) AS hk_c,
       (SELECT count(*) FROM hvadmin.hk_d) AS hk_d;
RESET halvet.enabled;

\c
SET client_min_messages = warning;
DROP SCHEMA hvadmin CASCADE;
DROP TABLE public.hk_plain, public.hk_spy_log, public.hk_trig;
DROP FUNCTION public.hk_temps(), public.hk_templates(), public.hk_explain(text), public.hk_fill(int),
    public.hk_trig_fn();
DROP FUNCTION public.get_temp_tablespace();
RESET client_min_messages;
