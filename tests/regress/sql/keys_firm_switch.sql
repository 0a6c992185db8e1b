-- Foreign keys of session tables across firm switches.  An old firm's
-- table is adopted only when it carries exactly the new template's keys; a
-- table dropped at the switch takes the keys referencing it, and a table
-- left without its template's keys is dropped too, to be made anew, keys
-- and all, at first use.  Keys between firms, or from the shared schema to
-- a firm, are refused when defined: a firm's tables come and go with
-- halvet.schema.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS kf_a, kf_b, kf_c, kf_d CASCADE;
RESET client_min_messages;
-- Four firms with par and chi (chi references par): B as A, C with another
-- par, D with another key on chi.
CREATE SCHEMA kf_a;
CREATE SCHEMA kf_b;
CREATE SCHEMA kf_c;
CREATE SCHEMA kf_d;
CREATE TABLE kf_a.halvet_tables (tmp_name text, on_commit text);
CREATE TABLE kf_b.halvet_tables (tmp_name text, on_commit text);
CREATE TABLE kf_c.halvet_tables (tmp_name text, on_commit text);
CREATE TABLE kf_d.halvet_tables (tmp_name text, on_commit text);
INSERT INTO kf_a.halvet_tables VALUES ('par', 'PRESERVE'), ('chi', 'PRESERVE');
INSERT INTO kf_b.halvet_tables VALUES ('par', 'PRESERVE'), ('chi', 'PRESERVE');
INSERT INTO kf_c.halvet_tables VALUES ('par', 'PRESERVE'), ('chi', 'PRESERVE');
INSERT INTO kf_d.halvet_tables VALUES ('par', 'PRESERVE'), ('chi', 'PRESERVE');
CREATE UNLOGGED TABLE kf_a.par (id int PRIMARY KEY);
CREATE UNLOGGED TABLE kf_a.chi (id int, par_id int REFERENCES kf_a.par ON DELETE CASCADE);
CREATE UNLOGGED TABLE kf_b.par (id int PRIMARY KEY);
CREATE UNLOGGED TABLE kf_b.chi (id int, par_id int REFERENCES kf_b.par ON DELETE CASCADE);
CREATE UNLOGGED TABLE kf_c.par (id int PRIMARY KEY, extra text);
CREATE UNLOGGED TABLE kf_c.chi (id int, par_id int REFERENCES kf_c.par ON DELETE CASCADE);
CREATE UNLOGGED TABLE kf_d.par (id int PRIMARY KEY);
CREATE UNLOGGED TABLE kf_d.chi (id int, par_id int REFERENCES kf_d.par ON DELETE SET NULL);
-- Refused when defined: a key to another firm's template, and one from the
-- shared schema to a firm's template.
INSERT INTO kf_a.halvet_tables VALUES ('cross', 'PRESERVE');
CREATE UNLOGGED TABLE kf_a.cross (par_id int REFERENCES kf_b.par);
INSERT INTO hvadmin.halvet_tables VALUES ('up', 'PRESERVE');
CREATE UNLOGGED TABLE hvadmin.up (par_id int REFERENCES kf_a.par);
-- A firm's template may reference a shared one.
INSERT INTO hvadmin.halvet_tables VALUES ('shared_par', 'PRESERVE');
CREATE UNLOGGED TABLE hvadmin.shared_par (id int PRIMARY KEY);
INSERT INTO kf_a.halvet_tables VALUES ('to_shared', 'PRESERVE');
CREATE UNLOGGED TABLE kf_a.to_shared (sp int REFERENCES hvadmin.shared_par);
-- The session's tables, their OIDs kept, and their keys.
CREATE TABLE public.kf_snap (relname name, reloid oid);
CREATE VIEW public.kf_fate AS
SELECT coalesce(s.relname, c.relname) AS relname,
       CASE WHEN c.oid IS NULL THEN 'dropped'
            WHEN s.reloid IS NULL THEN 'created'
            WHEN s.reloid = c.oid THEN 'kept'
            ELSE 'replaced' END AS fate,
       (SELECT string_agg(pg_get_constraintdef(k.oid), '; ')
          FROM pg_constraint k WHERE k.conrelid = c.oid AND k.contype = 'f') AS keys
  FROM public.kf_snap s
  FULL JOIN (SELECT oid, relname FROM pg_catalog.pg_class
              WHERE relnamespace = pg_catalog.pg_my_temp_schema()
                AND relkind = 'r') c ON c.relname = s.relname;
CREATE FUNCTION public.kf_snapshot() RETURNS void LANGUAGE sql AS $$
    DELETE FROM public.kf_snap;
    INSERT INTO public.kf_snap
        SELECT relname, oid FROM pg_catalog.pg_class
         WHERE relnamespace = pg_catalog.pg_my_temp_schema() AND relkind = 'r';
$$;
\c
SET halvet.schema = 'kf_a';
INSERT INTO kf_a.par VALUES (1), (2);
INSERT INTO kf_a.chi VALUES (10, 1), (20, 2);
INSERT INTO hvadmin.shared_par VALUES (7);
INSERT INTO kf_a.to_shared VALUES (7);
INSERT INTO kf_a.to_shared VALUES (8);
-- To firm B, whose par and chi are firm A's: both adopted with their rows
-- and their key.
SELECT public.kf_snapshot();
SET halvet.schema = 'kf_b';
SELECT 1;
SELECT * FROM public.kf_fate ORDER BY relname;
DELETE FROM kf_b.par WHERE id = 1;
SELECT * FROM kf_b.chi ORDER BY id;
INSERT INTO kf_b.chi VALUES (30, 9);
-- To firm D, whose chi has another key: par is adopted with its rows,
-- chi dropped and made anew with firm D's key.
SELECT public.kf_snapshot();
SET halvet.schema = 'kf_d';
SELECT 1;
SELECT * FROM kf_d.par ORDER BY id;
INSERT INTO kf_d.chi VALUES (50, 2);
DELETE FROM kf_d.par WHERE id = 2;
SELECT * FROM kf_d.chi ORDER BY id;
SELECT * FROM public.kf_fate ORDER BY relname;
-- To firm C, whose par has another column: par is dropped, and chi, left
-- without its key, with it; both are made anew with the key at first use.
SELECT public.kf_snapshot();
-- Whether the drop of par reports its cascade to chi's key depends on which
-- of the two the switch meets first, which the cache's order decides.
SET client_min_messages = warning;
SET halvet.schema = 'kf_c';
SELECT 1;
RESET client_min_messages;
SELECT * FROM public.kf_fate ORDER BY relname;
INSERT INTO kf_c.chi VALUES (40, 1);
INSERT INTO kf_c.par VALUES (1, 'one');
INSERT INTO kf_c.chi VALUES (40, 1);
SELECT * FROM kf_c.chi ORDER BY id;
SELECT * FROM public.kf_fate ORDER BY relname;
-- A table made by hand with a template's columns is adopted with the
-- template's keys: made when missing, replaced when other.
\c
SET halvet.schema = 'kf_a';
CREATE TEMP TABLE par (id int PRIMARY KEY);
CREATE TEMP TABLE chi (id int, par_id int);
SELECT count(*) FROM kf_a.chi;
SELECT relname, keys FROM public.kf_fate ORDER BY relname;
INSERT INTO kf_a.chi VALUES (1, 1);
\c
SET halvet.schema = 'kf_a';
CREATE TEMP TABLE par (id int PRIMARY KEY);
CREATE TEMP TABLE chi (id int, par_id int CONSTRAINT mine REFERENCES par ON DELETE RESTRICT);
SELECT count(*) FROM kf_a.chi;
SELECT relname, keys FROM public.kf_fate ORDER BY relname;
-- Clean up.
\c
SET client_min_messages = warning;
DROP VIEW public.kf_fate;
DROP FUNCTION public.kf_snapshot();
DROP TABLE public.kf_snap;
DROP SCHEMA hvadmin, kf_a, kf_b, kf_c, kf_d CASCADE;
