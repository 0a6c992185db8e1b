-- The session monitor: each state a template can be in for this session,
-- and what it says in a session that had not loaded the module.
SELECT current_database() AS regress_db \gset
-- Left over from an interrupted run on a server of one's own.
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_monitor;
RESET client_min_messages;
CREATE DATABASE halvet_kit_monitor;
\c halvet_kit_monitor
CREATE EXTENSION halvet;

-- Before the first statement that reads the registries, nothing is known.
\c
SELECT * FROM hvadmin.halvet_session_templates();
SELECT hvadmin.halvet_loaded_firm();

SELECT hvadmin.halvet_create_template('hvadmin', 'unused', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'used', 'id int, note text', 'DELETE');
SELECT hvadmin.halvet_create_template('hvadmin', 'clash', 'id int');
SELECT hvadmin.halvet_setup_firm('firm_m');
SELECT hvadmin.halvet_create_template('firm_m', 'firm_only', 'id int');

\c
SET halvet.schema = 'firm_m';
INSERT INTO hvadmin.used VALUES (1, 'x');
INSERT INTO firm_m.firm_only SELECT g FROM generate_series(1, 1000) g;
-- A table of the template's name with other columns, made by hand.
SET halvet.enabled = off;
CREATE TEMP TABLE clash (other text);
RESET halvet.enabled;
SELECT template_schema, template_name, on_commit,
       (temp_table IS NOT NULL) AS has_table, state,
       size > 0 AS has_size
  FROM hvadmin.halvet_session_templates()
 ORDER BY 1, 2;
SELECT hvadmin.halvet_loaded_firm();
SELECT * FROM hvadmin.clash;

-- The table dropped, or changed under the module: reported as it is now.
DROP TABLE pg_temp.used;
ALTER TABLE pg_temp.firm_only ADD COLUMN extra int;
SELECT template_name, (temp_table IS NOT NULL) AS has_table, state
  FROM hvadmin.halvet_session_templates()
 WHERE template_name IN ('used', 'firm_only')
 ORDER BY 1;

-- A session that had not loaded the module: the call loads it and says so;
-- from the next statement on the session has its state.
\c -reuse-previous=on "dbname=halvet_kit_monitor options=-csession_preload_libraries="
SELECT count(*) FROM pg_get_loaded_modules() WHERE module_name = 'halvet';
SELECT * FROM hvadmin.halvet_session_templates();
SELECT hvadmin.halvet_loaded_firm();
INSERT INTO hvadmin.used VALUES (2, 'y');
SELECT template_name, state FROM hvadmin.halvet_session_templates()
 WHERE state <> 'no table';

\c :regress_db
DROP DATABASE halvet_kit_monitor;
