-- Cached plans across a firm switch.  A plan made before the switch may
-- read a temp table that the switch adopts for another template or drops;
-- such a plan is made again at its next use and does not fail.  A template
-- of the new firm must be read through the session's temp table after the
-- switch, also by a statement prepared before it.

SET client_min_messages = warning;
DROP SCHEMA IF EXISTS firm_a, firm_b CASCADE;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql

-- Each template table holds one row of its own (id 900 and up), so a read
-- of the template itself shows.
CREATE SCHEMA firm_a;
CREATE TABLE firm_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_a.orders (id int, amount int);
CREATE UNLOGGED TABLE firm_a.lines (id int, qty int);
CREATE UNLOGGED TABLE firm_a.only_a (id int);
INSERT INTO firm_a.orders VALUES (900, 900);
INSERT INTO firm_a.lines VALUES (901, 901);
INSERT INTO firm_a.only_a VALUES (902);
INSERT INTO firm_a.halvet_tables VALUES
    ('orders', 'PRESERVE'), ('lines', 'PRESERVE'), ('only_a', 'PRESERVE');

CREATE SCHEMA firm_b;
CREATE TABLE firm_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_b.orders (id int, amount int);
CREATE UNLOGGED TABLE firm_b.lines (id int, qty bigint);
INSERT INTO firm_b.orders VALUES (910, 910);
INSERT INTO firm_b.lines VALUES (911, 911);
INSERT INTO firm_b.halvet_tables VALUES ('orders', 'PRESERVE'), ('lines', 'PRESERVE');

-- A new session: the fixture's statements built the template cache.
\c

--
-- Plans on firm A's templates, schema-qualified, with a search_path that
-- does not change.  After the switch orders' temp table serves firm B and
-- lines' and only_a's are dropped; firm A's templates are plain tables again.
--
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1, 10), (5, 50);
INSERT INTO firm_a.lines VALUES (1, 3);
INSERT INTO firm_a.only_a VALUES (7);
PREPARE a_orders AS SELECT * FROM firm_a.orders ORDER BY id;
PREPARE a_lines AS SELECT * FROM firm_a.lines ORDER BY id;
PREPARE a_only AS SELECT * FROM firm_a.only_a ORDER BY id;
PREPARE a_ins AS INSERT INTO firm_a.orders VALUES (2, 20);
CREATE FUNCTION public.count_a_orders() RETURNS bigint LANGUAGE plpgsql AS $$
BEGIN
    RETURN (SELECT count(*) FROM firm_a.orders);
END $$;
EXECUTE a_ins;
EXECUTE a_orders;
EXECUTE a_lines;
EXECUTE a_only;
SELECT public.count_a_orders();

SET halvet.schema = 'firm_b';
SELECT 1;
EXECUTE a_orders;
EXECUTE a_lines;
EXECUTE a_only;
SELECT public.count_a_orders();
-- The prepared INSERT now writes firm A's template, not the table that
-- serves firm B.
EXECUTE a_ins;
SELECT * FROM firm_b.orders ORDER BY id;
SET halvet.enabled = off;
SELECT * FROM firm_a.orders ORDER BY id;
RESET halvet.enabled;

--
-- Unqualified names with the search_path following the firm.  Such a name
-- finds the session's temp table first when there is one (orders here), so
-- the plans made before the switch read the adopted orders table; the plan
-- on lines, whose table the switch drops, is made again and finds firm B's
-- template, rerouted to a fresh table.
--
\c
SET halvet.schema = 'firm_a';
SET search_path = firm_a, public;
INSERT INTO orders VALUES (1, 10);
PREPARE u_orders AS SELECT * FROM orders ORDER BY id;
PREPARE u_ins AS INSERT INTO orders VALUES (3, 30);
PREPARE u_lines_id AS SELECT id FROM lines ORDER BY id;
EXECUTE u_orders;
EXECUTE u_lines_id;
SET halvet.schema = 'firm_b';
SET search_path = firm_b, public;
SELECT 1;
EXECUTE u_orders;
EXECUTE u_ins;
EXECUTE u_orders;
EXECUTE u_lines_id;
SET halvet.enabled = off;
SELECT * FROM firm_b.orders ORDER BY id;
SELECT * FROM firm_b.lines ORDER BY id;
RESET halvet.enabled;
RESET search_path;

--
-- Plans on firm B's templates made while firm A was current read and wrote
-- firm B's template tables then.  After the switch they must use the
-- session's temp tables: the adopted orders table, and for lines a table
-- made at that use.
--
\c
SET halvet.schema = 'firm_a';
INSERT INTO firm_a.orders VALUES (1, 10);
PREPARE b_orders AS SELECT * FROM firm_b.orders ORDER BY id;
PREPARE b_ins AS INSERT INTO firm_b.orders VALUES (4, 40);
PREPARE b_lines AS SELECT * FROM firm_b.lines ORDER BY id;
CREATE FUNCTION public.count_b_orders() RETURNS bigint LANGUAGE plpgsql AS $$
BEGIN
    RETURN (SELECT count(*) FROM firm_b.orders);
END $$;
EXECUTE b_ins;
EXECUTE b_orders;
EXECUTE b_lines;
SELECT public.count_b_orders();
SET halvet.schema = 'firm_b';
SELECT 1;
EXECUTE b_orders;
EXECUTE b_ins;
EXECUTE b_orders;
EXECUTE b_lines;
SELECT public.count_b_orders();
SELECT * FROM firm_b.orders ORDER BY id;
-- Firm B's templates keep the rows written while firm A was current.
SET halvet.enabled = off;
SELECT * FROM firm_b.orders ORDER BY id;
SELECT * FROM firm_b.lines ORDER BY id;
RESET halvet.enabled;

-- Clean up.
DEALLOCATE ALL;
RESET halvet.schema;
SET client_min_messages = warning;
DROP FUNCTION public.count_a_orders();
DROP FUNCTION public.count_b_orders();
DROP SCHEMA hvadmin, firm_a, firm_b CASCADE;
RESET client_min_messages;
