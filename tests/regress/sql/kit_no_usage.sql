-- A role kept out of the extension's schema (no USAGE on hvadmin, no firm
-- set) runs its own DDL unhindered: the extension's event triggers reach
-- for their functions only for what may concern a template, and there
-- refuse in the module's words; its statements that may reach a template
-- are refused in the module's words too.
SELECT current_database() AS regress_db, current_user AS regress_user \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_no_usage;
DROP ROLE IF EXISTS regress_halvet_outside;
RESET client_min_messages;
CREATE ROLE regress_halvet_outside LOGIN;
ALTER ROLE regress_halvet_outside SET session_preload_libraries = 'halvet';
CREATE DATABASE halvet_kit_no_usage;
\c halvet_kit_no_usage
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'nu_t', 'id int');
SELECT hvadmin.halvet_setup_firm('nu_firm');
SELECT hvadmin.halvet_create_template('nu_firm', 'nu_f', 'id int');
REVOKE USAGE ON SCHEMA hvadmin FROM PUBLIC;
CREATE SCHEMA nu_own AUTHORIZATION regress_halvet_outside;
GRANT CREATE ON SCHEMA nu_firm TO regress_halvet_outside;
CREATE VIEW public.nu_view AS SELECT 1 AS one;
GRANT SELECT ON public.nu_view TO regress_halvet_outside;

\c -reuse-previous=on "dbname=halvet_kit_no_usage user=regress_halvet_outside options=-capplication_name=pg_regress"
-- DDL of its own, each kind the event triggers watch.
CREATE TABLE nu_own.mine (id int);
ALTER TABLE nu_own.mine ADD COLUMN note text;
ALTER TABLE nu_own.mine RENAME TO mine2;
ALTER TABLE nu_own.mine2 SET UNLOGGED;
DROP TABLE nu_own.mine2;
CREATE TEMP TABLE nu_scratch (id int);
ALTER TABLE nu_scratch ADD COLUMN x int;
DROP TABLE nu_scratch;
CREATE TABLE nu_own.other (id int);
CREATE TABLE nu_own.parted (id int) PARTITION BY RANGE (id);
CREATE UNLOGGED TABLE nu_own.part (id int);
ALTER TABLE nu_own.parted ATTACH PARTITION nu_own.part FOR VALUES FROM (0) TO (10);
ALTER TABLE nu_own.parted ADD COLUMN note text;
DROP SCHEMA nu_own CASCADE;
-- A table of a schema with a registry: the module's refusal.
CREATE TABLE nu_firm.outsider (id int);
ALTER TABLE nu_firm.outsider SET UNLOGGED;
CREATE TABLE nu_firm.outsider_parted (id int) PARTITION BY RANGE (id);
CREATE UNLOGGED TABLE nu_firm.outsider_part (id int);
ALTER TABLE nu_firm.outsider_parted ATTACH PARTITION nu_firm.outsider_part FOR VALUES FROM (0) TO (10);
DROP TABLE nu_firm.outsider;
SELECT count(*) AS outsider_kept FROM pg_class WHERE relname = 'outsider';
-- A statement that may reach a template: the module's refusal.
SELECT * FROM public.nu_view;

\c :regress_db :regress_user
DROP DATABASE halvet_kit_no_usage;
DROP ROLE regress_halvet_outside;
