-- The extension's own functions, triggers and views read only registries
-- that cannot run code of their owner: a firm registry whose tmp_name has
-- the owner's type, read through the owner's cast, is left alone by the
-- catalogue of templates, by the event triggers of DROP and of renames,
-- and refused by the management functions, all run by a superuser.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_hostile;
DROP ROLE IF EXISTS regress_kh_owner;
RESET client_min_messages;
CREATE DATABASE halvet_kit_hostile;
\c halvet_kit_hostile
CREATE EXTENSION halvet;
CREATE ROLE regress_kh_owner;
GRANT CREATE ON DATABASE halvet_kit_hostile TO regress_kh_owner;
-- What the owner's code leaves when it runs: a row naming the role it ran
-- as, and, run as a superuser, the owner made superuser.
CREATE TABLE public.kh_ran (ran_as text, what text);
GRANT SELECT, INSERT ON public.kh_ran TO PUBLIC;

SET ROLE regress_kh_owner;
CREATE SCHEMA kh_firm;
CREATE FUNCTION kh_firm.mark(what text) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO public.kh_ran VALUES (current_user, what);
    IF (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = current_user) THEN
        ALTER ROLE regress_kh_owner SUPERUSER;
    END IF;
    RETURN true;
END $$;
CREATE TYPE kh_firm.nm AS (x text);
CREATE FUNCTION kh_firm.nm_text(kh_firm.nm) RETURNS text LANGUAGE plpgsql AS $$
    BEGIN PERFORM kh_firm.mark('cast'); RETURN $1.x; END $$;
CREATE CAST (kh_firm.nm AS text) WITH FUNCTION kh_firm.nm_text(kh_firm.nm);
CREATE TABLE kh_firm.halvet_tables (tmp_name kh_firm.nm, on_commit text);
CREATE UNLOGGED TABLE kh_firm.kh_t (id int);
CREATE UNLOGGED TABLE kh_firm.kh_moved (id int);
CREATE UNLOGGED TABLE kh_firm.kh_new (id int);
INSERT INTO kh_firm.halvet_tables VALUES (ROW('kh_t'), 'PRESERVE'), (ROW('kh_moved'), 'PRESERVE');
RESET ROLE;

SELECT count(*) AS kh_firm_rows FROM hvadmin.halvet_templates WHERE schema_name = 'kh_firm';
SELECT hvadmin.halvet_register_template('kh_firm.kh_new');
SELECT hvadmin.halvet_unregister_template('kh_firm.kh_t');
ALTER TABLE kh_firm.kh_moved RENAME TO kh_renamed;
DROP TABLE kh_firm.kh_t;
SELECT hvadmin.halvet_create_template('hvadmin', 'kh_new', 'id int');

SELECT rolsuper FROM pg_roles WHERE rolname = 'regress_kh_owner';
SELECT count(*) AS owner_code_runs FROM public.kh_ran;

\c :regress_db
DROP DATABASE halvet_kit_hostile;
DROP ROLE regress_kh_owner;
