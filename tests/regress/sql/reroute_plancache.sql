-- Cached plans (prepared statements, PL/pgSQL, SQL functions) that were made
-- on a session table keep working when that table is dropped by hand: the
-- next run plans again and the module makes a new table, or adopts a
-- matching one made by hand.
-- The fixture (notices of the clean-up depend on what ran before).
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.pc (id int, v int);
CREATE UNLOGGED TABLE hvadmin.pc_gap (id int, gone int, v int);
ALTER TABLE hvadmin.pc_gap DROP COLUMN gone;
INSERT INTO hvadmin.halvet_tables VALUES ('pc', 'PRESERVE'), ('pc_gap', 'PRESERVE');
CREATE FUNCTION public.pc_add(i int) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  n bigint;
BEGIN
  INSERT INTO hvadmin.pc VALUES (i, i * 10);
  SELECT count(*) INTO n FROM hvadmin.pc;
  RETURN n;
END $$;
CREATE FUNCTION public.pc_sum() RETURNS bigint
  LANGUAGE sql AS $$ SELECT sum(v) FROM hvadmin.pc $$;
CREATE FUNCTION public.pc_gap_add(i int) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
  r record;
BEGIN
  INSERT INTO hvadmin.pc_gap (v, id) VALUES (i * 10, i) RETURNING * INTO r;
  RETURN r::text;
END $$;
\c
PREPARE pc_ins(int) AS INSERT INTO hvadmin.pc VALUES ($1, $1 * 10);
PREPARE pc_sel AS SELECT id, v FROM hvadmin.pc ORDER BY id;
PREPARE pc_gap_sel AS SELECT v, id FROM hvadmin.pc_gap ORDER BY id;
-- Runs enough times for the plan cache to settle on a generic plan.
EXECUTE pc_ins(1);
EXECUTE pc_ins(2);
EXECUTE pc_ins(3);
EXECUTE pc_ins(4);
EXECUTE pc_ins(5);
EXECUTE pc_ins(6);
EXECUTE pc_sel;
SELECT public.pc_add(7), public.pc_add(8), public.pc_sum();
SELECT public.pc_gap_add(1), public.pc_gap_add(2);
EXECUTE pc_gap_sel;
-- The session tables dropped by hand: everything works on new, empty tables.
DROP TABLE pg_temp.pc, pg_temp.pc_gap;
EXECUTE pc_ins(11);
EXECUTE pc_sel;
SELECT public.pc_add(12);
SELECT public.pc_sum();
SELECT public.pc_gap_add(3);
EXECUTE pc_gap_sel;
SELECT * FROM pg_temp.pc ORDER BY id;
-- Dropped again and replaced by a matching table made by hand, with a row:
-- the cached statements adopt it.
DROP TABLE pg_temp.pc;
CREATE TEMP TABLE pc (id int, v int);
INSERT INTO pg_temp.pc VALUES (20, 200);
EXECUTE pc_sel;
SELECT public.pc_add(21);
SELECT public.pc_sum();
-- The same for the template with a dropped column: the hand-made table
-- numbers its columns differently again.
DROP TABLE pg_temp.pc_gap;
CREATE TEMP TABLE pc_gap (id int, v int, x int);
ALTER TABLE pg_temp.pc_gap DROP COLUMN x;
SELECT public.pc_gap_add(4);
EXECUTE pc_gap_sel;
SELECT id, v FROM pg_temp.pc_gap ORDER BY id;
-- Dropped and replaced by a table with other columns: the cached statements
-- get the structure error like any other reference.
DROP TABLE pg_temp.pc;
CREATE TEMP TABLE pc (id int);
EXECUTE pc_sel;
SELECT public.pc_add(30);
DROP TABLE pg_temp.pc;
EXECUTE pc_ins(31);
EXECUTE pc_sel;
-- Nothing reached the templates.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.pc) AS pc, (SELECT count(*) FROM hvadmin.pc_gap) AS pc_gap;
RESET halvet.enabled;
DEALLOCATE ALL;
DROP FUNCTION public.pc_add(int);
DROP FUNCTION public.pc_sum();
DROP FUNCTION public.pc_gap_add(int);
DROP SCHEMA hvadmin CASCADE;
