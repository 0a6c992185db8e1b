-- A template dropped by any command leaves its registry: DROP TABLE of a
-- parent with CASCADE, DROP TYPE ... CASCADE of a typed template, DROP
-- OWNED of its owner (whether or not the owner owns the registry too).  A
-- role that may not write the registry cannot drop a listed template by
-- DROP OWNED either.  And a table of the user's that bears the name the
-- module gives a session table set aside is met with the module's error,
-- in a session that keeps working.  In a database of its own, made by the
-- extension.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_template_ddl_dropped;
DROP ROLE IF EXISTS regress_halvet_dd_owner;
DROP ROLE IF EXISTS regress_halvet_dd_firm;
RESET client_min_messages;
CREATE DATABASE halvet_template_ddl_dropped;
\c halvet_template_ddl_dropped

CREATE EXTENSION halvet;
CREATE ROLE regress_halvet_dd_owner;
CREATE ROLE regress_halvet_dd_firm;
SELECT hvadmin.halvet_setup_firm('dd_firm') IS NOT NULL AS dd_firm;
SELECT hvadmin.halvet_setup_firm('dd_other') IS NOT NULL AS dd_other;
ALTER TABLE dd_firm.halvet_tables OWNER TO regress_halvet_dd_firm;

CREATE TABLE public.dd_parent (id int);
CREATE TYPE public.dd_row AS (id int, v text);
-- Dropped with a parent, a type, and each owner's DROP OWNED; dd_kept stays.
CREATE UNLOGGED TABLE hvadmin.dd_child (v text) INHERITS (public.dd_parent);
CREATE UNLOGGED TABLE hvadmin.dd_typed OF public.dd_row;
CREATE UNLOGGED TABLE hvadmin.dd_owned (id int);
CREATE UNLOGGED TABLE hvadmin.dd_kept (id int);
CREATE UNLOGGED TABLE dd_firm.dd_firm_owned (id int);
ALTER TABLE hvadmin.dd_owned OWNER TO regress_halvet_dd_owner;
ALTER TABLE dd_firm.dd_firm_owned OWNER TO regress_halvet_dd_firm;
INSERT INTO hvadmin.halvet_tables (tmp_name)
  VALUES ('dd_child'), ('dd_typed'), ('dd_owned'), ('dd_kept');
INSERT INTO dd_firm.halvet_tables (tmp_name) VALUES ('dd_firm_owned');

-- What the registries list.
CREATE FUNCTION public.dd_listed() RETURNS TABLE (registry text, tmp_name text)
    LANGUAGE sql AS $$
    SELECT 'hvadmin', tmp_name FROM hvadmin.halvet_tables
    UNION ALL SELECT 'dd_firm', tmp_name FROM dd_firm.halvet_tables
    ORDER BY 1, 2 $$;
SELECT * FROM public.dd_listed();

\set VERBOSITY terse
DROP TABLE public.dd_parent CASCADE;
DROP TYPE public.dd_row CASCADE;
-- A role that owns the template but may not write the shared registry.
SET ROLE regress_halvet_dd_owner;
DROP OWNED BY regress_halvet_dd_owner;
RESET ROLE;
SELECT to_regclass('hvadmin.dd_owned') IS NOT NULL AS dd_owned_still_there;
DROP OWNED BY regress_halvet_dd_owner;
-- The firm's owner drops the registry with the template: nothing is left.
DROP OWNED BY regress_halvet_dd_firm;
SELECT to_regclass('dd_firm.halvet_tables') IS NULL AS dd_firm_registry_gone;
SELECT 'hvadmin' AS registry, tmp_name FROM hvadmin.halvet_tables ORDER BY 2;
\set VERBOSITY default

-- The name of a table set aside, taken by a table of the user's: the
-- temporary switch that would set the session's table aside fails in the
-- module's voice; out of the way, the switch works and the rows come back.
CREATE UNLOGGED TABLE dd_other.dd_w (id int);
INSERT INTO dd_other.halvet_tables (tmp_name) VALUES ('dd_w');
SELECT hvadmin.halvet_setup_firm('dd_third') IS NOT NULL AS dd_third;
SET halvet.schema = 'dd_other';
INSERT INTO dd_other.dd_w VALUES (1), (2);
SELECT format('halvet_aside_%s', 'pg_temp.dd_w'::regclass::oid) AS aside_name \gset
CREATE TEMP TABLE :"aside_name" (note text);
-- The error, with the table's OID masked.
CREATE FUNCTION pg_temp.dd_switch_for_a_while() RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  m text;
  d text;
  h text;
  relid text := 'pg_temp.dd_w'::regclass::oid::text;
BEGIN
  SET LOCAL halvet.schema = 'dd_third';
  PERFORM count(*) FROM dd_other.dd_w;
  RAISE NOTICE 'switched to %', current_setting('halvet.schema');
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS m = MESSAGE_TEXT, d = PG_EXCEPTION_DETAIL, h = PG_EXCEPTION_HINT;
  RAISE NOTICE E'%: %\nDETAIL: %\nHINT: %', SQLSTATE, replace(m, relid, 'OID'), d, replace(h, relid, 'OID');
END $$;
BEGIN;
SELECT pg_temp.dd_switch_for_a_while();
COMMIT;
SELECT current_setting('halvet.schema') AS firm, count(*) AS dd_w_rows FROM dd_other.dd_w;
DROP TABLE pg_temp.:"aside_name";
BEGIN;
SELECT pg_temp.dd_switch_for_a_while();
COMMIT;
SELECT current_setting('halvet.schema') AS firm, count(*) AS dd_w_rows FROM dd_other.dd_w;

\c :regress_db
DROP DATABASE halvet_template_ddl_dropped;
DROP ROLE regress_halvet_dd_owner;
DROP ROLE regress_halvet_dd_firm;
