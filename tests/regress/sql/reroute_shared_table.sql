-- A firm template with the name of a shared template uses the shared
-- template's temp table when the columns match: one table, two templates.
-- What happens to that table reaches both: a drop by hand makes each
-- template find or make a table again at its next use, a rollback brings
-- the old table back to both; a change of one template makes only that
-- template's uses fail.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS st_firm CASCADE;
RESET client_min_messages;
CREATE UNLOGGED TABLE hvadmin.st_dup (id int, note text);
INSERT INTO hvadmin.halvet_tables VALUES ('st_dup', 'PRESERVE');
CREATE SCHEMA st_firm;
CREATE TABLE st_firm.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE st_firm.st_dup (id int, note text);
INSERT INTO st_firm.halvet_tables VALUES ('st_dup', 'PRESERVE');

\c
INSERT INTO hvadmin.st_dup VALUES (1, 'shared');
SET halvet.schema = 'st_firm';
INSERT INTO st_firm.st_dup VALUES (2, 'firm');
-- One table holds both rows.
SELECT * FROM hvadmin.st_dup ORDER BY id;
SELECT * FROM st_firm.st_dup ORDER BY id;
SELECT count(*) AS temp_tables FROM pg_class
WHERE relname = 'st_dup' AND relnamespace = pg_my_temp_schema();

-- Dropped by hand: the shared template makes a new table, which the firm
-- template then finds by name and uses as well.
DROP TABLE pg_temp.st_dup;
INSERT INTO hvadmin.st_dup VALUES (3, 'shared again');
INSERT INTO st_firm.st_dup VALUES (4, 'firm again');
SELECT * FROM st_firm.st_dup ORDER BY id;

-- A transaction that drops the table, makes a new one and rolls back
-- leaves both templates on the table that existed before.
BEGIN;
DROP TABLE pg_temp.st_dup;
INSERT INTO hvadmin.st_dup VALUES (5, 'rolled back');
ROLLBACK;
SELECT * FROM hvadmin.st_dup ORDER BY id;
INSERT INTO st_firm.st_dup VALUES (6, 'firm after rollback');
SELECT * FROM hvadmin.st_dup ORDER BY id;

-- The firm template gains a column: its uses fail, the shared template's
-- go on.
ALTER TABLE st_firm.st_dup ADD COLUMN extra int;
SELECT count(*) FROM st_firm.st_dup;
SELECT count(*) FROM hvadmin.st_dup;

\c
SET client_min_messages = warning;
DROP SCHEMA st_firm CASCADE;
