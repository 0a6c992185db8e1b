-- Templates listed after the session read the registries are found by
-- reloading the registry of their schema at their first reference (shared
-- schema hvadmin and the loaded firm schema only).  An unlogged table of those
-- schemas that is no template is remembered as such until the transaction
-- ends (up to 32 tables); tables of other schemas are never looked up.
-- The fixture (notices of the clean-up depend on what ran before).
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS rf_firm CASCADE;
DROP SCHEMA IF EXISTS rf_other CASCADE;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.rf_known (a int);
INSERT INTO hvadmin.halvet_tables VALUES ('rf_known', 'PRESERVE');
CREATE SCHEMA rf_firm;
CREATE TABLE rf_firm.halvet_tables (tmp_name text, on_commit text);
CREATE SCHEMA rf_other;
CREATE TABLE rf_other.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE rf_other.rf_o (a int);
INSERT INTO rf_other.halvet_tables VALUES ('rf_o', 'PRESERVE');
-- Whether the session has a temporary table of that name.
CREATE FUNCTION public.rf_has_temp(n text) RETURNS bool
  LANGUAGE sql AS $$ SELECT to_regclass('pg_temp.' || quote_ident(n)) IS NOT NULL $$;
-- Rows of a table as the module-less server sees it.
CREATE FUNCTION public.rf_rows(rel text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
  t text;
BEGIN
  EXECUTE format('SELECT coalesce(string_agg(a::text, '','' ORDER BY a), ''-'') FROM %s', rel) INTO t;
  RETURN t;
END $$;
\c
SET halvet.schema = 'rf_firm';
-- The session reads the registries now.
SELECT count(*) FROM hvadmin.rf_known;
-- A template of hvadmin registered afterwards: used at once.
CREATE UNLOGGED TABLE hvadmin.rf_new (a int);
INSERT INTO hvadmin.halvet_tables VALUES ('rf_new', 'PRESERVE');
INSERT INTO hvadmin.rf_new VALUES (1);
SELECT public.rf_has_temp('rf_new') AS has_temp, public.rf_rows('pg_temp.rf_new') AS temp_rows;
-- The same for the firm schema.
CREATE UNLOGGED TABLE rf_firm.rf_f (a int);
INSERT INTO rf_firm.halvet_tables VALUES ('rf_f', 'PRESERVE');
INSERT INTO rf_firm.rf_f VALUES (2);
SELECT public.rf_has_temp('rf_f') AS has_temp, public.rf_rows('pg_temp.rf_f') AS temp_rows;
-- Created, registered and used in one transaction.
BEGIN;
CREATE UNLOGGED TABLE hvadmin.rf_tx (a int);
INSERT INTO hvadmin.halvet_tables VALUES ('rf_tx', 'PRESERVE');
INSERT INTO hvadmin.rf_tx VALUES (3);
COMMIT;
SELECT public.rf_has_temp('rf_tx') AS has_temp, public.rf_rows('pg_temp.rf_tx') AS temp_rows;
-- An unlogged table of a schema that is neither hvadmin nor the firm is never
-- rerouted, even when its own schema's registry lists it.
INSERT INTO rf_other.rf_o VALUES (4);
SELECT public.rf_has_temp('rf_o') AS has_temp, public.rf_rows('rf_other.rf_o') AS table_rows;
-- An unlogged table of hvadmin that is no template is left alone; listed
-- later in the same transaction it stays that way until the transaction ends,
-- then the next reference finds it.
CREATE UNLOGGED TABLE hvadmin.rf_late (a int);
BEGIN;
INSERT INTO hvadmin.rf_late VALUES (5);
INSERT INTO hvadmin.halvet_tables VALUES ('rf_late', 'PRESERVE');
INSERT INTO hvadmin.rf_late VALUES (6);
SELECT public.rf_has_temp('rf_late') AS has_temp_in_transaction;
COMMIT;
INSERT INTO hvadmin.rf_late VALUES (7);
SELECT public.rf_has_temp('rf_late') AS has_temp, public.rf_rows('pg_temp.rf_late') AS temp_rows;
SET halvet.enabled = off;
SELECT public.rf_rows('hvadmin.rf_late') AS template_rows;
RESET halvet.enabled;
-- At most 32 such tables are remembered in one transaction: the 33rd is
-- looked up again at each reference and so found once it is listed.
DO $$
BEGIN
  FOR i IN 1..33 LOOP
    EXECUTE format('CREATE UNLOGGED TABLE hvadmin.rf_n%s (a int)', i);
  END LOOP;
END $$;
BEGIN;
DO $$
BEGIN
  FOR i IN 1..33 LOOP
    EXECUTE format('INSERT INTO hvadmin.rf_n%s VALUES (%s)', i, i);
  END LOOP;
END $$;
INSERT INTO hvadmin.halvet_tables VALUES ('rf_n1', 'PRESERVE'), ('rf_n32', 'PRESERVE'), ('rf_n33', 'PRESERVE');
INSERT INTO hvadmin.rf_n1 VALUES (100);
INSERT INTO hvadmin.rf_n32 VALUES (100);
INSERT INTO hvadmin.rf_n33 VALUES (100);
COMMIT;
SELECT n, public.rf_has_temp(n) AS has_temp,
       CASE WHEN public.rf_has_temp(n) THEN public.rf_rows('pg_temp.' || n) END AS temp_rows
  FROM unnest(ARRAY['rf_n1', 'rf_n32', 'rf_n33']) n ORDER BY n;
SET halvet.enabled = off;
SELECT n, public.rf_rows('hvadmin.' || n) AS table_rows
  FROM unnest(ARRAY['rf_n1', 'rf_n2', 'rf_n32', 'rf_n33']) n ORDER BY n;
RESET halvet.enabled;
-- After the commit the list is empty again: rf_n1 and rf_n32 are found now.
INSERT INTO hvadmin.rf_n1 VALUES (200);
INSERT INTO hvadmin.rf_n32 VALUES (200);
SELECT n, public.rf_has_temp(n) AS has_temp, public.rf_rows('pg_temp.' || n) AS temp_rows
  FROM unnest(ARRAY['rf_n1', 'rf_n32']) n ORDER BY n;
-- A template dropped after it was loaded, and the reload that purges it:
-- the other templates go on working.
DROP TABLE hvadmin.rf_new;
CREATE UNLOGGED TABLE hvadmin.rf_after_drop (a int);
INSERT INTO hvadmin.halvet_tables VALUES ('rf_after_drop', 'PRESERVE');
INSERT INTO hvadmin.rf_after_drop VALUES (8);
INSERT INTO hvadmin.rf_known VALUES (9);
SELECT public.rf_rows('pg_temp.rf_after_drop') AS after_drop, public.rf_rows('pg_temp.rf_known') AS known;
-- A template recreated under a dropped one's name is a new template: found
-- by a reload, it starts empty; the table the module made for the dropped
-- one, with its row, is dropped.
CREATE UNLOGGED TABLE hvadmin.rf_new (a int);
SELECT public.rf_rows('hvadmin.rf_new') AS rf_new_rows;
SET halvet.enabled = off;
SELECT public.rf_rows('hvadmin.rf_new') AS template_rows;
RESET halvet.enabled;
RESET halvet.schema;
DROP FUNCTION public.rf_has_temp(text);
DROP FUNCTION public.rf_rows(text);
DROP SCHEMA rf_other CASCADE;
DROP SCHEMA rf_firm CASCADE;
DROP SCHEMA hvadmin CASCADE;
