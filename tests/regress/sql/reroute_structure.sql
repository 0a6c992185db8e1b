-- A table of the template's name that the session already has in its
-- temporary schema is adopted when its live columns equal the template's
-- (name, type, type modifier, in order); otherwise every reference to the
-- template fails with SQLSTATE 42P07 until that table is dropped.
-- The fixture (notices of the clean-up depend on what ran before).
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
-- Cases: the template's columns, and the columns of a temporary table of the
-- same name made by hand before the template is first used.  "drop" lists
-- columns dropped from the hand-made table right after its creation.
CREATE TABLE public.st_cases (name text PRIMARY KEY, tmpl_cols text,
                              temp_cols text, temp_drop text, adopt bool);
INSERT INTO public.st_cases VALUES
  ('st_equal',    'id int, v int',  'id int, v int',                  NULL,   true),
  ('st_notnull',  'id int, v int',  'id int NOT NULL DEFAULT 1, v int NOT NULL DEFAULT 1', NULL, true),
  ('st_default',  'id int, v int',  'id int DEFAULT 5, v int DEFAULT 0', NULL, true),
  ('st_check',    'id int, v int',  'id int CHECK (id > 0), v int',   NULL,   true),
  ('st_index',    'id int, v int',  'id int UNIQUE, v int UNIQUE',    NULL,   true),
  ('st_collate',  'id int, s text', 'id int, s text COLLATE "C"',     NULL,   true),
  ('st_dropmid',  'id int, v int',  'id int, x int, v int',           'x',    true),
  ('st_dropends', 'id int, v int',  'a int, id int, v int, z int',    'a, DROP z', true),
  ('st_nocols',   '',               '',                               NULL,   true),
  ('st_order',    'id int, v int',  'v int, id int',                  NULL,   false),
  ('st_extra',    'id int, v int',  'id int, v int, w int',           NULL,   false),
  ('st_missing',  'id int, v int',  'id int',                         NULL,   false),
  ('st_case',     'id int, v int',  '"ID" int, v int',                NULL,   false),
  ('st_rename',   'id int, v int',  'id int, w int',                  NULL,   false),
  ('st_typmod',   'id int, s varchar(10)', 'id int, s varchar(20)',   NULL,   false),
  ('st_type',     'id int, v int',  'id bigint, v int',               NULL,   false),
  ('st_dropped_live', 'id int, v int', 'id int, v int',               'v',    false);
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT * FROM public.st_cases ORDER BY name LOOP
    EXECUTE format('CREATE UNLOGGED TABLE hvadmin.%I (%s)', r.name, r.tmpl_cols);
    INSERT INTO hvadmin.halvet_tables VALUES (r.name, 'PRESERVE');
  END LOOP;
END $$;
-- Number of rows of a relation.
CREATE FUNCTION public.st_count(rel text) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  n bigint;
BEGIN
  EXECUTE 'SELECT count(*) FROM ' || rel INTO n;
  RETURN n;
END $$;
-- Runs a statement; gives 'ok' or the error's SQLSTATE and message.
CREATE FUNCTION public.st_try(q text) RETURNS text
LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE q;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ' ' || SQLERRM;
END $$;
-- Runs a statement; gives 'ok' or the error's hint.
CREATE FUNCTION public.st_try_hint(q text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
  h text;
BEGIN
  EXECUTE q;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS h = PG_EXCEPTION_HINT;
  RETURN h;
END $$;
\c
-- The hand-made tables, each with one row, before any template is used.
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT * FROM public.st_cases ORDER BY name LOOP
    EXECUTE format('CREATE TEMP TABLE %I (%s)', r.name, r.temp_cols);
    IF r.temp_drop IS NOT NULL THEN
      EXECUTE format('ALTER TABLE pg_temp.%I DROP %s', r.name, r.temp_drop);
    END IF;
    EXECUTE format('INSERT INTO pg_temp.%I DEFAULT VALUES', r.name);
  END LOOP;
END $$;
-- A first statement reads the registry (a function of the database's own in
-- FROM may reach a template), so that the DEBUG1 line below is adoption's
-- alone.
SELECT * FROM public.st_count('public.st_cases') AS cases;
-- Adoption of a matching table is reported at DEBUG1 ...
SET client_min_messages = debug1;
SELECT count(*) FROM hvadmin.st_equal;
RESET client_min_messages;
-- ... and the adopted table keeps its rows and serves the template.
INSERT INTO hvadmin.st_equal VALUES (2, 20);
SELECT * FROM hvadmin.st_equal ORDER BY id NULLS FIRST;
SELECT * FROM pg_temp.st_equal ORDER BY id NULLS FIRST;
-- A table with other columns: the structure error.
SELECT count(*) FROM hvadmin.st_order;
\set VERBOSITY sqlstate
SELECT count(*) FROM hvadmin.st_order;
\set VERBOSITY default
-- Every case, referenced twice: matching tables are adopted (the template
-- then shows the hand-made row), the others fail both times the same way
-- (message of the first reference, hint of the second).
SELECT name, adopt,
       public.st_try(format('SELECT count(*) FROM hvadmin.%I', name)) AS first,
       public.st_try_hint(format('SELECT count(*) FROM hvadmin.%I', name)) AS second
  FROM public.st_cases ORDER BY name;
SELECT name, adopt, public.st_count(format('hvadmin.%I', name)) AS rows
  FROM public.st_cases WHERE adopt ORDER BY name;
-- Nothing reached the templates themselves.
SET halvet.enabled = off;
SELECT name, public.st_count(format('hvadmin.%I', name)) AS rows
  FROM public.st_cases ORDER BY name;
RESET halvet.enabled;
-- Still failing at the next reference, also inside a transaction, until the
-- conflicting table is dropped; then a fresh table with the template's
-- columns is made and used.
BEGIN;
SELECT * FROM hvadmin.st_missing;
ROLLBACK;
SELECT * FROM hvadmin.st_missing;
DROP TABLE pg_temp.st_missing;
SELECT * FROM hvadmin.st_missing;
SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum)
       AS fresh_table
  FROM pg_attribute
 WHERE attrelid = 'pg_temp.st_missing'::regclass AND attnum > 0 AND NOT attisdropped;
INSERT INTO hvadmin.st_missing VALUES (1, 1);
SELECT * FROM pg_temp.st_missing;
-- The other conflicting tables dropped too: every template now works on a
-- table with its own columns.
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT * FROM public.st_cases WHERE NOT adopt AND name <> 'st_missing' LOOP
    EXECUTE format('DROP TABLE pg_temp.%I', r.name);
  END LOOP;
END $$;
SELECT name, public.st_try(format('INSERT INTO hvadmin.%I DEFAULT VALUES', name)) AS insert
  FROM public.st_cases WHERE NOT adopt ORDER BY name;
SELECT c.name, c.tmpl_cols,
       (SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum)
          FROM pg_attribute
         WHERE attrelid = format('pg_temp.%I', c.name)::regclass
           AND attnum > 0 AND NOT attisdropped) AS temp_columns,
       public.st_count(format('pg_temp.%I', c.name)) AS rows
  FROM public.st_cases c WHERE NOT c.adopt ORDER BY c.name;
DROP FUNCTION public.st_try(text);
DROP FUNCTION public.st_try_hint(text);
DROP FUNCTION public.st_count(text);
DROP TABLE public.st_cases;
DROP SCHEMA hvadmin CASCADE;
