-- A statement through a template's name needs the privileges on the
-- template that it would need on the template itself, for the role the
-- server checks: the current user, a view's owner, a security-definer
-- function's owner.  Any role of the session that holds them reaches the
-- same session table, with the session's rows, whoever used it first.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
SET client_min_messages = warning;
DROP VIEW IF EXISTS public.pv_view;
DROP FUNCTION IF EXISTS public.pv_add(int);
DROP SCHEMA IF EXISTS pv_firm, pv_other, pv_same CASCADE;
DROP ROLE IF EXISTS regress_hv_reader;
DROP ROLE IF EXISTS regress_hv_writer;
DROP ROLE IF EXISTS regress_hv_cols;
DROP ROLE IF EXISTS regress_hv_none;
RESET client_min_messages;
CREATE UNLOGGED TABLE hvadmin.pv (id int, secret text, note text);
INSERT INTO hvadmin.halvet_tables VALUES ('pv', 'PRESERVE');
CREATE ROLE regress_hv_reader;
CREATE ROLE regress_hv_writer;
CREATE ROLE regress_hv_cols;
CREATE ROLE regress_hv_none;
GRANT USAGE ON SCHEMA hvadmin TO PUBLIC;
GRANT SELECT ON hvadmin.halvet_tables TO PUBLIC;
GRANT SELECT ON hvadmin.pv TO regress_hv_reader;
GRANT SELECT, INSERT, UPDATE, DELETE ON hvadmin.pv TO regress_hv_writer;
GRANT SELECT (id, note), UPDATE (note), INSERT (id, note) ON hvadmin.pv TO regress_hv_cols;
-- A view owned by the reader, and a security-definer function owned by the
-- writer, both made with the module off so that they name the template.
SET halvet.enabled = off;
CREATE VIEW public.pv_view AS SELECT id, note FROM hvadmin.pv;
ALTER VIEW public.pv_view OWNER TO regress_hv_reader;
GRANT SELECT ON public.pv_view TO regress_hv_none;
CREATE FUNCTION public.pv_add(n int) RETURNS bigint
LANGUAGE sql SECURITY DEFINER AS $$
    INSERT INTO hvadmin.pv VALUES (n, 'by definer', 'via function');
    SELECT count(*) FROM hvadmin.pv;
$$;
ALTER FUNCTION public.pv_add(int) OWNER TO regress_hv_writer;
RESET halvet.enabled;
\c
-- The reader uses the template first: its session table is made now.
SET ROLE regress_hv_reader;
SELECT count(*) FROM hvadmin.pv;
INSERT INTO hvadmin.pv VALUES (1, 's', 'n');
UPDATE hvadmin.pv SET note = 'x';
DELETE FROM hvadmin.pv;
SELECT * FROM hvadmin.pv FOR UPDATE;
-- The writer reaches the same session table after SET ROLE.
SET ROLE regress_hv_writer;
INSERT INTO hvadmin.pv VALUES (1, 'one', 'first'), (2, 'two', 'second');
UPDATE hvadmin.pv SET note = 'first!' WHERE id = 1;
SELECT * FROM hvadmin.pv ORDER BY id;
-- And the reader sees the writer's rows: one table per session.
SET ROLE regress_hv_reader;
SELECT * FROM hvadmin.pv ORDER BY id;
-- Column privileges are those of the template's columns.
SET ROLE regress_hv_cols;
SELECT id, note FROM hvadmin.pv ORDER BY id;
SELECT count(*) FROM hvadmin.pv;
SELECT secret FROM hvadmin.pv;
SELECT * FROM hvadmin.pv;
UPDATE hvadmin.pv SET note = 'cols' WHERE id = 2;
UPDATE hvadmin.pv SET secret = 'cols' WHERE id = 2;
INSERT INTO hvadmin.pv (id, note) VALUES (3, 'third');
INSERT INTO hvadmin.pv (id, secret) VALUES (4, 'fourth');
DELETE FROM hvadmin.pv;
-- A role without privileges on the template is refused, also when it names
-- the session table itself.
SET ROLE regress_hv_none;
SELECT count(*) FROM hvadmin.pv;
SELECT count(*) FROM pg_temp.pv;
INSERT INTO pg_temp.pv VALUES (9, 'nine', 'ninth');
-- Through the reader's view it reads, with the view owner's privileges.
SELECT * FROM public.pv_view ORDER BY id;
-- The writer's security-definer function writes for it.
SELECT public.pv_add(5);
RESET ROLE;
SELECT id, secret, note FROM hvadmin.pv ORDER BY id;
-- The template itself stays empty.
SET halvet.enabled = off;
SELECT count(*) FROM hvadmin.pv;
RESET halvet.enabled;
-- SET SESSION AUTHORIZATION: the same table, the same rows.
SET SESSION AUTHORIZATION regress_hv_writer;
DELETE FROM hvadmin.pv WHERE id = 5;
SELECT count(*) FROM hvadmin.pv;
RESET SESSION AUTHORIZATION;
-- A statement planned for one role and run by another is checked for the
-- role that runs it.
SET ROLE regress_hv_writer;
PREPARE pv_ins(int) AS INSERT INTO hvadmin.pv VALUES ($1, 'prepared', 'p');
EXECUTE pv_ins(6);
SET ROLE regress_hv_reader;
EXECUTE pv_ins(7);
SET ROLE regress_hv_writer;
EXECUTE pv_ins(8);
RESET ROLE;
SELECT id FROM hvadmin.pv ORDER BY id;
DEALLOCATE pv_ins;
-- TRUNCATE and LOCK TABLE, through the template's name or the session
-- table's, need on the template what they need on any table; the session
-- table's owner has no more right.
SET ROLE regress_hv_reader;
TRUNCATE hvadmin.pv;
TRUNCATE pg_temp.pv;
BEGIN;
LOCK hvadmin.pv IN ACCESS SHARE MODE;
LOCK pg_temp.pv IN ACCESS SHARE MODE;
LOCK hvadmin.pv IN ROW EXCLUSIVE MODE;
ROLLBACK;
SET ROLE regress_hv_none;
BEGIN;
LOCK pg_temp.pv IN ACCESS SHARE MODE;
ROLLBACK;
RESET ROLE;
SELECT count(*) FROM hvadmin.pv;
GRANT TRUNCATE ON hvadmin.pv TO regress_hv_cols;
SET ROLE regress_hv_cols;
TRUNCATE hvadmin.pv;
RESET ROLE;
SELECT count(*) FROM hvadmin.pv;
-- A privilege revoked later is missing at once.
REVOKE INSERT ON hvadmin.pv FROM regress_hv_writer;
SET ROLE regress_hv_writer;
INSERT INTO hvadmin.pv VALUES (10, 'ten', 'tenth');
RESET ROLE;
-- A privilege held through a role is missing at once when the membership
-- goes, or when the template's owner passes to another role.
GRANT regress_hv_reader TO regress_hv_none;
SET ROLE regress_hv_none;
SELECT count(*) FROM hvadmin.pv;
RESET ROLE;
REVOKE regress_hv_reader FROM regress_hv_none;
SET ROLE regress_hv_none;
SELECT count(*) FROM hvadmin.pv;
RESET ROLE;
ALTER TABLE hvadmin.pv OWNER TO regress_hv_none;
SET ROLE regress_hv_none;
SELECT count(*) FROM hvadmin.pv;
RESET ROLE;
ALTER TABLE hvadmin.pv OWNER TO CURRENT_USER;
SET ROLE regress_hv_none;
SELECT count(*) FROM hvadmin.pv;
RESET ROLE;
-- Row security switched on after a role passed refuses that role.
ALTER TABLE hvadmin.pv ENABLE ROW LEVEL SECURITY;
SET ROLE regress_hv_reader;
SELECT count(*) FROM hvadmin.pv;
RESET ROLE;
ALTER TABLE hvadmin.pv DISABLE ROW LEVEL SECURITY;
-- The first use makes the session's table with LIKE, which needs SELECT on
-- the template: a role that may only insert cannot be the first user.
CREATE UNLOGGED TABLE hvadmin.pv_ins (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('pv_ins', 'PRESERVE');
GRANT INSERT ON hvadmin.pv_ins TO regress_hv_cols;
GRANT SELECT, INSERT ON hvadmin.pv_ins TO regress_hv_writer;
\c
SET ROLE regress_hv_cols;
INSERT INTO hvadmin.pv_ins VALUES (1);
-- Once a role that may read it has made the table, the inserting role
-- reaches it.
SET ROLE regress_hv_writer;
SELECT count(*) FROM hvadmin.pv_ins;
SET ROLE regress_hv_cols;
INSERT INTO hvadmin.pv_ins VALUES (1);
SELECT count(*) FROM hvadmin.pv_ins;
-- A firm switch made by another role than the one that made a firm's
-- table still drops it.
RESET ROLE;
CREATE SCHEMA pv_firm;
GRANT USAGE ON SCHEMA pv_firm TO PUBLIC;
CREATE TABLE pv_firm.halvet_tables (tmp_name text, on_commit text);
GRANT SELECT ON pv_firm.halvet_tables TO PUBLIC;
CREATE UNLOGGED TABLE pv_firm.firm_t (id int);
GRANT SELECT, INSERT ON pv_firm.firm_t TO regress_hv_writer;
INSERT INTO pv_firm.halvet_tables VALUES ('firm_t', 'PRESERVE');
CREATE SCHEMA pv_other;
GRANT USAGE ON SCHEMA pv_other TO PUBLIC;
CREATE TABLE pv_other.halvet_tables (tmp_name text, on_commit text);
GRANT SELECT ON pv_other.halvet_tables TO PUBLIC;
SET ROLE regress_hv_writer;
SET halvet.schema = 'pv_firm';
INSERT INTO pv_firm.firm_t VALUES (1);
SET ROLE regress_hv_reader;
SET halvet.schema = 'pv_other';
SELECT 1;
SELECT count(*) AS firm_t_tables FROM pg_class
 WHERE relname = 'firm_t' AND relnamespace = pg_my_temp_schema();
RESET ROLE;
RESET halvet.schema;
-- A session table whose template leaves the registry keeps the template's
-- privileges; once the template is dropped, only the table's owner, who
-- made it, reaches its rows.
\c
SET ROLE regress_hv_writer;
SELECT count(*) FROM hvadmin.pv;
RESET ROLE;
INSERT INTO pg_temp.pv VALUES (20, 'kept', 'rows');
DELETE FROM hvadmin.halvet_tables WHERE tmp_name = 'pv';
SELECT 1;
SET ROLE regress_hv_none;
SELECT count(*) FROM pg_temp.pv;
SET ROLE regress_hv_reader;
SELECT count(*) FROM pg_temp.pv;
INSERT INTO pg_temp.pv VALUES (21, 'x', 'y');
RESET ROLE;
SET client_min_messages = warning;
DROP TABLE hvadmin.pv CASCADE;
RESET client_min_messages;
SET ROLE regress_hv_reader;
SELECT count(*) FROM pg_temp.pv;
SET ROLE regress_hv_writer;
SELECT count(*) FROM pg_temp.pv;
RESET ROLE;
-- A session table that comes to stand for one more template, a firm's of
-- the same name, needs that template's privileges too, also for a role
-- that passed often before.
\c
CREATE SCHEMA pv_same;
GRANT USAGE ON SCHEMA pv_same TO PUBLIC;
CREATE TABLE pv_same.halvet_tables (tmp_name text, on_commit text);
GRANT SELECT ON pv_same.halvet_tables TO PUBLIC;
CREATE UNLOGGED TABLE hvadmin.pv_two (id int);
CREATE UNLOGGED TABLE pv_same.pv_two (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('pv_two', 'PRESERVE');
INSERT INTO pv_same.halvet_tables VALUES ('pv_two', 'PRESERVE');
GRANT SELECT ON hvadmin.pv_two TO regress_hv_reader;
\c
SELECT count(*) FROM hvadmin.pv_two;
SET ROLE regress_hv_reader;
SELECT count(*) FROM hvadmin.pv_two;
SELECT count(*) FROM hvadmin.pv_two;
SELECT count(*) FROM hvadmin.pv_two;
RESET ROLE;
SET client_min_messages = error;
SET halvet.schema = 'pv_same';
SELECT count(*) FROM pv_same.pv_two;
RESET client_min_messages;
SET ROLE regress_hv_reader;
SELECT count(*) FROM hvadmin.pv_two;
RESET ROLE;
GRANT SELECT ON pv_same.pv_two TO regress_hv_reader;
SET ROLE regress_hv_reader;
SELECT count(*) FROM hvadmin.pv_two;
RESET ROLE;
RESET halvet.schema;
-- Clean up.
\c
SET client_min_messages = warning;
DROP FUNCTION public.pv_add(int);
DROP SCHEMA hvadmin, pv_firm, pv_other, pv_same CASCADE;
DROP ROLE regress_hv_reader;
DROP ROLE regress_hv_writer;
DROP ROLE regress_hv_cols;
DROP ROLE regress_hv_none;
