-- halvet 1.1 to 1.2.
--
-- What changes is listed under each heading below.  A fresh install runs
-- halvet--1.0.sql, halvet--1.0--1.1.sql and then this script, so a fresh
-- install and an update end with the same objects.

\echo Use "ALTER EXTENSION halvet UPDATE TO '1.2'" to load this file. \quit

-- ---------------------------------------------------------------------------
-- The deployment's objects in a schema the extension did not make
-- ---------------------------------------------------------------------------

-- Version 1.0 took every hvadmin it had not made for a restore (it asked
-- check_function_bodies, which CREATE EXTENSION always turns off), so it
-- made only what the schema's comment listed, and nothing in a schema of
-- the deployment's.  What 1.1 made there, each object when missing, is made
-- here: the shared registry, public.get_temp_tablespace() and
-- public.drop_tmp_if_exists(), the last the extension's in a schema of its
-- own making and the deployment's otherwise.  A restore still gets nothing
-- beyond what the comment lists: its schema held nothing before CREATE
-- EXTENSION, and is the extension's by its comment or is read with
-- row_security off, as pg_dump's output sets it.  This runs only in the
-- transaction that ran halvet--1.0--1.1.sql, a fresh install or an update
-- from 1.0: a deployment of 1.1 that lacks one of these objects had it
-- removed by its DBA.
DO $deployment$
DECLARE
	nsp oid := '@extschema@'::pg_catalog.regnamespace;
	ext oid := (SELECT e.oid FROM pg_catalog.pg_extension e WHERE e.extname = 'halvet');
	marker text := pg_catalog.obj_description(nsp, 'pg_namespace');
	own_schema boolean := coalesce(marker LIKE 'halvet: made by CREATE EXTENSION halvet%', false);
	registry pg_catalog.regclass;
	made text[] := '{}';
	x bigint;
	cur bigint := pg_catalog.pg_current_xact_id()::text::bigint;
	delta bigint;
BEGIN
	-- That script made this function: its row is this transaction's own,
	-- or one of its subtransactions' (CREATE EXTENSION in a savepoint).
	SELECT p.xmin::text::bigint INTO x
	  FROM pg_catalog.pg_proc p
	 WHERE p.oid = '@extschema@.halvet_internal_name_clash(name, name)'::pg_catalog.regprocedure;
	delta := (x - (cur & 4294967295)) & 4294967295;
	IF delta >= 2147483648 THEN
		delta := delta - 4294967296;
	END IF;
	BEGIN
		IF x < 3 OR pg_catalog.pg_xact_status((cur + delta)::text::xid8)
				IS DISTINCT FROM 'in progress' THEN
			RETURN;
		END IF;
	EXCEPTION WHEN OTHERS THEN
		RETURN;
	END;
	-- What the schema held before CREATE EXTENSION: what is not the
	-- extension's (a registry 1.0 made is, until below) nor an index.
	IF NOT EXISTS (SELECT FROM pg_catalog.pg_class c
					WHERE c.relnamespace = nsp AND c.relkind NOT IN ('i', 'I')
					  AND NOT EXISTS (SELECT FROM pg_catalog.pg_depend d
									   WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
										 AND d.objid = c.oid AND d.refobjid = ext AND d.deptype = 'e')) AND
	   NOT EXISTS (SELECT FROM pg_catalog.pg_proc p
					WHERE p.pronamespace = nsp
					  AND NOT EXISTS (SELECT FROM pg_catalog.pg_depend d
									   WHERE d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass
										 AND d.objid = p.oid AND d.refobjid = ext AND d.deptype = 'e')) AND
	   (own_schema OR NOT pg_catalog.current_setting('row_security')::boolean) THEN
		-- A restore, or a schema that CREATE EXTENSION made, where 1.0 made
		-- everything.
		RETURN;
	END IF;

	IF pg_catalog.to_regclass('@extschema@.halvet_tables') IS NULL THEN
		CREATE TABLE @extschema@.halvet_tables (
			tmp_name text PRIMARY KEY,
			on_commit text DEFAULT 'PRESERVE'
				CHECK (on_commit IN ('PRESERVE', 'DELETE'))
		);
		COMMENT ON TABLE @extschema@.halvet_tables IS
			'halvet: the templates of this schema (register them with halvet_register_template)';
		GRANT SELECT ON @extschema@.halvet_tables TO PUBLIC;
		registry := '@extschema@.halvet_tables'::pg_catalog.regclass;
		IF own_schema THEN
			-- The extension's until "Extension life" below hands it over.
			PERFORM pg_catalog.pg_extension_config_dump(registry, '');
			made := made || 'halvet_tables'::text;
		ELSE
			ALTER EXTENSION halvet DROP TABLE @extschema@.halvet_tables;
		END IF;
		PERFORM @extschema@.halvet_internal_watch_registry(registry);
	END IF;

	IF pg_catalog.to_regnamespace('public') IS NOT NULL AND
	   pg_catalog.to_regprocedure('public.get_temp_tablespace()') IS NULL THEN
		CREATE FUNCTION public.get_temp_tablespace() RETURNS text
			LANGUAGE sql STABLE PARALLEL SAFE
			AS $body$ SELECT ''::text $body$;
		COMMENT ON FUNCTION public.get_temp_tablespace() IS
			'halvet: clause appended to the CREATE TEMPORARY TABLE of each session table (empty: none); replace it to choose a tablespace';
		ALTER EXTENSION halvet DROP FUNCTION public.get_temp_tablespace();
	END IF;

	IF pg_catalog.to_regnamespace('public') IS NOT NULL AND NOT EXISTS (
		SELECT FROM pg_catalog.pg_proc p
		 WHERE p.proname = 'drop_tmp_if_exists'
		   AND p.pronamespace = 'public'::pg_catalog.regnamespace) THEN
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
		IF own_schema THEN
			made := made || 'drop_tmp_if_exists'::text;
		ELSE
			ALTER EXTENSION halvet DROP PROCEDURE public.drop_tmp_if_exists(name);
		END IF;
	END IF;

	-- A schema of the extension's making lists what the extension made.
	IF own_schema THEN
		SELECT coalesce(pg_catalog.array_agg(DISTINCT m ORDER BY m), '{}') INTO made
		  FROM pg_catalog.unnest(pg_catalog.string_to_array(
				   pg_catalog.regexp_replace(marker, '^[^:]*:[^:]*: ?', ''), ', ') || made) AS m
		 WHERE m IN ('halvet_tables', 'drop_tmp_if_exists');
		EXECUTE pg_catalog.format('COMMENT ON SCHEMA @extschema@ IS %L',
			'halvet: made by CREATE EXTENSION halvet, with: ' ||
			pg_catalog.array_to_string(made, ', '));
	END IF;
END
$deployment$;

-- ---------------------------------------------------------------------------
-- Guards and the roads that change a template
-- ---------------------------------------------------------------------------

-- A template dropped by any command leaves its registry, not only by DROP
-- TABLE: DROP OWNED of its owner, DROP TYPE ... CASCADE of a typed
-- template, DROP ACCESS METHOD ... CASCADE.  The trigger now fires for
-- every command that drops objects, and looks at the tables among them.
DROP EVENT TRIGGER halvet_forget_dropped;
CREATE EVENT TRIGGER halvet_forget_dropped ON sql_drop
	EXECUTE FUNCTION @extschema@.halvet_internal_forget_dropped();
COMMENT ON EVENT TRIGGER halvet_forget_dropped IS
	'halvet: remove a dropped template from its registry';

-- The guard has two triggers on each template: halvet_guard, per
-- statement, refuses every write that names the template's own table, and
-- halvet_guard_rows, per row, refuses a row that reaches it past any
-- statement on it: routed there through a partitioned table, or applied by
-- logical replication, whose apply worker fires row triggers only.  Both
-- fire always, whatever session_replication_role says: replica mode is
-- what the apply worker runs in.  CREATE TRIGGER cannot say so, and ALTER
-- TABLE ... ENABLE ALWAYS TRIGGER needs the table's owner where guarding
-- needs only the TRIGGER privilege: this sets it for such a caller.
CREATE FUNCTION @extschema@.halvet_internal_guard_always(template regclass) RETURNS void
	LANGUAGE C STRICT VOLATILE
	AS 'MODULE_PATHNAME', 'halvet_guard_always';
COMMENT ON FUNCTION @extschema@.halvet_internal_guard_always(regclass) IS
	'halvet internal: make the write guard''s triggers on a table fire always (caller needs the TRIGGER privilege on it)';

-- Whether a table holds a row, read from its heap, so that no policy of its
-- owner runs or hides one.  Registering a table that holds rows would leave
-- them readable to every session that does not reroute it.
CREATE FUNCTION @extschema@.halvet_internal_holds_rows(template regclass) RETURNS boolean
	LANGUAGE C STRICT VOLATILE
	AS 'MODULE_PATHNAME', 'halvet_holds_rows';
COMMENT ON FUNCTION @extschema@.halvet_internal_holds_rows(regclass) IS
	'halvet internal: whether a table itself holds a row now (caller needs SELECT or TRIGGER on it)';

-- The refusal, per statement or per row.  A row that reached the table is
-- let through only where the statement's would be (the table no longer
-- listed), and then returned as it came.
CREATE OR REPLACE FUNCTION @extschema@.halvet_internal_guard_template() RETURNS trigger
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	registry regclass := @extschema@.halvet_internal_safe_registry(TG_TABLE_SCHEMA);
	listed boolean := registry IS NOT NULL;
	firm text := pg_catalog.current_setting('halvet.schema', true);
	parent regclass;
	why text;
	hint text;
BEGIN
	IF listed THEN
		BEGIN
			EXECUTE pg_catalog.format(
				'SELECT EXISTS (SELECT FROM %s r WHERE r.tmp_name::text = $1)', registry)
				INTO listed USING TG_TABLE_NAME::text;
		EXCEPTION WHEN insufficient_privilege THEN
			listed := true;
		END;
	END IF;
	IF NOT listed THEN
		IF TG_LEVEL = 'STATEMENT' THEN
			RETURN NULL;
		ELSIF TG_OP = 'DELETE' THEN
			RETURN OLD;
		END IF;
		RETURN NEW;
	END IF;

	SELECT i.inhparent::regclass INTO parent
	  FROM pg_catalog.pg_inherits i WHERE i.inhrelid = TG_RELID;
	IF pg_catalog.current_setting('session_replication_role') = 'replica' THEN
		why := 'This session writes in replica mode (session_replication_role = replica), as logical replication''s apply worker and restores do.';
		hint := 'Leave templates out of publications and of the data a restore loads: every session''s rows are its own.';
	ELSIF TG_LEVEL = 'ROW' AND parent IS NOT NULL THEN
		why := pg_catalog.format('The row was routed to it through %s, which it is a partition of.', parent);
		hint := pg_catalog.format('Detach it: ALTER TABLE %s DETACH PARTITION %s.', parent,
			pg_catalog.format('%I.%I', TG_TABLE_SCHEMA, TG_TABLE_NAME));
	ELSIF NOT EXISTS (SELECT FROM pg_catalog.pg_settings s WHERE s.name = 'halvet.enabled') THEN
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
		hint := pg_catalog.format('Run SET halvet.schema = %L to work on this session''s own rows of it.  Behind a transaction pooler, a SET of an earlier transaction may have reached another server session: run SET LOCAL halvet.schema = %L in the transaction that writes.',
			TG_TABLE_SCHEMA, TG_TABLE_SCHEMA);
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

-- Give a registry entry's table both guard triggers, firing always, or take
-- them away, as the registry now says; then tell every session.  Making the
-- guard is the moment a table becomes a template, whatever road listed it:
-- a partition is refused (rows inserted into its partitioned table would
-- be routed to it), and so is a table that holds rows, read once the
-- guard's lock has waited for every writer of it.  A template whose guard
-- lacks a trigger, or has one disabled or firing on origin only, gets it
-- back as made, on the same terms.
CREATE OR REPLACE FUNCTION @extschema@.halvet_internal_sync_guard(registry regclass, tmp_name text,
																  going boolean DEFAULT false)
	RETURNS void
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	rel record;
	listed boolean := false;
	guards text[];
	always boolean;
	trigger_name text;
	template text;
BEGIN
	-- A restore (pg_dump's output turns both settings off) brings the
	-- guards with the tables, and must not load the module into its
	-- session by sending invalidations.
	IF NOT current_setting('check_function_bodies')::boolean AND
	   NOT current_setting('row_security')::boolean THEN
		RETURN;
	END IF;
	SELECT c.oid, c.relkind, c.relpersistence, c.relispartition, c.relowner, n.nspname, c.relname
	  INTO rel
	  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
	 WHERE c.relname = tmp_name
	   AND c.relnamespace = (SELECT r.relnamespace FROM pg_class r WHERE r.oid = registry);
	IF rel.oid IS NULL THEN
		RETURN;
	END IF;
	template := format('%I.%I', rel.nspname, rel.relname);
	IF NOT going THEN
		EXECUTE format('SELECT EXISTS (SELECT FROM %s r WHERE r.tmp_name::text = $1)', registry)
			INTO listed USING tmp_name;
	END IF;
	SELECT coalesce(array_agg(t.tgname::text), '{}'), coalesce(bool_and(t.tgenabled = 'A'), true)
	  INTO guards, always
	  FROM pg_trigger t
	 WHERE t.tgrelid = rel.oid AND t.tgname IN ('halvet_guard', 'halvet_guard_rows')
	   AND t.tgfoid = '@extschema@.halvet_internal_guard_template()'::regprocedure;

	IF listed AND rel.relkind = 'r' AND rel.relpersistence = 'u' AND
	   (cardinality(guards) < 2 OR NOT always) THEN
		IF rel.relispartition THEN
			RAISE EXCEPTION 'halvet: % is a partition of % and cannot be a template', template,
				(SELECT i.inhparent::regclass FROM pg_inherits i WHERE i.inhrelid = rel.oid)
				USING ERRCODE = 'object_not_in_prerequisite_state',
					  DETAIL = 'Rows inserted into its partitioned table would be routed to the template''s own table, which every session shares.',
					  HINT = 'Detach it first (ALTER TABLE ... DETACH PARTITION).';
		END IF;
		IF NOT has_table_privilege(rel.oid, 'TRIGGER') THEN
			RAISE EXCEPTION 'halvet: cannot guard template %: permission denied to create a trigger on it',
				template
				USING ERRCODE = 'insufficient_privilege',
					  HINT = 'Register it as its owner, or as a role with the TRIGGER privilege on it.';
		END IF;
		IF NOT 'halvet_guard' = ANY (guards) THEN
			EXECUTE format('CREATE TRIGGER halvet_guard'
						   ' BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON %s'
						   ' FOR EACH STATEMENT EXECUTE FUNCTION @extschema@.halvet_internal_guard_template(%L, %L)',
						   rel.oid::regclass, rel.nspname, rel.relname);
		END IF;
		IF NOT 'halvet_guard_rows' = ANY (guards) THEN
			EXECUTE format('CREATE TRIGGER halvet_guard_rows'
						   ' BEFORE INSERT OR UPDATE OR DELETE ON %s'
						   ' FOR EACH ROW EXECUTE FUNCTION @extschema@.halvet_internal_guard_template(%L, %L)',
						   rel.oid::regclass, rel.nspname, rel.relname);
		END IF;
		PERFORM @extschema@.halvet_internal_guard_always(rel.oid::regclass);
		IF @extschema@.halvet_internal_holds_rows(rel.oid::regclass) THEN
			RAISE EXCEPTION 'halvet: % holds rows and cannot be registered as a template', template
				USING ERRCODE = 'object_not_in_prerequisite_state',
					  DETAIL = 'A template''s own table is shared by every session and holds no rows; these would stay readable to every session that does not reroute it.',
					  HINT = 'Move its rows elsewhere, or TRUNCATE it, then register it.';
		END IF;
	ELSIF NOT listed AND cardinality(guards) > 0 AND pg_has_role(rel.relowner, 'USAGE') THEN
		FOREACH trigger_name IN ARRAY guards LOOP
			EXECUTE format('DROP TRIGGER %I ON %s', trigger_name, rel.oid::regclass);
		END LOOP;
	END IF;
	PERFORM @extschema@.halvet_internal_template_changed(rel.oid::regclass);
END
$body$;

-- The templates of version 1.1 get the row trigger, and both fire always;
-- a guard its owner disabled stays so, the new trigger with it.  Before the
-- event triggers below, which would refuse this ALTER TABLE of a template
-- attached as a partition: such a template is named instead.
DO $guards$
DECLARE
	guard record;
	clause text;
BEGIN
	FOR guard IN
		SELECT t.tgrelid::pg_catalog.regclass AS relation, t.tgenabled, c.relispartition,
			   pg_catalog.format('%I.%I', n.nspname, c.relname) AS template,
			   pg_catalog.split_part(pg_catalog.encode(t.tgargs, 'escape'), '\000', 1) AS was_schema,
			   pg_catalog.split_part(pg_catalog.encode(t.tgargs, 'escape'), '\000', 2) AS was_name
		  FROM pg_catalog.pg_trigger t
		  JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid
		  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
		 WHERE t.tgname = 'halvet_guard'
		   AND t.tgfoid = '@extschema@.halvet_internal_guard_template()'::pg_catalog.regprocedure
		 ORDER BY t.tgrelid
	LOOP
		IF NOT EXISTS (SELECT FROM pg_catalog.pg_trigger r
						WHERE r.tgrelid = guard.relation AND r.tgname = 'halvet_guard_rows') THEN
			EXECUTE pg_catalog.format('CREATE TRIGGER halvet_guard_rows'
				' BEFORE INSERT OR UPDATE OR DELETE ON %s'
				' FOR EACH ROW EXECUTE FUNCTION @extschema@.halvet_internal_guard_template(%L, %L)',
				guard.relation, guard.was_schema, guard.was_name);
		END IF;
		clause := CASE guard.tgenabled WHEN 'D' THEN 'DISABLE' WHEN 'R' THEN 'ENABLE REPLICA'
					   ELSE 'ENABLE ALWAYS' END;
		EXECUTE pg_catalog.format('ALTER TABLE %s %s TRIGGER halvet_guard, %s TRIGGER halvet_guard_rows',
			guard.relation, clause, clause);
		IF guard.relispartition THEN
			RAISE WARNING 'halvet: template % is a partition: rows inserted into its partitioned table are now refused', guard.template
				USING HINT = 'Detach it (ALTER TABLE ... DETACH PARTITION); until then other ALTER TABLE commands of its partitioned table are refused.';
		END IF;
	END LOOP;
END
$guards$;

-- A registered template stays an unlogged table that is no partition, as it
-- keeps its name: ALTER TABLE ... SET LOGGED would make it an ordinary
-- table that every session shares (read by sessions that reroute it no
-- longer, written by none), and attached as a partition it would take the
-- rows its partitioned table routes to it.  A listed logged table (no
-- template) does not become one by SET UNLOGGED either, which would make it
-- a template without its guard, holding the rows it had.
CREATE FUNCTION @extschema@.halvet_internal_listed(schema_name name, table_name name)
	RETURNS boolean
	LANGUAGE plpgsql STABLE
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	registry regclass := @extschema@.halvet_internal_safe_registry(schema_name);
	listed boolean;
BEGIN
	IF registry IS NULL OR table_name = 'halvet_tables' THEN
		RETURN false;
	END IF;
	EXECUTE format('SELECT EXISTS (SELECT FROM %s r WHERE r.tmp_name::text = $1)', registry)
		INTO listed USING table_name::text;
	RETURN listed;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_listed(name, name) IS
	'halvet internal: whether the registry of the schema lists the table';

-- SET LOGGED and SET UNLOGGED, refused before the table is rewritten.
CREATE FUNCTION @extschema@.halvet_internal_keep_persistence() RETURNS event_trigger
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	rel record;
BEGIN
	-- The rewrite's reason: bit 1 is a change of persistence.
	IF pg_event_trigger_table_rewrite_reason() & 1 = 0 THEN
		RETURN;
	END IF;
	SELECT n.nspname, c.relname, c.relkind, c.relpersistence INTO rel
	  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
	 WHERE c.oid = pg_event_trigger_table_rewrite_oid();
	-- Only a table of a schema with a registry can be listed; asked first,
	-- so that roles without USAGE on this schema change their own tables.
	IF NOT EXISTS (SELECT FROM pg_class r JOIN pg_namespace rn ON rn.oid = r.relnamespace
					WHERE rn.nspname = rel.nspname AND r.relname = 'halvet_tables') THEN
		RETURN;
	END IF;
	IF NOT has_schema_privilege('@extschema@', 'USAGE') THEN
		RAISE EXCEPTION 'halvet: permission denied for schema %', '@extschema@'
			USING ERRCODE = 'insufficient_privilege',
				  DETAIL = format('Changing the persistence of %I.%I, a table of a schema with a registry, is checked against its registry by the extension''s functions.',
								  rel.nspname, rel.relname),
				  HINT = format('GRANT USAGE ON SCHEMA %I TO %I.', '@extschema@', current_user);
	END IF;
	IF rel.relkind IS DISTINCT FROM 'r' OR
	   NOT @extschema@.halvet_internal_listed(rel.nspname, rel.relname) THEN
		RETURN;
	END IF;
	IF rel.relpersistence = 'u' THEN
		RAISE EXCEPTION 'halvet: template %.% is registered and cannot become a logged table',
			quote_ident(rel.nspname), quote_ident(rel.relname)
			USING ERRCODE = 'object_not_in_prerequisite_state',
				  DETAIL = 'Only an unlogged table is a template; a logged one would be an ordinary table that every session shares.',
				  HINT = format('Unregister it first (SELECT @extschema@.halvet_unregister_template(%L)).',
								format('%I.%I', rel.nspname, rel.relname));
	END IF;
	RAISE EXCEPTION 'halvet: table %.% is listed in its registry and cannot become an unlogged table',
		quote_ident(rel.nspname), quote_ident(rel.relname)
		USING ERRCODE = 'object_not_in_prerequisite_state',
			  DETAIL = 'It would become a template without its write guard, holding the rows it has.',
			  HINT = 'Take it out of its registry first; once unlogged and empty, register it with halvet_register_template.';
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_keep_persistence() IS
	'halvet internal: event trigger refusing SET LOGGED of a registered template, and SET UNLOGGED of a listed table';

CREATE EVENT TRIGGER halvet_keep_persistence ON table_rewrite
	WHEN TAG IN ('ALTER TABLE')
	EXECUTE FUNCTION @extschema@.halvet_internal_keep_persistence();
COMMENT ON EVENT TRIGGER halvet_keep_persistence IS
	'halvet: refuse SET LOGGED of a registered template, and SET UNLOGGED of a listed table';

-- ATTACH PARTITION of a template, found after the command among the
-- partitions of the tables it altered (a template is unlogged: only
-- unlogged partitions are looked up in their registry).
CREATE FUNCTION @extschema@.halvet_internal_keep_unattached() RETURNS event_trigger
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	attached record;
BEGIN
	FOR attached IN
		SELECT DISTINCT n.nspname, c.relname, i.inhparent::regclass AS parent
		  FROM pg_event_trigger_ddl_commands() d
		  JOIN pg_inherits i ON (i.inhparent = d.objid OR i.inhrelid = d.objid)
			AND NOT i.inhdetachpending
		  JOIN pg_class c ON c.oid = i.inhrelid
		  JOIN pg_namespace n ON n.oid = c.relnamespace
		 WHERE d.classid = 'pg_class'::regclass AND d.objsubid = 0
		   AND c.relispartition AND c.relkind = 'r' AND c.relpersistence = 'u'
		   AND EXISTS (SELECT FROM pg_class r
						WHERE r.relnamespace = c.relnamespace AND r.relname = 'halvet_tables')
		 ORDER BY 1, 2
	LOOP
		-- Only a partition of a schema with a registry is looked up there, so
		-- that roles without USAGE on this schema change their own tables.
		IF NOT has_schema_privilege('@extschema@', 'USAGE') THEN
			RAISE EXCEPTION 'halvet: permission denied for schema %', '@extschema@'
				USING ERRCODE = 'insufficient_privilege',
					  DETAIL = format('%I.%I, a partition of %s in a schema with a registry, is checked against its registry by the extension''s functions.',
									  attached.nspname, attached.relname, attached.parent),
					  HINT = format('GRANT USAGE ON SCHEMA %I TO %I.', '@extschema@', current_user);
		END IF;
		CONTINUE WHEN NOT @extschema@.halvet_internal_listed(attached.nspname, attached.relname);
		RAISE EXCEPTION 'halvet: template %.% is registered and cannot be a partition of %',
			quote_ident(attached.nspname), quote_ident(attached.relname), attached.parent
			USING ERRCODE = 'object_not_in_prerequisite_state',
				  DETAIL = 'Rows inserted into the partitioned table would be routed to the template''s own table, which every session shares.',
				  HINT = 'Leave the template out of the partitioned table (ALTER TABLE ... DETACH PARTITION takes out one attached before).';
	END LOOP;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_keep_unattached() IS
	'halvet internal: event trigger refusing to attach a registered template as a partition';

CREATE EVENT TRIGGER halvet_keep_unattached ON ddl_command_end
	WHEN TAG IN ('ALTER TABLE')
	EXECUTE FUNCTION @extschema@.halvet_internal_keep_unattached();
COMMENT ON EVENT TRIGGER halvet_keep_unattached IS
	'halvet: refuse to attach a registered template as a partition';

-- These, the refusal of renames and the removal of dropped templates from
-- their registries fire in replica mode too, as the guard does.
ALTER EVENT TRIGGER halvet_keep_persistence ENABLE ALWAYS;
ALTER EVENT TRIGGER halvet_keep_unattached ENABLE ALWAYS;
ALTER EVENT TRIGGER halvet_keep_names ENABLE ALWAYS;
ALTER EVENT TRIGGER halvet_forget_dropped ENABLE ALWAYS;



-- ---------------------------------------------------------------------------
-- Registries the kit did not make, and the change signal
-- ---------------------------------------------------------------------------

-- A registry the kit watches says so in its comment, as the shared one
-- always did (a comment of the DBA's is kept).
CREATE OR REPLACE FUNCTION @extschema@.halvet_internal_watch_registry(registry regclass) RETURNS void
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
	IF obj_description(registry, 'pg_class') IS NULL THEN
		EXECUTE format('COMMENT ON TABLE %s IS %L', registry,
					   'halvet: the templates of this schema (register them with halvet_register_template)');
	END IF;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_watch_registry(regclass) IS
	'halvet internal: put the change triggers on a registry the kit made, and the comment that says the kit made it';

-- A registry the kit did not make (by hand, or by version 1.0, which put no
-- change triggers on firm registries) is adopted as one the kit made: its
-- shape is the module's (halvet_internal_safe_registry), it gets the change
-- triggers, and each template it lists gets its guard as registering one
-- gives it.  A template that cannot be guarded (it holds rows, it is a
-- partition, the caller may not make triggers on it) is named in a warning
-- and left as it was; its registry is adopted all the same.
CREATE FUNCTION @extschema@.halvet_internal_adopt_registry(registry regclass) RETURNS void
	LANGUAGE plpgsql
	SET search_path = pg_catalog, pg_temp
	AS $body$
DECLARE
	schema_name name;
	entry text;
	message text;
BEGIN
	-- A restore brings the triggers with the tables (see sync_guard).
	IF NOT current_setting('check_function_bodies')::boolean AND
	   NOT current_setting('row_security')::boolean THEN
		RETURN;
	END IF;
	SELECT n.nspname INTO schema_name
	  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
	 WHERE c.oid = registry;
	IF @extschema@.halvet_internal_safe_registry(schema_name) IS DISTINCT FROM registry THEN
		RAISE EXCEPTION 'halvet: halvet_tables of schema "%" is no registry', schema_name
			USING ERRCODE = 'wrong_object_type',
				  DETAIL = 'A registry''s tmp_name and on_commit are text, varchar or name, and it has neither row security nor tables inheriting from it.';
	END IF;
	IF NOT EXISTS (SELECT FROM pg_trigger t
					WHERE t.tgrelid = registry AND t.tgname = 'halvet_registry_changed'
					  AND t.tgfoid = '@extschema@.halvet_internal_registry_changed()'::regprocedure) THEN
		-- A trigger of those names that is not the kit's makes way.
		FOR entry IN SELECT t.tgname FROM pg_trigger t
					  WHERE t.tgrelid = registry
						AND t.tgname IN ('halvet_registry_changed', 'halvet_registry_truncated') LOOP
			EXECUTE format('DROP TRIGGER %I ON %s', entry, registry);
		END LOOP;
		PERFORM @extschema@.halvet_internal_watch_registry(registry);
	END IF;
	FOR entry IN EXECUTE format('SELECT DISTINCT r.tmp_name::text FROM %s r'
								' WHERE r.tmp_name IS NOT NULL ORDER BY 1', registry) LOOP
		BEGIN
			PERFORM @extschema@.halvet_internal_sync_guard(registry, entry);
		EXCEPTION WHEN object_not_in_prerequisite_state OR insufficient_privilege THEN
			GET STACKED DIAGNOSTICS message = MESSAGE_TEXT;
			RAISE WARNING 'halvet: template %.% of an adopted registry is not guarded', schema_name, entry
				USING DETAIL = message,
					  HINT = format('Put it right, then register it again: SELECT @extschema@.halvet_register_template(%L).',
									format('%I.%I', schema_name, entry));
		END;
	END LOOP;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_internal_adopt_registry(regclass) IS
	'halvet internal: make a registry the kit did not make announce its changes, and guard its templates';

-- halvet_setup_firm adopts the firm's registry when it finds one.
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
		RETURN registry;
	END IF;
	registry := @extschema@.halvet_internal_registry_of(schema_name);
	PERFORM @extschema@.halvet_internal_adopt_registry(registry);
	RETURN registry;
END
$body$;
COMMENT ON FUNCTION @extschema@.halvet_setup_firm(name) IS
	'halvet: make a firm schema and its registry where missing, or adopt the registry found there (given the shared schema: its registry)';

-- CREATE EXTENSION over a deployment made by hand, and ALTER EXTENSION
-- UPDATE over one of version 1.0, adopt every registry the module reads.
DO $adopt$
DECLARE
	registry pg_catalog.regclass;
BEGIN
	FOR registry IN
		SELECT c.oid::pg_catalog.regclass
		  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
		 WHERE c.relname = 'halvet_tables' AND c.relkind = 'r'
		   AND @extschema@.halvet_internal_safe_registry(n.nspname) = c.oid::pg_catalog.regclass
		   AND NOT EXISTS (SELECT FROM pg_catalog.pg_trigger t
							WHERE t.tgrelid = c.oid AND t.tgname = 'halvet_registry_changed'
							  AND t.tgfoid = '@extschema@.halvet_internal_registry_changed()'::pg_catalog.regprocedure)
		 ORDER BY n.nspname
	LOOP
		PERFORM @extschema@.halvet_internal_adopt_registry(registry);
	END LOOP;
END
$adopt$;

-- The firm registries that 1.1 made are watched already, without the
-- comment that a watched registry now carries: they get it.
DO $watched$
DECLARE
	registry pg_catalog.regclass;
BEGIN
	FOR registry IN
		SELECT c.oid::pg_catalog.regclass
		  FROM pg_catalog.pg_class c
		 WHERE c.relname = 'halvet_tables' AND c.relkind = 'r'
		   AND pg_catalog.obj_description(c.oid, 'pg_class') IS NULL
		   AND EXISTS (SELECT FROM pg_catalog.pg_trigger t
						WHERE t.tgrelid = c.oid AND t.tgname = 'halvet_registry_changed'
						  AND t.tgfoid = '@extschema@.halvet_internal_registry_changed()'::pg_catalog.regprocedure)
		 ORDER BY c.oid
	LOOP
		EXECUTE pg_catalog.format('COMMENT ON TABLE %s IS %L', registry,
			'halvet: the templates of this schema (register them with halvet_register_template)');
	END LOOP;
END
$watched$;



-- ---------------------------------------------------------------------------
-- Session-table statistics and maintenance
-- ---------------------------------------------------------------------------

-- halvet_session_tables: when the statistics a session holds for each of
-- its tables were gathered, and whether by the user's ANALYZE or by the
-- module; and each table's transaction-ID age, its TOAST table's if older:
-- how far it holds back the database's freeze horizon (the module advances
-- it before it reaches vacuum_freeze_table_age, where the session lets it).
DROP VIEW @extschema@.halvet_session_tables;
DROP FUNCTION @extschema@.halvet_internal_session_tables();
CREATE FUNCTION @extschema@.halvet_internal_session_tables(
		OUT pid integer,
		OUT firm text,
		OUT template_schema name,
		OUT template_name name,
		OUT on_commit text,
		OUT temp_table oid,
		OUT table_size bigint,
		OUT made_at timestamptz,
		OUT last_analyzed timestamptz,
		OUT analyzed_by text)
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
		   t.temp_table, t.table_size, t.made_at,
		   t.last_analyzed, t.analyzed_by,
		   GREATEST(pg_catalog.age(c.relfrozenxid),
					pg_catalog.age(tc.relfrozenxid)) AS frozenxid_age
	  FROM @extschema@.halvet_internal_session_tables() t
	  LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = t.pid
	  LEFT JOIN pg_catalog.pg_class c ON c.oid = t.temp_table
	  LEFT JOIN pg_catalog.pg_class tc ON tc.oid = c.reltoastrelid;
REVOKE ALL ON @extschema@.halvet_session_tables FROM PUBLIC;
GRANT SELECT ON @extschema@.halvet_session_tables TO pg_monitor;
COMMENT ON VIEW @extschema@.halvet_session_tables IS
	'halvet: one row per session table of every session of this database: who holds it, in which firm, for which template, its size, since when, when its session last analyzed it, and its transaction-ID age (readable by pg_monitor)';



-- ---------------------------------------------------------------------------
-- Monitoring views
-- ---------------------------------------------------------------------------

-- halvet_templates says more of a template that is one only in name: a
-- template whose own table holds rows (every session that does not reroute
-- it reads them), shown where the caller may read that table (not on a
-- standby, which has no file of an unlogged table), and one without the
-- extension's write guard (registered by hand, or its guard dropped or
-- disabled).
CREATE OR REPLACE FUNCTION @extschema@.halvet_internal_templates(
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
			'  WHEN CASE WHEN NOT pg_is_in_recovery() AND'
			'   (has_table_privilege(t.oid, ''SELECT'') OR has_table_privilege(t.oid, ''TRIGGER''))'
			'   THEN %s.halvet_internal_holds_rows(t.oid::regclass) ELSE false END THEN ''holds rows'''
			'  WHEN (SELECT count(*) FROM pg_trigger g'
			'         WHERE g.tgrelid = t.oid AND g.tgname IN (''halvet_guard'', ''halvet_guard_rows'')'
			'           AND g.tgenabled <> ''D'''
			'           AND g.tgfoid = %L::regprocedure) < 2 THEN ''unguarded'''
			'  ELSE ''ok'' END'
			' FROM (SELECT x.tmp_name, %s AS on_commit FROM %s x) r'
			' LEFT JOIN pg_class t ON t.relnamespace = $2'
			'  AND t.relname = r.tmp_name::text AND octet_length(r.tmp_name::text) < 64'
			' ORDER BY r.tmp_name::text',
			'@extschema@',
			quote_ident('@extschema@'),
			'@extschema@.halvet_internal_guard_template()',
			CASE WHEN registry.has_on_commit THEN 'x.on_commit::text' ELSE 'NULL::text' END,
			registry.oid::regclass)
			USING registry.nspname, registry.nsp, shared_names;
	END LOOP;
END
$body$;
COMMENT ON VIEW @extschema@.halvet_templates IS
	'halvet: every registered template of the database, shared and of every firm, with its ON COMMIT action, table and state (ok, missing, not an unlogged table, duplicate, name collision with a shared template, holds rows, unguarded)';



-- ---------------------------------------------------------------------------
-- Extension life: DROP EXTENSION, CREATE EXTENSION again
-- ---------------------------------------------------------------------------

-- The registries are the deployment's data, as firm registries always
-- were: the shared registry leaves the extension, so that DROP EXTENSION
-- keeps it with its rows, and pg_dump dumps it as the ordinary table it now
-- is.  A schema the extension made stops listing it among what a restore's
-- CREATE EXTENSION makes, since the dump holds it.  CREATE EXTENSION again
-- adopts the registries that DROP EXTENSION left without their change
-- triggers, and guards their templates, as it adopts those of a deployment
-- made by hand (above).

DO $life$
DECLARE
	shared regclass := pg_catalog.to_regclass('@extschema@.halvet_tables');
	marker text := pg_catalog.obj_description('@extschema@'::pg_catalog.regnamespace, 'pg_namespace');
BEGIN
	IF shared IS NOT NULL AND EXISTS (
		SELECT FROM pg_catalog.pg_depend d
		 WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.objid = shared
		   AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass
		   AND d.deptype = 'e') THEN
		ALTER EXTENSION halvet DROP TABLE @extschema@.halvet_tables;
	END IF;
	IF marker LIKE 'halvet: made by CREATE EXTENSION halvet%' THEN
		EXECUTE pg_catalog.format('COMMENT ON SCHEMA @extschema@ IS %L',
			'halvet: made by CREATE EXTENSION halvet, with: ' ||
			pg_catalog.array_to_string(pg_catalog.array_remove(
				pg_catalog.string_to_array(
					pg_catalog.regexp_replace(marker, '^[^:]*:[^:]*: ?', ''), ', '),
				'halvet_tables'), ', '));
	END IF;
END
$life$;



-- ---------------------------------------------------------------------------
-- Firm switching
-- ---------------------------------------------------------------------------



-- ---------------------------------------------------------------------------
-- Roles without USAGE on the extension's schema
-- ---------------------------------------------------------------------------

-- The event triggers run for every role's DDL, as that role.  A role the
-- DBA keeps out of the extension's schema (no USAGE) runs DDL that
-- concerns no template unhindered: the triggers look at the catalogues by
-- OID first and reach for the extension's functions only for a table of a
-- schema with a registry, or one that carries a guard; there such a role
-- is refused in the module's words.

CREATE OR REPLACE FUNCTION @extschema@.halvet_internal_keep_names() RETURNS event_trigger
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
		  JOIN pg_proc p ON p.oid = t.tgfoid AND p.proname = 'halvet_internal_guard_template'
			AND p.pronamespace = '@extschema@'::regnamespace
		 WHERE d.classid = 'pg_class'::regclass AND d.objsubid = 0
	LOOP
		IF moved.nspname = moved.was_schema AND moved.relname = moved.was_name THEN
			CONTINUE;
		END IF;
		IF NOT has_schema_privilege('@extschema@', 'USAGE') THEN
			RAISE EXCEPTION 'halvet: permission denied for schema %', '@extschema@'
				USING ERRCODE = 'insufficient_privilege',
					  DETAIL = format('Renaming or moving %I.%I, which carries the write guard of a template, is checked against its registry by the extension''s functions.',
									  moved.nspname, moved.relname),
					  HINT = format('GRANT USAGE ON SCHEMA %I TO %I.', '@extschema@', current_user);
		END IF;
		IF @extschema@.halvet_internal_safe_registry(moved.was_schema) IS NULL THEN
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

CREATE OR REPLACE FUNCTION @extschema@.halvet_internal_forget_dropped() RETURNS event_trigger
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
		   AND EXISTS (SELECT FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
						WHERE n.nspname = d.schema_name AND c.relname = 'halvet_tables')
	LOOP
		IF NOT has_schema_privilege('@extschema@', 'USAGE') THEN
			RAISE EXCEPTION 'halvet: permission denied for schema %', '@extschema@'
				USING ERRCODE = 'insufficient_privilege',
					  DETAIL = format('Dropping %I.%I, a table of a schema with a registry, takes it out of the registry if it is a template, with the extension''s functions.',
									  dropped.schema_name, dropped.object_name),
					  HINT = format('GRANT USAGE ON SCHEMA %I TO %I.', '@extschema@', current_user);
		END IF;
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

-- ---------------------------------------------------------------------------
-- Event triggers
-- ---------------------------------------------------------------------------

-- The triggers on ALTER TABLE and on dropped objects fire for every such
-- command of the database, on any table.  Each now runs first a C function
-- that looks at the command's kind, and runs its check above only for a
-- command that can rename or move a table, attach a partition or drop a
-- table: an ALTER TABLE of any other kind costs nearly what it costs
-- without the extension.  The C functions live in a library of their own,
-- so that a session that does not load the module stays without it.
CREATE FUNCTION @extschema@.halvet_internal_filter_names() RETURNS event_trigger
	LANGUAGE C
	AS '$libdir/halvet_events', 'halvet_filter_names';
COMMENT ON FUNCTION @extschema@.halvet_internal_filter_names() IS
	'halvet internal: event trigger running halvet_internal_keep_names for a command that can rename or move a table';
CREATE FUNCTION @extschema@.halvet_internal_filter_unattached() RETURNS event_trigger
	LANGUAGE C
	AS '$libdir/halvet_events', 'halvet_filter_unattached';
COMMENT ON FUNCTION @extschema@.halvet_internal_filter_unattached() IS
	'halvet internal: event trigger running halvet_internal_keep_unattached for a command that can attach a partition';
CREATE FUNCTION @extschema@.halvet_internal_filter_dropped() RETURNS event_trigger
	LANGUAGE C
	AS '$libdir/halvet_events', 'halvet_filter_dropped';
COMMENT ON FUNCTION @extschema@.halvet_internal_filter_dropped() IS
	'halvet internal: event trigger running halvet_internal_forget_dropped for a command that can drop a table';

DROP EVENT TRIGGER halvet_keep_names;
CREATE EVENT TRIGGER halvet_keep_names ON ddl_command_end
	WHEN TAG IN ('ALTER TABLE')
	EXECUTE FUNCTION @extschema@.halvet_internal_filter_names();
COMMENT ON EVENT TRIGGER halvet_keep_names IS
	'halvet: refuse to rename or move a registered template';

DROP EVENT TRIGGER halvet_keep_unattached;
CREATE EVENT TRIGGER halvet_keep_unattached ON ddl_command_end
	WHEN TAG IN ('ALTER TABLE')
	EXECUTE FUNCTION @extschema@.halvet_internal_filter_unattached();
COMMENT ON EVENT TRIGGER halvet_keep_unattached IS
	'halvet: refuse to attach a registered template as a partition';

DROP EVENT TRIGGER halvet_forget_dropped;
CREATE EVENT TRIGGER halvet_forget_dropped ON sql_drop
	EXECUTE FUNCTION @extschema@.halvet_internal_filter_dropped();
COMMENT ON EVENT TRIGGER halvet_forget_dropped IS
	'halvet: remove a dropped template from its registry';

ALTER EVENT TRIGGER halvet_keep_unattached ENABLE ALWAYS;
ALTER EVENT TRIGGER halvet_keep_names ENABLE ALWAYS;
ALTER EVENT TRIGGER halvet_forget_dropped ENABLE ALWAYS;
