-- halvet_templates tells a template that is one only in name: its own
-- table holds rows (shown to a role that may read that table), or it lacks
-- the extension's write guard (a trigger dropped or disabled).  Case by
-- case, with the caller that sees it.
SELECT current_database() AS regress_db, current_user AS regress_user \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_states;
DROP ROLE IF EXISTS regress_halvet_states;
RESET client_min_messages;
CREATE ROLE regress_halvet_states LOGIN;
CREATE DATABASE halvet_kit_states;
\c halvet_kit_states
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'st_ok', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'st_rows', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'st_no_guard', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'st_disabled', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'st_half', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'st_rows_no_guard', 'id int');
GRANT SELECT ON hvadmin.st_ok, hvadmin.st_no_guard TO regress_halvet_states;

-- Rows written into the template's own table past its guard.
SET halvet.enabled = off;
ALTER TABLE hvadmin.st_rows DISABLE TRIGGER USER;
INSERT INTO hvadmin.st_rows VALUES (1);
ALTER TABLE hvadmin.st_rows ENABLE ALWAYS TRIGGER halvet_guard;
ALTER TABLE hvadmin.st_rows ENABLE ALWAYS TRIGGER halvet_guard_rows;
-- (Once the guard is dropped the loaded module refuses the write itself:
-- the row goes in while the guard is disabled.)
ALTER TABLE hvadmin.st_rows_no_guard DISABLE TRIGGER USER;
INSERT INTO hvadmin.st_rows_no_guard VALUES (1);
DROP TRIGGER halvet_guard ON hvadmin.st_rows_no_guard;
DROP TRIGGER halvet_guard_rows ON hvadmin.st_rows_no_guard;
INSERT INTO hvadmin.st_rows_no_guard VALUES (2);
RESET halvet.enabled;
-- Guards taken away, wholly or in part.
DROP TRIGGER halvet_guard ON hvadmin.st_no_guard;
ALTER TABLE hvadmin.st_disabled DISABLE TRIGGER halvet_guard;
DROP TRIGGER halvet_guard_rows ON hvadmin.st_half;

SELECT template_name, state FROM hvadmin.halvet_templates ORDER BY 1;
-- A role that may not read a template's table is not told of its rows.
SET ROLE regress_halvet_states;
SELECT template_name, state FROM hvadmin.halvet_templates ORDER BY 1;
RESET ROLE;
-- The module's sessions still reroute each of them.
INSERT INTO hvadmin.st_rows VALUES (2);
SELECT * FROM hvadmin.st_rows;

\c :regress_db :regress_user
DROP DATABASE halvet_kit_states;
DROP ROLE regress_halvet_states;
