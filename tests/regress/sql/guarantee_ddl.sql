-- The registries and DDL keep the guarantee true: a row written to a
-- registry the kit made, by whatever road, guards (or frees) the table it
-- names; a registered template cannot be renamed or moved; a dropped
-- template leaves its registry; session tables do not carry the guard; and
-- DROP EXTENSION is refused while templates are registered.  In a database
-- of its own, made by the extension.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_guarantee_ddl;
RESET client_min_messages;
CREATE DATABASE halvet_guarantee_ddl;
\c halvet_guarantee_ddl

CREATE EXTENSION halvet;
SELECT hvadmin.halvet_setup_firm('firm_a') IS NOT NULL AS firm_a;
CREATE UNLOGGED TABLE firm_a.gd_a (id int);
CREATE UNLOGGED TABLE firm_a.gd_b (id int);
CREATE UNLOGGED TABLE firm_a.gd_c (id int);
CREATE TABLE firm_a.gd_logged (id int);
-- A view over the registry, and a function that writes it.
CREATE VIEW public.gd_registry AS SELECT * FROM firm_a.halvet_tables;
CREATE FUNCTION public.gd_register(name text) RETURNS void
    LANGUAGE sql AS $$ INSERT INTO firm_a.halvet_tables VALUES (name, 'PRESERVE') $$;

-- Which tables of firm_a carry the guard, as the registry stands.
CREATE FUNCTION public.gd_guarded() RETURNS TABLE (tbl text, guarded boolean, listed boolean)
    LANGUAGE sql AS $$
    SELECT c.relname::text,
           EXISTS (SELECT FROM pg_trigger t WHERE t.tgrelid = c.oid AND t.tgname = 'halvet_guard'),
           EXISTS (SELECT FROM firm_a.halvet_tables r WHERE r.tmp_name = c.relname)
      FROM pg_class c
     WHERE c.relnamespace = 'firm_a'::regnamespace AND c.relkind = 'r'
       AND c.relname <> 'halvet_tables'
     ORDER BY 1
$$;

-- Rows written by hand, each by another road.
INSERT INTO public.gd_registry VALUES ('gd_a', 'PRESERVE');
SELECT public.gd_register('gd_b');
COPY firm_a.halvet_tables FROM stdin;
gd_c	DELETE
gd_logged	PRESERVE
gd_absent	PRESERVE
\.
SELECT * FROM public.gd_guarded();
UPDATE firm_a.halvet_tables SET tmp_name = 'gd_gone' WHERE tmp_name = 'gd_c';
DELETE FROM public.gd_registry WHERE tmp_name = 'gd_b';
SELECT * FROM public.gd_guarded();
UPDATE firm_a.halvet_tables SET tmp_name = 'gd_c' WHERE tmp_name = 'gd_gone';
TRUNCATE firm_a.halvet_tables;
SELECT * FROM public.gd_guarded();
INSERT INTO firm_a.halvet_tables VALUES ('gd_a', 'PRESERVE'), ('gd_b', 'PRESERVE');
SELECT * FROM public.gd_guarded();

-- A registered template keeps its name and schema; unregistered, it may
-- change them.
\set VERBOSITY default
ALTER TABLE firm_a.gd_a RENAME TO gd_renamed;
ALTER TABLE firm_a.gd_a SET SCHEMA hvadmin;
\set VERBOSITY terse
ALTER TABLE firm_a.gd_a ADD COLUMN note text;
SELECT * FROM public.gd_guarded();
SELECT hvadmin.halvet_unregister_template('firm_a.gd_b');
ALTER TABLE firm_a.gd_b RENAME TO gd_b2;
ALTER TABLE firm_a.gd_b2 RENAME TO gd_b;

-- A dropped template leaves its registry: the kit's, and one made by hand.
DROP TABLE firm_a.gd_a;
SELECT tmp_name FROM firm_a.halvet_tables ORDER BY 1;
CREATE SCHEMA firm_hand;
CREATE TABLE firm_hand.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_hand.gd_h (id int);
INSERT INTO firm_hand.halvet_tables VALUES ('gd_h', 'PRESERVE'), ('gd_other', 'PRESERVE');
DROP TABLE firm_hand.gd_h;
SELECT tmp_name FROM firm_hand.halvet_tables ORDER BY 1;

-- Session tables do not carry the guard; the template's own triggers they
-- do.
CREATE FUNCTION public.gd_noop() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;
CREATE UNLOGGED TABLE hvadmin.gd_shared (id int);
CREATE TRIGGER gd_own AFTER INSERT ON hvadmin.gd_shared
    FOR EACH STATEMENT EXECUTE FUNCTION public.gd_noop();
SELECT hvadmin.halvet_register_template('hvadmin.gd_shared');
\c
INSERT INTO hvadmin.gd_shared VALUES (1);
SELECT c.relnamespace = pg_my_temp_schema() AS session_table, t.tgname
  FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid
 WHERE c.relname = 'gd_shared' AND NOT t.tgisinternal
 ORDER BY 1, 2;

-- DROP EXTENSION while templates are registered: refused, naming them.
\set VERBOSITY default
DROP EXTENSION halvet;
\set VERBOSITY terse

-- As a superuser with the module off: the templates' own tables are empty.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.gd_shared) AS gd_shared,
       (SELECT count(*) FROM firm_a.gd_b) AS gd_b,
       (SELECT count(*) FROM firm_a.gd_c) AS gd_c;

\c :regress_db
DROP DATABASE halvet_guarantee_ddl;
