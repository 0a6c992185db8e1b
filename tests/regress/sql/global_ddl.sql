-- CREATE GLOBAL TEMPORARY TABLE with halvet.global_temporary_ddl on: an
-- unlogged template in a schema with a registry, registered with the
-- statement's ON COMMIT action (DELETE ROWS when none is given), without
-- PostgreSQL's warning; DROP TABLE unregisters it.  Off, or for what the
-- module does not take, PostgreSQL's meaning and warning stay.
SELECT current_database() AS regress_db, current_user AS regress_user \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_global_ddl;
DROP ROLE IF EXISTS halvet_gd_owner;
DROP ROLE IF EXISTS halvet_gd_user;
RESET client_min_messages;
CREATE ROLE halvet_gd_owner LOGIN;
ALTER ROLE halvet_gd_owner SET session_preload_libraries = 'halvet';
CREATE ROLE halvet_gd_user LOGIN;
ALTER ROLE halvet_gd_user SET session_preload_libraries = 'halvet';
CREATE DATABASE halvet_global_ddl OWNER halvet_gd_owner;
\c halvet_global_ddl
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_setup_firm('firm_g');
CREATE SCHEMA no_registry;
GRANT USAGE, CREATE ON SCHEMA hvadmin, firm_g, no_registry TO halvet_gd_owner;
GRANT INSERT, DELETE ON hvadmin.halvet_tables, firm_g.halvet_tables TO halvet_gd_owner;

-- What a table of the database is: kind, and its registry row.
CREATE FUNCTION public.made(name text) RETURNS TABLE (tbl text, persistence "char", registered text)
  LANGUAGE sql AS $$
    SELECT c.oid::regclass::text, c.relpersistence, t.on_commit
      FROM pg_class c LEFT JOIN hvadmin.halvet_templates t
        ON t.template = c.oid
     WHERE c.relname = name ORDER BY 1 $$;

-- Off by default: PostgreSQL's local temporary table and its warning.
CREATE GLOBAL TEMPORARY TABLE plain_temp (id int);
SELECT * FROM public.made('plain_temp');

-- Only a superuser or the database owner turns it on.
\c -reuse-previous=on "dbname=halvet_global_ddl user=halvet_gd_user options=-capplication_name=pg_regress"
SET halvet.global_temporary_ddl = on;
\c -reuse-previous=on "dbname=halvet_global_ddl user=halvet_gd_owner options=-capplication_name=pg_regress"
SET halvet.global_temporary_ddl = on;
ALTER DATABASE halvet_global_ddl SET halvet.global_temporary_ddl = on;
\c -reuse-previous=on "dbname=halvet_global_ddl user=halvet_gd_owner options=-capplication_name=pg_regress"
SHOW halvet.global_temporary_ddl;
-- Turning it off is anyone's.
\c -reuse-previous=on "dbname=halvet_global_ddl user=halvet_gd_user options=-capplication_name=pg_regress"
SET halvet.global_temporary_ddl = off;
RESET halvet.global_temporary_ddl;
SHOW halvet.global_temporary_ddl;

-- Each ON COMMIT clause, and none; qualified and unqualified.
\c -reuse-previous=on "dbname=halvet_global_ddl user=halvet_gd_owner options=-capplication_name=pg_regress"
CREATE GLOBAL TEMPORARY TABLE hvadmin.gd_default (id int PRIMARY KEY, note text);
CREATE GLOBAL TEMPORARY TABLE hvadmin.gd_delete (id int) ON COMMIT DELETE ROWS;
CREATE GLOBAL TEMP TABLE hvadmin.gd_preserve (id int) ON COMMIT PRESERVE ROWS;
SET search_path = firm_g, public;
CREATE GLOBAL TEMPORARY TABLE gd_firm (id int) ON COMMIT PRESERVE ROWS;
RESET search_path;
DO $$ BEGIN CREATE GLOBAL TEMPORARY TABLE hvadmin.gd_in_do (id int); END $$;
SELECT schema_name, template_name, on_commit, state
  FROM hvadmin.halvet_templates ORDER BY 1, 2;
SELECT relname, relpersistence FROM pg_class
 WHERE relname LIKE 'gd\_%' AND relkind = 'r' ORDER BY 1;

-- Refused: ON COMMIT DROP, a schema without registry, pg_temp, partitions.
CREATE GLOBAL TEMPORARY TABLE hvadmin.gd_drop (id int) ON COMMIT DROP;
CREATE GLOBAL TEMPORARY TABLE no_registry.gd_none (id int);
SET search_path = no_registry;
CREATE GLOBAL TEMPORARY TABLE gd_none (id int);
RESET search_path;
CREATE GLOBAL TEMPORARY TABLE pg_temp.gd_here (id int);
CREATE GLOBAL TEMPORARY TABLE hvadmin.gd_parts (id int) PARTITION BY RANGE (id);
SELECT count(*) FROM pg_class WHERE relname IN ('gd_drop', 'gd_none', 'gd_here', 'gd_parts');

-- IF NOT EXISTS on a table that exists registers nothing.
CREATE UNLOGGED TABLE hvadmin.gd_exists (id int);
CREATE GLOBAL TEMPORARY TABLE IF NOT EXISTS hvadmin.gd_exists (id int);
SELECT count(*) FROM hvadmin.halvet_tables WHERE tmp_name = 'gd_exists';

-- What the module does not take keeps PostgreSQL's meaning and warning.
CREATE GLOBAL TEMPORARY VIEW gd_view AS SELECT 1 AS one;
CREATE GLOBAL TEMPORARY TABLE gd_as AS SELECT 1 AS one;
SET halvet.enabled = off;
CREATE GLOBAL TEMPORARY TABLE gd_module_off (id int);
RESET halvet.enabled;
SELECT * FROM public.made('gd_module_off');

-- The templates work: each session its own rows, DELETE ROWS emptied at
-- commit, the templates themselves empty.
\c -reuse-previous=on "dbname=halvet_global_ddl user=halvet_gd_owner options=-capplication_name=pg_regress"
INSERT INTO hvadmin.gd_default VALUES (1, 'a');
INSERT INTO hvadmin.gd_preserve VALUES (1);
SELECT (SELECT count(*) FROM hvadmin.gd_default) AS default_rows,
       (SELECT count(*) FROM hvadmin.gd_preserve) AS preserve_rows;
\c -reuse-previous=on "dbname=halvet_global_ddl user=halvet_gd_owner options=-capplication_name=pg_regress"
SELECT count(*) FROM hvadmin.gd_preserve;
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.gd_default) + (SELECT count(*) FROM hvadmin.gd_preserve) AS in_templates;
RESET halvet.enabled;

-- DROP TABLE unregisters it.
DROP TABLE hvadmin.gd_delete, firm_g.gd_firm;
SELECT schema_name, template_name FROM hvadmin.halvet_templates ORDER BY 1, 2;

\c :regress_db :regress_user
DROP DATABASE halvet_global_ddl;
DROP ROLE halvet_gd_owner;
DROP ROLE halvet_gd_user;
