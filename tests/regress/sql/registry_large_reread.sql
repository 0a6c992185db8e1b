-- A large firm registry read again by the same session (a switch back to
-- the firm) gives what its first read gave: the same count, the same
-- templates, names of no relation and names in other forms counting for
-- nothing.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE VIEW hvadmin.ml_first AS SELECT 1 AS first_read;
CREATE SCHEMA ml;
CREATE TABLE ml.halvet_tables (tmp_name text, on_commit text);
DO $$ BEGIN FOR i IN 1..80 LOOP EXECUTE format('CREATE UNLOGGED TABLE ml.m%s (id int)', i); END LOOP; END $$;
CREATE UNLOGGED TABLE ml."Mixed Name" (id int);
CREATE UNLOGGED TABLE ml.m_unlisted (id int);
INSERT INTO ml.halvet_tables SELECT 'm' || g, 'PRESERVE' FROM generate_series(1, 80) g;
INSERT INTO ml.halvet_tables VALUES
    ('Mixed Name', NULL), ('"Mixed Name"', NULL), ('M1', NULL), ('ml.m3', NULL),
    ('m_nosuch', NULL), (repeat('m', 70), NULL), (NULL, 'PRESERVE');
CREATE SCHEMA ml_other;
CREATE TABLE ml_other.halvet_tables (tmp_name text, on_commit text);

-- Writes one row into every listed table of ml and into the unlisted one,
-- each by a statement of its own, and counts the session's temporary tables.
CREATE FUNCTION public.ml_fill() RETURNS bigint LANGUAGE plpgsql AS $$
BEGIN
    FOR i IN 1..80 LOOP
        EXECUTE format('INSERT INTO ml.m%s VALUES (%s)', i, i);
    END LOOP;
    INSERT INTO ml."Mixed Name" VALUES (0);
    INSERT INTO ml.m_unlisted VALUES (-1);
    RETURN (SELECT count(*) FROM pg_class
             WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r');
END $$;

-- Each read of ml makes the same 81 templates: 81 session tables after
-- every fill, none left once the session is away (the switch drops them).
\c
SET halvet.schema = 'ml';
-- A view of the database's own may name a template: its read loads.
SELECT * FROM hvadmin.ml_first;
SELECT public.ml_fill() AS first_read;
SET halvet.schema = 'ml_other';
SELECT count(*) AS away FROM pg_class
 WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r';
SET halvet.schema = 'ml';
SELECT public.ml_fill() AS second_read;
SET halvet.schema = 'ml_other';
SELECT 4 AS away_again;
SET halvet.schema = 'ml';
SELECT 5 AS third_read;

-- After the third read: templates go to temp tables, the unlisted table
-- is written itself.
INSERT INTO ml.m1 VALUES (1);
INSERT INTO ml.m80 VALUES (80);
INSERT INTO ml."Mixed Name" VALUES (0);
INSERT INTO ml.m_unlisted VALUES (-1);
SELECT c.relname FROM pg_class c
 WHERE c.relnamespace = pg_my_temp_schema() AND c.relkind = 'r'
 ORDER BY 1;
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM ml.m1) AS m1, (SELECT count(*) FROM ml.m80) AS m80,
       (SELECT count(*) FROM ml."Mixed Name") AS mixed,
       (SELECT count(*) FROM ml.m_unlisted) AS m_unlisted;
RESET halvet.enabled;
SET client_min_messages = warning;
DROP FUNCTION public.ml_fill();
DROP SCHEMA ml, ml_other CASCADE;
DROP SCHEMA hvadmin CASCADE;
