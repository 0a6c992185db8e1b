-- Errors the module causes or passes on carry its prefix and a hint naming
-- what is missing, with the SQLSTATE of the error they reword: the right
-- to read a registry (USAGE on its schema, SELECT on it), SELECT on a
-- template for its first use, and the tablespace function (missing, not
-- executable, failing).
SELECT current_database() AS regress_db, current_user AS regress_user \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_errors_hints;
DROP ROLE IF EXISTS halvet_eh_user;
RESET client_min_messages;
CREATE ROLE halvet_eh_user LOGIN;
ALTER ROLE halvet_eh_user SET session_preload_libraries = 'halvet';
CREATE DATABASE halvet_errors_hints;
\c halvet_errors_hints
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'work', 'id int');
SELECT hvadmin.halvet_setup_firm('firm_e');
SELECT hvadmin.halvet_create_template('firm_e', 'orders', 'id int');
GRANT INSERT ON hvadmin.work TO halvet_eh_user;
GRANT SELECT, INSERT ON firm_e.orders TO halvet_eh_user;

-- Each case: the superuser changes one thing, the role's new session (with
-- the firm loaded) runs one statement, its SQLSTATE is shown, and the
-- change is undone.

-- Without USAGE on the shared registry's schema.
\c halvet_errors_hints :regress_user
REVOKE USAGE ON SCHEMA hvadmin FROM PUBLIC;
\c -reuse-previous=on "dbname=halvet_errors_hints user=halvet_eh_user options=-capplication_name=pg_regress"
SET halvet.schema = 'firm_e';
SELECT count(*) FROM firm_e.orders;
\echo :LAST_ERROR_SQLSTATE
\c halvet_errors_hints :regress_user
GRANT USAGE ON SCHEMA hvadmin TO PUBLIC;

-- Without SELECT on the firm's registry.
\c halvet_errors_hints :regress_user
REVOKE SELECT ON firm_e.halvet_tables FROM PUBLIC;
\c -reuse-previous=on "dbname=halvet_errors_hints user=halvet_eh_user options=-capplication_name=pg_regress"
SET halvet.schema = 'firm_e';
SELECT count(*) FROM firm_e.orders;
\echo :LAST_ERROR_SQLSTATE
\c halvet_errors_hints :regress_user
GRANT SELECT ON firm_e.halvet_tables TO PUBLIC;

-- Without SELECT on a template, at its first use.
\c halvet_errors_hints :regress_user
\c -reuse-previous=on "dbname=halvet_errors_hints user=halvet_eh_user options=-capplication_name=pg_regress"
SET halvet.schema = 'firm_e';
INSERT INTO hvadmin.work VALUES (1);
\echo :LAST_ERROR_SQLSTATE

-- The tablespace function missing: reads too make the session's table.
\c halvet_errors_hints :regress_user
ALTER FUNCTION public.get_temp_tablespace() RENAME TO eh_saved;
\c -reuse-previous=on "dbname=halvet_errors_hints user=halvet_eh_user options=-capplication_name=pg_regress"
SET halvet.schema = 'firm_e';
SELECT count(*) FROM firm_e.orders;
\echo :LAST_ERROR_SQLSTATE
\c halvet_errors_hints :regress_user
ALTER FUNCTION public.eh_saved() RENAME TO get_temp_tablespace;

-- The tablespace function not executable by the role.
\c halvet_errors_hints :regress_user
REVOKE EXECUTE ON FUNCTION public.get_temp_tablespace() FROM PUBLIC;
\c -reuse-previous=on "dbname=halvet_errors_hints user=halvet_eh_user options=-capplication_name=pg_regress"
SET halvet.schema = 'firm_e';
INSERT INTO firm_e.orders VALUES (1);
\echo :LAST_ERROR_SQLSTATE
\c halvet_errors_hints :regress_user
GRANT EXECUTE ON FUNCTION public.get_temp_tablespace() TO PUBLIC;

-- The tablespace function failing.
\c halvet_errors_hints :regress_user
CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT (1 / 0)::text $$;
\c -reuse-previous=on "dbname=halvet_errors_hints user=halvet_eh_user options=-capplication_name=pg_regress"
SET halvet.schema = 'firm_e';
INSERT INTO firm_e.orders VALUES (1);
\echo :LAST_ERROR_SQLSTATE
\c halvet_errors_hints :regress_user
CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT ''::text $$;

-- The clause it returns naming a tablespace that does not exist.
\c halvet_errors_hints :regress_user
CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT 'TABLESPACE no_such_space'::text $$;
\c -reuse-previous=on "dbname=halvet_errors_hints user=halvet_eh_user options=-capplication_name=pg_regress"
SET halvet.schema = 'firm_e';
INSERT INTO firm_e.orders VALUES (1);
\echo :LAST_ERROR_SQLSTATE
\c halvet_errors_hints :regress_user
CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT ''::text $$;

-- With the rights back, the same statements work.
\c halvet_errors_hints :regress_user
GRANT SELECT ON hvadmin.work TO halvet_eh_user;
\c -reuse-previous=on "dbname=halvet_errors_hints user=halvet_eh_user options=-capplication_name=pg_regress"
SET halvet.schema = 'firm_e';
INSERT INTO hvadmin.work VALUES (1);
INSERT INTO firm_e.orders VALUES (1);
SELECT (SELECT count(*) FROM hvadmin.work) AS work, (SELECT count(*) FROM firm_e.orders) AS orders;

\c :regress_db :regress_user
DROP DATABASE halvet_errors_hints;
DROP ROLE halvet_eh_user;
