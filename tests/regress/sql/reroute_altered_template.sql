-- A template whose columns change after the session made its temporary
-- table: the next reference fails with the structure error (42P07) until the
-- session's table is dropped; the old rows stay readable in that table; then
-- a fresh table with the new columns is made.  Changes that leave the live
-- columns alone keep the table and its rows, and reach it: the new default
-- fills the next row.
-- The fixture (notices of the clean-up depend on what ran before).
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE TABLE public.al_cases (name text PRIMARY KEY, change text, conflict bool);
INSERT INTO public.al_cases VALUES
  ('al_add',      'ADD COLUMN w int',                   true),
  ('al_drop',     'DROP COLUMN v',                      true),
  ('al_type',     'ALTER COLUMN v TYPE bigint',         true),
  ('al_typmod',   'ALTER COLUMN s TYPE varchar(20)',    true),
  ('al_rename',   'RENAME COLUMN v TO vv',              true),
  ('al_default',  'ALTER COLUMN v SET DEFAULT 5',       false),
  ('al_notnull',  'ALTER COLUMN id SET NOT NULL',       false),
  ('al_check',    'ADD CONSTRAINT al_check_v CHECK (v > 0)', false),
  ('al_readd',    'DROP COLUMN s, ADD COLUMN s varchar(10)', false);
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT * FROM public.al_cases ORDER BY name LOOP
    EXECUTE format('CREATE UNLOGGED TABLE hvadmin.%I (id int, v int, s varchar(10))', r.name);
    INSERT INTO hvadmin.halvet_tables VALUES (r.name, 'PRESERVE');
  END LOOP;
END $$;
CREATE FUNCTION public.al_try(q text) RETURNS text
LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE q;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ' ' || SQLERRM;
END $$;
CREATE FUNCTION public.al_rows(rel text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
  t text;
BEGIN
  EXECUTE format('SELECT string_agg(x::text, '' '' ORDER BY x::text) FROM %s x', rel) INTO t;
  RETURN t;
END $$;
CREATE FUNCTION public.al_columns(rel text) RETURNS text
  LANGUAGE sql AS $$
  SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum)
    FROM pg_attribute WHERE attrelid = rel::regclass AND attnum > 0 AND NOT attisdropped
$$;
\c
-- Each template in use, with two rows in the session's table.
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT * FROM public.al_cases ORDER BY name LOOP
    EXECUTE format('INSERT INTO hvadmin.%I VALUES (1, 1, ''a''), (2, 2, ''b'')', r.name);
  END LOOP;
END $$;
-- The change, made in this session.
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT * FROM public.al_cases ORDER BY name LOOP
    EXECUTE format('ALTER TABLE hvadmin.%I %s', r.name, r.change);
  END LOOP;
END $$;
-- The next reference, shown for one case ...
SELECT * FROM hvadmin.al_add;
-- ... and for all, twice: a read and a write.
SELECT name, conflict,
       public.al_try(format('SELECT * FROM hvadmin.%I', name)) AS read,
       public.al_try(format('INSERT INTO hvadmin.%I (id) VALUES (3)', name)) AS write
  FROM public.al_cases ORDER BY name;
-- The rows are still where they were: in the session's old tables, with the
-- old columns (the write went in where the structure still matches).
SELECT name, public.al_columns(format('pg_temp.%I', name)) AS temp_columns,
       public.al_rows(format('pg_temp.%I', name)) AS temp_rows
  FROM public.al_cases ORDER BY name;
SELECT * FROM pg_temp.al_add ORDER BY id;
-- al_readd now has a dropped column before s, the kept table has not: a
-- write through the template still lands in the named columns.
INSERT INTO hvadmin.al_readd (s, id) VALUES ('f', 6);
UPDATE hvadmin.al_readd SET s = s || 'x' WHERE id = 1 RETURNING *;
SELECT id, v, s FROM pg_temp.al_readd ORDER BY id;
-- Nothing went to the templates.
SET halvet.enabled = off;
SELECT name, public.al_rows(format('hvadmin.%I', name)) AS template_rows
  FROM public.al_cases ORDER BY name;
RESET halvet.enabled;
-- Still failing in a later transaction.
SELECT count(*) FROM hvadmin.al_type;
-- Dropping the session's table ends it: a fresh table with the template's
-- new columns.
DROP TABLE pg_temp.al_add;
SELECT * FROM hvadmin.al_add;
INSERT INTO hvadmin.al_add VALUES (4, 4, 'd', 44);
SELECT * FROM pg_temp.al_add;
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT * FROM public.al_cases WHERE conflict AND name <> 'al_add' ORDER BY name LOOP
    EXECUTE format('DROP TABLE pg_temp.%I', r.name);
  END LOOP;
END $$;
SELECT name,
       public.al_try(format('INSERT INTO hvadmin.%I (id) VALUES (5)', name)) AS write
  FROM public.al_cases ORDER BY name;
SELECT name,
       public.al_columns(format('hvadmin.%I', name)) = public.al_columns(format('pg_temp.%I', name))
         AS same_columns,
       public.al_columns(format('pg_temp.%I', name)) AS temp_columns,
       public.al_rows(format('hvadmin.%I', name)) AS rows
  FROM public.al_cases ORDER BY name;
DROP FUNCTION public.al_try(text);
DROP FUNCTION public.al_rows(text);
DROP FUNCTION public.al_columns(text);
DROP TABLE public.al_cases;
DROP SCHEMA hvadmin CASCADE;
