-- A registry of many rows is read with the same result as a small one:
-- every row whose tmp_name is exactly the name of a relation of the schema
-- counts (a name twice counts twice) and makes that relation a template;
-- names in other letter case, quoted or qualified forms, names too long
-- for a relation, null names and names of no relation count for nothing.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql

SELECT format('CREATE UNLOGGED TABLE hvadmin.m%s (id int)', g) FROM generate_series(1, 80) g \gexec
CREATE UNLOGGED TABLE hvadmin."Mixed Name" (id int);
CREATE UNLOGGED TABLE hvadmin.m_unlisted (id int);
CREATE VIEW hvadmin.ml_first AS SELECT 1 AS "?column?";
INSERT INTO hvadmin.halvet_tables SELECT 'm' || g, 'PRESERVE' FROM generate_series(1, 80) g;
INSERT INTO hvadmin.halvet_tables VALUES
    ('m2', 'DELETE'),
    ('Mixed Name', NULL),
    ('"Mixed Name"', NULL),
    ('M1', NULL),
    ('hvadmin.m3', NULL),
    ('m_nosuch', NULL),
    (repeat('m', 70), NULL),
    (NULL, 'PRESERVE');

-- Writes one row into every listed table and into the unlisted one, each
-- by a statement of its own; the session's temporary tables, counted.
CREATE FUNCTION public.ml_fill() RETURNS bigint LANGUAGE plpgsql AS $$
BEGIN
    FOR i IN 1..80 LOOP
        EXECUTE format('INSERT INTO hvadmin.m%s VALUES (%s)', i, i);
    END LOOP;
    INSERT INTO hvadmin."Mixed Name" VALUES (0);
    INSERT INTO hvadmin.m_unlisted VALUES (-1);
    RETURN (SELECT count(*) FROM pg_class
             WHERE relnamespace = pg_my_temp_schema() AND relkind = 'r');
END $$;
-- The rows in the listed tables, as the session's statements see them.
CREATE FUNCTION public.ml_own_rows() RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
    n bigint;
    total bigint := 0;
BEGIN
    FOR i IN 1..80 LOOP
        EXECUTE format('SELECT count(*) FROM hvadmin.m%s', i) INTO n;
        total := total + n;
    END LOOP;
    RETURN total + (SELECT count(*) FROM hvadmin."Mixed Name");
END $$;

\c
-- A view of the database's own may name a template: its read loads.
SELECT * FROM hvadmin.ml_first;

-- Templates go to temp tables; m2 keeps its first row's PRESERVE; the
-- unlisted table is written itself.
INSERT INTO hvadmin.m1 VALUES (1);
INSERT INTO hvadmin.m2 VALUES (2);
INSERT INTO hvadmin.m80 VALUES (80);
INSERT INTO hvadmin."Mixed Name" VALUES (0);
INSERT INTO hvadmin.m_unlisted VALUES (-1);
SELECT c.relname, c.relpersistence = 't' AS temp
FROM pg_class c
WHERE c.relname IN ('m1', 'm2', 'm80', 'Mixed Name', 'm_unlisted')
  AND c.relnamespace = pg_my_temp_schema()
ORDER BY 1;
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.m1) AS m1, (SELECT count(*) FROM hvadmin.m2) AS m2,
       (SELECT count(*) FROM hvadmin.m_unlisted) AS m_unlisted;
RESET halvet.enabled;
SELECT (SELECT count(*) FROM hvadmin.m1) AS m1, (SELECT count(*) FROM hvadmin.m2) AS m2,
       (SELECT count(*) FROM hvadmin.m80) AS m80;

-- Every one of the 81 templates is rerouted, none of the others: 81
-- session tables, and nothing but the unlisted table's rows in the
-- schema's own tables.
SELECT public.ml_fill() AS session_tables;
SET halvet.enabled = off;
SELECT public.ml_own_rows() AS rows_in_templates,
       (SELECT count(*) FROM hvadmin.m_unlisted) AS m_unlisted;
RESET halvet.enabled;
DROP FUNCTION public.ml_fill(), public.ml_own_rows();
