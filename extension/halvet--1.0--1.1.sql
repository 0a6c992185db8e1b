-- halvet 1.0 to 1.1.
--
-- What changes: the internal functions are named halvet_internal_*, and the
-- one that sends invalidations without a check is no longer PUBLIC's; the
-- invalidations of a registry change come from a function that checks the
-- caller may write that registry; public.get_temp_tablespace() becomes the
-- deployment's, so that pg_dump keeps a DBA's replacement; every object has
-- a comment; halvet_setup_firm makes the shared registry when it is missing.
-- A registered template's own table refuses every write that reaches it
-- (the trigger halvet_guard); the registries the kit makes carry triggers
-- that guard the templates they list and tell every session of each change,
-- by whatever road it is made; event triggers keep a registered template
-- from being renamed or moved and take a dropped one out of its registry.
-- halvet_alter_template changes a template's ON COMMIT action in one step,
-- and registering refuses a firm template named as a shared one, and the
-- reverse.
-- The registries' rows are not touched.

\echo Use "ALTER EXTENSION halvet UPDATE TO '1.1'" to load this file. \quit

-- The function bodies are not checked while the script runs, and checking
-- would load the module into this session (see the install script).
SET check_function_bodies = off;

--
-- The templates' own tables.  A template's own table is shared by every
-- session and holds no rows: a session that reroutes a template never
-- reaches it.  Each registered template carries the statement trigger
-- halvet_guard, which refuses every write that does reach it, in any
-- session, the module loaded or not, and says why that session did not
-- reroute it.  Session tables do not copy it (LIKE copies no trigger, and
-- the module leaves this one out when it copies a template's triggers).
--

-- The refusal.  Its arguments are the template's schema and name when it
-- was registered, so that a rename can be told from the name it has now.
-- A table no longer listed by its registry (unregistered by a role that
-- could not drop this trigger) is written as any table.
CREATE FUNCTION @extschema@.halvet_internal_guard_template() RETURNS trigger
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	registry regclass := @extschema@.halvet_internal_safe_registry(TG_TABLE_SCHEMA);
	listed boolean := true;
	firm text := pg_catalog.current_setting('halvet.schema', true);
	why text;
	hint text;
BEGIN
	IF registry IS NULL THEN
		RETURN NULL;
	END IF;
	BEGIN
		EXECUTE pg_catalog.format(
			'SELECT EXISTS (SELECT FROM %s r WHERE r.tmp_name::text = $1)', registry)
			INTO listed USING TG_TABLE_NAME::text;
	EXCEPTION WHEN insufficient_privilege THEN
		listed := true;
	END;
	IF NOT listed THEN
		RETURN NULL;
	END IF;

	IF NOT EXISTS (SELECT FROM pg_catalog.pg_settings s WHERE s.name = 'halvet.enabled') THEN
		why := 'The halvet module is not loaded into this session.';
		hint := 'Load it with session_preload_libraries = ''halvet'' (or LOAD ''halvet'') to work on this session''s own rows.';
	ELSIF NOT pg_catalog.current_setting('halvet.enabled')::boolean THEN
		why := 'halvet.enabled is off in this session.';
		hint := 'Run SET halvet.enabled = on to work on this session''s own rows.';
	ELSIF TG_TABLE_SCHEMA <> '@extschema@' AND TG_TABLE_SCHEMA IS DISTINCT FROM firm THEN
		why := pg_catalog.format('The template belongs to firm "%s", and this session has %s.',
			TG_TABLE_SCHEMA,
			CASE WHEN coalesce(firm, '') = '' THEN 'loaded no firm (halvet.schema is not set)'
				 ELSE pg_catalog.format('loaded firm "%s"', firm) END);
		hint := pg_catalog.format('Run SET halvet.schema = %L to work on this session''s own rows of it.',
			TG_TABLE_SCHEMA);
	ELSE
		why := 'This statement was not rerouted to the session''s own table.';
	END IF;
	RAISE EXCEPTION 'halvet: refusing to write the shared table of template %.%',
		pg_catalog.quote_ident(TG_TABLE_SCHEMA), pg_catalog.quote_ident(TG_TABLE_NAME)
		USING ERRCODE = 'object_not_in_prerequisite_state',
			  DETAIL = why || ' The template''s own table is shared by every session and holds no rows.',
			  HINT = coalesce(hint, '');
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_guard_template() IS
	'halvet internal: trigger refusing writes that reach a template''s own table';

-- Give a registry entry's table the guard, or take it away, as the
-- registry now says; then tell every session.  Runs as the caller, who
-- needs the TRIGGER privilege on a table to guard it; a guard that the
-- caller may not drop stays, and lets writes through once its table is no
-- longer listed.
CREATE FUNCTION @extschema@.halvet_internal_sync_guard(registry regclass, tmp_name text,
													   going boolean DEFAULT false)
	RETURNS void
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	rel record;
	listed boolean := false;
	guarded boolean;
BEGIN
	-- A restore (pg_dump's output turns both settings off) brings the
	-- guards with the tables, and must not load the module into its
	-- session by sending invalidations.
	IF NOT current_setting('check_function_bodies')::boolean AND
	   NOT current_setting('row_security')::boolean THEN
		RETURN;
	END IF;
	SELECT c.oid, c.relkind, c.relpersistence, c.relowner, n.nspname, c.relname INTO rel
	  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
	 WHERE c.relname = tmp_name
	   AND c.relnamespace = (SELECT r.relnamespace FROM pg_class r WHERE r.oid = registry);
	IF rel.oid IS NULL THEN
		RETURN;
	END IF;
	IF NOT going THEN
		EXECUTE format('SELECT EXISTS (SELECT FROM %s r WHERE r.tmp_name::text = $1)', registry)
			INTO listed USING tmp_name;
	END IF;
	guarded := EXISTS (SELECT FROM pg_trigger t
						WHERE t.tgrelid = rel.oid AND t.tgname = 'halvet_guard'
						  AND t.tgfoid = '@extschema@.halvet_internal_guard_template()'::regprocedure);

	IF listed AND rel.relkind = 'r' AND rel.relpersistence = 'u' AND NOT guarded THEN
		IF NOT has_table_privilege(rel.oid, 'TRIGGER') THEN
			RAISE EXCEPTION 'halvet: cannot guard template %.%: permission denied to create a trigger on it',
				quote_ident(rel.nspname), quote_ident(rel.relname)
				USING ERRCODE = 'insufficient_privilege',
					  HINT = 'Register it as its owner, or as a role with the TRIGGER privilege on it.';
		END IF;
		EXECUTE format('CREATE TRIGGER halvet_guard'
					   ' BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON %s'
					   ' FOR EACH STATEMENT EXECUTE FUNCTION @extschema@.halvet_internal_guard_template(%L, %L)',
					   rel.oid::regclass, rel.nspname, rel.relname);
	ELSIF NOT listed AND guarded AND pg_has_role(rel.relowner, 'USAGE') THEN
		EXECUTE format('DROP TRIGGER halvet_guard ON %s', rel.oid::regclass);
	END IF;
	PERFORM @extschema@.halvet_internal_template_changed(rel.oid::regclass);
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_sync_guard(regclass, text, boolean) IS
	'halvet internal: give a registered template its write guard, or take it from an unregistered one';

-- The trigger of the registries the kit makes: whatever road writes one
-- (INSERT, UPDATE, DELETE, COPY, TRUNCATE, through a view, a function or a
-- cached plan), the tables it names get or lose their guard and every
-- session sees the change at its next statement.  Row triggers fire at the
-- end of the statement, when the registry holds what it will hold.
CREATE FUNCTION @extschema@.halvet_internal_registry_changed() RETURNS trigger
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	entry text;
BEGIN
	-- A registry since changed into one that cannot be read safely.
	IF @extschema@.halvet_internal_safe_registry(TG_TABLE_SCHEMA) IS DISTINCT FROM
	   TG_RELID::regclass THEN
		RETURN NULL;
	END IF;
	IF TG_OP = 'TRUNCATE' THEN
		FOR entry IN EXECUTE format('SELECT r.tmp_name::text FROM %s r', TG_RELID::regclass) LOOP
			PERFORM @extschema@.halvet_internal_sync_guard(TG_RELID::regclass, entry, true);
		END LOOP;
		RETURN NULL;
	END IF;
	IF TG_OP IN ('UPDATE', 'DELETE') THEN
		PERFORM @extschema@.halvet_internal_sync_guard(TG_RELID::regclass, OLD.tmp_name::text);
	END IF;
	IF TG_OP = 'INSERT' OR (TG_OP = 'UPDATE' AND NEW.tmp_name IS DISTINCT FROM OLD.tmp_name) THEN
		PERFORM @extschema@.halvet_internal_sync_guard(TG_RELID::regclass, NEW.tmp_name::text);
	END IF;
	RETURN NULL;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_registry_changed() IS
	'halvet internal: trigger of a kit-made registry, guarding its templates and telling every session of each change';

-- Put the triggers on a registry the kit made.
CREATE FUNCTION @extschema@.halvet_internal_watch_registry(registry regclass) RETURNS void
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
BEGIN
	EXECUTE format('CREATE TRIGGER halvet_registry_changed'
				   ' AFTER INSERT OR UPDATE OR DELETE ON %s'
				   ' FOR EACH ROW EXECUTE FUNCTION @extschema@.halvet_internal_registry_changed()',
				   registry);
	EXECUTE format('CREATE TRIGGER halvet_registry_truncated'
				   ' BEFORE TRUNCATE ON %s'
				   ' FOR EACH STATEMENT EXECUTE FUNCTION @extschema@.halvet_internal_registry_changed()',
				   registry);
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_watch_registry(regclass) IS
	'halvet internal: put the change triggers on a registry the kit made';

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

-- A schema's registry if it can be read without running code of its owner:
-- an ordinary table whose tmp_name and on_commit are text, varchar or name,
-- without row security and without tables inheriting from it.  Reading any
-- other table of that name through SQL could run its owner's cast, policy
-- or view query with the rights of whoever reads it; the module reads none,
-- and neither do the extension's functions and triggers.
CREATE FUNCTION @extschema@.halvet_internal_safe_registry(schema_name name) RETURNS regclass
	LANGUAGE sql STABLE
	SET search_path = pg_catalog, pg_temp
	AS $body$
	SELECT c.oid::regclass
	  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
	 WHERE n.nspname = schema_name
	   AND c.relname = 'halvet_tables'
	   AND c.relkind = 'r'
	   AND NOT c.relrowsecurity
	   AND NOT EXISTS (SELECT FROM pg_inherits i WHERE i.inhparent = c.oid)
	   AND EXISTS (SELECT FROM pg_attribute a
				   WHERE a.attrelid = c.oid AND a.attname = 'tmp_name' AND NOT a.attisdropped
					 AND a.atttypid IN ('text'::regtype, 'varchar'::regtype, 'name'::regtype))
	   AND NOT EXISTS (SELECT FROM pg_attribute a
					   WHERE a.attrelid = c.oid AND a.attname = 'on_commit' AND NOT a.attisdropped
						 AND a.atttypid NOT IN ('text'::regtype, 'varchar'::regtype, 'name'::regtype))
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_safe_registry(name) IS
	'halvet internal: the registry halvet_tables of a schema if it can be read without running code of its owner, or NULL';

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
	IF @extschema@.halvet_internal_safe_registry(schema_name) IS NULL THEN
		RAISE EXCEPTION 'halvet: halvet_tables of schema "%" is no registry', schema_name
			USING ERRCODE = 'wrong_object_type',
				  DETAIL = 'A registry''s tmp_name and on_commit are text, varchar or name, and it has neither row security nor tables inheriting from it.';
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

-- The template of the same name on the other side, or NULL: for a firm's
-- table the shared registry is asked, for a shared table every firm's that
-- the caller may read.  One name would be one session table for both.
CREATE FUNCTION @extschema@.halvet_internal_name_clash(schema_name name, table_name name)
	RETURNS text
	LANGUAGE plpgsql STABLE
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	registry record;
	listed boolean;
BEGIN
	FOR registry IN
		SELECT c.oid::regclass AS relation, n.nspname
		  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
		 WHERE c.relname = 'halvet_tables'
		   AND c.relkind = 'r'
		   AND n.nspname <> schema_name
		   AND @extschema@.halvet_internal_safe_registry(n.nspname) = c.oid::regclass
		   AND (schema_name = '@extschema@') <> (n.nspname = '@extschema@')
		 ORDER BY n.nspname
	LOOP
		CONTINUE WHEN NOT has_table_privilege(registry.relation, 'SELECT');
		EXECUTE format('SELECT EXISTS (SELECT FROM %s r WHERE r.tmp_name::text = $1)',
					   registry.relation)
			INTO listed USING table_name::text;
		IF listed THEN
			RETURN format('%I.%I', registry.nspname, table_name);
		END IF;
	END LOOP;
	RETURN NULL;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_name_clash(name, name) IS
	'halvet internal: the registered template of the same name in the shared schema (for a firm table) or in a firm (for a shared one), or NULL';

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
	clash text;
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
			-- A template registered before it had a guard gets one.
			PERFORM @extschema@.halvet_internal_sync_guard(registry, rel.relname::text);
			RETURN;
		END IF;
		RAISE EXCEPTION 'halvet: % is already registered with ON COMMIT %', template, registered
			USING ERRCODE = 'duplicate_object',
				  HINT = 'Change its action with halvet_alter_template.';
	END IF;

	-- In every session of the firm, both would use one session table.
	clash := @extschema@.halvet_internal_name_clash(rel.nspname, rel.relname);
	IF clash IS NOT NULL THEN
		RAISE EXCEPTION 'halvet: % cannot be registered: template % has the same name', template, clash
			USING ERRCODE = 'duplicate_object',
				  DETAIL = 'A shared template and a firm template of one name would share one session table in every session of that firm.',
				  HINT = 'Give one of the two tables another name.';
	END IF;

	EXECUTE format('INSERT INTO %s (tmp_name, on_commit) VALUES ($1, $2)', registry)
		USING rel.relname::text, action;
	-- A registry the kit made has done this in its trigger already.
	PERFORM @extschema@.halvet_internal_sync_guard(registry, rel.relname::text);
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
	PERFORM @extschema@.halvet_internal_sync_guard(registry, rel.relname::text);
	PERFORM @extschema@.halvet_internal_template_changed(template);
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_unregister_template(regclass) IS
	'halvet: take a template out of its registry; the table stays';

-- Change a template's ON COMMIT action in its registry, in one statement:
-- the template stays one throughout.  Sessions keep the tables they have,
-- with the action those were made with, until they make one again.
CREATE FUNCTION @extschema@.halvet_alter_template(template regclass, on_commit text)
	RETURNS void
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	action text := @extschema@.halvet_internal_on_commit(on_commit);
	rel record;
	registry regclass;
	changed bigint;
BEGIN
	SELECT c.relname, n.nspname INTO rel
	  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
	 WHERE c.oid = template;
	registry := @extschema@.halvet_internal_registry_of(rel.nspname);
	EXECUTE format('UPDATE %s r SET on_commit = $2 WHERE r.tmp_name::text = $1', registry)
		USING rel.relname::text, action;
	GET DIAGNOSTICS changed = ROW_COUNT;
	IF changed = 0 THEN
		RAISE EXCEPTION 'halvet: % is not a registered template', template
			USING ERRCODE = 'undefined_object',
				  HINT = 'Register it with halvet_register_template.';
	END IF;
	PERFORM @extschema@.halvet_internal_template_changed(template);
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_alter_template(regclass, text) IS
	'halvet: change a registered template''s ON COMMIT action (PRESERVE or DELETE) in one step; sessions keep their tables until they make one again';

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
		PERFORM @extschema@.halvet_internal_watch_registry(registry);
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

-- The shared registry that 1.0 made is watched from now on, and the
-- templates it lists get their guard.  The guards are made here directly:
-- their creation invalidates each template, and sending more would load the
-- module into this session.
DO $guard$
DECLARE
	registry regclass := pg_catalog.to_regclass('@extschema@.halvet_tables');
	template record;
BEGIN
	IF registry IS NULL OR NOT EXISTS (
		SELECT FROM pg_catalog.pg_depend d
		 WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
		   AND d.objid = registry
		   AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass
		   AND d.deptype = 'e') THEN
		RETURN;
	END IF;
	PERFORM @extschema@.halvet_internal_watch_registry(registry);
	FOR template IN EXECUTE
		'SELECT c.oid::pg_catalog.regclass AS relid, c.relname'
		'  FROM @extschema@.halvet_tables r'
		'  JOIN pg_catalog.pg_class c ON c.relname = r.tmp_name::text'
		'   AND c.relnamespace = ''@extschema@''::pg_catalog.regnamespace'
		' WHERE c.relkind = ''r'' AND c.relpersistence = ''u'''
		'   AND NOT EXISTS (SELECT FROM pg_catalog.pg_trigger t'
		'                    WHERE t.tgrelid = c.oid AND t.tgname = ''halvet_guard'')'
	LOOP
		EXECUTE pg_catalog.format('CREATE TRIGGER halvet_guard'
			' BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON %s'
			' FOR EACH STATEMENT EXECUTE FUNCTION @extschema@.halvet_internal_guard_template(%L, %L)',
			template.relid, '@extschema@', template.relname);
	END LOOP;
END
$guard$;

--
-- DDL on registered templates, in every session of the database.
--

-- A registered template keeps its name and schema: the registry lists it
-- by name, and a renamed template would become an ordinary shared table.
CREATE FUNCTION @extschema@.halvet_internal_keep_names() RETURNS event_trigger
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	moved record;
	listed boolean;
BEGIN
	FOR moved IN
		SELECT n.nspname, c.relname,
			   split_part(encode(t.tgargs, 'escape'), '\000', 1) AS was_schema,
			   split_part(encode(t.tgargs, 'escape'), '\000', 2) AS was_name
		  FROM pg_event_trigger_ddl_commands() d
		  JOIN pg_class c ON c.oid = d.objid
		  JOIN pg_namespace n ON n.oid = c.relnamespace
		  JOIN pg_trigger t ON t.tgrelid = c.oid AND t.tgname = 'halvet_guard'
			AND t.tgfoid = '@extschema@.halvet_internal_guard_template()'::regprocedure
		 WHERE d.classid = 'pg_class'::regclass AND d.objsubid = 0
	LOOP
		IF moved.nspname = moved.was_schema AND moved.relname = moved.was_name OR
		   @extschema@.halvet_internal_safe_registry(moved.was_schema) IS NULL THEN
			CONTINUE;
		END IF;
		EXECUTE format('SELECT EXISTS (SELECT FROM %I.halvet_tables r WHERE r.tmp_name::text = $1)',
					   moved.was_schema)
			INTO listed USING moved.was_name;
		IF listed THEN
			RAISE EXCEPTION 'halvet: template %.% is registered and cannot be renamed or moved',
				quote_ident(moved.was_schema), quote_ident(moved.was_name)
				USING ERRCODE = 'object_not_in_prerequisite_state',
					  DETAIL = 'Its registry lists it by name and schema.',
					  HINT = format('Unregister it first (SELECT @extschema@.halvet_unregister_template(%L)), then register it again under its new name.',
									format('%I.%I', moved.was_schema, moved.was_name));
		END IF;
	END LOOP;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_keep_names() IS
	'halvet internal: event trigger refusing to rename or move a registered template';

CREATE EVENT TRIGGER halvet_keep_names ON ddl_command_end
	WHEN TAG IN ('ALTER TABLE')
	EXECUTE FUNCTION @extschema@.halvet_internal_keep_names();
COMMENT ON EVENT TRIGGER halvet_keep_names IS
	'halvet: refuse to rename or move a registered template';

-- A dropped template leaves its registry: the row would name a table that
-- is not there, and a table made later under that name would become a
-- template unasked.  Removed as the role that drops, which must then be
-- able to write the registry.
CREATE FUNCTION @extschema@.halvet_internal_forget_dropped() RETURNS event_trigger
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	dropped record;
	registry regclass;
	listed boolean;
BEGIN
	FOR dropped IN
		SELECT d.schema_name, d.object_name
		  FROM pg_event_trigger_dropped_objects() d
		 WHERE d.object_type = 'table' AND NOT d.is_temporary
		   AND d.object_name <> 'halvet_tables'
	LOOP
		registry := @extschema@.halvet_internal_safe_registry(dropped.schema_name);
		IF registry IS NULL THEN
			CONTINUE;
		END IF;
		EXECUTE format('SELECT EXISTS (SELECT FROM %s r WHERE r.tmp_name::text = $1)', registry)
			INTO listed USING dropped.object_name;
		IF NOT listed THEN
			CONTINUE;
		END IF;
		IF NOT has_table_privilege(registry, 'DELETE') THEN
			RAISE EXCEPTION 'halvet: cannot drop template %.%: permission denied to remove it from its registry',
				quote_ident(dropped.schema_name), quote_ident(dropped.object_name)
				USING ERRCODE = 'insufficient_privilege',
					  HINT = 'Unregister it first, or drop it as a role that may write the registry.';
		END IF;
		EXECUTE format('DELETE FROM %s r WHERE r.tmp_name::text = $1', registry)
			USING dropped.object_name;
	END LOOP;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_forget_dropped() IS
	'halvet internal: event trigger removing a dropped template from its registry';

CREATE EVENT TRIGGER halvet_forget_dropped ON sql_drop
	WHEN TAG IN ('DROP TABLE')
	EXECUTE FUNCTION @extschema@.halvet_internal_forget_dropped();
COMMENT ON EVENT TRIGGER halvet_forget_dropped IS
	'halvet: remove a dropped template from its registry';

--
-- Monitoring for operators: every session's tables, the module's counters,
-- and the catalogue of registered templates.
--

-- Other sessions' tables and the counters live in shared memory; only
-- pg_monitor (and superusers) may read them, as pg_stat_activity's details.
CREATE FUNCTION @extschema@.halvet_internal_session_tables(
		OUT pid integer,
		OUT firm text,
		OUT template_schema name,
		OUT template_name name,
		OUT on_commit text,
		OUT temp_table oid,
		OUT table_size bigint,
		OUT made_at timestamptz)
	RETURNS SETOF record
	LANGUAGE C VOLATILE
	AS 'MODULE_PATHNAME', 'halvet_all_session_tables';
REVOKE ALL ON FUNCTION @extschema@.halvet_internal_session_tables() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION @extschema@.halvet_internal_session_tables() TO pg_monitor;
COMMENT ON FUNCTION @extschema@.halvet_internal_session_tables() IS
	'halvet internal: every session table of every backend of this database, from shared memory (read through halvet_session_tables)';

CREATE VIEW @extschema@.halvet_session_tables AS
	SELECT t.pid, a.usename AS role, a.application_name, t.firm,
		   t.template_schema, t.template_name, t.on_commit,
		   t.temp_table, t.table_size, t.made_at
	  FROM @extschema@.halvet_internal_session_tables() t
	  LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = t.pid;
REVOKE ALL ON @extschema@.halvet_session_tables FROM PUBLIC;
GRANT SELECT ON @extschema@.halvet_session_tables TO pg_monitor;
COMMENT ON VIEW @extschema@.halvet_session_tables IS
	'halvet: one row per session table of every session of this database: who holds it, in which firm, for which template, its size and since when (readable by pg_monitor)';

CREATE FUNCTION @extschema@.halvet_internal_counters(
		OUT datid oid,
		OUT creations bigint,
		OUT adoptions bigint,
		OUT switch_drops bigint,
		OUT conflicts bigint,
		OUT refusals bigint,
		OUT registry_reads bigint,
		OUT since timestamptz)
	RETURNS SETOF record
	LANGUAGE C VOLATILE
	AS 'MODULE_PATHNAME', 'halvet_counters';
REVOKE ALL ON FUNCTION @extschema@.halvet_internal_counters() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION @extschema@.halvet_internal_counters() TO pg_monitor;
COMMENT ON FUNCTION @extschema@.halvet_internal_counters() IS
	'halvet internal: the module''s counters per database, from shared memory (read through halvet_counters)';

CREATE VIEW @extschema@.halvet_counters AS
	SELECT c.datid, d.datname, c.creations, c.adoptions, c.switch_drops,
		   c.conflicts, c.refusals, c.registry_reads, c.since
	  FROM @extschema@.halvet_internal_counters() c
	  LEFT JOIN pg_catalog.pg_database d ON d.oid = c.datid;
REVOKE ALL ON @extschema@.halvet_counters FROM PUBLIC;
GRANT SELECT ON @extschema@.halvet_counters TO pg_monitor;
COMMENT ON VIEW @extschema@.halvet_counters IS
	'halvet: per database since the server started: session tables made, adopted and dropped at firm switches, structure conflicts, refusals, registry reads (readable by pg_monitor)';

-- Every registry of the database the caller may read, row by row, with
-- what its template is now.  Registries are found by their name in every
-- schema; a registry made by hand may lack the primary key (so list a name
-- twice) or the on_commit column (so mean PRESERVE), as the module reads it.
CREATE FUNCTION @extschema@.halvet_internal_templates(
		OUT schema_name name,
		OUT template_name text,
		OUT on_commit text,
		OUT template oid,
		OUT state text)
	RETURNS SETOF record
	LANGUAGE plpgsql STABLE
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	registry record;
	shared_names text[] := '{}';
BEGIN
	IF @extschema@.halvet_internal_safe_registry('@extschema@') IS NOT NULL AND
	   has_table_privilege('@extschema@.halvet_tables', 'SELECT') THEN
		SELECT coalesce(array_agg(r.tmp_name::text), '{}') INTO shared_names
		  FROM @extschema@.halvet_tables r;
	END IF;
	FOR registry IN
		SELECT c.oid, n.oid AS nsp, n.nspname,
			   EXISTS (SELECT FROM pg_attribute a
						WHERE a.attrelid = c.oid AND a.attname = 'on_commit'
						  AND a.attnum > 0 AND NOT a.attisdropped) AS has_on_commit
		  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
		 WHERE c.relname = 'halvet_tables' AND c.relkind = 'r'
		   AND @extschema@.halvet_internal_safe_registry(n.nspname) = c.oid::regclass
		   AND has_schema_privilege(n.oid, 'USAGE')
		   AND has_table_privilege(c.oid, 'SELECT')
		 ORDER BY n.nspname <> '@extschema@', n.nspname
	LOOP
		RETURN QUERY EXECUTE format(
			'SELECT $1::name, r.tmp_name::text,'
			' CASE WHEN upper(r.on_commit) = ''DELETE'' THEN ''DELETE'' ELSE ''PRESERVE'' END,'
			' t.oid,'
			' CASE WHEN t.oid IS NULL THEN ''missing'''
			'  WHEN t.relkind <> ''r'' OR t.relpersistence <> ''u'' THEN ''not an unlogged table'''
			'  WHEN count(*) OVER (PARTITION BY r.tmp_name::text) > 1 THEN ''duplicate'''
			'  WHEN $1 <> %L AND r.tmp_name::text = ANY ($3) THEN ''name collision with a shared template'''
			'  ELSE ''ok'' END'
			' FROM (SELECT x.tmp_name, %s AS on_commit FROM %s x) r'
			' LEFT JOIN pg_class t ON t.relnamespace = $2'
			'  AND t.relname = r.tmp_name::text AND octet_length(r.tmp_name::text) < 64'
			' ORDER BY r.tmp_name::text',
			'@extschema@',
			CASE WHEN registry.has_on_commit THEN 'x.on_commit::text' ELSE 'NULL::text' END,
			registry.oid::regclass)
			USING registry.nspname, registry.nsp, shared_names;
	END LOOP;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_templates() IS
	'halvet internal: the rows of every registry the caller may read, with their templates'' state (read through halvet_templates)';

CREATE VIEW @extschema@.halvet_templates AS
	SELECT * FROM @extschema@.halvet_internal_templates();
GRANT SELECT ON @extschema@.halvet_templates TO PUBLIC;
COMMENT ON VIEW @extschema@.halvet_templates IS
	'halvet: every registered template of the database, shared and of every firm, with its ON COMMIT action, table and state (ok, missing, not an unlogged table, duplicate, name collision with a shared template)';
