-- A cached plan's temp table is compared with its template once more
-- before the plan runs when the template changed since.  A change that
-- leaves the columns alone (a GRANT here, as an ANALYZE or a change of a
-- storage parameter would) must leave the statement's locks as they were:
-- the temp table and the template in the statement's mode (the template's
-- lock taken again by each run of the cached plan, as for any table it
-- names).  Each prepared statement runs once before
-- and once after the change; the session's locks are listed after each run.

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.lr (id int PRIMARY KEY, v int);
INSERT INTO hvadmin.halvet_tables VALUES ('lr', 'PRESERVE');

CREATE VIEW public.lr_locks AS
SELECT CASE WHEN c.relnamespace = pg_catalog.pg_my_temp_schema()
            THEN 'temp' ELSE 'template' END AS rel, l.mode
  FROM pg_catalog.pg_locks l
  JOIN pg_catalog.pg_class c ON c.oid = l.relation
 WHERE l.pid = pg_catalog.pg_backend_pid() AND c.relname = 'lr'
 ORDER BY 1, 2;
CREATE FUNCTION public.lr_plpgsql_upd() RETURNS void LANGUAGE plpgsql
    AS $$ BEGIN UPDATE hvadmin.lr SET v = v + 1; END $$;

\c
INSERT INTO hvadmin.lr VALUES (1, 10), (2, 20);
PREPARE lr_ins(int) AS INSERT INTO hvadmin.lr VALUES ($1, 0);
PREPARE lr_upd AS UPDATE hvadmin.lr SET v = v + 1 WHERE id = 1;
PREPARE lr_del(int) AS DELETE FROM hvadmin.lr WHERE id = $1;
PREPARE lr_lock AS SELECT id FROM hvadmin.lr WHERE id = 1 FOR UPDATE;

-- Before the change: the plans are made and cached.
BEGIN;
EXECUTE lr_ins(3);
SELECT * FROM public.lr_locks;
COMMIT;
BEGIN;
EXECUTE lr_upd;
SELECT * FROM public.lr_locks;
COMMIT;
BEGIN;
EXECUTE lr_del(3);
SELECT * FROM public.lr_locks;
COMMIT;
BEGIN;
EXECUTE lr_lock;
SELECT * FROM public.lr_locks;
COMMIT;
BEGIN;
SELECT public.lr_plpgsql_upd();
SELECT * FROM public.lr_locks;
COMMIT;

-- After each change: the same locks.
GRANT SELECT ON hvadmin.lr TO PUBLIC;
BEGIN;
EXECUTE lr_ins(4);
SELECT * FROM public.lr_locks;
COMMIT;
REVOKE SELECT ON hvadmin.lr FROM PUBLIC;
BEGIN;
EXECUTE lr_upd;
SELECT * FROM public.lr_locks;
COMMIT;
GRANT SELECT ON hvadmin.lr TO PUBLIC;
BEGIN;
EXECUTE lr_del(4);
SELECT * FROM public.lr_locks;
COMMIT;
REVOKE SELECT ON hvadmin.lr FROM PUBLIC;
BEGIN;
EXECUTE lr_lock;
SELECT * FROM public.lr_locks;
COMMIT;
GRANT SELECT ON hvadmin.lr TO PUBLIC;
BEGIN;
SELECT public.lr_plpgsql_upd();
SELECT * FROM public.lr_locks;
COMMIT;

-- The rows all went to the temp table; the template is empty.
SELECT * FROM hvadmin.lr ORDER BY id;
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.lr;
RESET halvet.enabled;

DROP VIEW public.lr_locks;
DROP FUNCTION public.lr_plpgsql_upd();
DROP SCHEMA hvadmin CASCADE;
