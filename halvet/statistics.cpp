/*
 * statistics.cpp
 *		Private statistics of session tables, and the analysis the module
 *		runs itself.
 *
 * A session table's rows belong to its session, and so do the values
 * ANALYZE samples from them (most common values, histogram bounds).  The
 * server keeps those in pg_statistic, which every session may read through
 * pg_stats, and which another role reads through the module's GRANT of a
 * session table to PUBLIC.  So every time ANALYZE has run on a session
 * table (the user's, rerouted from the template or not, or the module's),
 * the rows it wrote are copied into the session's memory and deleted in
 * the same transaction: no other session ever sees them committed.  The
 * planner asks get_relation_stats_hook and get_index_stats_hook first,
 * which serve the copies; pg_statistic_ext_data rows of the table's
 * extended statistics are deleted too, and not served (the planner does
 * without them).
 *
 * What the session holds for a table follows its transactions: each
 * analysis, and each emptying that makes the statistics void (TRUNCATE,
 * the commit of an ON COMMIT DELETE ROWS table), is a version stacked on
 * the one before, labelled with the subtransaction that made it, so that a
 * rollback takes back what the session holds as it takes back the catalogue
 * rows.  A table dropped (DISCARD, a remade table) takes its versions along
 * at the commit that drops it.
 *
 * The analysis without ANALYZE follows autovacuum's rule: a table whose
 * rows changed more than autovacuum_analyze_threshold +
 * autovacuum_analyze_scale_factor * reltuples times since its last
 * analysis is analyzed before the next statement that reads it is
 * planned.  The change count is the table's cumulative statistics
 * (mod_since_analyze, the session's pending counts and those of the open
 * transaction), read from the server's memory, never the catalogue; a
 * table the module knows no analysis of counts its rows against zero
 * reltuples, since its catalogue row may describe rows emptied since.
 */
#include "statistics.h"

#include "cache.h"
#include "follow.h"
#include "kept.h"
#include "table_directory.h"
#include "temp_table.h"

extern "C"
{
#include "access/genam.h"
#include "access/heaptoast.h"
#include "access/htup_details.h"
#include "access/relation.h"
#include "access/table.h"
#include "access/xlog.h"
#include "catalog/indexing.h"
#include "catalog/pg_class.h"
#include "catalog/pg_database.h"
#include "catalog/pg_statistic.h"
#include "catalog/pg_statistic_ext.h"
#include "catalog/pg_statistic_ext_data.h"
#include "commands/vacuum.h"
#include "miscadmin.h"
#include "nodes/pathnodes.h"
#include "pgstat.h"
#include "postmaster/autovacuum.h"
#include "storage/bufmgr.h"
#include "utils/acl.h"
#include "utils/fmgroids.h"
#include "parser/parsetree.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/pgstat_internal.h"
#include "utils/rel.h"
#include "utils/resowner.h"
#include "utils/selfuncs.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"
}

namespace halvet
{

int			noted_read_count = 0;
int			maintenance_command_depth = 0;
bool		analyze_command_running = false;

namespace
{

get_relation_stats_hook_type prev_relation_stats_hook = nullptr;
get_index_stats_hook_type prev_index_stats_hook = nullptr;

/* What one analysis (or emptying) left the session for a table. */
struct StatsVersion
{
	StatsVersion *older;
	SubTransactionId subid;		/* made in it; 0 once committed */
	bool		has_stats;		/* false: emptied, or its columns changed */
	int			ntuples;
	HeapTuple  *tuples;			/* pg_statistic rows of the table and its indexes */
	Oid		   *types;			/* each row's column type when analyzed */
	double		reltuples;		/* the rows the analysis counted */
	int64		changes_at;		/* the table's change count just after */
	TimestampTz analyzed_at;
	bool		by_module;
};

/* The session's statistics of one session table. */
struct TableStats
{
	Oid			relid;			/* hash key */
	StatsVersion *top;			/* the one in force, nullptr if none */
	int64		not_before;		/* no automatic analysis below this count */
	bool		check_exists;	/* invalidated: is the table still there? */
	bool		check_columns;	/* invalidated: are its columns as analyzed? */
	int64		commit_count;	/* the count at commit, for DELETE ROWS */
};

/* The rows served to the planner, by pg_statistic's key. */
struct ServedKey
{
	Oid			starelid;
	int16		staattnum;
	bool		stainherit;
};

struct ServedRow
{
	ServedKey	key;			/* hash key */
	HeapTuple	tuple;
};

MemoryContext stats_context = nullptr;
HTAB	   *stats_store = nullptr;
HTAB	   *served_rows = nullptr;	/* rebuilt from the tops when stale */
bool		served_stale = false;
long		served_count = 0;	/* rows of the tops with statistics */
bool		versions_in_xact = false;	/* some version made since the xact began */
bool		existence_checks = false;	/* some entry has check_exists */
bool		columns_to_check = false;	/* some entry has check_columns */
bool		analyzing = false;	/* the module's own analysis runs */

/*
 * The planner gets the session's rows themselves, not copies.  While some
 * are out (a statistics function the planner calls may run SQL that
 * analyzes or discards a table), versions and the context they would free
 * wait until the last row is released or the transaction ends.
 */
int			served_out = 0;
StatsVersion *retired_versions = nullptr;
MemoryContext retired_context = nullptr;

/* The notes of the statement being prepared. */
constexpr int max_noted_reads = 16;
Oid			noted_reads[max_noted_reads];

void
create_store()
{
	HASHCTL		ctl;

	if (stats_store != nullptr)
		return;
	stats_context = AllocSetContextCreate(TopMemoryContext, "halvet statistics",
										  ALLOCSET_SMALL_SIZES);
	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = sizeof(Oid);
	ctl.entrysize = sizeof(TableStats);
	ctl.hcxt = stats_context;
	stats_store = hash_create("halvet session-table statistics", 16, &ctl,
							  HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
}

TableStats *
find_stats(Oid relid)
{
	if (stats_store == nullptr)
		return nullptr;
	return (TableStats *) hash_search(stats_store, &relid, HASH_FIND, nullptr);
}

TableStats *
enter_stats(Oid relid)
{
	TableStats *stats;
	bool		found;

	create_store();
	stats = (TableStats *) hash_search(stats_store, &relid, HASH_ENTER, &found);
	if (!found)
	{
		stats->top = nullptr;
		stats->not_before = 0;
		stats->check_exists = false;
		stats->check_columns = false;
		stats->commit_count = -1;
	}
	return stats;
}

void
free_version(StatsVersion *version)
{
	if (served_out > 0)
	{
		version->older = retired_versions;
		retired_versions = version;
		return;
	}
	for (int i = 0; i < version->ntuples; i++)
		heap_freetuple(version->tuples[i]);
	if (version->tuples != nullptr)
		pfree(version->tuples);
	if (version->types != nullptr)
		pfree(version->types);
	pfree(version);
}

/* Tell operators which analysis the table's statistics come from. */
void
publish(const TableStats *stats)
{
	const StatsVersion *top = stats->top;

	if (top != nullptr && top->has_stats)
		directory_note_analysis(stats->relid, top->analyzed_at, top->by_module);
	else
		directory_note_analysis(stats->relid, 0, false);
}

void
served_changed()
{
	served_stale = true;
}

void
push_version(TableStats *stats, StatsVersion *version)
{
	version->older = stats->top;
	version->subid = GetCurrentSubTransactionId();
	stats->top = version;
	versions_in_xact = true;
	served_changed();
	publish(stats);
}

void
pop_version(TableStats *stats)
{
	StatsVersion *top = stats->top;

	stats->top = top->older;
	free_version(top);
	served_changed();
}

void
remove_stats(TableStats *stats)
{
	while (stats->top != nullptr)
		pop_version(stats);
	hash_search(stats_store, &stats->relid, HASH_REMOVE, nullptr);
}

/*
 * The table's change count: what the server's cumulative statistics hold
 * (reset by each analysis), what this session has counted since it last
 * sent its counts, and the open transaction's inserts, updates and
 * deletes.  Only the server's memory is read.
 */
int64
change_count(Oid relid)
{
	PgStat_EntryRef *ref;
	int64		count = 0;

	ref = pgstat_get_entry_ref(PGSTAT_KIND_RELATION, MyDatabaseId, relid, false, nullptr);
	if (ref == nullptr)
		return 0;
	if (ref->shared_stats != nullptr)
	{
		pgstat_lock_entry_shared(ref, false);
		count = ((PgStatShared_Relation *) ref->shared_stats)->stats.mod_since_analyze;
		pgstat_unlock_entry(ref);
	}
	if (ref->pending != nullptr)
	{
		PgStat_TableStatus *pending = (PgStat_TableStatus *) ref->pending;

		count += pending->counts.changed_tuples;
		for (PgStat_TableXactStatus *trans = pending->trans; trans != nullptr;
			 trans = trans->upper)
			count += trans->tuples_inserted + trans->tuples_updated + trans->tuples_deleted;
	}
	return count;
}

HeapTuple
heap_copytuple_in(HeapTuple tuple)
{
	MemoryContext old = MemoryContextSwitchTo(stats_context);
	HeapTuple	copy = heap_copytuple(tuple);

	MemoryContextSwitchTo(old);
	return copy;
}

/* The rows ANALYZE left in pg_statistic for one relation: copied, then deleted. */
void
take_rows_of(Relation statrel, Oid relid, List **rows)
{
	ScanKeyData key;
	SysScanDesc scan;
	HeapTuple	tuple;

	ScanKeyInit(&key, Anum_pg_statistic_starelid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(relid));
	scan = systable_beginscan(statrel, StatisticRelidAttnumInhIndexId, true,
							  nullptr, 1, &key);
	while (HeapTupleIsValid(tuple = systable_getnext(scan)))
	{
		MemoryContext old = MemoryContextSwitchTo(stats_context);
		HeapTuple	copy;

		/* Out-of-line values are brought in: the toast rows go with the row. */
		if (HeapTupleHasExternal(tuple))
			copy = toast_flatten_tuple(tuple, RelationGetDescr(statrel));
		else
			copy = heap_copytuple(tuple);
		MemoryContextSwitchTo(old);
		*rows = lappend(*rows, copy);
		CatalogTupleDelete(statrel, &tuple->t_self);
	}
	systable_endscan(scan);
}

/* The data of the table's extended statistics objects: deleted, not kept. */
void
delete_extended_data(Oid relid)
{
	Relation	extrel = table_open(StatisticExtRelationId, AccessShareLock);
	Relation	datarel = nullptr;
	ScanKeyData key;
	SysScanDesc scan;
	HeapTuple	tuple;

	ScanKeyInit(&key, Anum_pg_statistic_ext_stxrelid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(relid));
	scan = systable_beginscan(extrel, StatisticExtRelidIndexId, true, nullptr, 1, &key);
	while (HeapTupleIsValid(tuple = systable_getnext(scan)))
	{
		Oid			stxoid = ((Form_pg_statistic_ext) GETSTRUCT(tuple))->oid;
		ScanKeyData datakey;
		SysScanDesc datascan;
		HeapTuple	datatuple;

		if (datarel == nullptr)
			datarel = table_open(StatisticExtDataRelationId, RowExclusiveLock);
		ScanKeyInit(&datakey, Anum_pg_statistic_ext_data_stxoid, BTEqualStrategyNumber,
					F_OIDEQ, ObjectIdGetDatum(stxoid));
		datascan = systable_beginscan(datarel, StatisticExtDataStxoidInhIndexId, true,
									  nullptr, 1, &datakey);
		while (HeapTupleIsValid(datatuple = systable_getnext(datascan)))
			CatalogTupleDelete(datarel, &datatuple->t_self);
		systable_endscan(datascan);
	}
	systable_endscan(scan);
	if (datarel != nullptr)
		table_close(datarel, RowExclusiveLock);
	table_close(extrel, AccessShareLock);
}

/* The rows the table's last analysis counted, from its catalogue row. */
double
analyzed_reltuples(Oid relid)
{
	HeapTuple	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	double		reltuples = 0;

	if (HeapTupleIsValid(tuple))
	{
		reltuples = ((Form_pg_class) GETSTRUCT(tuple))->reltuples;
		ReleaseSysCache(tuple);
	}
	return reltuples > 0 ? reltuples : 0;
}

void
add_row(StatsVersion *version, HeapTuple tuple, Oid type)
{
	if (version->ntuples % 8 == 0)
	{
		Size		size = (version->ntuples + 8);

		if (version->tuples == nullptr)
		{
			version->tuples = (HeapTuple *) MemoryContextAlloc(stats_context, size * sizeof(HeapTuple));
			version->types = (Oid *) MemoryContextAlloc(stats_context, size * sizeof(Oid));
		}
		else
		{
			version->tuples = (HeapTuple *) repalloc(version->tuples, size * sizeof(HeapTuple));
			version->types = (Oid *) repalloc(version->types, size * sizeof(Oid));
		}
	}
	version->tuples[version->ntuples] = tuple;
	version->types[version->ntuples++] = type;
}

bool
has_row_for(const StatsVersion *version, int ntuples, const FormData_pg_statistic *key)
{
	for (int i = 0; i < ntuples; i++)
	{
		Form_pg_statistic form = (Form_pg_statistic) GETSTRUCT(version->tuples[i]);

		if (form->starelid == key->starelid && form->staattnum == key->staattnum &&
			form->stainherit == key->stainherit)
			return true;
	}
	return false;
}

/*
 * ANALYZE writes the columns it analyzed and leaves the others' rows (a
 * column list, a statistics target of 0): the new version keeps what the
 * one before held for those, of the table and of the indexes it still has.
 */
void
keep_unanalyzed_rows(StatsVersion *version, const TableStats *stats, Oid relid,
					 List *indexes)
{
	const StatsVersion *before = stats != nullptr ? stats->top : nullptr;
	int			analyzed = version->ntuples;

	if (before == nullptr || !before->has_stats)
		return;
	for (int i = 0; i < before->ntuples; i++)
	{
		Form_pg_statistic form = (Form_pg_statistic) GETSTRUCT(before->tuples[i]);

		if (form->starelid != relid && !list_member_oid(indexes, form->starelid))
			continue;
		if (has_row_for(version, analyzed, form))
			continue;
		add_row(version, heap_copytuple_in(before->tuples[i]), before->types[i]);
	}
}

/*
 * Take what ANALYZE wrote for a session table and its indexes.  Always a
 * new version after the module's own analysis; after a command, only when
 * it wrote something (it may not have analyzed the table at all).
 */
void
take_statistics(Oid relid, bool by_module)
{
	Relation	rel = try_relation_open(relid, AccessShareLock);
	Relation	statrel;
	List	   *rows = NIL;
	List	   *indexes;
	StatsVersion *version;

	if (rel == nullptr)
		return;
	if (rel->rd_rel->relpersistence != RELPERSISTENCE_TEMP)
	{
		relation_close(rel, AccessShareLock);
		return;
	}
	indexes = RelationGetIndexList(rel);
	relation_close(rel, AccessShareLock);

	create_store();
	statrel = table_open(StatisticRelationId, RowExclusiveLock);
	take_rows_of(statrel, relid, &rows);
	foreach_oid(indexid, indexes)
		take_rows_of(statrel, indexid, &rows);
	table_close(statrel, RowExclusiveLock);
	delete_extended_data(relid);

	if (rows == NIL && !by_module)
		return;
	CommandCounterIncrement();

	version = (StatsVersion *) MemoryContextAllocZero(stats_context, sizeof(StatsVersion));
	version->has_stats = true;
	foreach_ptr(HeapTupleData, tuple, rows)
	{
		Form_pg_statistic form = (Form_pg_statistic) GETSTRUCT(tuple);

		add_row(version, tuple, get_atttype(form->starelid, form->staattnum));
	}
	keep_unanalyzed_rows(version, find_stats(relid), relid, indexes);
	version->reltuples = analyzed_reltuples(relid);
	version->changes_at = change_count(relid);
	version->analyzed_at = GetCurrentTimestamp();
	version->by_module = by_module;
	push_version(enter_stats(relid), version);
}

/* The statistics of an emptied table are void from here on. */
void
void_statistics(TableStats *stats, int64 changes_at)
{
	StatsVersion *version;

	version = (StatsVersion *) MemoryContextAllocZero(stats_context, sizeof(StatsVersion));
	version->has_stats = false;
	version->changes_at = changes_at;
	push_version(stats, version);
}

/*
 * A column of the table (or of an index) whose type changed since the
 * analysis, or that is gone, voids the version: PostgreSQL drops a
 * column's statistics with it, and the planner must not compare values of
 * another type.
 */
bool
columns_as_analyzed(const StatsVersion *version)
{
	for (int i = 0; i < version->ntuples; i++)
	{
		Form_pg_statistic form = (Form_pg_statistic) GETSTRUCT(version->tuples[i]);
		HeapTuple	att = SearchSysCache2(ATTNUM, ObjectIdGetDatum(form->starelid),
										  Int16GetDatum(form->staattnum));
		bool		same;

		if (!HeapTupleIsValid(att))
			return false;
		same = !((Form_pg_attribute) GETSTRUCT(att))->attisdropped &&
			((Form_pg_attribute) GETSTRUCT(att))->atttypid == version->types[i];
		ReleaseSysCache(att);
		if (!same)
			return false;
	}
	return true;
}

/* The statistics of an invalidated table, checked before they are served. */
void
check_invalidated_columns()
{
	HASH_SEQ_STATUS status;
	TableStats *stats;

	hash_seq_init(&status, stats_store);
	while ((stats = (TableStats *) hash_seq_search(&status)) != nullptr)
	{
		StatsVersion *top = stats->top;

		if (!stats->check_columns)
			continue;
		stats->check_columns = false;
		if (top == nullptr || !top->has_stats ||
			!SearchSysCacheExists1(RELOID, ObjectIdGetDatum(stats->relid)))
			continue;
		if (!columns_as_analyzed(top))
		{
			top->has_stats = false;
			publish(stats);
		}
	}
}

void
rebuild_served()
{
	HASHCTL		ctl;
	HASH_SEQ_STATUS status;
	TableStats *stats;

	if (served_rows != nullptr)
		hash_destroy(served_rows);
	served_rows = nullptr;
	served_count = 0;
	served_stale = false;
	if (stats_store == nullptr)
		return;
	if (columns_to_check)
	{
		columns_to_check = false;
		check_invalidated_columns();
	}
	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = sizeof(ServedKey);
	ctl.entrysize = sizeof(ServedRow);
	ctl.hcxt = stats_context;
	served_rows = hash_create("halvet served statistics", 64, &ctl,
							  HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
	hash_seq_init(&status, stats_store);
	while ((stats = (TableStats *) hash_seq_search(&status)) != nullptr)
	{
		if (stats->top == nullptr || !stats->top->has_stats)
			continue;
		for (int i = 0; i < stats->top->ntuples; i++)
		{
			HeapTuple	tuple = stats->top->tuples[i];
			Form_pg_statistic form = (Form_pg_statistic) GETSTRUCT(tuple);
			ServedKey	key;
			ServedRow  *row;

			memset(&key, 0, sizeof(key));
			key.starelid = form->starelid;
			key.staattnum = form->staattnum;
			key.stainherit = form->stainherit;
			row = (ServedRow *) hash_search(served_rows, &key, HASH_ENTER, nullptr);
			row->tuple = tuple;
			served_count++;
		}
	}
}

/* What waited for the planner to release the rows it was served. */
void
free_retired()
{
	served_out = 0;
	while (retired_versions != nullptr)
	{
		StatsVersion *version = retired_versions;

		retired_versions = version->older;
		free_version(version);
	}
	if (retired_context != nullptr)
		MemoryContextDelete(retired_context);
	retired_context = nullptr;
}

/* The freefunc of a served row. */
void
release_served(HeapTuple tuple)
{
	(void) tuple;
	if (served_out > 0 && --served_out == 0 &&
		(retired_versions != nullptr || retired_context != nullptr))
		free_retired();
}

/* The session's row for a column of a session table or index, if it has one. */
HeapTuple
served_tuple(Oid relid, AttrNumber attnum, bool inh)
{
	ServedKey	key;
	ServedRow  *row;

	if (served_stale)
		rebuild_served();
	if (served_count == 0)
		return nullptr;
	memset(&key, 0, sizeof(key));
	key.starelid = relid;
	key.staattnum = attnum;
	key.stainherit = inh;
	row = (ServedRow *) hash_search(served_rows, &key, HASH_FIND, nullptr);
	if (row == nullptr)
		return nullptr;
	served_out++;
	return row->tuple;
}

/* Where the planner finds the range-table entry, for the privilege check. */
Index
varno_of(PlannerInfo *root, const RangeTblEntry *rte)
{
	for (int i = 1; i < root->simple_rel_array_size; i++)
	{
		if (root->simple_rte_array[i] == rte)
			return i;
	}
	return 0;
}

/*
 * The planner's own rule: statistics values reach functions that are not
 * leakproof only when the user may read every row of the column.
 */
bool
relation_stats_hook(PlannerInfo *root, RangeTblEntry *rte, AttrNumber attnum,
					VariableStatData *vardata)
{
	if ((served_count > 0 || served_stale) && rte->rtekind == RTE_RELATION)
	{
		HeapTuple	tuple = served_tuple(rte->relid, attnum, rte->inh);

		if (tuple != nullptr)
		{
			Index		varno = varno_of(root, rte);

			vardata->statsTuple = tuple;
			vardata->freefunc = release_served;
			vardata->acl_ok = varno != 0 &&
				all_rows_selectable(root, varno,
									bms_make_singleton(attnum - FirstLowInvalidHeapAttributeNumber));
			return true;
		}
	}
	if (prev_relation_stats_hook)
		return prev_relation_stats_hook(root, rte, attnum, vardata);
	return false;
}

bool
index_stats_hook(PlannerInfo *root, Oid indexOid, AttrNumber indexattnum,
				 VariableStatData *vardata)
{
	if (served_count > 0 || served_stale)
	{
		HeapTuple	tuple = served_tuple(indexOid, indexattnum, false);

		if (tuple != nullptr)
		{
			vardata->statsTuple = tuple;
			vardata->freefunc = release_served;
			vardata->acl_ok = vardata->rel != nullptr && vardata->rel->relid != 0 &&
				planner_rt_fetch(vardata->rel->relid, root)->rtekind == RTE_RELATION &&
				all_rows_selectable(root, vardata->rel->relid, nullptr);
			return true;
		}
	}
	if (prev_index_stats_hook)
		return prev_index_stats_hook(root, indexOid, indexattnum, vardata);
	return false;
}

/* Is the table due an analysis by autovacuum's rule?  *count gets its count. */
bool
analysis_due(Oid relid, int64 *count)
{
	TableStats *stats = find_stats(relid);
	const StatsVersion *top = stats != nullptr ? stats->top : nullptr;
	int64		since = top != nullptr ? top->changes_at : 0;
	double		reltuples = top != nullptr && top->has_stats ? top->reltuples : 0;

	*count = change_count(relid);
	/* Below the count of the analysis: the counter was reset since (a rollback). */
	if (*count < since)
		since = 0;
	if (stats != nullptr && stats->not_before > since)
		since = stats->not_before;
	return (double) (*count - since) >
		(double) autovacuum_anl_thresh + autovacuum_anl_scale * reltuples;
}

struct Analysis
{
	Oid			relid;
	VacuumParams *params;
};

void
run_analyze(void *arg)
{
	Analysis   *analysis = (Analysis *) arg;

	analyze_rel(analysis->relid, nullptr, analysis->params, NIL, true, nullptr);
}

/*
 * ANALYZE of the table, in a subtransaction: a failure (an index
 * expression that raises, say) is a warning, and the statement goes on
 * without; a cancel stays a cancel.  PostgreSQL analyzes a table as its
 * owner; a session table's index and statistics expressions are its
 * template owner's, and the analysis, which a mere read may start, runs
 * as that owner (follow.cpp), never with the session's rights.
 */
void
analyze_in_subtransaction(Oid relid)
{
	MemoryContext oldcontext = CurrentMemoryContext;
	ResourceOwner oldowner = CurrentResourceOwner;
	VacuumParams params;

	memset(&params, 0, sizeof(params));
	params.options = VACOPT_ANALYZE;
	params.freeze_min_age = -1;
	params.freeze_table_age = -1;
	params.multixact_freeze_min_age = -1;
	params.multixact_freeze_table_age = -1;
	params.log_min_duration = -1;
	params.index_cleanup = VACOPTVALUE_UNSPECIFIED;
	params.truncate = VACOPTVALUE_UNSPECIFIED;
	params.toast_parent = InvalidOid;
	params.nworkers = -1;

	BeginInternalSubTransaction(nullptr);
	MemoryContextSwitchTo(oldcontext);
	PG_TRY();
	{
		const TemplateCacheEntry *entry = first_linked_to(relid);

		if (entry != nullptr)
		{
			Analysis	analysis = {relid, &params};

			as_template_owner(entry->template_relid, relid, run_analyze, &analysis);
		}
		else
			analyze_rel(relid, nullptr, &params, NIL, true, nullptr);
		CommandCounterIncrement();
		take_statistics(relid, true);
		ReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(oldcontext);
		CurrentResourceOwner = oldowner;
	}
	PG_CATCH();
	{
		ErrorData  *edata;

		MemoryContextSwitchTo(oldcontext);
		edata = CopyErrorData();
		FlushErrorState();
		RollbackAndReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(oldcontext);
		CurrentResourceOwner = oldowner;
		if (edata->sqlerrcode == ERRCODE_QUERY_CANCELED ||
			edata->sqlerrcode == ERRCODE_ADMIN_SHUTDOWN ||
			edata->sqlerrcode == ERRCODE_OUT_OF_MEMORY)
			ReThrowError(edata);
		ereport(WARNING,
				(errcode(edata->sqlerrcode),
				 errmsg("halvet: the automatic analysis of session table \"%s\" failed: %s",
						get_rel_name(relid) ? get_rel_name(relid) : "?", edata->message),
				 errhint("It is tried again once the table has changed as much again; halvet.auto_analyze = off turns it off.")));
		FreeErrorData(edata);
	}
	PG_END_TRY();
}

/*
 * No automatic analysis of the table until its count passes this one; a
 * rollback forgets it, as the count may go back.
 */
void
hold_off(Oid relid, int64 count)
{
	enter_stats(relid)->not_before = count;
	versions_in_xact = true;
}

/* May the module analyze here at all? */
bool
analysis_allowed()
{
	return auto_analyze && !analyzing && maintenance_command_depth == 0 &&
		work_depth == 0 && pgstat_track_counts && IsTransactionState() &&
		!IsAbortedTransactionBlockState() && !IsInParallelMode() &&
		!XactReadOnly && !RecoveryInProgress() && !InSecurityRestrictedOperation();
}

void
analyze_if_due(Oid relid)
{
	int64		count;
	volatile bool pushed = false;

	if (!analysis_due(relid, &count))
		return;
	if (!SearchSysCacheExists1(RELOID, ObjectIdGetDatum(relid)))
		return;

	/*
	 * Only where the user could run ANALYZE of it (MAINTAIN, which its owner
	 * has, or the database's owner):
	 * another role reads it as it stands, and the owner analyzes it later.
	 */
	if (!object_ownercheck(DatabaseRelationId, MyDatabaseId, GetUserId()) &&
		pg_class_aclcheck(relid, GetUserId(), ACL_MAINTAIN) != ACLCHECK_OK)
		return;
	if (!ActiveSnapshotSet())
	{
		PushActiveSnapshot(GetTransactionSnapshot());
		pushed = true;
	}
	analyzing = true;
	PG_TRY();
	{
		analyze_in_subtransaction(relid);
	}
	PG_FINALLY();
	{
		analyzing = false;
		if (pushed)
			PopActiveSnapshot();
	}
	PG_END_TRY();
	/*
	 * Counted from here, whatever the outcome: a failed analysis waits for
	 * as many changes again, as a successful one does.
	 */
	hold_off(relid, change_count(relid));
}

/* The session tables of the session: every linked template's table. */
List *
session_tables()
{
	List	   *relids = NIL;
	EntryScan	scan;
	TemplateCacheEntry *entry;

	if (!cache_exists())
		return NIL;
	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (has_temp(entry) && entry->temp_relid != InvalidOid)
			relids = list_append_unique_oid(relids, entry->temp_relid);
	}
	return relids;
}

/* Before a commit: the existence checks, and DELETE ROWS tables' counts. */
void
before_commit()
{
	HASH_SEQ_STATUS status;
	TableStats *stats;
	List	   *gone = NIL;

	if (analyze_command_running)
		take_analyzed_statistics();
	if (stats_store == nullptr || (!existence_checks && !versions_in_xact))
		return;
	hash_seq_init(&status, stats_store);
	while ((stats = (TableStats *) hash_seq_search(&status)) != nullptr)
	{
		if (stats->check_exists)
		{
			stats->check_exists = false;
			if (!SearchSysCacheExists1(RELOID, ObjectIdGetDatum(stats->relid)))
			{
				gone = lappend_oid(gone, stats->relid);
				continue;
			}
		}
		stats->commit_count = -1;
		/* A kept table, too, was emptied just before (kept.cpp). */
		if (stats->top != nullptr && stats->top->has_stats &&
			(deletes_rows_at_commit(stats->relid) || kept_table_emptied(stats->relid)))
			stats->commit_count = change_count(stats->relid);
	}
	existence_checks = false;
	foreach_oid(relid, gone)
	{
		stats = find_stats(relid);
		if (stats != nullptr)
			remove_stats(stats);
	}
}

/*
 * At commit the versions made in the transaction are kept, those under
 * them freed; a DELETE ROWS table is emptied now, its statistics with it.
 * At abort they are freed.  No catalogue access.
 */
void
at_transaction_end(bool commit)
{
	HASH_SEQ_STATUS status;
	TableStats *stats;

	/* No plan is being made now: what the planner was served is done with. */
	free_retired();
	if (stats_store == nullptr || !versions_in_xact)
		return;
	versions_in_xact = false;
	hash_seq_init(&status, stats_store);
	while ((stats = (TableStats *) hash_seq_search(&status)) != nullptr)
	{
		bool		changed = false;

		if (!commit)
			stats->not_before = 0;
		while (stats->top != nullptr && stats->top->subid != InvalidSubTransactionId)
		{
			if (commit)
			{
				stats->top->subid = InvalidSubTransactionId;
				while (stats->top->older != nullptr)
				{
					StatsVersion *older = stats->top->older;

					stats->top->older = older->older;
					free_version(older);
				}
			}
			else
				pop_version(stats);
			changed = true;
		}
		if (commit && stats->commit_count >= 0 && stats->top != nullptr &&
			stats->top->has_stats)
		{
			stats->top->has_stats = false;
			for (int i = 0; i < stats->top->ntuples; i++)
				heap_freetuple(stats->top->tuples[i]);
			stats->top->ntuples = 0;
			stats->top->changes_at = stats->commit_count;
			changed = true;
		}
		stats->commit_count = -1;
		if (changed)
			publish(stats);
	}
	served_changed();
}

void
statistics_xact_callback(XactEvent event, void *arg)
{
	(void) arg;
	switch (event)
	{
		case XACT_EVENT_PRE_COMMIT:
			before_commit();
			break;
		case XACT_EVENT_COMMIT:
			at_transaction_end(true);
			break;
		case XACT_EVENT_ABORT:
			at_transaction_end(false);
			break;
		default:
			break;
	}
	if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_ABORT)
		noted_read_count = 0;
}

/* A subtransaction's versions go to its parent, or go. */
void
statistics_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
							SubTransactionId parentSubid, void *arg)
{
	HASH_SEQ_STATUS status;
	TableStats *stats;

	(void) arg;
	if (stats_store == nullptr || !versions_in_xact ||
		(event != SUBXACT_EVENT_COMMIT_SUB && event != SUBXACT_EVENT_ABORT_SUB))
		return;
	hash_seq_init(&status, stats_store);
	while ((stats = (TableStats *) hash_seq_search(&status)) != nullptr)
	{
		bool		changed = false;

		while (stats->top != nullptr && stats->top->subid == mySubid)
		{
			changed = true;
			if (event == SUBXACT_EVENT_ABORT_SUB)
			{
				pop_version(stats);
				continue;
			}
			stats->top->subid = parentSubid;
			if (stats->top->older != nullptr && stats->top->older->subid == parentSubid)
			{
				StatsVersion *older = stats->top->older;

				stats->top->older = older->older;
				free_version(older);
			}
			break;
		}
		if (changed)
			publish(stats);
	}
}

/* A table invalidated may have been dropped: the next commit looks. */
void
statistics_relcache_callback(Datum arg, Oid relid)
{
	HASH_SEQ_STATUS status;
	TableStats *stats;

	(void) arg;
	if (stats_store == nullptr || hash_get_num_entries(stats_store) == 0)
		return;
	if (relid != InvalidOid)
	{
		stats = find_stats(relid);
		if (stats != nullptr)
		{
			stats->check_exists = stats->check_columns = true;
			existence_checks = columns_to_check = true;
			served_changed();
		}
		return;
	}
	hash_seq_init(&status, stats_store);
	while ((stats = (TableStats *) hash_seq_search(&status)) != nullptr)
		stats->check_exists = stats->check_columns = true;
	existence_checks = columns_to_check = true;
	served_changed();
}

}								/* namespace */

void
note_session_table_read(Oid temp_relid)
{
	for (int i = 0; i < noted_read_count; i++)
	{
		if (noted_reads[i] == temp_relid)
			return;
	}
	if (noted_read_count < max_noted_reads)
		noted_reads[noted_read_count++] = temp_relid;
}

/*
 * Before a statement that reads session tables is planned: analyze those
 * that changed enough.  The notes are taken first, so that what the
 * analysis plans (an index expression's function) notes its own.
 */
void
analyze_due_tables()
{
	Oid			relids[max_noted_reads];
	int			count = noted_read_count;

	memcpy(relids, noted_reads, count * sizeof(Oid));
	noted_read_count = 0;
	if (!analysis_allowed())
		return;
	for (int i = 0; i < count; i++)
		analyze_if_due(relids[i]);
}

/*
 * After an ANALYZE (or VACUUM ANALYZE) command, and at each commit of the
 * transactions of its own that it runs: whatever it wrote for the
 * session's tables.
 */
void
take_analyzed_statistics()
{
	List	   *relids;

	if (!IsTransactionState())
		return;
	relids = session_tables();
	foreach_oid(relid, relids)
		take_statistics(relid, false);
	list_free(relids);
}

/* Tables that a TRUNCATE left without a block have no statistics left. */
void
statistics_after_truncate()
{
	HASH_SEQ_STATUS status;
	TableStats *stats;
	List	   *emptied = NIL;

	if (stats_store == nullptr || !IsTransactionState())
		return;
	hash_seq_init(&status, stats_store);
	while ((stats = (TableStats *) hash_seq_search(&status)) != nullptr)
	{
		if (stats->top != nullptr && stats->top->has_stats)
			emptied = lappend_oid(emptied, stats->relid);
	}
	foreach_oid(relid, emptied)
	{
		Relation	rel = try_relation_open(relid, AccessShareLock);
		bool		empty;

		if (rel == nullptr)
			continue;
		empty = RelationGetNumberOfBlocks(rel) == 0;
		relation_close(rel, AccessShareLock);
		if (empty)
			void_statistics(find_stats(relid), change_count(relid));
	}
	list_free(emptied);
}

void
forget_session_statistics()
{
	if (stats_store == nullptr)
		return;
	/* The hash tables live in the context. */
	stats_store = nullptr;
	served_rows = nullptr;
	if (served_out == 0)
		MemoryContextDelete(stats_context);
	else if (retired_context == nullptr)
		retired_context = stats_context;
	else
		MemoryContextSetParent(stats_context, retired_context);
	stats_context = nullptr;
	served_count = 0;
	served_stale = false;
	versions_in_xact = false;
	existence_checks = false;
}

void
install_statistics_hooks()
{
	prev_relation_stats_hook = get_relation_stats_hook;
	get_relation_stats_hook = relation_stats_hook;
	prev_index_stats_hook = get_index_stats_hook;
	get_index_stats_hook = index_stats_hook;
	RegisterXactCallback(statistics_xact_callback, nullptr);
	RegisterSubXactCallback(statistics_subxact_callback, nullptr);
	CacheRegisterRelcacheCallback(statistics_relcache_callback, (Datum) 0);
}

}								/* namespace halvet */
