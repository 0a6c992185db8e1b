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
DROP SCHEMA IF EXISTS fc_a, fc_b, fc_c CASCADE;
DROP FUNCTION IF EXISTS public.fc_b_count();
DROP FUNCTION IF EXISTS public.fc_temps();
DROP FUNCTION IF EXISTS public.fc_in_a(int), public.fc_in_b(int), public.fc_in_c(int),
    public.fc_in_b_then_c(int), public.fc_in_c_fails(int), public.fc_in_c_keeps(int),
    public.fc_loaded(), public.fc_own_rows(), public.fc_everywhere();
RESET client_min_messages;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
\i :abs_srcdir/fixture/template_rows.sql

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
-- Firm C's cart has firm A's columns: a table of one could serve the other.
CREATE SCHEMA fc_c;
CREATE TABLE fc_c.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE fc_c.cart (id int, item text);
INSERT INTO fc_c.halvet_tables VALUES ('cart', 'PRESERVE');

-- One function per firm, each writing its firm's cart, named in full, under
-- its own SET clause, and counting that cart's rows.
CREATE FUNCTION public.fc_in_a(n int) RETURNS bigint LANGUAGE plpgsql
    SET halvet.schema = 'fc_a'
    AS $$ BEGIN INSERT INTO fc_a.cart VALUES (n, 'in a'); RETURN (SELECT count(*) FROM fc_a.cart); END $$;
CREATE FUNCTION public.fc_in_b(n int) RETURNS bigint LANGUAGE plpgsql
    SET halvet.schema = 'fc_b'
    AS $$ BEGIN INSERT INTO fc_b.cart VALUES (n, 'in b', 1); RETURN (SELECT count(*) FROM fc_b.cart); END $$;
CREATE FUNCTION public.fc_in_c(n int) RETURNS bigint LANGUAGE plpgsql
    SET halvet.schema = 'fc_c'
    AS $$ BEGIN INSERT INTO fc_c.cart VALUES (n, 'in c'); RETURN (SELECT count(*) FROM fc_c.cart); END $$;
-- Firm B's function calling firm C's: each return goes back one firm.
CREATE FUNCTION public.fc_in_b_then_c(n int) RETURNS text LANGUAGE plpgsql
    SET halvet.schema = 'fc_b'
    AS $$ DECLARE c bigint; BEGIN
        INSERT INTO fc_b.cart VALUES (n, 'in b', 1);
        c := public.fc_in_c(n);
        INSERT INTO fc_b.cart VALUES (n + 1, 'in b after c', 1);
        RETURN format('c %s, b %s', c, (SELECT count(*) FROM fc_b.cart)); END $$;
-- Firm C's function failing after its write, inside a block that catches it.
CREATE FUNCTION public.fc_in_c_fails(n int) RETURNS bigint LANGUAGE plpgsql
    SET halvet.schema = 'fc_c'
    AS $$ BEGIN INSERT INTO fc_c.cart VALUES (n, 'in c'); RETURN n / 0; END $$;
-- Firm C's function whose body runs a plain SET: the server keeps that value
-- after the return, and so does the module.
CREATE FUNCTION public.fc_in_c_keeps(n int) RETURNS bigint LANGUAGE plpgsql
    SET halvet.schema = 'fc_b'
    AS $$ BEGIN SET halvet.schema = 'fc_c'; INSERT INTO fc_c.cart VALUES (n, 'in c');
        RETURN (SELECT count(*) FROM fc_c.cart); END $$;
-- What the module has loaded, as its monitoring function says.
CREATE FUNCTION public.fc_loaded() RETURNS text LANGUAGE c AS 'halvet', 'halvet_loaded_firm';
-- The rows of each firm's template's own table, read with the module off:
-- no session's row belongs there.
CREATE FUNCTION public.fc_own_rows() RETURNS text LANGUAGE sql
    SET halvet.enabled = off
    AS $$ SELECT format('a %s, b %s, c %s', (SELECT count(*) FROM fc_a.cart),
                        (SELECT count(*) FROM fc_b.cart), (SELECT count(*) FROM fc_c.cart)) $$;
-- Every place a row can be: the loaded firm, the session's cart (which
-- only the loaded firm has) with its rows, tables set aside (those a firm
-- visited for a while keeps, emptied, for its next visit among them) with
-- their rows, and the templates' own tables.
CREATE FUNCTION public.fc_everywhere() RETURNS TABLE (place text, holds text) LANGUAGE plpgsql AS $$
DECLARE
    found text;
    aside_rows bigint := 0;
    n bigint;
    t record;
BEGIN
    place := 'setting'; holds := quote_literal(current_setting('halvet.schema')); RETURN NEXT;
    place := 'loaded firm'; holds := coalesce(public.fc_loaded(), '(none)'); RETURN NEXT;
    IF to_regclass('pg_temp.cart') IS NOT NULL THEN
        EXECUTE 'SELECT string_agg(t::text, '' '' ORDER BY t::text) FROM pg_temp.cart t' INTO found;
        place := 'session cart'; holds := coalesce(found, '(empty)'); RETURN NEXT;
    END IF;
    SELECT count(*) FILTER (WHERE relname LIKE 'halvet\_aside\_%')::text INTO found
      FROM pg_catalog.pg_class
     WHERE relnamespace = pg_catalog.pg_my_temp_schema() AND relkind = 'r';
    FOR t IN SELECT relname FROM pg_catalog.pg_class
              WHERE relnamespace = pg_catalog.pg_my_temp_schema() AND relkind = 'r'
                AND relname LIKE 'halvet\_aside\_%' LOOP
        EXECUTE format('SELECT count(*) FROM pg_temp.%I', t.relname) INTO n;
        aside_rows := aside_rows + n;
    END LOOP;
    place := 'set aside'; holds := format('%s, %s rows', coalesce(found, '0'), aside_rows); RETURN NEXT;
    place := 'own tables'; holds := public.fc_own_rows(); RETURN NEXT;
END $$;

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
SELECT count(*) AS first_statement FROM tally;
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

-- Cases 16 to 23: a function's SET clause is the function's alone.  Whatever
-- the caller's value (a firm, '', none) and whatever the session did
-- before, the call works on its firm's table and the return brings back the
-- firm loaded before it, with its rows; the function's own rows stay with
-- its firm until the transaction ends.  Each case ends by showing every
-- place a row can be.

-- Case 16: SET to firm A before any statement reached a template, then a
-- call of firm C's function in a transaction: firm C's row is in firm C's
-- table, a second call finds it, and firm A, loaded at the return, starts
-- empty; firm C's rows go with the transaction (its table is kept, empty).
\c -reuse-previous=on :without_firm
\set VERBOSITY terse
SET halvet.schema = fc_a;
BEGIN;
SELECT public.fc_in_c(901) AS c_rows;
SELECT * FROM public.fc_everywhere();
SELECT public.fc_in_c(902) AS c_rows;
COMMIT;
SELECT * FROM public.fc_everywhere();

-- Case 17: a firm B row, then SET to '' (firm B stays loaded), and one
-- transaction calling firm A's function and then firm B's: the first
-- return gives firm B back, the second call writes firm B's own table, and
-- after the commit firm B is loaded with all three rows and takes writes.
SET halvet.schema = fc_b;
INSERT INTO fc_b.cart VALUES (903, 'b row', 1);
SET halvet.schema = '';
BEGIN;
SELECT public.fc_in_a(904) AS a_rows;
SELECT public.fc_in_b(905) AS b_rows;
COMMIT;
INSERT INTO fc_b.cart VALUES (906, 'b after', 1);
SELECT * FROM public.fc_everywhere();

-- Case 18: no firm ever: after firm C's function returns, nothing is
-- loaded, so a later write to firm C's template in the same transaction is
-- no session's row: it reaches the template's own table (in this database
-- without the extension; a registry the kit made guards it and refuses).
\c -reuse-previous=on :without_firm
\set VERBOSITY terse
BEGIN;
SELECT public.fc_in_c(907) AS c_rows;
SELECT * FROM public.fc_everywhere();
INSERT INTO fc_c.cart VALUES (908, 'after the return');
COMMIT;
SELECT * FROM public.fc_everywhere();
SELECT public.write_template_itself('fc_c.cart', 'TRUNCATE fc_c.cart');

-- Case 19: the caller's firm is the function's: no switch, and the rows
-- stay with the session's firm after the commit.
SET halvet.schema = fc_c;
SELECT public.fc_in_c(909) AS c_rows;
SELECT public.fc_in_c(910) AS c_rows;
SELECT * FROM public.fc_everywhere();

-- Case 20: the session's firm A with rows, and calls in autocommit: each
-- returns to firm A, whose rows stay; firm C's table lasts one statement.
:start
SELECT public.fc_in_c(911) AS c_rows;
SELECT public.fc_in_c(912) AS c_rows;
SELECT * FROM public.fc_everywhere();

-- Case 21: nested calls from firm A: firm B's function calls firm C's;
-- firm C's return gives firm B back in the middle of the outer call, and
-- the outer return firm A.
:start
BEGIN;
SELECT public.fc_in_b_then_c(913) AS inner_and_outer;
SELECT * FROM public.fc_everywhere();
COMMIT;
SELECT * FROM public.fc_everywhere();

-- Case 22: firm C's function fails inside a block that catches the error:
-- the rollback to the block's start undoes the call's switch, and firm A
-- and its rows are there for the rest of the transaction and after.
:start
BEGIN;
DO $$ BEGIN PERFORM public.fc_in_c_fails(914); EXCEPTION WHEN division_by_zero THEN NULL; END $$;
INSERT INTO cart VALUES (3, 'a3');
SELECT * FROM public.fc_everywhere();
COMMIT;
SELECT * FROM public.fc_everywhere();

-- Case 23: a plain SET in the body of firm B's function outlives the
-- return: it switches the session's own firm A to firm C for good, as a
-- SET before the call would have.  Firm C adopts firm A's cart, of the same
-- columns, with its rows; nothing of firm B's passes to it.
:start
SELECT public.fc_in_c_keeps(915) AS c_rows;
SELECT * FROM public.fc_everywhere();

-- Case 24: the same with SET LOCAL: firm B's row, SET to '', then SET LOCAL
-- to firm A and back to firm B in one transaction; the commit keeps firm
-- B, the firm loaded before the transaction, with its rows.
SET halvet.schema = fc_b;
TRUNCATE fc_b.cart;
INSERT INTO fc_b.cart VALUES (916, 'b row', 1);
SET halvet.schema = '';
BEGIN;
SET LOCAL halvet.schema = fc_a;
INSERT INTO fc_a.cart VALUES (917, 'a for a while');
SET LOCAL halvet.schema = fc_b;
INSERT INTO fc_b.cart VALUES (918, 'b again', 1);
COMMIT;
SELECT * FROM public.fc_everywhere();

-- Case 25: a plain SET after SET LOCAL in one transaction: firm A's rows go
-- to firm C, which adopts firm A's cart; firm B's row, written for a while,
-- does not.
:start
BEGIN;
SET LOCAL halvet.schema = fc_b;
INSERT INTO fc_b.cart VALUES (919, 'b for a while', 1);
SET halvet.schema = fc_c;
SELECT * FROM public.fc_everywhere();
COMMIT;
SELECT * FROM public.fc_everywhere();

-- Case 26: a new session without a firm whose first use of a template is
-- in a transaction that rolls back, under a function's clause and under
-- SET LOCAL: the rollback leaves no firm loaded, as before it.
\c -reuse-previous=on :without_firm
\set VERBOSITY terse
BEGIN;
SELECT public.fc_in_c(920) AS c_rows;
SELECT public.fc_in_a(921) AS a_rows;
ROLLBACK;
SELECT * FROM public.fc_everywhere();
\c -reuse-previous=on :without_firm
\set VERBOSITY terse
BEGIN;
SET LOCAL halvet.schema = fc_b;
INSERT INTO fc_b.cart VALUES (922, 'b for a while', 1);
ROLLBACK;
SELECT * FROM public.fc_everywhere();

-- Case 27: firm C's function, then a plain SET to firm C in the same
-- transaction: the SET meets firm A as if it came before the call, and
-- firm C adopts firm A's cart with its rows; the call's row, written for a
-- while, goes with the transaction.
:start
BEGIN;
SELECT public.fc_in_c(923) AS c_rows;
SET halvet.schema = fc_c;
SELECT * FROM public.fc_everywhere();
COMMIT;
SELECT * FROM public.fc_everywhere();

-- Case 28: set_config to firm C and a call of firm C's function in one
-- statement: the call visits firm C, its return gives firm A back, and the
-- switch to firm C that set_config asked for follows it, adopting firm A's
-- cart with its rows.
:start
SELECT set_config('halvet.schema', 'fc_c', false) AS firm, public.fc_in_c(924) AS c_rows;
SELECT * FROM public.fc_everywhere();

-- Clean up.
\c -reuse-previous=on :without_firm
SET client_min_messages = warning;
DROP SCHEMA fc_a, fc_b, fc_c CASCADE;
DROP FUNCTION public.fc_b_count();
DROP FUNCTION public.fc_temps();
DROP FUNCTION public.fc_in_a(int), public.fc_in_b(int), public.fc_in_c(int),
    public.fc_in_b_then_c(int), public.fc_in_c_fails(int), public.fc_in_c_keeps(int),
    public.fc_loaded(), public.fc_own_rows(), public.fc_everywhere();
RESET client_min_messages;
