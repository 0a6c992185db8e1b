-- Two-phase commit refuses a transaction that used a template by any road,
-- a read included, since the session's table is a temporary table:
-- PostgreSQL's refusal carries the module's hint, the transaction is rolled
-- back, and the session's rows of earlier transactions stay.
SET client_min_messages = warning;
DROP VIEW IF EXISTS public.tp_view;
RESET client_min_messages;

\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.tp_t (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('tp_t', 'PRESERVE');
CREATE VIEW public.tp_view AS SELECT count(*) AS n FROM hvadmin.tp_t;
INSERT INTO hvadmin.tp_t VALUES (1);

-- A read.
BEGIN;
SELECT count(*) FROM hvadmin.tp_t;
PREPARE TRANSACTION 'halvet_tp_read';
-- A write.
BEGIN;
INSERT INTO hvadmin.tp_t VALUES (2);
PREPARE TRANSACTION 'halvet_tp_write';
-- Through a view.
BEGIN;
SELECT n FROM public.tp_view;
PREPARE TRANSACTION 'halvet_tp_view';
-- COPY out.
BEGIN;
COPY hvadmin.tp_t TO STDOUT;
PREPARE TRANSACTION 'halvet_tp_copy';

-- Nothing was prepared, and the session keeps its earlier row only.
SELECT count(*) AS prepared FROM pg_prepared_xacts WHERE gid LIKE 'halvet\_tp\_%';
SELECT * FROM hvadmin.tp_t ORDER BY id;

-- A temporary table of the user's, no template: PostgreSQL's refusal as it
-- is.
BEGIN;
CREATE TEMP TABLE tp_mine (id int);
PREPARE TRANSACTION 'halvet_tp_mine';

SET client_min_messages = warning;
DROP VIEW public.tp_view;
DROP SCHEMA hvadmin CASCADE;
RESET client_min_messages;
