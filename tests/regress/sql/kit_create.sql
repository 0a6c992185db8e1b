-- CREATE EXTENSION halvet on a database that has nothing: it makes the
-- deployment the module reads, opens it to every role, and DROP EXTENSION
-- takes back its functions and views, leaving the deployment (the
-- registries are its data).  In a database of its own, so
-- that no other test's hvadmin is touched.
SELECT current_database() AS regress_db, current_user AS regress_user \gset
-- Left over from an interrupted run on a server of one's own.
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_create;
DROP ROLE IF EXISTS regress_halvet_app;
RESET client_min_messages;
CREATE DATABASE halvet_kit_create;
\c halvet_kit_create

CREATE EXTENSION halvet;
\dx halvet

-- What the extension owns, and what it does not (its schema).
SELECT member FROM (
  SELECT pg_describe_object(classid, objid, objsubid) AS member
    FROM pg_depend
   WHERE refclassid = 'pg_extension'::regclass AND deptype = 'e'
     AND refobjid = (SELECT oid FROM pg_extension WHERE extname = 'halvet')) m
 ORDER BY member COLLATE "C";
SELECT n.nspname, pg_get_userbyid(n.nspowner) = current_user AS owned_by_creator,
       has_schema_privilege('public', n.oid, 'USAGE') AS public_usage
  FROM pg_namespace n WHERE n.nspname = 'hvadmin';

-- The shared registry: the two columns the module reads, readable by all,
-- kept by pg_dump.
SELECT attname, format_type(atttypid, atttypmod)
  FROM pg_attribute
 WHERE attrelid = 'hvadmin.halvet_tables'::regclass AND attnum > 0
 ORDER BY attnum;
SELECT has_table_privilege('public', 'hvadmin.halvet_tables', 'SELECT') AS public_select,
       has_table_privilege('public', 'hvadmin.halvet_tables', 'INSERT') AS public_insert;
SELECT extconfig::regclass[] FROM pg_extension WHERE extname = 'halvet';

-- The tablespace function adds no clause.
SELECT public.get_temp_tablespace() = '' AS empty_clause;

-- Two shared templates and a firm, made by the functions.
SELECT hvadmin.halvet_create_template('hvadmin', 'scratch', 'id int PRIMARY KEY, note text');
CREATE UNLOGGED TABLE hvadmin.per_xact (id int, amount numeric);
SELECT hvadmin.halvet_register_template('hvadmin.per_xact', 'delete');
SELECT hvadmin.halvet_setup_firm('firm_a');
SELECT hvadmin.halvet_create_template_like('firm_a', 'orders', 'hvadmin.scratch', 'PRESERVE');
SELECT * FROM hvadmin.halvet_tables ORDER BY tmp_name;
SELECT * FROM firm_a.halvet_tables ORDER BY tmp_name;
SELECT has_schema_privilege('public', 'firm_a', 'USAGE') AS firm_usage,
       has_table_privilege('public', 'firm_a.halvet_tables', 'SELECT') AS firm_select;

-- Sessions use them: rows go to the session's own tables.
SET halvet.schema = 'firm_a';
INSERT INTO hvadmin.scratch VALUES (1, 'one'), (2, 'two');
INSERT INTO firm_a.orders VALUES (10, 'order');
BEGIN;
INSERT INTO hvadmin.per_xact VALUES (1, 2.5);
SELECT count(*) FROM hvadmin.per_xact;
COMMIT;
SELECT (SELECT count(*) FROM hvadmin.scratch) AS scratch,
       (SELECT count(*) FROM hvadmin.per_xact) AS per_xact,
       (SELECT count(*) FROM firm_a.orders) AS orders;
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.scratch) AS scratch_template,
       (SELECT count(*) FROM firm_a.orders) AS orders_template;
RESET halvet.enabled;

-- The monitor: the session's templates, its tables and the loaded firm.
SELECT template_schema, template_name, on_commit,
       temp_table = (SELECT c.oid FROM pg_class c
                      WHERE c.relnamespace = pg_my_temp_schema()
                        AND c.relname = template_name) AS own_table,
       state, size > 0 AS has_size
  FROM hvadmin.halvet_session_templates()
 ORDER BY 1, 2;
SELECT hvadmin.halvet_loaded_firm();

-- An application role uses the module out of the box, in a session of its
-- own: it needs only the privileges on the templates themselves.  The
-- module is loaded for the role (a role may not set
-- session_preload_libraries itself).
CREATE ROLE regress_halvet_app LOGIN;
ALTER ROLE regress_halvet_app SET session_preload_libraries = 'halvet';
GRANT SELECT, INSERT ON hvadmin.scratch TO regress_halvet_app;
\c -reuse-previous=on "user=regress_halvet_app options='-c application_name=regress_halvet_app'"
SELECT count(*) AS loaded FROM pg_get_loaded_modules() WHERE module_name = 'halvet';
SELECT 1 AS one;
INSERT INTO hvadmin.scratch VALUES (3, 'app');
SELECT id, note FROM hvadmin.scratch ORDER BY id;
SELECT template_name, state FROM hvadmin.halvet_session_templates() ORDER BY 1;
\c - :regress_user
-- (The connection above set options of its own, which a server that loads
-- the module only by PGOPTIONS does not add to.)
LOAD 'halvet';

-- DROP EXTENSION: refused while templates are registered, naming them (by
-- the guards that keep their own tables empty) and the registries the kit
-- watches.  With CASCADE, its functions go, and it says which templates
-- lost their guard; the schema, the registries with their rows, the
-- templates, the firm and public.get_temp_tablespace(), which are the
-- deployment's, stay.
DROP EXTENSION halvet;
SET client_min_messages = warning;
DROP EXTENSION halvet CASCADE;
RESET client_min_messages;
SELECT n.nspname, c.relname, c.relpersistence
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE n.nspname IN ('hvadmin', 'firm_a') AND c.relkind = 'r'
 ORDER BY n.nspname COLLATE "C", c.relname COLLATE "C";
SELECT p.oid::regprocedure AS kit_functions_left
  FROM pg_proc p
 WHERE proname LIKE 'halvet\_%' OR proname IN ('get_temp_tablespace', 'drop_tmp_if_exists');

-- And it can be made again over what is left: the registries and the
-- templates are kept, and the registries are watched and their templates
-- guarded again.
CREATE EXTENSION halvet;
SELECT count(*) AS shared_rows FROM hvadmin.halvet_tables;
SELECT * FROM firm_a.halvet_tables ORDER BY tmp_name;
SELECT t.tgname, t.tgrelid::regclass AS on_table FROM pg_trigger t
 WHERE t.tgname IN ('halvet_guard', 'halvet_registry_changed', 'halvet_registry_truncated')
 ORDER BY 1, t.tgrelid::regclass::text COLLATE "C";

-- Made inside a savepoint (as psql's ON_ERROR_ROLLBACK does), the schema is
-- still known for the extension's own: opened to PUBLIC, and its comment
-- says what the extension made with it.
SET client_min_messages = error;
DROP EXTENSION halvet CASCADE;
DROP SCHEMA hvadmin CASCADE;
RESET client_min_messages;
BEGIN;
SAVEPOINT before_kit;
CREATE EXTENSION halvet;
RELEASE SAVEPOINT before_kit;
COMMIT;
SELECT has_schema_privilege('public', 'hvadmin', 'USAGE') AS public_usage,
       obj_description('hvadmin'::regnamespace, 'pg_namespace') AS comment;

\c :regress_db
DROP DATABASE halvet_kit_create;
DROP ROLE regress_halvet_app;
