-- Triggers defined on a template fire for the session's table: row and
-- statement triggers, BEFORE and AFTER, WHEN clauses, column lists and
-- transition tables.  Disabled triggers stay off; one set to fire always
-- still fires.  They are copied when the session's table is made, and a
-- change of the template's triggers reaches the table at its next use.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
SET client_min_messages = warning;
DROP TABLE IF EXISTS public.tg_log;
DROP FUNCTION IF EXISTS public.tg_upper();
DROP FUNCTION IF EXISTS public.tg_note();
DROP FUNCTION IF EXISTS public.tg_count();
DROP ROLE IF EXISTS regress_hv_tg_user;
DROP SCHEMA IF EXISTS tf_a, tf_b CASCADE;
RESET client_min_messages;
CREATE UNLOGGED TABLE hvadmin.tg (id int PRIMARY KEY, name text, qty int);
INSERT INTO hvadmin.halvet_tables VALUES ('tg', 'PRESERVE');
-- What the triggers saw, with the table they fired on.
CREATE TABLE public.tg_log (n serial, trig text, tbl text, info text);
CREATE FUNCTION public.tg_upper() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.name := upper(NEW.name);
    RETURN NEW;
END $$;
CREATE FUNCTION public.tg_note() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO public.tg_log (trig, tbl, info)
    VALUES (TG_NAME, TG_TABLE_SCHEMA || '.' || TG_TABLE_NAME,
            TG_LEVEL || ' ' || TG_WHEN || ' ' || TG_OP ||
            CASE WHEN TG_LEVEL = 'ROW' AND TG_OP <> 'DELETE' THEN ' ' || NEW.id ELSE '' END);
    RETURN CASE TG_OP WHEN 'DELETE' THEN OLD ELSE NEW END;
END $$;
CREATE FUNCTION public.tg_count() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO public.tg_log (trig, tbl, info)
        SELECT TG_NAME, TG_TABLE_SCHEMA || '.' || TG_TABLE_NAME,
               'new rows ' || count(*) || ', qty ' || coalesce(sum(qty), 0) FROM new_rows;
    ELSE
        INSERT INTO public.tg_log (trig, tbl, info)
        SELECT TG_NAME, TG_TABLE_SCHEMA || '.' || TG_TABLE_NAME,
               'old qty ' || (SELECT coalesce(sum(qty), 0) FROM old_rows) ||
               ', new qty ' || (SELECT coalesce(sum(qty), 0) FROM new_rows);
    END IF;
    RETURN NULL;
END $$;
CREATE TRIGGER a_upper BEFORE INSERT OR UPDATE OF name ON hvadmin.tg
    FOR EACH ROW EXECUTE FUNCTION public.tg_upper();
CREATE TRIGGER b_big AFTER INSERT ON hvadmin.tg
    FOR EACH ROW WHEN (NEW.qty > 10) EXECUTE FUNCTION public.tg_note();
CREATE TRIGGER c_stmt BEFORE DELETE ON hvadmin.tg
    FOR EACH STATEMENT EXECUTE FUNCTION public.tg_note();
CREATE TRIGGER d_ins_count AFTER INSERT ON hvadmin.tg
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION public.tg_count();
CREATE TRIGGER e_upd_count AFTER UPDATE ON hvadmin.tg
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION public.tg_count();
CREATE TRIGGER f_off AFTER INSERT ON hvadmin.tg
    FOR EACH ROW EXECUTE FUNCTION public.tg_note();
ALTER TABLE hvadmin.tg DISABLE TRIGGER f_off;
CREATE TRIGGER g_always AFTER DELETE ON hvadmin.tg
    FOR EACH ROW EXECUTE FUNCTION public.tg_note();
ALTER TABLE hvadmin.tg ENABLE ALWAYS TRIGGER g_always;
\c
INSERT INTO hvadmin.tg VALUES (1, 'one', 5), (2, 'two', 20), (3, 'three', 30);
SELECT * FROM hvadmin.tg ORDER BY id;
-- The column list: only an update of name fires a_upper.
UPDATE hvadmin.tg SET qty = qty + 1, name = 'x' || name WHERE id = 1;
UPDATE hvadmin.tg SET qty = qty + 1 WHERE id = 2;
SELECT * FROM hvadmin.tg ORDER BY id;
DELETE FROM hvadmin.tg WHERE id = 3;
-- Every trigger fired on the session's table, never on the template.
SELECT trig, tbl LIKE 'pg_temp%.tg' AS on_session_table, info
  FROM public.tg_log ORDER BY n;
-- The session table carries the triggers, in the same states.
SELECT tgname, tgenabled
  FROM pg_trigger WHERE tgrelid = 'pg_temp.tg'::regclass AND NOT tgisinternal
 ORDER BY tgname;
-- The template itself is untouched.
SET halvet.enabled = off;
SELECT count(*) FROM hvadmin.tg;
RESET halvet.enabled;
-- A trigger added to the template later reaches the session's existing
-- table at its next use; one dropped or disabled on the template stops
-- firing there.
CREATE TRIGGER h_late AFTER INSERT ON hvadmin.tg
    FOR EACH ROW EXECUTE FUNCTION public.tg_note();
DELETE FROM public.tg_log;
INSERT INTO hvadmin.tg VALUES (4, 'four', 1);
SELECT trig, info FROM public.tg_log ORDER BY n;
DROP TRIGGER h_late ON hvadmin.tg;
ALTER TABLE hvadmin.tg DISABLE TRIGGER d_ins_count;
DELETE FROM public.tg_log;
INSERT INTO hvadmin.tg VALUES (5, 'five', 1);
SELECT trig, info FROM public.tg_log ORDER BY n;
-- A trigger changed in place (CREATE OR REPLACE) fires as changed.
CREATE OR REPLACE TRIGGER b_big AFTER INSERT ON hvadmin.tg
    FOR EACH ROW WHEN (NEW.qty > 100) EXECUTE FUNCTION public.tg_note();
DELETE FROM public.tg_log;
INSERT INTO hvadmin.tg VALUES (6, 'six', 50), (7, 'seven', 500);
SELECT trig, info FROM public.tg_log ORDER BY n;
-- A plan prepared before the template changed fires the new trigger too.
PREPARE tg_add(int) AS INSERT INTO hvadmin.tg VALUES ($1, 'prepared', 1);
EXECUTE tg_add(8);
CREATE TRIGGER i_prepared AFTER INSERT ON hvadmin.tg
    FOR EACH ROW EXECUTE FUNCTION public.tg_note();
DELETE FROM public.tg_log;
EXECUTE tg_add(9);
SELECT trig, info FROM public.tg_log ORDER BY n;
DEALLOCATE tg_add;
SELECT tgname, tgenabled
  FROM pg_trigger WHERE tgrelid = 'pg_temp.tg'::regclass AND NOT tgisinternal
 ORDER BY tgname;
-- Another role of the session, one that may not change the session's
-- table, still gets the template's new triggers.
CREATE ROLE regress_hv_tg_user;
GRANT USAGE ON SCHEMA hvadmin TO regress_hv_tg_user;
GRANT ALL ON hvadmin.tg, public.tg_log, public.tg_log_n_seq TO regress_hv_tg_user;
DROP TRIGGER i_prepared ON hvadmin.tg;
CREATE TRIGGER j_role AFTER INSERT ON hvadmin.tg
    FOR EACH ROW EXECUTE FUNCTION public.tg_note();
SET ROLE regress_hv_tg_user;
DELETE FROM public.tg_log;
INSERT INTO hvadmin.tg VALUES (10, 'ten', 1);
SELECT trig, info FROM public.tg_log ORDER BY n;
RESET ROLE;
-- A table adopted at a firm switch takes the new firm's triggers.
CREATE SCHEMA tf_a;
CREATE SCHEMA tf_b;
CREATE TABLE tf_a.halvet_tables (tmp_name text, on_commit text);
CREATE TABLE tf_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE tf_a.firm_tg (id int, qty int);
CREATE UNLOGGED TABLE tf_b.firm_tg (id int, qty int);
INSERT INTO tf_a.halvet_tables VALUES ('firm_tg', 'PRESERVE');
INSERT INTO tf_b.halvet_tables VALUES ('firm_tg', 'PRESERVE');
CREATE TRIGGER firm_a_only AFTER INSERT ON tf_a.firm_tg
    FOR EACH ROW EXECUTE FUNCTION public.tg_note();
CREATE TRIGGER firm_b_only AFTER INSERT ON tf_b.firm_tg
    FOR EACH ROW EXECUTE FUNCTION public.tg_note();
SET halvet.schema = 'tf_a';
DELETE FROM public.tg_log;
INSERT INTO tf_a.firm_tg VALUES (1, 1);
SET halvet.schema = 'tf_b';
INSERT INTO tf_b.firm_tg VALUES (2, 2);
SELECT * FROM tf_b.firm_tg ORDER BY id;
SELECT trig, info FROM public.tg_log ORDER BY n;
RESET halvet.schema;
-- Clean up.
\c
SET client_min_messages = warning;
DROP SCHEMA hvadmin, tf_a, tf_b CASCADE;
DROP TABLE public.tg_log;
DROP FUNCTION public.tg_upper();
DROP FUNCTION public.tg_note();
DROP FUNCTION public.tg_count();
DROP ROLE regress_hv_tg_user;
