-- A registered template's own table takes no row in any session, whatever
-- the module's state there: every statement that writes (INSERT, UPDATE,
-- DELETE, MERGE, COPY FROM, TRUNCATE) and reaches the template itself is
-- refused, and the error says why that session does not reroute it.  The
-- same statements in a session that reroutes write its own table.  In a
-- database of its own, made by the extension.
SELECT current_database() AS regress_db \gset
SET client_min_messages = warning;
DROP DATABASE IF EXISTS halvet_guarantee_writes;
RESET client_min_messages;
CREATE DATABASE halvet_guarantee_writes;
\c halvet_guarantee_writes

CREATE EXTENSION halvet;
SELECT hvadmin.halvet_setup_firm('firm_a') IS NOT NULL AS firm_a,
       hvadmin.halvet_setup_firm('firm_b') IS NOT NULL AS firm_b;
SELECT hvadmin.halvet_create_template('hvadmin', 'gw_shared', 'id int') AS shared,
       hvadmin.halvet_create_template('firm_b', 'gw_lines', 'id int') AS firm_b;

-- Each writing statement, run as a function's statement so that its error
-- can be shown as a row: SQLSTATE, message, detail and hint.
CREATE TABLE public.gw_statements (verb text PRIMARY KEY, sql text);
INSERT INTO public.gw_statements VALUES
    ('INSERT', 'INSERT INTO %s VALUES (1)'),
    ('UPDATE', 'UPDATE %s SET id = 2'),
    ('DELETE', 'DELETE FROM %s'),
    ('MERGE', 'MERGE INTO %s t USING (VALUES (1)) s(id) ON t.id = s.id WHEN NOT MATCHED THEN INSERT VALUES (s.id)'),
    ('COPY FROM', 'COPY %s FROM ''/dev/null'''),
    ('TRUNCATE', 'TRUNCATE %s');
CREATE FUNCTION public.gw_try(stmt text) RETURNS text
    LANGUAGE plpgsql AS $$
DECLARE
    state text;
    message text;
    detail text;
    hint text;
BEGIN
    EXECUTE stmt;
    RETURN 'written';
EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS state = RETURNED_SQLSTATE, message = MESSAGE_TEXT,
        detail = PG_EXCEPTION_DETAIL, hint = PG_EXCEPTION_HINT;
    RETURN concat_ws(E'\n', state || ' ' || message, detail, nullif(hint, ''));
END $$;
-- Every statement against one template, grouped by what they got.
CREATE FUNCTION public.gw_write_all(template text)
    RETURNS TABLE (verbs text, outcome text)
    LANGUAGE sql AS $$
    SELECT string_agg(s.verb, ', ' ORDER BY s.verb), r.outcome
      FROM public.gw_statements s,
           LATERAL (SELECT public.gw_try(format(s.sql, template)) AS outcome) r
     GROUP BY r.outcome ORDER BY 1
$$;
-- The templates' own tables, counted with the module off.
CREATE FUNCTION public.gw_own_rows()
    RETURNS TABLE (shared bigint, firm_b bigint)
    LANGUAGE plpgsql AS $$
BEGIN
    SET LOCAL halvet.enabled = off;
    RETURN QUERY SELECT (SELECT count(*) FROM hvadmin.gw_shared),
                        (SELECT count(*) FROM firm_b.gw_lines);
END $$;

-- The template's firm is not the loaded one: never set, misspelt (which
-- loads a firm without a registry, with a warning), and another firm.
SELECT * FROM public.gw_write_all('firm_b.gw_lines');
SET halvet.schema = 'firm_bb';
SELECT * FROM public.gw_write_all('firm_b.gw_lines');
SET halvet.schema = 'firm_a';
SELECT * FROM public.gw_write_all('firm_b.gw_lines');

-- halvet.enabled off, which any role may set: the shared template and the
-- loaded firm's alike.
SET halvet.enabled = off;
SELECT * FROM public.gw_write_all('hvadmin.gw_shared');
SET halvet.schema = 'firm_b';
SELECT * FROM public.gw_write_all('firm_b.gw_lines');
RESET halvet.enabled;

-- The same statements where the session reroutes: they write its own table.
SELECT * FROM public.gw_write_all('hvadmin.gw_shared');
SELECT * FROM public.gw_write_all('firm_b.gw_lines');
RESET halvet.schema;

-- A session that does not load the module (a role or database without the
-- preload, a maintenance connection).
\c -reuse-previous=on "options='-c session_preload_libraries='"
SELECT count(*) AS loaded FROM pg_get_loaded_modules() WHERE module_name = 'halvet';
SELECT * FROM public.gw_write_all('hvadmin.gw_shared');
SELECT * FROM public.gw_write_all('firm_b.gw_lines');
SELECT count(*) AS loaded FROM pg_get_loaded_modules() WHERE module_name = 'halvet';

-- Reads of a template's own table stay as they are: it is empty.
SELECT count(*) AS shared_read FROM hvadmin.gw_shared;

-- A table that is no longer registered is an ordinary table again: its
-- guard went with its registration.
SELECT hvadmin.halvet_unregister_template('firm_b.gw_lines');
SELECT * FROM public.gw_write_all('firm_b.gw_lines');
TRUNCATE firm_b.gw_lines;
SELECT hvadmin.halvet_register_template('firm_b.gw_lines');

-- After all of it, as a superuser with the module off: no row anywhere.
\c
SELECT * FROM public.gw_own_rows();

\c :regress_db
DROP DATABASE halvet_guarantee_writes;
