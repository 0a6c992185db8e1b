-- A firm switch meets cache entries whose temp table is already gone: it was
-- dropped by hand, or it was created under a savepoint that rolled back.
-- Such an entry is skipped without an error, nothing is dropped for it
-- (not even a hand-made table that took its name), and a new template of
-- the same name gets its own table on its next use.

SET client_min_messages = warning;
DROP SCHEMA IF EXISTS firm_a, firm_b CASCADE;
DROP VIEW IF EXISTS public.st_fate;
DROP TABLE IF EXISTS public.st_snap;
DROP FUNCTION IF EXISTS public.st_snapshot();
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql

CREATE SCHEMA firm_a;
CREATE TABLE firm_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_a.orders (id int, amount int);
CREATE UNLOGGED TABLE firm_a.lines (id int, qty int);
CREATE UNLOGGED TABLE firm_a.only_a (id int);
CREATE UNLOGGED TABLE firm_a.sav_only (id int);
CREATE UNLOGGED TABLE firm_a.again (id int);
CREATE UNLOGGED TABLE firm_a.keep (id int);
INSERT INTO firm_a.halvet_tables VALUES
    ('orders', 'PRESERVE'), ('lines', 'PRESERVE'), ('only_a', 'PRESERVE'),
    ('sav_only', 'PRESERVE'), ('again', 'PRESERVE'), ('keep', 'PRESERVE');

CREATE SCHEMA firm_b;
CREATE TABLE firm_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_b.orders (id int, amount int);
CREATE UNLOGGED TABLE firm_b.lines (id int, qty bigint);
CREATE UNLOGGED TABLE firm_b.again (id int);
CREATE UNLOGGED TABLE firm_b.keep (id int);
INSERT INTO firm_b.halvet_tables VALUES
    ('orders', 'PRESERVE'), ('lines', 'PRESERVE'),
    ('again', 'PRESERVE'), ('keep', 'PRESERVE');

CREATE TABLE public.st_snap (relname name, reloid oid);
CREATE FUNCTION public.st_snapshot() RETURNS void LANGUAGE sql AS $$
    DELETE FROM public.st_snap;
    INSERT INTO public.st_snap
        SELECT relname, oid FROM pg_catalog.pg_class
         WHERE relnamespace = pg_catalog.pg_my_temp_schema() AND relkind = 'r';
$$;
CREATE VIEW public.st_fate AS
SELECT coalesce(s.relname, c.relname) AS relname,
       CASE WHEN c.oid IS NULL THEN 'dropped'
            WHEN s.reloid IS NULL THEN 'created'
            WHEN s.reloid = c.oid THEN 'kept'
            ELSE 'replaced' END AS fate,
       (SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod),
                          ', ' ORDER BY a.attnum)
          FROM pg_catalog.pg_attribute a
         WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped) AS columns
  FROM public.st_snap s
  FULL JOIN (SELECT oid, relname FROM pg_catalog.pg_class
              WHERE relnamespace = pg_catalog.pg_my_temp_schema()
                AND relkind = 'r') c ON c.relname = s.relname;

-- A new session: the fixture's statements built the template cache.
\c

--
-- Every firm A template gets a temp table, then most of them go away behind
-- the module's back.
--
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1, 10);
INSERT INTO firm_a.only_a VALUES (1);
INSERT INTO firm_a.again VALUES (1);
INSERT INTO firm_a.keep VALUES (1);
-- Dropped by hand; firm B has a template of that name.
DROP TABLE pg_temp.orders;
-- Dropped by hand and replaced by a hand-made table of that name; firm B
-- has no such template.
DROP TABLE pg_temp.only_a;
CREATE TEMP TABLE only_a (id int);
INSERT INTO pg_temp.only_a VALUES (99);
-- Dropped by hand and replaced by a hand-made table of equal columns; firm B
-- has a template of that name.
DROP TABLE pg_temp.again;
CREATE TEMP TABLE again (id int);
INSERT INTO pg_temp.again VALUES (42);
-- Created under a savepoint that rolled back: with and without a template of
-- that name in firm B.
BEGIN;
SAVEPOINT s;
INSERT INTO firm_a.lines VALUES (1, 3);
INSERT INTO firm_a.sav_only VALUES (1);
ROLLBACK TO SAVEPOINT s;
COMMIT;
SELECT public.st_snapshot();
SELECT * FROM public.st_fate ORDER BY relname;

-- The switch: six entries had a ready temp table, five of them stale.  No
-- error, no notice of a drop; the hand-made table of a stale entry's name
-- stays.
SET halvet.schema = 'firm_b';
SELECT 1;
SELECT * FROM public.st_fate ORDER BY relname;

-- Next uses: orders and lines get fresh tables of firm B's structure, the
-- hand-made again table serves firm B's again, keep was adopted.
INSERT INTO firm_b.orders VALUES (2, 20);
INSERT INTO firm_b.lines VALUES (2, 9000000000);
SELECT * FROM firm_b.orders ORDER BY id;
SELECT * FROM firm_b.lines ORDER BY id;
SELECT * FROM firm_b.again ORDER BY id;
SELECT * FROM firm_b.keep ORDER BY id;
SELECT * FROM pg_temp.only_a ORDER BY id;
SELECT * FROM public.st_fate ORDER BY relname;

--
-- The savepoint rollback and the switch in one transaction.
--
\c
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.keep VALUES (1);
BEGIN;
SAVEPOINT s;
INSERT INTO firm_a.orders VALUES (1, 10);
INSERT INTO firm_a.only_a VALUES (1);
ROLLBACK TO SAVEPOINT s;
SET halvet.schema = 'firm_b';
SELECT 1;
INSERT INTO firm_b.orders VALUES (3, 30);
COMMIT;
SELECT * FROM firm_b.orders ORDER BY id;
SELECT * FROM firm_b.keep ORDER BY id;
SELECT relname FROM pg_catalog.pg_class
 WHERE relnamespace = pg_catalog.pg_my_temp_schema() AND relkind = 'r'
 ORDER BY relname;

--
-- A table dropped by hand inside the transaction that switches.
--
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (4, 40);
INSERT INTO firm_a.only_a VALUES (4);
BEGIN;
DROP TABLE pg_temp.orders;
DROP TABLE pg_temp.only_a;
SET halvet.schema = 'firm_b';
SELECT count(*) FROM firm_b.orders;
COMMIT;
SELECT relname FROM pg_catalog.pg_class
 WHERE relnamespace = pg_catalog.pg_my_temp_schema() AND relkind = 'r'
 ORDER BY relname;

-- Clean up.
RESET halvet.schema;
SET client_min_messages = warning;
DROP VIEW public.st_fate;
DROP TABLE public.st_snap;
DROP FUNCTION public.st_snapshot();
DROP SCHEMA hvadmin, firm_a, firm_b CASCADE;
RESET client_min_messages;
