-- A fresh install runs the base script and every upgrade; an installed
-- version runs the upgrades from it.  Both roads must end with the same
-- catalogue: the extension's members and their dependencies, every
-- routine's definition, owner, rights and comment, the relations of the
-- deployment with their columns, constraints, rights and comments, the
-- triggers on registries and templates and whether they fire, the event
-- triggers with their WHEN tags, the rights recorded as the extension's
-- initial ones, the schemas, and the registries' rows with their templates'
-- state.  Compared for a deployment made at 1.0, at 1.1 and through 1.1 in
-- two steps, each with the same templates and a firm registry made by hand
-- before the extension; and for a schema hvadmin made before CREATE
-- EXTENSION, installed fresh and at 1.0 (which made nothing in it).  Each
-- in a database of its own.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_ip_fresh;
DROP DATABASE IF EXISTS halvet_ip_from10;
DROP DATABASE IF EXISTS halvet_ip_from11;
DROP DATABASE IF EXISTS halvet_ip_steps;
DROP DATABASE IF EXISTS halvet_ip_premade;
DROP DATABASE IF EXISTS halvet_ip_premade10;
RESET client_min_messages;

-- One line per object or fact, without OIDs or transaction IDs (a TOAST
-- table is named by its table's OID).
SELECT $fp$
SELECT regexp_replace(line, 'pg_toast_[0-9]+', 'pg_toast_N', 'g') AS line FROM (
WITH ext AS (SELECT oid FROM pg_extension WHERE extname = 'halvet'),
members AS (
  SELECT d.classid, d.objid, d.objsubid FROM pg_depend d, ext
   WHERE d.refclassid = 'pg_extension'::regclass AND d.refobjid = ext.oid AND d.deptype = 'e')
SELECT 'extension ' || extname || ' ' || extversion || ' ' || extnamespace::regnamespace::text ||
       ' relocatable ' || extrelocatable || ' config ' || coalesce(extconfig::regclass[]::text, '{}') ||
       ' ' || coalesce(extcondition::text, '{}') AS line
  FROM pg_extension WHERE extname = 'halvet'
UNION ALL
SELECT 'member ' || pg_describe_object(classid, objid, objsubid) FROM members
UNION ALL
SELECT 'depend ' || pg_describe_object(d.classid, d.objid, d.objsubid) || ' ' || d.deptype::text ||
       ' ' || pg_describe_object(d.refclassid, d.refobjid, d.refobjsubid)
  FROM pg_depend d
 WHERE (d.classid, d.objid) IN (SELECT classid, objid FROM members)
    OR (d.refclassid, d.refobjid) IN (SELECT classid, objid FROM members)
UNION ALL
SELECT 'initial rights ' || pg_describe_object(classoid, objoid, objsubid) || ' ' || initprivs::text
  FROM pg_init_privs WHERE privtype = 'e'
UNION ALL
SELECT 'routine ' || p.oid::regprocedure::text || ' owner ' || p.proowner::regrole::text ||
       ' rights ' || coalesce(p.proacl::text, 'default') ||
       ' comment ' || coalesce(obj_description(p.oid, 'pg_proc'), '(none)') || E'\n' ||
       pg_get_functiondef(p.oid)
  FROM pg_proc p
 WHERE p.pronamespace = 'hvadmin'::regnamespace
    OR (p.pronamespace = 'public'::regnamespace
        AND p.proname IN ('get_temp_tablespace', 'drop_tmp_if_exists'))
UNION ALL
SELECT 'relation ' || c.oid::regclass::text || ' ' || c.relkind::text || c.relpersistence::text ||
       ' owner ' || c.relowner::regrole::text || ' rights ' || coalesce(c.relacl::text, 'default') ||
       ' comment ' || coalesce(obj_description(c.oid, 'pg_class'), '(none)') ||
       ' row security ' || c.relrowsecurity || ' columns ' ||
       coalesce((SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod) ||
                                   coalesce(' default ' || pg_get_expr(ad.adbin, ad.adrelid), '') ||
                                   CASE WHEN a.attnotnull THEN ' not null' ELSE '' END,
                                   ', ' ORDER BY a.attnum)
                   FROM pg_attribute a
                   LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum
                  WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped), '') ||
       CASE WHEN c.relkind = 'v' THEN E'\n' || pg_get_viewdef(c.oid) ELSE '' END
  FROM pg_class c
 WHERE c.relnamespace IN (SELECT n.oid FROM pg_namespace n
                           WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
                             AND n.nspname NOT LIKE 'pg\_temp\_%' AND n.nspname NOT LIKE 'pg\_toast\_temp\_%')
UNION ALL
SELECT 'constraint ' || conrelid::regclass::text || ' ' || conname || ' ' || pg_get_constraintdef(oid)
  FROM pg_constraint
 WHERE connamespace NOT IN ('pg_catalog'::regnamespace, 'information_schema'::regnamespace)
UNION ALL
SELECT 'trigger ' || t.tgrelid::regclass::text || ' ' || t.tgname || ' fires ' || t.tgenabled::text ||
       ' ' || pg_get_triggerdef(t.oid)
  FROM pg_trigger t WHERE NOT t.tgisinternal
UNION ALL
SELECT 'event trigger ' || evtname || ' on ' || evtevent || ' fires ' || evtenabled::text ||
       ' tags ' || coalesce(evttags::text, 'all') || ' runs ' || evtfoid::regprocedure::text ||
       ' owner ' || evtowner::regrole::text ||
       ' comment ' || coalesce(obj_description(oid, 'pg_event_trigger'), '(none)')
  FROM pg_event_trigger
UNION ALL
SELECT 'schema ' || nspname || ' owner ' || nspowner::regrole::text ||
       ' rights ' || coalesce(nspacl::text, 'default') ||
       ' comment ' || coalesce(obj_description(oid, 'pg_namespace'), '(none)')
  FROM pg_namespace
 WHERE nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
   AND nspname NOT LIKE 'pg\_temp\_%' AND nspname NOT LIKE 'pg\_toast\_temp\_%'
UNION ALL
SELECT 'type ' || t.oid::regtype::text || ' owner ' || t.typowner::regrole::text ||
       ' rights ' || coalesce(t.typacl::text, 'default')
  FROM pg_type t WHERE t.typnamespace = 'hvadmin'::regnamespace
UNION ALL
SELECT 'registered ' || schema_name || '.' || template_name || ' ' || on_commit || ' ' || state
  FROM hvadmin.halvet_templates
) AS facts
$fp$ AS catalogue \gset

-- What each deployment holds before the extension, and what it makes with
-- the extension's functions (at whatever version is installed).
SELECT $$
CREATE SCHEMA firm_h;
CREATE TABLE firm_h.halvet_tables (tmp_name text PRIMARY KEY, on_commit text);
CREATE UNLOGGED TABLE firm_h.ip_hand (id int);
INSERT INTO firm_h.halvet_tables VALUES ('ip_hand', 'DELETE');
CREATE UNLOGGED TABLE firm_h.ip_later (id int);
$$ AS before_extension \gset
SELECT $$
SELECT hvadmin.halvet_create_template('hvadmin', 'ip_shared', 'id int PRIMARY KEY, note text', 'DELETE');
SELECT hvadmin.halvet_setup_firm('firm_a');
SELECT hvadmin.halvet_create_template('firm_a', 'ip_firm', 'id int');
SELECT hvadmin.halvet_create_template('firm_a', 'ip_gone', 'id int');
SELECT hvadmin.halvet_unregister_template('firm_a.ip_gone');
SELECT hvadmin.halvet_create_template_like('firm_a', 'ip_like', 'firm_h.ip_hand', 'DELETE');
SELECT hvadmin.halvet_register_template('firm_h.ip_later');
$$ AS deployment \gset

CREATE DATABASE halvet_ip_fresh;
\c halvet_ip_fresh
\set ECHO none
\o /dev/null
:before_extension
CREATE EXTENSION halvet;
:deployment
SELECT 'CREATE TEMP VIEW kit_catalogue AS ' || :'catalogue' \gexec
\o
\set ECHO all
SELECT extversion FROM pg_extension WHERE extname = 'halvet';
SELECT string_agg(line, chr(30) ORDER BY line COLLATE "C") AS fresh FROM kit_catalogue \gset

-- The same deployment made at 1.0, at 1.1, and at 1.0 updated in two steps.
CREATE DATABASE halvet_ip_from10;
\c halvet_ip_from10
\set ECHO none
\o /dev/null
:before_extension
CREATE EXTENSION halvet VERSION '1.0';
:deployment
ALTER EXTENSION halvet UPDATE;
SELECT 'CREATE TEMP VIEW kit_catalogue AS ' || :'catalogue' \gexec
\o
\set ECHO all
SELECT extversion FROM pg_extension WHERE extname = 'halvet';
SELECT 'only after the update from 1.0' AS side, line FROM kit_catalogue
EXCEPT SELECT 'only after the update from 1.0', unnest(string_to_array(:'fresh', chr(30)))
UNION ALL
(SELECT 'only in a fresh install', unnest(string_to_array(:'fresh', chr(30)))
 EXCEPT SELECT 'only in a fresh install', line FROM kit_catalogue)
 ORDER BY 1, 2;
-- The comparison sees a difference of one comment (shown without the
-- routine's body and owner).
COMMENT ON FUNCTION hvadmin.halvet_loaded_firm() IS 'halvet: changed';
SELECT side, regexp_replace(split_part(line, E'\n', 1), ' owner \S+', '') AS line FROM (
SELECT 'only after the update from 1.0' AS side, line FROM kit_catalogue
EXCEPT SELECT 'only after the update from 1.0', unnest(string_to_array(:'fresh', chr(30)))
UNION ALL
(SELECT 'only in a fresh install', unnest(string_to_array(:'fresh', chr(30)))
 EXCEPT SELECT 'only in a fresh install', line FROM kit_catalogue)) d
 ORDER BY 1, 2;

CREATE DATABASE halvet_ip_from11;
\c halvet_ip_from11
\set ECHO none
\o /dev/null
:before_extension
CREATE EXTENSION halvet VERSION '1.1';
:deployment
ALTER EXTENSION halvet UPDATE;
SELECT 'CREATE TEMP VIEW kit_catalogue AS ' || :'catalogue' \gexec
\o
\set ECHO all
SELECT extversion FROM pg_extension WHERE extname = 'halvet';
SELECT 'only after the update from 1.1' AS side, line FROM kit_catalogue
EXCEPT SELECT 'only after the update from 1.1', unnest(string_to_array(:'fresh', chr(30)))
UNION ALL
(SELECT 'only in a fresh install', unnest(string_to_array(:'fresh', chr(30)))
 EXCEPT SELECT 'only in a fresh install', line FROM kit_catalogue)
 ORDER BY 1, 2;

CREATE DATABASE halvet_ip_steps;
\c halvet_ip_steps
\set ECHO none
\o /dev/null
:before_extension
CREATE EXTENSION halvet VERSION '1.0';
:deployment
ALTER EXTENSION halvet UPDATE TO '1.1';
ALTER EXTENSION halvet UPDATE;
SELECT 'CREATE TEMP VIEW kit_catalogue AS ' || :'catalogue' \gexec
\o
\set ECHO all
SELECT extversion FROM pg_extension WHERE extname = 'halvet';
SELECT 'only after the updates from 1.0 and 1.1' AS side, line FROM kit_catalogue
EXCEPT SELECT 'only after the updates from 1.0 and 1.1', unnest(string_to_array(:'fresh', chr(30)))
UNION ALL
(SELECT 'only in a fresh install', unnest(string_to_array(:'fresh', chr(30)))
 EXCEPT SELECT 'only in a fresh install', line FROM kit_catalogue)
 ORDER BY 1, 2;

-- A schema hvadmin made before CREATE EXTENSION: a fresh install makes the
-- shared registry, public.get_temp_tablespace() and
-- public.drop_tmp_if_exists() as the deployment's, and so does the update of
-- version 1.0, which made none of them.
CREATE DATABASE halvet_ip_premade;
\c halvet_ip_premade
CREATE SCHEMA hvadmin;
CREATE EXTENSION halvet;
SELECT to_regclass('hvadmin.halvet_tables') AS shared_registry,
       to_regprocedure('public.get_temp_tablespace()') AS tablespace_function,
       to_regprocedure('public.drop_tmp_if_exists(name)') AS drop_procedure,
       (SELECT count(*) FROM pg_depend d
         WHERE d.deptype = 'e' AND d.objid IN (to_regclass('hvadmin.halvet_tables'),
                                               to_regprocedure('public.get_temp_tablespace()'),
                                               to_regprocedure('public.drop_tmp_if_exists(name)'))) AS members;
\set ECHO none
SELECT 'CREATE TEMP VIEW kit_catalogue AS ' || :'catalogue' \gexec
\set ECHO all
SELECT string_agg(line, chr(30) ORDER BY line COLLATE "C") AS premade FROM kit_catalogue \gset

CREATE DATABASE halvet_ip_premade10;
\c halvet_ip_premade10
CREATE SCHEMA hvadmin;
CREATE EXTENSION halvet VERSION '1.0';
SELECT to_regclass('hvadmin.halvet_tables') AS shared_registry;
ALTER EXTENSION halvet UPDATE;
\set ECHO none
SELECT 'CREATE TEMP VIEW kit_catalogue AS ' || :'catalogue' \gexec
\set ECHO all
SELECT 'only after the update from 1.0' AS side, line FROM kit_catalogue
EXCEPT SELECT 'only after the update from 1.0', unnest(string_to_array(:'premade', chr(30)))
UNION ALL
(SELECT 'only in a fresh install', unnest(string_to_array(:'premade', chr(30)))
 EXCEPT SELECT 'only in a fresh install', line FROM kit_catalogue)
 ORDER BY 1, 2;

\c :regress_db
DROP DATABASE halvet_ip_fresh;
DROP DATABASE halvet_ip_from10;
DROP DATABASE halvet_ip_from11;
DROP DATABASE halvet_ip_steps;
DROP DATABASE halvet_ip_premade;
DROP DATABASE halvet_ip_premade10;
