-- With halvet.enabled off, the loaded module refuses a write to a template
-- that has no write guard of the extension at all (its registry was made
-- by hand and nobody adopted it, or its guard was dropped): INSERT, UPDATE,
-- DELETE, MERGE, COPY FROM and TRUNCATE, directly, through a cached plan,
-- a function or a data-modifying WITH, for the superuser too (the guard
-- lets no role through either).  A guarded template is left to its guard,
-- one whose guard its owner disabled is written as the owner chose, and
-- tables that are no template (not listed, logged, of no registry) are
-- written as usual; reads and COPY TO are not touched.  Case by case.
SELECT current_database() AS regress_db, current_user AS regress_user \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_module_off;
RESET client_min_messages;
CREATE DATABASE halvet_module_off;
\c halvet_module_off
CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT NULL::text $$;
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'mo_guarded', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'mo_disabled', 'id int');
ALTER TABLE hvadmin.mo_disabled DISABLE TRIGGER USER;
SELECT hvadmin.halvet_create_template('hvadmin', 'mo_dropped', 'id int');
DROP TRIGGER halvet_guard ON hvadmin.mo_dropped;
DROP TRIGGER halvet_guard_rows ON hvadmin.mo_dropped;
-- A firm registry made by hand after the extension, not adopted.
CREATE SCHEMA mo_hand;
CREATE TABLE mo_hand.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE mo_hand.mo_t (id int);
CREATE UNLOGGED TABLE mo_hand.mo_plain (id int);
CREATE TABLE mo_hand.mo_logged (id int);
INSERT INTO mo_hand.halvet_tables VALUES ('mo_t', 'PRESERVE'), ('mo_logged', 'PRESERVE');
-- An unlogged table in a schema without registry.
CREATE SCHEMA mo_none;
CREATE UNLOGGED TABLE mo_none.mo_t (id int);
CREATE FUNCTION public.mo_insert(target text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('INSERT INTO %s VALUES (1)', target);
END $$;

-- Each statement, on each table, with the module off: what it does, and
-- which refused it (the guard's trigger or the module).
CREATE FUNCTION public.mo_try(statement text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    context text;
BEGIN
    PERFORM set_config('halvet.enabled', 'off', true);
    EXECUTE statement;
    RETURN 'done';
EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS context = PG_EXCEPTION_CONTEXT;
    RETURN SQLSTATE || CASE WHEN context LIKE '%halvet_internal_guard_template%' THEN ' (guard) '
                            ELSE ' (module) ' END || SQLERRM;
END $$;
\c
SELECT t.target, s.kind, public.mo_try(format(s.statement, t.target)) AS result
  FROM (VALUES ('mo_hand.mo_t'), ('hvadmin.mo_dropped'), ('hvadmin.mo_guarded'),
               ('hvadmin.mo_disabled'), ('mo_hand.mo_plain'), ('mo_hand.mo_logged'),
               ('mo_none.mo_t')) AS t (target),
       (VALUES (1, 'insert', 'INSERT INTO %s VALUES (1)'),
               (2, 'update', 'UPDATE %s SET id = 2'),
               (3, 'delete', 'DELETE FROM %s'),
               (4, 'merge', 'MERGE INTO %s t USING (VALUES (1)) v (id) ON t.id = v.id WHEN NOT MATCHED THEN INSERT VALUES (v.id)'),
               (5, 'copy from', 'COPY %s FROM PROGRAM ''echo 7'''),
               (6, 'truncate', 'TRUNCATE %s'),
               (7, 'function', 'SELECT public.mo_insert(%L)'),
               (8, 'with insert', 'WITH w AS (INSERT INTO %s VALUES (3) RETURNING id) SELECT count(*) FROM w'),
               (9, 'select', 'SELECT count(*) FROM %s'),
               (10, 'copy to', 'COPY %s TO PROGRAM ''cat > /dev/null''')) AS s (n, kind, statement)
 ORDER BY t.target, s.n;
-- A restore (check_function_bodies and row_security off, as pg_dump's
-- output sets them) loads a template's data, here none, before its
-- triggers: it is let through, as it would be without the module.
BEGIN;
SET LOCAL halvet.enabled = off;
SET LOCAL check_function_bodies = off;
SET LOCAL row_security = off;
COPY mo_hand.mo_t FROM PROGRAM 'true';
ROLLBACK;
-- The full error, as a session gets it.
SET halvet.enabled = off;
INSERT INTO mo_hand.mo_t VALUES (1);
-- A plan made and cached with the module on (rerouted) is made again when
-- it is turned off, and refused then; on again, it writes the session's
-- table.
RESET halvet.enabled;
PREPARE mo_ins AS INSERT INTO mo_hand.mo_t VALUES (5);
SET halvet.schema = 'mo_hand';
EXECUTE mo_ins;
SET halvet.enabled = off;
EXECUTE mo_ins;
RESET halvet.enabled;
EXECUTE mo_ins;
SELECT count(*) AS session_rows FROM pg_temp.mo_t;
-- Adopted, the registry guards its template: the guard refuses from then
-- on, with its own message.
SELECT hvadmin.halvet_setup_firm('mo_hand');
SET halvet.enabled = off;
INSERT INTO mo_hand.mo_t VALUES (1);
RESET halvet.enabled;
-- What reached the tables themselves: only the writes the owner's
-- disabled guard and the tables that are no template took.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM mo_hand.mo_t) AS hand_t,
       (SELECT count(*) FROM hvadmin.mo_dropped) AS dropped,
       (SELECT count(*) FROM hvadmin.mo_guarded) AS guarded,
       (SELECT count(*) FROM hvadmin.mo_disabled) AS disabled,
       (SELECT count(*) FROM mo_hand.mo_plain) AS plain,
       (SELECT count(*) FROM mo_hand.mo_logged) AS logged,
       (SELECT count(*) FROM mo_none.mo_t) AS no_registry;
RESET halvet.enabled;

\c :regress_db :regress_user
DROP DATABASE halvet_module_off;
