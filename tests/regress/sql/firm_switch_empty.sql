-- halvet.firm_switch_adopts: on (the default), a permanent firm switch
-- hands the old firm's table of a same-structure template to the new firm,
-- rows and all; off, the switch drops it, so the new firm's template starts
-- empty.  A temporary switch never adopts either way.  Case by case: the
-- setting on and off, times a plain SET, set_config(..., false) and SET
-- LOCAL; then the setting per database, and a table made by hand.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS fse_a, fse_b CASCADE;
DROP TABLE IF EXISTS public.fse_results;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.fse_shared (id int, note text);
INSERT INTO hvadmin.halvet_tables VALUES ('fse_shared', 'PRESERVE');
-- Two firms with a cart of the same structure: what a multi-tenant
-- application has.
CREATE SCHEMA fse_a;
CREATE TABLE fse_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE fse_a.cart (id int, note text);
INSERT INTO fse_a.halvet_tables VALUES ('cart', 'PRESERVE');
CREATE SCHEMA fse_b;
CREATE TABLE fse_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE fse_b.cart (id int, note text);
INSERT INTO fse_b.halvet_tables VALUES ('cart', 'PRESERVE');

CREATE TABLE public.fse_results (adopts text, switch text, b_sees bigint, a_after bigint,
                                 shared_kept bigint);

-- Each case: firm A writes, the switch to B happens as named, B reads its
-- cart, then A is loaded again and read; the shared template's rows stay.
\set case_sql 'INSERT INTO public.fse_results SELECT current_setting(''halvet.firm_switch_adopts''), :''how'', (SELECT count(*) FROM fse_b.cart), NULL, (SELECT count(*) FROM hvadmin.fse_shared)'

-- adopts on, plain SET
SET halvet.firm_switch_adopts = on;
SET halvet.schema = 'fse_a';
INSERT INTO fse_a.cart VALUES (1, 'A-private');
INSERT INTO hvadmin.fse_shared VALUES (1, 'shared');
SET halvet.schema = 'fse_b';
\set how 'SET'
:case_sql;
SET halvet.schema = 'fse_a';
UPDATE public.fse_results SET a_after = (SELECT count(*) FROM fse_a.cart) WHERE a_after IS NULL;
DISCARD ALL;

-- adopts on, set_config(..., false)
SET halvet.firm_switch_adopts = on;
SELECT set_config('halvet.schema', 'fse_a', false);
INSERT INTO fse_a.cart VALUES (1, 'A-private');
INSERT INTO hvadmin.fse_shared VALUES (1, 'shared');
SELECT set_config('halvet.schema', 'fse_b', false);
\set how 'set_config'
:case_sql;
SELECT set_config('halvet.schema', 'fse_a', false);
UPDATE public.fse_results SET a_after = (SELECT count(*) FROM fse_a.cart) WHERE a_after IS NULL;
DISCARD ALL;

-- adopts on, SET LOCAL
SET halvet.firm_switch_adopts = on;
SET halvet.schema = 'fse_a';
INSERT INTO fse_a.cart VALUES (1, 'A-private');
INSERT INTO hvadmin.fse_shared VALUES (1, 'shared');
BEGIN;
SET LOCAL halvet.schema = 'fse_b';
\set how 'SET LOCAL'
:case_sql;
COMMIT;
UPDATE public.fse_results SET a_after = (SELECT count(*) FROM fse_a.cart) WHERE a_after IS NULL;
DISCARD ALL;

-- adopts off, plain SET
SET halvet.firm_switch_adopts = off;
SET halvet.schema = 'fse_a';
INSERT INTO fse_a.cart VALUES (1, 'A-private');
INSERT INTO hvadmin.fse_shared VALUES (1, 'shared');
SET halvet.schema = 'fse_b';
\set how 'SET'
:case_sql;
SET halvet.schema = 'fse_a';
UPDATE public.fse_results SET a_after = (SELECT count(*) FROM fse_a.cart) WHERE a_after IS NULL;
DISCARD ALL;

-- adopts off, set_config(..., false)
SET halvet.firm_switch_adopts = off;
SELECT set_config('halvet.schema', 'fse_a', false);
INSERT INTO fse_a.cart VALUES (1, 'A-private');
INSERT INTO hvadmin.fse_shared VALUES (1, 'shared');
SELECT set_config('halvet.schema', 'fse_b', false);
\set how 'set_config'
:case_sql;
SELECT set_config('halvet.schema', 'fse_a', false);
UPDATE public.fse_results SET a_after = (SELECT count(*) FROM fse_a.cart) WHERE a_after IS NULL;
DISCARD ALL;

-- adopts off, SET LOCAL
SET halvet.firm_switch_adopts = off;
SET halvet.schema = 'fse_a';
INSERT INTO fse_a.cart VALUES (1, 'A-private');
INSERT INTO hvadmin.fse_shared VALUES (1, 'shared');
BEGIN;
SET LOCAL halvet.schema = 'fse_b';
\set how 'SET LOCAL'
:case_sql;
COMMIT;
UPDATE public.fse_results SET a_after = (SELECT count(*) FROM fse_a.cart) WHERE a_after IS NULL;
DISCARD ALL;

-- b_sees: the first firm's row reaching the second; a_after: the first
-- firm's row when it is loaded again; shared_kept: hvadmin's row.
SELECT adopts, switch, b_sees, a_after, shared_kept FROM public.fse_results ORDER BY 1 DESC, 2;

-- Off, the old firm's table itself is gone, not renamed or kept aside.
SET halvet.firm_switch_adopts = off;
SET halvet.schema = 'fse_a';
INSERT INTO fse_a.cart VALUES (2, 'A-private');
SELECT 'pg_temp.cart'::regclass::oid AS a_table \gset
SET halvet.schema = 'fse_b';
SELECT count(*) AS a_table_left FROM pg_class WHERE oid = :a_table;
SELECT count(*) AS b_rows FROM fse_b.cart;
SELECT 'pg_temp.cart'::regclass::oid = :a_table AS same_table;
DISCARD ALL;

-- A table the session made by hand is its own: it may still serve the new
-- firm's template, setting off or not.
SET halvet.firm_switch_adopts = off;
CREATE TEMPORARY TABLE cart (id int, note text);
INSERT INTO pg_temp.cart VALUES (3, 'by hand');
SET halvet.schema = 'fse_b';
SELECT * FROM fse_b.cart;
DISCARD ALL;

-- Per database (or role), as an application's pool would have it.
SELECT current_database() AS regress_db \gset
ALTER DATABASE :"regress_db" SET halvet.firm_switch_adopts = off;
\c
SHOW halvet.firm_switch_adopts;
SET halvet.schema = 'fse_a';
INSERT INTO fse_a.cart VALUES (4, 'A-private');
SELECT set_config('halvet.schema', 'fse_b', false);
SELECT count(*) AS b_rows FROM fse_b.cart;
ALTER DATABASE :"regress_db" RESET halvet.firm_switch_adopts;
\c

-- Firm templates are empty throughout.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM fse_a.cart) + (SELECT count(*) FROM fse_b.cart)
       + (SELECT count(*) FROM hvadmin.fse_shared) AS in_templates;
RESET halvet.enabled;

SET client_min_messages = warning;
DROP SCHEMA fse_a, fse_b CASCADE;
DROP TABLE public.fse_results;
DROP SCHEMA hvadmin CASCADE;
RESET client_min_messages;
