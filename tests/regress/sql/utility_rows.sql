-- Utility commands that work on a table's rows reach the session's table
-- when they name a template: TRUNCATE, COPY FROM and TO, ANALYZE, VACUUM
-- and LOCK TABLE.  Other utility commands (COMMENT, CREATE INDEX, GRANT)
-- keep acting on the template itself.  The template's own table stays
-- empty throughout.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.ur_a (id int PRIMARY KEY, note text);
CREATE UNLOGGED TABLE hvadmin.ur_ident (id int GENERATED ALWAYS AS IDENTITY, v int);
CREATE UNLOGGED TABLE hvadmin.ur_gap (id int, gone int, v text);
ALTER TABLE hvadmin.ur_gap DROP COLUMN gone;
CREATE UNLOGGED TABLE hvadmin.ur_none (id int);
INSERT INTO hvadmin.halvet_tables VALUES
    ('ur_a', 'PRESERVE'), ('ur_ident', 'PRESERVE'), ('ur_gap', 'PRESERVE'), ('ur_none', 'PRESERVE');
CREATE TABLE public.ur_plain (id int);
-- This backend's relation locks on the templates and their session tables.
CREATE FUNCTION public.ur_locks() RETURNS TABLE (rel text, mode text)
LANGUAGE sql AS $$
  SELECT l.relation::regclass::text, l.mode
    FROM pg_locks l JOIN pg_class c ON c.oid = l.relation
   WHERE l.locktype = 'relation' AND l.pid = pg_backend_pid()
     AND c.relname LIKE 'ur\_%'
     AND (c.relnamespace = 'hvadmin'::regnamespace OR c.relnamespace = pg_my_temp_schema())
     AND c.relkind = 'r'
   ORDER BY 1, 2
$$;
-- What the templates' own tables hold.
CREATE FUNCTION public.ur_template_rows() RETURNS TABLE (ur_a bigint, ur_ident bigint, ur_gap bigint, ur_none bigint)
LANGUAGE plpgsql SET halvet.enabled = off AS $$
BEGIN
  RETURN QUERY SELECT (SELECT count(*) FROM hvadmin.ur_a), (SELECT count(*) FROM hvadmin.ur_ident),
                      (SELECT count(*) FROM hvadmin.ur_gap), (SELECT count(*) FROM hvadmin.ur_none);
END $$;
\c
--
-- COPY FROM makes the session table on first use and loads it, with or
-- without a column list; COPY TO reads it back.
--
COPY hvadmin.ur_a FROM stdin;
1	one
2	two
\.
COPY hvadmin.ur_a (note, id) FROM stdin WITH (FORMAT csv);
three,3
\.
COPY hvadmin.ur_a TO stdout;
COPY hvadmin.ur_a (note) TO stdout WITH (FORMAT csv, HEADER);
COPY hvadmin.ur_a FROM stdin WHERE id > 4;
4	four
5	five
\.
SELECT * FROM hvadmin.ur_a ORDER BY id;
-- A template with a dropped column: COPY names the columns, not numbers.
COPY hvadmin.ur_gap FROM stdin;
1	x
\.
COPY hvadmin.ur_gap (v) FROM stdin;
y
\.
COPY hvadmin.ur_gap TO stdout;
-- COPY TO of a template this session has not used yet: no rows.
COPY hvadmin.ur_none TO stdout;
-- The session's table is the one loaded.
SELECT count(*) AS session_rows FROM pg_temp.ur_a;
SELECT * FROM public.ur_template_rows();
--
-- TRUNCATE empties the session's table only, with no lock on the template
-- beyond a read's; a template without a session table is left alone.
--
BEGIN;
TRUNCATE hvadmin.ur_a;
SELECT * FROM public.ur_locks();
COMMIT;
SELECT count(*) FROM hvadmin.ur_a;
DROP TABLE pg_temp.ur_none;
TRUNCATE hvadmin.ur_none;
SELECT count(*) AS session_tables FROM pg_class
 WHERE relnamespace = pg_my_temp_schema() AND relname = 'ur_none';
-- Several tables at once, templates and an ordinary table.
INSERT INTO hvadmin.ur_a VALUES (1, 'one');
INSERT INTO public.ur_plain VALUES (1);
TRUNCATE hvadmin.ur_a, public.ur_plain, hvadmin.ur_none;
SELECT (SELECT count(*) FROM hvadmin.ur_a) AS ur_a, (SELECT count(*) FROM public.ur_plain) AS ur_plain;
-- RESTART IDENTITY restarts the session table's own identity sequence.
INSERT INTO hvadmin.ur_ident (v) VALUES (10), (20);
TRUNCATE hvadmin.ur_ident;
INSERT INTO hvadmin.ur_ident (v) VALUES (30);
TRUNCATE hvadmin.ur_ident RESTART IDENTITY;
INSERT INTO hvadmin.ur_ident (v) VALUES (40);
SELECT * FROM hvadmin.ur_ident;
-- CASCADE reaches what references the session's table, as for any table.
CREATE TEMP TABLE ur_child (a_id int REFERENCES pg_temp.ur_a (id));
INSERT INTO hvadmin.ur_a VALUES (7, 'seven');
INSERT INTO pg_temp.ur_child VALUES (7);
TRUNCATE hvadmin.ur_a;
TRUNCATE hvadmin.ur_a CASCADE;
SELECT (SELECT count(*) FROM hvadmin.ur_a) AS ur_a, (SELECT count(*) FROM pg_temp.ur_child) AS ur_child;
DROP TABLE pg_temp.ur_child;
-- Inside a function, and ONLY, the same.
INSERT INTO hvadmin.ur_a VALUES (8, 'eight');
DO $$ BEGIN TRUNCATE ONLY hvadmin.ur_a; END $$;
SELECT count(*) FROM hvadmin.ur_a;
--
-- ANALYZE and VACUUM work on the session's table: it gets statistics,
-- which the session keeps to itself (pg_stats shows none) and plans with.
--
INSERT INTO hvadmin.ur_a SELECT i, 'n' || i FROM generate_series(1, 500) i;
ANALYZE hvadmin.ur_a;
SELECT reltuples FROM pg_class WHERE oid = 'pg_temp.ur_a'::regclass;
SELECT count(*) > 0 AS has_stats FROM pg_stats
 WHERE schemaname = pg_my_temp_schema()::regnamespace::text AND tablename = 'ur_a';
DO $$
DECLARE
  plan json;
BEGIN
  EXECUTE 'EXPLAIN (FORMAT JSON) SELECT * FROM hvadmin.ur_a WHERE id < 50' INTO plan;
  RAISE NOTICE 'planned from the histogram: %', (plan->0->'Plan'->>'Plan Rows')::int BETWEEN 30 AND 70;
END $$;
SELECT count(*) AS template_stats FROM pg_stats WHERE schemaname = 'hvadmin' AND tablename = 'ur_a';
DELETE FROM hvadmin.ur_a WHERE id > 100;
VACUUM (ANALYZE) hvadmin.ur_a (note);
SELECT reltuples FROM pg_class WHERE oid = 'pg_temp.ur_a'::regclass;
VACUUM hvadmin.ur_gap, public.ur_plain;
-- A template without a session table (TRUNCATE above made none): nothing
-- to do.
ANALYZE hvadmin.ur_none;
VACUUM hvadmin.ur_none;
SELECT count(*) AS session_tables FROM pg_class
 WHERE relnamespace = pg_my_temp_schema() AND relname = 'ur_none';
-- VACUUM is still refused in a transaction block.
BEGIN;
VACUUM hvadmin.ur_none;
ROLLBACK;
--
-- LOCK TABLE locks the session's table, not the template.
--
BEGIN;
LOCK TABLE hvadmin.ur_a IN ACCESS EXCLUSIVE MODE;
SELECT * FROM public.ur_locks();
COMMIT;
BEGIN;
LOCK TABLE hvadmin.ur_a, public.ur_plain IN SHARE MODE;
SELECT * FROM public.ur_locks();
COMMIT;
--
-- Any other utility command acts on the template itself.
--
COMMENT ON TABLE hvadmin.ur_a IS 'the template';
SELECT obj_description('hvadmin.ur_a'::regclass, 'pg_class') AS template_comment,
       obj_description('pg_temp.ur_a'::regclass, 'pg_class') AS session_comment;
CREATE INDEX ur_a_note ON hvadmin.ur_a (note);
SELECT indexrelid::regclass::text FROM pg_index WHERE indrelid = 'hvadmin.ur_a'::regclass ORDER BY 1;
--
-- With the module off, COPY FROM and TRUNCATE of a template are refused:
-- its registry, made by hand, gave it no guard to refuse them.
--
SET halvet.enabled = off;
COPY hvadmin.ur_none FROM stdin;
99
\.
SELECT count(*) FROM hvadmin.ur_none;
TRUNCATE hvadmin.ur_none;
RESET halvet.enabled;
-- Nothing reached the templates' own tables.
SELECT * FROM public.ur_template_rows();
DROP FUNCTION public.ur_locks();
DROP FUNCTION public.ur_template_rows();
DROP TABLE public.ur_plain;
DROP SCHEMA hvadmin CASCADE;
