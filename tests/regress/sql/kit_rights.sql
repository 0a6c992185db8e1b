-- Who may run what the extension makes.  The management functions run as
-- the caller: a role that may write a registry manages its templates
-- without being superuser, and one that may not is stopped by the
-- registry's own privileges.  The internal function that queues an
-- invalidation checks nothing and is not PUBLIC's; the one that announces a
-- registry change sends nothing for a role that could not have made it.
-- In a database of its own, so that no other test's hvadmin is touched.
SELECT current_database() AS regress_db, current_user AS regress_user \gset
-- Left over from an interrupted run on a server of one's own.
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_rights;
DROP ROLE IF EXISTS regress_halvet_registrar;
DROP ROLE IF EXISTS regress_halvet_nobody;
RESET client_min_messages;
CREATE DATABASE halvet_kit_rights;
\c halvet_kit_rights
CREATE EXTENSION halvet;

CREATE ROLE regress_halvet_registrar;
CREATE ROLE regress_halvet_nobody;
GRANT INSERT, UPDATE, DELETE ON hvadmin.halvet_tables TO regress_halvet_registrar;
GRANT CREATE ON SCHEMA hvadmin TO regress_halvet_registrar;
CREATE UNLOGGED TABLE hvadmin.kr_t (id int);
ALTER TABLE hvadmin.kr_t OWNER TO regress_halvet_registrar;

-- Each role calls each function, on the same template: the outcome, by
-- SQLSTATE and message.  An error undoes the SET ROLE with the rest.
CREATE FUNCTION public.try_as(role_name name, statement text) RETURNS text
LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('SET ROLE %I', role_name);
  EXECUTE statement;
  RESET ROLE;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ' ' || SQLERRM;
END $$;
SELECT n, role_name, statement, public.try_as(role_name, statement) AS outcome
  FROM (VALUES
  (1, 'regress_halvet_nobody', 'SELECT hvadmin.halvet_internal_invalidate(''hvadmin.kr_t''::regclass)'),
  (2, 'regress_halvet_nobody', 'SELECT hvadmin.halvet_internal_template_changed(''hvadmin.kr_t'')'),
  (3, 'regress_halvet_nobody', 'SELECT hvadmin.halvet_register_template(''hvadmin.kr_t'')'),
  (4, 'regress_halvet_registrar', 'SELECT hvadmin.halvet_internal_invalidate(''hvadmin.kr_t''::regclass)'),
  (5, 'regress_halvet_registrar', 'SELECT hvadmin.halvet_internal_template_changed(''hvadmin.kr_t'')'),
  (6, 'regress_halvet_registrar', 'SELECT hvadmin.halvet_register_template(''hvadmin.kr_t'', ''DELETE'')'),
  (7, 'regress_halvet_nobody', 'SELECT hvadmin.halvet_unregister_template(''hvadmin.kr_t'')'),
  (8, 'regress_halvet_registrar', 'SELECT hvadmin.halvet_create_template(''hvadmin'', ''kr_made'', ''id int'')'),
  (9, 'regress_halvet_registrar', 'SELECT hvadmin.halvet_unregister_template(''hvadmin.kr_t'')'))
  AS calls(n, role_name, statement)
 ORDER BY n;
SELECT current_user = :'regress_user' AS role_back;

-- What the calls left: the registrar's registrations, made and undone as
-- that role, which stays no superuser.
SELECT tmp_name, on_commit FROM hvadmin.halvet_tables ORDER BY 1;
SELECT rolsuper FROM pg_roles WHERE rolname = 'regress_halvet_registrar';

\c :regress_db
DROP DATABASE halvet_kit_rights;
DROP ROLE regress_halvet_registrar;
DROP ROLE regress_halvet_nobody;
