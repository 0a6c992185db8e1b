-- No DDL at a use in a read-only transaction: a session table whose
-- template's triggers changed, or one adopted from the session's temporary
-- schema, is used as it is there, and is brought in line with the template
-- by the next statement that may change it.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
RESET client_min_messages;
CREATE FUNCTION public.gro_noop() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;
CREATE UNLOGGED TABLE hvadmin.gro_t (id int);
CREATE UNLOGGED TABLE hvadmin.gro_adopted (id int);
CREATE TRIGGER gro_first AFTER INSERT ON hvadmin.gro_t
    FOR EACH STATEMENT EXECUTE FUNCTION public.gro_noop();
CREATE TRIGGER gro_adopted_trg AFTER INSERT ON hvadmin.gro_adopted
    FOR EACH STATEMENT EXECUTE FUNCTION public.gro_noop();
INSERT INTO hvadmin.halvet_tables VALUES ('gro_t', 'PRESERVE'), ('gro_adopted', 'PRESERVE');
CREATE FUNCTION public.gro_session_triggers() RETURNS SETOF text LANGUAGE sql AS $$
    SELECT c.relname || ': ' || t.tgname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid
     WHERE c.relnamespace = pg_my_temp_schema() AND NOT t.tgisinternal ORDER BY 1
$$;
\c
INSERT INTO hvadmin.gro_t VALUES (1);
-- The session's own table of gro_adopted, made by hand: adopted at first use.
CREATE TEMP TABLE gro_adopted (id int);
INSERT INTO pg_temp.gro_adopted VALUES (2);
SELECT * FROM public.gro_session_triggers();

-- The administrator changes the template's triggers.
DROP TRIGGER gro_first ON hvadmin.gro_t;
CREATE TRIGGER gro_second AFTER INSERT ON hvadmin.gro_t
    FOR EACH STATEMENT EXECUTE FUNCTION public.gro_noop();

-- Read-only: both are read as they are.
BEGIN READ ONLY;
SELECT count(*) AS gro_t FROM hvadmin.gro_t;
SELECT count(*) AS gro_adopted FROM hvadmin.gro_adopted;
SELECT * FROM public.gro_session_triggers();
COMMIT;
SET default_transaction_read_only = on;
SELECT count(*) AS gro_t FROM hvadmin.gro_t;
RESET default_transaction_read_only;

-- The next statement that may change them carries the triggers over.
SELECT count(*) AS gro_t FROM hvadmin.gro_t;
SELECT count(*) AS gro_adopted FROM hvadmin.gro_adopted;
SELECT * FROM public.gro_session_triggers();
