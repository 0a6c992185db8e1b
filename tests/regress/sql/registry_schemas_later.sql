-- A session that starts where neither hvadmin nor the firm's schema exists
-- looks at no relation's catalogue row for its statements; schemas, a
-- registry and templates made later in the same session count from the next
-- statement all the same: for hvadmin, then for a firm's schema.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS hvadmin, sl_firm CASCADE;
RESET client_min_messages;

CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT NULL::text $$;
CREATE TABLE public.sl_plain (id int);
CREATE UNLOGGED TABLE public.sl_unlogged (id int);
CREATE FUNCTION public.sl_temps() RETURNS SETOF text LANGUAGE sql AS $$
    SELECT relname::text FROM pg_class
     WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r'
     ORDER BY relname COLLATE "C"
$$;

\c
-- No schema to load: each table is written and read as it is, and no
-- session table appears.
INSERT INTO public.sl_plain VALUES (1);
INSERT INTO public.sl_unlogged VALUES (1);
SELECT (SELECT count(*) FROM public.sl_plain) AS plain,
       (SELECT count(*) FROM public.sl_unlogged) AS unlogged,
       (SELECT count(*) FROM pg_catalog.pg_class WHERE relname = 'sl_plain') AS catalogue;
-- Asked of the catalogue directly: a function of the database's own would
-- be a reason to read the registries.
SELECT count(*) AS session_tables FROM pg_catalog.pg_class
 WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r';

-- hvadmin, its registry and a template, made in this session.
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hvadmin.sl_shared_t (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('sl_shared_t', NULL);
INSERT INTO hvadmin.sl_shared_t VALUES (2);
SELECT count(*) AS sl_shared_t FROM hvadmin.sl_shared_t;
SELECT * FROM public.sl_temps();
SET halvet.enabled = off;
SELECT count(*) AS shared_template FROM hvadmin.sl_shared_t;
SET halvet.enabled = on;

\c
SET client_min_messages = warning;
DROP SCHEMA hvadmin CASCADE;
RESET client_min_messages;

\c
SET halvet.schema = 'sl_firm';
-- The same for a firm named before its schema exists.
INSERT INTO public.sl_unlogged VALUES (3);
SELECT count(*) AS unlogged FROM public.sl_unlogged;
SELECT count(*) AS session_tables FROM pg_catalog.pg_class
 WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r';
CREATE SCHEMA sl_firm;
CREATE TABLE sl_firm.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE sl_firm.sl_firm_t (id int);
INSERT INTO sl_firm.halvet_tables VALUES ('sl_firm_t', NULL);
INSERT INTO sl_firm.sl_firm_t VALUES (4);
SELECT count(*) AS sl_firm_t FROM sl_firm.sl_firm_t;
SELECT * FROM public.sl_temps();
SET halvet.enabled = off;
SELECT count(*) AS firm_template FROM sl_firm.sl_firm_t;
SET halvet.enabled = on;

\c
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS hvadmin, sl_firm CASCADE;
DROP TABLE public.sl_plain, public.sl_unlogged;
DROP FUNCTION public.sl_temps();
DROP FUNCTION public.get_temp_tablespace();
RESET client_min_messages;
