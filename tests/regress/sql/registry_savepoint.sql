-- What a rolled-back savepoint did to the registry is undone for the
-- module too: a registry dropped under a savepoint and brought back by
-- ROLLBACK TO is found again by the next statement of the same
-- transaction, and a template registered before it is rerouted.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.sp_new (id int);
CREATE UNLOGGED TABLE hvadmin.sp_plain (id int);
CREATE UNLOGGED TABLE hvadmin.sp_other (id int);
\c
SELECT 1 AS loaded;
-- Registered after this session loaded its templates.
INSERT INTO hvadmin.halvet_tables VALUES ('sp_new', 'PRESERVE');
BEGIN;
SAVEPOINT s;
DROP TABLE hvadmin.halvet_tables;
-- Without a registry, an unlogged table of hvadmin is no template.
SELECT count(*) AS plain_rows FROM hvadmin.sp_plain;
ROLLBACK TO s;
-- The registry is back, and lists sp_new.
INSERT INTO hvadmin.sp_new VALUES (1);
SAVEPOINT t;
DROP TABLE hvadmin.halvet_tables;
SELECT count(*) AS other_rows FROM hvadmin.sp_other;
ROLLBACK TO t;
INSERT INTO hvadmin.sp_new VALUES (2);
COMMIT;
SELECT id FROM hvadmin.sp_new ORDER BY id;
SELECT id FROM pg_temp.sp_new ORDER BY id;
-- The template table itself stayed empty.
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.sp_new;
RESET halvet.enabled;
SET client_min_messages = warning;
DROP SCHEMA hvadmin CASCADE;
