-- A registry made by hand after the extension announces none of its
-- changes: a session reads it afresh in each transaction that names an
-- unlogged table of its schema (a template or not, by a statement, EXECUTE
-- or a function's cached plan), and in no other.  Adopted, its change
-- triggers announce every change, and the reads stop after the first one
-- that finds the triggers; with its triggers disabled, a change made
-- without them is seen, and the reads start again.  The database's
-- registry_reads counter shows each read.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_handmade_reads;
RESET client_min_messages;
CREATE DATABASE halvet_handmade_reads;
\c halvet_handmade_reads
SET client_min_messages = warning;
CREATE EXTENSION halvet;
RESET client_min_messages;
CREATE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT NULL::text $$;
CREATE SCHEMA firm_hr;
CREATE TABLE firm_hr.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_hr.hr_t (id int);
CREATE UNLOGGED TABLE firm_hr.hr_plain (id int);
CREATE UNLOGGED TABLE firm_hr.hr_new (id int);
CREATE TABLE firm_hr.hr_logged (id int);
CREATE TABLE public.hr_ordinary (id int);
INSERT INTO firm_hr.halvet_tables VALUES ('hr_t', 'PRESERVE');
-- The reads counted since the last call.
CREATE TABLE public.hr_seen (n bigint);
INSERT INTO public.hr_seen VALUES (0);
CREATE FUNCTION public.hr_new_reads() RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  old_n bigint;
  now_n bigint;
BEGIN
  SELECT n INTO old_n FROM public.hr_seen;
  SELECT registry_reads INTO now_n FROM hvadmin.halvet_counters
   WHERE datname = current_database();
  UPDATE public.hr_seen SET n = now_n;
  RETURN now_n - old_n;
END $$;
CREATE FUNCTION public.hr_write_plain() RETURNS void
LANGUAGE plpgsql AS $$ BEGIN INSERT INTO firm_hr.hr_plain VALUES (7); END $$;

\c
SET halvet.schema = 'firm_hr';
INSERT INTO firm_hr.hr_t VALUES (1);
PREPARE hr_sel AS SELECT count(*) FROM firm_hr.hr_t;
SELECT public.hr_write_plain();
SELECT public.hr_new_reads() >= 1 AS first_load;

-- A read for each transaction that names a table of the schema, however
-- many statements it has (five: in the first transaction a table that is
-- no template is looked up once more, as a table met there for the first
-- time); none for a transaction of ordinary tables, nor for a logged table
-- of the schema.
BEGIN;
INSERT INTO firm_hr.hr_t VALUES (2);
SELECT count(*) FROM firm_hr.hr_t;
SELECT count(*) FROM firm_hr.hr_plain;
COMMIT;
SELECT count(*) FROM firm_hr.hr_plain;
EXECUTE hr_sel;
SELECT public.hr_write_plain();
SELECT public.hr_new_reads() AS reads_of_four_transactions;
INSERT INTO public.hr_ordinary VALUES (1);
SELECT count(*) FROM public.hr_ordinary;
SELECT count(*) FROM firm_hr.hr_logged;
SELECT public.hr_new_reads() AS reads_of_other_tables;

-- Adopted: the adoption's transaction reads the registry (it names the
-- templates) and finds the triggers, the next reference to a table that
-- is no template looks it up once; then nothing is read any more.
SELECT hvadmin.halvet_setup_firm('firm_hr')::text AS adopted;
SELECT count(*) FROM firm_hr.hr_t;
SELECT count(*) FROM firm_hr.hr_t;
SELECT count(*) FROM firm_hr.hr_plain;
EXECUTE hr_sel;
SELECT public.hr_new_reads() AS reads_after_adoption;
SELECT count(*) FROM firm_hr.hr_t;
EXECUTE hr_sel;
SELECT public.hr_new_reads() AS reads_of_an_adopted_registry;

-- A change announced by the triggers is seen at the next statement.
INSERT INTO firm_hr.halvet_tables VALUES ('hr_new', 'PRESERVE');
INSERT INTO firm_hr.hr_new VALUES (1);
SELECT public.hr_new_reads() > 0 AS announced_change_read;

-- Its row trigger disabled, the registry is read in each transaction
-- again, and a change made without the trigger is seen all the same.
ALTER TABLE firm_hr.halvet_tables DISABLE TRIGGER halvet_registry_changed;
SELECT count(*) FROM firm_hr.hr_t;
DELETE FROM firm_hr.halvet_tables WHERE tmp_name = 'hr_new';
SELECT public.hr_new_reads() > 0 AS reads_start_again;
INSERT INTO firm_hr.hr_new VALUES (2);
SELECT count(*) FROM firm_hr.hr_new;
SELECT public.hr_new_reads() AS reads_of_two_transactions;

-- What each table holds itself, and what this session's tables hold.
SET halvet.enabled = off;
SELECT 'hr_t' AS t, (SELECT count(*) FROM firm_hr.hr_t) AS own_rows,
       (SELECT count(*) FROM pg_temp.hr_t) AS session_rows
UNION ALL
SELECT 'hr_plain', (SELECT count(*) FROM firm_hr.hr_plain), NULL
UNION ALL
SELECT 'hr_new', (SELECT count(*) FROM firm_hr.hr_new),
       (SELECT count(*) FROM pg_temp.hr_new);
RESET halvet.enabled;

\c :regress_db
DROP DATABASE halvet_handmade_reads;
