-- halvet 1.0 to 1.1.
--
-- What changes: the internal functions are named halvet_internal_*, and the
-- one that sends invalidations without a check is no longer PUBLIC's; the
-- invalidations of a registry change come from a function that checks the
-- caller may write that registry; public.get_temp_tablespace() becomes the
-- deployment's, so that pg_dump keeps a DBA's replacement; every object has
-- a comment; halvet_setup_firm makes the shared registry when it is missing.
-- The registries and their rows are not touched.

\echo Use "ALTER EXTENSION halvet UPDATE TO '1.1'" to load this file. \quit

-- The function bodies are not checked while the script runs, and checking
-- would load the module into this session (see the install script).
SET check_function_bodies = off;

-- The old internal functions go, after the functions that call them are
-- replaced below; halvet_template_changed went by a signature that changes.
ALTER FUNCTION @extschema@.halvet_invalidate(oid) RENAME TO halvet_internal_invalidate;
REVOKE ALL ON FUNCTION @extschema@.halvet_internal_invalidate(oid) FROM PUBLIC;
COMMENT ON FUNCTION @extschema@.halvet_internal_invalidate(oid) IS
	'halvet internal: queue a relation cache invalidation of one relation (no check: not granted to PUBLIC)';

CREATE FUNCTION @extschema@.halvet_internal_template_changed(template regclass)
	RETURNS void
	LANGUAGE C STRICT VOLATILE
	AS 'MODULE_PATHNAME', 'halvet_template_changed';
COMMENT ON FUNCTION @extschema@.halvet_internal_template_changed(regclass) IS
	'halvet internal: make every session see a registry change for this template (caller must be able to write the registry)';

-- The registry of a table's schema, or an error saying why there is none.
CREATE OR REPLACE FUNCTION @extschema@.halvet_internal_registry_of(schema_name name) RETURNS regclass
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
COMMENT ON FUNCTION @extschema@.halvet_internal_registry_of(name) IS
	'halvet internal: the registry halvet_tables of a schema, or an error naming the call that makes it';

-- ON COMMIT as the registry spells it, or an error.
CREATE OR REPLACE FUNCTION @extschema@.halvet_internal_on_commit(on_commit text) RETURNS text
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
COMMENT ON FUNCTION @extschema@.halvet_internal_on_commit(text) IS
	'halvet internal: an ON COMMIT action as the registry spells it (PRESERVE or DELETE), or an error';

-- Make an existing unlogged table a template of its schema.
CREATE OR REPLACE FUNCTION @extschema@.halvet_register_template(template regclass,
													 on_commit text DEFAULT 'PRESERVE')
	RETURNS void
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	action text := @extschema@.halvet_internal_on_commit(on_commit);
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
	registry := @extschema@.halvet_internal_registry_of(rel.nspname);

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
	PERFORM @extschema@.halvet_internal_template_changed(template);
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_register_template(regclass, text) IS
	'halvet: register an existing unlogged table as a template of its schema, with ON COMMIT PRESERVE or DELETE';

-- Create an unlogged table from a column list and register it.
CREATE OR REPLACE FUNCTION @extschema@.halvet_create_template(schema_name name, table_name name,
												   columns text,
												   on_commit text DEFAULT 'PRESERVE')
	RETURNS regclass
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	template regclass;
BEGIN
	PERFORM @extschema@.halvet_internal_on_commit(on_commit);
	PERFORM @extschema@.halvet_internal_registry_of(schema_name);
	EXECUTE format('CREATE UNLOGGED TABLE %I.%I (%s)', schema_name, table_name, columns);
	template := format('%I.%I', schema_name, table_name)::regclass;
	PERFORM @extschema@.halvet_register_template(template, on_commit);
	RETURN template;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_create_template(name, name, text, text) IS
	'halvet: create an unlogged table from a column list and register it as a template';

-- Create an unlogged table LIKE another table (INCLUDING ALL) and register it.
CREATE OR REPLACE FUNCTION @extschema@.halvet_create_template_like(schema_name name, table_name name,
														source regclass,
														on_commit text DEFAULT 'PRESERVE')
	RETURNS regclass
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	template regclass;
BEGIN
	PERFORM @extschema@.halvet_internal_on_commit(on_commit);
	PERFORM @extschema@.halvet_internal_registry_of(schema_name);
	EXECUTE format('CREATE UNLOGGED TABLE %I.%I (LIKE %s INCLUDING ALL)',
				   schema_name, table_name, source);
	template := format('%I.%I', schema_name, table_name)::regclass;
	PERFORM @extschema@.halvet_register_template(template, on_commit);
	RETURN template;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_create_template_like(name, name, regclass, text) IS
	'halvet: create an unlogged table LIKE another (INCLUDING ALL) and register it as a template';

-- Take a template out of its registry; the table itself stays.
CREATE OR REPLACE FUNCTION @extschema@.halvet_unregister_template(template regclass)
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
	registry := @extschema@.halvet_internal_registry_of(rel.nspname);
	EXECUTE format('DELETE FROM %s r WHERE r.tmp_name::text = $1', registry)
		USING rel.relname::text;
	GET DIAGNOSTICS removed = ROW_COUNT;
	IF removed = 0 THEN
		RAISE EXCEPTION 'halvet: % is not a registered template', template
			USING ERRCODE = 'undefined_object';
	END IF;
	PERFORM @extschema@.halvet_internal_template_changed(template);
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_unregister_template(regclass) IS
	'halvet: take a template out of its registry; the table stays';

-- A firm schema with its registry, each made only when missing; what is
-- made here is opened to PUBLIC as the shared schema is.  The firm is the
-- deployment's: it stays after DROP EXTENSION, and pg_dump keeps it.  Given
-- the shared schema, which always exists, it makes the shared registry when
-- that is missing (the hint of halvet_internal_registry_of names this call).
CREATE OR REPLACE FUNCTION @extschema@.halvet_setup_firm(schema_name name)
	RETURNS regclass
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	registry regclass;
BEGIN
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
	RETURN @extschema@.halvet_internal_registry_of(schema_name);
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_setup_firm(name) IS
	'halvet: make a firm schema and its registry where missing (given the shared schema: its registry)';

DROP FUNCTION @extschema@.halvet_template_changed(regclass, regclass);
DROP FUNCTION @extschema@.halvet_registry_of(name);
DROP FUNCTION @extschema@.halvet_on_commit(text);

COMMENT ON FUNCTION @extschema@.halvet_session_templates() IS
	'halvet: the templates this session knows, with its temporary table for each';
COMMENT ON FUNCTION @extschema@.halvet_loaded_firm() IS
	'halvet: the firm schema whose templates this session has loaded (NULL: none)';

-- public.get_temp_tablespace(), when 1.0 made it, leaves the extension:
-- pg_dump then keeps it, the DBA's replacement included.  The comment of a
-- schema that 1.0 made stops listing it, so that a restore of a dump taken
-- from now on does not make it a second time.
DO $kit$
DECLARE
	fn oid := pg_catalog.to_regprocedure('public.get_temp_tablespace()');
	nsp oid := '@extschema@'::pg_catalog.regnamespace;
	marker text := pg_catalog.obj_description(nsp, 'pg_namespace');
	listed text[];
BEGIN
	IF fn IS NOT NULL AND EXISTS (
		SELECT FROM pg_catalog.pg_depend d
		 WHERE d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass
		   AND d.objid = fn
		   AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass
		   AND d.refobjid = (SELECT e.oid FROM pg_catalog.pg_extension e WHERE e.extname = 'halvet')
		   AND d.deptype = 'e') THEN
		ALTER EXTENSION halvet DROP FUNCTION public.get_temp_tablespace();
		IF pg_catalog.obj_description(fn, 'pg_proc') =
		   'halvet: clause appended to the CREATE TEMPORARY TABLE of each session table (empty: none)' THEN
			COMMENT ON FUNCTION public.get_temp_tablespace() IS
				'halvet: clause appended to the CREATE TEMPORARY TABLE of each session table (empty: none); replace it to choose a tablespace';
		END IF;
	END IF;
	IF marker LIKE 'halvet: made by CREATE EXTENSION halvet%' THEN
		listed := pg_catalog.string_to_array(
			pg_catalog.regexp_replace(marker, '^[^:]*:[^:]*: ?', ''), ', ');
		SELECT coalesce(pg_catalog.array_agg(DISTINCT m ORDER BY m), '{}') INTO listed
		  FROM pg_catalog.unnest(listed) AS m
		 WHERE m IN ('halvet_tables', 'drop_tmp_if_exists');
		EXECUTE pg_catalog.format('COMMENT ON SCHEMA @extschema@ IS %L',
			'halvet: made by CREATE EXTENSION halvet, with: ' ||
			pg_catalog.array_to_string(listed, ', '));
	END IF;
END
$kit$;
