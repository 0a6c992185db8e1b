-- A temp table left with other columns than its template can still be read
-- and written by its own name (pg_temp.name), while every use through the
-- template fails with the structure conflict.  That stays so after anything
-- that invalidates the template or the temp table without touching their
-- columns (ANALYZE, GRANT, a storage parameter): only the first comparison
-- that finds the conflict stops a plan that names the temp table, since
-- cached plans made while the tables matched may be among them.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.cd (a int);
INSERT INTO hvadmin.halvet_tables VALUES ('cd', 'PRESERVE');

\c
INSERT INTO hvadmin.cd VALUES (7);
PREPARE cd_read AS SELECT a FROM hvadmin.cd;
EXECUTE cd_read;
ALTER TABLE hvadmin.cd ADD COLUMN b int;
-- Through the template, cached or not: the conflict.
EXECUTE cd_read;
SELECT * FROM hvadmin.cd;
-- By its own name: the old rows.
SELECT 'direct' AS how, * FROM pg_temp.cd;

-- After each invalidation: by its own name still, through the template not.
ANALYZE pg_temp.cd;
SELECT 'after ANALYZE of the temp table' AS how, * FROM pg_temp.cd;
INSERT INTO pg_temp.cd VALUES (8);
EXECUTE cd_read;
GRANT SELECT ON hvadmin.cd TO PUBLIC;
SELECT 'after GRANT on the template' AS how, * FROM pg_temp.cd ORDER BY a;
SELECT * FROM hvadmin.cd;
ALTER TABLE hvadmin.cd SET (fillfactor = 90);
SELECT 'after a storage parameter of the template' AS how, * FROM pg_temp.cd ORDER BY a;
EXECUTE cd_read;
-- (ANALYZE of the template itself, as autovacuum would run it.)
SET halvet.enabled = off;
ANALYZE hvadmin.cd;
RESET halvet.enabled;
SELECT 'after ANALYZE of the template' AS how, * FROM pg_temp.cd ORDER BY a;
INSERT INTO hvadmin.cd VALUES (9, 9);

-- Dropping the old table ends the conflict: a new one with both columns.
DROP TABLE pg_temp.cd;
INSERT INTO hvadmin.cd VALUES (10, 10);
SELECT * FROM hvadmin.cd;
EXECUTE cd_read;
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.cd;
RESET halvet.enabled;

DEALLOCATE cd_read;
DROP TABLE pg_temp.cd;
DROP SCHEMA hvadmin CASCADE;
