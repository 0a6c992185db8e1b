/*
 * prepare.cpp
 *		Bringing the template cache up to date for each statement: the first
 *		load of the shared and the firm registry, the check of registrations
 *		an invalidation put in doubt, and the switch to another firm when
 *		halvet.schema changed.
 */
#include "prepare.h"

#include "activity.h"
#include "cache.h"
#include "firm_switch.h"
#include "plans.h"
#include "registry.h"
#include "temp_table.h"

extern "C"
{
#include "access/transam.h"
#include "catalog/dependency.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "commands/extension.h"
#include "nodes/nodeFuncs.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
}

namespace halvet
{

namespace
{

/* A shared registry has been read: the first load is done. */
bool		templates_loaded = false;

/*
 * The OIDs of the shared schema and of the firm schema named now, as last
 * looked up by name: an unlogged table is asked about by namespace OID at
 * every statement that names one before the first load.  A schema made,
 * renamed or dropped invalidates its pg_namespace row, which forgets both;
 * a change of halvet.schema names another schema, which is looked up.
 */
struct SchemaOid
{
	bool		known;
	Oid			oid;			/* InvalidOid: no schema of that name */
	char		name[NAMEDATALEN];
};

SchemaOid	shared_schema_oid;
SchemaOid	firm_schema_oid;

Oid
schema_oid(SchemaOid *memo, const char *name)
{
	if (memo->known && strcmp(memo->name, name) == 0)
		return memo->oid;
	memo->oid = get_namespace_oid(name, true);
	strlcpy(memo->name, name, NAMEDATALEN);
	memo->known = true;
	return memo->oid;
}

void
forget_schema_oids(Datum arg, int cacheid, uint32 hashvalue)
{
	(void) arg;
	(void) cacheid;
	(void) hashvalue;
	shared_schema_oid.known = false;
	firm_schema_oid.known = false;
}

/*
 * Read the shared registries, and the firm's, on first use.  The list of
 * shared schemas read here stays in force while the cache lives.
 */
void
first_load()
{
	const char *firm = nullptr;

	if (halvet_schema != nullptr && halvet_schema[0] != '\0' &&
		strcmp(halvet_schema, shared_schema) != 0)
		firm = halvet_schema;

	fix_shared_schemas();
	for (int i = 0; i < shared_schema_count(); i++)
	{
		if (halvet_load_schema(shared_schema_at(i), true))
			templates_loaded = true;
	}
	if (firm != nullptr)
	{
		/* Read again at every statement while no shared registry is there. */
		bool		new_firm = strcmp(loaded_firm(), firm) != 0;

		/*
		 * A value set in this transaction goes back at its rollback: so
		 * does the firm it loaded, to none, as a switch is undone.  A firm
		 * named for a while only (SET LOCAL, a function's SET clause):
		 * what was loaded before it, nothing, is set aside, so that the
		 * end of the transaction, or of the function, goes back to it.
		 */
		if (new_firm && firm_setting_changed_in_xact())
			remember_firm_for_undo();
		if (new_firm && firm_setting_is_temporary())
			set_firm_aside();
		halvet_load_schema(firm, false);
		set_loaded_firm(firm);
		if (new_firm && firm_setting_is_temporary())
			restore_kept_firm(firm);
		if (new_firm)
		{
			warn_if_no_registry(firm);
			warn_same_names(firm);
		}
	}
}

/*
 * Does none of the schemas whose unlogged tables may be templates exist:
 * neither the shared schema, nor another shared one, nor the firm's?
 */
bool
no_loaded_schema_exists()
{
	Oid			shared_nsp = schema_oid(&shared_schema_oid, shared_schema);

	if (shared_nsp != InvalidOid || shared_schema_count() > 1)
		return false;
	return halvet_schema == nullptr || halvet_schema[0] == '\0' ||
		strlen(halvet_schema) >= NAMEDATALEN ||
		schema_oid(&firm_schema_oid, halvet_schema) == InvalidOid;
}

/*
 * Is the relation an unlogged table of a shared schema or of the firm
 * schema named now?  Only such a table can be a template, and never one of
 * the system's own relations.  Once the cache exists, it is a template
 * unless known to be none.  Before, where none of those schemas exists,
 * the relation's row in pg_class is not even looked at.
 */
bool
may_be_template(Oid relid, bool cached)
{
	Oid			nsp;

	if (relid < FirstNormalObjectId)
		return false;
	if (cached)
		return !known_no_template(relid);
	if ((!shared_schema_oid.known || shared_schema_oid.oid == InvalidOid) &&
		no_loaded_schema_exists())
		return false;
	nsp = unlogged_relation_namespace(relid);
	if (nsp == InvalidOid)
		return false;
	/* The shared schema's name is a constant: only its OID can change. */
	if (nsp == (shared_schema_oid.known ? shared_schema_oid.oid :
				schema_oid(&shared_schema_oid, shared_schema)))
		return true;
	if (shared_schema_count() > 1 && shared_schema_index(get_namespace_name(nsp)) >= 0)
		return true;
	return halvet_schema != nullptr && halvet_schema[0] != '\0' &&
		strlen(halvet_schema) < NAMEDATALEN &&
		nsp == schema_oid(&firm_schema_oid, halvet_schema);
}

/*
 * The extension's own views (the monitoring views) read shared memory and
 * the catalogues, never a template: before the first load they are no
 * reason to read the registries, so that a monitoring role needs no right
 * on them.  Asked only before the first load, when the lookups cost
 * nothing to sessions that use templates.
 */
bool
is_extension_view(Oid relid)
{
	Oid			extension = get_extension_oid("halvet", true);

	return extension != InvalidOid &&
		getExtensionOfObject(RelationRelationId, relid) == extension;
}

bool		may_reach_in(Query *query, bool cached);

/* The context is the bool "cached" of may_reach_in. */
bool
may_reach_walker(Node *node, void *context)
{
	if (node == nullptr)
		return false;
	if (IsA(node, Query))
		return may_reach_in((Query *) node, *(bool *) context);
	return expression_tree_walker(node, may_reach_walker, context);
}

/*
 * Could the Query, or one nested in it, reach a template: name a table that
 * may be one, or a view of the database's own, whose query may name one?
 * Functions of the database's own in FROM count too, since the planner may
 * inline a set-returning SQL function's body (may_inline_templates); any
 * other function's statements pass the hooks on their own.  Expressions are
 * walked only for sub-selects, as at planning.  Cached says whether the
 * template cache exists.
 */
bool
may_reach_in(Query *query, bool cached)
{
	foreach_node(RangeTblEntry, rte, query->rtable)
	{
		/* Since the rewriter, a view is a subquery that keeps its OID. */
		if (rte->relkind == RELKIND_VIEW && rte->relid >= FirstNormalObjectId)
		{
			if (cached || !is_extension_view(rte->relid))
				return true;
			continue;
		}
		if (rte->rtekind == RTE_RELATION && rte->relkind != RELKIND_COMPOSITE_TYPE &&
			rte->relkind != dependency_relkind &&
			may_be_template(rte->relid, cached))
			return true;
		if (rte->rtekind == RTE_FUNCTION && calls_user_function(rte))
			return true;
		if (rte->rtekind == RTE_SUBQUERY && may_reach_in(rte->subquery, cached))
			return true;
	}
	foreach_node(CommonTableExpr, cte, query->cteList)
	{
		if (IsA(cte->ctequery, Query) && may_reach_in((Query *) cte->ctequery, cached))
			return true;
	}
	if (!query->hasSubLinks)
		return false;
	return query_tree_walker(query, may_reach_walker, &cached,
							 QTW_IGNORE_RT_SUBQUERIES | QTW_IGNORE_CTE_SUBQUERIES);
}

/*
 * Before the first load, a statement that cannot reach a template leaves
 * the registries unread: a session that never uses templates never reads
 * them, and a role that may not read them runs its other statements.  A
 * utility command (no Query here) may name anything, and loads.
 */
bool
first_load_can_wait(Query *statement)
{
	return !cache_exists() && statement != nullptr && !may_reach_in(statement, false);
}

/* halvet.schema names a firm other than the one loaded. */
bool
firm_changed()
{
	return halvet_schema != nullptr && halvet_schema[0] != '\0' &&
		strcmp(loaded_firm(), halvet_schema) != 0;
}

/*
 * Would halvet_prepare find the cache up to date, with nothing to read,
 * drop or switch?  User code inside the module's work meets the cache as it
 * stands, whatever is pending.
 */
bool
nothing_to_prepare()
{
	if (nested_in_work())
		return true;
	return templates_loaded && !registrations_pending() && !has_leftovers() &&
		!firm_changed();
}

}								/* namespace */

/*
 * Bring the cache up to date for the statement at hand.  Once the shared
 * registry has been read and the firm is unchanged this runs no SQL.
 */
void
halvet_prepare(Query *statement)
{
	/*
	 * User code inside the module's own work meets the cache as it stands:
	 * loading or switching again under a load or switch that is under way
	 * would undo it.
	 */
	if (nested_in_work() && cache_exists())
		return;
	if (first_load_can_wait(statement))
		return;
	cache_create();
	if (!templates_loaded)
		first_load();
	else
		verify_registrations();

	/* Tables set aside earlier that no firm took back: drop them now. */
	if (statement != nullptr && has_leftovers())
		retry_leftovers();

	/* The firm changed since its templates were loaded: switch. */
	if (firm_changed())
		halvet_switch_schema(statement);
}

/*
 * Has the module anything to do for this statement, in halvet_prepare or in
 * rerouting?  Nothing when the cache is up to date (or waits for a first
 * load) and the statement names no relation that is or may be a template,
 * no view of the database's own and no function that could be inlined: the
 * hooks then pass it on without entering the module's work.  Nothing here
 * reads a registry or changes the cache.
 */
bool
halvet_has_work(Query *statement)
{
	if (!cache_exists())
		return may_reach_in(statement, false);
	return !nothing_to_prepare() || may_reach_in(statement, true);
}

/* The next statement reads the registries again, as a session's first does. */
void
forget_first_load()
{
	templates_loaded = false;
}

void
install_schema_oids()
{
	CacheRegisterSyscacheCallback(NAMESPACEOID, forget_schema_oids, (Datum) 0);
}

}								/* namespace halvet */
