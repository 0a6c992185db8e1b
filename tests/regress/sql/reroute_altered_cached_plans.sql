-- A template altered after its session table was made: statements whose
-- plans were cached while the old table was in use (prepared statements,
-- PL/pgSQL) must not go on reading or writing that table.  Like any other
-- reference, their next run fails with the structure error (42P07) until
-- the session's table is dropped, and nothing is written to the old table.
-- The fixture (notices of the clean-up depend on what ran before).
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
-- ap: no dropped column; apd: a dropped column between a and b, so its
-- statements are renumbered.
CREATE UNLOGGED TABLE hvadmin.ap (a int, b text);
CREATE UNLOGGED TABLE hvadmin.apd (a int, gone int, b text);
ALTER TABLE hvadmin.apd DROP COLUMN gone;
INSERT INTO hvadmin.halvet_tables VALUES ('ap', 'PRESERVE'), ('apd', 'PRESERVE');
CREATE FUNCTION public.ap_add(i int) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  n bigint;
BEGIN
  INSERT INTO hvadmin.ap (a, b) VALUES (i, 'fn');
  SELECT count(*) INTO n FROM hvadmin.ap;
  RETURN n;
END $$;
\c
INSERT INTO hvadmin.ap VALUES (1, 'x');
INSERT INTO hvadmin.apd VALUES (1, 'x');
PREPARE ap_sel AS SELECT * FROM hvadmin.ap ORDER BY a;
PREPARE ap_row AS SELECT t FROM hvadmin.ap t ORDER BY a;
PREPARE ap_ins(int) AS INSERT INTO hvadmin.ap VALUES ($1, 'prep') RETURNING a, b;
PREPARE apd_sel AS SELECT b, a FROM hvadmin.apd ORDER BY a;
PREPARE apd_row AS SELECT t FROM hvadmin.apd t ORDER BY a;
PREPARE apd_upd(text) AS UPDATE hvadmin.apd SET b = $1 WHERE a = 1 RETURNING a, b;
-- Each run once, then again in a later transaction: the plans are settled
-- on the session's tables.
EXECUTE ap_sel;
EXECUTE ap_row;
EXECUTE ap_ins(2);
EXECUTE apd_sel;
EXECUTE apd_row;
EXECUTE apd_upd('y');
SELECT public.ap_add(3);
EXECUTE ap_sel;
EXECUTE ap_row;
EXECUTE ap_ins(4);
EXECUTE apd_sel;
EXECUTE apd_row;
EXECUTE apd_upd('z');
SELECT public.ap_add(5);
-- Both templates gain a column.
ALTER TABLE hvadmin.ap ADD COLUMN extra int;
ALTER TABLE hvadmin.apd ADD COLUMN extra int;
-- Every cached statement now fails like a fresh one.
SELECT * FROM hvadmin.ap;
EXECUTE ap_sel;
EXECUTE ap_row;
EXECUTE ap_ins(6);
SELECT public.ap_add(7);
EXECUTE apd_sel;
EXECUTE apd_row;
EXECUTE apd_upd('w');
-- Still failing in a later transaction.
EXECUTE ap_ins(8);
EXECUTE apd_upd('v');
-- The session's old tables hold only what was written before the change.
SELECT a, b FROM pg_temp.ap ORDER BY a;
SELECT a, b FROM pg_temp.apd ORDER BY a;
-- Dropping them ends it: the function makes a new table with the new column.
DEALLOCATE ALL;
DROP TABLE pg_temp.ap, pg_temp.apd;
SELECT public.ap_add(9);
SELECT * FROM pg_temp.ap;
-- Nothing went to the templates.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.ap) AS ap, (SELECT count(*) FROM hvadmin.apd) AS apd;
RESET halvet.enabled;
DROP FUNCTION public.ap_add(int);
DROP SCHEMA hvadmin CASCADE;
