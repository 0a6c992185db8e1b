-- Creating the session's temporary table: names that need quoting, the ON
-- COMMIT action from the registry, and the clause from
-- public.get_temp_tablespace().
-- The fixture (notices of the clean-up depend on what ran before).
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS hvadmin CASCADE;
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hvadmin."Mixed Case" (a int);
CREATE UNLOGGED TABLE hvadmin."with blank" (a int);
CREATE UNLOGGED TABLE hvadmin."quo""te" (a int);
CREATE UNLOGGED TABLE hvadmin."it's" (a int);
CREATE UNLOGGED TABLE hvadmin."select" (a int);
CREATE UNLOGGED TABLE hvadmin.oc_preserve (a int);
CREATE UNLOGGED TABLE hvadmin.oc_delete (a int);
CREATE UNLOGGED TABLE hvadmin.oc_null (a int);
CREATE UNLOGGED TABLE hvadmin.oc_lower (a int);
CREATE UNLOGGED TABLE hvadmin.ts (a int);
INSERT INTO hvadmin.halvet_tables VALUES
  ('Mixed Case', 'PRESERVE'), ('with blank', 'PRESERVE'), ('quo"te', 'PRESERVE'),
  ('it''s', 'PRESERVE'), ('select', 'PRESERVE'),
  ('oc_preserve', 'PRESERVE'), ('oc_delete', 'DELETE'), ('oc_null', NULL),
  ('oc_lower', 'preserve'), ('ts', 'PRESERVE');
-- The clause depends on the test setting hvtest.ts (unset: no row).
DROP FUNCTION IF EXISTS public.get_temp_tablespace();
CREATE FUNCTION public.get_temp_tablespace() RETURNS SETOF text
LANGUAGE plpgsql AS $$
BEGIN
  CASE coalesce(current_setting('hvtest.ts', true), '')
    WHEN '' THEN NULL;
    WHEN 'null' THEN RETURN NEXT NULL;
    WHEN 'empty' THEN RETURN NEXT '';
    WHEN 'no row' THEN NULL;
    WHEN 'clause' THEN RETURN NEXT 'TABLESPACE hv_ts';
    WHEN 'pg_default' THEN RETURN NEXT 'TABLESPACE pg_default';
    WHEN 'several rows' THEN
      RETURN NEXT 'TABLESPACE hv_ts';
      RETURN NEXT 'TABLESPACE pg_default';
    WHEN 'several rows, null first' THEN
      RETURN NEXT NULL;
      RETURN NEXT 'TABLESPACE hv_ts';
    WHEN 'trailing comment' THEN RETURN NEXT 'TABLESPACE hv_ts -- comment';
    WHEN 'unknown tablespace' THEN RETURN NEXT 'TABLESPACE hv_no_such_ts';
    WHEN 'not a clause' THEN RETURN NEXT 'NOT A CLAUSE';
    WHEN 'second statement' THEN
      RETURN NEXT 'TABLESPACE pg_default; INSERT INTO public.ts_smuggled VALUES (1)';
    WHEN 'statement after semicolon' THEN
      RETURN NEXT '; DROP TABLE public.ts_victim';
    ELSE RAISE EXCEPTION 'unexpected hvtest.ts';
  END CASE;
END $$;
CREATE TABLE public.ts_smuggled (x int);
CREATE TABLE public.ts_victim (x int);
SET allow_in_place_tablespaces = on;
CREATE TABLESPACE hv_ts LOCATION '';
RESET allow_in_place_tablespaces;
-- Makes the session's table for hvadmin.ts afresh with the clause of one
-- case and tells where it went, or what error ended the statement.
CREATE FUNCTION public.ts_case(c text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
  n bigint;
  ts text;
BEGIN
  PERFORM set_config('hvtest.ts', c, false);
  IF to_regclass('pg_temp.ts') IS NOT NULL THEN
    DROP TABLE pg_temp.ts;
  END IF;
  BEGIN
    SELECT count(*) INTO n FROM hvadmin.ts;
  EXCEPTION WHEN OTHERS THEN
    RETURN 'error: ' || SQLERRM
           || CASE WHEN to_regclass('pg_temp.ts') IS NULL THEN ' (no table)' ELSE ' (table made!)' END;
  END;
  SELECT coalesce(t.spcname, 'default') INTO ts
    FROM pg_class r LEFT JOIN pg_tablespace t ON t.oid = r.reltablespace
   WHERE r.oid = 'pg_temp.ts'::regclass AND r.relpersistence = 't';
  RETURN 'created in ' || ts;
END $$;
\c
SELECT count(*) FROM hvadmin.halvet_tables;
-- Names that need quoting: the table bears the exact name.
INSERT INTO hvadmin."Mixed Case" VALUES (1);
INSERT INTO hvadmin."with blank" VALUES (2);
INSERT INTO hvadmin."quo""te" VALUES (3);
INSERT INTO hvadmin."it's" VALUES (4);
INSERT INTO hvadmin."select" VALUES (5);
SELECT relname FROM pg_class
 WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r' ORDER BY relname;
SELECT * FROM hvadmin."Mixed Case"
UNION ALL SELECT * FROM hvadmin."with blank"
UNION ALL SELECT * FROM hvadmin."quo""te"
UNION ALL SELECT * FROM hvadmin."it's"
UNION ALL SELECT * FROM hvadmin."select" ORDER BY 1;
SELECT * FROM pg_temp."Mixed Case"
UNION ALL SELECT * FROM pg_temp."with blank"
UNION ALL SELECT * FROM pg_temp."quo""te"
UNION ALL SELECT * FROM pg_temp."it's"
UNION ALL SELECT * FROM pg_temp."select" ORDER BY 1;
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM (
  SELECT * FROM hvadmin."Mixed Case" UNION ALL SELECT * FROM hvadmin."with blank"
  UNION ALL SELECT * FROM hvadmin."quo""te" UNION ALL SELECT * FROM hvadmin."it's"
  UNION ALL SELECT * FROM hvadmin."select") s;
RESET halvet.enabled;
-- Adoption and the structure error with such names.
DROP TABLE pg_temp."it's", pg_temp."quo""te";
CREATE TEMP TABLE "it's" (a int);
CREATE TEMP TABLE "quo""te" (b int);
INSERT INTO pg_temp."it's" VALUES (40);
SELECT 'pg_temp."it''s"'::regclass::oid AS its_oid \gset
SELECT * FROM hvadmin."it's";
SELECT 'pg_temp."it''s"'::regclass::oid = :its_oid AS adopted;
SELECT * FROM hvadmin."quo""te";
DROP TABLE pg_temp."quo""te";
-- ON COMMIT: 'PRESERVE' and NULL keep the rows at commit, anything else
-- ('DELETE', and 'preserve' in lower case too) empties the table.
INSERT INTO hvadmin.oc_preserve VALUES (1);
INSERT INTO hvadmin.oc_delete VALUES (1);
INSERT INTO hvadmin.oc_null VALUES (1);
INSERT INTO hvadmin.oc_lower VALUES (1);
BEGIN;
INSERT INTO hvadmin.oc_preserve VALUES (2);
INSERT INTO hvadmin.oc_delete VALUES (2);
INSERT INTO hvadmin.oc_null VALUES (2);
INSERT INTO hvadmin.oc_lower VALUES (2);
SELECT 'preserve' AS t, array_agg(a ORDER BY a) FROM hvadmin.oc_preserve
UNION ALL SELECT 'delete', array_agg(a ORDER BY a) FROM hvadmin.oc_delete
UNION ALL SELECT 'null', array_agg(a ORDER BY a) FROM hvadmin.oc_null
UNION ALL SELECT 'lower', array_agg(a ORDER BY a) FROM hvadmin.oc_lower;
COMMIT;
SELECT 'preserve' AS t, array_agg(a ORDER BY a) FROM hvadmin.oc_preserve
UNION ALL SELECT 'delete', array_agg(a ORDER BY a) FROM hvadmin.oc_delete
UNION ALL SELECT 'null', array_agg(a ORDER BY a) FROM hvadmin.oc_null
UNION ALL SELECT 'lower', array_agg(a ORDER BY a) FROM hvadmin.oc_lower;
-- The tablespace clause: only a non-empty text of the first row is
-- appended; a clause that does not fit or brings a second statement is
-- refused before anything runs.
SELECT c AS "case", public.ts_case(c) AS result
  FROM unnest(ARRAY['null', 'empty', 'no row', 'clause', 'pg_default', 'several rows',
                    'several rows, null first', 'trailing comment',
                    'unknown tablespace', 'not a clause', 'second statement',
                    'statement after semicolon']) WITH ORDINALITY u(c, i)
 ORDER BY i;
-- The refusal in full, and proof that the second statement did not run.
SET hvtest.ts = 'second statement';
SELECT count(*) FROM hvadmin.ts;
SELECT count(*) AS smuggled_rows FROM public.ts_smuggled;
SET hvtest.ts = 'statement after semicolon';
INSERT INTO hvadmin.ts VALUES (1);
SELECT to_regclass('public.ts_victim') IS NOT NULL AS victim_still_there,
       to_regclass('pg_temp.ts') IS NULL AS no_temp_table;
-- The statement did not fall back to the template either.
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.ts;
RESET halvet.enabled;
-- A good clause again: the table is made.
SET hvtest.ts = 'clause';
INSERT INTO hvadmin.ts VALUES (1);
SELECT a FROM pg_temp.ts;
DROP TABLE pg_temp.ts;
-- The function missing: the server's error ends every statement that needs a
-- new table, with no WARNING of the module, until it is back.
DROP FUNCTION public.get_temp_tablespace();
SELECT count(*) FROM hvadmin.ts;
INSERT INTO hvadmin.ts VALUES (2);
SELECT to_regclass('pg_temp.ts') IS NULL AS no_temp_table;
-- A template that already has its table is not affected.
SELECT count(*) FROM hvadmin.oc_preserve;
CREATE FUNCTION public.get_temp_tablespace() RETURNS text
  LANGUAGE sql AS $$ SELECT NULL::text $$;
INSERT INTO hvadmin.ts VALUES (3);
SELECT a FROM pg_temp.ts;
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.ts;
RESET halvet.enabled;
DROP TABLE pg_temp.ts;
DROP FUNCTION public.ts_case(text);
DROP TABLE public.ts_smuggled, public.ts_victim;
DROP TABLESPACE hv_ts;
DROP SCHEMA hvadmin CASCADE;
