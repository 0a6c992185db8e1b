-- User code that runs inside the module's own statements is rerouted and
-- checked like any other statement: an event trigger that fires on the
-- module's CREATE TEMPORARY TABLE and GRANT writes the session's table of a
-- template that is ready, and fails on one that is not; no row reaches a
-- template's own table either way.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.gn_log (tag text);
CREATE UNLOGGED TABLE hvadmin.gn_a (tag text);
CREATE UNLOGGED TABLE hvadmin.gn_b (tag text);
INSERT INTO hvadmin.halvet_tables VALUES
    ('gn_log', 'PRESERVE'), ('gn_a', 'PRESERVE'), ('gn_b', 'PRESERVE');

-- What the event trigger writes to: a template, or (for gn_b) a template
-- whose session table is being made by the very statement that fires it.
CREATE TABLE public.gn_target (name text);
INSERT INTO public.gn_target VALUES ('gn_log');
CREATE FUNCTION public.gn_audit() RETURNS event_trigger
    LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('INSERT INTO hvadmin.%I SELECT %L',
                   (SELECT name FROM public.gn_target), tg_tag);
END $$;

-- gn_log gets its session table before the event trigger exists.
SELECT count(*) AS gn_log FROM hvadmin.gn_log;
CREATE EVENT TRIGGER gn_audit ON ddl_command_end EXECUTE FUNCTION public.gn_audit();

-- The first use of gn_a makes its session table: the event trigger fires
-- inside that work and writes the session's gn_log.
SELECT count(*) AS gn_a FROM hvadmin.gn_a;
SELECT tag FROM hvadmin.gn_log ORDER BY tag;

-- Writing gn_b while its own session table is being made: refused, and the
-- first use fails with it.
UPDATE public.gn_target SET name = 'gn_b';
SELECT count(*) AS gn_b FROM hvadmin.gn_b;
\echo :LAST_ERROR_SQLSTATE

DROP EVENT TRIGGER gn_audit;
SELECT count(*) AS gn_b FROM hvadmin.gn_b;

-- The templates' own tables, seen with the module off: no row anywhere.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.gn_log) AS gn_log,
       (SELECT count(*) FROM hvadmin.gn_a) AS gn_a,
       (SELECT count(*) FROM hvadmin.gn_b) AS gn_b;
RESET halvet.enabled;

DROP TABLE public.gn_target;
DROP FUNCTION public.gn_audit();
