-- A session table's statistics without ANALYZE: a table that has changed
-- more than autovacuum's rule allows since its last analysis is analyzed
-- before the next statement that reads it is planned, so that estimates
-- follow bulk loads.  What any analysis finds stays in the session, never
-- in pg_statistic; the operators' view says when and by whom.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_statistics_estimates;
DROP ROLE IF EXISTS halvet_st_reader;
RESET client_min_messages;
CREATE DATABASE halvet_statistics_estimates;
\c halvet_statistics_estimates
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'jobs', 'id int, status text');
SELECT hvadmin.halvet_create_template('hvadmin', 'batch', 'id int, status text', 'DELETE');
SELECT hvadmin.halvet_create_template('hvadmin', 'small', 'id int, status text');
SELECT hvadmin.halvet_create_template('hvadmin', 'fragile', 'id int, status text');
-- An index expression that fails while the setting says so: the module's
-- analysis of the table fails with it.
CREATE FUNCTION public.st_fragile(v text) RETURNS text
LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF current_setting('halvet_test.fail', true) = 'on' THEN
    RAISE EXCEPTION 'st_fragile refuses';
  END IF;
  RETURN lower(v);
END $$;
CREATE INDEX ON hvadmin.fragile (public.st_fragile(status));
-- The planner's row estimate of a query's top node.
CREATE FUNCTION public.st_rows(query text) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  plan json;
BEGIN
  EXECUTE 'EXPLAIN (FORMAT JSON) ' || query INTO plan;
  RETURN (plan->0->'Plan'->>'Plan Rows')::bigint;
END $$;
-- Rows of pg_statistic for any temporary table of any session.
CREATE FUNCTION public.st_temp_rows() RETURNS bigint
LANGUAGE sql AS $$
  SELECT count(*) FROM pg_statistic s JOIN pg_class c ON c.oid = s.starelid
   WHERE c.relpersistence = 't'
$$;
-- When and by whom this session's table of a template was last analyzed.
CREATE FUNCTION public.st_analyzed(template name) RETURNS TABLE (analyzed boolean, analyzed_by text)
LANGUAGE sql AS $$
  SELECT last_analyzed IS NOT NULL, analyzed_by FROM hvadmin.halvet_session_tables
   WHERE pid = pg_backend_pid() AND template_name = template
$$;
CREATE TABLE public.st_plain AS SELECT g AS id FROM generate_series(1, 100) g;
CREATE ROLE halvet_st_reader;
GRANT SELECT ON hvadmin.jobs TO halvet_st_reader;
GRANT EXECUTE ON FUNCTION public.st_rows(text) TO halvet_st_reader;
\c

-- Estimates after each change, with the automatic analysis and without.
-- A bulk load into an empty table, 90% of it 'done'.
INSERT INTO hvadmin.jobs
  SELECT g, CASE WHEN g % 10 = 0 THEN 'new' ELSE 'done' END FROM generate_series(1, 100000) g;
SET halvet.auto_analyze = off;
SELECT st_rows($$SELECT * FROM hvadmin.jobs WHERE status = 'done'$$) < 5000 AS blind_without;
SELECT * FROM st_analyzed('jobs');
RESET halvet.auto_analyze;
SELECT st_rows($$SELECT * FROM hvadmin.jobs WHERE status = 'done'$$) BETWEEN 80000 AND 100000 AS done_estimate,
       st_rows($$SELECT * FROM hvadmin.jobs WHERE status = 'new'$$) BETWEEN 5000 AND 15000 AS new_estimate;
SELECT * FROM st_analyzed('jobs');
SELECT st_temp_rows() AS temp_rows_in_catalogue;
-- A second load of as many rows, all 'x'.
INSERT INTO hvadmin.jobs SELECT g, 'x' FROM generate_series(1, 100000) g;
SELECT st_rows($$SELECT * FROM hvadmin.jobs WHERE status = 'x'$$) BETWEEN 80000 AND 120000 AS x_estimate;
-- A few changes (below the threshold) change nothing.
INSERT INTO hvadmin.jobs SELECT g, 'few' FROM generate_series(1, 40) g;
SELECT st_rows($$SELECT * FROM hvadmin.jobs WHERE status = 'few'$$) < 40 AS few_unseen;
-- After TRUNCATE the table has no statistics; a load of 1,000 is seen.
TRUNCATE hvadmin.jobs;
SELECT * FROM st_analyzed('jobs');
SELECT st_rows($$SELECT * FROM hvadmin.jobs WHERE status = 'x'$$) < 100 AS x_gone;
INSERT INTO hvadmin.jobs SELECT g, 'y' FROM generate_series(1, 1000) g;
SELECT st_rows($$SELECT * FROM hvadmin.jobs WHERE status = 'y'$$) BETWEEN 900 AND 1100 AS y_estimate;
SELECT * FROM st_analyzed('jobs');

-- The user's ANALYZE says 'user'; rolled back, the session forgets it.
BEGIN;
DELETE FROM hvadmin.jobs WHERE id > 10;
ANALYZE hvadmin.jobs;
SELECT * FROM st_analyzed('jobs');
ROLLBACK;
SELECT * FROM st_analyzed('jobs');
ANALYZE hvadmin.jobs;
SELECT * FROM st_analyzed('jobs');
SELECT st_temp_rows() AS temp_rows_in_catalogue;

-- ANALYZE of some columns leaves the others' statistics as they were,
-- as PostgreSQL leaves their rows.
SET halvet.auto_analyze = off;
INSERT INTO hvadmin.jobs SELECT g, 'z' FROM generate_series(1001, 3000) g;
ANALYZE hvadmin.jobs (id);
SELECT st_rows($$SELECT * FROM hvadmin.jobs WHERE id > 2000$$) BETWEEN 700 AND 1300 AS id_fresh,
       st_rows($$SELECT * FROM hvadmin.jobs WHERE status = 'y'$$) > 2000 AS status_kept;
RESET halvet.auto_analyze;

-- A DELETE ROWS table: analyzed in the transaction that loads it, its
-- statistics gone with its rows at commit.
BEGIN;
INSERT INTO hvadmin.batch
  SELECT g, CASE WHEN g % 10 = 0 THEN 'new' ELSE 'done' END FROM generate_series(1, 100000) g;
SELECT st_rows($$SELECT * FROM hvadmin.batch WHERE status = 'done'$$) BETWEEN 80000 AND 100000 AS batch_estimate;
SELECT st_temp_rows() AS temp_rows_in_catalogue;
COMMIT;
SELECT * FROM st_analyzed('batch');
BEGIN;
INSERT INTO hvadmin.batch SELECT g, 'new' FROM generate_series(1, 30) g;
SELECT st_rows($$SELECT * FROM hvadmin.batch WHERE status = 'done'$$) < 100 AS old_batch_gone;
COMMIT;

-- Below the threshold nothing is analyzed.
INSERT INTO hvadmin.small SELECT g, 'a' FROM generate_series(1, 40) g;
SELECT st_rows($$SELECT * FROM hvadmin.small WHERE status = 'a'$$) > 0 AS planned;
SELECT * FROM st_analyzed('small');

-- Not in a READ ONLY transaction, where ANALYZE is refused.
TRUNCATE hvadmin.small;
INSERT INTO hvadmin.small SELECT g, 'b' FROM generate_series(1, 5000) g;
BEGIN READ ONLY;
SELECT st_rows($$SELECT * FROM hvadmin.small WHERE status = 'b'$$) < 1000 AS read_only_blind;
COMMIT;
SELECT st_rows($$SELECT * FROM hvadmin.small WHERE status = 'b'$$) BETWEEN 4500 AND 5500 AS analyzed_after;
SELECT * FROM st_analyzed('small');

-- ANALYZE of several tables runs a transaction for each: none leaves a
-- row behind.
ANALYZE hvadmin.small, hvadmin.jobs, public.st_plain;
SELECT * FROM st_analyzed('small');
SELECT * FROM st_analyzed('jobs');
SELECT st_temp_rows() AS temp_rows_in_catalogue,
       (SELECT count(*) > 0 FROM pg_stats WHERE tablename = 'st_plain') AS plain_has_rows;

-- A table made again (dropped, then made at the next use) starts without.
DROP TABLE pg_temp.small;
INSERT INTO hvadmin.small SELECT g, 'b' FROM generate_series(1, 40) g;
SELECT * FROM st_analyzed('small');
SELECT st_rows($$SELECT * FROM hvadmin.small WHERE status = 'b'$$) < 20 AS remade_blind;

-- An analysis that fails is a warning; the statement goes on, and the
-- next one does not try again.
INSERT INTO hvadmin.fragile SELECT g, 'A' FROM generate_series(1, 1000) g;
SET halvet_test.fail = on;
SELECT count(*) FROM hvadmin.fragile WHERE status = 'A';
SELECT count(*) FROM hvadmin.fragile WHERE status = 'A';
RESET halvet_test.fail;
SELECT * FROM st_analyzed('fragile');

-- A role that may not ANALYZE the session's table reads it unanalyzed,
-- without a word.
TRUNCATE hvadmin.jobs;
INSERT INTO hvadmin.jobs SELECT g, 'r' FROM generate_series(1, 5000) g;
GRANT SELECT ON pg_temp.jobs TO halvet_st_reader;
SET ROLE halvet_st_reader;
SELECT st_rows($$SELECT * FROM hvadmin.jobs WHERE status = 'r'$$) < 1000 AS reader_blind;
RESET ROLE;
SELECT * FROM st_analyzed('jobs');
SELECT st_rows($$SELECT * FROM hvadmin.jobs WHERE status = 'r'$$) BETWEEN 4500 AND 5500 AS owner_sees;

-- A column of the session's table whose type changes (here by hand, with
-- the module off) loses its statistics, as PostgreSQL drops them.
SET halvet.enabled = off;
SELECT st_rows($$SELECT * FROM pg_temp.jobs WHERE status = 'r'$$) BETWEEN 4500 AND 5500 AS before_alter;
ALTER TABLE pg_temp.jobs ALTER COLUMN status TYPE varchar(20);
SELECT st_rows($$SELECT * FROM pg_temp.jobs WHERE status = 'r'$$) < 1000 AS after_alter;
DROP TABLE pg_temp.jobs;
RESET halvet.enabled;

-- A hand-made temporary table is PostgreSQL's own business.
CREATE TEMP TABLE st_handmade AS SELECT g AS id FROM generate_series(1, 100) g;
ANALYZE st_handmade;
SELECT count(*) > 0 AS handmade_rows FROM pg_statistic WHERE starelid = 'st_handmade'::regclass;
SELECT st_temp_rows() = (SELECT count(*) FROM pg_statistic WHERE starelid = 'st_handmade'::regclass)
  AS only_handmade;

\c :regress_db
DROP DATABASE halvet_statistics_estimates;
DROP ROLE halvet_st_reader;
