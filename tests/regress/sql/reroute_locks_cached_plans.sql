-- Writes and locking reads that reach a template through a view or a rule,
-- run from the plan cache: a prepared statement executed again, PL/pgSQL
-- and SQL function statements, and named statements of the extended
-- protocol.  They are rerouted at planning and write the temp table, which
-- holds the statement's lock.  The plan cache keeps the query as the
-- rewriter left it, naming the template inside the view, and takes the
-- template's lock again at each use of the cached plan: that hold stays
-- until the transaction ends (no WARNING, no error).  A plan made anew (as
-- every plan is with debug_discard_caches) is rerouted again and gives the
-- template's lock back.  So the template is held in at most the statement's
-- own mode, and nothing stronger.  Each case runs twice in one transaction;
-- the session's locks on its temp table, and those on the template beyond
-- that bound, are listed after it.

SET client_min_messages = warning;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.lk (id int, amount int);
INSERT INTO hvadmin.halvet_tables VALUES ('lk', 'PRESERVE');

-- Views and a rule made with the module off, so that they name the template.
SET halvet.enabled = off;
CREATE VIEW public.lk_v AS SELECT id, amount FROM hvadmin.lk;
CREATE VIEW public.lk_r AS SELECT id, amount FROM hvadmin.lk;
CREATE RULE lk_r_ins AS ON INSERT TO public.lk_r
    DO INSTEAD INSERT INTO hvadmin.lk VALUES (NEW.id, NEW.amount * 10);
RESET halvet.enabled;

-- The temp table's locks; the template's, unless in the statement's mode.
CREATE FUNCTION public.lk_locks(statement_mode text)
RETURNS TABLE (rel text, mode text) LANGUAGE sql AS $$
SELECT rel, mode FROM (
    SELECT CASE WHEN c.relnamespace = pg_catalog.pg_my_temp_schema()
                THEN 'temp' ELSE 'template' END AS rel, l.mode
      FROM pg_catalog.pg_locks l
      JOIN pg_catalog.pg_class c ON c.oid = l.relation
     WHERE l.pid = pg_catalog.pg_backend_pid() AND c.relname = 'lk') held
 WHERE rel = 'temp' OR mode <> statement_mode
 ORDER BY 1, 2
$$;

CREATE FUNCTION public.lk_plpgsql_upd() RETURNS void LANGUAGE plpgsql
    AS $$ BEGIN UPDATE public.lk_v SET amount = amount + 1; END $$;
CREATE FUNCTION public.lk_plpgsql_lock() RETURNS void LANGUAGE plpgsql
    AS $$ BEGIN PERFORM * FROM public.lk_v FOR UPDATE; END $$;
CREATE FUNCTION public.lk_sql_upd() RETURNS void LANGUAGE sql
    AS $$ UPDATE public.lk_v SET amount = amount + 1 $$;
CREATE FUNCTION public.lk_sql_ins() RETURNS void LANGUAGE sql
    AS $$ INSERT INTO public.lk_r VALUES (3, 3) $$;

\c
INSERT INTO hvadmin.lk VALUES (1, 10);
PREPARE lk_pu AS UPDATE public.lk_v SET amount = amount + 1;
PREPARE lk_ps AS SELECT * FROM public.lk_v FOR SHARE;
PREPARE lk_pi AS INSERT INTO public.lk_r VALUES (2, 2);

-- Case 1: UPDATE through the view, prepared.
BEGIN;
EXECUTE lk_pu;
EXECUTE lk_pu;
SELECT * FROM public.lk_locks('RowExclusiveLock');
COMMIT;
-- Case 2: FOR SHARE through the view, prepared.
BEGIN;
EXECUTE lk_ps;
EXECUTE lk_ps;
SELECT * FROM public.lk_locks('RowShareLock');
COMMIT;
-- Case 3: INSERT through the rule, prepared.
BEGIN;
EXECUTE lk_pi;
EXECUTE lk_pi;
SELECT * FROM public.lk_locks('RowExclusiveLock');
COMMIT;
-- Case 4: UPDATE through the view in PL/pgSQL.
BEGIN;
SELECT public.lk_plpgsql_upd();
SELECT public.lk_plpgsql_upd();
SELECT * FROM public.lk_locks('RowExclusiveLock');
COMMIT;
-- Case 5: FOR UPDATE through the view in PL/pgSQL.
BEGIN;
SELECT public.lk_plpgsql_lock();
SELECT public.lk_plpgsql_lock();
SELECT * FROM public.lk_locks('RowShareLock');
COMMIT;
-- Case 6: UPDATE through the view in a SQL function.
BEGIN;
SELECT public.lk_sql_upd();
SELECT public.lk_sql_upd();
SELECT * FROM public.lk_locks('RowExclusiveLock');
COMMIT;
-- Case 7: INSERT through the rule in a SQL function.
BEGIN;
SELECT public.lk_sql_ins();
SELECT public.lk_sql_ins();
SELECT * FROM public.lk_locks('RowExclusiveLock');
COMMIT;
-- Case 8: UPDATE through the view, a named statement of the extended
-- protocol bound twice.
BEGIN;
UPDATE public.lk_v SET amount = amount + $1 WHERE id = $2 \parse lk_named
\bind_named lk_named 1 1 \g
\bind_named lk_named 1 1 \g
SELECT * FROM public.lk_locks('RowExclusiveLock');
COMMIT;

-- The writes all went to the temp table.
SELECT * FROM hvadmin.lk ORDER BY id, amount;
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.lk;
RESET halvet.enabled;

-- Clean up.
DEALLOCATE ALL;
SET client_min_messages = warning;
DROP FUNCTION public.lk_plpgsql_upd(), public.lk_plpgsql_lock(),
    public.lk_sql_upd(), public.lk_sql_ins();
DROP FUNCTION public.lk_locks(text);
DROP VIEW public.lk_v, public.lk_r;
DROP SCHEMA hvadmin CASCADE;
RESET client_min_messages;
