-- halvet 1.0: the deployment the module reads, functions to manage
-- templates, and the session monitor.
--
-- The extension's one full script: CREATE EXTENSION runs it and then each
-- upgrade script up to the version asked for, as ALTER EXTENSION UPDATE
-- runs them from an installed version.  A change goes into a new upgrade
-- script (of a new version), not here, so that fresh installs and updated
-- ones cannot drift apart.
--
-- What a database already has is left exactly as it is: the schema hvadmin,
-- its registry halvet_tables, public.get_temp_tablespace() and
-- public.drop_tmp_if_exists() are made only when missing.  What this script
-- makes belongs to the extension and goes with DROP EXTENSION; the schema
-- hvadmin, made by CREATE EXTENSION itself, stays with the templates in it.

\echo Use "CREATE EXTENSION halvet" to load this file. \quit

-- The deployment's objects, each made only when missing.
--
-- A restore needs care: pg_dump dumps the schema hvadmin (no member of the
-- extension) and a deployment's own objects, but not what the extension
-- made, and its CREATE EXTENSION runs after the schema and before the
-- rest.  So when this script runs on a schema it did not just make, with
-- check_function_bodies off as pg_dump's output sets it, it is a restore:
-- it makes only what the comment it left on a schema of its own making
-- lists, and leaves the rest to the dump.
DO $kit$
DECLARE
	made_schema boolean := false;
	restoring boolean;
	marker text;
	made text[] := '{}';
	cur bigint;
	x bigint;
	delta bigint;
BEGIN
	-- CREATE EXTENSION has just made hvadmin when it was missing: its row is
	-- then this transaction's own (still in progress).
	SELECT n.xmin::text::bigint INTO x
	  FROM pg_catalog.pg_namespace n WHERE n.nspname = '@extschema@';
	cur := pg_catalog.pg_current_xact_id()::text::bigint;
	IF x >= 3 THEN
		delta := (x - (cur & 4294967295)) & 4294967295;
		IF delta >= 2147483648 THEN
			delta := delta - 4294967296;
		END IF;
		BEGIN
			made_schema := pg_catalog.pg_xact_status((cur + delta)::text::xid8)
				IS NOT DISTINCT FROM 'in progress';
		EXCEPTION WHEN OTHERS THEN
			made_schema := false;
		END;
	END IF;
	-- A schema made in this transaction that has a comment already was made
	-- by a restore in one transaction (pg_restore --single-transaction),
	-- which dumps the comment before CREATE EXTENSION: it is restored as the
	-- comment says.  (Every install runs this script first, so it must read
	-- the dumps of every later version right.)
	made_schema := made_schema AND
		pg_catalog.obj_description('@extschema@'::pg_catalog.regnamespace, 'pg_namespace') IS NULL;
	restoring := NOT made_schema AND
		NOT pg_catalog.current_setting('check_function_bodies')::boolean;
	marker := pg_catalog.obj_description('@extschema@'::pg_catalog.regnamespace, 'pg_namespace');
	IF restoring AND (marker IS NULL OR marker NOT LIKE 'halvet: made by CREATE EXTENSION halvet%') THEN
		RAISE NOTICE 'halvet: restoring over a deployment of its own: its objects come from the dump, the extension makes none';
		RETURN;
	END IF;

	-- The shared registry.
	IF pg_catalog.to_regclass('@extschema@.halvet_tables') IS NULL AND
	   (NOT restoring OR marker LIKE '%halvet_tables%') THEN
		CREATE TABLE @extschema@.halvet_tables (
			tmp_name text PRIMARY KEY,
			on_commit text DEFAULT 'PRESERVE'
				CHECK (on_commit IN ('PRESERVE', 'DELETE'))
		);
		COMMENT ON TABLE @extschema@.halvet_tables IS
			'halvet: the templates of this schema (register them with halvet_register_template)';
		-- Its rows are the deployment's: pg_dump keeps them.
		PERFORM pg_catalog.pg_extension_config_dump('@extschema@.halvet_tables', '');
		-- Every statement of a session reads the registry.
		GRANT SELECT ON @extschema@.halvet_tables TO PUBLIC;
		made := made || 'halvet_tables'::text;
	END IF;

	-- The tablespace clause the module appends to each CREATE TEMPORARY
	-- TABLE: none, when the deployment does not say otherwise.
	IF pg_catalog.to_regnamespace('public') IS NOT NULL AND
	   pg_catalog.to_regprocedure('public.get_temp_tablespace()') IS NULL AND
	   (NOT restoring OR marker LIKE '%get_temp_tablespace%') THEN
		CREATE FUNCTION public.get_temp_tablespace() RETURNS text
			LANGUAGE sql STABLE PARALLEL SAFE
			AS $body$ SELECT ''::text $body$;
		COMMENT ON FUNCTION public.get_temp_tablespace() IS
			'halvet: clause appended to the CREATE TEMPORARY TABLE of each session table (empty: none)';
		made := made || 'get_temp_tablespace'::text;
	END IF;

	-- What the hint of the structure-conflict error tells a session to
	-- call.  Any routine of that name the deployment has is left alone.
	IF pg_catalog.to_regnamespace('public') IS NOT NULL AND NOT EXISTS (
		SELECT FROM pg_catalog.pg_proc p
		 WHERE p.proname = 'drop_tmp_if_exists'
		   AND p.pronamespace = 'public'::pg_catalog.regnamespace) AND
	   (NOT restoring OR marker LIKE '%drop_tmp_if_exists%') THEN
		CREATE PROCEDURE public.drop_tmp_if_exists(table_name name)
			LANGUAGE plpgsql
			SET search_path = pg_catalog, pg_temp
			AS $body$
		BEGIN
			IF pg_my_temp_schema() <> 0 AND EXISTS (
				SELECT FROM pg_class c
				 WHERE c.relnamespace = pg_my_temp_schema()
				   AND c.relname = table_name
				   AND c.relkind IN ('r', 'p')) THEN
				EXECUTE format('DROP TABLE pg_temp.%I', table_name);
			END IF;
		END
		$body$;
		COMMENT ON PROCEDURE public.drop_tmp_if_exists(name) IS
			'halvet: drop this session''s temporary table of that name, if it has one';
		made := made || 'drop_tmp_if_exists'::text;
	END IF;

	-- A schema of the extension's own making is opened to PUBLIC (a
	-- deployment's own keeps its privileges), and says what the extension
	-- made with it, for a restore.  pg_dump leaves out the privilege, which
	-- the extension granted, so a restore grants it again.
	IF made_schema OR restoring THEN
		GRANT USAGE ON SCHEMA @extschema@ TO PUBLIC;
	END IF;
	IF made_schema THEN
		EXECUTE pg_catalog.format('COMMENT ON SCHEMA @extschema@ IS %L',
			'halvet: made by CREATE EXTENSION halvet, with: ' ||
			coalesce(pg_catalog.array_to_string(made, ', '), ''));
	END IF;
END
$kit$;

-- Defining the C functions below must not load the module into the session
-- that runs CREATE EXTENSION (or pg_restore): it would start rerouting the
-- rest of that session's statements.  CREATE EXTENSION restores the setting
-- at its end.
SET check_function_bodies = off;

--
-- Template management.  Each function writes the registry of the template's
-- schema as the caller (who needs the right to write it) and then makes
-- every session see the change at its next statement.
--

-- A relation cache invalidation of one relation, sent to every session at
-- commit; nothing else changes.
CREATE FUNCTION @extschema@.halvet_invalidate(relation oid) RETURNS void
	LANGUAGE C STRICT VOLATILE
	AS 'MODULE_PATHNAME', 'halvet_invalidate';

-- Registering or unregistering a template: the invalidation of the
-- template replans what sessions cached on it as an ordinary table (and
-- the registry's tells them to ask the registry again); sessions with a
-- temporary table of its name have plans cached on that table, so it is
-- invalidated too.
CREATE FUNCTION @extschema@.halvet_template_changed(template regclass, registry regclass)
	RETURNS void
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	temp_table oid;
BEGIN
	PERFORM @extschema@.halvet_invalidate(template);
	PERFORM @extschema@.halvet_invalidate(registry);
	FOR temp_table IN
		SELECT c.oid FROM pg_class c
		 WHERE c.relname = (SELECT t.relname FROM pg_class t WHERE t.oid = template)
		   AND c.relpersistence = 't'
	LOOP
		PERFORM @extschema@.halvet_invalidate(temp_table);
	END LOOP;
END
$body$;

-- The registry of a table's schema, or an error saying why there is none.
CREATE FUNCTION @extschema@.halvet_registry_of(schema_name name) RETURNS regclass
	LANGUAGE plpgsql STABLE
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	registry regclass;
BEGIN
	SELECT c.oid INTO registry
	  FROM pg_class c
	 WHERE c.relname = 'halvet_tables'
	   AND c.relkind = 'r'
	   AND c.relnamespace = (SELECT n.oid FROM pg_namespace n WHERE n.nspname = schema_name);
	IF registry IS NULL THEN
		RAISE EXCEPTION 'halvet: schema "%" has no registry halvet_tables', schema_name
			USING ERRCODE = 'undefined_table',
				  HINT = format('Run SELECT @extschema@.halvet_setup_firm(%L) first.', schema_name);
	END IF;
	RETURN registry;
END
$body$;

-- ON COMMIT as the registry spells it, or an error.
CREATE FUNCTION @extschema@.halvet_on_commit(on_commit text) RETURNS text
	LANGUAGE plpgsql IMMUTABLE
	SET search_path = pg_catalog, pg_temp
	AS $body$
BEGIN
	IF upper(on_commit) IN ('PRESERVE', 'DELETE') THEN
		RETURN upper(on_commit);
	END IF;
	RAISE EXCEPTION 'halvet: ON COMMIT action must be ''PRESERVE'' or ''DELETE'', not %',
		coalesce(quote_literal(on_commit), 'NULL')
		USING ERRCODE = 'invalid_parameter_value';
END
$body$;

-- Make an existing unlogged table a template of its schema.
CREATE FUNCTION @extschema@.halvet_register_template(template regclass,
													 on_commit text DEFAULT 'PRESERVE')
	RETURNS void
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	action text := @extschema@.halvet_on_commit(on_commit);
	rel record;
	registry regclass;
	registered text;
	found_row boolean;
BEGIN
	SELECT c.relname, c.relkind, c.relpersistence, n.nspname INTO rel
	  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
	 WHERE c.oid = template;
	IF rel.relkind <> 'r' OR rel.relpersistence <> 'u' THEN
		RAISE EXCEPTION 'halvet: % is not an unlogged table and cannot be a template', template
			USING ERRCODE = 'wrong_object_type',
				  DETAIL = CASE
					WHEN rel.relkind <> 'r' THEN 'Only ordinary tables can be templates.'
					WHEN rel.relpersistence = 't' THEN 'It is a temporary table.'
					ELSE 'It is a logged table.' END,
				  HINT = 'Create templates with CREATE UNLOGGED TABLE, or change a table with ALTER TABLE ... SET UNLOGGED.';
	END IF;
	IF rel.relname = 'halvet_tables' THEN
		RAISE EXCEPTION 'halvet: the registry % cannot be a template', template
			USING ERRCODE = 'wrong_object_type';
	END IF;
	registry := @extschema@.halvet_registry_of(rel.nspname);

	EXECUTE format('SELECT true, min(coalesce(r.on_commit::text, ''PRESERVE''))'
				   ' FROM %s r WHERE r.tmp_name::text = $1 HAVING count(*) > 0', registry)
		INTO found_row, registered USING rel.relname::text;
	IF found_row THEN
		IF registered = action THEN
			RETURN;
		END IF;
		RAISE EXCEPTION 'halvet: % is already registered with ON COMMIT %', template, registered
			USING ERRCODE = 'duplicate_object',
				  HINT = 'Unregister it first (sessions keep the action they loaded until then).';
	END IF;

	EXECUTE format('INSERT INTO %s (tmp_name, on_commit) VALUES ($1, $2)', registry)
		USING rel.relname::text, action;
	PERFORM @extschema@.halvet_template_changed(template, registry);
END
$body$;

-- Create an unlogged table from a column list and register it.
CREATE FUNCTION @extschema@.halvet_create_template(schema_name name, table_name name,
												   columns text,
												   on_commit text DEFAULT 'PRESERVE')
	RETURNS regclass
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	template regclass;
BEGIN
	PERFORM @extschema@.halvet_on_commit(on_commit);
	PERFORM @extschema@.halvet_registry_of(schema_name);
	EXECUTE format('CREATE UNLOGGED TABLE %I.%I (%s)', schema_name, table_name, columns);
	template := format('%I.%I', schema_name, table_name)::regclass;
	PERFORM @extschema@.halvet_register_template(template, on_commit);
	RETURN template;
END
$body$;

-- Create an unlogged table LIKE another table (INCLUDING ALL) and register it.
CREATE FUNCTION @extschema@.halvet_create_template_like(schema_name name, table_name name,
														source regclass,
														on_commit text DEFAULT 'PRESERVE')
	RETURNS regclass
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	template regclass;
BEGIN
	PERFORM @extschema@.halvet_on_commit(on_commit);
	PERFORM @extschema@.halvet_registry_of(schema_name);
	EXECUTE format('CREATE UNLOGGED TABLE %I.%I (LIKE %s INCLUDING ALL)',
				   schema_name, table_name, source);
	template := format('%I.%I', schema_name, table_name)::regclass;
	PERFORM @extschema@.halvet_register_template(template, on_commit);
	RETURN template;
END
$body$;

-- Take a template out of its registry; the table itself stays.
CREATE FUNCTION @extschema@.halvet_unregister_template(template regclass)
	RETURNS void
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	rel record;
	registry regclass;
	removed bigint;
BEGIN
	SELECT c.relname, n.nspname INTO rel
	  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
	 WHERE c.oid = template;
	registry := @extschema@.halvet_registry_of(rel.nspname);
	EXECUTE format('DELETE FROM %s r WHERE r.tmp_name::text = $1', registry)
		USING rel.relname::text;
	GET DIAGNOSTICS removed = ROW_COUNT;
	IF removed = 0 THEN
		RAISE EXCEPTION 'halvet: % is not a registered template', template
			USING ERRCODE = 'undefined_object';
	END IF;
	PERFORM @extschema@.halvet_template_changed(template, registry);
END
$body$;

-- A firm schema with its registry, each made only when missing; what is
-- made here is opened to PUBLIC as the shared schema is.  The firm is the
-- deployment's: it stays after DROP EXTENSION, and pg_dump keeps it.
CREATE FUNCTION @extschema@.halvet_setup_firm(schema_name name)
	RETURNS regclass
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	registry regclass;
BEGIN
	IF schema_name = '@extschema@' THEN
		RAISE EXCEPTION 'halvet: % is the shared schema, not a firm', schema_name
			USING ERRCODE = 'invalid_parameter_value';
	END IF;
	IF NOT EXISTS (SELECT FROM pg_namespace n WHERE n.nspname = schema_name) THEN
		EXECUTE format('CREATE SCHEMA %I', schema_name);
		EXECUTE format('GRANT USAGE ON SCHEMA %I TO PUBLIC', schema_name);
	END IF;
	registry := pg_catalog.to_regclass(format('%I.halvet_tables', schema_name));
	IF registry IS NULL THEN
		EXECUTE format('CREATE TABLE %I.halvet_tables ('
					   ' tmp_name text PRIMARY KEY,'
					   ' on_commit text DEFAULT ''PRESERVE'''
					   ' CHECK (on_commit IN (''PRESERVE'', ''DELETE'')))', schema_name);
		EXECUTE format('GRANT SELECT ON %I.halvet_tables TO PUBLIC', schema_name);
		registry := format('%I.halvet_tables', schema_name)::regclass;
	END IF;
	RETURN @extschema@.halvet_registry_of(schema_name);
END
$body$;

--
-- Monitoring: what the calling session has, from its own template cache.
--

CREATE FUNCTION @extschema@.halvet_session_templates(
		OUT template_schema name,
		OUT template_name name,
		OUT on_commit text,
		OUT temp_table oid,
		OUT state text,
		OUT size bigint)
	RETURNS SETOF record
	LANGUAGE C VOLATILE
	AS 'MODULE_PATHNAME', 'halvet_session_templates';

COMMENT ON FUNCTION @extschema@.halvet_session_templates() IS
	'halvet: the templates this session knows, with its temporary table for each';

CREATE FUNCTION @extschema@.halvet_loaded_firm() RETURNS text
	LANGUAGE C VOLATILE
	AS 'MODULE_PATHNAME', 'halvet_loaded_firm';

COMMENT ON FUNCTION @extschema@.halvet_loaded_firm() IS
	'halvet: the firm schema whose templates this session has loaded (NULL: none)';
