-- A registry with a unique index on tmp_name is not read at a session's
-- first statement: each relation of its schema is looked up in the index
-- when a statement first names it, and what the look-up found, template or
-- not, holds until the registry or the relation changes.  Kit registries
-- (their change triggers announce every change) and a registry made by
-- hand with a primary key (whose writes no one announces) side by side.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_registry_by_name;
RESET client_min_messages;
CREATE DATABASE halvet_registry_by_name;
\c halvet_registry_by_name
SET client_min_messages = warning;
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'bn_a', 'id int');
SELECT hvadmin.halvet_create_template('hvadmin', 'bn_per_xact', 'id int', 'DELETE');
CREATE UNLOGGED TABLE hvadmin.bn_late (id int);
SELECT hvadmin.halvet_setup_firm('bn_firm');
SELECT hvadmin.halvet_create_template('bn_firm', 'bn_f', 'id int');
CREATE SCHEMA bn_hand;
CREATE TABLE bn_hand.halvet_tables (tmp_name text PRIMARY KEY, on_commit text);
CREATE UNLOGGED TABLE bn_hand.h1 (id int);
CREATE UNLOGGED TABLE bn_hand.h2 (id int);
CREATE UNLOGGED TABLE bn_hand.h3 (id int);
CREATE UNLOGGED TABLE bn_hand.h4 (id int);
INSERT INTO bn_hand.halvet_tables VALUES ('h1', 'PRESERVE');
RESET client_min_messages;

-- Where the rows of each table went: this session's table, and the
-- table's own (read with the module off).
CREATE FUNCTION public.bn_where(tables text[]) RETURNS TABLE (tbl text, session_rows bigint, own_rows bigint)
  LANGUAGE plpgsql AS $$
DECLARE
  t text;
  n bigint;
  o bigint;
BEGIN
  FOREACH t IN ARRAY tables LOOP
    IF to_regclass('pg_temp.' || split_part(t, '.', 2)) IS NULL THEN
      n := NULL;
    ELSE
      EXECUTE format('SELECT count(*) FROM pg_temp.%I', split_part(t, '.', 2)) INTO n;
    END IF;
    PERFORM set_config('halvet.enabled', 'off', true);
    EXECUTE format('SELECT count(*) FROM %s', t) INTO o;
    PERFORM set_config('halvet.enabled', 'on', true);
    RETURN QUERY SELECT t, n, o;
  END LOOP;
END
$$;

\c
SET halvet.schema = bn_firm;
-- A session's first uses: each template gets its table; bn_late is no
-- template and keeps its rows in its own table.
INSERT INTO hvadmin.bn_a VALUES (1);
INSERT INTO bn_firm.bn_f VALUES (1), (2);
SELECT count(*) AS late_rows FROM hvadmin.bn_late;
SELECT * FROM public.bn_where(ARRAY['hvadmin.bn_a', 'bn_firm.bn_f', 'hvadmin.bn_late']);

-- Registered after the session found it no template: the kit's change
-- triggers say so, and the next statement writes the session's table.
SELECT hvadmin.halvet_register_template('hvadmin.bn_late');
INSERT INTO hvadmin.bn_late VALUES (7);
SELECT * FROM public.bn_where(ARRAY['hvadmin.bn_late']);
-- Unregistered: the table is read as itself again (the session's table
-- stays, as an ordinary temp table).
SELECT hvadmin.halvet_unregister_template('hvadmin.bn_late');
SELECT count(*) AS late_rows FROM hvadmin.bn_late;

-- The registry made by hand: h2 is no template until a row names it, from
-- the next transaction on; within the transaction that found it none, it
-- stays none, so that its rows are not split between two tables.
SET halvet.schema = bn_hand;
INSERT INTO bn_hand.h1 VALUES (1);
BEGIN;
INSERT INTO bn_hand.h2 VALUES (1);
SET LOCAL halvet.enabled = off;
INSERT INTO bn_hand.halvet_tables VALUES ('h2', 'PRESERVE');
SET LOCAL halvet.enabled = on;
INSERT INTO bn_hand.h2 VALUES (2);
COMMIT;
INSERT INTO bn_hand.h2 VALUES (3);
SELECT * FROM public.bn_where(ARRAY['bn_hand.h1', 'bn_hand.h2']);

-- A row that names a relation that cannot be a template is told of when a
-- statement first names that relation.
CREATE TABLE public.bn_parent (id int) PARTITION BY RANGE (id);
CREATE UNLOGGED TABLE bn_hand.h_part PARTITION OF public.bn_parent FOR VALUES FROM (0) TO (100);
INSERT INTO bn_hand.halvet_tables VALUES ('h_part', 'PRESERVE'), ('h_missing', 'PRESERVE');
INSERT INTO bn_hand.h_part VALUES (1);
SELECT count(*) AS part_rows FROM bn_hand.h_part;
DROP TABLE public.bn_parent;
DELETE FROM bn_hand.halvet_tables WHERE tmp_name IN ('h_part', 'h_missing');

-- The registry loses its index: it is read in full from then on.
ALTER TABLE bn_hand.halvet_tables DROP CONSTRAINT halvet_tables_pkey;
INSERT INTO bn_hand.halvet_tables VALUES ('h3', 'PRESERVE');
INSERT INTO bn_hand.h3 VALUES (1);
SELECT * FROM public.bn_where(ARRAY['bn_hand.h1', 'bn_hand.h3', 'bn_hand.h4']);

-- DISCARD ALL: the session starts again as a new one, and reads what it
-- uses once more.
ALTER TABLE bn_hand.halvet_tables ADD PRIMARY KEY (tmp_name);
DISCARD ALL;
SET halvet.schema = bn_hand;
INSERT INTO bn_hand.h4 VALUES (1);
INSERT INTO bn_hand.halvet_tables VALUES ('h4', 'PRESERVE');
INSERT INTO bn_hand.h4 VALUES (2);
INSERT INTO hvadmin.bn_per_xact VALUES (1);
SELECT * FROM public.bn_where(ARRAY['hvadmin.bn_a', 'hvadmin.bn_per_xact', 'bn_hand.h1', 'bn_hand.h4']);

-- The monitor lists every registered template, used or not.
SELECT template_schema, template_name, state
  FROM hvadmin.halvet_session_templates() ORDER BY 1, 2;

-- A firm template named like a shared one, in a kit registry written past
-- the kit: told when either is first used.
SET halvet.enabled = off;
CREATE UNLOGGED TABLE bn_firm.bn_a (id int);
INSERT INTO bn_firm.halvet_tables VALUES ('bn_a', 'PRESERVE');
RESET halvet.enabled;
\c
SET halvet.schema = bn_firm;
SELECT count(*) FROM bn_firm.bn_f;
SELECT count(*) FROM hvadmin.bn_a;

\c :regress_db
SET client_min_messages = warning;
DROP DATABASE halvet_registry_by_name;
