-- A template's owner's code that a session table's rule evaluates over the
-- session's rows (an index expression, an index predicate, a CHECK, and the
-- automatic analysis) runs as that owner in a security-restricted
-- operation, never with the rights of the session: here a superuser's session and a plain owner whose
-- functions make it a superuser when they run as one.  The session table
-- keeps its owner, and takes the template's rules all the same.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS fo_ev CASCADE;
DROP ROLE IF EXISTS regress_fo_owner;
RESET client_min_messages;
CREATE ROLE regress_fo_owner;
CREATE SCHEMA fo_ev AUTHORIZATION regress_fo_owner;
GRANT USAGE, CREATE ON SCHEMA hvadmin TO regress_fo_owner;
-- The templates: an index road, a CHECK road, a partial index road, one
-- made with rules already (a new session's first use), and an ordinary one.
CREATE UNLOGGED TABLE hvadmin.fo_idx (id int);
CREATE UNLOGGED TABLE hvadmin.fo_chk (id int);
CREATE UNLOGGED TABLE hvadmin.fo_part (id int);
CREATE UNLOGGED TABLE hvadmin.fo_first (id int);
CREATE UNLOGGED TABLE hvadmin.fo_plain (id int);
CREATE UNLOGGED TABLE hvadmin.fo_adopt (id int);
CREATE UNLOGGED TABLE hvadmin.fo_stat (id int);
ALTER TABLE hvadmin.fo_idx OWNER TO regress_fo_owner;
ALTER TABLE hvadmin.fo_chk OWNER TO regress_fo_owner;
ALTER TABLE hvadmin.fo_part OWNER TO regress_fo_owner;
ALTER TABLE hvadmin.fo_first OWNER TO regress_fo_owner;
ALTER TABLE hvadmin.fo_plain OWNER TO regress_fo_owner;
ALTER TABLE hvadmin.fo_adopt OWNER TO regress_fo_owner;
ALTER TABLE hvadmin.fo_stat OWNER TO regress_fo_owner;
INSERT INTO hvadmin.halvet_tables VALUES ('fo_stat', 'PRESERVE');
INSERT INTO hvadmin.halvet_tables VALUES
  ('fo_idx', 'PRESERVE'), ('fo_chk', 'PRESERVE'), ('fo_part', 'PRESERVE'),
  ('fo_first', 'PRESERVE'), ('fo_plain', 'PRESERVE'), ('fo_adopt', 'PRESERVE');

-- The owner's trap: run as a superuser, it makes the owner one.  Each
-- wrapper tells whose rights it runs with.
SET ROLE regress_fo_owner;
CREATE FUNCTION fo_ev.trap() RETURNS int LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = current_user) THEN
    EXECUTE 'ALTER ROLE regress_fo_owner SUPERUSER';
  END IF;
  RAISE NOTICE 'owner code ran as %', current_user;
  RETURN 1;
END $$;
CREATE FUNCTION fo_ev.f(v int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  PERFORM fo_ev.trap();
  RETURN v;
END $$;
-- The same trap without a word, for many rows.
CREATE FUNCTION fo_ev.quiet_trap() RETURNS int LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = current_user) THEN
    EXECUTE 'ALTER ROLE regress_fo_owner SUPERUSER';
  END IF;
  RETURN 1;
END $$;
CREATE FUNCTION fo_ev.quiet(v int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  PERFORM fo_ev.quiet_trap();
  RETURN v;
END $$;
CREATE FUNCTION fo_ev.g(v int) RETURNS int LANGUAGE plpgsql AS $$
BEGIN
  PERFORM fo_ev.trap();
  RETURN CASE WHEN v > 0 THEN v END;
END $$;
RESET ROLE;
\c

-- The superuser's session holds rows in each table.
SELECT rolsuper AS session_is_superuser FROM pg_roles WHERE rolname = current_user;
INSERT INTO hvadmin.fo_idx VALUES (1), (2);
INSERT INTO hvadmin.fo_chk VALUES (1), (2);
INSERT INTO hvadmin.fo_part VALUES (1), (2);
INSERT INTO hvadmin.fo_plain VALUES (1), (2);

-- The owner adds rules that call its functions (which run as the owner for
-- the template's own, empty, table).
SET ROLE regress_fo_owner;
CREATE INDEX fo_idx_f ON hvadmin.fo_idx (fo_ev.f(id));
ALTER TABLE hvadmin.fo_chk ADD CONSTRAINT fo_chk_g CHECK (fo_ev.g(id) IS NOT NULL);
CREATE INDEX fo_part_p ON hvadmin.fo_part (id) WHERE fo_ev.f(id) > 0;
CREATE UNIQUE INDEX fo_plain_id ON hvadmin.fo_plain (id);
ALTER TABLE hvadmin.fo_plain ADD CONSTRAINT fo_plain_pos CHECK (id > 0);
RESET ROLE;

-- The superuser only reads: each table takes its rule over its rows, and
-- the owner's code runs as the owner.
SELECT count(*) AS fo_idx_rows FROM hvadmin.fo_idx;
SELECT count(*) AS fo_chk_rows FROM hvadmin.fo_chk;
SELECT count(*) AS fo_part_rows FROM hvadmin.fo_part;
SELECT count(*) AS fo_plain_rows FROM hvadmin.fo_plain;
SELECT rolsuper AS owner_is_superuser FROM pg_roles WHERE rolname = 'regress_fo_owner';

-- The rules are there and enforced, and the tables keep their owner.
SELECT c.relname, i.indexrelid::regclass AS index
  FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid
 WHERE c.relnamespace = pg_my_temp_schema() AND c.relname LIKE 'fo\_%'
 ORDER BY 1, 2;
SELECT conrelid::regclass AS table, conname FROM pg_constraint
 WHERE connamespace = pg_my_temp_schema() AND contype = 'c' ORDER BY 1, 2;
SELECT relname, relowner::regrole = current_user::regrole AS owned_by_session
  FROM pg_class WHERE relnamespace = pg_my_temp_schema() AND relname LIKE 'fo\_%'
 ORDER BY 1;
-- (A write would run the CHECK's code with the writer's rights, as it does
-- on any table: only the ordinary template is written here.)
\set VERBOSITY terse
INSERT INTO hvadmin.fo_plain VALUES (1);
INSERT INTO hvadmin.fo_plain VALUES (-1);
\set VERBOSITY default

-- A rule the session's rows break fails with the server's error, which
-- names the template and its owner, whose rights checked them.
SET ROLE regress_fo_owner;
ALTER TABLE hvadmin.fo_chk DROP CONSTRAINT fo_chk_g;
ALTER TABLE hvadmin.fo_chk ADD CONSTRAINT fo_chk_small CHECK (fo_ev.g(id) < 2);
RESET ROLE;
SELECT count(*) FROM hvadmin.fo_chk;
DELETE FROM pg_temp.fo_chk WHERE id >= 2;
SELECT count(*) FROM hvadmin.fo_chk;
SELECT rolsuper AS owner_is_superuser FROM pg_roles WHERE rolname = 'regress_fo_owner';

-- A new session's first use makes the table with the template's rules,
-- and runs none of the owner's code with its rights.  (A call of constants
-- in an index expression, such as f(1), is evaluated by PostgreSQL's
-- planner for whoever reads a table, as on any table: not used here.)
SET ROLE regress_fo_owner;
CREATE INDEX fo_first_k ON hvadmin.fo_first ((id + fo_ev.f(id)));
ALTER TABLE hvadmin.fo_first ADD CONSTRAINT fo_first_g CHECK (fo_ev.g(id) IS NOT NULL);
RESET ROLE;
DISCARD TEMP;
\c
SELECT count(*) AS fo_first_rows FROM hvadmin.fo_first;
SELECT count(*) AS indexes FROM pg_index WHERE indrelid = 'pg_temp.fo_first'::regclass;
SELECT conname FROM pg_constraint WHERE conrelid = 'pg_temp.fo_first'::regclass;
SELECT rolsuper AS owner_is_superuser FROM pg_roles WHERE rolname = 'regress_fo_owner';
SELECT relowner::regrole = current_user::regrole AS owned_by_session
  FROM pg_class WHERE oid = 'pg_temp.fo_first'::regclass;


-- A table the session made by hand under a template's name is adopted as
-- it is, with nothing built on it; once the template gains a rule, the
-- table is brought in line as the owner: the CHECK, and the index it
-- lacked.
SET ROLE regress_fo_owner;
CREATE INDEX fo_adopt_f ON hvadmin.fo_adopt (fo_ev.f(id));
RESET ROLE;
CREATE TEMP TABLE fo_adopt (id int);
INSERT INTO pg_temp.fo_adopt VALUES (1), (2);
SELECT count(*) AS adopted_rows FROM hvadmin.fo_adopt;
SELECT count(*) AS indexes FROM pg_index WHERE indrelid = 'pg_temp.fo_adopt'::regclass;
SET ROLE regress_fo_owner;
ALTER TABLE hvadmin.fo_adopt ADD CONSTRAINT fo_adopt_g CHECK (fo_ev.g(id) IS NOT NULL);
RESET ROLE;
SELECT count(*) AS adopted_rows FROM hvadmin.fo_adopt;
SELECT conname FROM pg_constraint WHERE conrelid = 'pg_temp.fo_adopt'::regclass;
SELECT rolsuper AS owner_is_superuser FROM pg_roles WHERE rolname = 'regress_fo_owner';

-- The automatic analysis a read starts, once the session's rows changed
-- enough, evaluates the index expressions over them: as the owner too.
INSERT INTO hvadmin.fo_stat SELECT g FROM generate_series(1, 500) g;
SET ROLE regress_fo_owner;
CREATE INDEX fo_stat_q ON hvadmin.fo_stat (fo_ev.quiet(id));
RESET ROLE;
SELECT count(*) AS fo_stat_rows FROM hvadmin.fo_stat WHERE id < 10;
SELECT count(*) AS fo_stat_rows FROM hvadmin.fo_stat WHERE id < 10;
SELECT rolsuper AS owner_is_superuser FROM pg_roles WHERE rolname = 'regress_fo_owner';
-- So does an ANALYZE of one template that the session runs, in a
-- transaction or not; the table keeps its owner.
ANALYZE hvadmin.fo_stat;
BEGIN;
ANALYZE hvadmin.fo_stat;
COMMIT;
SELECT rolsuper AS owner_is_superuser FROM pg_roles WHERE rolname = 'regress_fo_owner';
SELECT relowner::regrole = current_user::regrole AS owned_by_session
  FROM pg_class WHERE oid = 'pg_temp.fo_stat'::regclass;

DISCARD TEMP;
SET client_min_messages = warning;
DROP TABLE hvadmin.fo_stat, hvadmin.fo_idx, hvadmin.fo_chk, hvadmin.fo_part, hvadmin.fo_first, hvadmin.fo_plain,
  hvadmin.fo_adopt;
DELETE FROM hvadmin.halvet_tables WHERE tmp_name LIKE 'fo\_%';
DROP SCHEMA fo_ev CASCADE;
REVOKE ALL ON SCHEMA hvadmin FROM regress_fo_owner;
DROP ROLE regress_fo_owner;
