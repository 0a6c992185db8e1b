/*
 * registry.cpp
 *		A schema's registry halvet_tables: reading it into the template
 *		cache, and the refresh on a cache miss with its list of unlogged
 *		tables found not to be templates.
 *
 * Registries are read through SPI.  Every statement built here qualifies
 * catalogue objects and operators with pg_catalog and passes names as
 * quoted literals, so it means the same whatever search_path holds.
 */
#include "registry.h"

#include "cache.h"
#include "temp_table.h"

extern "C"
{
#include "access/table.h"
#include "access/tableam.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "executor/spi.h"
#include "executor/tuptable.h"
#include "lib/stringinfo.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/plancache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
}

namespace halvet
{

namespace
{

constexpr int nontemplate_max = 32;

/*
 * Unlogged tables of a loaded schema found not to be templates in the
 * transaction nontemplate_xact; the list counts as empty in any other.
 */
Oid			nontemplate_relids[nontemplate_max];
int			nontemplate_count = 0;
uint64		nontemplate_xact = 0;

bool
known_nontemplate(Oid relid)
{
	if (nontemplate_xact != current_xact_seq())
		nontemplate_count = 0;
	for (int i = 0; i < nontemplate_count; i++)
		if (nontemplate_relids[i] == relid)
			return true;
	return false;
}

void
remember_nontemplate(Oid relid)
{
	if (nontemplate_xact != current_xact_seq())
	{
		nontemplate_count = 0;
		nontemplate_xact = current_xact_seq();
	}
	if (nontemplate_count < nontemplate_max)
		nontemplate_relids[nontemplate_count++] = relid;
}

/* Forget that a relation was found no template: it may be one now. */
void
forget_nontemplate(Oid relid)
{
	for (int i = 0; i < nontemplate_count; i++)
	{
		if (nontemplate_relids[i] == relid)
		{
			nontemplate_relids[i] = nontemplate_relids[--nontemplate_count];
			return;
		}
	}
}

int
compare_oids(const void *a, const void *b)
{
	Oid			x = *(const Oid *) a;
	Oid			y = *(const Oid *) b;

	return x < y ? -1 : (x > y ? 1 : 0);
}

/*
 * The relations a schema's registry lists now, sorted, on the caller's SPI
 * connection; none when the schema has no ordinary halvet_tables.
 */
Oid *
listed_templates(const char *schema, int *count)
{
	Oid			nspid = get_namespace_oid(schema, true);
	Oid			registry = nspid != InvalidOid ? get_relname_relid("halvet_tables", nspid) : InvalidOid;
	StringInfoData sql;
	Oid		   *oids;

	*count = 0;
	if (registry == InvalidOid || get_rel_relkind(registry) != RELKIND_RELATION)
		return nullptr;

	initStringInfo(&sql);
	appendStringInfo(&sql,
					 "SELECT c.oid FROM %s.halvet_tables r"
					 " JOIN pg_catalog.pg_class c"
					 " ON c.relname::pg_catalog.text COLLATE pg_catalog.\"C\""
					 " OPERATOR(pg_catalog.=) r.tmp_name::pg_catalog.text"
					 " WHERE c.relnamespace OPERATOR(pg_catalog.=) %u",
					 quote_identifier(schema), nspid);
	if (SPI_exec(sql.data, 0) != SPI_OK_SELECT)
	{
		pfree(sql.data);
		return nullptr;
	}
	pfree(sql.data);
	oids = (Oid *) palloc(Max(SPI_processed, 1) * sizeof(Oid));
	for (uint64 row = 0; row < SPI_processed; row++)
	{
		char	   *oidtext = SPI_getvalue(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, 1);

		oids[(*count)++] = (Oid) strtoul(oidtext, nullptr, 10);
	}
	qsort(oids, *count, sizeof(Oid), compare_oids);
	return oids;
}

/*
 * Forget the entries of one schema (shared or the firm) that verification
 * was asked for and that its registry no longer lists.  Returns how many.
 */
int
forget_unlisted(const char *schema, bool shared)
{
	EntryScan	scan;
	TemplateCacheEntry *entry;
	Oid		   *listed = nullptr;
	int			count = 0;
	bool		read = false;
	int			removed = 0;

	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (!entry->verify_registration || entry->from_shared_schema != shared)
			continue;
		entry->verify_registration = false;
		/* A dropped template is the stale purge's business. */
		if (!relation_exists(entry->template_relid))
			continue;
		if (!read)
		{
			listed = schema[0] != '\0' ? listed_templates(schema, &count) : nullptr;
			read = true;
		}
		if (listed != nullptr &&
			bsearch(&entry->template_relid, listed, count, sizeof(Oid), compare_oids) != nullptr)
			continue;
		elog(DEBUG1, "halvet: template %u (%s) is no longer registered",
			 entry->template_relid, entry->tmp_name);
		remove_entry(entry);
		removed++;
	}
	return removed;
}

/* Templates dropped since they were loaded leave the cache. */
int
purge_stale_entries()
{
	EntryScan	scan;
	TemplateCacheEntry *entry;
	int			stale = 0;

	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (!relation_exists(entry->template_relid))
		{
			remove_entry(entry);
			stale++;
		}
	}
	return stale;
}

}								/* namespace */

/*
 * Read one schema's registry into the cache, on the caller's SPI connection.
 * Entries that exist already are left exactly as they are.
 */
bool
halvet_load_schema(const char *schema, bool from_shared_schema)
{
	StringInfoData sql;
	const char *literal;
	int			ret;

	if (schema == nullptr || schema[0] == '\0')
		return false;

	/*
	 * No schema has a name this long; the comparison with nspname would
	 * truncate the literal and could find a schema of another name.
	 */
	if (strlen(schema) >= NAMEDATALEN)
	{
		elog(DEBUG1, "halvet: schema '%s' has no halvet_tables, skipping", schema);
		return false;
	}

	literal = quote_literal_cstr(schema);
	initStringInfo(&sql);
	appendStringInfo(&sql,
					 "SELECT 1 FROM pg_catalog.pg_class c"
					 " JOIN pg_catalog.pg_namespace n"
					 " ON n.oid OPERATOR(pg_catalog.=) c.relnamespace"
					 " WHERE c.relname OPERATOR(pg_catalog.=) 'halvet_tables'"
					 " AND c.relkind OPERATOR(pg_catalog.=) 'r'"
					 " AND n.nspname OPERATOR(pg_catalog.=) %s",
					 literal);
	ret = SPI_exec(sql.data, 1);
	if (ret != SPI_OK_SELECT || SPI_processed == 0)
	{
		elog(DEBUG1, "halvet: schema '%s' has no halvet_tables, skipping", schema);
		pfree(sql.data);
		return false;
	}

	/* Its invalidation will say that it changed. */
	note_registry(from_shared_schema,
				  get_relname_relid("halvet_tables", get_namespace_oid(schema, true)));

	resetStringInfo(&sql);
	appendStringInfo(&sql,
					 "SELECT c.oid, r.tmp_name,"
					 " COALESCE(r.on_commit::pg_catalog.text, 'PRESERVE')"
					 " FROM %s.halvet_tables r"
					 " JOIN pg_catalog.pg_class c"
					 " ON c.relname::pg_catalog.text COLLATE pg_catalog.\"C\""
					 " OPERATOR(pg_catalog.=) r.tmp_name::pg_catalog.text"
					 " JOIN pg_catalog.pg_namespace n"
					 " ON n.oid OPERATOR(pg_catalog.=) c.relnamespace"
					 " WHERE n.nspname OPERATOR(pg_catalog.=) %s",
					 quote_identifier(schema), literal);
	ret = SPI_exec(sql.data, 0);
	if (ret != SPI_OK_SELECT)
	{
		elog(WARNING, "halvet: failed to load templates from schema '%s' (SPI ret=%d)",
			 schema, ret);
		pfree(sql.data);
		return false;
	}

	for (uint64 row = 0; row < SPI_processed; row++)
	{
		HeapTuple	tuple = SPI_tuptable->vals[row];
		TupleDesc	desc = SPI_tuptable->tupdesc;
		char	   *oidtext = SPI_getvalue(tuple, desc, 1);
		char	   *name = SPI_getvalue(tuple, desc, 2);
		char	   *on_commit = SPI_getvalue(tuple, desc, 3);

		enter_entry((Oid) strtoul(oidtext, nullptr, 10), name,
					on_commit != nullptr && strcmp(on_commit, "PRESERVE") == 0,
					from_shared_schema);
	}

	elog(DEBUG1, "halvet: loaded %lu templates from schema '%s'",
		 (unsigned long) SPI_processed, schema);
	pfree(sql.data);
	return true;
}

/*
 * A relation the cache does not know: if it is an unlogged table of the
 * shared or the loaded firm schema, read that registry again.  Returns true
 * when the relation is a template now.
 */
bool
halvet_refresh_for(Oid relid)
{
	const char *schema;
	bool		shared;
	int			stale;
	bool		found;

	if (!cache_exists() || relid == InvalidOid)
		return false;
	if (get_rel_persistence(relid) != RELPERSISTENCE_UNLOGGED)
		return false;
	if (known_nontemplate(relid))
		return false;

	schema = get_namespace_name(get_rel_namespace(relid));
	if (schema == nullptr)
		return false;
	if (strcmp(schema, shared_schema) == 0)
		shared = true;
	else if (loaded_firm()[0] != '\0' && strcmp(schema, loaded_firm()) == 0)
		shared = false;
	else
		return false;

	elog(DEBUG1, "halvet: unknown unlogged table %u in '%s', reloading templates",
		 relid, schema);
	/* SPI_connect raises rather than fail in PostgreSQL 18; kept for the message. */
	if (SPI_connect() != SPI_OK_CONNECT)
	{
		elog(WARNING, "halvet: cannot connect SPI to reload templates of '%s'", schema);
		return false;
	}
	halvet_load_schema(schema, shared);
	SPI_finish();

	stale = purge_stale_entries();
	found = find_entry(relid) != nullptr;
	elog(DEBUG1, "halvet: templates of '%s' reloaded (%d stale entries removed), table %u %s",
		 schema, stale, relid, found ? "is a template" : "is not registered");
	if (found)
	{
		/* Plans made while it was an ordinary table read it directly. */
		ResetPlanCache();
		return true;
	}
	remember_nontemplate(relid);
	return false;
}

/*
 * Templates whose registry was invalidated since they were loaded may have
 * left it: ask it again and forget those it no longer lists.  The
 * session's temp table of such a template stays, as an ordinary temp
 * table; plans rerouted to it are planned again, now on the template.
 * A template registered meanwhile needs nothing here: its first reference
 * misses the cache and reloads the registry.
 */
void
verify_registrations()
{
	int			removed;

	if (!registrations_pending() || !cache_exists())
		return;
	set_registrations_pending(false);

	/* SPI_connect raises rather than fail in PostgreSQL 18. */
	if (SPI_connect() != SPI_OK_CONNECT)
	{
		set_registrations_pending(true);
		return;
	}
	/* One read of each registry, however many of its entries ask. */
	removed = forget_unlisted(shared_schema, true);
	removed += forget_unlisted(loaded_firm(), false);
	SPI_finish();
	if (removed > 0)
		ResetPlanCache();
}

/*
 * A relation was invalidated: if it was found no template in this
 * transaction, it may have been registered since, so look again at its
 * next reference.  No catalogue access here.
 */
void
halvet_registry_relcache_callback(Datum arg, Oid relid)
{
	(void) arg;
	if (relid == InvalidOid)
		nontemplate_count = 0;
	else
		forget_nontemplate(relid);
}

/*
 * Does the registry of the schema list the table name, and with which
 * ON COMMIT action?  Used when keys are defined, for any schema: the
 * registry is read directly, without SPI and without the reader's
 * privileges on it, so that checking a definition neither runs statements
 * through the module's hooks nor fails for want of a grant.
 */
bool
registry_lists(Oid namespace_oid, const char *relname, bool *preserve)
{
	Oid			registry;
	Relation	rel;
	AttrNumber	name_att = InvalidAttrNumber;
	AttrNumber	on_commit_att = InvalidAttrNumber;
	Snapshot	snapshot;
	TableScanDesc scan;
	TupleTableSlot *slot;
	bool		found = false;

	if (relname == nullptr || namespace_oid == InvalidOid)
		return false;
	registry = get_relname_relid("halvet_tables", namespace_oid);
	if (registry == InvalidOid || get_rel_relkind(registry) != RELKIND_RELATION)
		return false;

	rel = table_open(registry, AccessShareLock);
	for (int i = 0; i < RelationGetDescr(rel)->natts; i++)
	{
		Form_pg_attribute att = TupleDescAttr(RelationGetDescr(rel), i);

		if (att->attisdropped)
			continue;
		if (strcmp(NameStr(att->attname), "tmp_name") == 0)
			name_att = att->attnum;
		else if (strcmp(NameStr(att->attname), "on_commit") == 0)
			on_commit_att = att->attnum;
	}
	if (name_att == InvalidAttrNumber)
	{
		table_close(rel, AccessShareLock);
		return false;
	}

	snapshot = RegisterSnapshot(GetLatestSnapshot());
	scan = table_beginscan(rel, snapshot, 0, nullptr);
	slot = table_slot_create(rel, nullptr);
	while (!found && table_scan_getnextslot(scan, ForwardScanDirection, slot))
	{
		bool		isnull;
		Datum		value = slot_getattr(slot, name_att, &isnull);
		Oid			output;
		bool		varlena;

		if (isnull)
			continue;
		getTypeOutputInfo(TupleDescAttr(RelationGetDescr(rel), name_att - 1)->atttypid,
						  &output, &varlena);
		if (strcmp(OidOutputFunctionCall(output, value), relname) != 0)
			continue;
		found = true;
		*preserve = true;
		if (on_commit_att != InvalidAttrNumber)
		{
			value = slot_getattr(slot, on_commit_att, &isnull);
			if (!isnull)
			{
				getTypeOutputInfo(TupleDescAttr(RelationGetDescr(rel), on_commit_att - 1)->atttypid,
								  &output, &varlena);
				*preserve = strcmp(OidOutputFunctionCall(output, value), "PRESERVE") == 0;
			}
		}
	}
	ExecDropSingleTupleTableSlot(slot);
	table_endscan(scan);
	UnregisterSnapshot(snapshot);
	table_close(rel, AccessShareLock);
	return found;
}

}								/* namespace halvet */
