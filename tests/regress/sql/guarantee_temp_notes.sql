-- The module's note on a temporary table goes when the table goes: making
-- and dropping temporary tables, each in a transaction of its own, leaves
-- the memory that holds the notes as it was.
CREATE PROCEDURE public.gtn_churn(n int) LANGUAGE plpgsql AS $$
BEGIN
    FOR i IN 1..n LOOP
        EXECUTE format('CREATE TEMP TABLE gtn_churn_%s (a int)', i);
        EXECUTE format('DROP TABLE gtn_churn_%s', i);
        COMMIT;
    END LOOP;
END $$;
CREATE TEMP TABLE gtn_keep (a int);
SELECT total_bytes AS notes_before
  FROM pg_backend_memory_contexts WHERE name = 'halvet temp table notes' \gset
CALL public.gtn_churn(1000);
SELECT total_bytes = :notes_before AS notes_flat
  FROM pg_backend_memory_contexts WHERE name = 'halvet temp table notes';
-- A table dropped by a transaction that rolls back keeps its note: made by
-- hand to empty itself at commit, it is adopted for a template whose rows
-- go at commit, which it could not be without the note.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
RESET client_min_messages;
CREATE UNLOGGED TABLE hvadmin.gtn_t (a int);
INSERT INTO hvadmin.halvet_tables VALUES ('gtn_t', 'DELETE');
\c
CREATE TEMP TABLE gtn_t (a int) ON COMMIT DELETE ROWS;
BEGIN;
DROP TABLE gtn_t;
ROLLBACK;
SELECT count(*) AS adopted FROM hvadmin.gtn_t;
SELECT count(*) AS session_tables FROM pg_class
 WHERE relnamespace = pg_my_temp_schema() AND relname = 'gtn_t';
DROP PROCEDURE public.gtn_churn(int);
