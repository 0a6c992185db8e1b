-- The template management functions: what they refuse, and how a change
-- reaches the session's statements, its cached plans included.
SELECT current_database() AS regress_db \gset
-- Left over from an interrupted run on a server of one's own.
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_manage;
RESET client_min_messages;
CREATE DATABASE halvet_kit_manage;
\c halvet_kit_manage
CREATE EXTENSION halvet;
SET client_min_messages = warning;

-- Tables that cannot be templates, and actions that are none.
CREATE TABLE hvadmin.logged (a int);
CREATE TABLE hvadmin.parted (a int) PARTITION BY RANGE (a);
CREATE VIEW hvadmin.a_view AS SELECT 1 AS a;
CREATE TEMP TABLE a_temp (a int);
CREATE UNLOGGED TABLE hvadmin.fine (a int);
CREATE SCHEMA no_registry;
CREATE UNLOGGED TABLE no_registry.t (a int);
CREATE FUNCTION try_register(rel text, action text) RETURNS text
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM hvadmin.halvet_register_template(rel::regclass, action);
  RETURN 'registered';
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ' ' || SQLERRM;
END $$;
SELECT rel, action, try_register(rel, action) AS result
  FROM (VALUES ('hvadmin.logged', 'PRESERVE'),
               ('hvadmin.parted', 'PRESERVE'),
               ('hvadmin.a_view', 'PRESERVE'),
               ('a_temp', 'PRESERVE'),
               ('hvadmin.halvet_tables', 'PRESERVE'),
               ('no_registry.t', 'PRESERVE'),
               ('hvadmin.fine', 'sometimes'),
               ('hvadmin.fine', NULL),
               ('hvadmin.fine', 'delete'),
               ('hvadmin.fine', 'DELETE'),
               ('hvadmin.fine', 'PRESERVE')) AS cases(rel, action);
SELECT * FROM hvadmin.halvet_tables ORDER BY tmp_name;
SELECT hvadmin.halvet_register_template('hvadmin.logged');
SELECT hvadmin.halvet_register_template('no_registry.t');
SELECT hvadmin.halvet_unregister_template('hvadmin.logged');
SELECT hvadmin.halvet_setup_firm('hvadmin');
-- A firm schema that exists keeps its owner; only its registry is made.
SELECT hvadmin.halvet_setup_firm('no_registry');
SELECT hvadmin.halvet_setup_firm('no_registry');
SELECT try_register('no_registry.t', 'PRESERVE');
SELECT has_schema_privilege('public', 'no_registry', 'USAGE') AS existing_schema_opened;
-- The column list is the caller's own DDL: an error in it creates nothing.
SELECT hvadmin.halvet_create_template('hvadmin', 'broken', 'id no_such_type');
SELECT to_regclass('hvadmin.broken') AS broken;
SELECT hvadmin.halvet_create_template('hvadmin', 'fine', 'id int');

-- Registering a table reaches plans cached while it was an ordinary table,
-- and unregistering reaches plans cached on the session's table.  A table
-- that holds rows is not registered: its row goes first (and comes back
-- once it is an ordinary table again).
CREATE UNLOGGED TABLE hvadmin.later (id int);
INSERT INTO hvadmin.later VALUES (100);
PREPARE read_later AS SELECT string_agg(id::text, ',' ORDER BY id) AS ids FROM hvadmin.later;
PREPARE write_later(int) AS INSERT INTO hvadmin.later VALUES ($1);
EXECUTE read_later;
\set SHOW_CONTEXT never
SELECT hvadmin.halvet_register_template('hvadmin.later');
\set SHOW_CONTEXT errors
DELETE FROM hvadmin.later;
SELECT hvadmin.halvet_register_template('hvadmin.later');
EXECUTE read_later;
EXECUTE write_later(1);
EXECUTE write_later(2);
EXECUTE read_later;
SELECT template_name, state FROM hvadmin.halvet_session_templates()
 WHERE template_name = 'later';

SELECT hvadmin.halvet_unregister_template('hvadmin.later');
INSERT INTO hvadmin.later VALUES (100);
EXECUTE read_later;
EXECUTE write_later(3);
SELECT id FROM hvadmin.later ORDER BY id;
SELECT count(*) AS session_table_rows FROM pg_temp.later;
SELECT count(*) AS entries FROM hvadmin.halvet_session_templates()
 WHERE template_name = 'later';

-- Registered again in a transaction that rolls back: nothing changes.
BEGIN;
DELETE FROM hvadmin.later;
SELECT hvadmin.halvet_register_template('hvadmin.later');
EXECUTE read_later;
ROLLBACK;
EXECUTE read_later;

-- The procedure the structure-conflict hint names drops the session's
-- table (and nothing else of that name).
CALL drop_tmp_if_exists('later');
SELECT to_regclass('pg_temp.later') AS session_table, to_regclass('hvadmin.later') AS template;
CALL drop_tmp_if_exists('later');
CALL drop_tmp_if_exists('no such table');

\c :regress_db
DROP DATABASE halvet_kit_manage;
