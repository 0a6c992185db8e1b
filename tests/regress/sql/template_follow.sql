-- A session's table follows its template's changes at its next use, in the
-- session that made the change too: rules (indexes, constraints, defaults,
-- NOT NULL) reach a table that keeps its rows, through fresh statements and
-- cached plans alike; a table without a row is made again when the
-- template's columns change, unless a view of the user's depends on it;
-- one with rows keeps them, with a hint that says how to copy them out.  Sequences of serial columns stay the
-- template's, identity columns are the session's.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.tf_rules (id int, v int);
CREATE UNLOGGED TABLE hvadmin.tf_cols (id int, v int);
CREATE UNLOGGED TABLE hvadmin.tf_kept (id int, v int);
CREATE UNLOGGED TABLE hvadmin.tf_plan (id int, v int);
CREATE UNLOGGED TABLE hvadmin.tf_hand (id int, v int);
CREATE UNLOGGED TABLE hvadmin.tf_serial (id serial, v int);
CREATE UNLOGGED TABLE hvadmin.tf_ident (id int GENERATED ALWAYS AS IDENTITY, v int);
CREATE UNLOGGED TABLE hvadmin.tf_viewed (id int, v int);
CREATE UNLOGGED TABLE hvadmin.tf_par (id int PRIMARY KEY, v int);
CREATE UNLOGGED TABLE hvadmin.tf_chi (id int, par_id int REFERENCES hvadmin.tf_par);
INSERT INTO hvadmin.halvet_tables VALUES
  ('tf_rules', 'PRESERVE'), ('tf_cols', 'PRESERVE'), ('tf_kept', 'PRESERVE'), ('tf_plan', 'PRESERVE'),
  ('tf_hand', 'PRESERVE'), ('tf_serial', 'PRESERVE'), ('tf_ident', 'PRESERVE'),
  ('tf_viewed', 'PRESERVE'), ('tf_par', 'PRESERVE'), ('tf_chi', 'PRESERVE');
CREATE FUNCTION public.tf_try(q text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
  c text;
  col text;
BEGIN
  EXECUTE q;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS c = CONSTRAINT_NAME, col = COLUMN_NAME;
  RETURN SQLSTATE || coalesce(' ' || nullif(c, ''), ' ' || nullif(col, ''), '');
END $$;
CREATE FUNCTION public.tf_columns(rel text) RETURNS text
  LANGUAGE sql AS $$
  SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum)
    FROM pg_attribute WHERE attrelid = rel::regclass AND attnum > 0 AND NOT attisdropped
$$;
RESET client_min_messages;
\c

-- Rules added to a template reach the table that holds rows, and plans
-- cached before the change obey them.
INSERT INTO hvadmin.tf_rules VALUES (1, 1), (2, 2);
PREPARE tf_ins(int, int) AS INSERT INTO hvadmin.tf_rules VALUES ($1, $2);
PREPARE tf_upsert(int, int) AS
  INSERT INTO hvadmin.tf_rules VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = excluded.v;
EXECUTE tf_ins(3, 3);
ALTER TABLE hvadmin.tf_rules ADD CONSTRAINT tf_rules_v CHECK (v > 0);
ALTER TABLE hvadmin.tf_rules ALTER COLUMN v SET NOT NULL;
ALTER TABLE hvadmin.tf_rules ALTER COLUMN v SET DEFAULT 7;
CREATE UNIQUE INDEX tf_rules_id ON hvadmin.tf_rules (id);
SELECT case_name, public.tf_try(probe) AS outcome
  FROM (VALUES ('check, cached plan', 'EXECUTE tf_ins(4, -4)'),
               ('check, fresh statement', 'INSERT INTO hvadmin.tf_rules VALUES (4, -4)'),
               ('not null', 'INSERT INTO hvadmin.tf_rules VALUES (4, NULL)'),
               ('unique', 'INSERT INTO hvadmin.tf_rules VALUES (1, 1)'),
               ('default', 'INSERT INTO hvadmin.tf_rules (id) VALUES (5)'),
               ('on conflict, cached plan', 'EXECUTE tf_upsert(1, 10)')) AS cases(case_name, probe);
SELECT * FROM hvadmin.tf_rules ORDER BY id;
-- Rules dropped from the template leave the table too.
ALTER TABLE hvadmin.tf_rules DROP CONSTRAINT tf_rules_v;
DROP INDEX hvadmin.tf_rules_id;
SELECT public.tf_try('EXECUTE tf_ins(1, -1)') AS check_and_unique_gone;
SELECT count(*) AS indexes FROM pg_index WHERE indrelid = 'pg_temp.tf_rules'::regclass;
-- A rule the rows break fails every statement through the template, cached
-- or not, naming the constraint; the table keeps its rows and can be mended
-- by its own name, and then follows.
ALTER TABLE hvadmin.tf_rules ADD CONSTRAINT tf_rules_small CHECK (v < 5);
SELECT * FROM hvadmin.tf_rules ORDER BY id;
EXECUTE tf_ins(6, 1);
SELECT * FROM pg_temp.tf_rules ORDER BY id, v;
DELETE FROM pg_temp.tf_rules WHERE v >= 5;
SELECT * FROM hvadmin.tf_rules ORDER BY id, v;
SELECT public.tf_try('EXECUTE tf_ins(6, 6)') AS row_breaking_the_rule;

-- A table without a row is made again from the changed template.
SELECT count(*) FROM hvadmin.tf_cols;
SELECT 'pg_temp.tf_cols'::regclass::oid AS old_oid \gset
ALTER TABLE hvadmin.tf_cols ADD COLUMN w text;
SELECT * FROM hvadmin.tf_cols;
SELECT public.tf_columns('pg_temp.tf_cols') AS columns,
       'pg_temp.tf_cols'::regclass::oid <> :old_oid AS made_again;
-- Emptied by DELETE counts as empty too.
INSERT INTO hvadmin.tf_cols VALUES (1, 1, 'a');
DELETE FROM hvadmin.tf_cols;
ALTER TABLE hvadmin.tf_cols DROP COLUMN v;
INSERT INTO hvadmin.tf_cols VALUES (2, 'b');
SELECT * FROM hvadmin.tf_cols;

-- Plans cached before the change: a read of the empty table runs, reading
-- nothing, and is planned again at its next run, on the table made anew; a
-- write stops once (it would write the old columns), then runs on the new
-- table.  Where every cache is discarded at each use (debug_discard_caches),
-- the write is planned again before it runs and goes through the first time:
-- template_follow_1.out holds that outcome.
PREPARE tf_plan_read AS SELECT id, v FROM hvadmin.tf_plan;
PREPARE tf_plan_write(int) AS INSERT INTO hvadmin.tf_plan (id, v) VALUES ($1, $1);
EXECUTE tf_plan_read;
ALTER TABLE hvadmin.tf_plan ADD COLUMN w text;
EXECUTE tf_plan_read;
EXECUTE tf_plan_read;
SELECT * FROM hvadmin.tf_plan;
EXECUTE tf_plan_write(0);
DELETE FROM hvadmin.tf_plan;
ALTER TABLE hvadmin.tf_plan DROP COLUMN w;
SELECT public.tf_try('EXECUTE tf_plan_write(1)') AS first_write;
EXECUTE tf_plan_write(2);
SELECT * FROM hvadmin.tf_plan;

-- A table with rows keeps them: the hint says how to copy them out, and
-- doing so works.
INSERT INTO hvadmin.tf_kept VALUES (1, 1), (2, 2);
ALTER TABLE hvadmin.tf_kept ADD COLUMN w text;
\set VERBOSITY default
SELECT * FROM hvadmin.tf_kept;
CREATE TEMP TABLE saved AS SELECT * FROM pg_temp.tf_kept;
DROP TABLE pg_temp.tf_kept;
INSERT INTO hvadmin.tf_kept (id, v) SELECT id, v FROM saved;
SELECT * FROM hvadmin.tf_kept ORDER BY id;
DROP TABLE saved;

-- A table the session made by hand and the module adopted is not the
-- module's to make again: the structure conflict, as for any such table.
CREATE TEMP TABLE tf_hand (id int, v int);
SELECT count(*) FROM hvadmin.tf_hand;
ALTER TABLE hvadmin.tf_hand ADD COLUMN w text;
SELECT * FROM hvadmin.tf_hand;
DROP TABLE pg_temp.tf_hand;

-- An empty table something of the user's depends on is not made again: the
-- view stays, the error names it; once it is dropped, the next use makes
-- the table anew.
SELECT count(*) FROM hvadmin.tf_viewed;
CREATE TEMP VIEW tf_view AS SELECT * FROM pg_temp.tf_viewed;
SELECT 'pg_temp.tf_viewed'::regclass::oid AS old_oid \gset
ALTER TABLE hvadmin.tf_viewed ADD COLUMN w text;
SELECT * FROM hvadmin.tf_viewed;
SELECT to_regclass('pg_temp.tf_view') IS NOT NULL AS view_kept,
       'pg_temp.tf_viewed'::regclass::oid = :old_oid AS table_kept;
DROP VIEW tf_view;
SELECT * FROM hvadmin.tf_viewed;
SELECT public.tf_columns('pg_temp.tf_viewed') AS columns,
       'pg_temp.tf_viewed'::regclass::oid <> :old_oid AS made_again;
\set VERBOSITY terse

-- The key another session table carries to it does not keep an empty
-- table: it is made again, and the key comes back and checks.
INSERT INTO hvadmin.tf_chi VALUES (1, NULL);
SELECT 'pg_temp.tf_par'::regclass::oid AS old_oid \gset
ALTER TABLE hvadmin.tf_par ADD COLUMN w text;
SELECT count(*) FROM hvadmin.tf_par;
SELECT 'pg_temp.tf_par'::regclass::oid <> :old_oid AS made_again;
SELECT public.tf_try('INSERT INTO hvadmin.tf_chi VALUES (2, 5)') AS key_checks;
INSERT INTO hvadmin.tf_par VALUES (5, 5, 'e');
INSERT INTO hvadmin.tf_chi VALUES (2, 5);
SELECT confrelid::regclass AS key_to FROM pg_constraint
 WHERE conrelid = 'pg_temp.tf_chi'::regclass AND contype = 'f';

-- A serial column's values come from the template's sequence, shared by
-- every session; the session's table does not depend on it, so the
-- template can be dropped while sessions have tables of it.  An identity
-- column's values are the session's own.
INSERT INTO hvadmin.tf_serial (v) VALUES (1), (2);
INSERT INTO hvadmin.tf_ident (v) VALUES (1), (2);
SELECT last_value AS template_sequence FROM hvadmin.tf_serial_id_seq;
SELECT * FROM hvadmin.tf_serial ORDER BY id;
SELECT (SELECT last_value FROM hvadmin.tf_ident_id_seq) AS template_identity_sequence,
       (SELECT string_agg(id::text, ',' ORDER BY id) FROM hvadmin.tf_ident) AS session_ids;
SELECT count(*) AS dependencies_on_template_sequence
  FROM pg_depend d JOIN pg_attrdef a ON d.classid = 'pg_attrdef'::regclass AND d.objid = a.oid
 WHERE a.adrelid = 'pg_temp.tf_serial'::regclass
   AND d.refobjid = 'hvadmin.tf_serial_id_seq'::regclass;
DROP TABLE hvadmin.tf_serial;
SELECT to_regclass('hvadmin.tf_serial') AS template, to_regclass('pg_temp.tf_serial') IS NOT NULL AS session_table_left;
-- Made again under the name, the template starts empty in this session.
CREATE UNLOGGED TABLE hvadmin.tf_serial (id serial, v int);
INSERT INTO hvadmin.halvet_tables SELECT 'tf_serial', 'PRESERVE'
 WHERE NOT EXISTS (SELECT FROM hvadmin.halvet_tables WHERE tmp_name = 'tf_serial');
SELECT count(*) AS rows_of_new_template FROM hvadmin.tf_serial;

SET client_min_messages = warning;
DROP FUNCTION public.tf_try(text), public.tf_columns(text);
DROP SCHEMA hvadmin CASCADE;
