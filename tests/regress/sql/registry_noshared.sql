-- A shared schema hvadmin without registry: the firm's templates are
-- rerouted all the same, and a registry that hvadmin gets later counts from
-- the next statement of the session, without a new connection.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS hvadmin, ns_one, ns_two, ns_three CASCADE;
RESET client_min_messages;

CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT NULL::text $$;

CREATE SCHEMA hvadmin;
CREATE UNLOGGED TABLE hvadmin.ns_shared (id int);
CREATE VIEW hvadmin.ns_first AS SELECT 1 AS first_statement;
-- Becomes hvadmin's registry later in the test.
CREATE TABLE hvadmin.ns_registry (tmp_name text, on_commit text);
INSERT INTO hvadmin.ns_registry VALUES ('ns_shared', NULL);
CREATE SCHEMA ns_one;
CREATE TABLE ns_one.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE ns_one.ns_one_t (id int);
INSERT INTO ns_one.halvet_tables VALUES ('ns_one_t', NULL);
CREATE SCHEMA ns_two;
CREATE TABLE ns_two.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE ns_two.ns_two_t (id int);
INSERT INTO ns_two.halvet_tables VALUES ('ns_two_t', NULL);
CREATE SCHEMA ns_three;
CREATE TABLE ns_three.halvet_tables (tmp_name text, on_commit text);

CREATE FUNCTION public.ns_temps() RETURNS SETOF text LANGUAGE sql AS $$
    SELECT relname::text FROM pg_class
     WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r'
     ORDER BY relname COLLATE "C"
$$;

\c
SET halvet.schema = 'ns_one';
-- A view of the database's own may name a template: its read loads.
SELECT * FROM hvadmin.ns_first;
SELECT 2 AS second_statement;
-- The firm's templates are loaded all the same and are rerouted.
INSERT INTO ns_one.ns_one_t VALUES (1);
SELECT * FROM public.ns_temps();

-- A firm set while the first load is still incomplete is loaded by it, with
-- no switch: the earlier firm's templates stay in the cache and are still
-- rerouted.
SET halvet.schema = 'ns_two';
INSERT INTO ns_two.ns_two_t VALUES (2);
INSERT INTO ns_one.ns_one_t VALUES (3);

-- A view named halvet_tables does not count as registry either.
CREATE VIEW hvadmin.halvet_tables AS
    SELECT 'ns_shared'::text AS tmp_name, NULL::text AS on_commit;
SELECT 3 AS with_a_view;

-- hvadmin's table not yet a template: written directly.
INSERT INTO hvadmin.ns_shared VALUES (4);
SELECT * FROM public.ns_temps();
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM ns_one.ns_one_t) AS ns_one_t,
       (SELECT count(*) FROM ns_two.ns_two_t) AS ns_two_t,
       (SELECT count(*) FROM hvadmin.ns_shared) AS ns_shared;
DELETE FROM hvadmin.ns_shared;
SELECT (SELECT count(*) FROM pg_temp.ns_one_t) AS temp_ns_one_t,
       (SELECT count(*) FROM pg_temp.ns_two_t) AS temp_ns_two_t;
SET halvet.enabled = on;

-- Once hvadmin has a registry table, the next statement completes the first
-- load: hvadmin's template is rerouted, and the firms' ones still are.
DROP VIEW hvadmin.halvet_tables;
ALTER TABLE hvadmin.ns_registry RENAME TO halvet_tables;
SELECT 4 AS registry_present;
INSERT INTO hvadmin.ns_shared VALUES (5);
INSERT INTO ns_two.ns_two_t VALUES (5);
SELECT * FROM public.ns_temps();
SELECT (SELECT count(*) FROM hvadmin.ns_shared) AS ns_shared,
       (SELECT count(*) FROM ns_two.ns_two_t) AS ns_two_t;

-- A firm switch now removes every firm entry that the cache holds, those of
-- ns_one included, and drops their temporary tables; hvadmin's stays.
SET halvet.schema = 'ns_three';
SELECT 6 AS after_switch;
SELECT * FROM public.ns_temps();
SELECT count(*) AS ns_shared FROM hvadmin.ns_shared;
SET halvet.enabled = off;
SELECT count(*) AS ns_shared_template FROM hvadmin.ns_shared;
SET halvet.enabled = on;

\c
SET client_min_messages = warning;
DROP SCHEMA hvadmin, ns_one, ns_two, ns_three CASCADE;
DROP FUNCTION public.ns_temps();
DROP FUNCTION public.get_temp_tablespace();
RESET client_min_messages;
