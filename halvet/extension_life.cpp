/*
 * extension_life.cpp
 *		What DROP EXTENSION halvet takes from a deployment, told to the role
 *		that drops it.
 *
 * The registries are the deployment's data and stay, and so do the
 * templates; sessions that load the module keep working on their own
 * tables.  The guards that refuse writes reaching a template's own table
 * are triggers of the extension's function, and go with it (CASCADE): from
 * then on a session without the module, or with it off, writes the table
 * every session shares.  The guarded templates are read before the drop
 * and named after it succeeded.
 */
#include "extension_life.h"

extern "C"
{
#include "commands/extension.h"
#include "executor/spi.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
}

namespace halvet
{

bool
drops_halvet(const Node *stmt)
{
	const DropStmt *drop;

	if (!IsA(stmt, DropStmt))
		return false;
	drop = (const DropStmt *) stmt;
	if (drop->removeType != OBJECT_EXTENSION)
		return false;
	foreach_node(String, name, drop->objects)
	{
		if (strcmp(strVal(name), "halvet") == 0)
			return true;
	}
	return false;
}

/*
 * Read as the module's work: the triggers halvet_guard that run the
 * extension's guard function.
 */
char *
guarded_templates()
{
	Oid			extension = get_extension_oid("halvet", true);
	MemoryContext caller = CurrentMemoryContext;
	StringInfoData sql;
	char	   *names = nullptr;
	int			saved;

	if (extension == InvalidOid)
		return nullptr;
	initStringInfo(&sql);
	appendStringInfo(&sql,
					 "SELECT pg_catalog.string_agg(pg_catalog.format('%%I.%%I', n.nspname, c.relname), ', '"
					 " ORDER BY n.nspname, c.relname)"
					 " FROM pg_catalog.pg_trigger t"
					 " JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid"
					 " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
					 " JOIN pg_catalog.pg_proc p ON p.oid = t.tgfoid"
					 " WHERE t.tgname = 'halvet_guard'"
					 " AND p.proname = 'halvet_internal_guard_template'"
					 " AND p.pronamespace = %u",
					 get_extension_schema(extension));
	saved = begin_work();
	PG_TRY();
	{
		SPI_connect();
		if (SPI_execute(sql.data, true, 1) == SPI_OK_SELECT && SPI_processed == 1)
		{
			char	   *value = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);

			if (value != nullptr)
				names = MemoryContextStrdup(caller, value);
		}
		SPI_finish();
	}
	PG_FINALLY();
	{
		end_work(saved);
	}
	PG_END_TRY();
	pfree(sql.data);
	return names;
}

void
report_lost_guards(const char *templates)
{
	if (templates == nullptr)
		return;
	ereport(WARNING,
			(errmsg("halvet: the templates %s lost their write guard with the extension", templates),
			 errdetail("The registries and the templates stay, and sessions that load the module still work on their own tables; "
					   "a session without the module, or with halvet.enabled off, now writes the templates' own tables, which every session shares."),
			 errhint("Run CREATE EXTENSION halvet to guard them again.")));
}

}								/* namespace halvet */
