-- halvet.shared_schemas: schemas whose templates every session sees, as it
-- sees hvadmin's, whatever its firm.  A migration script of the kind
-- migration tools emit makes global temporary tables in several schemas,
-- two of them of the same name; one session then writes and reads them
-- all, another sees none of its rows, and the templates stay empty.  Then
-- who may set the setting, and when.
SELECT current_database() AS regress_db, current_user AS regress_user \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_shared_schemas;
DROP ROLE IF EXISTS halvet_ss_owner;
DROP ROLE IF EXISTS halvet_ss_user;
RESET client_min_messages;
CREATE ROLE halvet_ss_owner LOGIN;
ALTER ROLE halvet_ss_owner SET session_preload_libraries = 'halvet';
CREATE ROLE halvet_ss_user LOGIN;
ALTER ROLE halvet_ss_user SET session_preload_libraries = 'halvet';
CREATE DATABASE halvet_shared_schemas OWNER halvet_ss_owner;
\c halvet_shared_schemas
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_setup_firm(f) FROM unnest(ARRAY['hr', 'erp', 'sales', 'firm_a']) f;
GRANT USAGE, CREATE ON SCHEMA hvadmin, hr, erp, sales, firm_a TO halvet_ss_owner;
GRANT INSERT, DELETE ON hvadmin.halvet_tables, hr.halvet_tables, erp.halvet_tables,
  sales.halvet_tables, firm_a.halvet_tables TO halvet_ss_owner;
GRANT USAGE ON SCHEMA hr, erp, sales, firm_a TO halvet_ss_user;
GRANT pg_monitor TO halvet_ss_owner;

-- The database's owner sets both settings for the database; a schema that
-- does not exist, or has no registry, is listed harmlessly.
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_owner options=-capplication_name=pg_regress"
ALTER DATABASE halvet_shared_schemas SET halvet.global_temporary_ddl = on;
ALTER DATABASE halvet_shared_schemas SET halvet.shared_schemas = 'hr, erp, sales, no_such_schema';

-- The migration script, in a new connection.
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_owner options=-capplication_name=pg_regress"
SHOW halvet.shared_schemas;
CREATE GLOBAL TEMPORARY TABLE hr.params (k text PRIMARY KEY, v text) ON COMMIT PRESERVE ROWS;
CREATE GLOBAL TEMPORARY TABLE erp.params (k text PRIMARY KEY, v int NOT NULL, unit text)
  ON COMMIT PRESERVE ROWS;
CREATE GLOBAL TEMPORARY TABLE hr.emp_tmp (emp_id int PRIMARY KEY, name text)
  ON COMMIT PRESERVE ROWS;
-- Keys to a template of the same schema, and of another shared schema
-- (registered by hand before the key is defined).  The table the statement
-- makes is a template with its ON COMMIT action for its keys: one that
-- keeps its rows cannot reference one emptied at every commit.
CREATE GLOBAL TEMPORARY TABLE erp.lines (k text REFERENCES erp.params, qty int)
  ON COMMIT PRESERVE ROWS;
INSERT INTO hr.halvet_tables VALUES ('emp_params', 'PRESERVE');
CREATE UNLOGGED TABLE hr.emp_params (emp_id int, k text REFERENCES erp.params);
SELECT hvadmin.halvet_register_template('hr.emp_params');
CREATE GLOBAL TEMPORARY TABLE erp.batch (id int PRIMARY KEY);
CREATE GLOBAL TEMPORARY TABLE erp.batch_kept (id int REFERENCES erp.batch)
  ON COMMIT PRESERVE ROWS;
CREATE GLOBAL TEMPORARY TABLE erp.batch_line (id int REFERENCES erp.batch);
CREATE GLOBAL TEMPORARY TABLE sales.cart (line int, item text) ON COMMIT DELETE ROWS;
CREATE GLOBAL TEMPORARY TABLE hvadmin.codes (code text) ON COMMIT PRESERVE ROWS;
CREATE GLOBAL TEMPORARY TABLE sales.a_name_of_sixty_three_characters_made_to_fill_the_whole_limit
  (x int) ON COMMIT PRESERVE ROWS;
CREATE GLOBAL TEMPORARY TABLE erp.a_name_of_sixty_three_characters_made_to_fill_the_whole_limit
  (y text) ON COMMIT PRESERVE ROWS;
SELECT schema_name, template_name, on_commit, state
  FROM hvadmin.halvet_templates ORDER BY 1, 2;
GRANT SELECT, INSERT ON hr.params TO halvet_ss_user;

-- One session writes and reads them all, with no halvet.schema set: the
-- two params are two tables, each with its template's columns and keys.
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_owner options=-capplication_name=pg_regress"
SHOW halvet.schema;
INSERT INTO hr.params VALUES ('lang', 'fr'), ('tz', 'CET');
INSERT INTO erp.params VALUES ('vat', 20, '%');
INSERT INTO hr.emp_tmp VALUES (7, 'Ada');
INSERT INTO hvadmin.codes VALUES ('X1');
INSERT INTO sales.a_name_of_sixty_three_characters_made_to_fill_the_whole_limit VALUES (63);
INSERT INTO erp.a_name_of_sixty_three_characters_made_to_fill_the_whole_limit VALUES ('sixty-three');
BEGIN;
INSERT INTO sales.cart VALUES (1, 'pen');
SELECT * FROM sales.cart;
COMMIT;
SELECT * FROM hr.params ORDER BY k;
SELECT * FROM erp.params ORDER BY k;
SELECT p.k, p.v AS hr_v, e.v AS erp_v FROM hr.params p FULL JOIN erp.params e USING (k) ORDER BY 1;
SELECT * FROM hr.emp_tmp;
SELECT * FROM hvadmin.codes;
SELECT count(*) AS cart_after_commit FROM sales.cart;
SELECT * FROM sales.a_name_of_sixty_three_characters_made_to_fill_the_whole_limit;
SELECT * FROM erp.a_name_of_sixty_three_characters_made_to_fill_the_whole_limit;
-- Each template's keys and NOT NULL hold on its own table.
INSERT INTO hr.params VALUES ('lang', 'de');
INSERT INTO erp.params VALUES ('fee', NULL, 'EUR');
UPDATE erp.params SET v = v + 1 RETURNING *;
-- Keys reach the session table of the template they reference.
INSERT INTO erp.lines VALUES ('vat', 3);
INSERT INTO erp.lines VALUES ('lang', 1);
INSERT INTO hr.emp_params VALUES (7, 'vat');
INSERT INTO hr.emp_params VALUES (7, 'tz');
SELECT * FROM erp.lines JOIN hr.emp_params USING (k);
DELETE FROM hr.params WHERE k = 'tz' RETURNING *;
-- The session tables by name: a template's own where no other shared
-- schema lists it, else followed by _ and its schema's; the monitor names
-- them.  They can be reached directly in pg_temp.
SELECT template_schema, template_name, temp_table::regclass AS session_table
  FROM hvadmin.halvet_session_tables WHERE pid = pg_backend_pid() ORDER BY 1, 2;
SELECT * FROM pg_temp.params ORDER BY k;
SELECT * FROM pg_temp.params_erp ORDER BY k;
SELECT template_schema, template_name, temp_table::regclass AS session_table, state
  FROM hvadmin.halvet_session_templates() ORDER BY 1, 2;
-- A template that leaves its registry is an ordinary table again at the
-- next use; its session table stays, as an ordinary temporary table.
SELECT hvadmin.halvet_unregister_template('hr.emp_tmp');
SELECT count(*) AS emp_tmp_template_rows FROM hr.emp_tmp;
SELECT * FROM pg_temp.emp_tmp;
SELECT * FROM hr.params ORDER BY k;
-- A firm switch leaves the shared schemas' tables as they are.
SET halvet.schema = 'firm_a';
SELECT count(*) AS hr_params_in_firm_a FROM hr.params;
RESET halvet.schema;
-- The templates themselves hold nothing.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hr.params) + (SELECT count(*) FROM erp.params) +
       (SELECT count(*) FROM hr.emp_tmp) + (SELECT count(*) FROM sales.cart) +
       (SELECT count(*) FROM hvadmin.codes) AS in_templates;
RESET halvet.enabled;

-- Another session sees none of those rows, and writes its own.
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_owner options=-capplication_name=pg_regress"
SELECT (SELECT count(*) FROM hr.params) AS hr_params, (SELECT count(*) FROM erp.params) AS erp_params,
       (SELECT count(*) FROM hr.emp_tmp) AS emp_tmp, (SELECT count(*) FROM hvadmin.codes) AS codes;
INSERT INTO erp.params VALUES ('vat', 7, '%');
SELECT * FROM erp.params;

-- Without the setting (anyone may empty it before the session's first
-- use), hr is a firm like any other: its templates are not this session's.
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_user options=-capplication_name=pg_regress"
SET halvet.shared_schemas = '';
INSERT INTO hr.params VALUES ('lang', 'en');
RESET halvet.shared_schemas;
SHOW halvet.shared_schemas;
-- Reset to the database's list before any use: the table is rerouted.
INSERT INTO hr.params VALUES ('lang', 'en');
SELECT * FROM hr.params;

-- Who may set it: a superuser or the database's owner, in the session or
-- for the database; for a role, a superuser only.  Emptying it is
-- anyone's.  Checked in sessions that have not used templates yet.
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_user options=-capplication_name=pg_regress"
SET halvet.shared_schemas = 'hr';
SET halvet.shared_schemas = '';
SELECT set_config('halvet.shared_schemas', 'erp', false);
ALTER DATABASE halvet_shared_schemas SET halvet.shared_schemas = 'erp';
ALTER ROLE halvet_ss_user SET halvet.shared_schemas = 'erp';
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_owner options=-capplication_name=pg_regress"
SET halvet.shared_schemas = 'hr';
SET halvet.shared_schemas = 'hr, "erp" ,sales';
SHOW halvet.shared_schemas;
ALTER ROLE halvet_ss_owner SET halvet.shared_schemas = 'erp';
ALTER ROLE halvet_ss_owner SET halvet.shared_schemas = '';
ALTER ROLE halvet_ss_owner RESET halvet.shared_schemas;
-- Values that are no list of schemas, or name a system schema.
SET halvet.shared_schemas = 'hr, "erp';
SET halvet.shared_schemas = 'pg_catalog';
SET halvet.shared_schemas = 'hr, information_schema';
\c :regress_db :regress_user
\c halvet_shared_schemas
ALTER ROLE halvet_ss_user IN DATABASE halvet_shared_schemas SET halvet.shared_schemas = 'erp';
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_user options=-capplication_name=pg_regress"
SHOW halvet.shared_schemas;
\c halvet_shared_schemas :regress_user
ALTER ROLE halvet_ss_user IN DATABASE halvet_shared_schemas RESET halvet.shared_schemas;

-- A session that has used templates keeps its list: a new one is refused,
-- the same one accepted, until DISCARD ALL forgets the templates.
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_owner options=-capplication_name=pg_regress"
INSERT INTO erp.params VALUES ('vat', 20, '%');
SET halvet.shared_schemas = 'hr';
SET halvet.shared_schemas = 'hr, erp, sales, no_such_schema';
BEGIN;
SET LOCAL halvet.shared_schemas = 'erp';
ROLLBACK;
SELECT * FROM erp.params;
DISCARD ALL;
SET halvet.shared_schemas = 'hr';
SHOW halvet.shared_schemas;
-- erp is now a firm this session does not load: its template is refused.
INSERT INTO erp.params VALUES ('vat', 20, '%');
INSERT INTO hr.params VALUES ('k', 'hr still shared');
SELECT * FROM hr.params;

-- When name_schema is a template's name in a shared schema too, the table
-- is named after the template's OID instead.
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_owner options=-capplication_name=pg_regress"
CREATE GLOBAL TEMPORARY TABLE sales.params_erp (z int) ON COMMIT PRESERVE ROWS;
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_owner options=-capplication_name=pg_regress"
INSERT INTO erp.params VALUES ('vat', 20, '%');
INSERT INTO sales.params_erp VALUES (1);
INSERT INTO hr.params VALUES ('lang', 'it');
SELECT template_schema, template_name,
       regexp_replace(temp_table::regclass::text, '_' || t.template_oid || '$', '_<oid>') AS session_table
  FROM hvadmin.halvet_session_templates() s
  JOIN (SELECT oid AS template_oid, relname, relnamespace::regnamespace::name AS nspname FROM pg_class) t
    ON t.relname = s.template_name AND t.nspname = s.template_schema
 WHERE temp_table IS NOT NULL ORDER BY 1, 2;
SELECT (SELECT v FROM erp.params) AS erp_v, (SELECT z FROM sales.params_erp) AS z,
       (SELECT v FROM hr.params) AS hr_v;
-- Unregistered, such a template is read directly at the next execution of
-- a plan cached before, as any other.
PREPARE erp_count AS SELECT count(*) FROM erp.params;
EXECUTE erp_count;
SELECT hvadmin.halvet_unregister_template('erp.params');
EXECUTE erp_count;
SELECT (SELECT v FROM hr.params) AS hr_v, (SELECT z FROM sales.params_erp) AS z;

-- A firm's template of a listed schema's template's name shares its
-- session table, as with hvadmin's: the firm's load says so.
SELECT hvadmin.halvet_create_template('firm_a', 'params', 'k text PRIMARY KEY, v text');
\c -reuse-previous=on "dbname=halvet_shared_schemas user=halvet_ss_owner options=-capplication_name=pg_regress"
SET halvet.schema = 'firm_a';
SELECT count(*) FROM hr.params;

\c :regress_db :regress_user
DROP DATABASE halvet_shared_schemas;
DROP ROLE halvet_ss_owner;
DROP ROLE halvet_ss_user;
