-- A small halvet deployment, run by scripts/demo.sh on a throwaway server
-- whose sessions load the module (session_preload_libraries = 'halvet').

-- The deployment, made by the extension: the shared schema hvadmin with its
-- registry, public.get_temp_tablespace() (no clause) and
-- public.drop_tmp_if_exists().  A shared template whose rows a session
-- keeps across commits, and a firm schema with a template whose rows go at
-- each commit.
CREATE EXTENSION halvet;
\dx halvet
SELECT hvadmin.halvet_create_template('hvadmin', 'scratch', 'id int, note text', 'PRESERVE');
SELECT hvadmin.halvet_setup_firm('firm_a');
SELECT hvadmin.halvet_create_template('firm_a', 'orders', 'order_no int, quantity int', 'DELETE');
SELECT * FROM hvadmin.halvet_tables;
SELECT * FROM firm_a.halvet_tables;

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

-- What this session has: its tables behind the templates, and its firm.
SELECT template_schema, template_name, on_commit, (SELECT n.nspname || '.' || c.relname FROM pg_class c
                 JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = temp_table) AS session_table, state, size
  FROM hvadmin.halvet_session_templates() ORDER BY template_schema, template_name;
SELECT hvadmin.halvet_loaded_firm();

-- The session's own tables behind the templates, in the catalogue.
SELECT n.nspname LIKE 'pg_temp%' AS is_temp_schema, c.relname, c.relpersistence
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relname IN ('scratch', 'orders') AND c.relkind = 'r'
 ORDER BY 1, 2;
