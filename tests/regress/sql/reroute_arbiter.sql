-- ON CONFLICT ON CONSTRAINT names a constraint of the template.  The
-- session's table has its own copy, which a table made by hand may name otherwise:
-- the statement must use that copy, also when the template's columns have
-- a gap the copy does not have.

SET client_min_messages = warning;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.arb (
    id int,
    gone int,
    code text CONSTRAINT arb_code_must_be_unique UNIQUE,
    qty int,
    CONSTRAINT arb_id_qty_key UNIQUE (id, qty)
);
ALTER TABLE hvadmin.arb DROP COLUMN gone;
INSERT INTO hvadmin.halvet_tables VALUES ('arb', 'PRESERVE');

\c
INSERT INTO hvadmin.arb VALUES (1, 'a', 10), (2, 'b', 20);

-- The copy of each constraint has the template's name.
SELECT conname, contype FROM pg_constraint
 WHERE conrelid = 'pg_temp.arb'::regclass ORDER BY conname;

-- Each arbiter by the template's constraint name; the conflict is found
-- on the intended columns, and the update lands in the named column.
INSERT INTO hvadmin.arb VALUES (3, 'a', 30)
    ON CONFLICT ON CONSTRAINT arb_code_must_be_unique
    DO UPDATE SET qty = excluded.qty + arb.qty RETURNING *;
INSERT INTO hvadmin.arb VALUES (2, 'z', 20)
    ON CONFLICT ON CONSTRAINT arb_id_qty_key
    DO UPDATE SET code = excluded.code RETURNING *;
INSERT INTO hvadmin.arb VALUES (9, 'z', 0)
    ON CONFLICT ON CONSTRAINT arb_code_must_be_unique DO NOTHING;
SELECT id, code, qty FROM hvadmin.arb ORDER BY id;

-- The template itself is untouched.
SET halvet.enabled = off;
SELECT count(*) AS rows_in_template FROM hvadmin.arb;
RESET halvet.enabled;

SET client_min_messages = warning;
DROP SCHEMA hvadmin CASCADE;
RESET client_min_messages;
