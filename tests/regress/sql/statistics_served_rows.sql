-- The planner reads a session table's statistics from the session's own
-- rows, not from copies.  A function the planner calls while it holds them
-- (here an operator's, called by its selectivity estimator for each most
-- common value) may analyze the table again, and a subtransaction's end then
-- lets go of the rows the planner holds: they stay whole until it is done,
-- so its estimate is the one it makes without the function's analysis.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_statistics_served;
RESET client_min_messages;
CREATE DATABASE halvet_statistics_served;
\c halvet_statistics_served
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'sv', 'id int, status text');
-- Equality on text that, when asked, analyzes the table inside a block that
-- catches errors (a subtransaction) before it compares 'new' with anything.
CREATE FUNCTION public.sv_eq(a text, b text) RETURNS boolean
LANGUAGE plpgsql AS $$
BEGIN
  IF current_setting('halvet_test.reanalyze', true) = 'on' AND a = 'new' THEN
    BEGIN
      ANALYZE hvadmin.sv;
    EXCEPTION WHEN others THEN
      RAISE WARNING 'sv_eq: %', SQLERRM;
    END;
  END IF;
  RETURN a = b;
END $$;
CREATE OPERATOR public.=== (FUNCTION = public.sv_eq, LEFTARG = text, RIGHTARG = text,
                            RESTRICT = eqsel);
-- The planner's row estimate of a query's top node.
CREATE FUNCTION public.sv_rows(query text) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  plan json;
BEGIN
  EXECUTE 'EXPLAIN (FORMAT JSON) ' || query INTO plan;
  RETURN (plan->0->'Plan'->>'Plan Rows')::bigint;
END $$;
\c

-- 'new' is the one most common value; the others, 450 of them, 20 rows each.
INSERT INTO hvadmin.sv
  SELECT g, CASE WHEN g % 10 = 0 THEN 'new' ELSE 'v' || (g % 500) END
    FROM generate_series(1, 10000) g;
SET halvet.auto_analyze = off;

-- The statistics the planner holds were made in this transaction, so the
-- function's analysis, at the end of its block, is the one that replaces
-- them; the estimate of a value that is not among the most common reads
-- the number of distinct values after the function has run, as it finds
-- the value among none of them.
BEGIN;
ANALYZE hvadmin.sv;
SELECT public.sv_rows($q$SELECT * FROM hvadmin.sv WHERE status === 'none'$q$) AS plain_estimate,
       public.sv_rows($q$SELECT * FROM hvadmin.sv WHERE status === 'new'$q$) AS common_estimate;
SET LOCAL halvet_test.reanalyze = on;
SELECT public.sv_rows($q$SELECT * FROM hvadmin.sv WHERE status === 'none'$q$) AS estimate_while_reanalyzed,
       public.sv_rows($q$SELECT * FROM hvadmin.sv WHERE status === 'new'$q$) AS common_while_reanalyzed;
SELECT public.sv_rows($q$SELECT * FROM hvadmin.sv WHERE status === 'none'$q$) AS estimate_reanalyzed_again;
COMMIT;

-- After the commit, and once the statistics are older than the transaction.
SET halvet_test.reanalyze = on;
SELECT public.sv_rows($q$SELECT * FROM hvadmin.sv WHERE status === 'none'$q$) AS estimate_after_commit;
BEGIN;
SELECT public.sv_rows($q$SELECT * FROM hvadmin.sv WHERE status === 'none'$q$) AS estimate_in_next_xact;
ROLLBACK;
RESET halvet_test.reanalyze;
SELECT public.sv_rows($q$SELECT * FROM hvadmin.sv WHERE status === 'none'$q$) AS estimate_after_rollback;
SELECT count(*) AS rows_new FROM hvadmin.sv WHERE status = 'new';

\c :regress_db
SET client_min_messages = warning;
DROP DATABASE halvet_statistics_served;
