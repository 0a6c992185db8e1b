-- Registries the kit did not make are adopted: CREATE EXTENSION adopts
-- every registry it finds (the shared one and the firms'), and
-- halvet_setup_firm the one of a firm made by hand later.  An adopted
-- registry announces its changes (its change triggers) and each template
-- it lists is guarded, as if the kit had made both: a write that is not
-- rerouted is refused.  A template that cannot be guarded is named in a
-- warning; a table of that name that is no registry is refused.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_kit_adopt;
RESET client_min_messages;
CREATE DATABASE halvet_kit_adopt;
\c halvet_kit_adopt
-- Before the extension: a shared registry and a firm's, made by hand; one
-- template holds a row written without the module.
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name varchar(63), on_commit varchar(10));
CREATE UNLOGGED TABLE hvadmin.ad_shared (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('ad_shared', 'PRESERVE');
CREATE SCHEMA firm_ad;
CREATE TABLE firm_ad.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE firm_ad.ad_firm (id int);
CREATE UNLOGGED TABLE firm_ad.ad_full (id int);
INSERT INTO firm_ad.ad_full VALUES (1);
INSERT INTO firm_ad.halvet_tables VALUES ('ad_firm', 'DELETE'), ('ad_full', 'PRESERVE');
CREATE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT NULL::text $$;
CREATE FUNCTION public.ad_triggers() RETURNS TABLE (on_table text, tgname name, enabled "char")
LANGUAGE sql AS $$
  SELECT t.tgrelid::regclass::text, t.tgname, t.tgenabled FROM pg_trigger t
   WHERE t.tgname LIKE 'halvet%'
   ORDER BY t.tgrelid::regclass::text COLLATE "C", t.tgname
$$;

CREATE EXTENSION halvet;
SELECT * FROM public.ad_triggers();
SELECT obj_description('firm_ad.halvet_tables'::regclass, 'pg_class') AS note;

-- With the module off, the guards refuse what is not rerouted.
SET halvet.enabled = off;
INSERT INTO hvadmin.ad_shared VALUES (1);
INSERT INTO firm_ad.ad_firm VALUES (1);
RESET halvet.enabled;
-- With it on, each session writes its own tables.
SET halvet.schema = 'firm_ad';
INSERT INTO hvadmin.ad_shared VALUES (2);
INSERT INTO firm_ad.ad_firm VALUES (2);
SELECT count(*) AS session_rows FROM hvadmin.ad_shared;
RESET halvet.schema;
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM hvadmin.ad_shared;
RESET halvet.enabled;

-- A firm registry made by hand after the extension: halvet_setup_firm
-- adopts it; a second call changes nothing.
\c
CREATE SCHEMA firm_later;
CREATE TABLE firm_later.halvet_tables (tmp_name name, on_commit name);
CREATE UNLOGGED TABLE firm_later.ad_later (id int);
INSERT INTO firm_later.halvet_tables VALUES ('ad_later', 'PRESERVE');
SELECT count(*) AS triggers_before FROM pg_trigger
 WHERE tgrelid IN ('firm_later.halvet_tables'::regclass, 'firm_later.ad_later'::regclass);
SELECT hvadmin.halvet_setup_firm('firm_later');
SELECT hvadmin.halvet_setup_firm('firm_later');
SELECT * FROM public.ad_triggers() WHERE on_table LIKE 'firm_later.%';
-- Its registry now announces its changes: a template registered there
-- by hand is guarded by the change trigger, and used by the session.
CREATE UNLOGGED TABLE firm_later.ad_added (id int);
INSERT INTO firm_later.halvet_tables VALUES ('ad_added', 'PRESERVE');
SELECT * FROM public.ad_triggers() WHERE on_table = 'firm_later.ad_added';
SET halvet.schema = 'firm_later';
INSERT INTO firm_later.ad_added VALUES (5);
SELECT * FROM firm_later.ad_added;
RESET halvet.schema;
SET halvet.enabled = off;
SELECT count(*) AS template_rows FROM firm_later.ad_added;
RESET halvet.enabled;

-- A table of the registry's name that the module would not read is no
-- registry, and is not adopted.
CREATE SCHEMA firm_odd;
CREATE TABLE firm_odd.halvet_tables (tmp_name int, on_commit text);
SELECT hvadmin.halvet_setup_firm('firm_odd');
SELECT count(*) AS triggers FROM pg_trigger WHERE tgrelid = 'firm_odd.halvet_tables'::regclass;

\c :regress_db
DROP DATABASE halvet_kit_adopt;
