-- Registries of other shapes: tmp_name and on_commit of the types varchar
-- and name are read like text; of the type char(n), or with rows held by a
-- table that inherits from the registry, or with row security, the table is
-- no registry (a WARNING, and the firm has no templates).  A reader with
-- rights on the two columns only reads the registry; one without any right
-- on it, or without USAGE on its schema, gets the server's error.  Each firm
-- lists rf_keep (PRESERVE) and rf_drop (DELETE) and not rf_none; a firm's
-- templates show in where a committed insert went: to a temp table that
-- keeps the row (keep_rows 1), to one that empties at commit (drop_rows 0),
-- or to the table itself (none_rows 1), and what the tables hold at the end.
-- A switch adopts the last firm's rf_keep, rows and all, where the names
-- match.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS rf_varchar, rf_name, rf_char, rf_inherit, rf_rls, rf_cols,
    rf_denied, rf_nousage CASCADE;
DROP FUNCTION IF EXISTS public.rf_make(text, text), public.rf_tables(text);
DROP ROLE IF EXISTS regress_rf_reader;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql

CREATE ROLE regress_rf_reader;
GRANT USAGE ON SCHEMA hvadmin TO regress_rf_reader;
GRANT SELECT ON hvadmin.halvet_tables TO regress_rf_reader;

CREATE FUNCTION public.rf_make(firm text, registry_columns text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('CREATE SCHEMA %I', firm);
    EXECUTE format('CREATE TABLE %I.halvet_tables (%s)', firm, registry_columns);
    EXECUTE format('CREATE UNLOGGED TABLE %I.rf_keep (id int)', firm);
    EXECUTE format('CREATE UNLOGGED TABLE %I.rf_drop (id int)', firm);
    EXECUTE format('CREATE UNLOGGED TABLE %I.rf_none (id int)', firm);
    EXECUTE format('GRANT USAGE ON SCHEMA %I TO regress_rf_reader', firm);
    EXECUTE format('GRANT ALL ON %I.rf_keep, %I.rf_drop, %I.rf_none TO regress_rf_reader',
                   firm, firm, firm);
END
$$;
SELECT public.rf_make('rf_varchar', 'tmp_name varchar(63), on_commit varchar(20)');
SELECT public.rf_make('rf_name', 'tmp_name name, on_commit name');
SELECT public.rf_make('rf_char', 'tmp_name char(12), on_commit char(12)');
SELECT public.rf_make('rf_inherit', 'tmp_name text, on_commit text');
SELECT public.rf_make('rf_rls', 'tmp_name text, on_commit text');
SELECT public.rf_make('rf_cols', 'tmp_name text, on_commit text');
SELECT public.rf_make('rf_denied', 'tmp_name text, on_commit text');
SELECT public.rf_make('rf_nousage', 'tmp_name text, on_commit text');
REVOKE USAGE ON SCHEMA rf_nousage FROM regress_rf_reader;
GRANT SELECT ON rf_nousage.halvet_tables TO regress_rf_reader;
INSERT INTO rf_varchar.halvet_tables VALUES ('rf_keep', 'PRESERVE'), ('rf_drop', 'DELETE');
INSERT INTO rf_name.halvet_tables VALUES ('rf_keep', 'PRESERVE'), ('rf_drop', 'DELETE');
INSERT INTO rf_char.halvet_tables VALUES ('rf_keep', 'PRESERVE'), ('rf_drop', 'DELETE');
INSERT INTO rf_inherit.halvet_tables VALUES ('rf_keep', 'PRESERVE');
CREATE TABLE rf_inherit.more () INHERITS (rf_inherit.halvet_tables);
INSERT INTO rf_inherit.more VALUES ('rf_drop', 'DELETE');
INSERT INTO rf_rls.halvet_tables VALUES ('rf_keep', 'PRESERVE'), ('rf_drop', 'DELETE');
ALTER TABLE rf_rls.halvet_tables ENABLE ROW LEVEL SECURITY;
CREATE POLICY rf_keep_only ON rf_rls.halvet_tables FOR SELECT USING (tmp_name = 'rf_keep');
GRANT SELECT ON rf_rls.halvet_tables TO regress_rf_reader;
INSERT INTO rf_cols.halvet_tables VALUES ('rf_keep', 'PRESERVE'), ('rf_drop', 'DELETE');
GRANT SELECT (tmp_name, on_commit) ON rf_cols.halvet_tables TO regress_rf_reader;
INSERT INTO rf_denied.halvet_tables VALUES ('rf_keep', 'PRESERVE'), ('rf_drop', 'DELETE');
INSERT INTO rf_nousage.halvet_tables VALUES ('rf_keep', 'PRESERVE'), ('rf_drop', 'DELETE');

-- One firm after the other in one session: each switch reads the firm's
-- registry.
CREATE FUNCTION public.rf_tables(firm text, OUT keep_rows bigint, OUT drop_rows bigint, OUT none_rows bigint)
LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('SELECT (SELECT count(*) FROM %I.rf_keep), (SELECT count(*) FROM %I.rf_drop),'
                   ' (SELECT count(*) FROM %I.rf_none)', firm, firm, firm)
        INTO keep_rows, drop_rows, none_rows;
END
$$;
\c
SELECT set_config('halvet.schema', 'rf_varchar', false);
INSERT INTO rf_varchar.rf_keep VALUES (1);
INSERT INTO rf_varchar.rf_drop VALUES (1);
INSERT INTO rf_varchar.rf_none VALUES (1);
SELECT * FROM public.rf_tables('rf_varchar');
SELECT set_config('halvet.schema', 'rf_name', false);
INSERT INTO rf_name.rf_keep VALUES (1);
INSERT INTO rf_name.rf_drop VALUES (1);
INSERT INTO rf_name.rf_none VALUES (1);
SELECT * FROM public.rf_tables('rf_name');
SELECT set_config('halvet.schema', 'rf_char', false);
INSERT INTO rf_char.rf_keep VALUES (1);
INSERT INTO rf_char.rf_drop VALUES (1);
INSERT INTO rf_char.rf_none VALUES (1);
SELECT * FROM public.rf_tables('rf_char');
SELECT set_config('halvet.schema', 'rf_inherit', false);
INSERT INTO rf_inherit.rf_keep VALUES (1);
INSERT INTO rf_inherit.rf_drop VALUES (1);
INSERT INTO rf_inherit.rf_none VALUES (1);
SELECT * FROM public.rf_tables('rf_inherit');

-- As a reader whom row security would show only rf_keep, who may read the
-- two columns only, and who may not read the registry at all.
\c
SET ROLE regress_rf_reader;
SELECT set_config('halvet.schema', 'rf_rls', false);
INSERT INTO rf_rls.rf_keep VALUES (1);
INSERT INTO rf_rls.rf_drop VALUES (1);
INSERT INTO rf_rls.rf_none VALUES (1);
SELECT * FROM public.rf_tables('rf_rls');
SELECT set_config('halvet.schema', 'rf_cols', false);
INSERT INTO rf_cols.rf_keep VALUES (1);
INSERT INTO rf_cols.rf_drop VALUES (1);
INSERT INTO rf_cols.rf_none VALUES (1);
SELECT * FROM public.rf_tables('rf_cols');
\set VERBOSITY terse
SET halvet.schema = 'rf_nousage';
SELECT 1;
SET halvet.schema = 'rf_denied';
SELECT 1;
\set VERBOSITY default
RESET ROLE;
INSERT INTO rf_denied.rf_keep VALUES (1);
SELECT * FROM public.rf_tables('rf_denied');

-- What the tables themselves hold.
SET halvet.enabled = off;
SELECT firm, t.*
FROM unnest('{rf_varchar,rf_name,rf_char,rf_inherit,rf_rls,rf_cols,rf_denied}'::text[]) AS firm,
     public.rf_tables(firm) AS t;
RESET halvet.enabled;

\c
SET client_min_messages = warning;
DROP SCHEMA rf_varchar, rf_name, rf_char, rf_inherit, rf_rls, rf_cols, rf_denied,
    rf_nousage CASCADE;
DROP FUNCTION public.rf_make(text, text), public.rf_tables(text);
REVOKE ALL ON SCHEMA hvadmin FROM regress_rf_reader;
REVOKE ALL ON hvadmin.halvet_tables FROM regress_rf_reader;
DROP ROLE regress_rf_reader;
