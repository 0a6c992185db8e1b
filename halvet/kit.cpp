/*
 * kit.cpp
 *		The C helpers of the extension's template management functions.
 *
 * Registering or unregistering a template is a row written to a registry,
 * which sends no invalidation by itself.  The change triggers of a watched
 * registry follow each row written, by whatever road, with relation cache
 * invalidations of the tables its old and new name give, which every
 * session processes at its next statement: of the template (plans that
 * depend on it, cached on it as an ordinary table or rerouted from it, are
 * planned anew: this is how plans follow a registration), of the registry
 * (the template cache asks it again which of its templates it still lists)
 * and of the sessions' temp tables of the template's name.  Nothing here
 * needs the module's hooks.
 */
#include "settings.h"

#include "temp_table.h"

extern "C"
{
#include "access/htup_details.h"
#include "catalog/pg_class.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/catcache.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"

PG_FUNCTION_INFO_V1(halvet_invalidate);
PG_FUNCTION_INFO_V1(halvet_template_changed);
}

/*
 * halvet_internal_invalidate(relation oid): queue a relation cache
 * invalidation of the relation, sent to every session when the transaction
 * commits.  A relation that does not exist is ignored.  It checks nothing,
 * so the extension grants it to no one: every session would process what
 * any role queued.
 */
extern "C" Datum
halvet_invalidate(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);

	if (halvet::relation_exists(relid))
		CacheInvalidateRelcacheByRelid(relid);
	PG_RETURN_VOID();
}

/*
 * Queue an invalidation of every session's temp table named like the
 * template: sessions hold plans cached on their own temp table of that
 * name, whichever schema's template it stands for.
 */
static void
invalidate_temp_tables_named(const char *relname)
{
	CatCList   *list = SearchSysCacheList1(RELNAMENSP, CStringGetDatum(relname));

	for (int i = 0; i < list->n_members; i++)
	{
		Form_pg_class form = (Form_pg_class) GETSTRUCT(&list->members[i]->tuple);

		if (form->relpersistence == RELPERSISTENCE_TEMP)
			CacheInvalidateRelcacheByRelid(form->oid);
	}
	ReleaseSysCacheList(list);
}

/*
 * halvet_internal_template_changed(template regclass): tell every session
 * that the registry of the template's schema changed for this template.
 * Any role may call it, but only one that may write that registry gets
 * anything sent: a role that could have made the change itself.
 */
extern "C" Datum
halvet_template_changed(PG_FUNCTION_ARGS)
{
	Oid			template_id = PG_GETARG_OID(0);
	char	   *relname = get_rel_name(template_id);
	Oid			nsp;
	Oid			registry;

	if (relname == nullptr)
		PG_RETURN_VOID();
	nsp = get_rel_namespace(template_id);
	registry = get_relname_relid("halvet_tables", nsp);
	if (!OidIsValid(registry))
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_TABLE),
				 errmsg("halvet: schema \"%s\" has no registry halvet_tables",
						get_namespace_name(nsp))));
	if (pg_class_aclmask(registry, GetUserId(), ACL_INSERT | ACL_UPDATE | ACL_DELETE,
						 ACLMASK_ANY) == 0)
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("halvet: permission denied to announce a change of registry %s.halvet_tables",
						quote_identifier(get_namespace_name(nsp))),
				 errhint("Only a role that may write the registry can announce its changes.")));

	CacheInvalidateRelcacheByRelid(template_id);
	CacheInvalidateRelcacheByRelid(registry);
	invalidate_temp_tables_named(relname);
	PG_RETURN_VOID();
}
