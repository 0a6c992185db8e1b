-- A firm switch made in work that rolls back is undone with it, however the
-- rollback comes: a released savepoint inside a rolled-back transaction, an
-- inner savepoint rolled back under an outer one that commits, two switches
-- in one transaction, a PL/pgSQL exception block, a procedure's ROLLBACK,
-- and an error raised by the switch itself.  Afterwards the session reads
-- the right firm's temp tables and rows, with no error.

SET client_min_messages = warning;
DROP SCHEMA IF EXISTS su_a, su_b, su_c, su_x CASCADE;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql

CREATE SCHEMA su_a;
CREATE TABLE su_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE su_a.orders (id int, amount int);
CREATE UNLOGGED TABLE su_a.lines (id int, qty int);
CREATE UNLOGGED TABLE su_a.only_a (id int);
INSERT INTO su_a.halvet_tables VALUES
    ('orders', 'PRESERVE'), ('lines', 'PRESERVE'), ('only_a', 'PRESERVE');

-- Firm B adopts orders and drops lines (other type) and only_a.
CREATE SCHEMA su_b;
CREATE TABLE su_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE su_b.orders (id int, amount int);
CREATE UNLOGGED TABLE su_b.lines (id int, qty bigint);
INSERT INTO su_b.halvet_tables VALUES ('orders', 'PRESERVE'), ('lines', 'PRESERVE');

-- Firm C drops orders (another column) and adopts lines of firm A's type.
CREATE SCHEMA su_c;
CREATE TABLE su_c.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE su_c.orders (id int, amount int, note text);
CREATE UNLOGGED TABLE su_c.lines (id int, qty int);
INSERT INTO su_c.halvet_tables VALUES ('orders', 'PRESERVE'), ('lines', 'PRESERVE');

-- A registry without the column on_commit: a switch to it fails.
CREATE SCHEMA su_x;
CREATE TABLE su_x.halvet_tables (tmp_name text);
CREATE UNLOGGED TABLE su_x.orders (id int, amount int);
INSERT INTO su_x.halvet_tables VALUES ('orders');

CREATE VIEW public.su_temps AS
SELECT c.relname,
       string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod),
                  ', ' ORDER BY a.attnum) AS columns
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_attribute a
    ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
 WHERE c.relnamespace = pg_catalog.pg_my_temp_schema() AND c.relkind = 'r'
 GROUP BY c.relname;

-- Firm A's rows in one line; reading them on firm A makes no switch.
CREATE FUNCTION public.su_rows_a() RETURNS text LANGUAGE sql AS $$
  SELECT format('orders %s, lines %s, only_a %s',
                (SELECT string_agg(id || ':' || amount, ' ' ORDER BY id) FROM su_a.orders),
                (SELECT string_agg(id || ':' || qty, ' ' ORDER BY id) FROM su_a.lines),
                (SELECT string_agg(id::text, ' ' ORDER BY id) FROM su_a.only_a))
$$;

CREATE PROCEDURE public.su_switch_then(target text, finish text)
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM set_config('halvet.schema', target, false);
  PERFORM * FROM su_b.orders;
  INSERT INTO su_b.lines VALUES (50, 50);
  IF finish = 'commit' THEN COMMIT; ELSE ROLLBACK; END IF;
END $$;

\c
SET halvet.schema = 'su_a';
INSERT INTO su_a.orders VALUES (1, 10);
INSERT INTO su_a.lines VALUES (1, 3);
INSERT INTO su_a.only_a VALUES (7);
-- The state: the setting, the temp tables (looked at with the module off)
-- and firm A's rows.
\set state 'SHOW halvet.schema; SET halvet.enabled = off; SELECT * FROM public.su_temps ORDER BY relname; RESET halvet.enabled; SELECT public.su_rows_a() AS firm_a;'
:state

-- Case 1: the switch in a savepoint that is released; the transaction
-- rolls back.
BEGIN;
SAVEPOINT s1;
SET halvet.schema = 'su_b';
SELECT * FROM su_b.orders;
INSERT INTO su_b.lines VALUES (2, 4);
RELEASE s1;
ROLLBACK;
:state

-- Case 2: the switch in an inner savepoint that rolls back; the outer
-- savepoint is released and the transaction commits.
BEGIN;
SAVEPOINT s1;
INSERT INTO su_a.lines VALUES (2, 6);
SAVEPOINT s2;
SET halvet.schema = 'su_b';
INSERT INTO su_b.lines VALUES (2, 4);
ROLLBACK TO s2;
INSERT INTO su_a.only_a VALUES (8);
RELEASE s1;
COMMIT;
:state

-- Case 3: two switches, to B and then to C, in one transaction that rolls
-- back.
BEGIN;
SET halvet.schema = 'su_b';
INSERT INTO su_b.lines VALUES (3, 3);
SET halvet.schema = 'su_c';
INSERT INTO su_c.orders VALUES (3, 3, 'c');
SELECT * FROM su_c.lines ORDER BY id;
SET halvet.enabled = off;
SELECT * FROM public.su_temps ORDER BY relname;
RESET halvet.enabled;
ROLLBACK;
:state

-- Case 4: temp tables made earlier in the same transaction, then a switch,
-- then a rollback: the tables made in the transaction are gone, and their
-- templates get new ones silently.
DROP TABLE pg_temp.only_a;
BEGIN;
INSERT INTO su_a.only_a VALUES (9);
SET halvet.schema = 'su_b';
SELECT * FROM su_b.orders;
ROLLBACK;
:state

-- Case 5: a switch in a PL/pgSQL exception block whose work fails.
DO $$
BEGIN
  BEGIN
    PERFORM set_config('halvet.schema', 'su_b', false);
    INSERT INTO su_b.lines VALUES (5, 5);
    RAISE EXCEPTION 'give up';
  EXCEPTION WHEN OTHERS THEN
    RAISE NOTICE 'caught "%", halvet.schema is %', SQLERRM,
      current_setting('halvet.schema');
  END;
  RAISE NOTICE 'firm A: %', public.su_rows_a();
END $$;
:state

-- Case 6: a switch that fails by itself, in an exception block.
DO $$
BEGIN
  BEGIN
    PERFORM set_config('halvet.schema', 'su_x', false);
    PERFORM 1;
  EXCEPTION WHEN OTHERS THEN
    RAISE NOTICE 'caught SQLSTATE %', SQLSTATE;
  END;
  RAISE NOTICE 'firm A: %', public.su_rows_a();
END $$;
:state

-- Case 7: a switch that fails by itself, at top level, twice.
\set VERBOSITY sqlstate
SET halvet.schema = 'su_x';
SELECT 1;
SELECT 1;
\set VERBOSITY default
SET halvet.schema = 'su_a';
:state

-- Case 8: a procedure that switches and rolls back.
CALL public.su_switch_then('su_b', 'rollback');
:state

-- Case 9: a switch to B, committed; a second switch to C in a savepoint
-- that rolls back; the transaction commits on firm B.
BEGIN;
SET halvet.schema = 'su_b';
INSERT INTO su_b.lines VALUES (9, 9000000000);
SAVEPOINT s;
SET halvet.schema = 'su_c';
SELECT * FROM su_c.orders;
ROLLBACK TO s;
SELECT * FROM su_b.lines ORDER BY id;
COMMIT;
SHOW halvet.schema;
SELECT * FROM su_b.orders ORDER BY id;
SELECT * FROM su_b.lines ORDER BY id;
SET halvet.enabled = off;
SELECT * FROM public.su_temps ORDER BY relname;
RESET halvet.enabled;

-- Case 10: a procedure that switches back to B and commits; the switch
-- stays.
SET halvet.schema = 'su_a';
SELECT 1;
CALL public.su_switch_then('su_b', 'commit');
SHOW halvet.schema;
SELECT * FROM su_b.lines ORDER BY id;

-- Clean up.
RESET halvet.schema;
SET client_min_messages = warning;
DROP PROCEDURE public.su_switch_then(text, text);
DROP FUNCTION public.su_rows_a();
DROP VIEW public.su_temps;
DROP SCHEMA hvadmin, su_a, su_b, su_c, su_x CASCADE;
RESET client_min_messages;
