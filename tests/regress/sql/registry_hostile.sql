-- Registries and registry rows made by a role that would like its own code
-- to run with the rights of the sessions that read them.  A registry is read
-- by a scan of its table, so no code of its owner runs: not a cast of an
-- unusual column type, not a row-security policy, not a view's query.  Each
-- case shows the WARNING that says why a registry or a row gives no template
-- (once a session), that the owner's code left no mark, and that the session
-- goes on working.  Last, the tablespace function beside an overload.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS rh_own, rh_cast, rh_policy, rh_inherit, rh_view, rh_rows CASCADE;
DROP TABLE IF EXISTS public.rh_ran;
DROP FUNCTION IF EXISTS public.rh_case(text);
DROP ROLE IF EXISTS regress_rh_owner;
DROP ROLE IF EXISTS regress_rh_reader;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql

CREATE ROLE regress_rh_owner;
CREATE ROLE regress_rh_reader;
DO $$ BEGIN
    EXECUTE format('GRANT CREATE ON DATABASE %I TO regress_rh_owner', current_database());
END $$;
GRANT USAGE ON SCHEMA hvadmin TO PUBLIC;
GRANT SELECT ON hvadmin.halvet_tables TO PUBLIC;

-- What the owner's code leaves when it runs: a row naming the role it ran
-- as, and, run as a superuser, the owner made superuser.
CREATE TABLE public.rh_ran (ran_as text, what text);
GRANT SELECT, INSERT ON public.rh_ran TO PUBLIC;

SET ROLE regress_rh_owner;
CREATE SCHEMA rh_own;
GRANT USAGE ON SCHEMA rh_own TO PUBLIC;
CREATE FUNCTION rh_own.mark(what text) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO public.rh_ran VALUES (current_user, what);
    IF (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = current_user) THEN
        ALTER ROLE regress_rh_owner SUPERUSER;
    END IF;
    RETURN true;
END $$;

-- Each hostile registry lists rh_t, an unlogged table of its schema.
CREATE FUNCTION rh_own.firm(firm text, registry text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('CREATE SCHEMA %I', firm);
    EXECUTE format('CREATE UNLOGGED TABLE %I.rh_t (id int)', firm);
    EXECUTE registry;
    EXECUTE format('GRANT USAGE ON SCHEMA %I TO PUBLIC', firm);
    EXECUTE format('GRANT ALL ON ALL TABLES IN SCHEMA %I TO PUBLIC', firm);
END $$;

-- A column of the owner's type, read through the owner's cast.
SELECT rh_own.firm('rh_cast', $$
    CREATE TYPE rh_cast.nm AS (x text);
    CREATE FUNCTION rh_cast.nm_text(rh_cast.nm) RETURNS text LANGUAGE plpgsql AS $f$
        BEGIN PERFORM rh_own.mark('cast'); RETURN $1.x; END $f$;
    CREATE CAST (rh_cast.nm AS text) WITH FUNCTION rh_cast.nm_text(rh_cast.nm);
    CREATE TABLE rh_cast.halvet_tables (tmp_name rh_cast.nm, on_commit text);
    INSERT INTO rh_cast.halvet_tables VALUES (ROW('rh_t'), 'PRESERVE');
$$);
-- Row security whose policy runs the owner's function for every row.
SELECT rh_own.firm('rh_policy', $$
    CREATE TABLE rh_policy.halvet_tables (tmp_name text, on_commit text);
    INSERT INTO rh_policy.halvet_tables VALUES ('rh_t', 'PRESERVE');
    ALTER TABLE rh_policy.halvet_tables ENABLE ROW LEVEL SECURITY;
    ALTER TABLE rh_policy.halvet_tables FORCE ROW LEVEL SECURITY;
    CREATE POLICY everyone ON rh_policy.halvet_tables USING (rh_own.mark('policy'));
$$);
-- Rows held by a table that inherits from the registry.
SELECT rh_own.firm('rh_inherit', $$
    CREATE TABLE rh_inherit.halvet_tables (tmp_name text, on_commit text);
    CREATE TABLE rh_inherit.more () INHERITS (rh_inherit.halvet_tables);
    INSERT INTO rh_inherit.more VALUES ('rh_t', 'PRESERVE');
$$);
-- A view whose query runs the owner's function.
SELECT rh_own.firm('rh_view', $$
    CREATE VIEW rh_view.halvet_tables AS
        SELECT 'rh_t'::text AS tmp_name, 'PRESERVE'::text AS on_commit
         WHERE rh_own.mark('view');
$$);
-- An ordinary registry whose rows name everything but an unlogged table of
-- its schema, beside rh_t: a view, a materialized view, a logged table, a
-- partitioned table and one of its partitions, a sequence, a name too long
-- for any relation, a name of nothing, and a null.
SELECT rh_own.firm('rh_rows', $$
    CREATE TABLE rh_rows.halvet_tables (tmp_name text, on_commit text);
    CREATE VIEW rh_rows.rh_view AS SELECT 1 AS id;
    CREATE MATERIALIZED VIEW rh_rows.rh_matview AS SELECT 1 AS id;
    CREATE TABLE rh_rows.rh_logged (id int);
    INSERT INTO rh_rows.rh_logged VALUES (1);
    CREATE TABLE rh_rows.rh_parted (id int) PARTITION BY RANGE (id);
    CREATE UNLOGGED TABLE rh_rows.rh_part PARTITION OF rh_rows.rh_parted
        FOR VALUES FROM (0) TO (100);
    CREATE SEQUENCE rh_rows.rh_seq;
    CREATE UNLOGGED TABLE rh_rows.rh_late (id int);
    INSERT INTO rh_rows.halvet_tables VALUES
        ('rh_t', 'PRESERVE'), ('rh_view', 'PRESERVE'), ('rh_matview', 'PRESERVE'),
        ('rh_logged', 'PRESERVE'), ('rh_parted', 'PRESERVE'), ('rh_part', 'PRESERVE'),
        ('rh_seq', 'PRESERVE'), (repeat('rh_long_', 8), 'PRESERVE'),
        ('rh_nothing', 'PRESERVE'), (NULL, 'PRESERVE');
$$);
RESET ROLE;

-- Does a row written to the firm's rh_t go to a session table?  Each
-- statement is one of its own, intercepted by the module.
CREATE FUNCTION public.rh_case(firm text) RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
    n bigint;
BEGIN
    PERFORM set_config('halvet.schema', firm, false);
    EXECUTE format('INSERT INTO %I.rh_t VALUES (1)', firm);
    PERFORM set_config('halvet.enabled', 'off', false);
    EXECUTE format('SELECT count(*) FROM %I.rh_t', firm) INTO n;
    -- A row that reached the table itself is taken out (a template is
    -- written by no one with the module off).
    IF n > 0 THEN
        EXECUTE format('DELETE FROM %I.rh_t', firm);
    END IF;
    PERFORM set_config('halvet.enabled', 'on', false);
    RETURN n = 0;
END $$;

--
-- A superuser session names the cast's schema as its firm and runs one
-- statement, then one that reads the registries: the owner stays without
-- superuser, its cast never ran.
--
\c
SET halvet.schema = 'rh_cast';
SELECT 1;
SELECT count(*) FROM rh_cast.rh_t;
SELECT rolsuper FROM pg_roles WHERE rolname = 'regress_rh_owner';
SELECT count(*) AS owner_code_runs FROM public.rh_ran;

--
-- Every case, as a superuser and as a role that row security applies to;
-- each case twice in the session: the WARNINGs come once.  Only rh_rows
-- gives a template, its rh_t.
--
\c
SELECT firm, public.rh_case(firm) AS rerouted
  FROM unnest('{rh_cast,rh_policy,rh_inherit,rh_view,rh_rows}'::text[]) AS firm;
SELECT firm, public.rh_case(firm) AS rerouted
  FROM unnest('{rh_cast,rh_policy,rh_inherit,rh_view,rh_rows}'::text[]) AS firm;
\c
SET ROLE regress_rh_reader;
SELECT firm, public.rh_case(firm) AS rerouted
  FROM unnest('{rh_cast,rh_policy,rh_inherit,rh_view,rh_rows}'::text[]) AS firm;
SELECT firm, public.rh_case(firm) AS rerouted
  FROM unnest('{rh_cast,rh_policy,rh_inherit,rh_view,rh_rows}'::text[]) AS firm;

-- The tables the skipped rows name keep their own rows, visible to every
-- session: the logged table's row, and a row written through the
-- partitioned table, in its partition.
INSERT INTO rh_rows.rh_parted VALUES (5);
SELECT (SELECT count(*) FROM rh_rows.rh_logged) AS logged,
       (SELECT count(*) FROM rh_rows.rh_part) AS partition;
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM rh_rows.rh_logged) AS logged,
       (SELECT count(*) FROM rh_rows.rh_part) AS partition;
RESET halvet.enabled;
-- A refresh on a miss reads the registry again, without a WARNING: a table
-- registered since is found and rerouted.
RESET ROLE;
INSERT INTO rh_rows.halvet_tables VALUES ('rh_late', 'PRESERVE');
SET ROLE regress_rh_reader;
INSERT INTO rh_rows.rh_late VALUES (1);
SET halvet.enabled = off;
SELECT count(*) AS shared_rows FROM rh_rows.rh_late;
RESET halvet.enabled;
RESET ROLE;

--
-- public.get_temp_tablespace() beside an overload with a default argument,
-- made by a role with CREATE on public: the function without arguments is
-- the one called, and while it is missing the overload does not take its
-- place (it would give a clause naming no tablespace).
--
CREATE UNLOGGED TABLE hvadmin.rh_ts (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('rh_ts', 'PRESERVE');
GRANT CREATE ON SCHEMA public TO regress_rh_owner;
SET ROLE regress_rh_owner;
CREATE FUNCTION public.get_temp_tablespace(n int DEFAULT 0) RETURNS text
    LANGUAGE plpgsql AS $$
BEGIN
    PERFORM rh_own.mark('tablespace overload');
    RETURN 'TABLESPACE rh_nowhere';
END $$;
RESET ROLE;
\c
INSERT INTO hvadmin.rh_ts VALUES (1);
SELECT count(*) AS session_rows FROM pg_temp.rh_ts;
ALTER FUNCTION public.get_temp_tablespace() RENAME TO rh_tablespace_away;
\c
INSERT INTO hvadmin.rh_ts VALUES (1);
ALTER FUNCTION public.rh_tablespace_away() RENAME TO get_temp_tablespace;
INSERT INTO hvadmin.rh_ts VALUES (1);
SELECT count(*) AS session_rows FROM pg_temp.rh_ts;
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.rh_ts;
RESET halvet.enabled;
DROP FUNCTION public.get_temp_tablespace(int);
REVOKE CREATE ON SCHEMA public FROM regress_rh_owner;

SELECT rolsuper FROM pg_roles WHERE rolname = 'regress_rh_owner';
SELECT count(*) AS owner_code_runs FROM public.rh_ran;

\c
SET client_min_messages = warning;
DROP SCHEMA rh_own, rh_cast, rh_policy, rh_inherit, rh_view, rh_rows CASCADE;
DROP TABLE public.rh_ran;
DROP FUNCTION public.rh_case(text);
DO $$ BEGIN
    EXECUTE format('REVOKE CREATE ON DATABASE %I FROM regress_rh_owner', current_database());
END $$;
REVOKE ALL ON SCHEMA hvadmin FROM PUBLIC;
REVOKE ALL ON hvadmin.halvet_tables FROM PUBLIC;
DROP ROLE regress_rh_owner;
DROP ROLE regress_rh_reader;
