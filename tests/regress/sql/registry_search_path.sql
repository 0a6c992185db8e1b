-- The module's own SQL does not depend on the session's search_path: a
-- schema searched before pg_catalog that defines its own pg_class,
-- pg_namespace or pg_my_temp_schema(), or its own "=" operators, changes
-- nothing in what the module loads, creates and drops.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS sp_firm, sp_ghost, sp_evil_rel, sp_evil_op CASCADE;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.sp_a (id int);
CREATE UNLOGGED TABLE hvadmin.sp_b (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('sp_a', NULL), ('sp_b', 'DELETE'),
    ('sp_nosuch', NULL);
CREATE SCHEMA sp_firm;
CREATE TABLE sp_firm.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE sp_firm.sp_f (id int);
INSERT INTO sp_firm.halvet_tables VALUES ('sp_f', NULL);
-- A firm without registry.
CREATE SCHEMA sp_ghost;
CREATE UNLOGGED TABLE sp_ghost.sp_g (id int);

-- Look-alike catalogues: no registry in hvadmin or sp_firm, one in sp_ghost,
-- and a temporary schema that is none.
CREATE SCHEMA sp_evil_rel;
CREATE TABLE sp_evil_rel.pg_namespace (oid oid, nspname name);
CREATE TABLE sp_evil_rel.pg_class (oid oid, relname name, relnamespace oid,
    relkind "char", relpersistence "char");
INSERT INTO sp_evil_rel.pg_namespace VALUES
    (1, 'hvadmin'), (2, 'sp_firm'), (3, 'sp_ghost');
INSERT INTO sp_evil_rel.pg_class VALUES
    (10, 'halvet_tables', 3, 'r', 'p'),
    (11, 'sp_a', 1, 'r', 'u'),
    (12, 'sp_f', 2, 'r', 'u'),
    (13, 'sp_g', 3, 'r', 'u');
CREATE FUNCTION sp_evil_rel.pg_my_temp_schema() RETURNS oid
    LANGUAGE sql AS $$ SELECT 0::oid $$;

-- Equality operators that never hold, for every pair of types that names,
-- texts, OIDs and relation kinds are compared in.
CREATE SCHEMA sp_evil_op;
CREATE FUNCTION sp_evil_op.never_nn(name, name) RETURNS bool
    LANGUAGE sql IMMUTABLE AS $$ SELECT false $$;
CREATE FUNCTION sp_evil_op.never_nt(name, text) RETURNS bool
    LANGUAGE sql IMMUTABLE AS $$ SELECT false $$;
CREATE FUNCTION sp_evil_op.never_tn(text, name) RETURNS bool
    LANGUAGE sql IMMUTABLE AS $$ SELECT false $$;
CREATE FUNCTION sp_evil_op.never_tt(text, text) RETURNS bool
    LANGUAGE sql IMMUTABLE AS $$ SELECT false $$;
CREATE FUNCTION sp_evil_op.never_oo(oid, oid) RETURNS bool
    LANGUAGE sql IMMUTABLE AS $$ SELECT false $$;
CREATE FUNCTION sp_evil_op.never_cc("char", "char") RETURNS bool
    LANGUAGE sql IMMUTABLE AS $$ SELECT false $$;
CREATE OPERATOR sp_evil_op.= (LEFTARG = name, RIGHTARG = name, FUNCTION = sp_evil_op.never_nn);
CREATE OPERATOR sp_evil_op.= (LEFTARG = name, RIGHTARG = text, FUNCTION = sp_evil_op.never_nt);
CREATE OPERATOR sp_evil_op.= (LEFTARG = text, RIGHTARG = name, FUNCTION = sp_evil_op.never_tn);
CREATE OPERATOR sp_evil_op.= (LEFTARG = text, RIGHTARG = text, FUNCTION = sp_evil_op.never_tt);
CREATE OPERATOR sp_evil_op.= (LEFTARG = oid, RIGHTARG = oid, FUNCTION = sp_evil_op.never_oo);
CREATE OPERATOR sp_evil_op.= (LEFTARG = "char", RIGHTARG = "char", FUNCTION = sp_evil_op.never_cc);

-- The look-alikes do bite statements that do not qualify their names.
SET search_path = sp_evil_rel, pg_catalog, public;
SELECT n.nspname AS unqualified_registry_schema FROM pg_class c
  JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relname = 'halvet_tables' AND c.relkind = 'r';
CREATE TEMP TABLE sp_probe (id int);
SELECT pg_my_temp_schema() AS unqualified_temp_schema,
       pg_catalog.pg_my_temp_schema() <> 0 AS has_temp_schema;
DROP TABLE pg_temp.sp_probe;
SET search_path = sp_evil_op, pg_catalog, public;
SELECT count(*) AS unqualified_registries FROM pg_class c
  JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relname = 'halvet_tables' AND c.relkind = 'r';
SELECT 'hvadmin'::name = 'hvadmin' AS name_name, 'a'::text = 'a' AS text_text;
RESET search_path;

-- The session's temporary tables, and the rows of each table of the test as
-- the session sees them (each count planned afresh).
CREATE FUNCTION public.sp_state()
    RETURNS TABLE (relation text, nrows bigint) LANGUAGE plpgsql
    SET search_path = pg_catalog, public AS $$
DECLARE
    t text;
BEGIN
    FOR t IN SELECT c.relname FROM pg_class c
              WHERE c.relnamespace = pg_my_temp_schema() AND c.relkind = 'r'
              ORDER BY c.relname COLLATE "C" LOOP
        relation := 'temp ' || t;
        nrows := NULL;
        RETURN NEXT;
    END LOOP;
    FOREACH t IN ARRAY ARRAY['hvadmin.sp_a', 'hvadmin.sp_b', 'sp_firm.sp_f',
            'sp_ghost.sp_g'] LOOP
        relation := t;
        EXECUTE 'SELECT count(*) FROM ' || t INTO nrows;
        RETURN NEXT;
    END LOOP;
END $$;

--
-- Look-alike catalogues first on the path.
--
\c
SET search_path = sp_evil_rel, pg_catalog, public;
SET halvet.schema = 'sp_firm';
INSERT INTO hvadmin.sp_a VALUES (1);
INSERT INTO hvadmin.sp_b VALUES (1);
INSERT INTO sp_firm.sp_f VALUES (1);
-- Each template's first use made its session table.
SELECT relation FROM public.sp_state() WHERE nrows IS NULL;
-- A switch to a firm without registry drops the firm's temporary table.
SET halvet.schema = 'sp_ghost';
SELECT 1 AS after_switch;
-- sp_ghost has no registry: its table is written directly.
INSERT INTO sp_ghost.sp_g VALUES (1);
RESET search_path;
SELECT * FROM public.sp_state();
SET halvet.enabled = off;
SELECT * FROM public.sp_state();
DELETE FROM sp_ghost.sp_g;
RESET halvet.enabled;

--
-- Look-alike operators first on the path.
--
\c
SET search_path = sp_evil_op, pg_catalog, public;
SET halvet.schema = 'sp_firm';
INSERT INTO hvadmin.sp_a VALUES (1);
INSERT INTO hvadmin.sp_b VALUES (1);
INSERT INTO sp_firm.sp_f VALUES (1);
SELECT relation FROM public.sp_state() WHERE nrows IS NULL;
SET halvet.schema = 'sp_ghost';
SELECT 1 AS after_switch;
-- sp_ghost has no registry: its table is written directly.
INSERT INTO sp_ghost.sp_g VALUES (1);
RESET search_path;
SELECT * FROM public.sp_state();
SET halvet.enabled = off;
SELECT * FROM public.sp_state();
DELETE FROM sp_ghost.sp_g;
RESET halvet.enabled;

\c
SET client_min_messages = warning;
DROP SCHEMA hvadmin, sp_firm, sp_ghost, sp_evil_rel, sp_evil_op CASCADE;
DROP FUNCTION public.sp_state();
DROP FUNCTION public.get_temp_tablespace();
RESET client_min_messages;
