-- While hvadmin has no registry the first load is incomplete, and a firm set
-- meanwhile is loaded beside the earlier one, whose templates stay rerouted.
-- A write to the current firm's registry makes the module check its entries'
-- registration again: an earlier firm's template, still listed in its own
-- registry, must stay a template (rerouted, its rows in the session's
-- table, none in its own), and the next firm switch must drop its table.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS hvadmin, ev_one, ev_two, ev_three CASCADE;
RESET client_min_messages;

CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT NULL::text $$;

CREATE SCHEMA hvadmin;
CREATE SCHEMA ev_one;
CREATE TABLE ev_one.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE ev_one.ev_one_t (id int);
INSERT INTO ev_one.halvet_tables VALUES ('ev_one_t', NULL);
CREATE SCHEMA ev_two;
CREATE TABLE ev_two.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE ev_two.ev_two_t (id int);
INSERT INTO ev_two.halvet_tables VALUES ('ev_two_t', NULL);
CREATE SCHEMA ev_three;
CREATE TABLE ev_three.halvet_tables (tmp_name text, on_commit text);

CREATE FUNCTION public.ev_temps() RETURNS SETOF text LANGUAGE sql AS $$
    SELECT relname::text FROM pg_class
     WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r'
     ORDER BY relname COLLATE "C"
$$;

\c
SET halvet.schema = 'ev_one';
INSERT INTO ev_one.ev_one_t VALUES (1);
SET halvet.schema = 'ev_two';
INSERT INTO ev_two.ev_two_t VALUES (2);
INSERT INTO ev_one.ev_one_t VALUES (3);

-- A write to the current firm's registry, committed.
UPDATE ev_two.halvet_tables SET on_commit = on_commit;
INSERT INTO ev_one.ev_one_t VALUES (4);
SELECT * FROM ev_one.ev_one_t ORDER BY id;
SELECT * FROM public.ev_temps();
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM ev_one.ev_one_t) AS ev_one_t_own_rows,
       (SELECT count(*) FROM ev_two.ev_two_t) AS ev_two_t_own_rows;
SET halvet.enabled = on;

-- The first load completes; a switch drops both earlier firms' tables.
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
SELECT 1 AS first_load_complete;
SET halvet.schema = 'ev_three';
SELECT 2 AS after_switch;
SELECT * FROM public.ev_temps();

DROP FUNCTION public.ev_temps();
DROP SCHEMA hvadmin, ev_one, ev_two, ev_three CASCADE;
