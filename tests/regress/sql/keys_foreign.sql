-- Foreign keys and templates.  Keys between templates are carried to the
-- session's tables, so that checks and ON DELETE actions work on the
-- session's rows.  A key that would tie a template to a table that is not
-- one is refused when it is defined: from a shared table to a template (its
-- rows would point at rows only one session sees), and from a template to
-- a shared table (a temporary table can reference only temporary tables).
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
SET client_min_messages = warning;
DROP TABLE IF EXISTS public.fk_plain, public.fk_outsider, public.fk_outsider2;
RESET client_min_messages;
CREATE TABLE public.fk_plain (id int PRIMARY KEY);
INSERT INTO public.fk_plain VALUES (1);
-- Templates that reference each other are registered before their keys
-- are defined: a registry row may name a table not made yet.
INSERT INTO hvadmin.halvet_tables VALUES
    ('par', 'PRESERVE'), ('chi', 'PRESERVE'), ('tree', 'PRESERVE'),
    ('dpar', 'DELETE'), ('dchi', 'DELETE'), ('pchi', 'PRESERVE'),
    ('toplain', 'PRESERVE');
CREATE UNLOGGED TABLE hvadmin.par (id int PRIMARY KEY, v text);
CREATE UNLOGGED TABLE hvadmin.chi (
    id int PRIMARY KEY,
    par_id int REFERENCES hvadmin.par ON DELETE CASCADE DEFERRABLE);
CREATE UNLOGGED TABLE hvadmin.tree (id int PRIMARY KEY, up int);
ALTER TABLE hvadmin.tree ADD FOREIGN KEY (up) REFERENCES hvadmin.tree ON DELETE SET NULL;
CREATE UNLOGGED TABLE hvadmin.dpar (id int PRIMARY KEY);
CREATE UNLOGGED TABLE hvadmin.dchi (id int REFERENCES hvadmin.dpar);
--
-- Refused when defined.
--
-- A shared table referencing a template, permanent or unlogged.
CREATE TABLE public.fk_outsider (par_id int REFERENCES hvadmin.par);
CREATE UNLOGGED TABLE public.fk_outsider (par_id int REFERENCES hvadmin.par);
CREATE UNLOGGED TABLE public.fk_outsider (par_id int, FOREIGN KEY (par_id) REFERENCES hvadmin.par);
CREATE UNLOGGED TABLE public.fk_outsider2 (id int);
ALTER TABLE public.fk_outsider2 ADD CONSTRAINT o2 FOREIGN KEY (id) REFERENCES hvadmin.par;
ALTER TABLE public.fk_outsider2 ADD COLUMN par_id int REFERENCES hvadmin.par;
-- An unregistered table of the shared schema is no template either.
CREATE UNLOGGED TABLE hvadmin.unlisted (par_id int REFERENCES hvadmin.par);
-- A template referencing a shared table.
CREATE UNLOGGED TABLE hvadmin.toplain (id int REFERENCES public.fk_plain);
-- A template that keeps its rows referencing one emptied at commit.
CREATE UNLOGGED TABLE hvadmin.pchi (id int REFERENCES hvadmin.dpar);
-- None of them was made.
SELECT relname FROM pg_class
 WHERE relname IN ('fk_outsider', 'unlisted', 'toplain', 'pchi') ORDER BY 1;
SELECT conname FROM pg_constraint WHERE conrelid = 'public.fk_outsider2'::regclass;
--
-- Carried over.
--
\c
-- The key is checked against the session's own parent rows.
INSERT INTO hvadmin.chi VALUES (1, 1);
INSERT INTO hvadmin.par VALUES (1, 'one'), (2, 'two');
INSERT INTO hvadmin.chi VALUES (1, 1), (2, 2), (3, 2);
-- Deferrable as on the template.
BEGIN;
SET CONSTRAINTS ALL DEFERRED;
INSERT INTO hvadmin.chi VALUES (4, 3);
INSERT INTO hvadmin.par VALUES (3, 'three');
COMMIT;
BEGIN;
SET CONSTRAINTS ALL DEFERRED;
INSERT INTO hvadmin.chi VALUES (5, 9);
COMMIT;
-- ON DELETE CASCADE within the session.
DELETE FROM hvadmin.par WHERE id = 2;
SELECT * FROM hvadmin.chi ORDER BY id;
-- A key of a template on itself, with ON DELETE SET NULL.
INSERT INTO hvadmin.tree VALUES (1, NULL), (2, 1), (3, 2);
INSERT INTO hvadmin.tree VALUES (4, 7);
DELETE FROM hvadmin.tree WHERE id = 1;
SELECT * FROM hvadmin.tree ORDER BY id;
-- A template emptied at commit referenced by one emptied at commit too.
BEGIN;
INSERT INTO hvadmin.dpar VALUES (1);
INSERT INTO hvadmin.dchi VALUES (1);
INSERT INTO hvadmin.dchi VALUES (2);
ROLLBACK;
BEGIN;
INSERT INTO hvadmin.dpar VALUES (1);
INSERT INTO hvadmin.dchi VALUES (1);
COMMIT;
SELECT (SELECT count(*) FROM hvadmin.dpar) AS dpar, (SELECT count(*) FROM hvadmin.dchi) AS dchi;
-- The session tables' keys reference session tables.
SELECT c.conrelid::regclass AS tbl, c.confrelid::regclass AS refs,
       c.conrelid::regclass::text NOT LIKE 'hvadmin.%' AS session_table,
       pg_get_constraintdef(c.oid) AS def
  FROM pg_constraint c
 WHERE c.contype = 'f' AND c.connamespace = pg_my_temp_schema()
 ORDER BY 1::text, 4;
-- The templates stay empty.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.par) AS par, (SELECT count(*) FROM hvadmin.chi) AS chi;
RESET halvet.enabled;
-- A key added to a template, or dropped from it, reaches the session's
-- existing table at its next use.
ALTER TABLE hvadmin.chi DROP CONSTRAINT chi_par_id_fkey;
ALTER TABLE hvadmin.chi ADD CONSTRAINT chi_par_strict FOREIGN KEY (par_id) REFERENCES hvadmin.par;
SELECT * FROM hvadmin.chi ORDER BY id;
DELETE FROM hvadmin.par WHERE id = 1;
INSERT INTO hvadmin.chi VALUES (6, 77);
SELECT c.conname, pg_get_constraintdef(c.oid) AS def
  FROM pg_constraint c
 WHERE c.contype = 'f' AND c.conrelid = 'pg_temp.chi'::regclass;
-- A new session starts with empty tables: its keys see only its rows.
\c
INSERT INTO hvadmin.chi VALUES (1, 1);
SELECT count(*) FROM hvadmin.par;
--
-- A key defined before its table was registered (it was no template then)
-- is refused at the template's first use, and nothing is made.
--
CREATE UNLOGGED TABLE hvadmin.late (id int REFERENCES public.fk_plain);
INSERT INTO hvadmin.halvet_tables VALUES ('late', 'PRESERVE');
\c
SELECT count(*) FROM hvadmin.late;
SELECT count(*) FROM pg_class WHERE relname = 'late' AND relnamespace = pg_my_temp_schema();
-- Clean up.
\c
SET client_min_messages = warning;
DROP SCHEMA hvadmin CASCADE;
DROP TABLE public.fk_plain, public.fk_outsider2;
