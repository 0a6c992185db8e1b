-- CREATE GLOBAL TEMPORARY TABLE says what it did: with the module not
-- taking it, a NOTICE that a local temporary table was made (or an error
-- in the module's words where PostgreSQL would refuse the schema), naming
-- the setting; the database owner may turn the setting on in their own
-- session, so that the documented ALTER DATABASE then CREATE works in the
-- session that ran them; serial and identity columns get no deprecation
-- warning; a role-level setting is refused at ALTER ROLE for all but a
-- superuser, and a superuser's one is honoured at login.
SELECT current_database() AS regress_db, current_user AS regress_user \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_gd_told;
DROP ROLE IF EXISTS regress_halvet_gdt_owner;
DROP ROLE IF EXISTS regress_halvet_gdt_user;
RESET client_min_messages;
CREATE ROLE regress_halvet_gdt_owner LOGIN;
ALTER ROLE regress_halvet_gdt_owner SET session_preload_libraries = 'halvet';
CREATE ROLE regress_halvet_gdt_user LOGIN;
ALTER ROLE regress_halvet_gdt_user SET session_preload_libraries = 'halvet';
CREATE DATABASE halvet_gd_told OWNER regress_halvet_gdt_owner;
\c halvet_gd_told
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_setup_firm('firm_a');
GRANT USAGE, CREATE ON SCHEMA hvadmin, firm_a TO regress_halvet_gdt_owner, regress_halvet_gdt_user;
GRANT INSERT, DELETE ON hvadmin.halvet_tables, firm_a.halvet_tables
   TO regress_halvet_gdt_owner, regress_halvet_gdt_user;

-- What each name became: its kind and its registry row.
CREATE FUNCTION public.made(name text) RETURNS TABLE (tbl text, persistence "char", registered text)
  LANGUAGE sql AS $$
    SELECT c.oid::regclass::text, c.relpersistence, t.on_commit
      FROM pg_class c LEFT JOIN hvadmin.halvet_templates t
        ON t.template = c.oid
     WHERE c.relname = name AND c.relkind = 'r' ORDER BY 1 $$;

-- Not taken, case by case: the setting off, the module off; unqualified
-- (a local table, told), qualified by a schema (refused in the module's
-- words), qualified by pg_temp (a local table, told).
\c -reuse-previous=on "dbname=halvet_gd_told user=regress_halvet_gdt_owner options=-capplication_name=pg_regress"
CREATE GLOBAL TEMPORARY TABLE told_plain (id int);
CREATE GLOBAL TEMPORARY TABLE firm_a.told_qualified (id int) ON COMMIT DELETE ROWS;
CREATE GLOBAL TEMPORARY TABLE pg_temp.told_pg_temp (id int);
CREATE TEMPORARY TABLE told_local (id int);
SET halvet.global_temporary_ddl = on;
SET halvet.enabled = off;
CREATE GLOBAL TEMPORARY TABLE told_module_off (id int);
CREATE GLOBAL TEMPORARY TABLE firm_a.told_module_off_q (id int);
RESET halvet.enabled;
RESET halvet.global_temporary_ddl;
SELECT n, m.* FROM unnest(ARRAY['told_plain', 'told_qualified', 'told_pg_temp', 'told_local',
                                'told_module_off', 'told_module_off_q']) AS n
  LEFT JOIN LATERAL public.made(n) m ON true ORDER BY 1;

-- Who may turn it on in a session: a superuser and the database's owner;
-- not another role.
\c -reuse-previous=on "dbname=halvet_gd_told user=regress_halvet_gdt_user options=-capplication_name=pg_regress"
SET halvet.global_temporary_ddl = on;
SHOW halvet.global_temporary_ddl;
\c -reuse-previous=on "dbname=halvet_gd_told user=regress_halvet_gdt_owner options=-capplication_name=pg_regress"
SET halvet.global_temporary_ddl = on;
SHOW halvet.global_temporary_ddl;
RESET halvet.global_temporary_ddl;

-- The documented way, in one session of the owner: ALTER DATABASE for the
-- later connections, SET for this one, then the CREATE.
ALTER DATABASE halvet_gd_told SET halvet.global_temporary_ddl = on;
CREATE GLOBAL TEMPORARY TABLE firm_a.work_batch (id int PRIMARY KEY, note text)
    ON COMMIT DELETE ROWS;
SET halvet.global_temporary_ddl = on;
CREATE GLOBAL TEMPORARY TABLE firm_a.work_batch (id int PRIMARY KEY, note text)
    ON COMMIT DELETE ROWS;
SELECT * FROM public.made('work_batch');

-- The next connection has it from the database.
\c -reuse-previous=on "dbname=halvet_gd_told user=regress_halvet_gdt_user options=-capplication_name=pg_regress"
SHOW halvet.global_temporary_ddl;

-- Serial and identity columns: a template, and no deprecation warning.
CREATE GLOBAL TEMPORARY TABLE hvadmin.told_serial (id serial PRIMARY KEY, note text);
CREATE GLOBAL TEMPORARY TABLE hvadmin.told_identity (id int GENERATED ALWAYS AS IDENTITY, note text)
    ON COMMIT PRESERVE ROWS;
CREATE GLOBAL TEMPORARY TABLE hvadmin.told_bigserial (id bigserial, n smallserial);
SELECT * FROM public.made('told_serial')
UNION ALL SELECT * FROM public.made('told_identity')
UNION ALL SELECT * FROM public.made('told_bigserial') ORDER BY 1;
INSERT INTO hvadmin.told_identity (note) VALUES ('a'), ('b');
SELECT * FROM hvadmin.told_identity ORDER BY id;
-- What the module does not take keeps its warning, once.
CREATE GLOBAL TEMPORARY SEQUENCE told_seq;

-- A role-level setting: a role's own ALTER ROLE is refused when it would
-- turn the setting on (turning it off, or resetting it, is anyone's); a
-- superuser's is stored and honoured at the role's login.
ALTER ROLE regress_halvet_gdt_user SET halvet.global_temporary_ddl = on;
ALTER ROLE regress_halvet_gdt_user IN DATABASE halvet_gd_told SET halvet.global_temporary_ddl = true;
ALTER ROLE regress_halvet_gdt_user SET halvet.global_temporary_ddl = off;
ALTER ROLE regress_halvet_gdt_user RESET halvet.global_temporary_ddl;
\c -reuse-previous=on "dbname=halvet_gd_told user=regress_halvet_gdt_owner options=-capplication_name=pg_regress"
ALTER ROLE regress_halvet_gdt_owner SET halvet.global_temporary_ddl = on;
\c :regress_db :regress_user
ALTER DATABASE halvet_gd_told RESET halvet.global_temporary_ddl;
ALTER ROLE regress_halvet_gdt_user SET halvet.global_temporary_ddl = on;
\c -reuse-previous=on "dbname=halvet_gd_told user=regress_halvet_gdt_user options=-capplication_name=pg_regress"
SHOW halvet.global_temporary_ddl;
CREATE GLOBAL TEMPORARY TABLE firm_a.told_by_role (id int);
SELECT * FROM public.made('told_by_role');
SELECT count(*) AS stored FROM pg_db_role_setting s JOIN pg_roles r ON r.oid = s.setrole
 WHERE r.rolname LIKE 'regress\_halvet\_gdt\_%'
   AND 'halvet.global_temporary_ddl=on' = ANY (s.setconfig);

\c :regress_db :regress_user
DROP DATABASE halvet_gd_told;
DROP ROLE regress_halvet_gdt_owner;
DROP ROLE regress_halvet_gdt_user;
