-- Changing a template's ON COMMIT action with halvet_alter_template, and
-- templates of one name in the shared schema and a firm: the kit refuses
-- to register such a pair either way round, and a pair in a registry made
-- by hand is reported each time the firm is loaded.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_evolve;
RESET client_min_messages;
CREATE DATABASE halvet_kit_evolve;
\c halvet_kit_evolve
CREATE EXTENSION halvet;
CREATE FUNCTION try(q text) RETURNS text
LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE q;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ' ' || SQLERRM;
END $$;

-- ON COMMIT changed in one step: the registry row is changed in place.
SELECT hvadmin.halvet_create_template('hvadmin', 'ka', 'id int');
INSERT INTO hvadmin.ka VALUES (1);
SELECT case_name, try(call) AS result
  FROM (VALUES ('bad action', $$SELECT hvadmin.halvet_alter_template('hvadmin.ka', 'sometimes')$$),
               ('no template', $$SELECT hvadmin.halvet_alter_template('pg_class', 'DELETE')$$),
               ('to delete', $$SELECT hvadmin.halvet_alter_template('hvadmin.ka', 'delete')$$))
       AS cases(case_name, call);
SELECT * FROM hvadmin.halvet_tables WHERE tmp_name = 'ka';
-- The session keeps its table, and its rows, with the action it was made
-- with; its next table is made with the new one.
SELECT id AS kept FROM hvadmin.ka;
-- The monitors show the action the session's table has.
SELECT on_commit AS own_view FROM hvadmin.halvet_session_templates() WHERE template_name = 'ka';
SELECT on_commit AS all_view FROM hvadmin.halvet_session_tables
 WHERE pid = pg_backend_pid() AND template_name = 'ka';
CALL drop_tmp_if_exists('ka');
BEGIN;
INSERT INTO hvadmin.ka VALUES (2);
SELECT id AS in_transaction FROM hvadmin.ka;
COMMIT;
SELECT count(*) AS after_commit FROM hvadmin.ka;
SELECT on_commit AS own_view FROM hvadmin.halvet_session_templates() WHERE template_name = 'ka';
SELECT on_commit AS all_view FROM hvadmin.halvet_session_tables
 WHERE pid = pg_backend_pid() AND template_name = 'ka';

-- One name on both sides: refused in either order.
SELECT hvadmin.halvet_setup_firm('kf');
CREATE UNLOGGED TABLE kf.ka (id int);
CREATE UNLOGGED TABLE kf.only_firm (id int);
CREATE UNLOGGED TABLE hvadmin.only_firm (id int);
SELECT case_name, try(call) AS result
  FROM (VALUES ('firm named as a shared template', $$SELECT hvadmin.halvet_register_template('kf.ka')$$),
               ('firm template', $$SELECT hvadmin.halvet_register_template('kf.only_firm')$$),
               ('shared named as a firm template', $$SELECT hvadmin.halvet_register_template('hvadmin.only_firm')$$),
               ('created as a firm template', $$SELECT hvadmin.halvet_create_template('kf', 'ka2', 'id int')$$),
               ('created under a shared name', $$SELECT hvadmin.halvet_create_template('kf', 'ka', 'id int')$$))
       AS cases(case_name, call);
SELECT tmp_name FROM kf.halvet_tables ORDER BY tmp_name;

-- A registry made by hand with such a pair: a WARNING naming both, at each
-- load of the firm.
CREATE SCHEMA kh;
CREATE TABLE kh.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE kh.ka (id int);
INSERT INTO kh.halvet_tables VALUES ('ka', 'PRESERVE');
SET halvet.schema = 'kh';
SELECT count(*) FROM hvadmin.ka;
SET halvet.schema = 'kf';
SELECT count(*) FROM hvadmin.ka;
SET halvet.schema = 'kh';
SELECT count(*) FROM hvadmin.ka;
RESET halvet.schema;

\c :regress_db
DROP DATABASE halvet_kit_evolve;
