-- The statement after a firm switch fails, or names the firm's tables by
-- their unqualified names.  Once halvet.schema names the new firm, the
-- session must work on the new firm's templates: an old temp table of other
-- columns must not come back and block the new template with the
-- structure-conflict error.  The switch is made at the end of the SET, so
-- the next statement's unqualified names already find the new firm's
-- tables.

SET client_min_messages = warning;
DROP SCHEMA IF EXISTS firm_a, firm_b CASCADE;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql

CREATE SCHEMA firm_a;
CREATE TABLE firm_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_a.orders (id int, amount int);
CREATE UNLOGGED TABLE firm_a.lines (id int, qty int);
CREATE UNLOGGED TABLE firm_a.only_a (id int);
INSERT INTO firm_a.halvet_tables VALUES
    ('orders', 'PRESERVE'), ('lines', 'PRESERVE'), ('only_a', 'PRESERVE');

CREATE SCHEMA firm_b;
CREATE TABLE firm_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_b.orders (id int, amount int);
CREATE UNLOGGED TABLE firm_b.lines (id int, qty bigint);
INSERT INTO firm_b.halvet_tables VALUES ('orders', 'PRESERVE'), ('lines', 'PRESERVE');

CREATE VIEW public.ff_lines AS
SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod),
                  ', ' ORDER BY a.attnum) AS lines_columns
  FROM pg_catalog.pg_attribute a
 WHERE a.attrelid = to_regclass('pg_temp.lines') AND a.attnum > 0
   AND NOT a.attisdropped;

--
-- The first statement after the SET fails by itself.
--
\c
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1, 10);
INSERT INTO firm_a.lines VALUES (1, 3);
INSERT INTO firm_a.only_a VALUES (7);
SET halvet.schema = 'firm_b';
SELECT 1/0;
SELECT * FROM firm_b.orders ORDER BY id;
SELECT * FROM firm_b.lines ORDER BY id;
INSERT INTO firm_b.lines VALUES (2, 9000000000);
SELECT * FROM firm_b.lines ORDER BY id;
SELECT * FROM public.ff_lines;

--
-- Unqualified names, with the search_path following the firm.  The first
-- statement after the switch names lines, whose old table has other
-- columns than firm B's template: it finds firm B's template, and the rows
-- it writes are firm B's.
--
\c
SET halvet.schema = 'firm_a';
SET search_path = firm_a, public;
INSERT INTO orders VALUES (1, 10);
INSERT INTO lines VALUES (1, 3);
INSERT INTO only_a VALUES (7);
SELECT * FROM lines ORDER BY id;
SET halvet.schema = 'firm_b';
SET search_path = firm_b, public;
SELECT * FROM lines ORDER BY id;
INSERT INTO lines VALUES (2, 9000000000);
SET halvet.enabled = off;
SELECT * FROM pg_temp.lines ORDER BY id;
SET halvet.enabled = on;
SELECT 1;
SELECT * FROM lines ORDER BY id;
INSERT INTO lines VALUES (2, 9000000000);
SELECT * FROM lines ORDER BY id;
SELECT * FROM firm_b.lines ORDER BY id;
SELECT * FROM public.ff_lines;
SELECT * FROM orders ORDER BY id;
-- Firm B has no only_a, and firm A's table is gone.
SELECT * FROM only_a;
RESET search_path;

--
-- The same, with a first statement on the adopted orders table: it reads
-- that table, and the next statements find firm B's lines.
--
\c
SET halvet.schema = 'firm_a';
SET search_path = firm_a, public;
INSERT INTO orders VALUES (1, 10);
INSERT INTO lines VALUES (1, 3);
SET halvet.schema = 'firm_b';
SET search_path = firm_b, public;
SELECT * FROM orders ORDER BY id;
INSERT INTO lines VALUES (2, 9000000000);
SELECT * FROM lines ORDER BY id;
SELECT * FROM public.ff_lines;
RESET search_path;

-- Clean up.
RESET halvet.schema;
SET client_min_messages = warning;
DROP VIEW public.ff_lines;
DROP SCHEMA hvadmin, firm_a, firm_b CASCADE;
RESET client_min_messages;
