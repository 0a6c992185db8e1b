-- An ON COMMIT DELETE ROWS session table is emptied at every commit, which
-- invalidates it; the module then takes it as still alike its template
-- unless the session ran a utility statement or rolled something back
-- since it was last compared.  Each row of the table below changes the
-- session's own table one way (or not at all) and then uses the template:
-- a table whose structure changed is compared again and, being the
-- module's own and empty, made again from the template.  In a database of
-- its own.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_emptied_recheck;
RESET client_min_messages;
CREATE DATABASE halvet_emptied_recheck;
\c halvet_emptied_recheck
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'er_lines', 'id int PRIMARY KEY, v int', 'DELETE') AS lines;

-- The session table's columns, and whether its rows went at commit.
CREATE FUNCTION public.er_shape() RETURNS text LANGUAGE sql AS $$
    SELECT string_agg(a.attname, ',' ORDER BY a.attnum)
      FROM pg_attribute a
     WHERE a.attrelid = 'pg_temp.er_lines'::regclass AND a.attnum > 0 AND NOT a.attisdropped
$$;

-- Commits that only empty it: the rows go, the table stays the same one.
INSERT INTO hvadmin.er_lines VALUES (1, 1);
SELECT 'pg_temp.er_lines'::regclass::oid AS first_oid \gset
INSERT INTO hvadmin.er_lines VALUES (2, 2);
SELECT count(*) AS rows_after_commits FROM hvadmin.er_lines;
SELECT 'pg_temp.er_lines'::regclass::oid = :first_oid AS same_table, public.er_shape() AS shape;

-- 1: a column added to the session table, as a statement of its own.
ALTER TABLE pg_temp.er_lines ADD COLUMN extra int;
INSERT INTO hvadmin.er_lines VALUES (3, 3);
SELECT 1 AS n, public.er_shape() AS shape;

-- 2: a column added inside a transaction that also writes it, then commits.
BEGIN;
INSERT INTO hvadmin.er_lines VALUES (4, 4);
ALTER TABLE pg_temp.er_lines ADD COLUMN extra int;
COMMIT;
INSERT INTO hvadmin.er_lines VALUES (5, 5);
SELECT 2 AS n, public.er_shape() AS shape;

-- 3: a column dropped and the drop rolled back: alike again.
BEGIN;
INSERT INTO hvadmin.er_lines VALUES (6, 6);
ALTER TABLE pg_temp.er_lines DROP COLUMN v;
ROLLBACK;
INSERT INTO hvadmin.er_lines VALUES (7, 7);
SELECT 3 AS n, public.er_shape() AS shape, count(*) AS rows_now FROM hvadmin.er_lines;

-- 4: a column added by a function's dynamic SQL, then rolled back to a
-- savepoint, then added again for good.
CREATE FUNCTION public.er_widen() RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE 'ALTER TABLE pg_temp.er_lines ADD COLUMN wide int';
END
$$;
BEGIN;
SAVEPOINT s;
SELECT public.er_widen();
ROLLBACK TO SAVEPOINT s;
INSERT INTO hvadmin.er_lines VALUES (8, 8);
SELECT 4 AS n, public.er_shape() AS shape;
SELECT public.er_widen();
COMMIT;
INSERT INTO hvadmin.er_lines VALUES (9, 9);
SELECT 4 AS n, public.er_shape() AS shape;

-- 5: a check constraint the template lacks, added to the session table
-- and dropped again: rows it would refuse go in once it is dropped.
ALTER TABLE pg_temp.er_lines ADD CONSTRAINT er_small CHECK (v < 100);
INSERT INTO hvadmin.er_lines VALUES (11, 1000);
ALTER TABLE pg_temp.er_lines DROP CONSTRAINT er_small;
INSERT INTO hvadmin.er_lines VALUES (12, 1000);
SELECT 5 AS n, count(*) AS checks FROM pg_constraint
 WHERE conrelid = 'pg_temp.er_lines'::regclass AND contype = 'c';

-- 6: the template gains a check constraint: the table's rows are held to it.
ALTER TABLE hvadmin.er_lines ADD CONSTRAINT er_positive CHECK (v > 0);
INSERT INTO hvadmin.er_lines VALUES (13, 1);
INSERT INTO hvadmin.er_lines VALUES (14, -1);
INSERT INTO hvadmin.er_lines VALUES (15, -1);

-- 7: the template itself gains a column: the table follows it.
ALTER TABLE hvadmin.er_lines ADD COLUMN note text;
INSERT INTO hvadmin.er_lines VALUES (10, 10, 'x');
SELECT 7 AS n, public.er_shape() AS shape;
SELECT count(*) AS rows_at_the_end FROM hvadmin.er_lines;

\c :regress_db
DROP DATABASE halvet_emptied_recheck;
