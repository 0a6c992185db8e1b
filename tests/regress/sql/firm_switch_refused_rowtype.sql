-- A statement that names an old firm's temp table only through its row
-- type (a cast to it, an array of it) names that table.  The change of
-- halvet.schema is made inside a function just before the statement: the
-- switch, which drops the table and with it the type, comes first, so the
-- type the statement names is firm B's.

SET client_min_messages = warning;
DROP SCHEMA IF EXISTS rt_a, rt_b CASCADE;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql

CREATE SCHEMA rt_a;
CREATE TABLE rt_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE rt_a.lines (id int, qty int);
INSERT INTO rt_a.halvet_tables VALUES ('lines', 'PRESERVE');

CREATE SCHEMA rt_b;
CREATE TABLE rt_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE rt_b.lines (id int, qty bigint);
INSERT INTO rt_b.halvet_tables VALUES ('lines', 'PRESERVE');

-- The session's temp tables, looked at with the module off so that the
-- look itself makes no switch.
CREATE VIEW public.rt_temps AS
SELECT c.relname,
       string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod),
                  ', ' ORDER BY a.attnum) AS columns
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_attribute a
    ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
 WHERE c.relnamespace = pg_catalog.pg_my_temp_schema() AND c.relkind = 'r'
 GROUP BY c.relname;

-- A change of halvet.schema inside a function, by a plain PL/pgSQL
-- assignment, and the statement that EXECUTE runs next: the module sees
-- the change at the next query that PL/pgSQL analyses (the EXECUTE's
-- string is one), before the statement itself is analysed.
CREATE FUNCTION public.rt_unseen(firm text, stmt text) RETURNS void
    LANGUAGE plpgsql AS $$
DECLARE
    ignored text;
BEGIN
    ignored := set_config('halvet.schema', firm, false);
    EXECUTE stmt;
END $$;

\c
SET search_path = rt_a, public;
\set VERBOSITY terse
-- Back on firm A with its lines table holding one row; each case names
-- firm B unseen and runs its statement.
\set prep 'SET halvet.schema = rt_a; SELECT 1 AS on_a; TRUNCATE lines; INSERT INTO lines VALUES (1, 3);'
\set look 'SET halvet.enabled = off; SELECT * FROM public.rt_temps ORDER BY relname; RESET halvet.enabled;'

SET halvet.schema = rt_a;
INSERT INTO lines VALUES (1, 3);

-- Case 1: a cast of NULL to the row type.
:prep
SELECT public.rt_unseen('rt_b', $$SELECT NULL::lines AS r$$);
:look
-- Case 2: a literal of the row type.
:prep
SELECT public.rt_unseen('rt_b', $$SELECT '(1,2)'::lines AS r$$);
:look
-- Case 3: an array of the row type.
:prep
SELECT public.rt_unseen('rt_b', $$SELECT ARRAY[]::lines[] AS r$$);
:look
-- Case 4: a row constructor cast in WHERE.
:prep
SELECT public.rt_unseen('rt_b', $$SELECT 1 AS x WHERE ROW(1, 2)::lines IS NOT NULL$$);
:look

-- A SET makes the switch; firm B's lines gets its own temp table.
SET halvet.schema = rt_b;
SHOW halvet.schema;
INSERT INTO rt_b.lines VALUES (2, 9000000000);
SELECT * FROM rt_b.lines;
SET halvet.enabled = off;
SELECT * FROM public.rt_temps ORDER BY relname;
RESET halvet.enabled;

-- Clean up.
\set VERBOSITY default
RESET halvet.schema;
RESET search_path;
SET client_min_messages = warning;
DROP VIEW public.rt_temps;
DROP FUNCTION public.rt_unseen(text, text);
DROP SCHEMA hvadmin, rt_a, rt_b CASCADE;
RESET client_min_messages;
