-- The catalogue of templates: every registry row of the database, shared
-- and of each firm, with its template's ON COMMIT action, OID and state.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_templates;
RESET client_min_messages;
CREATE DATABASE halvet_kit_templates;
\c halvet_kit_templates
CREATE EXTENSION halvet;

SELECT hvadmin.halvet_create_template('hvadmin', 'shared_ok', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'per_xact', 'id int', 'DELETE');
SELECT hvadmin.halvet_setup_firm('firm_t');
SELECT hvadmin.halvet_create_template('firm_t', 'firm_ok', 'id int', 'DELETE');
-- Rows written past the management functions: a name without a table, and
-- names of a logged table and of a view.
SET halvet.enabled = off;
CREATE TABLE firm_t.logged (id int);
CREATE VIEW firm_t.a_view AS SELECT 1 AS id;
INSERT INTO firm_t.halvet_tables VALUES ('gone', 'PRESERVE'), ('logged', 'PRESERVE'),
  ('a_view', 'DELETE');
-- A registry made by hand, without primary key nor on_commit column, which
-- lists a name twice and a name of the shared schema's (the kit refuses both).
CREATE SCHEMA firm_h;
CREATE TABLE firm_h.halvet_tables (tmp_name text);
CREATE UNLOGGED TABLE firm_h.twice (id int);
CREATE UNLOGGED TABLE firm_h.shared_ok (id int);
INSERT INTO firm_h.halvet_tables VALUES ('twice'), ('twice'), ('shared_ok');
RESET halvet.enabled;

SELECT schema_name, template_name, on_commit,
       template = to_regclass(format('%I.%I', schema_name, template_name)) AS oid_matches,
       state
  FROM hvadmin.halvet_templates
 ORDER BY schema_name, template_name;

-- A role that may not read a firm's registry sees the others.
CREATE ROLE halvet_tpl_reader;
REVOKE SELECT ON firm_h.halvet_tables FROM PUBLIC;
SET ROLE halvet_tpl_reader;
SELECT schema_name, count(*) FROM hvadmin.halvet_templates GROUP BY 1 ORDER BY 1;
-- Other sessions' tables and the counters are pg_monitor's.
SELECT * FROM hvadmin.halvet_session_tables;
SELECT * FROM hvadmin.halvet_counters;
RESET ROLE;

-- This session's own table, as the operators' view shows it.
SET halvet.schema = 'firm_t';
INSERT INTO hvadmin.shared_ok VALUES (1);
SELECT pid = pg_backend_pid() AS own, role = current_user AS own_role,
       firm, template_schema, template_name, on_commit,
       temp_table = (SELECT s.temp_table FROM hvadmin.halvet_session_templates() s
                      WHERE s.template_schema = t.template_schema
                        AND s.template_name = t.template_name) AS same_table,
       table_size > 0 AS has_size, made_at <= now() AS made_before
  FROM hvadmin.halvet_session_tables t
 WHERE pid = pg_backend_pid();
SELECT creations > 0 AS made, registry_reads > 0 AS read
  FROM hvadmin.halvet_counters WHERE datname = current_database();

\c :regress_db
DROP DATABASE halvet_kit_templates;
DROP ROLE halvet_tpl_reader;
