-- A firm switch runs inside the transaction of the command that changes
-- halvet.schema: its drops are undone when that transaction rolls back, and
-- a SET LOCAL of halvet.schema, which goes away at the transaction end,
-- gives the firm before it back at the commit.

SET client_min_messages = warning;
DROP SCHEMA IF EXISTS firm_a, firm_b CASCADE;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.shared_t (id int, n int);
INSERT INTO hvadmin.halvet_tables VALUES ('shared_t', 'PRESERVE');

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

-- A table set aside shows as such: its name carries its OID.
CREATE VIEW public.fr_temps AS
SELECT CASE WHEN c.relname LIKE 'halvet\_aside\_%' THEN 'set aside' ELSE c.relname::text END AS relname,
       string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod),
                  ', ' ORDER BY a.attnum) AS columns
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_attribute a
    ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
 WHERE c.relnamespace = pg_catalog.pg_my_temp_schema() AND c.relkind = 'r'
 GROUP BY c.relname;

-- A new session: the fixture's statements built the template cache.
\c

SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1, 10);
INSERT INTO firm_a.lines VALUES (1, 3);
INSERT INTO firm_a.only_a VALUES (7);
INSERT INTO hvadmin.shared_t VALUES (1, 5);
SELECT 'pg_temp.lines'::regclass::oid AS a_lines,
       'pg_temp.only_a'::regclass::oid AS a_only_a,
       'pg_temp.orders'::regclass::oid AS a_orders \gset

--
-- Switch inside a transaction that rolls back.  The switch adopts orders
-- and drops lines and only_a; firm B's lines is created.  The rollback
-- brings firm A's lines and only_a back, removes firm B's lines and
-- restores the setting, and with them the switch is undone: firm A's
-- entries come back with their tables, no switch is needed afterwards.
--
BEGIN;
SET halvet.schema = 'firm_b';
SELECT * FROM firm_b.orders ORDER BY id;
INSERT INTO firm_b.lines VALUES (2, 4);
SELECT * FROM public.fr_temps ORDER BY relname;
ROLLBACK;
SHOW halvet.schema;
SELECT * FROM firm_a.lines ORDER BY id;
SELECT * FROM firm_a.only_a ORDER BY id;
SELECT * FROM firm_a.orders ORDER BY id;
SELECT * FROM hvadmin.shared_t ORDER BY id;
SELECT * FROM public.fr_temps ORDER BY relname;
-- The very tables of before the transaction.
SELECT 'pg_temp.lines'::regclass::oid = :a_lines AS same_lines,
       'pg_temp.only_a'::regclass::oid = :a_only_a AS same_only_a,
       'pg_temp.orders'::regclass::oid = :a_orders AS same_orders;

--
-- SET LOCAL: the switch to firm B lasts for the transaction.  Firm A's
-- tables are set aside, not adopted or dropped, so firm B's orders starts
-- empty; at the commit the setting returns to firm A, and firm A's tables
-- come back with their rows.  Firm B's orders stays, set aside and empty,
-- for firm B's next temporary visit.
--
BEGIN;
SET LOCAL halvet.schema = 'firm_b';
SELECT * FROM firm_b.orders ORDER BY id;
COMMIT;
SHOW halvet.schema;
SELECT * FROM firm_a.orders ORDER BY id;
SELECT * FROM firm_a.lines ORDER BY id;
SELECT * FROM firm_a.only_a ORDER BY id;
SELECT * FROM public.fr_temps ORDER BY relname;
SELECT 'pg_temp.lines'::regclass::oid = :a_lines AS same_lines,
       'pg_temp.only_a'::regclass::oid = :a_only_a AS same_only_a,
       'pg_temp.orders'::regclass::oid = :a_orders AS same_orders;

-- Clean up.
RESET halvet.schema;
SET client_min_messages = warning;
DROP VIEW public.fr_temps;
DROP SCHEMA hvadmin, firm_a, firm_b CASCADE;
RESET client_min_messages;
