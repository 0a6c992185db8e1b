-- DROP EXTENSION halvet CASCADE and CREATE EXTENSION again, case by case:
-- the registries stay with their rows and the statement names the
-- templates that lose their guard; CREATE EXTENSION adopts the registries
-- again and guards each template it can, naming in a WARNING one whose own
-- table took rows in between, which halvet_templates then shows; emptied,
-- it is guarded by registering it again.  A session that loaded the module
-- works on its own tables throughout.
SELECT current_database() AS regress_db, current_user AS regress_user \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_again;
RESET client_min_messages;
CREATE DATABASE halvet_kit_again;
\c halvet_kit_again
CREATE EXTENSION halvet;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/template_rows.sql
SELECT hvadmin.halvet_create_template('hvadmin', 'ag_clean', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'ag_dirty', 'id int');
SELECT hvadmin.halvet_setup_firm('ag_firm');
SELECT hvadmin.halvet_create_template('ag_firm', 'ag_orders', 'id int', 'DELETE');

-- What a database has of the deployment: the registries' rows, the kit's
-- triggers, and the extension's membership of the shared registry.
CREATE FUNCTION public.ag_state() RETURNS TABLE (what text, value text)
  LANGUAGE sql AS $$
    SELECT 'registries', string_agg(r, ' ' ORDER BY r) FROM (
        SELECT 'hvadmin.' || tmp_name AS r FROM hvadmin.halvet_tables
        UNION ALL SELECT 'ag_firm.' || tmp_name FROM ag_firm.halvet_tables) s
    UNION ALL
    SELECT 'guarded', coalesce(string_agg(DISTINCT t.tgrelid::regclass::text, ' '), 'none')
      FROM pg_trigger t WHERE t.tgname IN ('halvet_guard', 'halvet_guard_rows')
    UNION ALL
    SELECT 'watched', coalesce(string_agg(DISTINCT t.tgrelid::regclass::text, ' '), 'none')
      FROM pg_trigger t WHERE t.tgname IN ('halvet_registry_changed', 'halvet_registry_truncated')
    UNION ALL
    SELECT 'members', count(*)::text FROM pg_depend d
     WHERE d.deptype = 'e' AND d.classid = 'pg_class'::regclass
       AND d.objid IN ('hvadmin.halvet_tables'::regclass, 'ag_firm.halvet_tables'::regclass) $$;

SELECT * FROM public.ag_state();
INSERT INTO hvadmin.ag_clean VALUES (1);

SET client_min_messages = warning;
DROP EXTENSION halvet CASCADE;
RESET client_min_messages;
SELECT * FROM public.ag_state();
-- This session still works on its own table.
INSERT INTO hvadmin.ag_clean VALUES (2);
SELECT * FROM hvadmin.ag_clean ORDER BY id;
-- With the guard gone, a session with the module off is refused by the
-- module itself; one without the module (here the fixture's road past it)
-- writes a template's own table.
SET halvet.enabled = off;
INSERT INTO hvadmin.ag_dirty VALUES (99);
SELECT public.write_template_itself('hvadmin.ag_dirty', 'INSERT INTO hvadmin.ag_dirty VALUES (99)');
RESET halvet.enabled;

CREATE EXTENSION halvet;
SELECT * FROM public.ag_state();
SELECT schema_name, template_name, state FROM hvadmin.halvet_templates ORDER BY 1, 2;
-- Emptied (out of its registry: listed and unguarded, the module refuses
-- to write it) and registered again, it is guarded.
DELETE FROM hvadmin.halvet_tables WHERE tmp_name = 'ag_dirty';
SET halvet.enabled = off;
TRUNCATE hvadmin.ag_dirty;
RESET halvet.enabled;
SELECT hvadmin.halvet_register_template('hvadmin.ag_dirty');
SELECT schema_name, template_name, state FROM hvadmin.halvet_templates ORDER BY 1, 2;
SELECT * FROM hvadmin.ag_clean ORDER BY id;

\c :regress_db :regress_user
DROP DATABASE halvet_kit_again;
