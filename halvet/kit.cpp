/*
 * kit.cpp
 *		The C helper of the extension's template management functions.
 *
 * Registering or unregistering a template is a row written to a registry,
 * which sends no invalidation by itself.  The management functions follow
 * it with relation cache invalidations, which every session processes at
 * its next statement: of the template (plans cached on it as an ordinary
 * table are planned anew), of the registry (the template cache asks it
 * again which of its templates it still lists) and of the sessions' temp
 * tables of the template's name (plans cached on them are planned anew).
 * Nothing here needs the module's hooks.
 */
#include "settings.h"

#include "temp_table.h"

extern "C"
{
#include "fmgr.h"
#include "utils/inval.h"

PG_FUNCTION_INFO_V1(halvet_invalidate);
}

/*
 * halvet_invalidate(relation oid): queue a relation cache invalidation of
 * the relation, sent to every session when the transaction commits.  A
 * relation that does not exist is ignored.
 */
extern "C" Datum
halvet_invalidate(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);

	if (halvet::relation_exists(relid))
		CacheInvalidateRelcacheByRelid(relid);
	PG_RETURN_VOID();
}
