-- CREATE EXTENSION halvet into a schema hvadmin that the DBA made first,
-- empty: the extension makes what is missing (the registry, the tablespace
-- function, drop_tmp_if_exists), as the deployment's, since the schema is;
-- the schema keeps its owner, comment and privileges.  A missing shared
-- registry is named in the hint of the management functions with a call
-- that makes it.  In a database of its own, so that no other test's
-- hvadmin is touched.
SELECT current_database() AS regress_db \gset
-- Left over from an interrupted run on a server of one's own.
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_premade;
RESET client_min_messages;
CREATE DATABASE halvet_kit_premade;
\c halvet_kit_premade

CREATE SCHEMA hvadmin;
CREATE EXTENSION halvet;

-- What the kit made, and whose it is.
SELECT o.name,
       o.oid IS NOT NULL AS made,
       EXISTS (SELECT FROM pg_depend d
                WHERE d.objid = o.oid AND d.deptype = 'e') AS extension_member
  FROM (VALUES ('hvadmin.halvet_tables', to_regclass('hvadmin.halvet_tables')::oid),
               ('public.get_temp_tablespace()', to_regprocedure('public.get_temp_tablespace()')::oid),
               ('public.drop_tmp_if_exists(name)', to_regprocedure('public.drop_tmp_if_exists(name)')::oid))
       AS o(name, oid)
 ORDER BY 1;
SELECT attname, format_type(atttypid, atttypmod)
  FROM pg_attribute
 WHERE attrelid = 'hvadmin.halvet_tables'::regclass AND attnum > 0
 ORDER BY attnum;
SELECT has_table_privilege('public', 'hvadmin.halvet_tables', 'SELECT') AS public_select,
       has_schema_privilege('public', 'hvadmin', 'USAGE') AS public_usage,
       obj_description('hvadmin'::regnamespace, 'pg_namespace') AS schema_comment;

-- The deployment works: a template registered, a session's rows in its
-- own table.
SELECT hvadmin.halvet_create_template('hvadmin', 'premade_t', 'id int');
INSERT INTO hvadmin.premade_t VALUES (1);
SELECT template_name, state FROM hvadmin.halvet_session_templates();
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.premade_t;
RESET halvet.enabled;

-- DROP EXTENSION is refused while templates are registered, naming them
-- and the registry the kit watches; with CASCADE it leaves what is the
-- deployment's, rows included.
DROP EXTENSION halvet;
SET client_min_messages = warning;
DROP EXTENSION halvet CASCADE;
RESET client_min_messages;
SELECT tmp_name FROM hvadmin.halvet_tables;
SELECT to_regprocedure('public.get_temp_tablespace()') IS NOT NULL AS tablespace_function,
       to_regprocedure('public.drop_tmp_if_exists(name)') IS NOT NULL AS drop_procedure;

-- A shared registry gone: the hint names a call that makes it, and then
-- registering works.
CREATE EXTENSION halvet;
SET client_min_messages = warning;
DROP TABLE hvadmin.halvet_tables;
RESET client_min_messages;
\set VERBOSITY default
SELECT hvadmin.halvet_register_template('hvadmin.premade_t');
SELECT hvadmin.halvet_setup_firm('hvadmin');
SELECT hvadmin.halvet_register_template('hvadmin.premade_t');
SELECT tmp_name, on_commit FROM hvadmin.halvet_tables;
SELECT has_table_privilege('public', 'hvadmin.halvet_tables', 'SELECT') AS public_select;

-- With row_security off, as pg_dump's output sets it, an empty schema of
-- the DBA's is taken for a restore of a deployment that brings all its
-- objects: the extension makes nothing, quietly, as a restore must be.
SET client_min_messages = warning;
DROP EXTENSION halvet CASCADE;
DROP SCHEMA hvadmin CASCADE;
DROP FUNCTION public.get_temp_tablespace();
DROP PROCEDURE public.drop_tmp_if_exists(name);
RESET client_min_messages;
CREATE SCHEMA hvadmin;
SET row_security = off;
CREATE EXTENSION halvet;
RESET row_security;
SELECT to_regclass('hvadmin.halvet_tables') AS registry,
       to_regprocedure('public.get_temp_tablespace()') AS tablespace_function;

\c :regress_db
DROP DATABASE halvet_kit_premade;
