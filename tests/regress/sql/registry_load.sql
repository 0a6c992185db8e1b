-- Template cache and registry loading: what the first statement of a
-- session that may reach a template reads from the registries of the shared
-- schema hvadmin and of the firm schema named by halvet.schema, and how
-- registry rows become templates.  A view of the database's own may name a
-- template: reading public.rl_first is such a first statement.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS hvadmin, rl_firm, rl_empty, rl_noreg, rl_view, rl_part,
    rl_bad CASCADE;
RESET client_min_messages;

CREATE OR REPLACE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT NULL::text $$;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/template_rows.sql

-- Shared registry.  Counted rows name an unlogged table of hvadmin exactly;
-- every other row with a name is skipped with a WARNING, once a session.  The
-- registry may carry columns of its own besides tmp_name and on_commit.
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (note text, tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hvadmin.rl_null (id int);
CREATE UNLOGGED TABLE hvadmin.rl_upper (id int);
CREATE UNLOGGED TABLE hvadmin.rl_lower (id int);
CREATE UNLOGGED TABLE hvadmin.rl_delete (id int);
CREATE UNLOGGED TABLE hvadmin.rl_padded (id int);
CREATE UNLOGGED TABLE hvadmin.rl_twice (id int);
CREATE UNLOGGED TABLE hvadmin."Rl Mixed" (id int);
CREATE TABLE hvadmin.rl_permanent (id int);
CREATE UNLOGGED TABLE hvadmin.rl_unlisted (id int);
CREATE UNLOGGED TABLE hvadmin.rl_later (id int);
INSERT INTO hvadmin.rl_later VALUES (1);
INSERT INTO hvadmin.halvet_tables (note, tmp_name, on_commit) VALUES
    ('null action',          'rl_null',      NULL),
    ('exact PRESERVE',       'rl_upper',     'PRESERVE'),
    ('lower case',           'rl_lower',     'preserve'),
    ('DELETE',               'rl_delete',    'DELETE'),
    ('trailing blank',       'rl_padded',    'PRESERVE '),
    ('first of two',         'rl_twice',     NULL),
    ('second of two',        'rl_twice',     NULL),
    ('name needing quotes',  'Rl Mixed',     'PRESERVE'),
    ('permanent table',      'rl_permanent', 'PRESERVE'),
    ('no such relation',     'rl_nosuch',    NULL),
    ('other letter case',    'RL_NULL',      NULL),
    ('quoted form',          '"Rl Mixed"',   NULL),
    ('qualified form',       'hvadmin.rl_null', NULL),
    ('of another schema',    'rl_firm_only', NULL),
    ('null name',            NULL,           'PRESERVE');

-- Firm schemas.
CREATE SCHEMA rl_firm;
CREATE TABLE rl_firm.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE rl_firm.rl_firm_only (id int);
INSERT INTO rl_firm.halvet_tables VALUES ('rl_firm_only', NULL), ('rl_null', NULL);

CREATE SCHEMA rl_empty;
CREATE TABLE rl_empty.halvet_tables (tmp_name text, on_commit text);

CREATE SCHEMA rl_noreg;
CREATE UNLOGGED TABLE rl_noreg.rl_noreg_t (id int);

-- A view, and a partitioned table, named halvet_tables are no registry,
-- whatever rows they give: a WARNING says so.
CREATE SCHEMA rl_view;
CREATE UNLOGGED TABLE rl_view.rl_view_t (id int);
CREATE VIEW rl_view.halvet_tables AS
    SELECT 'rl_view_t'::text AS tmp_name, 'PRESERVE'::text AS on_commit;

CREATE SCHEMA rl_part;
CREATE UNLOGGED TABLE rl_part.rl_part_t (id int);
CREATE TABLE rl_part.halvet_tables (tmp_name text, on_commit text)
    PARTITION BY LIST (on_commit);
CREATE TABLE rl_part.halvet_tables_all PARTITION OF rl_part.halvet_tables DEFAULT;
INSERT INTO rl_part.halvet_tables VALUES ('rl_part_t', 'PRESERVE');

-- A registry without the column on_commit.
CREATE SCHEMA rl_bad;
CREATE TABLE rl_bad.halvet_tables (tmp_name text);
CREATE UNLOGGED TABLE rl_bad.rl_bad_t (id int);
INSERT INTO rl_bad.halvet_tables VALUES ('rl_bad_t');

-- Rows in each hvadmin table of this test, as statements of the session see
-- them: rerouted while halvet.enabled is on, in the template tables
-- themselves while it is off.  Each count is a statement of its own
-- (EXECUTE), planned afresh at every call.
CREATE FUNCTION public.rl_counts()
    RETURNS TABLE (template text, nrows bigint) LANGUAGE plpgsql AS $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['rl_null', 'rl_upper', 'rl_lower', 'rl_delete',
            'rl_padded', 'rl_twice', 'Rl Mixed', 'rl_permanent', 'rl_unlisted']
    LOOP
        template := t;
        EXECUTE format('SELECT count(*) FROM hvadmin.%I', t) INTO nrows;
        RETURN NEXT;
    END LOOP;
END $$;

CREATE VIEW public.rl_first AS SELECT 1 AS first_statement;

-- The session's temporary tables.
CREATE FUNCTION public.rl_temps() RETURNS SETOF text LANGUAGE sql AS $$
    SELECT relname::text FROM pg_class
     WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r'
     ORDER BY relname COLLATE "C"
$$;

-- The firm whose templates the session has loaded, as the kit's monitor
-- reports it (this test's hvadmin is made by hand, without the kit).
CREATE FUNCTION public.rl_loaded_firm() RETURNS text
    LANGUAGE C VOLATILE AS '$libdir/halvet', 'halvet_loaded_firm';

--
-- First statement of a session with a firm that may reach a template: the
-- cache is built, hvadmin is loaded, then the firm.  Rows whose tmp_name
-- names no unlogged table of the schema are not counted, each with its
-- WARNING; the two rows naming rl_twice are both counted.  Utility
-- statements (SET, BEGIN) do not start any of it, nor does a statement that
-- can reach no template.  These are the messages that say so, at DEBUG1.
--
\c
SET halvet.schema = 'rl_firm';
BEGIN;
SET LOCAL client_min_messages = debug1;
SELECT 0 AS no_template;
SELECT * FROM public.rl_first;
SET LOCAL client_min_messages = notice;
-- The registries' rows are skipped with their WARNINGs once a session: the
-- next statements say nothing.  A template's table is made at its first use.
SELECT 2 AS second_statement;
SELECT public.rl_loaded_firm() AS loaded_firm;
SELECT * FROM public.rl_temps();
SELECT count(*) FROM hvadmin.rl_null;
SELECT * FROM public.rl_temps();
COMMIT;

-- ON COMMIT of each template: a null and the exact text PRESERVE keep the
-- rows; anything else, the lower-case word and a trailing blank included,
-- deletes them.  A listed permanent table is no template, so that its own
-- rows stay visible; nor is an unlisted unlogged table of hvadmin.  The
-- firm's template is rerouted as well.
BEGIN;
INSERT INTO hvadmin.rl_null VALUES (1);
INSERT INTO hvadmin.rl_upper VALUES (1);
INSERT INTO hvadmin.rl_lower VALUES (1);
INSERT INTO hvadmin.rl_delete VALUES (1);
INSERT INTO hvadmin.rl_padded VALUES (1);
INSERT INTO hvadmin.rl_twice VALUES (1);
INSERT INTO hvadmin."Rl Mixed" VALUES (1);
INSERT INTO hvadmin.rl_permanent VALUES (1);
INSERT INTO hvadmin.rl_unlisted VALUES (1);
INSERT INTO rl_firm.rl_firm_only VALUES (1);
SELECT * FROM public.rl_counts();
COMMIT;
SELECT * FROM public.rl_counts();
SELECT count(*) AS rl_firm_only FROM rl_firm.rl_firm_only;
SELECT * FROM public.rl_temps();
SET halvet.enabled = off;
SELECT * FROM public.rl_counts();
SELECT count(*) AS rl_firm_only FROM rl_firm.rl_firm_only;
DELETE FROM hvadmin.rl_unlisted;
SET halvet.enabled = on;

-- Loading hvadmin again (here through a reference to an unknown unlogged
-- table of hvadmin, listed since the first load, which the load makes a
-- template) leaves existing entries as they are; the registry's change
-- itself reaches rl_upper's entry: its row now says DELETE, so the table
-- made after the session dropped its own deletes its rows at commit.
UPDATE hvadmin.halvet_tables SET on_commit = 'DELETE' WHERE tmp_name = 'rl_upper';
INSERT INTO hvadmin.halvet_tables (note, tmp_name, on_commit)
    VALUES ('listed later', 'rl_later', 'PRESERVE');
BEGIN;
SELECT count(*) AS rows_seen, to_regclass('pg_temp.rl_later') IS NOT NULL AS rerouted
  FROM hvadmin.rl_later;
COMMIT;
DROP TABLE pg_temp.rl_upper;
BEGIN;
INSERT INTO hvadmin.rl_upper VALUES (1), (2);
COMMIT;
SELECT count(*) AS rl_upper FROM hvadmin.rl_upper;
UPDATE hvadmin.halvet_tables SET on_commit = 'PRESERVE' WHERE tmp_name = 'rl_upper';
DELETE FROM hvadmin.halvet_tables WHERE tmp_name = 'rl_later';

--
-- halvet.schema empty: only hvadmin is loaded.  The firm's template is then
-- no template of this session: it is read and written directly.
--
\c
SELECT * FROM public.rl_first;
SELECT public.rl_loaded_firm() AS loaded_firm;
INSERT INTO hvadmin.rl_null VALUES (7);
INSERT INTO rl_firm.rl_firm_only VALUES (7);
SELECT * FROM public.rl_temps();
SET halvet.enabled = off;
SELECT * FROM rl_firm.rl_firm_only;
SELECT public.write_template_itself('rl_firm.rl_firm_only', 'DELETE FROM rl_firm.rl_firm_only');
SET halvet.enabled = on;

--
-- halvet.schema = 'hvadmin' at the first statement: hvadmin is loaded as the
-- shared schema, then the same call switches to it, reading it once more.
-- Its templates stay shared: switching to a firm later keeps their
-- temporary tables and rows (no old temporary table is processed).
--
\c
SET halvet.schema = 'hvadmin';
SELECT * FROM public.rl_first;
SELECT public.rl_loaded_firm() AS loaded_firm;
INSERT INTO hvadmin.rl_null VALUES (1), (2);
SELECT * FROM public.rl_temps();
SET halvet.schema = 'rl_firm';
SELECT count(*) AS rl_null FROM hvadmin.rl_null;
SELECT public.rl_loaded_firm() AS loaded_firm;
SELECT * FROM public.rl_temps();

--
-- Firm schemas that give no templates.  An empty registry is read (count 0);
-- a schema without registry, with a view or a partitioned table named
-- halvet_tables, or a schema that does not exist, is skipped (the DEBUG1
-- message of a schema without registry is shown once, for rl_noreg).  In
-- every case the firm becomes the loaded one, its WARNING is not repeated by
-- the next statements, and the shared templates are rerouted.
--
\c
SET halvet.schema = 'rl_empty';
SELECT * FROM public.rl_first;
SELECT 2 AS second_statement;
SELECT public.rl_loaded_firm() AS loaded_firm;
SELECT count(*) AS rl_null FROM hvadmin.rl_null;
SELECT * FROM public.rl_temps();
\c
SET halvet.schema = 'rl_noreg';
SET client_min_messages = debug1;
SELECT * FROM public.rl_first;
RESET client_min_messages;
SELECT 2 AS second_statement;
SELECT public.rl_loaded_firm() AS loaded_firm;
SELECT count(*) AS rl_null FROM hvadmin.rl_null;
SELECT * FROM public.rl_temps();
\c
SET halvet.schema = 'rl_view';
SELECT * FROM public.rl_first;
SELECT 2 AS second_statement;
SELECT public.rl_loaded_firm() AS loaded_firm;
SELECT count(*) AS rl_null FROM hvadmin.rl_null;
SELECT * FROM public.rl_temps();
\c
SET halvet.schema = 'rl_part';
SELECT * FROM public.rl_first;
SELECT 2 AS second_statement;
SELECT public.rl_loaded_firm() AS loaded_firm;
SELECT count(*) AS rl_null FROM hvadmin.rl_null;
SELECT * FROM public.rl_temps();
\c
SET halvet.schema = 'rl_missing';
SELECT * FROM public.rl_first;
SELECT 2 AS second_statement;
SELECT public.rl_loaded_firm() AS loaded_firm;
SELECT count(*) AS rl_null FROM hvadmin.rl_null;
SELECT * FROM public.rl_temps();

-- The rows of the view and of the partitioned table made no templates: their
-- tables are written directly.
\c
SET halvet.schema = 'rl_view';
INSERT INTO rl_view.rl_view_t VALUES (1);
SET halvet.schema = 'rl_part';
INSERT INTO rl_part.rl_part_t VALUES (1);
SELECT * FROM public.rl_temps();
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM rl_view.rl_view_t) AS rl_view_t,
       (SELECT count(*) FROM rl_part.rl_part_t) AS rl_part_t;
DELETE FROM rl_view.rl_view_t;
DELETE FROM rl_part.rl_part_t;

--
-- A registry that cannot be read (no column on_commit): a statement that can
-- reach no template runs, for nothing is read yet.  The first that may reach
-- one fails with the server's error, and from then on every statement that
-- the module intercepts, as long as that firm is set: hvadmin was loaded
-- before the failure, so the next statement tries the firm again as a
-- switch.  Another firm ends it.
--
\c
SET halvet.schema = 'rl_bad';
-- The exception block below catches what the intercepted PERFORM raises; its
-- handler runs no statement, since that would be intercepted as well.
DO $$ BEGIN
    PERFORM 1;
    RAISE NOTICE 'statement ran';
EXCEPTION WHEN undefined_column THEN
    RAISE NOTICE 'statement failed: undefined column';
END $$;
DO $$ BEGIN
    PERFORM * FROM public.rl_first;
    RAISE NOTICE 'statement ran';
EXCEPTION WHEN undefined_column THEN
    RAISE NOTICE 'statement failed: undefined column';
END $$;
DO $$ BEGIN
    PERFORM 1;
    RAISE NOTICE 'statement ran';
EXCEPTION WHEN undefined_column THEN
    RAISE NOTICE 'statement failed: undefined column';
END $$;
SET halvet.schema = 'rl_firm';
DO $$ BEGIN
    PERFORM 1;
    RAISE NOTICE 'statement ran';
EXCEPTION WHEN undefined_column THEN
    RAISE NOTICE 'statement failed: undefined column';
END $$;
SELECT public.rl_loaded_firm() AS loaded_firm;
INSERT INTO rl_firm.rl_firm_only VALUES (1);
SELECT * FROM public.rl_temps();

\c
SET client_min_messages = warning;
DROP SCHEMA hvadmin, rl_firm, rl_empty, rl_noreg, rl_view, rl_part, rl_bad CASCADE;
DROP FUNCTION public.rl_counts(), public.rl_temps(), public.rl_loaded_firm();
DROP VIEW public.rl_first;
DROP FUNCTION public.get_temp_tablespace();
RESET client_min_messages;
