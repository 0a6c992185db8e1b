-- The extension's triggers on ALTER TABLE and on dropped objects look at a
-- command's kind before they check it.  Every kind of command that can
-- rename, move or attach a template, or drop one, is still refused or
-- followed; the others run on ordinary and partitioned tables as without
-- the extension, and a session that does not load the module stays
-- without it as it alters them.  In a database of its own.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_event_kinds;
RESET client_min_messages;
CREATE DATABASE halvet_event_kinds;
\c halvet_event_kinds

CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'ek_tmpl', 'id int, v int') AS tmpl,
       hvadmin.halvet_create_template('hvadmin', 'ek_gone', 'id int') AS gone,
       hvadmin.halvet_create_template('hvadmin', 'ek_gone2', 'id int') AS gone2,
       hvadmin.halvet_create_template('hvadmin', 'ek_att', 'id int') AS att;
CREATE SCHEMA ek_other;
CREATE TABLE public.ek_plain (id int PRIMARY KEY, note text);
CREATE TABLE public.ek_parent (id int) PARTITION BY RANGE (id);
CREATE TABLE public.ek_part PARTITION OF public.ek_parent FOR VALUES FROM (0) TO (10);
CREATE TABLE public.ek_lone (id int) PARTITION BY RANGE (id);

-- One command per row, each in a subtransaction of its own: what came of it.
CREATE FUNCTION public.ek_try(cmd text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE cmd;
    RETURN 'done';
EXCEPTION WHEN others THEN
    RETURN SQLSTATE || ' ' || SQLERRM;
END
$$;

-- A session that does not load the module (a maintenance connection).
\c -reuse-previous=on "options='-c session_preload_libraries='"
SELECT n, what, public.ek_try(cmd) AS outcome
  FROM (VALUES
    (1, 'ordinary table: SET STATISTICS', 'ALTER TABLE public.ek_plain ALTER COLUMN note SET STATISTICS 50'),
    (2, 'ordinary table: ADD COLUMN', 'ALTER TABLE public.ek_plain ADD COLUMN extra int'),
    (3, 'ordinary table: DROP COLUMN (drops an object)', 'ALTER TABLE public.ek_plain DROP COLUMN extra'),
    (4, 'ordinary table: RENAME COLUMN', 'ALTER TABLE public.ek_plain RENAME COLUMN note TO remark'),
    (5, 'ordinary table: SET DEFAULT', 'ALTER TABLE public.ek_plain ALTER COLUMN remark SET DEFAULT ''x'''),
    (6, 'ordinary table: DROP DEFAULT (drops an object)', 'ALTER TABLE public.ek_plain ALTER COLUMN remark DROP DEFAULT'),
    (7, 'ordinary table: RENAME TO', 'ALTER TABLE public.ek_plain RENAME TO ek_plain2'),
    (8, 'ordinary table: SET SCHEMA', 'ALTER TABLE public.ek_plain2 SET SCHEMA ek_other'),
    (9, 'ordinary table: IF EXISTS of none', 'ALTER TABLE IF EXISTS public.ek_none ADD COLUMN x int'),
    (10, 'partitioned table without template', 'ALTER TABLE public.ek_parent ADD COLUMN note text'),
    (11, 'partition without template', 'ALTER TABLE public.ek_part ALTER COLUMN note SET STATISTICS 10')
  ) AS c(n, what, cmd)
 ORDER BY n;
SELECT count(*) AS loaded FROM pg_get_loaded_modules() WHERE module_name = 'halvet';

CREATE TEMP TABLE ek_scratch (id int);
CREATE TEMP TABLE ek_scratch2 (id int);
CREATE INDEX ek_idx ON ek_other.ek_plain2 (id);
SELECT n, what, public.ek_try(cmd) AS outcome
  FROM (VALUES
    (12, 'template: ADD COLUMN (not in use)', 'ALTER TABLE hvadmin.ek_tmpl ADD COLUMN w int'),
    (13, 'template: RENAME COLUMN', 'ALTER TABLE hvadmin.ek_tmpl RENAME COLUMN w TO w2'),
    (14, 'template: RENAME TO', 'ALTER TABLE hvadmin.ek_tmpl RENAME TO ek_tmpl2'),
    (15, 'template: SET SCHEMA', 'ALTER TABLE hvadmin.ek_tmpl SET SCHEMA ek_other'),
    (16, 'template: ATTACH PARTITION', 'ALTER TABLE public.ek_lone ATTACH PARTITION hvadmin.ek_att FOR VALUES FROM (10) TO (20)'),
    (17, 'template: ALTER TABLE ALL IN TABLESPACE', 'ALTER TABLE ALL IN TABLESPACE pg_default SET TABLESPACE pg_default'),
    (18, 'template: DROP TABLE', 'DROP TABLE hvadmin.ek_gone'),
    (19, 'temp table: DROP TABLE', 'DROP TABLE pg_temp.ek_scratch'),
    (20, 'temp table and template: DROP TABLE', 'DROP TABLE pg_temp.ek_scratch2, hvadmin.ek_gone2'),
    (21, 'index: DROP INDEX', 'DROP INDEX ek_other.ek_idx')
  ) AS c(n, what, cmd)
 ORDER BY n;

-- The dropped template left its registry; the others are listed as they were.
SELECT tmp_name FROM hvadmin.halvet_tables WHERE tmp_name LIKE 'ek\_%' ORDER BY 1;
SELECT c.relname, n.nspname, c.relispartition
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relname IN ('ek_tmpl', 'ek_plain2', 'ek_att') ORDER BY 1;

-- A template that depends on a dropped object goes with it: DROP TYPE ...
-- CASCADE of a typed template is followed as DROP TABLE is.
CREATE TYPE public.ek_row AS (id int);
CREATE UNLOGGED TABLE hvadmin.ek_of OF public.ek_row;
SELECT hvadmin.halvet_register_template('hvadmin.ek_of') AS typed_registered;
SET client_min_messages = warning;
DROP TYPE public.ek_row CASCADE;
RESET client_min_messages;
SELECT count(*) AS typed_left FROM hvadmin.halvet_tables WHERE tmp_name = 'ek_of';

\c :regress_db
DROP DATABASE halvet_event_kinds;
