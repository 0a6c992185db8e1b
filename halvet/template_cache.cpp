/*
 * template_cache.cpp
 *		The session's template cache: reading registries into it, preparing it
 *		for each statement, reloading on a miss, switching firms, and keeping
 *		it honest across transaction ends and invalidations.
 *
 * Registries are read through SPI.  Every statement built here qualifies
 * catalogue objects and operators with pg_catalog and passes names as
 * quoted literals, so it means the same whatever search_path holds.
 */
#include "halvet.h"

extern "C"
{
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "nodes/nodeFuncs.h"
/*
 * The server has a SQL function named current_schema; keep its declaration
 * out of the way of the variable below, which never leaves this file.
 */
#define current_schema server_current_schema
#include "utils/builtins.h"
#undef current_schema
#include "utils/hsearch.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/plancache.h"
#include "utils/syscache.h"
}

#define NONTEMPLATE_MAX 32

HTAB	   *template_cache = NULL;
bool		templates_loaded = false;

/* The firm schema whose templates are loaded; empty before the first. */
static char current_schema[NAMEDATALEN];

/* Counts transactions, so an entry can tell whether its table is this one's. */
static uint64 halvet_xact_seq = 1;

/* Unlogged tables of a loaded schema found not to be templates this xact. */
static Oid	nontemplate_relids[NONTEMPLATE_MAX];
static int	nontemplate_count = 0;

/* Some linked entry must compare its columns again before plans use it. */
bool		halvet_recheck_pending = false;

/* Some entry's temp table was invalidated and may have been dropped. */
static bool temp_suspects = false;

/*
 * What the first firm switch of a transaction replaced, so that a rollback
 * of the (sub)transaction, which brings the dropped temp tables back, also
 * brings back the firm whose tables they are.
 */
static TemplateCacheEntry *undo_entries = NULL;
static int	undo_count = 0;
static char undo_schema[NAMEDATALEN];
static SubTransactionId undo_subid = InvalidSubTransactionId;

/* One usable temp table of the old firm, remembered during a switch. */
typedef struct OldTempItem
{
	char		tmp_name[NAMEDATALEN];
	Oid			temp_relid;
} OldTempItem;

static bool relation_exists(Oid relid);
static bool statement_uses(Query *statement, Oid relid);
static void drop_temp_table(const char *name, Oid relid, Query *statement);
static void resolve_new_entry(TemplateCacheEntry *entry, OldTempItem *items,
							  int nitems, Query *statement);
static void remove_entry(TemplateCacheEntry *entry);
static void remove_firm_entries(void);
static void save_switch_undo(void);
static void discard_switch_undo(void);
static void restore_switch_undo(void);

static bool
relation_exists(Oid relid)
{
	return SearchSysCacheExists1(RELOID, ObjectIdGetDatum(relid));
}

/*
 * Point an entry at a temp table.  The column map, if any, must already live
 * in TopMemoryContext; the entry owns it from now on.
 */
void
halvet_link_temp(TemplateCacheEntry *entry, Oid temp_relid, AttrMap *attmap,
				 bool created_in_xact)
{
	if (entry->temp_attmap != NULL && entry->temp_attmap != attmap)
		free_attrmap(entry->temp_attmap);
	entry->temp_relid = temp_relid;
	entry->temp_ready = true;
	entry->temp_attmap = attmap;
	entry->temp_checked = true;
	entry->temp_conflict = false;
	entry->temp_suspect = false;
	entry->temp_gone = false;
	entry->temp_xact = created_in_xact ? halvet_xact_seq : 0;
}

void
halvet_unlink_temp(TemplateCacheEntry *entry)
{
	if (entry->temp_attmap != NULL)
		free_attrmap(entry->temp_attmap);
	entry->temp_relid = InvalidOid;
	entry->temp_ready = false;
	entry->temp_attmap = NULL;
	entry->temp_checked = false;
	entry->temp_conflict = false;
	entry->temp_suspect = false;
	entry->temp_gone = false;
	entry->temp_xact = 0;
}

/* Removing the entry a running scan has just returned is allowed. */
static void
remove_entry(TemplateCacheEntry *entry)
{
	if (entry->temp_attmap != NULL)
		free_attrmap(entry->temp_attmap);
	hash_search(template_cache, &entry->template_relid, HASH_REMOVE, NULL);
}

/* Forget every entry that is not of the shared schema. */
static void
remove_firm_entries(void)
{
	HASH_SEQ_STATUS status;
	TemplateCacheEntry *entry;

	hash_seq_init(&status, template_cache);
	while ((entry = (TemplateCacheEntry *) hash_seq_search(&status)) != NULL)
	{
		if (!entry->from_shared_schema)
			remove_entry(entry);
	}
}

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

	if (schema == NULL || schema[0] == '\0')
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
		Oid			relid = (Oid) strtoul(oidtext, NULL, 10);
		TemplateCacheEntry *entry;
		bool		found;

		entry = (TemplateCacheEntry *) hash_search(template_cache, &relid,
												   HASH_ENTER, &found);
		if (!found)
		{
			entry->template_relid = relid;
			entry->from_shared_schema = from_shared_schema;
			entry->on_commit_preserve = (on_commit != NULL &&
										 strcmp(on_commit, "PRESERVE") == 0);
			strlcpy(entry->tmp_name, name ? name : "", NAMEDATALEN);
			entry->temp_attmap = NULL;
			halvet_unlink_temp(entry);
		}
	}

	elog(DEBUG1, "halvet: loaded %lu templates from schema '%s'",
		 (unsigned long) SPI_processed, schema);
	pfree(sql.data);
	return true;
}

/*
 * Bring the cache up to date for the statement at hand.  Once the shared
 * registry has been read and the firm is unchanged this runs no SQL.
 */
void
halvet_prepare(Query *statement)
{
	if (template_cache == NULL)
	{
		HASHCTL		ctl;

		memset(&ctl, 0, sizeof(ctl));
		ctl.keysize = sizeof(Oid);
		ctl.entrysize = sizeof(TemplateCacheEntry);
		ctl.hcxt = TopMemoryContext;
		template_cache = hash_create("halvet template cache", 64, &ctl,
									 HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
		elog(DEBUG1, "halvet: cache initialized");
	}

	if (!templates_loaded)
	{
		if (SPI_connect() != SPI_OK_CONNECT)
			elog(DEBUG1, "halvet: SPI_connect failed during init, will retry");
		else
		{
			if (halvet_load_schema(HALVET_SHARED_SCHEMA, true))
				templates_loaded = true;
			if (halvet_schema != NULL && halvet_schema[0] != '\0' &&
				strcmp(halvet_schema, HALVET_SHARED_SCHEMA) != 0)
			{
				halvet_load_schema(halvet_schema, false);
				strlcpy(current_schema, halvet_schema, NAMEDATALEN);
			}
			SPI_finish();
		}
	}

	/* The firm changed since its templates were loaded: switch. */
	if (halvet_schema != NULL && halvet_schema[0] != '\0' &&
		strcmp(current_schema, halvet_schema) != 0)
		halvet_switch_schema(statement);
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
	HASH_SEQ_STATUS status;
	TemplateCacheEntry *entry;
	int			stale = 0;
	bool		found;

	if (template_cache == NULL || relid == InvalidOid)
		return false;
	if (get_rel_persistence(relid) != RELPERSISTENCE_UNLOGGED)
		return false;
	for (int i = 0; i < nontemplate_count; i++)
		if (nontemplate_relids[i] == relid)
			return false;

	schema = get_namespace_name(get_rel_namespace(relid));
	if (schema == NULL)
		return false;
	if (strcmp(schema, HALVET_SHARED_SCHEMA) == 0)
		shared = true;
	else if (current_schema[0] != '\0' && strcmp(schema, current_schema) == 0)
		shared = false;
	else
		return false;

	elog(DEBUG1, "halvet: unknown unlogged table %u in '%s', reloading templates",
		 relid, schema);
	if (SPI_connect() != SPI_OK_CONNECT)
	{
		elog(WARNING, "halvet: cannot connect SPI to reload templates of '%s'", schema);
		return false;
	}
	halvet_load_schema(schema, shared);
	SPI_finish();

	/* Templates dropped since they were loaded leave the cache. */
	hash_seq_init(&status, template_cache);
	while ((entry = (TemplateCacheEntry *) hash_seq_search(&status)) != NULL)
	{
		if (!relation_exists(entry->template_relid))
		{
			remove_entry(entry);
			stale++;
		}
	}

	found = hash_search(template_cache, &relid, HASH_FIND, NULL) != NULL;
	elog(DEBUG1, "halvet: templates of '%s' reloaded (%d stale entries removed), table %u %s",
		 schema, stale, relid, found ? "is a template" : "is not registered");
	if (found)
	{
		/* Plans made while it was an ordinary table read it directly. */
		ResetPlanCache();
		return true;
	}
	if (nontemplate_count < NONTEMPLATE_MAX)
		nontemplate_relids[nontemplate_count++] = relid;
	return false;
}

/* A temp table, and the row type and array type that come with it. */
typedef struct UsedTable
{
	Oid			relid;
	Oid			rowtype;
	Oid			arraytype;
} UsedTable;

static bool
is_table_type(Oid type, const UsedTable *table)
{
	return type != InvalidOid && (type == table->rowtype || type == table->arraytype);
}

/*
 * Does the statement, at any depth, name the table: as a relation, or
 * through its row type (a cast, a row constructor, a column definition)?
 */
static bool
statement_uses_walker(Node *node, UsedTable *table)
{
	if (node == NULL)
		return false;
	switch (nodeTag(node))
	{
		case T_RangeTblEntry:
			{
				RangeTblEntry *rte = (RangeTblEntry *) node;

				if (rte->rtekind == RTE_RELATION && rte->relid == table->relid)
					return true;
				foreach_oid(type, rte->coltypes)
				{
					if (is_table_type(type, table))
						return true;
				}
				foreach_node(RangeTblFunction, func, rte->functions)
				{
					foreach_oid(type, func->funccoltypes)
					{
						if (is_table_type(type, table))
							return true;
					}
				}
				return false;
			}
		case T_Query:
			return query_tree_walker((Query *) node, statement_uses_walker, table,
									 QTW_EXAMINE_RTES_BEFORE);
		case T_Var:
		case T_Const:
		case T_Param:
		case T_FuncExpr:
		case T_RowExpr:
		case T_ArrayExpr:
		case T_RelabelType:
		case T_CoerceViaIO:
		case T_ArrayCoerceExpr:
		case T_ConvertRowtypeExpr:
		case T_CoerceToDomain:
		case T_FieldSelect:
			if (is_table_type(exprType(node), table))
				return true;
			break;
		default:
			break;
	}
	return expression_tree_walker(node, statement_uses_walker, table);
}

static bool
statement_uses(Query *statement, Oid relid)
{
	UsedTable	table;

	table.relid = relid;
	table.rowtype = get_rel_type_id(relid);
	table.arraytype = table.rowtype != InvalidOid ? get_array_type(table.rowtype) : InvalidOid;
	return statement_uses_walker((Node *) statement, &table);
}

/*
 * Drop a temp table by name, but only while that name still denotes the
 * table we mean: a table dropped meanwhile, or another one that took its
 * name, is left alone.
 */
static void
drop_temp_table(const char *name, Oid relid, Query *statement)
{
	Oid			tempns = LookupExplicitNamespace("pg_temp", true);
	StringInfoData sql;

	if (tempns == InvalidOid || get_relname_relid(name, tempns) != relid)
		return;

	/*
	 * The statement being prepared was analysed before the switch: if it
	 * names this table itself (an unqualified name finds the temp table
	 * first), dropping it would leave the statement on a missing relation.
	 */
	if (statement != NULL && statement_uses(statement, relid))
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_IN_USE),
				 errmsg("halvet: cannot switch to schema '%s' while this statement uses temporary table \"%s\" of schema '%s'",
						halvet_schema, name, current_schema),
				 errdetail("The statement was analysed before the switch and names the temporary table itself."),
				 errhint("After changing halvet.schema, run a statement that names no firm table (SELECT 1, for example), or qualify table names with the firm's schema.")));

	initStringInfo(&sql);
	appendStringInfo(&sql, "DROP TABLE IF EXISTS pg_temp.%s", quote_identifier(name));
	SPI_exec(sql.data, 0);
	pfree(sql.data);
}

/*
 * Give a new firm entry a temp table: the old firm's table of its name, or a
 * table of its name in the session's temp schema, when the columns match.
 * A candidate with other columns is dropped.
 */
static void
resolve_new_entry(TemplateCacheEntry *entry, OldTempItem *items, int nitems,
				  Query *statement)
{
	Oid			candidate = InvalidOid;
	AttrMap    *attmap = NULL;
	bool		created_in_xact = false;

	for (int i = 0; i < nitems; i++)
	{
		if (strcmp(items[i].tmp_name, entry->tmp_name) == 0)
		{
			items[i].tmp_name[0] = '\0';
			if (relation_exists(items[i].temp_relid))
				candidate = items[i].temp_relid;
			break;
		}
	}
	if (candidate == InvalidOid)
	{
		Oid			tempns = LookupExplicitNamespace("pg_temp", true);

		if (tempns == InvalidOid)
			return;
		candidate = get_relname_relid(entry->tmp_name, tempns);
		if (candidate == InvalidOid)
			return;
	}

	if (halvet_same_structure(entry->template_relid, candidate, &attmap,
							  &created_in_xact))
		halvet_link_temp(entry, candidate, attmap, created_in_xact);
	else
	{
		drop_temp_table(entry->tmp_name, candidate, statement);
		halvet_unlink_temp(entry);
	}
}

/*
 * Replace the old firm's templates by those of the firm now named in
 * halvet.schema, adopting or dropping the old firm's temp tables.
 */
void
halvet_switch_schema(Query *statement)
{
	const char *newname;
	HASH_SEQ_STATUS status;
	TemplateCacheEntry *entry;
	OldTempItem *items = NULL;
	int			nitems = 0;
	int			capacity = 0;

	if (halvet_schema == NULL || halvet_schema[0] == '\0' ||
		strcmp(current_schema, halvet_schema) == 0)
		return;
	/* A private copy: the statements run below may change the setting. */
	newname = pstrdup(halvet_schema);

	elog(DEBUG1, "halvet: switching schema from '%s' to '%s'", current_schema, newname);
	if (SPI_connect() != SPI_OK_CONNECT)
	{
		elog(WARNING, "halvet: cannot connect SPI for schema switch");
		return;
	}
	if (undo_subid == InvalidSubTransactionId)
		save_switch_undo();

	hash_seq_init(&status, template_cache);
	while ((entry = (TemplateCacheEntry *) hash_seq_search(&status)) != NULL)
	{
		if (entry->from_shared_schema || !entry->temp_ready || entry->temp_relid == InvalidOid)
			continue;
		if (nitems == capacity)
		{
			capacity = capacity == 0 ? 32 : capacity * 2;
			if (items == NULL)
				items = (OldTempItem *) palloc(capacity * sizeof(OldTempItem));
			else
				items = (OldTempItem *) repalloc(items, capacity * sizeof(OldTempItem));
		}
		strlcpy(items[nitems].tmp_name, entry->tmp_name, NAMEDATALEN);
		items[nitems].temp_relid = entry->temp_relid;
		nitems++;
	}

	remove_firm_entries();

	halvet_load_schema(newname, false);

	hash_seq_init(&status, template_cache);
	while ((entry = (TemplateCacheEntry *) hash_seq_search(&status)) != NULL)
	{
		if (!entry->from_shared_schema && !entry->temp_ready)
			resolve_new_entry(entry, items, nitems, statement);
	}

	for (int i = 0; i < nitems; i++)
	{
		if (items[i].tmp_name[0] != '\0')
			drop_temp_table(items[i].tmp_name, items[i].temp_relid, statement);
	}
	if (items != NULL)
		pfree(items);
	SPI_finish();

	strlcpy(current_schema, newname, NAMEDATALEN);

	/*
	 * Cached plans were rerouted for the old firm, or read tables that are
	 * templates only now: plan them again at their next use.
	 */
	ResetPlanCache();
	elog(DEBUG1, "halvet: switched to schema '%s' (%d old temps processed)", newname, nitems);
}

/* Remember the firm entries and the firm name as they are before a switch. */
static void
save_switch_undo(void)
{
	HASH_SEQ_STATUS status;
	TemplateCacheEntry *entry;
	MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

	undo_count = 0;
	undo_entries = (TemplateCacheEntry *)
		palloc(Max(hash_get_num_entries(template_cache), 1) * sizeof(TemplateCacheEntry));
	hash_seq_init(&status, template_cache);
	while ((entry = (TemplateCacheEntry *) hash_seq_search(&status)) != NULL)
	{
		TemplateCacheEntry *copy;

		if (entry->from_shared_schema)
			continue;
		copy = &undo_entries[undo_count++];
		*copy = *entry;
		if (entry->temp_attmap != NULL)
		{
			copy->temp_attmap = make_attrmap(entry->temp_attmap->maplen);
			memcpy(copy->temp_attmap->attnums, entry->temp_attmap->attnums,
				   entry->temp_attmap->maplen * sizeof(AttrNumber));
		}
	}
	MemoryContextSwitchTo(old);
	strlcpy(undo_schema, current_schema, NAMEDATALEN);
	undo_subid = GetCurrentSubTransactionId();
}

static void
discard_switch_undo(void)
{
	for (int i = 0; i < undo_count; i++)
	{
		if (undo_entries[i].temp_attmap != NULL)
			free_attrmap(undo_entries[i].temp_attmap);
	}
	if (undo_entries != NULL)
		pfree(undo_entries);
	undo_entries = NULL;
	undo_count = 0;
	undo_subid = InvalidSubTransactionId;
}

/*
 * The work that switched firms was rolled back, and with it the drops of
 * the old firm's temp tables: put the old firm's entries back.  Their
 * columns are compared again at the next use.
 */
static void
restore_switch_undo(void)
{
	remove_firm_entries();
	for (int i = 0; i < undo_count; i++)
	{
		TemplateCacheEntry *entry = (TemplateCacheEntry *) hash_search(template_cache,
												   &undo_entries[i].template_relid,
												   HASH_ENTER, NULL);
		*entry = undo_entries[i];
		entry->temp_checked = false;
		if (entry->temp_ready)
			halvet_recheck_pending = true;
		undo_entries[i].temp_attmap = NULL;	/* now the entry's */
	}
	strlcpy(current_schema, undo_schema, NAMEDATALEN);
	discard_switch_undo();
	ResetPlanCache();
}

/* A switch made in a subtransaction belongs to its parent once it commits. */
void
halvet_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
						SubTransactionId parentSubid, void *arg)
{
	(void) arg;
	if (undo_subid == InvalidSubTransactionId || undo_subid != mySubid)
		return;
	if (event == SUBXACT_EVENT_COMMIT_SUB)
		undo_subid = parentSubid;
	else if (event == SUBXACT_EVENT_ABORT_SUB)
		restore_switch_undo();
}

/*
 * Settle suspected drops while catalogue access is still allowed: a temp
 * table that is gone when its transaction commits was dropped for good.
 */
static void
settle_temp_suspects(void)
{
	HASH_SEQ_STATUS status;
	TemplateCacheEntry *entry;

	hash_seq_init(&status, template_cache);
	while ((entry = (TemplateCacheEntry *) hash_seq_search(&status)) != NULL)
	{
		if (entry->temp_suspect && entry->temp_ready)
		{
			entry->temp_gone = !relation_exists(entry->temp_relid);
			entry->temp_suspect = false;
		}
	}
	temp_suspects = false;
}

/*
 * Transaction end.  The abort branch runs without catalogue access: a temp
 * table the rollback removed is one created in this very transaction, and a
 * table known dropped by an earlier commit is forgotten with it.
 */
void
halvet_xact_callback(XactEvent event, void *arg)
{
	HASH_SEQ_STATUS status;
	TemplateCacheEntry *entry;
	int			reset = 0;

	(void) arg;
	switch (event)
	{
		case XACT_EVENT_PRE_COMMIT:
		case XACT_EVENT_PRE_PREPARE:
			if (template_cache != NULL && temp_suspects)
				settle_temp_suspects();
			return;
		case XACT_EVENT_COMMIT:
		case XACT_EVENT_PREPARE:
			nontemplate_count = 0;
			if (undo_subid != InvalidSubTransactionId)
				discard_switch_undo();
			halvet_xact_seq++;
			return;
		case XACT_EVENT_ABORT:
			nontemplate_count = 0;
			if (undo_subid != InvalidSubTransactionId)
				restore_switch_undo();
			break;
		default:
			return;
	}

	if (template_cache != NULL)
	{
		hash_seq_init(&status, template_cache);
		while ((entry = (TemplateCacheEntry *) hash_seq_search(&status)) != NULL)
		{
			if (!entry->temp_ready || entry->temp_relid == InvalidOid)
				continue;
			if (entry->temp_xact == halvet_xact_seq || entry->temp_gone)
			{
				halvet_unlink_temp(entry);
				reset++;
			}
		}
		if (reset > 0)
			elog(DEBUG1, "halvet: xact abort - reset %d temp entries", reset);
	}
	halvet_xact_seq++;
}

/*
 * A relation's cached description changed.  Entries whose template or temp
 * table it was compare their columns again at the next use.  No catalogue
 * access here: this runs inside invalidation processing, aborts included.
 */
void
halvet_relcache_callback(Datum arg, Oid relid)
{
	HASH_SEQ_STATUS status;
	TemplateCacheEntry *entry;

	(void) arg;
	if (template_cache == NULL)
		return;
	hash_seq_init(&status, template_cache);
	while ((entry = (TemplateCacheEntry *) hash_seq_search(&status)) != NULL)
	{
		if (relid == InvalidOid || entry->template_relid == relid)
			entry->temp_checked = false;
		if (entry->temp_ready && (relid == InvalidOid || entry->temp_relid == relid))
		{
			entry->temp_checked = false;
			entry->temp_suspect = true;
			temp_suspects = true;
		}
		if (entry->temp_ready && !entry->temp_checked)
			halvet_recheck_pending = true;
	}
}
