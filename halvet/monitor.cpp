/*
 * monitor.cpp
 *		SQL-callable views of the calling session's own state: the templates
 *		its cache knows, with its temp table for each, and the firm it has
 *		loaded.
 *
 * They read the cache and change nothing in it.  An entry whose link has
 * not been settled since an invalidation is reported as it stands now (the
 * table looked up, the columns compared) without settling it: that is the
 * next statement's business.
 *
 * Calling one of these functions in a session that had not loaded the
 * module loads it, as LOAD would; the hooks then work from the next
 * statement on.  Such a call, and a call where the module is inert (loaded
 * by shared_preload_libraries only), says so and reports nothing.
 */
#include "settings.h"

#include "activity.h"
#include "cache.h"
#include "registry.h"
#include "table_directory.h"
#include "temp_table.h"

extern "C"
{
#include "fmgr.h"
#include "funcapi.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"

PG_FUNCTION_INFO_V1(halvet_session_templates);
PG_FUNCTION_INFO_V1(halvet_loaded_firm);
PG_FUNCTION_INFO_V1(halvet_all_session_tables);
PG_FUNCTION_INFO_V1(halvet_counters);
}

namespace halvet
{

namespace
{

constexpr int template_columns = 6;
constexpr int session_table_columns = 10;
constexpr int counter_columns = 2 + event_kinds;

/* Is there session state to report?  If not, tell the caller why. */
bool
module_in_session()
{
	if (!module_active)
	{
		ereport(NOTICE,
				(errmsg("halvet: the module is not active in this session"),
				 errdetail("It was loaded by shared_preload_libraries, where it stays inert; loading it again in the session changes nothing."),
				 errhint("Take it out of shared_preload_libraries and load it with session_preload_libraries.")));
		return false;
	}
	if (!statement_seen)
	{
		ereport(NOTICE,
				(errmsg("halvet: the module was not loaded in this session before this call"),
				 errdetail("Calling this function loaded it, as LOAD 'halvet' would; it works from the next statement on."),
				 errhint("Load it into sessions with session_preload_libraries or LOAD 'halvet'.")));
		return false;
	}
	return true;
}

/*
 * Lock a relation as a statement on it would, and say whether it is still
 * there once the lock is granted; one gone by then is unlocked again.
 */
bool
lock_if_present(Oid relid)
{
	LockRelationOid(relid, AccessShareLock);
	if (relation_exists(relid))
		return true;
	UnlockRelationOid(relid, AccessShareLock);
	return false;
}

/*
 * The entry's temp table as it stands now: its OID, or 0 when there is
 * none, and whether its columns differ from the template's, which the
 * caller has locked.  A superuser of another session may drop the table
 * meanwhile: the table returned is locked, for the caller to unlock.
 */
Oid
current_temp(const TemplateCacheEntry *entry, bool *conflict)
{
	Oid			found;

	*conflict = false;
	switch (entry->link)
	{
		case TempLink::None:
		case TempLink::Gone:

			/*
			 * A table of the template's name with other columns, made by
			 * hand or left from before the template changed, is what the
			 * next use will refuse: show it.
			 */
			found = find_session_table(entry->tmp_name);
			if (found == InvalidOid || !lock_if_present(found))
				return InvalidOid;
			/* One the module made for a template since dropped is remade. */
			if (made_for_template(found) != InvalidOid &&
				!relation_exists(made_for_template(found)))
			{
				UnlockRelationOid(found, AccessShareLock);
				return InvalidOid;
			}
			if (halvet_same_structure(entry->template_relid, found, nullptr, nullptr))
			{
				UnlockRelationOid(found, AccessShareLock);
				return InvalidOid;
			}
			*conflict = true;
			return found;
		case TempLink::Linked:
			return lock_if_present(entry->temp_relid) ? entry->temp_relid : InvalidOid;
		case TempLink::Conflict:
			*conflict = true;
			return lock_if_present(entry->temp_relid) ? entry->temp_relid : InvalidOid;
		case TempLink::Unchecked:
		case TempLink::Suspect:
			break;
	}
	if (!lock_if_present(entry->temp_relid))
		return InvalidOid;
	*conflict = !halvet_same_structure(entry->template_relid, entry->temp_relid,
									   nullptr, nullptr);
	return entry->temp_relid;
}

/*
 * Another session may be dropping the template (or re-creating it under
 * the same name) while the row is made: wait for it, as a statement on the
 * template would, and leave out a template that is gone.  Taking the lock
 * processes the invalidations of that drop, so the look-up after it sees
 * the catalogue as it now is.  The holds are the row's own, so that listing
 * many templates does not pile up locks that DDL would queue behind.
 */
void
add_template_row(ReturnSetInfo *rsinfo, const TemplateCacheEntry *entry)
{
	Datum		values[template_columns];
	bool		nulls[template_columns];
	Oid			nspid;
	char	   *schema;
	bool		conflict;
	Oid			temp;

	if (!lock_if_present(entry->template_relid))
		return;
	nspid = get_rel_namespace(entry->template_relid);
	schema = nspid != InvalidOid ? get_namespace_name(nspid) : nullptr;
	temp = current_temp(entry, &conflict);
	memset(nulls, 0, sizeof(nulls));
	if (schema != nullptr)
		values[0] = DirectFunctionCall1(namein, CStringGetDatum(schema));
	else
		nulls[0] = true;
	values[1] = DirectFunctionCall1(namein, CStringGetDatum(entry->registered_name));

	/*
	 * What the session's table does at commit, once it has one: a table
	 * keeps the action it was made with when halvet_alter_template changes
	 * the registry's.
	 */
	values[2] = CStringGetTextDatum((temp != InvalidOid ? !deletes_rows_at_commit(temp) :
									 entry->on_commit_preserve) ? "PRESERVE" : "DELETE");
	if (temp != InvalidOid)
	{
		values[3] = ObjectIdGetDatum(temp);
		values[4] = CStringGetTextDatum(conflict ? "conflict" : "linked");
		values[5] = DirectFunctionCall1(pg_total_relation_size, ObjectIdGetDatum(temp));
		UnlockRelationOid(temp, AccessShareLock);
	}
	else
	{
		nulls[3] = true;
		values[4] = CStringGetTextDatum("no table");
		nulls[5] = true;
	}
	tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	UnlockRelationOid(entry->template_relid, AccessShareLock);
}

/*
 * The size of another session's table, or null when it is gone or locked
 * exclusively (a TRUNCATE, a COMMIT emptying it): a monitoring query must
 * not wait behind the sessions it watches.
 */
bool
table_size_now(Oid relid, Datum *size)
{
	bool		known = false;

	if (!ConditionalLockRelationOid(relid, AccessShareLock))
		return false;
	if (SearchSysCacheExists1(RELOID, ObjectIdGetDatum(relid)))
	{
		*size = DirectFunctionCall1(pg_total_relation_size, ObjectIdGetDatum(relid));
		known = true;
	}
	UnlockRelationOid(relid, AccessShareLock);
	return known;
}

void
add_session_table_row(ReturnSetInfo *rsinfo, const SessionTableRecord *record)
{
	Datum		values[session_table_columns];
	bool		nulls[session_table_columns];
	char		firm[NAMEDATALEN];

	memset(nulls, 0, sizeof(nulls));
	values[0] = Int32GetDatum(record->pid);
	if (published_firm(record->pid, firm) && firm[0] != '\0')
		values[1] = CStringGetTextDatum(firm);
	else
		nulls[1] = true;
	values[2] = DirectFunctionCall1(namein, CStringGetDatum(record->template_schema));
	values[3] = DirectFunctionCall1(namein, CStringGetDatum(record->template_name));
	values[4] = CStringGetTextDatum(record->on_commit_preserve ? "PRESERVE" : "DELETE");
	values[5] = ObjectIdGetDatum(record->temp_relid);
	nulls[6] = !table_size_now(record->temp_relid, &values[6]);
	values[7] = TimestampTzGetDatum(record->linked_at);
	if (record->analyzed_at != 0)
	{
		values[8] = TimestampTzGetDatum(record->analyzed_at);
		values[9] = CStringGetTextDatum(record->analyzed_by_module ? "module" : "user");
	}
	else
		nulls[8] = nulls[9] = true;
	tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
}

}								/* namespace */

}								/* namespace halvet */

using namespace halvet;

/*
 * halvet_all_session_tables(): one row per session table of every backend
 * of this database: the backend's pid and loaded firm, the template's
 * schema and name, the ON COMMIT action, the table's OID and size, when
 * the session made it or adopted it, and when the statistics the session
 * holds for it were gathered, by the user's ANALYZE or the module's.
 * Works whether or not the calling session uses the module.
 */
extern "C" Datum
halvet_all_session_tables(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	SessionTableRecord *records;
	int			count;

	InitMaterializedSRF(fcinfo, 0);
	records = directory_all_records(&count);
	for (int i = 0; i < count; i++)
	{
		if (records[i].database == MyDatabaseId)
			add_session_table_row(rsinfo, &records[i]);
	}
	return (Datum) 0;
}

/*
 * halvet_counters(): the module's counters of every database since the
 * first event counted after the server started: session tables made,
 * adopted and dropped at firm switches, conflicts, refusals, registry
 * reads.
 */
extern "C" Datum
halvet_counters(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	DatabaseCounters *all;
	int			count;

	InitMaterializedSRF(fcinfo, 0);
	all = all_counters(&count);
	for (int i = 0; i < count; i++)
	{
		Datum		values[counter_columns];
		bool		nulls[counter_columns];

		memset(nulls, 0, sizeof(nulls));
		values[0] = ObjectIdGetDatum(all[i].database);
		for (int k = 0; k < event_kinds; k++)
			values[1 + k] = Int64GetDatum((int64) all[i].counts[k]);
		values[1 + event_kinds] = TimestampTzGetDatum(all[i].since);
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	return (Datum) 0;
}

/*
 * halvet_session_templates(): one row per template the session's cache
 * knows: its schema and name, the ON COMMIT action of its temp table, the
 * temp table's OID, its state (no table, linked, conflict) and its size.
 */
extern "C" Datum
halvet_session_templates(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	EntryScan	scan;
	TemplateCacheEntry *entry;

	InitMaterializedSRF(fcinfo, 0);
	if (!module_in_session() || !cache_exists())
		return (Datum) 0;

	/*
	 * Looking at tables below may process invalidations, whose callbacks
	 * scan the cache too; they only mark entries, so this scan stays valid.
	 */
	/* The templates the loads found and nothing has used yet too. */
	enter_every_listed();
	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
		add_template_row(rsinfo, entry);
	return (Datum) 0;
}

/* halvet_loaded_firm(): the firm schema whose templates are loaded, or NULL. */
extern "C" Datum
halvet_loaded_firm(PG_FUNCTION_ARGS)
{
	const char *firm;

	if (!module_in_session())
		PG_RETURN_NULL();
	firm = loaded_firm();
	if (firm[0] == '\0')
		PG_RETURN_NULL();
	PG_RETURN_TEXT_P(cstring_to_text(firm));
}
