-- The monitoring views need no right on any registry: in a database that
-- sets a firm for every session (ALTER DATABASE ... SET halvet.schema), a
-- pg_monitor role that may read neither the firm's registry nor its schema
-- reads each of them.  Registries are still read, and refused, for the
-- statements that may reach a template, the session monitor's function
-- among them (it lists the session's templates).
SELECT current_database() AS regress_db, current_user AS regress_user \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_monitor_firm;
DROP ROLE IF EXISTS regress_halvet_mon;
RESET client_min_messages;
CREATE ROLE regress_halvet_mon LOGIN IN ROLE pg_monitor;
ALTER ROLE regress_halvet_mon SET session_preload_libraries = 'halvet';
CREATE DATABASE halvet_kit_monitor_firm;
\c halvet_kit_monitor_firm
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_setup_firm('erp');
SELECT hvadmin.halvet_create_template('erp', 'orders', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'scratch', 'id int');
GRANT SELECT ON hvadmin.scratch TO regress_halvet_mon;
-- The firm's schema is the firm's own.
REVOKE ALL ON SCHEMA erp FROM PUBLIC;
REVOKE ALL ON erp.halvet_tables FROM PUBLIC;
ALTER DATABASE halvet_kit_monitor_firm SET halvet.schema = 'erp';
-- A session that counts something for this database.
\c
SHOW halvet.schema;
INSERT INTO erp.orders VALUES (1);

\c -reuse-previous=on "dbname=halvet_kit_monitor_firm user=regress_halvet_mon options=-capplication_name=pg_regress"
SHOW halvet.schema;
SELECT count(*) >= 0 AS read FROM hvadmin.halvet_session_tables;
SELECT creations >= 1 AS counted, datname = current_database() AS named
  FROM hvadmin.halvet_counters WHERE datid = (SELECT oid FROM pg_database WHERE datname = current_database());
SELECT schema_name, template_name, state FROM hvadmin.halvet_templates ORDER BY 1, 2;
SELECT hvadmin.halvet_loaded_firm();
-- Each view again, in one statement, in sub-selects and a CTE.
WITH t AS (SELECT count(*) AS n FROM hvadmin.halvet_templates)
SELECT (SELECT count(*) FROM hvadmin.halvet_session_tables) >= 0 AS tables,
       (SELECT count(*) FROM hvadmin.halvet_counters) >= 1 AS counters,
       t.n AS templates
  FROM t;
-- A statement that may reach a template still reads the registries, and
-- still fails where the role may not read them; so does the session
-- monitor.
SELECT count(*) FROM hvadmin.scratch;
\c
SELECT template_schema, template_name, state FROM hvadmin.halvet_session_templates() ORDER BY 1, 2;

-- The same role, without the firm: the shared templates work.

\c -reuse-previous=on "dbname=halvet_kit_monitor_firm user=regress_halvet_mon options='-capplication_name=pg_regress -chalvet.schema='"
SELECT count(*) FROM hvadmin.scratch;
SELECT template_schema, template_name, state FROM hvadmin.halvet_session_templates() ORDER BY 1, 2;

\c :regress_db :regress_user
DROP DATABASE halvet_kit_monitor_firm;
DROP ROLE regress_halvet_mon;
