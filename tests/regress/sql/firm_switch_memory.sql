-- A firm switch frees what it allocates: the module's memory after
-- thousands of switches back and forth, each using a template of the firm
-- it switched to, is what it was after the first few.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_firm_switch_memory;
RESET client_min_messages;
CREATE DATABASE halvet_firm_switch_memory;
\c halvet_firm_switch_memory
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'sm_shared', 'id int');
SELECT hvadmin.halvet_setup_firm('firm_sm_a');
SELECT hvadmin.halvet_setup_firm('firm_sm_b');
SELECT hvadmin.halvet_create_template('firm_sm_a', 'sm_t', 'id int');
SELECT hvadmin.halvet_create_template('firm_sm_b', 'sm_t', 'id int, note text');
\c
CREATE FUNCTION public.sm_used() RETURNS bigint LANGUAGE sql AS $$
  SELECT sum(used_bytes)::bigint FROM pg_backend_memory_contexts WHERE name LIKE 'halvet%'
$$;
INSERT INTO hvadmin.sm_shared VALUES (1);
\set ECHO none
\o /dev/null
SELECT 'SET halvet.schema = ''firm_sm_a''', 'INSERT INTO firm_sm_a.sm_t VALUES (1)',
       'SET halvet.schema = ''firm_sm_b''', 'INSERT INTO firm_sm_b.sm_t VALUES (1)'
  FROM generate_series(1, 50) \gexec
\o
\set ECHO all
SELECT public.sm_used() AS before \gset
\set ECHO none
\o /dev/null
SELECT 'SET halvet.schema = ''firm_sm_a''', 'SELECT count(*) FROM firm_sm_a.sm_t',
       'SET halvet.schema = ''firm_sm_b''', 'SELECT count(*) FROM firm_sm_b.sm_t'
  FROM generate_series(1, 500) \gexec
\o
\set ECHO all
-- 1,000 switches: a note kept for each made them add some 8 kB.
SELECT public.sm_used() - :before < 4096 AS flat;
-- The firm's template and the shared one work as before.
INSERT INTO firm_sm_b.sm_t VALUES (7, 'x');
SELECT * FROM firm_sm_b.sm_t;
SELECT count(*) FROM hvadmin.sm_shared;
\c :regress_db
DROP DATABASE halvet_firm_switch_memory;
