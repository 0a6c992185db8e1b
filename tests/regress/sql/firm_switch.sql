-- Changing halvet.schema switches firms at the end of the SET: the old
-- firm's templates leave the template cache, the new firm's are loaded, and
-- the old firm's temp tables are either adopted by a new template of the
-- same name and the same live columns (rows kept) or dropped, when the
-- module made them.  Temp tables of the shared schema hvadmin are not
-- touched.

SET client_min_messages = warning;
DROP SCHEMA IF EXISTS firm_a, firm_b, firm_c CASCADE;
DROP VIEW IF EXISTS public.fs_fate;
DROP TABLE IF EXISTS public.fs_snap;
DROP FUNCTION IF EXISTS public.fs_snapshot();
RESET client_min_messages;


-- Shared templates.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.shared_t (id int, n int);
INSERT INTO hvadmin.halvet_tables VALUES ('shared_t', 'PRESERVE');

-- Firm A.
CREATE SCHEMA firm_a;
CREATE TABLE firm_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_a.orders (id int, amount int);
CREATE UNLOGGED TABLE firm_a.lines (id int, qty int);
CREATE UNLOGGED TABLE firm_a.only_a (id int);
CREATE UNLOGGED TABLE firm_a.dropcol (id int, v int);
INSERT INTO firm_a.halvet_tables VALUES
    ('orders', 'PRESERVE'), ('lines', 'PRESERVE'),
    ('only_a', 'PRESERVE'), ('dropcol', 'PRESERVE');

-- Firm B: orders has the same live columns as in firm A but another ON
-- COMMIT action (and a default), lines has another type for qty, dropcol has
-- the same live columns behind a dropped one, handok and handbad match and
-- do not match hand-made temp tables below.
CREATE SCHEMA firm_b;
CREATE TABLE firm_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_b.orders (id int, amount int DEFAULT 0);
CREATE UNLOGGED TABLE firm_b.lines (id int, qty bigint);
CREATE UNLOGGED TABLE firm_b.dropcol (id int, gone int, v int);
ALTER TABLE firm_b.dropcol DROP COLUMN gone;
CREATE UNLOGGED TABLE firm_b.handok (id int, t int);
CREATE UNLOGGED TABLE firm_b.handbad (id int);
INSERT INTO firm_b.halvet_tables VALUES
    ('orders', 'DELETE'), ('lines', 'PRESERVE'), ('dropcol', 'PRESERVE'),
    ('handok', 'PRESERVE'), ('handbad', 'PRESERVE');

-- Firm C has templates but no registry.
CREATE SCHEMA firm_c;
CREATE UNLOGGED TABLE firm_c.orders (id int, amount int);
INSERT INTO firm_c.orders VALUES (500, 500);

-- What became of the session's temp tables since the last snapshot:
-- kept (same table), dropped, created, or replaced (same name, new table).
CREATE TABLE public.fs_snap (relname name, reloid oid);
CREATE FUNCTION public.fs_snapshot() RETURNS void LANGUAGE sql AS $$
    DELETE FROM public.fs_snap;
    INSERT INTO public.fs_snap
        SELECT relname, oid FROM pg_catalog.pg_class
         WHERE relnamespace = pg_catalog.pg_my_temp_schema() AND relkind = 'r';
$$;
CREATE VIEW public.fs_fate AS
SELECT coalesce(s.relname, c.relname) AS relname,
       CASE WHEN c.oid IS NULL THEN 'dropped'
            WHEN s.reloid IS NULL THEN 'created'
            WHEN s.reloid = c.oid THEN 'kept'
            ELSE 'replaced' END AS fate,
       (SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod),
                          ', ' ORDER BY a.attnum)
          FROM pg_catalog.pg_attribute a
         WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped) AS columns
  FROM public.fs_snap s
  FULL JOIN (SELECT oid, relname FROM pg_catalog.pg_class
              WHERE relnamespace = pg_catalog.pg_my_temp_schema()
                AND relkind = 'r') c ON c.relname = s.relname;

-- A new session: the fixture's statements built the template cache.
\c

--
-- Firm A to firm B: adoption, retyped column, firm-only template, shared
-- template.
--
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1, 10), (2, 20);
INSERT INTO firm_a.lines VALUES (1, 3);
INSERT INTO firm_a.only_a VALUES (7);
INSERT INTO firm_a.dropcol VALUES (1, 100);
INSERT INTO hvadmin.shared_t VALUES (1, 5);
SELECT public.fs_snapshot();
SELECT * FROM public.fs_fate ORDER BY relname;

-- The SET switches.  Four firm temp tables are processed (the shared one is
-- not among them), as the switch's DEBUG1 messages say.
SET client_min_messages = debug1;
SET halvet.schema = 'firm_b';
SHOW halvet.schema;
SELECT count(*) FROM hvadmin.shared_t;
RESET client_min_messages;

-- dropcol adopted; orders (ON COMMIT DELETE ROWS against PRESERVE ROWS),
-- lines (qty int against bigint) and only_a dropped; shared_t untouched.
SELECT * FROM public.fs_fate ORDER BY relname;

-- The adopted table serves firm B's template with firm A's rows; orders
-- starts empty.
SELECT * FROM firm_b.orders ORDER BY id;
SELECT * FROM firm_b.dropcol ORDER BY id;
INSERT INTO firm_b.dropcol (id, v) VALUES (2, 200);
SELECT id, v FROM firm_b.dropcol ORDER BY id;
SELECT * FROM hvadmin.shared_t ORDER BY id;

-- Firm B's orders table is made anew from its template: it has firm B's
-- default and loses its rows at every commit, as firm B registers it.
BEGIN;
INSERT INTO firm_b.orders VALUES (3, 30);
INSERT INTO firm_b.orders (id) VALUES (4);
SELECT * FROM firm_b.orders ORDER BY id;
COMMIT;
SELECT * FROM firm_b.orders ORDER BY id;

-- lines gets a fresh table of firm B's structure on its next use.
INSERT INTO firm_b.lines VALUES (1, 9000000000);
SELECT * FROM firm_b.lines ORDER BY id;
SELECT * FROM public.fs_fate WHERE relname = 'lines';

-- Firm A's templates are no longer rerouted: their tables are read.
SELECT count(*) AS firm_a_orders_template FROM firm_a.orders;
SELECT count(*) AS firm_a_only_a_template FROM firm_a.only_a;

-- The templates themselves stayed empty.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM firm_b.orders) AS b_orders,
       (SELECT count(*) FROM firm_b.lines) AS b_lines,
       (SELECT count(*) FROM firm_b.dropcol) AS b_dropcol,
       (SELECT count(*) FROM hvadmin.shared_t) AS shared;
RESET halvet.enabled;

--
-- And back to firm A: dropcol is adopted again; orders (now ON COMMIT
-- DELETE ROWS) and lines (now bigint) are dropped; only_a starts empty.
--
SELECT public.fs_snapshot();
SET halvet.schema = 'firm_a';
SELECT 1;
SELECT * FROM public.fs_fate ORDER BY relname;
SELECT * FROM firm_a.orders ORDER BY id;
SELECT id, v FROM firm_a.dropcol ORDER BY id;
SELECT * FROM firm_a.lines ORDER BY id;
SELECT * FROM firm_a.only_a ORDER BY id;
SELECT * FROM public.fs_fate ORDER BY relname;

--
-- Tables in the temp schema that the cache did not know: a hand-made table
-- with the name of a new template is adopted when its columns match; one
-- of other columns stays, and the template's first use meets it.  Other
-- hand-made tables stay, and a switch does not drop a hand-made table that
-- a template had adopted either.
--
\c
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1, 10);
INSERT INTO hvadmin.shared_t VALUES (1, 5);
CREATE TEMP TABLE handok (id int, t int);
INSERT INTO handok VALUES (1, 1);
CREATE TEMP TABLE handbad (id text);
CREATE TEMP TABLE mine (x int);
SELECT public.fs_snapshot();
SET halvet.schema = 'firm_b';
SELECT 1;
SELECT * FROM public.fs_fate ORDER BY relname;
-- Adopted at the switch: its first use reads the hand-made table's rows.
-- handbad's first use meets the table of other columns and is refused.
SELECT * FROM firm_b.handok ORDER BY id;
SELECT public.fs_snapshot();
INSERT INTO firm_b.handbad VALUES (2);
SELECT * FROM firm_b.handbad;
SELECT * FROM public.fs_fate ORDER BY relname;

--
-- A firm without registry: every firm temp table the module made is
-- dropped (the hand-made ones stay), the cache keeps
-- the shared templates only, and the firm's tables are read directly.
--
SELECT public.fs_snapshot();
SET halvet.schema = 'firm_c';
SELECT 1;
SELECT 2;
SELECT * FROM public.fs_fate ORDER BY relname;
SELECT * FROM firm_c.orders ORDER BY id;
INSERT INTO hvadmin.shared_t VALUES (2, 6);
SELECT * FROM hvadmin.shared_t ORDER BY id;
SELECT * FROM pg_temp.shared_t ORDER BY id;

--
-- The setting emptied after a firm: no switch; the firm's templates and
-- temp tables stay in use.  Then the same firm again: no switch either.
--
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1, 10);
INSERT INTO firm_a.lines VALUES (1, 3);
SELECT public.fs_snapshot();
SET halvet.schema = '';
SELECT * FROM firm_a.orders ORDER BY id;
INSERT INTO firm_a.orders VALUES (2, 20);
SET halvet.schema = 'firm_a';
SELECT * FROM firm_a.orders ORDER BY id;
SELECT * FROM public.fs_fate ORDER BY relname;
SET halvet.enabled = off;
SELECT count(*) AS firm_a_orders_template FROM firm_a.orders;
RESET halvet.enabled;

--
-- hvadmin as the firm: the firm's temp tables are collected and dropped,
-- the shared ones stay; afterwards firm A's tables are read directly.
--
SELECT public.fs_snapshot();
SET halvet.schema = 'hvadmin';
SELECT 1;
SELECT 2;
SELECT * FROM public.fs_fate ORDER BY relname;
SELECT * FROM hvadmin.shared_t ORDER BY id;
SELECT count(*) AS firm_a_orders_template FROM firm_a.orders;

--
-- A setting longer than 63 bytes never equals the 63 bytes kept of it, so
-- every call of the module's preparation (after parse analysis and at
-- planning) switches again; the first switch, at the SET, drops firm A's
-- table, and the shared table keeps its rows through the switches that
-- follow.
--
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1, 10);
SELECT public.fs_snapshot();
SET halvet.schema = 'firm_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx';
SELECT 1;
SELECT * FROM hvadmin.shared_t ORDER BY id;
SELECT * FROM hvadmin.shared_t ORDER BY id;
SELECT * FROM public.fs_fate ORDER BY relname;
-- A real firm afterwards: its templates are rerouted again, into tables
-- that stay from one statement to the next.
SET halvet.schema = 'firm_b';
INSERT INTO firm_b.dropcol (id, v) VALUES (3, 300);
SELECT public.fs_snapshot();
SELECT id, v FROM firm_b.dropcol ORDER BY id;
SELECT * FROM public.fs_fate ORDER BY relname;
SET halvet.enabled = off;
SELECT count(*) AS b_dropcol_template FROM firm_b.dropcol;
RESET halvet.enabled;

-- Clean up.
RESET halvet.schema;
SET client_min_messages = warning;
DROP VIEW public.fs_fate;
DROP TABLE public.fs_snap;
DROP FUNCTION public.fs_snapshot();
DROP SCHEMA hvadmin, firm_a, firm_b, firm_c CASCADE;
RESET client_min_messages;
