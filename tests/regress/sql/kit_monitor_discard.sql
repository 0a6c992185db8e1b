-- DISCARD ALL and DISCARD TEMP drop every temporary table of the session:
-- the directory of session tables, which operators read in
-- hvadmin.halvet_session_tables, forgets this session's tables with them,
-- however many rounds a pooler resets the connection.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_monitor_discard;
RESET client_min_messages;
CREATE DATABASE halvet_kit_monitor_discard;
\c halvet_kit_monitor_discard
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'dd_keep', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'dd_drop', 'id int', 'DELETE');
SELECT hvadmin.halvet_setup_firm('firm_dd');
SELECT hvadmin.halvet_create_template('firm_dd', 'dd_firm', 'id int');
\c
CREATE FUNCTION public.dd_mine() RETURNS TABLE (template_schema text, template_name text)
LANGUAGE sql AS $$
  SELECT template_schema::text, template_name::text FROM hvadmin.halvet_session_tables
   WHERE pid = pg_backend_pid() ORDER BY 1, 2
$$;
-- Shared and firm templates of both ON COMMIT actions.
SET halvet.schema = 'firm_dd';
INSERT INTO hvadmin.dd_keep VALUES (1);
INSERT INTO hvadmin.dd_drop VALUES (1);
INSERT INTO firm_dd.dd_firm VALUES (1);
SELECT * FROM public.dd_mine();
DISCARD ALL;
SELECT * FROM public.dd_mine();
SELECT count(*) AS own_temp_tables FROM pg_class WHERE relnamespace = pg_my_temp_schema();
-- Fifty rounds of use and DISCARD ALL, as a pooler resets a connection,
-- leave no record behind.
\set ECHO none
\o /dev/null
SELECT 'SET halvet.schema = ''firm_dd''', 'INSERT INTO hvadmin.dd_keep VALUES (1)',
       'INSERT INTO firm_dd.dd_firm VALUES (1)', 'DISCARD ALL'
  FROM generate_series(1, 50) \gexec
\o
\set ECHO all
SELECT count(*) AS records_left FROM hvadmin.halvet_session_tables WHERE pid = pg_backend_pid();
-- DISCARD TEMP, the same.
INSERT INTO hvadmin.dd_keep VALUES (1);
SELECT * FROM public.dd_mine();
DISCARD TEMP;
SELECT * FROM public.dd_mine();
-- The templates are usable again, and the new table is listed.
INSERT INTO hvadmin.dd_keep VALUES (2);
SELECT * FROM hvadmin.dd_keep;
SELECT * FROM public.dd_mine();
\c :regress_db
DROP DATABASE halvet_kit_monitor_discard;
