-- The roads around a template's guard: rows routed to a template through a
-- partitioned table, writes in replica mode (as logical replication's apply
-- worker and restores run), a template made a logged table or a partition,
-- and a table registered while it holds rows.  Each is refused, and as a
-- superuser with the module off every template's own table holds no row
-- afterwards.  The deployment starts at version 1.1, which let a template
-- be attached as a partition, and is updated.  In a database of its own.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_guard_roads;
DROP ROLE IF EXISTS regress_halvet_gr_owner;
RESET client_min_messages;
CREATE DATABASE halvet_guard_roads;
\c halvet_guard_roads

CREATE EXTENSION halvet VERSION '1.1';
SELECT hvadmin.halvet_setup_firm('firm_a') IS NOT NULL AS firm_a;
SELECT hvadmin.halvet_create_template('hvadmin', 'gr_shared', 'id int') AS shared,
       hvadmin.halvet_create_template('firm_a', 'gr_firm', 'id int', 'DELETE') AS firm,
       hvadmin.halvet_create_template('hvadmin', 'gr_legacy', 'id int') AS legacy,
       hvadmin.halvet_create_template('hvadmin', 'gr_off', 'id int') AS off;
CREATE TABLE public.gr_parent (id int) PARTITION BY RANGE (id);
CREATE TABLE public.gr_high PARTITION OF public.gr_parent FOR VALUES FROM (1000) TO (2000);
-- Version 1.1 let a template become a partition, and its guard, a statement
-- trigger, did not see the rows routed to it.  Its owner may disable it.
ALTER TABLE public.gr_parent ATTACH PARTITION hvadmin.gr_legacy FOR VALUES FROM (0) TO (1000);
ALTER TABLE hvadmin.gr_off DISABLE TRIGGER halvet_guard;

-- The update gives every guard its row trigger, both firing always (the
-- disabled one stays disabled), and names the template left a partition.
ALTER EXTENSION halvet UPDATE;
CREATE VIEW public.gr_guards AS
SELECT c.oid::regclass AS template, t.tgname, t.tgenabled,
       CASE WHEN t.tgtype & 1 = 1 THEN 'row' ELSE 'statement' END AS level
  FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid
 WHERE t.tgfoid = 'hvadmin.halvet_internal_guard_template()'::regprocedure
 ORDER BY c.oid::regclass::text, t.tgname;
SELECT * FROM public.gr_guards;

-- Tables the cases register or change.
CREATE UNLOGGED TABLE hvadmin.gr_rows (id int);
INSERT INTO hvadmin.gr_rows VALUES (1);
CREATE UNLOGGED TABLE firm_a.gr_rows_f (id int);
INSERT INTO firm_a.gr_rows_f VALUES (1);
CREATE UNLOGGED TABLE hvadmin.gr_dead (id int);
INSERT INTO hvadmin.gr_dead VALUES (1);
DELETE FROM hvadmin.gr_dead;
CREATE UNLOGGED TABLE hvadmin.gr_part PARTITION OF public.gr_parent FOR VALUES FROM (2000) TO (3000);
CREATE TABLE hvadmin.gr_logged (id int);
INSERT INTO hvadmin.gr_logged VALUES (1);
-- A logged table listed by hand is no template, and gets no guard.
INSERT INTO hvadmin.halvet_tables (tmp_name) VALUES ('gr_logged');
INSERT INTO public.gr_parent VALUES (1500);

-- One statement, run in a subtransaction, as a superuser, in replica mode
-- or with the module off where asked: what it got, as a row.
CREATE FUNCTION public.gr_try(stmt text, replica boolean, module_off boolean) RETURNS text
    LANGUAGE plpgsql AS $$
DECLARE
    state text;
    message text;
BEGIN
    BEGIN
        IF replica THEN
            PERFORM set_config('session_replication_role', 'replica', true);
        END IF;
        IF module_off THEN
            PERFORM set_config('halvet.enabled', 'off', true);
        END IF;
        EXECUTE stmt;
        PERFORM set_config('session_replication_role', 'origin', true);
        PERFORM set_config('halvet.enabled', 'on', true);
        RETURN 'done';
    EXCEPTION WHEN OTHERS THEN
        GET STACKED DIAGNOSTICS state = RETURNED_SQLSTATE, message = MESSAGE_TEXT;
        RETURN state || ' ' || message;
    END;
END $$;
-- Every template's own table, counted with the module off.
CREATE FUNCTION public.gr_own_rows()
    RETURNS TABLE (template text, own_rows bigint)
    LANGUAGE plpgsql AS $$
DECLARE
    t record;
BEGIN
    SET LOCAL halvet.enabled = off;
    FOR t IN SELECT h.schema_name, h.template_name FROM hvadmin.halvet_templates h
              WHERE h.state = 'ok' ORDER BY 1, 2 LOOP
        template := t.schema_name || '.' || t.template_name;
        EXECUTE format('SELECT count(*) FROM ONLY %I.%I', t.schema_name, t.template_name)
            INTO own_rows;
        RETURN NEXT;
    END LOOP;
END $$;

CREATE TABLE public.gr_cases (n int PRIMARY KEY, road text, replica boolean, module_off boolean, sql text);
INSERT INTO public.gr_cases VALUES
    -- Rows routed to the template attached before the update.
    (1, 'INSERT into the partitioned table', false, false,
        'INSERT INTO public.gr_parent VALUES (5)'),
    (2, 'COPY into the partitioned table', false, false,
        'COPY public.gr_parent FROM PROGRAM ''echo 6'''),
    (3, 'UPDATE moving a row into the template', false, false,
        'UPDATE public.gr_parent SET id = 7 WHERE id = 1500'),
    (4, 'MERGE into the partitioned table', false, false,
        'MERGE INTO public.gr_parent p USING (VALUES (8)) s(id) ON p.id = s.id WHEN NOT MATCHED THEN INSERT VALUES (s.id)'),
    (5, 'INSERT into the partitioned table, replica mode', true, false,
        'INSERT INTO public.gr_parent VALUES (9)'),
    -- Writes reaching a template's own table in replica mode.
    (6, 'INSERT, replica mode, module off', true, true,
        'INSERT INTO hvadmin.gr_shared VALUES (1)'),
    (7, 'COPY FROM, replica mode, module off', true, true,
        'COPY firm_a.gr_firm FROM PROGRAM ''echo 1'''),
    (8, 'TRUNCATE, replica mode, module off', true, true,
        'TRUNCATE hvadmin.gr_shared'),
    (9, 'INSERT, replica mode, module on (rerouted)', true, false,
        'INSERT INTO hvadmin.gr_shared VALUES (1)'),
    -- A template made something else.
    (10, 'ATTACH PARTITION', false, false,
        'ALTER TABLE public.gr_parent ATTACH PARTITION hvadmin.gr_shared FOR VALUES FROM (3000) TO (4000)'),
    (11, 'ATTACH PARTITION, firm, DEFAULT', false, false,
        'ALTER TABLE public.gr_parent ATTACH PARTITION firm_a.gr_firm DEFAULT'),
    (12, 'ATTACH PARTITION, replica mode', true, false,
        'ALTER TABLE public.gr_parent ATTACH PARTITION hvadmin.gr_shared FOR VALUES FROM (3000) TO (4000)'),
    (13, 'INHERIT a partitioned table', false, false,
        'ALTER TABLE hvadmin.gr_shared INHERIT public.gr_parent'),
    (14, 'other command of a partitioned table holding a template', false, false,
        'ALTER TABLE public.gr_parent ADD COLUMN note text'),
    (15, 'SET LOGGED', false, false,
        'ALTER TABLE hvadmin.gr_shared SET LOGGED'),
    (16, 'SET LOGGED, firm, with another subcommand', false, false,
        'ALTER TABLE firm_a.gr_firm ADD COLUMN note text, SET LOGGED'),
    (17, 'SET LOGGED, replica mode', true, false,
        'ALTER TABLE hvadmin.gr_shared SET LOGGED'),
    (18, 'SET UNLOGGED of a listed logged table', false, false,
        'ALTER TABLE hvadmin.gr_logged SET UNLOGGED'),
    -- Registering a table that holds rows, or is a partition.
    (19, 'register a table that holds a row', false, false,
        'SELECT hvadmin.halvet_register_template(''hvadmin.gr_rows'')'),
    (20, 'list it in the shared registry', false, false,
        'INSERT INTO hvadmin.halvet_tables (tmp_name) VALUES (''gr_rows'')'),
    (21, 'list one in a firm registry', false, false,
        'INSERT INTO firm_a.halvet_tables (tmp_name) VALUES (''gr_rows_f'')'),
    (22, 'register a partition', false, false,
        'SELECT hvadmin.halvet_register_template(''hvadmin.gr_part'')'),
    (23, 'list a partition in its registry', false, false,
        'INSERT INTO hvadmin.halvet_tables (tmp_name) VALUES (''gr_part'')'),
    (24, 'register a table whose rows are deleted', false, false,
        'SELECT hvadmin.halvet_register_template(''hvadmin.gr_dead'')'),
    -- The documented limit: a guard its owner disabled lets writes through;
    -- registering the template again brings it back, once it is empty.
    (25, 'INSERT past the disabled guard, module off', false, true,
        'INSERT INTO hvadmin.gr_off VALUES (1)'),
    (26, 'register it again while it holds the row', false, false,
        'SELECT hvadmin.halvet_register_template(''hvadmin.gr_off'')'),
    (27, 'TRUNCATE past the disabled guard, module off', false, true,
        'TRUNCATE hvadmin.gr_off'),
    (28, 'register it again, empty', false, false,
        'SELECT hvadmin.halvet_register_template(''hvadmin.gr_off'')'),
    (29, 'INSERT, module off, after that', false, true,
        'INSERT INTO hvadmin.gr_off VALUES (1)'),
    -- Out of the partitioned table, the template is left alone.
    (30, 'DETACH PARTITION of the template', false, false,
        'ALTER TABLE public.gr_parent DETACH PARTITION hvadmin.gr_legacy'),
    (31, 'INSERT into the partitioned table, detached', false, false,
        'INSERT INTO public.gr_parent VALUES (1600)');
SELECT c.n, c.road, public.gr_try(c.sql, c.replica, c.module_off) AS outcome
  FROM public.gr_cases c ORDER BY c.n;

-- No template's own table took a row, and each guard fires always.
SELECT * FROM public.gr_own_rows();
SELECT * FROM public.gr_guards;
SELECT relname, relpersistence, relispartition FROM pg_class
 WHERE oid IN ('hvadmin.gr_shared'::regclass, 'firm_a.gr_firm'::regclass,
               'hvadmin.gr_legacy'::regclass)
 ORDER BY 1;
SELECT tableoid::regclass AS partition, id FROM public.gr_parent ORDER BY id;
SELECT tmp_name FROM hvadmin.halvet_tables ORDER BY 1;
SELECT tmp_name FROM firm_a.halvet_tables ORDER BY 1;

-- What the refusals say.
\set VERBOSITY default
\set SHOW_CONTEXT never
ALTER TABLE public.gr_parent ATTACH PARTITION hvadmin.gr_shared FOR VALUES FROM (3000) TO (4000);
ALTER TABLE firm_a.gr_firm SET LOGGED;
ALTER TABLE hvadmin.gr_logged SET UNLOGGED;
SELECT hvadmin.halvet_register_template('hvadmin.gr_rows');
SELECT hvadmin.halvet_register_template('hvadmin.gr_part');
SET session_replication_role = replica;
SET halvet.enabled = off;
INSERT INTO hvadmin.gr_shared VALUES (1);
RESET halvet.enabled;
RESET session_replication_role;
BEGIN;
ALTER EVENT TRIGGER halvet_keep_unattached DISABLE;
ALTER TABLE public.gr_parent ATTACH PARTITION hvadmin.gr_shared FOR VALUES FROM (3000) TO (4000);
INSERT INTO public.gr_parent VALUES (3001);
ROLLBACK;

-- Row security does not hide rows from the check: the owner of a table
-- whose policy hides every row from it still cannot register it.
CREATE ROLE regress_halvet_gr_owner;
GRANT CREATE ON SCHEMA hvadmin TO regress_halvet_gr_owner;
GRANT INSERT, DELETE ON hvadmin.halvet_tables TO regress_halvet_gr_owner;
SET ROLE regress_halvet_gr_owner;
CREATE UNLOGGED TABLE hvadmin.gr_hidden (id int);
INSERT INTO hvadmin.gr_hidden VALUES (1);
ALTER TABLE hvadmin.gr_hidden ENABLE ROW LEVEL SECURITY, FORCE ROW LEVEL SECURITY;
CREATE POLICY gr_none ON hvadmin.gr_hidden USING (false);
SELECT count(*) AS rows_the_owner_sees FROM hvadmin.gr_hidden;
SELECT hvadmin.halvet_register_template('hvadmin.gr_hidden');
RESET ROLE;
\set VERBOSITY terse

-- After all of it, as a superuser with the module off: no row anywhere.
\c
SELECT * FROM public.gr_own_rows();

\c :regress_db
DROP DATABASE halvet_guard_roads;
DROP ROLE regress_halvet_gr_owner;
