-- A change of halvet.schema takes effect before the next statement is
-- parsed, however that statement names its tables.  The application style
-- of the cases: halvet.schema and search_path are changed together, and
-- the firm's tables are named unqualified, so that a name finds the
-- session's temporary table first, the firm's template otherwise.
--
-- Firm A's cart has two columns, firm B's three: a statement parsed
-- against the wrong firm's table fails on its column count or shows the
-- wrong columns.  A temporary switch (SET LOCAL, a function's SET clause)
-- gives the session's own firm back afterwards with its rows.
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS fc_a, fc_b CASCADE;
DROP FUNCTION IF EXISTS public.fc_b_count();
DROP FUNCTION IF EXISTS public.fc_temps();
RESET client_min_messages;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql

CREATE SCHEMA fc_a;
CREATE TABLE fc_a.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE fc_a.cart (id int, item text);
CREATE UNLOGGED TABLE fc_a.tally (n int);
INSERT INTO fc_a.halvet_tables VALUES ('cart', 'PRESERVE'), ('tally', 'PRESERVE');
CREATE SCHEMA fc_b;
CREATE TABLE fc_b.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE fc_b.cart (id int, item text, qty int);
CREATE UNLOGGED TABLE fc_b.extra (id int, total int);
INSERT INTO fc_b.halvet_tables VALUES ('cart', 'PRESERVE'), ('extra', 'PRESERVE');

-- Firm B for the time of a call: the function writes firm B's cart and
-- counts its rows.
CREATE FUNCTION public.fc_b_count() RETURNS bigint LANGUAGE plpgsql
    SET halvet.schema = 'fc_b' SET search_path = fc_b, public
    AS $$ BEGIN INSERT INTO cart VALUES (9, 'b9', 1); RETURN (SELECT count(*) FROM cart); END $$;
-- The session's temporary tables by name (a table set aside shows as such).
CREATE FUNCTION public.fc_temps() RETURNS TABLE (relname text) LANGUAGE sql AS $$
    SELECT CASE WHEN c.relname LIKE 'halvet\_aside\_%' THEN 'set aside' ELSE c.relname::text END
      FROM pg_catalog.pg_class c
     WHERE c.relnamespace = pg_catalog.pg_my_temp_schema() AND c.relkind = 'r'
     ORDER BY 1 $$;

-- The session's own firm is firm A, from the connection: RESET and SET ...
-- TO DEFAULT go back to it.  The connection's options replace PGOPTIONS,
-- which may be what loads the module: they carry it along.
\set pgoptions ''
\getenv pgoptions PGOPTIONS
SELECT format('options=''%s -c halvet.schema=fc_a''', o) AS with_firm,
       format('options=''%s''', o) AS without_firm
  FROM (SELECT replace(replace(:'pgoptions', '\', '\\'), '''', '\''') AS o) AS env \gset
\c -reuse-previous=on :with_firm
SET search_path = fc_a, public;
\set VERBOSITY terse
-- Each case starts on firm A with two rows of its own.
\set start 'SET halvet.schema = fc_a; SET search_path = fc_a, public; TRUNCATE cart; INSERT INTO cart VALUES (1, ''a1''), (2, ''a2'');'
-- What the next statement sees: the firm, its columns and its rows.
\set look 'SELECT current_setting(''halvet.schema'') AS firm; SELECT * FROM cart ORDER BY id;'

-- Case 1: SET.  The INSERT right after it has firm B's three columns.
:start
SET halvet.schema = fc_b;
SET search_path = fc_b, public;
INSERT INTO cart VALUES (7, 'b7', 3);
:look

-- Case 2: RESET, back to the connection's firm A: firm A's columns at once.
RESET halvet.schema;
RESET search_path;
SET search_path = fc_a, public;
INSERT INTO cart VALUES (3, 'a3');
:look

-- Case 3: SET ... TO DEFAULT, the same from firm B.
SET halvet.schema = fc_b;
SET search_path = fc_b, public;
INSERT INTO cart VALUES (8, 'b8', 4);
SET halvet.schema TO DEFAULT;
SET search_path = fc_a, public;
INSERT INTO cart VALUES (4, 'a4');
:look

-- Case 4: SET LOCAL, committed.  Firm B's statements see firm B's table;
-- after the commit firm A's rows are back.
:start
BEGIN;
SET LOCAL halvet.schema = fc_b;
SET LOCAL search_path = fc_b, public;
INSERT INTO cart VALUES (7, 'b7', 3);
:look
COMMIT;
:look

-- Case 5: SET LOCAL, rolled back.
:start
BEGIN;
SET LOCAL halvet.schema = fc_b;
SET LOCAL search_path = fc_b, public;
INSERT INTO cart VALUES (7, 'b7', 3);
:look
ROLLBACK;
:look

-- Case 6: SET LOCAL, and the transaction fails.
:start
BEGIN;
SET LOCAL halvet.schema = fc_b;
SET LOCAL search_path = fc_b, public;
INSERT INTO cart VALUES (7, 'b7', 3);
SELECT 1 / 0;
ROLLBACK;
:look

-- Case 7: set_config(..., false), in a statement of its own.
:start
SELECT set_config('halvet.schema', 'fc_b', false) AS firm,
       set_config('search_path', 'fc_b, public', false) AS path;
INSERT INTO cart VALUES (7, 'b7', 3);
:look

-- Case 8: set_config in a statement that also reads the old firm's table:
-- that statement was parsed against firm A's table and reads it; the
-- switch follows it, and the next statement is on firm B.
:start
SELECT set_config('halvet.schema', 'fc_b', false) AS firm,
       set_config('search_path', 'fc_b, public', false) AS path,
       (SELECT count(*) FROM cart) AS a_rows;
INSERT INTO cart VALUES (7, 'b7', 3);
:look

-- Case 9: a function's SET clause.  Each call within one statement finds
-- firm B's table as the previous call left it; the caller's firm A is
-- back at once, with its rows, in the same statement and after it.
:start
SELECT public.fc_b_count() AS first_call,
       (SELECT count(*) FROM cart) AS a_rows_between,
       public.fc_b_count() AS second_call;
:look
-- A statement later: firm B's table of the finished transaction is gone.
SELECT public.fc_b_count() AS later_call;
:look

-- Case 10: SET LOCAL after a savepoint, rolled back to it; and a SET rolled
-- back to a savepoint.
:start
BEGIN;
SAVEPOINT s;
SET LOCAL halvet.schema = fc_b;
SET LOCAL search_path = fc_b, public;
INSERT INTO cart VALUES (7, 'b7', 3);
ROLLBACK TO SAVEPOINT s;
:look
SAVEPOINT s2;
SET halvet.schema = fc_b;
SET search_path = fc_b, public;
INSERT INTO cart VALUES (7, 'b7', 3);
:look
ROLLBACK TO SAVEPOINT s2;
:look
COMMIT;
:look

-- Case 11: a temporary switch inside a permanent one's transaction, and
-- SET LOCAL to a firm and back to the first within one transaction.
:start
BEGIN;
SET halvet.schema = fc_b;
SET search_path = fc_b, public;
INSERT INTO cart VALUES (7, 'b7', 3);
SET LOCAL halvet.schema = fc_a;
SET LOCAL search_path = fc_a, public;
:look
INSERT INTO cart VALUES (5, 'a5');
SET LOCAL halvet.schema = fc_b;
SET LOCAL search_path = fc_b, public;
:look
COMMIT;
-- The SET is what the commit keeps: firm B, with its row.
:look

-- Case 12: DISCARD ALL, a pooler's reset: the module is as in a new
-- session.  The setting is the connection's firm A again, and the first
-- statement after it that may reach a template builds the cache and reads
-- the registries as a session's first statement does.
SET halvet.schema = fc_b;
SET search_path = fc_b, public;
INSERT INTO cart VALUES (7, 'b7', 3);
DISCARD ALL;
SET search_path = fc_a, public;
SET client_min_messages = debug1;
SELECT count(*) AS first_statement FROM tally;
RESET client_min_messages;
SELECT * FROM public.fc_temps();
:look
-- Nothing of firm B's session came through either.
SET halvet.schema = fc_b;
SET search_path = fc_b, public;
:look

-- Case 13: tables the module did not make meet a switch.  The user's own
-- temporary table extra, which bears the name of firm B's template with
-- other columns, stays with its view; firm B's template then meets it at
-- first use.  A view of the user's on firm A's cart keeps that table from
-- being dropped without CASCADE: it is set aside, the view still reads it,
-- and firm B's cart is a table of its own.
:start
CREATE TEMP TABLE extra (note text);
INSERT INTO extra VALUES ('mine');
CREATE TEMP VIEW extra_v AS SELECT * FROM extra;
CREATE TEMP VIEW cart_v AS SELECT * FROM pg_temp.cart;
SET halvet.schema = fc_b;
SET search_path = fc_b, public;
SELECT * FROM extra_v;
SELECT * FROM cart_v ORDER BY id;
INSERT INTO cart VALUES (7, 'b7', 3);
:look
SELECT * FROM public.fc_temps();
INSERT INTO fc_b.extra VALUES (1, 2);
-- Once the view is gone, the table set aside goes at the next statement.
DROP VIEW cart_v;
SELECT 1 AS next_statement;
SELECT * FROM public.fc_temps();
DROP VIEW extra_v;
DROP TABLE extra;

-- Case 14: a prepared statement run across two switches, to firm B for a
-- transaction and back: each run reads the firm of its moment.
:start
PREPARE fc_p AS SELECT id, item FROM cart ORDER BY id;
EXECUTE fc_p;
BEGIN;
SET LOCAL halvet.schema = fc_b;
SET LOCAL search_path = fc_b, public;
INSERT INTO cart VALUES (7, 'b7', 3);
EXECUTE fc_p;
COMMIT;
EXECUTE fc_p;
DEALLOCATE fc_p;

-- Case 15: SET LOCAL in a new session, before any statement used a
-- template: the temporary firm is the first one loaded, and the commit
-- still leaves it; the next statement is on the connection's firm A.
\c -reuse-previous=on :with_firm
\set VERBOSITY terse
BEGIN;
SET LOCAL halvet.schema = fc_b;
SET LOCAL search_path = fc_b, public;
INSERT INTO cart VALUES (7, 'b7', 3);
:look
COMMIT;
SET search_path = fc_a, public;
:look
SELECT * FROM public.fc_temps();

-- Clean up.
\c -reuse-previous=on :without_firm
SET client_min_messages = warning;
DROP SCHEMA fc_a, fc_b CASCADE;
DROP FUNCTION public.fc_b_count();
DROP FUNCTION public.fc_temps();
RESET client_min_messages;
