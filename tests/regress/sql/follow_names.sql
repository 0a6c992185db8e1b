-- A session table's indexes and constraints keep the template's names, at
-- its first use and when it follows the template later, so that errors
-- name what the application declared.  A name another table of the session
-- already uses for an index is left to the server to choose.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.gtt_order_lines (
    id int CONSTRAINT pk_gtt_order_lines PRIMARY KEY,
    code text CONSTRAINT ux_gtt_order_lines_code UNIQUE,
    qty int CONSTRAINT ck_gtt_order_lines_qty CHECK (qty > 0),
    line int,
    CONSTRAINT ex_gtt_order_lines_line EXCLUDE USING btree (line WITH =));
CREATE INDEX ix_gtt_order_lines_qty ON hvadmin.gtt_order_lines (qty);
CREATE UNIQUE INDEX ux_gtt_order_lines_lower ON hvadmin.gtt_order_lines (lower(code));
CREATE UNLOGGED TABLE hvadmin.gtt_taken (id int);
CREATE INDEX ix_gtt_taken ON hvadmin.gtt_taken (id);
INSERT INTO hvadmin.halvet_tables VALUES ('gtt_order_lines', 'PRESERVE'), ('gtt_taken', 'PRESERVE');
RESET client_min_messages;
\c

INSERT INTO hvadmin.gtt_order_lines VALUES (1, 'a', 1, 1);
SELECT conname, contype FROM pg_constraint
 WHERE conrelid = 'pg_temp.gtt_order_lines'::regclass AND contype <> 'n' ORDER BY 1;
SELECT indexrelid::regclass AS index FROM pg_index
 WHERE indrelid = 'pg_temp.gtt_order_lines'::regclass ORDER BY 1;
-- Each violation names the template's constraint or index.
\set VERBOSITY terse
INSERT INTO hvadmin.gtt_order_lines VALUES (1, 'b', 1, 2);
INSERT INTO hvadmin.gtt_order_lines VALUES (2, 'a', 1, 2);
INSERT INTO hvadmin.gtt_order_lines VALUES (2, 'A', 1, 2);
INSERT INTO hvadmin.gtt_order_lines VALUES (2, 'b', 0, 2);
INSERT INTO hvadmin.gtt_order_lines VALUES (2, 'b', 1, 1);
INSERT INTO hvadmin.gtt_order_lines VALUES (NULL, 'b', 1, 2);
\set VERBOSITY default
-- A constraint the template gains later, while the table holds rows, has
-- the template's name too.
ALTER TABLE hvadmin.gtt_order_lines DROP CONSTRAINT ex_gtt_order_lines_line,
  ADD CONSTRAINT ux_gtt_order_lines_line_qty UNIQUE (line, qty);
\set VERBOSITY terse
INSERT INTO hvadmin.gtt_order_lines VALUES (2, 'b', 1, 1);
\set VERBOSITY default
SELECT count(*) AS rows FROM hvadmin.gtt_order_lines;

-- A table of the session's own that has an index of the template's index
-- name: the session table's index gets a name of the server's choosing,
-- and works the same.
CREATE TEMP TABLE mine (id int);
CREATE INDEX ix_gtt_taken ON pg_temp.mine (id);
INSERT INTO hvadmin.gtt_taken VALUES (1), (2);
SELECT c.relname AS table, i.indexrelid::regclass::text = 'ix_gtt_taken' AS template_name
  FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid
 WHERE c.relname IN ('mine', 'gtt_taken') AND c.relnamespace = pg_my_temp_schema() ORDER BY 1;
SELECT count(*) AS rows FROM hvadmin.gtt_taken WHERE id = 2;

DISCARD TEMP;
SET client_min_messages = warning;
DROP TABLE hvadmin.gtt_order_lines, hvadmin.gtt_taken;
DELETE FROM hvadmin.halvet_tables WHERE tmp_name LIKE 'gtt\_%';
