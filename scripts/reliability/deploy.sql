-- A small halvet deployment: the shared schema with two templates and a firm
-- schema with two more, one of each ON COMMIT action in each, and the
-- tablespace function.  The reliability runs install it into the databases
-- they test, so that every session of those runs has templates to load.
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hvadmin.rel_keep (id int PRIMARY KEY, owner int, val text);
CREATE UNLOGGED TABLE hvadmin.rel_xact (id int, owner int, val text);
INSERT INTO hvadmin.halvet_tables VALUES ('rel_keep', 'PRESERVE'), ('rel_xact', 'DELETE');

CREATE SCHEMA rel_firm;
CREATE TABLE rel_firm.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE rel_firm.frm_keep (id int PRIMARY KEY, owner int, val text);
CREATE UNLOGGED TABLE rel_firm.frm_xact (id int, owner int, val text);
INSERT INTO rel_firm.halvet_tables VALUES ('frm_keep', 'PRESERVE'), ('frm_xact', 'DELETE');

CREATE FUNCTION public.get_temp_tablespace() RETURNS text
    LANGUAGE sql AS $$ SELECT ''::text $$;
GRANT USAGE ON SCHEMA hvadmin, rel_firm TO PUBLIC;
GRANT SELECT ON ALL TABLES IN SCHEMA hvadmin, rel_firm TO PUBLIC;
