-- Cached plans follow the settings and the registry: a plan made with the
-- module off runs on the session's table once it is on (and the other way
-- round); after SET halvet.schema, EXECUTE, CALL and a named statement of
-- the extended protocol work on the new firm's state; a plan made before a
-- table was registered reaches the session's table after registration.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS pc_firm_a, pc_firm_b CASCADE;
RESET client_min_messages;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
\i :abs_srcdir/fixture/template_rows.sql
CREATE UNLOGGED TABLE hvadmin.pcs (id int);
CREATE UNLOGGED TABLE hvadmin.pcs_late (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('pcs', 'PRESERVE');
-- Two firms with a template of the same name but other columns: a switch
-- drops the old firm's table.
CREATE SCHEMA pc_firm_a;
CREATE TABLE pc_firm_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE pc_firm_a.orders (id int, amount int);
INSERT INTO pc_firm_a.halvet_tables VALUES ('orders', 'PRESERVE');
CREATE SCHEMA pc_firm_b;
CREATE TABLE pc_firm_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE pc_firm_b.orders (id int, amount bigint);
INSERT INTO pc_firm_b.halvet_tables VALUES ('orders', 'PRESERVE');
-- What the templates' own tables hold.
CREATE FUNCTION public.pc_template_rows() RETURNS TABLE (pcs bigint, pcs_late bigint, a_orders bigint, b_orders bigint)
LANGUAGE plpgsql SET halvet.enabled = off AS $$
BEGIN
  RETURN QUERY SELECT (SELECT count(*) FROM hvadmin.pcs), (SELECT count(*) FROM hvadmin.pcs_late),
                      (SELECT count(*) FROM pc_firm_a.orders), (SELECT count(*) FROM pc_firm_b.orders);
END $$;
\c
SET plan_cache_mode = force_generic_plan;
--
-- Off, then on: the generic plan made while off is made again.  (Off, the
-- loaded module refuses the write: the template, of a registry made by
-- hand, has no guard to refuse it.)
--
SET halvet.enabled = off;
PREPARE pc_ins(int) AS INSERT INTO hvadmin.pcs VALUES ($1);
PREPARE pc_count AS SELECT count(*) FROM hvadmin.pcs;
EXECUTE pc_ins(1);
EXECUTE pc_count;
RESET halvet.enabled;
EXECUTE pc_ins(2);
EXECUTE pc_ins(3);
EXECUTE pc_count;
SELECT * FROM pg_temp.pcs ORDER BY id;
SELECT * FROM public.pc_template_rows();
-- On, then off: the plan reads the template itself, as the setting asks
-- (here a row put there past the module, and removed again).
SET halvet.enabled = off;
SELECT public.write_template_itself('hvadmin.pcs', 'INSERT INTO hvadmin.pcs VALUES (100)');
EXECUTE pc_count;
SELECT public.write_template_itself('hvadmin.pcs', 'TRUNCATE hvadmin.pcs');
RESET halvet.enabled;
EXECUTE pc_count;
-- A PL/pgSQL function's plans follow the setting the same way.
CREATE FUNCTION public.pc_add(i int) RETURNS bigint LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO hvadmin.pcs VALUES (i);
  RETURN (SELECT count(*) FROM hvadmin.pcs);
END $$;
SELECT public.pc_add(4);
SET halvet.enabled = off;
SELECT count(*) FROM hvadmin.pcs;
RESET halvet.enabled;
SELECT public.pc_add(5);
SELECT * FROM public.pc_template_rows();
--
-- SET halvet.schema, then straight to a statement made for the old firm.
--
SET halvet.schema = 'pc_firm_a';
INSERT INTO pc_firm_a.orders VALUES (1, 10), (2, 20);
PREPARE pc_a AS SELECT count(*) FROM pc_firm_a.orders;
PREPARE pc_b AS SELECT count(*) FROM pc_firm_b.orders;
PREPARE pc_b_ins AS INSERT INTO pc_firm_b.orders VALUES (7, 70);
SELECT count(*) FROM pc_firm_a.orders \parse pc_a_named
CREATE PROCEDURE public.pc_report(INOUT a bigint, INOUT b bigint) LANGUAGE plpgsql AS $$
BEGIN
  a := (SELECT count(*) FROM pc_firm_a.orders);
  b := (SELECT count(*) FROM pc_firm_b.orders);
END $$;
EXECUTE pc_a;
\bind_named pc_a_named \g
CALL public.pc_report(NULL, NULL);
-- Firm A's table is dropped by the switch; its template is an ordinary
-- table again, and firm B's template has a new, empty session table.
SET halvet.schema = 'pc_firm_b';
EXECUTE pc_a;
SET halvet.schema = 'pc_firm_a';
INSERT INTO pc_firm_a.orders VALUES (3, 30);
SET halvet.schema = 'pc_firm_b';
\bind_named pc_a_named \g
SET halvet.schema = 'pc_firm_a';
INSERT INTO pc_firm_a.orders VALUES (4, 40);
SET halvet.schema = 'pc_firm_b';
CALL public.pc_report(NULL, NULL);
EXECUTE pc_b_ins;
EXECUTE pc_b;
SELECT * FROM pg_temp.orders;
SELECT * FROM public.pc_template_rows();
--
-- A plan made before its table was registered: after registration it
-- writes and reads the session's table.
--
PREPARE pc_late_ins(int) AS INSERT INTO hvadmin.pcs_late VALUES ($1);
PREPARE pc_late_count AS SELECT count(*) FROM hvadmin.pcs_late;
EXECUTE pc_late_ins(1);
EXECUTE pc_late_count;
DELETE FROM hvadmin.pcs_late;
INSERT INTO hvadmin.halvet_tables VALUES ('pcs_late', 'PRESERVE');
EXECUTE pc_late_ins(2);
EXECUTE pc_late_count;
SELECT * FROM pg_temp.pcs_late;
-- Registered with COPY, the same.
CREATE UNLOGGED TABLE hvadmin.pcs_copy (id int);
PREPARE pc_copy_ins AS INSERT INTO hvadmin.pcs_copy VALUES (5);
EXECUTE pc_copy_ins;
DELETE FROM hvadmin.pcs_copy;
COPY hvadmin.halvet_tables FROM stdin;
pcs_copy	PRESERVE
\.
EXECUTE pc_copy_ins;
SELECT (SELECT count(*) FROM pg_temp.pcs_copy) AS session_rows;
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.pcs_copy;
RESET halvet.enabled;
--
-- The last check at executor start: a cursor planned with the module off,
-- whose query writes a template, is fetched from after the module is on.
-- Its plan would write the template's own table and is refused.
--
DO $$
DECLARE
  c refcursor := 'pc_cursor';
  r record;
BEGIN
  PERFORM set_config('halvet.enabled', 'off', true);
  OPEN c FOR WITH ins AS (INSERT INTO hvadmin.pcs VALUES (50) RETURNING id) SELECT id FROM ins;
  PERFORM set_config('halvet.enabled', 'on', true);
  FETCH c INTO r;
  RAISE NOTICE 'fetched %', r.id;
END $$;
-- Planned with the module on and fetched with it off, the plan writes the
-- session's table.
DO $$
DECLARE
  c refcursor := 'pc_cursor';
  r record;
BEGIN
  OPEN c FOR WITH ins AS (INSERT INTO hvadmin.pcs VALUES (51) RETURNING id) SELECT id FROM ins;
  PERFORM set_config('halvet.enabled', 'off', true);
  FETCH c INTO r;
  RAISE NOTICE 'fetched %', r.id;
END $$;
SELECT * FROM hvadmin.pcs WHERE id > 49;
-- Nothing reached the templates' own tables.
SELECT * FROM public.pc_template_rows();
--
-- A table written while it had another name, then renamed to be the
-- registry: a write to it is a registry write, which plans see.
--
CREATE TABLE hvadmin.pc_next_registry (tmp_name text, on_commit text);
INSERT INTO hvadmin.pc_next_registry SELECT * FROM hvadmin.halvet_tables;
BEGIN;
ALTER TABLE hvadmin.halvet_tables RENAME TO pc_old_registry;
ALTER TABLE hvadmin.pc_next_registry RENAME TO halvet_tables;
COMMIT;
DROP TABLE hvadmin.pc_old_registry;
CREATE UNLOGGED TABLE hvadmin.pcs_renamed (id int);
PREPARE pc_renamed_ins AS INSERT INTO hvadmin.pcs_renamed VALUES (6);
EXECUTE pc_renamed_ins;
DELETE FROM hvadmin.pcs_renamed;
INSERT INTO hvadmin.halvet_tables VALUES ('pcs_renamed', 'PRESERVE');
EXECUTE pc_renamed_ins;
SELECT (SELECT count(*) FROM pg_temp.pcs_renamed) AS session_rows;
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.pcs_renamed;
RESET halvet.enabled;
DEALLOCATE ALL;
RESET halvet.schema;
DROP FUNCTION public.pc_template_rows();
DROP FUNCTION public.pc_add(int);
DROP PROCEDURE public.pc_report(bigint, bigint);
SET client_min_messages = warning;
DROP SCHEMA pc_firm_a, pc_firm_b, hvadmin CASCADE;
RESET client_min_messages;
