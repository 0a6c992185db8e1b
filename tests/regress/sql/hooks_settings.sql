-- The module's settings and its entry in the list of loaded modules.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS hs_firm CASCADE;
RESET client_min_messages;

-- Exactly two settings under the prefix, both changeable by any user.
\x on
SELECT name, setting, boot_val, reset_val, vartype, context, category,
       short_desc, extra_desc, source, pending_restart
  FROM pg_settings
 WHERE name LIKE 'halvet.%'
 ORDER BY name;
\x off

-- The module as the server knows it: the extension's version, then the
-- kind of build, then the server release it was built against.
SELECT module_name,
       file_name ~ '^halvet\.' AS file_is_halvet,
       split_part(version, '+', 1) =
         (SELECT default_version FROM pg_available_extensions WHERE name = 'halvet')
         AS extension_version,
       version ~ '18\.[0-9]+$' AS ends_with_server_release
  FROM pg_get_loaded_modules()
 WHERE module_name = 'halvet';

-- Loading it again into the session changes nothing.
LOAD 'halvet';
SELECT count(*) AS halvet_modules FROM pg_get_loaded_modules()
 WHERE module_name = 'halvet';
SELECT count(*) AS halvet_settings FROM pg_settings WHERE name LIKE 'halvet.%';

-- The prefix is reserved: a misspelt name under it fails, however it is
-- set, and only the module's own two settings exist.
SET halvet.shema = 'firm_a';
SET halvet.something_else = 'x';
SELECT set_config('halvet.another', 'y', false) AS another;
SET halvet.enable = off;
SELECT current_setting('halvet.shema', true) AS misspelt;
SELECT name FROM pg_settings WHERE name LIKE 'halvet.%' ORDER BY name;

-- halvet.enabled is a boolean setting; halvet.schema takes any text, which
-- the module does not check.
SET halvet.enabled = 'no';
SHOW halvet.enabled;
SET halvet.enabled = 1;
SHOW halvet.enabled;
SET halvet.enabled = 'maybe';
SHOW halvet.enabled;
SET halvet.schema = 'No Such "Firm"';
SHOW halvet.schema;
SET halvet.schema = 'a_firm_name_that_is_longer_than_sixty_three_bytes_which_no_schema_can_have';
SHOW halvet.schema;
RESET halvet.schema;
SHOW halvet.schema;

-- Any user may change both settings.
CREATE ROLE regress_halvet_settings_user;
SET ROLE regress_halvet_settings_user;
SET halvet.enabled = off;
SET halvet.schema = 'some_firm';
SELECT current_user, current_setting('halvet.enabled') AS enabled,
       current_setting('halvet.schema') AS schema;
RESET ROLE;
RESET halvet.enabled;
RESET halvet.schema;
DROP ROLE regress_halvet_settings_user;

-- A value given when the session starts (here in the connection's options)
-- is in place when the module defines its settings: the first statement
-- loads that firm.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.hs_shared (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('hs_shared', NULL);
CREATE SCHEMA hs_firm;
CREATE TABLE hs_firm.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hs_firm.hs_own (id int);
INSERT INTO hs_firm.halvet_tables VALUES ('hs_own', NULL);

-- A connection's options replace PGOPTIONS, which may be what loads the
-- module (make installcheck on a running server): they carry it along.
\set pgoptions ''
\getenv pgoptions PGOPTIONS
SELECT format('options=''%s -c halvet.schema=hs_firm''', o) AS with_firm,
       format('options=''%s -c halvet.enabled=off''', o) AS with_module_off,
       format('options=''%s''', o) AS with_neither
  FROM (SELECT replace(replace(:'pgoptions', '\', '\\'), '''', '\''') AS o) AS env \gset

\c -reuse-previous=on :with_firm
SHOW halvet.schema;
SELECT 1 AS first_statement;
INSERT INTO hs_firm.hs_own VALUES (1);
SELECT to_regclass('pg_temp.hs_own') IS NOT NULL AS rerouted;
SELECT setting, source FROM pg_settings WHERE name = 'halvet.schema';

-- The same for halvet.enabled: off from the start, so nothing is built;
-- a write to the template, which has no guard, is refused all the same.
\c -reuse-previous=on :with_module_off
SELECT setting, source FROM pg_settings WHERE name = 'halvet.enabled';
INSERT INTO hvadmin.hs_shared VALUES (1);
SELECT count(*) AS hs_shared_rows FROM hvadmin.hs_shared;
SELECT count(*) AS temp_tables FROM pg_class
 WHERE relnamespace = pg_my_temp_schema();

\c -reuse-previous=on :with_neither
SELECT name, setting, source FROM pg_settings
 WHERE name LIKE 'halvet.%' ORDER BY name;
SET client_min_messages = warning;
DROP SCHEMA hvadmin, hs_firm CASCADE;
DROP FUNCTION public.get_temp_tablespace();
RESET client_min_messages;
