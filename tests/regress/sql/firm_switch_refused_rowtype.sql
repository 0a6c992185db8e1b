-- A statement that names an old firm's temp table only through its row
-- type (a cast to it, an array of it) still names that table: the firm
-- switch it triggers, which would drop the table and with it the type, is
-- refused with the module's error and changes nothing; a statement that
-- names no such table then makes the switch.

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

\c
SET search_path = rt_a, public;
\set VERBOSITY terse
-- Back on firm A with its lines table holding one row, then firm B named.
\set prep 'SET halvet.schema = rt_a; SELECT 1 AS on_a; TRUNCATE pg_temp.lines; INSERT INTO lines VALUES (1, 3); SET halvet.schema = rt_b;'
\set look 'SET halvet.enabled = off; SELECT * FROM public.rt_temps ORDER BY relname; SELECT * FROM pg_temp.lines; RESET halvet.enabled;'

SET halvet.schema = rt_a;
INSERT INTO lines VALUES (1, 3);

-- Case 1: a cast of NULL to the row type.
:prep
SELECT NULL::lines AS r;
:look
-- Case 2: a literal of the row type.
:prep
SELECT '(1,2)'::lines AS r;
:look
-- Case 3: an array of the row type.
:prep
SELECT ARRAY[]::lines[] AS r;
:look
-- Case 4: a row constructor cast in WHERE.
:prep
SELECT 1 AS x WHERE ROW(1, 2)::lines IS NOT NULL;
:look

-- A statement naming no old temp table makes the switch; firm B's lines
-- gets its own temp table.
SELECT 1 AS switch_now;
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
DROP SCHEMA hvadmin, rt_a, rt_b CASCADE;
RESET client_min_messages;
