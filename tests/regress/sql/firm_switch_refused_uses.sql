-- The forms in which a statement can name, by its unqualified name, an old
-- firm's temp table that a firm switch drops.  The change of halvet.schema
-- is made inside a function just before the statement: the switch comes
-- first, so that in each form the name finds firm B's template, and firm A's
-- table of other columns is gone.  (A statement analysed before a switch
-- that drops a table it names is refused with the module's error; every
-- way of changing the setting from SQL now switches before that.)

SET client_min_messages = warning;
DROP SCHEMA IF EXISTS su_a, su_b CASCADE;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql

CREATE SCHEMA su_a;
CREATE TABLE su_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE su_a.lines (id int, qty int);
INSERT INTO su_a.halvet_tables VALUES ('lines', 'PRESERVE');

CREATE SCHEMA su_b;
CREATE TABLE su_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE su_b.lines (id int, qty bigint);
CREATE UNLOGGED TABLE su_b.orders (id int, amount int);
INSERT INTO su_b.halvet_tables VALUES ('lines', 'PRESERVE'), ('orders', 'PRESERVE');

CREATE VIEW public.su_temps AS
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
CREATE FUNCTION public.su_unseen(firm text, stmt text) RETURNS void
    LANGUAGE plpgsql AS $$
DECLARE
    ignored text;
BEGIN
    ignored := set_config('halvet.schema', firm, false);
    EXECUTE stmt;
END $$;

-- Reads lines by its unqualified name, in a statement of its own.
CREATE FUNCTION public.su_count() RETURNS bigint LANGUAGE plpgsql
    AS $$ BEGIN RETURN (SELECT count(*) FROM lines); END $$;

\c
-- pg_temp comes first: lines means firm A's temp table while it exists,
-- firm B's template once it is gone.
SET search_path = su_b, public;
\set VERBOSITY terse
-- Back on firm A with its lines table holding one row; each case names
-- firm B unseen and runs its statement.
\set prep 'SET halvet.schema = su_a; SELECT 1 AS on_a; DELETE FROM su_a.lines; INSERT INTO su_a.lines VALUES (1, 3);'
-- The look runs with the module off, so that it makes no switch itself.
\set look 'SET halvet.enabled = off; SELECT * FROM public.su_temps ORDER BY relname; SELECT * FROM pg_temp.lines; RESET halvet.enabled;'

-- Case 1: in a sub-select of WHERE.
:prep
SELECT public.su_unseen('su_b', $$SELECT 1 AS x WHERE EXISTS (SELECT 1 FROM lines)$$);
:look
-- Case 2: in a WITH item.
:prep
SELECT public.su_unseen('su_b', $$WITH w AS (SELECT * FROM lines) SELECT * FROM w$$);
:look
-- Case 3: in a LATERAL sub-select joined to a firm B template.
:prep
SELECT public.su_unseen('su_b', $$SELECT * FROM su_b.orders o JOIN LATERAL (SELECT * FROM lines l WHERE l.id = o.id) s ON true$$);
:look
-- Case 4: as the source of an INSERT into firm B's template.
:prep
SELECT public.su_unseen('su_b', $$INSERT INTO su_b.lines SELECT * FROM lines$$);
:look
-- Case 5: under EXPLAIN, planned without passing parse analysis.
:prep
SELECT public.su_unseen('su_b', $$EXPLAIN (COSTS OFF) SELECT * FROM lines$$);
:look
-- Case 6: in a cursor, planned by DECLARE.
:prep
BEGIN;
SELECT public.su_unseen('su_b', $$DECLARE c CURSOR FOR SELECT * FROM lines$$);
ROLLBACK;
:look
-- Case 7: in CREATE TABLE AS.
:prep
SELECT public.su_unseen('su_b', $$CREATE TEMP TABLE su_copy AS SELECT * FROM lines$$);
:look
DROP TABLE su_copy;
-- Case 8: in PREPARE, analysed after the change of halvet.schema.
:prep
SELECT public.su_unseen('su_b', $$PREPARE su_p AS SELECT * FROM lines$$);
:look
DEALLOCATE su_p;
-- Case 9: in a statement prepared on firm A and planned at its first
-- EXECUTE.
:prep
PREPARE su_p AS SELECT * FROM lines;
SELECT public.su_unseen('su_b', $$EXECUTE su_p$$);
:look
DEALLOCATE su_p;
-- Case 10: only inside a function the statement calls: the switch is made,
-- and the function's own statement finds firm B's template.
:prep
SELECT public.su_unseen('su_b', $$SELECT public.su_count()$$);
:look

-- After case 10 the session is on firm B.
SHOW halvet.schema;
INSERT INTO lines VALUES (2, 9000000000);
SELECT * FROM lines;

-- Clean up.
\set VERBOSITY default
RESET halvet.schema;
RESET search_path;
SET client_min_messages = warning;
DROP FUNCTION public.su_count();
DROP FUNCTION public.su_unseen(text, text);
DROP VIEW public.su_temps;
DROP SCHEMA hvadmin, su_a, su_b CASCADE;
RESET client_min_messages;
