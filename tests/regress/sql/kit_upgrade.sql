-- ALTER EXTENSION halvet UPDATE from 1.0: the registries keep their rows,
-- the templates keep working, a DBA's tablespace function stays, and the
-- extension ends with exactly the objects, comments and rights of a fresh
-- install.  In databases of their own, so that no other test's hvadmin is
-- touched.
SELECT current_database() AS regress_db \gset
-- Left over from an interrupted run on a server of one's own.
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_fresh;
DROP DATABASE IF EXISTS halvet_kit_upgrade;
RESET client_min_messages;
CREATE DATABASE halvet_kit_fresh;
CREATE DATABASE halvet_kit_upgrade;

-- What the extension is made of, one line per object: each member with its
-- comment and PUBLIC's rights (and a routine's definition, compared
-- but not shown), the extension's
-- configuration tables, and what it makes outside itself.  Defined once
-- and made a view in each database.
SELECT $fp$
SELECT 'member ' || pg_describe_object(d.classid, d.objid, d.objsubid) || ' | ' ||
       coalesce(obj_description(d.objid, d.classid::regclass::name), '(no comment)') || ' | ' ||
       coalesce((SELECT CASE WHEN has_function_privilege('public', p.oid, 'EXECUTE')
                             THEN 'public may run' ELSE 'public may not run' END || ', ' ||
                        CASE WHEN p.prosecdef THEN 'definer' ELSE 'invoker' END
                   FROM pg_proc p WHERE d.classid = 'pg_proc'::regclass AND p.oid = d.objid),
                (SELECT CASE WHEN has_table_privilege('public', c.oid, 'SELECT')
                             THEN 'public may read' ELSE 'public may not read' END
                   FROM pg_class c WHERE d.classid = 'pg_class'::regclass AND c.oid = d.objid),
                '') AS line,
       coalesce((SELECT md5(pg_get_functiondef(p.oid))
                   FROM pg_proc p WHERE d.classid = 'pg_proc'::regclass AND p.oid = d.objid),
                '') AS definition
  FROM pg_depend d
 WHERE d.refclassid = 'pg_extension'::regclass AND d.deptype = 'e'
   AND d.refobjid = (SELECT oid FROM pg_extension WHERE extname = 'halvet')
UNION ALL
SELECT 'config ' || coalesce(extconfig::regclass[]::text, '{}') || ' ' || coalesce(extcondition::text, '{}'), ''
  FROM pg_extension WHERE extname = 'halvet'
UNION ALL
SELECT 'schema ' || n.nspname || ' | ' || coalesce(obj_description(n.oid, 'pg_namespace'), '(no comment)') ||
       ' | public usage ' || has_schema_privilege('public', n.oid, 'USAGE'), ''
  FROM pg_namespace n WHERE n.nspname = 'hvadmin'
UNION ALL
SELECT 'outside ' || p.oid::regprocedure::text || ' | ' ||
       coalesce(obj_description(p.oid, 'pg_proc'), '(no comment)'), ''
  FROM pg_proc p
 WHERE p.pronamespace = 'public'::regnamespace AND p.proname = 'get_temp_tablespace'
   AND NOT EXISTS (SELECT FROM pg_depend d
                    WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e')
$fp$ AS fingerprint \gset

\c halvet_kit_fresh
CREATE EXTENSION halvet;
\set ECHO none
SELECT 'CREATE TEMP VIEW kit_objects AS ' || :'fingerprint' \gexec
\set ECHO all
SELECT line FROM kit_objects ORDER BY line COLLATE "C";
SELECT string_agg(line || ' ' || definition, E'\n' ORDER BY line COLLATE "C") AS fresh_objects
  FROM kit_objects \gset

\c halvet_kit_upgrade
CREATE EXTENSION halvet VERSION '1.0';
SELECT hvadmin.halvet_create_template('hvadmin', 'up_shared', 'id int PRIMARY KEY, note text', 'DELETE');
SELECT hvadmin.halvet_setup_firm('firm_up');
SELECT hvadmin.halvet_create_template('firm_up', 'up_firm', 'id int');
CREATE UNLOGGED TABLE firm_up.up_later (id int);
-- The DBA's own tablespace function, in place of the one 1.0 made.
CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql STABLE AS $$ SELECT 'TABLESPACE pg_default'::text $$;

ALTER EXTENSION halvet UPDATE;
\dx halvet

-- The registries' rows are kept.
SELECT 'hvadmin' AS registry, tmp_name, on_commit FROM hvadmin.halvet_tables
UNION ALL
SELECT 'firm_up', tmp_name, on_commit FROM firm_up.halvet_tables
 ORDER BY 1, 2;

-- Every registry announces its changes, and every template it lists is
-- guarded, whatever version made it.
SELECT t.tgrelid::regclass::text AS on_table, t.tgname, t.tgenabled FROM pg_trigger t
 WHERE t.tgname LIKE 'halvet%'
 ORDER BY t.tgrelid::regclass::text COLLATE "C", 2;

-- The extension is now what a fresh install makes: no line of either is
-- missing from the other.
\set ECHO none
SELECT 'CREATE TEMP VIEW kit_objects AS ' || :'fingerprint' \gexec
\set ECHO all
SELECT 'only after the update' AS side, line || ' ' || definition FROM kit_objects
EXCEPT
SELECT 'only after the update', unnest(string_to_array(:'fresh_objects', E'\n'))
UNION ALL
(SELECT 'only in a fresh install', unnest(string_to_array(:'fresh_objects', E'\n'))
 EXCEPT
 SELECT 'only in a fresh install', line || ' ' || definition FROM kit_objects)
 ORDER BY 1, 2;
-- The old names of the internal functions are gone.
SELECT count(*) AS old_internal_names
  FROM pg_proc
 WHERE proname IN ('halvet_invalidate', 'halvet_template_changed', 'halvet_registry_of', 'halvet_on_commit');

-- The DBA's tablespace function is kept, and no longer the extension's.
SELECT public.get_temp_tablespace() AS clause,
       EXISTS (SELECT FROM pg_depend d
                WHERE d.classid = 'pg_proc'::regclass
                  AND d.objid = 'public.get_temp_tablespace()'::regprocedure
                  AND d.deptype = 'e') AS extension_member;

-- The templates work as before, and the updated functions manage them.
SET halvet.schema = 'firm_up';
INSERT INTO hvadmin.up_shared VALUES (1, 'session');
INSERT INTO firm_up.up_firm VALUES (2);
SELECT hvadmin.halvet_register_template('firm_up.up_later');
INSERT INTO firm_up.up_later VALUES (3);
SELECT template_schema, template_name, on_commit, state
  FROM hvadmin.halvet_session_templates() ORDER BY 1, 2;
SELECT hvadmin.halvet_unregister_template('firm_up.up_later');
SELECT tmp_name FROM firm_up.halvet_tables ORDER BY 1;
RESET halvet.schema;

\c :regress_db
DROP DATABASE halvet_kit_fresh;
DROP DATABASE halvet_kit_upgrade;
