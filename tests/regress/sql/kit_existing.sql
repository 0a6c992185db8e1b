-- CREATE EXTENSION halvet over a deployment made by hand changes nothing
-- the deployment owns: its schema and privileges, its registry and rows,
-- its tablespace function and its own drop_tmp_if_exists stay exactly as
-- they were, and DROP EXTENSION leaves them too.  It adopts the registry:
-- the registry announces its changes and its templates are guarded, as if
-- the kit had made them.
SELECT current_database() AS regress_db \gset
-- Left over from an interrupted run on a server of one's own.
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_existing;
DROP ROLE IF EXISTS regress_halvet_owner;
RESET client_min_messages;
CREATE DATABASE halvet_kit_existing;
\c halvet_kit_existing

CREATE ROLE regress_halvet_owner;
CREATE SCHEMA hvadmin AUTHORIZATION regress_halvet_owner;
CREATE TABLE hvadmin.halvet_tables (tmp_name varchar(63), on_commit varchar(10), note text);
INSERT INTO hvadmin.halvet_tables VALUES ('hand', 'DELETE', 'made by hand');
CREATE UNLOGGED TABLE hvadmin.hand (id int);
CREATE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT 'TABLESPACE pg_default'::text $$;
CREATE PROCEDURE public.drop_tmp_if_exists(t text)
    LANGUAGE sql AS $$ SELECT 1 $$;

-- A fingerprint of everything the deployment owns.
CREATE TEMP VIEW deployment AS
SELECT 'schema' AS kind, n.nspname::text AS name,
       pg_get_userbyid(n.nspowner) || ' ' || coalesce(n.nspacl::text, '-') AS state
  FROM pg_namespace n WHERE n.nspname = 'hvadmin'
UNION ALL
SELECT 'relation', c.oid::regclass::text,
       c.relkind::text || c.relpersistence::text || ' ' || coalesce(c.relacl::text, '-') || ' ' ||
       (SELECT string_agg(a.attname || ':' || format_type(a.atttypid, a.atttypmod), ',' ORDER BY a.attnum)
          FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0)
  FROM pg_class c WHERE c.relnamespace = 'hvadmin'::regnamespace
   -- The extension's own views are listed with its members below.
   AND NOT EXISTS (SELECT FROM pg_depend d
                    WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid
                      AND d.deptype = 'e' AND c.relkind = 'v')
UNION ALL
SELECT 'routine', p.oid::regprocedure::text,
       md5(pg_get_functiondef(p.oid)) || ' ' || coalesce(p.proacl::text, '-')
  FROM pg_proc p WHERE p.pronamespace = 'public'::regnamespace
UNION ALL
SELECT 'registry row', r.tmp_name, r.on_commit || ' ' || r.note
  FROM hvadmin.halvet_tables r;
CREATE TEMP TABLE before AS SELECT * FROM deployment;

CREATE EXTENSION halvet;

-- Nothing the deployment had is changed, and none of it became the
-- extension's.
SELECT * FROM deployment EXCEPT SELECT * FROM before;
SELECT * FROM before EXCEPT SELECT * FROM deployment;
SELECT count(*) AS rows_before FROM before;
SELECT pg_describe_object(classid, objid, objsubid) AS member
  FROM pg_depend
 WHERE refclassid = 'pg_extension'::regclass AND deptype = 'e'
   AND refobjid = (SELECT oid FROM pg_extension WHERE extname = 'halvet')
   AND pg_describe_object(classid, objid, objsubid) NOT LIKE 'function hvadmin.halvet\_%'
 ORDER BY 1;
SELECT extconfig FROM pg_extension WHERE extname = 'halvet';

-- The registry was adopted: its change triggers, and the guard of the
-- template it lists, which refuses a write that is not rerouted.
SELECT t.tgname, t.tgrelid::regclass AS on_table, t.tgenabled FROM pg_trigger t
 WHERE t.tgrelid IN ('hvadmin.halvet_tables'::regclass, 'hvadmin.hand'::regclass)
 ORDER BY t.tgrelid::regclass::text COLLATE "C", 1;
SET halvet.enabled = off;
INSERT INTO hvadmin.hand VALUES (1);
RESET halvet.enabled;
SELECT count(*) AS template_rows FROM ONLY hvadmin.hand;

-- The deployment's registry is the one read, and the functions write it.
CREATE UNLOGGED TABLE hvadmin.kit_made (id int);
SELECT hvadmin.halvet_register_template('hvadmin.kit_made');
SELECT tmp_name, on_commit, note FROM hvadmin.halvet_tables ORDER BY tmp_name;
INSERT INTO hvadmin.kit_made VALUES (1);
INSERT INTO hvadmin.hand VALUES (1);
SELECT template_name, on_commit, state FROM hvadmin.halvet_session_templates() ORDER BY 1;
SELECT hvadmin.halvet_unregister_template('hvadmin.kit_made');
DROP TABLE hvadmin.kit_made;

-- Refused while the adopted template is guarded; CASCADE takes the guard
-- and the change triggers, and leaves the deployment as it was.
SET client_min_messages = error;
DROP EXTENSION halvet;
DROP EXTENSION halvet CASCADE;
RESET client_min_messages;
SELECT count(*) AS triggers_left FROM pg_trigger t
 WHERE t.tgrelid IN ('hvadmin.halvet_tables'::regclass, 'hvadmin.hand'::regclass);
SELECT * FROM deployment EXCEPT SELECT * FROM before;
SELECT * FROM before EXCEPT SELECT * FROM deployment;

\c :regress_db
DROP DATABASE halvet_kit_existing;
DROP ROLE regress_halvet_owner;
