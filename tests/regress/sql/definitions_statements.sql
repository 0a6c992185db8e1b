-- Stored definitions whose statements name no table: a rule doing NOTIFY,
-- alone or beside a write to a template, and function bodies holding
-- statements that the server refuses there.  Each is defined as without the
-- module (or refused with the server's own message); the statements that
-- name a template still store the template.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.ds (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('ds', 'PRESERVE');
CREATE TABLE public.ds_plain (id int);

\c
INSERT INTO hvadmin.ds VALUES (0);
CREATE RULE ds_notify AS ON INSERT TO public.ds_plain DO ALSO NOTIFY ds_channel;
CREATE RULE ds_instead AS ON DELETE TO public.ds_plain DO INSTEAD NOTIFY ds_channel;
CREATE RULE ds_both AS ON UPDATE TO public.ds_plain
    DO ALSO (NOTIFY ds_channel; INSERT INTO ds VALUES (new.id));
SELECT rulename, definition FROM pg_rules WHERE tablename = 'ds_plain' ORDER BY rulename;
INSERT INTO public.ds_plain VALUES (1);
UPDATE public.ds_plain SET id = 2;
DELETE FROM public.ds_plain;
SELECT * FROM public.ds_plain;
-- The rule's write went to the session's table.
SELECT * FROM hvadmin.ds ORDER BY id;

CREATE PROCEDURE public.ds_proc() LANGUAGE sql
BEGIN ATOMIC
  CREATE TABLE ds_x (a int);
END;
CREATE PROCEDURE public.ds_proc() LANGUAGE sql
BEGIN ATOMIC
  NOTIFY ds_channel;
END;
CREATE FUNCTION public.ds_count() RETURNS bigint LANGUAGE sql
BEGIN ATOMIC
  SELECT count(*) FROM ds;
END;
SELECT pg_get_functiondef('public.ds_count'::regproc) ~ 'hvadmin\.ds' AS stores_template;
SELECT public.ds_count();

DROP FUNCTION public.ds_count();
DROP TABLE public.ds_plain;
DROP SCHEMA hvadmin CASCADE;
