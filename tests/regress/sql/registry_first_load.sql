-- The registries are read at a session's first statement that may reach a
-- template, not at its first statement: one that names no table of hvadmin
-- or of the firm's schema, no view of the database's own and no function in
-- FROM reads none, and so runs for a role that may not read them.  That
-- role fails only at its first statement that may reach a template.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE SCHEMA fl_firm;
CREATE TABLE fl_firm.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hvadmin.fl_t (id int);
CREATE UNLOGGED TABLE fl_firm.fl_own (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('fl_t', 'PRESERVE');
INSERT INTO fl_firm.halvet_tables VALUES ('fl_own', 'PRESERVE');
CREATE TABLE public.fl_plain (id int);
CREATE UNLOGGED TABLE public.fl_unlogged (id int);
CREATE VIEW public.fl_view AS SELECT 1 AS one;
CREATE FUNCTION public.fl_rows() RETURNS SETOF int LANGUAGE sql AS $$ SELECT 1 $$;
SET client_min_messages = warning;
DROP ROLE IF EXISTS regress_halvet_fl;
RESET client_min_messages;
CREATE ROLE regress_halvet_fl;
GRANT USAGE ON SCHEMA hvadmin, fl_firm TO regress_halvet_fl;
GRANT SELECT, INSERT ON hvadmin.fl_t, fl_firm.fl_own, public.fl_plain TO regress_halvet_fl;
REVOKE ALL ON hvadmin.halvet_tables, fl_firm.halvet_tables FROM PUBLIC;
-- The firm whose templates the session has loaded, as the kit's monitor
-- reports it: NULL until the registries are read.  Called in a target list
-- it reads none itself.
CREATE FUNCTION public.fl_loaded_firm() RETURNS text
    LANGUAGE C VOLATILE AS '$libdir/halvet', 'halvet_loaded_firm';

-- None of these reads a registry; the view does.
\c
SET halvet.schema = 'fl_firm';
SELECT 1 AS one;
INSERT INTO public.fl_plain VALUES (1);
SELECT count(*) AS plain FROM public.fl_plain;
SELECT count(*) AS unlogged_elsewhere FROM public.fl_unlogged;
SELECT count(*) > 0 AS catalogue_view FROM pg_catalog.pg_tables;
SELECT (SELECT count(*) FROM public.fl_plain) AS sub_select;
SELECT generate_series(1, 1) AS builtin_function;
SELECT public.fl_loaded_firm() AS loaded_firm;
SELECT * FROM public.fl_view;
SELECT public.fl_loaded_firm() AS loaded_firm;

-- Each first statement below may reach a template, and reads the registries.
\c
SET halvet.schema = 'fl_firm';
SELECT count(*) AS shared_template FROM hvadmin.fl_t;
SELECT public.fl_loaded_firm() AS loaded_firm;
\c
SET halvet.schema = 'fl_firm';
SELECT count(*) AS firm_template FROM fl_firm.fl_own;
SELECT public.fl_loaded_firm() AS loaded_firm;
\c
SET halvet.schema = 'fl_firm';
SELECT * FROM public.fl_rows() AS function_in_from;
SELECT public.fl_loaded_firm() AS loaded_firm;
\c
SET halvet.schema = 'fl_firm';
SELECT 1 AS one WHERE EXISTS (SELECT 1 FROM hvadmin.fl_t);
SELECT public.fl_loaded_firm() AS loaded_firm;

-- A role that may not read the registries runs what reaches no template,
-- and fails at its first use of one.
\c
SET ROLE regress_halvet_fl;
SELECT 1 AS no_error;
INSERT INTO public.fl_plain VALUES (2);
SELECT count(*) AS plain FROM public.fl_plain;
SELECT public.fl_loaded_firm() AS loaded_firm;
\set VERBOSITY terse
INSERT INTO hvadmin.fl_t VALUES (1);
\set VERBOSITY default
RESET ROLE;
-- Nothing reached the template's own table.
SET halvet.enabled = off;
SELECT count(*) AS own_rows FROM hvadmin.fl_t;
RESET halvet.enabled;

\c
DROP SCHEMA hvadmin, fl_firm CASCADE;
DROP TABLE public.fl_plain, public.fl_unlogged;
DROP VIEW public.fl_view;
DROP FUNCTION public.fl_rows(), public.fl_loaded_firm();
DROP OWNED BY regress_halvet_fl;
DROP ROLE regress_halvet_fl;
