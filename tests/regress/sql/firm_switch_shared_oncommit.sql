-- Three rules of the firm switch.  A temporary table that a shared
-- template (of hvadmin) links is never dropped by a switch, even when a
-- firm template of the same name shared it.  Adoption needs the same ON
-- COMMIT action as well as the same columns: a table that differs only in
-- that is dropped and made anew at first use.  Several switches in one
-- transaction, one of them in a savepoint that fails part-way: the rollback
-- to the savepoint restores the firm, the cache and the tables as they were
-- before it.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS so_a, so_b, so_c CASCADE;
RESET client_min_messages;
CREATE UNLOGGED TABLE hvadmin.notes (id int, txt text);
INSERT INTO hvadmin.halvet_tables VALUES ('notes', 'PRESERVE');
CREATE SCHEMA so_a;
CREATE TABLE so_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE so_a.notes (id int, txt text);
CREATE UNLOGGED TABLE so_a.keep (id int);
CREATE UNLOGGED TABLE so_a.drop_rows (id int);
INSERT INTO so_a.halvet_tables VALUES
    ('notes', 'PRESERVE'), ('keep', 'PRESERVE'), ('drop_rows', 'DELETE');
-- Firm B has no notes; keep and drop_rows have firm A's columns but the
-- other ON COMMIT action.
CREATE SCHEMA so_b;
CREATE TABLE so_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE so_b.keep (id int);
CREATE UNLOGGED TABLE so_b.drop_rows (id int);
INSERT INTO so_b.halvet_tables VALUES ('keep', 'DELETE'), ('drop_rows', 'PRESERVE');
-- Firm C: keep and drop_rows as firm A has them.
CREATE SCHEMA so_c;
CREATE TABLE so_c.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE so_c.keep (id int);
CREATE UNLOGGED TABLE so_c.drop_rows (id int);
INSERT INTO so_c.halvet_tables VALUES ('keep', 'PRESERVE'), ('drop_rows', 'DELETE');
-- The session's temp tables by name, with their OIDs kept for comparison.
CREATE TABLE public.so_snap (relname name, reloid oid);
CREATE FUNCTION public.so_snapshot() RETURNS void LANGUAGE sql AS $$
    DELETE FROM public.so_snap;
    INSERT INTO public.so_snap
        SELECT relname, oid FROM pg_catalog.pg_class
         WHERE relnamespace = pg_catalog.pg_my_temp_schema() AND relkind = 'r';
$$;
CREATE VIEW public.so_fate AS
SELECT coalesce(s.relname, c.relname) AS relname,
       CASE WHEN c.oid IS NULL THEN 'dropped'
            WHEN s.reloid IS NULL THEN 'created'
            WHEN s.reloid = c.oid THEN 'kept'
            ELSE 'replaced' END AS fate
  FROM public.so_snap s
  FULL JOIN (SELECT oid, relname FROM pg_catalog.pg_class
              WHERE relnamespace = pg_catalog.pg_my_temp_schema()
                AND relkind = 'r') c ON c.relname = s.relname;
\c
--
-- A table the shared template links survives a switch to a firm without
-- a template of its name.
--
SET halvet.schema = 'so_a';
INSERT INTO hvadmin.notes VALUES (1, 'shared');
INSERT INTO so_a.notes VALUES (2, 'firm a');
SELECT * FROM hvadmin.notes ORDER BY id;
SELECT public.so_snapshot();
SET halvet.schema = 'so_b';
SELECT 1;
SELECT * FROM public.so_fate ORDER BY relname;
SELECT * FROM hvadmin.notes ORDER BY id;
-- And back to firm A: its notes adopts the same table again.
SET halvet.schema = 'so_a';
SELECT * FROM so_a.notes ORDER BY id;
--
-- Adoption needs the same ON COMMIT action: switching to firm B drops keep
-- (PRESERVE against DELETE) and drop_rows (DELETE against PRESERVE); each
-- gets a table that behaves as firm B registers it.  The rows are counted
-- after each commit.
--
INSERT INTO so_a.keep VALUES (1), (2);
BEGIN;
INSERT INTO so_a.drop_rows VALUES (1);
SELECT count(*) AS a_drop_rows_in_xact FROM so_a.drop_rows;
COMMIT;
SELECT (SELECT count(*) FROM so_a.keep) AS a_keep,
       (SELECT count(*) FROM so_a.drop_rows) AS a_drop_rows;
SELECT public.so_snapshot();
SET halvet.schema = 'so_b';
SELECT 1;
SELECT * FROM public.so_fate ORDER BY relname;
BEGIN;
INSERT INTO so_b.keep VALUES (10);
INSERT INTO so_b.drop_rows VALUES (20);
SELECT (SELECT count(*) FROM so_b.keep) AS b_keep,
        (SELECT count(*) FROM so_b.drop_rows) AS b_drop_rows;
COMMIT;
-- Firm B's keep deletes its rows at commit, its drop_rows keeps them.
SELECT (SELECT count(*) FROM so_b.keep) AS b_keep,
       (SELECT count(*) FROM so_b.drop_rows) AS b_drop_rows;
INSERT INTO so_b.drop_rows VALUES (21);
SELECT (SELECT count(*) FROM so_b.keep) AS b_keep,
       (SELECT count(*) FROM so_b.drop_rows) AS b_drop_rows;
-- To firm C, which registers them as firm A did: dropped and made anew
-- again, and they behave as firm C registers them.
SELECT public.so_snapshot();
SET halvet.schema = 'so_c';
SELECT 1;
SELECT * FROM public.so_fate ORDER BY relname;
INSERT INTO so_c.keep VALUES (1);
INSERT INTO so_c.drop_rows VALUES (1);
SELECT (SELECT count(*) FROM so_c.keep) AS c_keep,
       (SELECT count(*) FROM so_c.drop_rows) AS c_drop_rows;
-- A hand-made table of a template's name and columns, but another ON
-- COMMIT action, is not adopted at first use: it conflicts.
DROP TABLE pg_temp.keep;
CREATE TEMP TABLE keep (id int) ON COMMIT DELETE ROWS;
SELECT count(*) FROM so_c.keep;
DROP TABLE pg_temp.keep;
CREATE TEMP TABLE keep (id int) ON COMMIT PRESERVE ROWS;
INSERT INTO so_c.keep VALUES (5);
SELECT count(*) FROM so_c.keep;
--
-- Several temporary switches in one transaction, the second in a savepoint
-- that fails after it: rolling back to the savepoint brings back firm B
-- with its tables and rows.  Firm A's keep is the hand-made table adopted
-- above: a switch leaves it under its name, so firm B's keep (ON COMMIT
-- DELETE ROWS) meets it.
--
SET halvet.schema = 'so_a';
SELECT 1;
DELETE FROM so_a.keep;
INSERT INTO so_a.keep VALUES (100);
SELECT public.so_snapshot();
BEGIN;
SET LOCAL halvet.schema = 'so_b';
SELECT 1;
INSERT INTO so_b.drop_rows VALUES (200);
SAVEPOINT s1;
SET LOCAL halvet.schema = 'so_c';
SELECT 1;
INSERT INTO so_c.keep VALUES (300);
SELECT 1/0;
ROLLBACK TO SAVEPOINT s1;
SHOW halvet.schema;
-- Firm B is loaded again: the next statement makes no switch.
SELECT 1;
SELECT count(*) AS b_drop_rows FROM so_b.drop_rows;
SELECT count(*) AS b_keep FROM so_b.keep;
COMMIT;
SHOW halvet.schema;
-- At the commit the setting goes back to firm A's (SET LOCAL), and firm A
-- gets its tables back with their rows.
SELECT * FROM public.so_fate ORDER BY relname;
SELECT count(*) AS a_keep FROM so_a.keep;
-- A whole transaction of switches rolled back: firm A, as before it, with
-- its rows.
INSERT INTO so_a.keep VALUES (101);
SELECT public.so_snapshot();
BEGIN;
SET LOCAL halvet.schema = 'so_b';
SELECT 1;
SAVEPOINT s1;
SET LOCAL halvet.schema = 'so_c';
SELECT 1;
SAVEPOINT s2;
SET LOCAL halvet.schema = 'so_b';
SELECT 1;
RELEASE SAVEPOINT s2;
ROLLBACK;
SELECT 1;
SELECT * FROM so_a.keep ORDER BY id;
SELECT * FROM public.so_fate ORDER BY relname;
-- Clean up.
\c
SET client_min_messages = warning;
DROP VIEW public.so_fate;
DROP FUNCTION public.so_snapshot();
DROP TABLE public.so_snap;
DROP SCHEMA hvadmin, so_a, so_b, so_c CASCADE;
