-- A small halvet deployment, run by scripts/demo.sh on a throwaway server
-- whose sessions load the module (session_preload_libraries = 'halvet').

-- The shared schema: its registry table and one template whose rows a
-- session keeps across commits.
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hvadmin.scratch (id int, note text);
INSERT INTO hvadmin.halvet_tables VALUES ('scratch', 'PRESERVE');

-- A firm schema with a template whose rows go at each commit.
CREATE SCHEMA firm_a;
CREATE TABLE firm_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_a.orders (order_no int, quantity int);
INSERT INTO firm_a.halvet_tables VALUES ('orders', 'DELETE');

-- Appended to each CREATE TEMPORARY TABLE the module issues; empty here.
CREATE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT ''::text $$;

-- A new session, which finds the deployment on its first statement.
\connect

SHOW halvet.enabled;
SHOW halvet.schema;
SELECT name, setting, short_desc FROM pg_settings WHERE name LIKE 'halvet.%' ORDER BY name;
SELECT module_name, version, file_name FROM pg_get_loaded_modules();

-- The module's DEBUG1 messages, from the start of another session: the
-- cache being set up and the shared templates being loaded on its first
-- statement, the firm's templates being loaded once halvet.schema names
-- them, and the session's temporary tables being created on first use.
-- (A template with a text column gets a TOAST table, hence the server's
-- own DEBUG lines about its index.)
\connect 'dbname=postgres options=-cclient_min_messages=debug1'
SELECT 1 AS first_statement;
SET halvet.schema = 'firm_a';
SELECT * FROM hvadmin.scratch;
SELECT * FROM firm_a.orders;

-- ON COMMIT DELETE ROWS: the rows are there until the transaction ends.
BEGIN;
INSERT INTO firm_a.orders VALUES (1, 5), (2, 12);
SELECT * FROM firm_a.orders;
COMMIT;
SELECT count(*) AS orders_after_commit FROM firm_a.orders;
RESET client_min_messages;

-- The session's own tables behind the templates.
SELECT n.nspname LIKE 'pg_temp%' AS is_temp_schema, c.relname, c.relpersistence
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relname IN ('scratch', 'orders') AND c.relkind = 'r'
 ORDER BY 1, 2;
