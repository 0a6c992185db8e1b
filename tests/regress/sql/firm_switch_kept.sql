-- Transaction pooling: each transaction names its firm with SET LOCAL
-- halvet.schema.  The tables a firm's first such transaction makes are
-- emptied and kept for its next one, which writes nothing to the catalogue;
-- no row of one transaction is ever seen by the next, however it ends.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_firm_switch_kept;
RESET client_min_messages;
CREATE DATABASE halvet_firm_switch_kept;
\c halvet_firm_switch_kept
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_setup_firm('fk_a');
SELECT hvadmin.halvet_setup_firm('fk_b');
SELECT hvadmin.halvet_create_template('fk_a', 'cart', 'id int PRIMARY KEY, note text');
SELECT hvadmin.halvet_create_template('fk_a', 'lines', 'id int, qty int', 'DELETE');
SELECT hvadmin.halvet_create_template('fk_a', 'only_a', 'id int');
SELECT hvadmin.halvet_create_template('fk_b', 'cart', 'id int PRIMARY KEY, note text, qty int');
\c

-- The session's temporary tables and their pg_class rows' versions: a
-- transaction that writes no catalogue row leaves this as it was.
CREATE FUNCTION public.fk_catalogue() RETURNS text LANGUAGE sql AS $$
    SELECT coalesce(string_agg(c.oid || '@' || c.xmin || '/' ||
                               (SELECT count(*) FROM pg_attribute a WHERE a.attrelid = c.oid),
                               ' ' ORDER BY c.oid), '')
      FROM pg_class c WHERE c.relnamespace = pg_my_temp_schema()
$$;
-- The session's tables set aside (kept ones among them), and their rows.
CREATE FUNCTION public.fk_aside() RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    t record;
    n bigint;
    tables int := 0;
    total bigint := 0;
BEGIN
    FOR t IN SELECT relname FROM pg_class WHERE relnamespace = pg_my_temp_schema()
              AND relkind = 'r' AND relname LIKE 'halvet\_aside\_%' LOOP
        EXECUTE format('SELECT count(*) FROM pg_temp.%I', t.relname) INTO n;
        tables := tables + 1;
        total := total + n;
    END LOOP;
    RETURN format('%s tables, %s rows', tables, total);
END $$;
-- What the session's directory records say: the templates of its tables.
CREATE FUNCTION public.fk_directory() RETURNS text LANGUAGE sql AS $$
    SELECT coalesce(string_agg(template_schema || '.' || template_name, ' '
                               ORDER BY template_schema, template_name), '(none)')
      FROM hvadmin.halvet_session_tables WHERE pid = pg_backend_pid()
$$;
-- A function whose SET clause is a temporary switch of its own.
CREATE FUNCTION public.fk_in_a(v int) RETURNS bigint LANGUAGE plpgsql
    SET halvet.schema = 'fk_a' AS $$
BEGIN
    INSERT INTO fk_a.cart VALUES (v, 'in function');
    RETURN (SELECT count(*) FROM fk_a.cart);
END $$;

CREATE TABLE public.fk_cases (n serial, how text, written bigint, next_sees bigint);
-- One case: its statements write firm A's cart (and lines), count what
-- they wrote (:count_written) and end their transaction some way; the next
-- transaction of firm A counts what it sees (:next_sees).
\set count_written 'SELECT (SELECT count(*) FROM fk_a.cart) + (SELECT count(*) FROM fk_a.lines) AS written \\gset'
\set next_sees 'BEGIN; SET LOCAL halvet.schema = ''fk_a''; INSERT INTO public.fk_cases (how, written, next_sees) SELECT :''how'', :written, (SELECT count(*) FROM fk_a.cart) + (SELECT count(*) FROM fk_a.lines); COMMIT;'

-- Warm-up: each firm's first transaction makes its tables.
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'first');
INSERT INTO fk_a.lines VALUES (1, 1);
INSERT INTO fk_a.only_a VALUES (1);
COMMIT;
BEGIN;
SET LOCAL halvet.schema = 'fk_b';
INSERT INTO fk_b.cart VALUES (1, 'first', 1);
COMMIT;
SELECT public.fk_aside() AS kept;
SELECT public.fk_directory() AS directory;
SELECT public.fk_catalogue() AS warm \gset

-- Firms alternating, once each way: the same tables, no catalogue write.
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
SELECT count(*) AS a_sees FROM fk_a.cart;
INSERT INTO fk_a.cart VALUES (1, 'again');
INSERT INTO fk_a.only_a VALUES (2);
COMMIT;
BEGIN;
SET LOCAL halvet.schema = 'fk_b';
SELECT count(*) AS b_sees FROM fk_b.cart;
INSERT INTO fk_b.cart VALUES (1, 'again', 2);
COMMIT;
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
SELECT count(*) AS a_sees FROM fk_a.cart;
SELECT count(*) AS a_only_sees FROM fk_a.only_a;
INSERT INTO fk_a.cart VALUES (1, 'once more');
COMMIT;
SELECT public.fk_catalogue() = :'warm' AS no_catalogue_write;
SELECT public.fk_aside() AS kept;

-- The cases.
\set how 'commit'
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x'), (2, 'y');
INSERT INTO fk_a.lines VALUES (1, 1);
:count_written
COMMIT;
:next_sees

\set how 'rollback'
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x'), (2, 'y');
INSERT INTO fk_a.lines VALUES (1, 1);
:count_written
ROLLBACK;
:next_sees

\set how 'savepoint rolled back, then commit'
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'before');
SAVEPOINT s;
INSERT INTO fk_a.cart VALUES (2, 'inside');
INSERT INTO fk_a.lines VALUES (2, 2);
ROLLBACK TO SAVEPOINT s;
INSERT INTO fk_a.cart VALUES (3, 'after');
:count_written
COMMIT;
:next_sees

\set how 'switch in a savepoint rolled back'
BEGIN;
SAVEPOINT s;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x');
:count_written
ROLLBACK TO SAVEPOINT s;
COMMIT;
-- The tables are still the firm's, and the directory says so.
SELECT public.fk_directory() AS directory;
:next_sees

\set how 'error mid-transaction'
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x'), (2, 'y');
:count_written
SELECT 1 / 0;
ROLLBACK;
:next_sees

\set how 'key violation, then commit'
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x');
:count_written
INSERT INTO fk_a.cart VALUES (1, 'again');
COMMIT;
:next_sees

\set how 'firm B between'
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x'), (2, 'y');
:count_written
COMMIT;
BEGIN;
SET LOCAL halvet.schema = 'fk_b';
SELECT count(*) AS b_sees FROM fk_b.cart;
INSERT INTO fk_b.cart VALUES (1, 'b', 1);
COMMIT;
:next_sees

\set how 'both firms in one transaction'
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x'), (2, 'y');
SET LOCAL halvet.schema = 'fk_b';
INSERT INTO fk_b.cart VALUES (1, 'b', 1);
SET LOCAL halvet.schema = 'fk_a';
:count_written
COMMIT;
:next_sees

\set how 'function SET clause, called twice'
BEGIN;
SELECT public.fk_in_a(1) AS first_call, public.fk_in_a(2) AS second_call;
SET LOCAL halvet.schema = 'fk_a';
:count_written
COMMIT;
:next_sees
SELECT public.fk_in_a(1) AS next_call_sees;

SELECT how, written, next_sees FROM public.fk_cases ORDER BY n;
-- Firm B never saw a row of an earlier transaction either.
BEGIN;
SET LOCAL halvet.schema = 'fk_b';
SELECT count(*) AS b_sees FROM fk_b.cart;
COMMIT;
SELECT public.fk_aside() AS kept, public.fk_directory() AS directory;
SELECT public.fk_catalogue() = :'warm' AS no_catalogue_write;

-- The statistics the module made of a kept table (its analysis before a
-- statement that reads many changed rows) go with its rows: the next
-- transaction's ten rows are not estimated as the last one's thousand.
CREATE FUNCTION public.fk_estimate(query text) RETURNS int LANGUAGE plpgsql AS $$
DECLARE
    plan json;
BEGIN
    EXECUTE 'EXPLAIN (FORMAT JSON) ' || query INTO plan;
    RETURN (plan -> 0 -> 'Plan' ->> 'Plan Rows')::int;
END $$;
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart SELECT g, CASE WHEN g < 990 THEN 'common' ELSE 'rare' END
  FROM generate_series(1, 1000) g;
SELECT public.fk_estimate('SELECT * FROM fk_a.cart WHERE note = ''common''') > 900 AS analyzed;
COMMIT;
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart SELECT g, 'x' FROM generate_series(1, 10) g;
SELECT public.fk_estimate('SELECT * FROM fk_a.cart WHERE note = ''common''') < 10 AS emptied_with_rows;
COMMIT;

-- A plain SET inside a temporary visit makes the firm it names the
-- session's own, rows and all; firm A's table is still kept, emptied.
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x');
SET halvet.schema = 'fk_b';
INSERT INTO fk_b.cart VALUES (7, 'own', 1);
COMMIT;
SELECT * FROM fk_b.cart;
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
SELECT count(*) AS a_sees FROM fk_a.cart;
INSERT INTO fk_a.cart VALUES (1, 'x');
COMMIT;
SELECT * FROM fk_b.cart;
SELECT public.fk_aside() AS kept;
DISCARD ALL;

-- The template changes between two visits: the kept table, empty, is made
-- again from it at the next use.  A dropped template's kept table goes.
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x');
INSERT INTO fk_a.only_a VALUES (1);
COMMIT;
SELECT public.fk_aside() AS kept;
ALTER TABLE fk_a.cart ADD COLUMN extra int;
DROP TABLE fk_a.only_a;
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x', 42);
SELECT * FROM fk_a.cart;
COMMIT;
SELECT 1 AS next_statement;
SELECT public.fk_aside() AS kept;
SELECT public.fk_directory() AS directory;
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
SELECT count(*) AS a_sees FROM fk_a.cart;
COMMIT;

-- DISCARD TEMP and DISCARD ALL drop the kept tables and their records.
DISCARD TEMP;
SELECT public.fk_aside() AS kept, public.fk_directory() AS directory;
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x', 1);
COMMIT;
SELECT public.fk_aside() AS kept, public.fk_directory() AS directory;
DISCARD ALL;
SELECT public.fk_aside() AS kept, public.fk_directory() AS directory;

-- halvet.kept_firms bounds the firms that keep tables: the least recently
-- visited one's go.  0 keeps none: each visit makes its tables anew.
SET halvet.kept_firms = 1;
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x', 1);
COMMIT;
BEGIN;
SET LOCAL halvet.schema = 'fk_b';
INSERT INTO fk_b.cart VALUES (1, 'x', 1);
COMMIT;
SELECT 1 AS next_statement;
SELECT public.fk_aside() AS kept, public.fk_directory() AS directory;
SET halvet.kept_firms = 0;
BEGIN;
SET LOCAL halvet.schema = 'fk_a';
INSERT INTO fk_a.cart VALUES (1, 'x', 1);
COMMIT;
SELECT 1 AS next_statement;
SELECT public.fk_aside() AS kept, public.fk_directory() AS directory;
RESET halvet.kept_firms;

-- Pooled transactions free what they allocate: the module's memory after
-- 600 of them, two firms in turn, is what it was after the first 100.
CREATE FUNCTION public.fk_used() RETURNS bigint LANGUAGE sql AS $$
  SELECT sum(used_bytes)::bigint FROM pg_backend_memory_contexts WHERE name LIKE 'halvet%'
$$;
\set ECHO none
\o /dev/null
SELECT 'BEGIN', 'SET LOCAL halvet.schema = ''fk_' || f || '''',
       'INSERT INTO fk_' || f || '.cart VALUES (1, ''x'')', 'COMMIT'
  FROM generate_series(1, 50), unnest(ARRAY['a', 'b']) f \gexec
\o
\set ECHO all
SELECT public.fk_used() AS before \gset
\set ECHO none
\o /dev/null
SELECT 'BEGIN', 'SET LOCAL halvet.schema = ''fk_' || f || '''',
       'INSERT INTO fk_' || f || '.cart VALUES (1, ''x'')', 'COMMIT'
  FROM generate_series(1, 300), unnest(ARRAY['a', 'b']) f \gexec
\o
\set ECHO all
SELECT public.fk_used() - :before < 1024 AS flat;

\c :regress_db
DROP DATABASE halvet_firm_switch_kept;
