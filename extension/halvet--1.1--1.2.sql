-- halvet 1.1 to 1.2.
--
-- What changes is listed under each heading below; a fresh install runs
-- halvet--1.1.sql and then this script, so both roads end with the same
-- objects.

\echo Use "ALTER EXTENSION halvet UPDATE TO '1.2'" to load this file. \quit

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


-- ---------------------------------------------------------------------------
-- Registries the kit did not make, and the change signal
-- ---------------------------------------------------------------------------



-- ---------------------------------------------------------------------------
-- Session-table statistics and maintenance
-- ---------------------------------------------------------------------------



-- ---------------------------------------------------------------------------
-- Monitoring views
-- ---------------------------------------------------------------------------



-- ---------------------------------------------------------------------------
-- Extension life: DROP EXTENSION, CREATE EXTENSION again
-- ---------------------------------------------------------------------------



-- ---------------------------------------------------------------------------
-- Firm switching
-- ---------------------------------------------------------------------------

