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

-- Behind a transaction pooler: once a SET LOCAL transaction has used a
-- firm's template, the firm's next SET LOCAL transactions that write only
-- ordinary tables are prepared as without the module, and the firm's
-- tables kept between them stay empty.
CREATE SCHEMA tp_firm;
CREATE TABLE tp_firm.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE tp_firm.tp_f (id int);
INSERT INTO tp_firm.halvet_tables VALUES ('tp_f', 'PRESERVE');
CREATE TABLE public.tp_plain (id int);
BEGIN;
SET LOCAL halvet.schema = 'tp_firm';
INSERT INTO tp_firm.tp_f VALUES (1);
COMMIT;
BEGIN;
SET LOCAL halvet.schema = 'tp_firm';
INSERT INTO public.tp_plain VALUES (1);
PREPARE TRANSACTION 'halvet_tp_pooled_1';
COMMIT PREPARED 'halvet_tp_pooled_1';
BEGIN;
SET LOCAL halvet.schema = 'tp_firm';
INSERT INTO public.tp_plain VALUES (2);
PREPARE TRANSACTION 'halvet_tp_pooled_2';
COMMIT PREPARED 'halvet_tp_pooled_2';
BEGIN;
SET LOCAL halvet.schema = 'tp_firm';
SELECT (SELECT count(*) FROM public.tp_plain) AS prepared_rows,
       (SELECT count(*) FROM tp_firm.tp_f) AS kept_rows;
COMMIT;

SET client_min_messages = warning;
DROP VIEW public.tp_view;
DROP TABLE public.tp_plain;
DROP SCHEMA tp_firm CASCADE;
DROP SCHEMA hvadmin CASCADE;
RESET client_min_messages;
