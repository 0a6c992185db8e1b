/*
 * temp_tables.cpp
 *		Rerouting template references to the session's temporary tables,
 *		creating those tables, and comparing table structures.
 *
 * A rerouted range-table entry keeps everything parse analysis resolved
 * against the template.  Where the temp table numbers its columns
 * differently (a template with dropped columns, say), the column references
 * of the entry are renumbered so the statement still reads and writes
 * exactly the columns it names.
 */
#include "halvet.h"

extern "C"
{
#include "access/relation.h"
#include "access/sysattr.h"
#include "catalog/dependency.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_constraint.h"
#include "catalog/pg_type.h"
#include "commands/tablecmds.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "nodes/nodeFuncs.h"
#include "parser/analyze.h"
#include "parser/parse_relation.h"
#include "parser/parser.h"
#include "parser/parsetree.h"
#include "rewrite/rewriteManip.h"
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "storage/lock.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/plancache.h"
#include "utils/rel.h"
#include "utils/resowner.h"
#include "utils/syscache.h"
}

/* Looks for column references that renumbering cannot carry over. */
typedef struct RenumberCheck
{
	int			rtindex;
	int			sublevels_up;
	const AttrMap *map;
	bool		unsound;
} RenumberCheck;

static void reroute_entry(Query *query, int rtindex, TemplateCacheEntry *entry);
static void release_entry_lock(Oid relid, LOCKMODE mode);
static bool recheck_entry(TemplateCacheEntry *entry);
pg_noreturn static void structure_conflict(const char *name);
static bool live_columns_match(TupleDesc a, TupleDesc b);
static AttrMap *build_column_map(TupleDesc tmpl, TupleDesc temp);
static void renumber_entry(Query *query, int rtindex, Oid temp_relid,
						   const AttrMap *map, const char *name);
static bool renumber_check_walker(Node *node, RenumberCheck *check);
static void renumber_tlist(List *tlist, const AttrMap *map);
static Bitmapset *renumber_colset(const Bitmapset *cols, const AttrMap *map);
static List *renumber_colnames(List *colnames, const AttrMap *map, int natts);
static void renumber_join_columns(Query *query, Node *jtnode, int rtindex,
								  const AttrMap *map);
static List *renumber_intlist(List *cols, const AttrMap *map);
static Oid	map_arbiter_constraint(Oid constraint, Oid temp_relid,
								   const AttrMap *map);
static bool constraint_keys_match(HeapTuple a, HeapTuple b, const AttrMap *map);
static bool is_single_create(const char *sql);

/* Run the rerouting walk over a statement's Query and all Queries in it. */
void
halvet_reroute_query(Query *query)
{
	(void) halvet_query_walker((Node *) query, NULL);
}

bool
halvet_query_walker(Node *node, void *context)
{
	if (node == NULL)
		return false;
	if (IsA(node, Query))
	{
		halvet_reroute_rtable((Query *) node);
		return query_tree_walker((Query *) node, halvet_query_walker, context, 0);
	}
	return expression_tree_walker(node, halvet_query_walker, context);
}

/*
 * Point every entry of this Query's own range table that names a template at
 * the session's temp table.  Nested Queries are the walker's business.
 */
void
halvet_reroute_rtable(Query *query)
{
	if (query == NULL || query->rtable == NIL || template_cache == NULL)
		return;

	/* By index: renumbering may replace the range table list. */
	for (int rtindex = 1; rtindex <= list_length(query->rtable); rtindex++)
	{
		RangeTblEntry *rte = rt_fetch(rtindex, query->rtable);
		TemplateCacheEntry *entry;

		if (rte->rtekind != RTE_RELATION || rte->relid == InvalidOid)
			continue;
		entry = (TemplateCacheEntry *) hash_search(template_cache, &rte->relid,
												   HASH_FIND, NULL);
		if (entry == NULL)
		{
			if (!halvet_refresh_for(rte->relid))
				continue;
			entry = (TemplateCacheEntry *) hash_search(template_cache, &rte->relid,
													   HASH_FIND, NULL);
			if (entry == NULL)
				continue;
		}
		reroute_entry(query, rtindex, entry);
	}
}

static void
structure_conflict(const char *name)
{
	ereport(ERROR,
			(errcode(ERRCODE_DUPLICATE_TABLE),
			 errmsg("halvet: temporary table \"%s\" already exists with a structure different from its template",
					name),
			 errhint("Drop the session temp table (CALL drop_tmp_if_exists('%s')) or use the unqualified name.",
					 name)));
}

/*
 * Make sure the entry has a usable temp table, then move the range-table
 * entry, its lock and its permission entry over to it.
 */
static void
reroute_entry(Query *query, int rtindex, TemplateCacheEntry *entry)
{
	RangeTblEntry *rte = rt_fetch(rtindex, query->rtable);
	Oid			template_relid = rte->relid;
	AttrMap    *attmap = NULL;
	bool		created_in_xact = false;
	LOCKMODE	mode = rte->rellockmode;

	if (entry->temp_ready && entry->temp_relid != InvalidOid &&
		!SearchSysCacheExists1(RELOID, ObjectIdGetDatum(entry->temp_relid)))
		halvet_unlink_temp(entry);

	/*
	 * Template or temp table changed since their columns were compared.  A
	 * temp table left with other columns than its template keeps its rows
	 * and stays linked, so that every use fails until the user drops it.
	 */
	if (entry->temp_ready && !entry->temp_checked)
		recheck_entry(entry);
	if (entry->temp_ready && entry->temp_conflict)
		structure_conflict(entry->tmp_name);

	if (!entry->temp_ready)
	{
		Oid			tempns = LookupExplicitNamespace("pg_temp", true);
		Oid			found = InvalidOid;

		if (tempns != InvalidOid)
			found = get_relname_relid(entry->tmp_name, tempns);
		if (found != InvalidOid)
		{
			if (!halvet_same_structure(entry->template_relid, found, &attmap,
									   &created_in_xact))
				structure_conflict(entry->tmp_name);
			halvet_link_temp(entry, found, attmap, created_in_xact);
			elog(DEBUG1, "halvet: reusing existing temp table '%s'", entry->tmp_name);
		}
	}

	if (!entry->temp_ready)
	{
		Oid			created = halvet_create_temp(entry->template_relid,
												 entry->on_commit_preserve);

		if (created == InvalidOid)
		{
			elog(WARNING, "halvet: cannot create temp for template %u (%s), will retry on next access",
				 entry->template_relid, entry->tmp_name);
			return;
		}
		if (!halvet_same_structure(entry->template_relid, created, &attmap, NULL))
			structure_conflict(entry->tmp_name);
		halvet_link_temp(entry, created, attmap, true);
	}

	if (entry->temp_relid == template_relid)
		return;

	if (mode != NoLock)
	{
		LockRelationOid(entry->temp_relid, mode);

		/*
		 * Give up this entry's hold on the template unless it is a plain
		 * read.  The EXCLUDED entry of ON CONFLICT took no lock of its own.
		 */
		if (mode != AccessShareLock &&
			!(query->onConflict && query->onConflict->exclRelIndex == rtindex))
			release_entry_lock(template_relid, mode);
	}
	if (rte->perminfoindex != 0)
		getRTEPermissionInfo(query->rteperminfos, rte)->relid = entry->temp_relid;
	rte->relid = entry->temp_relid;
	if (rte->relkind != RELKIND_COMPOSITE_TYPE)
		rte->relkind = RELKIND_RELATION;
	if (rtindex == query->resultRelation && query->onConflict &&
		query->onConflict->constraint != InvalidOid)
		query->onConflict->constraint =
			map_arbiter_constraint(query->onConflict->constraint,
								   entry->temp_relid, entry->temp_attmap);

	if (entry->temp_attmap != NULL)
		renumber_entry(query, rtindex, entry->temp_relid, entry->temp_attmap,
					   entry->tmp_name);
}

/*
 * A plan made before a template or its temp table changed still names the
 * temp table and is not planned again for it.  Before such a plan runs,
 * compare the columns once more: it must not run on a temp table that no
 * longer matches its template.  Entries the plan does not use are left for
 * a plan that does, or for their next rerouting.
 */
void
halvet_recheck_plan(const List *rtable)
{
	HASH_SEQ_STATUS status;
	TemplateCacheEntry *entry;

	halvet_recheck_pending = false;
	hash_seq_init(&status, template_cache);
	while ((entry = (TemplateCacheEntry *) hash_seq_search(&status)) != NULL)
	{
		bool		in_plan = false;
		Relation	tmpl;

		if (!entry->temp_ready || entry->temp_checked)
			continue;
		foreach_node(RangeTblEntry, rte, rtable)
		{
			if (rte->rtekind == RTE_RELATION && rte->relid == entry->temp_relid)
				in_plan = true;
		}
		if (!in_plan)
		{
			halvet_recheck_pending = true;
			continue;
		}

		/*
		 * A plan on a dropped temp table is invalid already, and one whose
		 * template is gone has nothing left to be compared with.
		 */
		tmpl = try_relation_open(entry->template_relid, AccessShareLock);
		if (tmpl == NULL ||
			!SearchSysCacheExists1(RELOID, ObjectIdGetDatum(entry->temp_relid)))
		{
			if (tmpl != NULL)
				relation_close(tmpl, AccessShareLock);
			entry->temp_checked = true;
			continue;
		}
		relation_close(tmpl, NoLock);
		if (recheck_entry(entry))
		{
			/* Entries not reached yet are compared before the next plan. */
			halvet_recheck_pending = true;
			hash_seq_term(&status);
			structure_conflict(entry->tmp_name);
		}
	}
}

/*
 * Compare a linked temp table with its template again.  Returns true when
 * they no longer match: cached plans, made while they did, are then planned
 * anew, and the analysis of each reports the conflict.
 */
static bool
recheck_entry(TemplateCacheEntry *entry)
{
	AttrMap    *attmap = NULL;
	bool		same = halvet_same_structure(entry->template_relid, entry->temp_relid,
											 &attmap, NULL);

	if (entry->temp_attmap != NULL)
		free_attrmap(entry->temp_attmap);
	entry->temp_attmap = attmap;
	entry->temp_checked = true;
	if (same == !entry->temp_conflict)
		return false;
	entry->temp_conflict = !same;
	if (!same)
		ResetPlanCache();
	return !same;
}

/*
 * Give up the hold of a relation lock that was taken for a range-table
 * entry.  EXPLAIN, DECLARE and CREATE TABLE AS plan their query under
 * another resource owner than the one that analysed it and took the lock,
 * so the hold is released under whichever transaction owner has it.
 */
static void
release_entry_lock(Oid relid, LOCKMODE mode)
{
	LOCKTAG		tag;
	LOCALLOCK  *locallock = NULL;
	ResourceOwner holder = NULL;
	ResourceOwner save = CurrentResourceOwner;

	/* One more hold, already ours, gives the lock's list of owners. */
	SET_LOCKTAG_RELATION(tag, MyDatabaseId, relid);
	(void) LockAcquireExtended(&tag, mode, false, false, true, &locallock, false);
	for (int i = 0; i < locallock->numLockOwners; i++)
	{
		LOCALLOCKOWNER *lo = &locallock->lockOwners[i];

		if (lo->owner == CurrentResourceOwner && lo->nLocks > 1)
		{
			holder = lo->owner;
			break;
		}
		if (lo->owner != NULL && lo->owner != CurrentResourceOwner &&
			lo->nLocks > 0 && holder == NULL)
			holder = lo->owner;
	}
	LockRelease(&tag, mode, false);
	if (holder != NULL)
	{
		CurrentResourceOwner = holder;
		LockRelease(&tag, mode, false);
		CurrentResourceOwner = save;
	}
}

/*
 * Two relations have the same structure when their live columns, in order,
 * agree in name, type and type modifier.
 */
static bool
live_columns_match(TupleDesc a, TupleDesc b)
{
	int			i = 0;
	int			j = 0;

	for (;;)
	{
		while (i < a->natts && TupleDescAttr(a, i)->attisdropped)
			i++;
		while (j < b->natts && TupleDescAttr(b, j)->attisdropped)
			j++;
		if (i >= a->natts || j >= b->natts)
			break;

		Form_pg_attribute x = TupleDescAttr(a, i);
		Form_pg_attribute y = TupleDescAttr(b, j);

		if (strcmp(NameStr(x->attname), NameStr(y->attname)) != 0 ||
			x->atttypid != y->atttypid ||
			x->atttypmod != y->atttypmod)
			return false;
		i++;
		j++;
	}
	return i >= a->natts && j >= b->natts;
}

/*
 * The structure test.  Callers about to link the table also learn how its
 * columns are numbered against the template's (NULL when alike, else a map
 * in TopMemoryContext) and whether this transaction created it.
 */
bool
halvet_same_structure(Oid template_relid, Oid other_relid, AttrMap **attmap,
					  bool *created_in_xact)
{
	Relation	a = relation_open(template_relid, AccessShareLock);
	Relation	b = relation_open(other_relid, AccessShareLock);
	bool		same = live_columns_match(RelationGetDescr(a), RelationGetDescr(b));

	if (attmap != NULL)
		*attmap = same ? build_column_map(RelationGetDescr(a), RelationGetDescr(b)) : NULL;
	if (created_in_xact != NULL)
		*created_in_xact = b->rd_createSubid != InvalidSubTransactionId;
	relation_close(b, AccessShareLock);
	relation_close(a, AccessShareLock);
	return same;
}

/* Pair the live columns in order; NULL when every column keeps its number. */
static AttrMap *
build_column_map(TupleDesc tmpl, TupleDesc temp)
{
	MemoryContext old;
	AttrMap    *map;
	int			j = 0;
	bool		alike = tmpl->natts == temp->natts;

	for (int i = 0; alike && i < tmpl->natts; i++)
		alike = TupleDescAttr(tmpl, i)->attisdropped == TupleDescAttr(temp, i)->attisdropped;
	if (alike)
		return NULL;

	old = MemoryContextSwitchTo(TopMemoryContext);
	map = make_attrmap(tmpl->natts);
	MemoryContextSwitchTo(old);
	for (int i = 0; i < tmpl->natts; i++)
	{
		if (TupleDescAttr(tmpl, i)->attisdropped)
			continue;
		while (j < temp->natts && TupleDescAttr(temp, j)->attisdropped)
			j++;
		map->attnums[i] = (AttrNumber) (j + 1);
		j++;
	}
	return map;
}

/*
 * Carry the entry's column references over to the temp table's numbering:
 * variables at every level, the target columns of INSERT, UPDATE, MERGE and
 * ON CONFLICT, the EXCLUDED pseudo-relation, join column lists, column
 * names and the permission entry's column sets.
 */
static void
renumber_entry(Query *query, int rtindex, Oid temp_relid, const AttrMap *map,
			   const char *name)
{
	Relation	temprel = relation_open(temp_relid, NoLock);
	RenumberCheck check = {rtindex, 0, map, false};
	bool		found_whole_row = false;
	Query	   *renumbered;
	RangeTblEntry *rte;

	(void) query_tree_walker(query, renumber_check_walker, &check, 0);
	if (check.unsound)
	{
		relation_close(temprel, NoLock);
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("halvet: cannot map the columns of template \"%s\" onto its temporary table in this statement",
						name),
				 errhint("Recreate the template without dropped columns.")));
	}

	renumbered = (Query *) map_variable_attnos((Node *) query, rtindex, 0, map,
											   RelationGetForm(temprel)->reltype,
											   &found_whole_row);
	memcpy(query, renumbered, sizeof(Query));

	rte = rt_fetch(rtindex, query->rtable);
	rte->eref = (Alias *) copyObject(rte->eref);
	rte->eref->colnames = renumber_colnames(rte->eref->colnames, map,
											RelationGetDescr(temprel)->natts);
	if (rte->perminfoindex != 0)
	{
		RTEPermissionInfo *perminfo = getRTEPermissionInfo(query->rteperminfos, rte);

		perminfo->selectedCols = renumber_colset(perminfo->selectedCols, map);
		perminfo->insertedCols = renumber_colset(perminfo->insertedCols, map);
		perminfo->updatedCols = renumber_colset(perminfo->updatedCols, map);
	}

	if (rtindex == query->resultRelation)
	{
		if (query->commandType == CMD_INSERT || query->commandType == CMD_UPDATE)
			renumber_tlist(query->targetList, map);
		foreach_node(MergeAction, action, query->mergeActionList)
			renumber_tlist(action->targetList, map);
		if (query->onConflict)
			renumber_tlist(query->onConflict->onConflictSet, map);
	}
	if (query->onConflict && query->onConflict->exclRelIndex == rtindex)
		query->onConflict->exclRelTlist =
			BuildOnConflictExcludedTargetlist(temprel, rtindex);
	renumber_join_columns(query, (Node *) query->jointree, rtindex, map);

	relation_close(temprel, NoLock);
}

/*
 * A reference to a column the map does not carry, or a whole-row variable
 * typed as an anonymous record, cannot be renumbered soundly.
 */
static bool
renumber_check_walker(Node *node, RenumberCheck *check)
{
	if (node == NULL)
		return false;
	if (IsA(node, Var))
	{
		Var		   *var = (Var *) node;

		if ((int) var->varno == check->rtindex &&
			(int) var->varlevelsup == check->sublevels_up)
		{
			if (var->varattno > 0 &&
				(var->varattno > check->map->maplen ||
				 check->map->attnums[var->varattno - 1] == 0))
				check->unsound = true;
			if (var->varattno == 0 && var->vartype == RECORDOID)
				check->unsound = true;
		}
		return false;
	}
	if (IsA(node, Query))
	{
		bool		result;

		check->sublevels_up++;
		result = query_tree_walker((Query *) node, renumber_check_walker, check, 0);
		check->sublevels_up--;
		return result;
	}
	return expression_tree_walker(node, renumber_check_walker, check);
}

static void
renumber_tlist(List *tlist, const AttrMap *map)
{
	foreach_node(TargetEntry, tle, tlist)
	{
		if (!tle->resjunk && tle->resno > 0 && tle->resno <= map->maplen &&
			map->attnums[tle->resno - 1] > 0)
			tle->resno = map->attnums[tle->resno - 1];
	}
}

static Bitmapset *
renumber_colset(const Bitmapset *cols, const AttrMap *map)
{
	Bitmapset  *result = NULL;
	int			member = -1;

	while ((member = bms_next_member(cols, member)) >= 0)
	{
		int			attno = member + FirstLowInvalidHeapAttributeNumber;

		if (attno > 0 && attno <= map->maplen && map->attnums[attno - 1] > 0)
			attno = map->attnums[attno - 1];
		result = bms_add_member(result, attno - FirstLowInvalidHeapAttributeNumber);
	}
	return result;
}

/* Column names by the temp table's numbering; its dropped slots stay blank. */
static List *
renumber_colnames(List *colnames, const AttrMap *map, int natts)
{
	List	   *result = NIL;

	for (int j = 1; j <= natts; j++)
	{
		Node	   *colname = NULL;

		for (int i = 0; i < map->maplen && i < list_length(colnames); i++)
		{
			if (map->attnums[i] == j)
			{
				colname = (Node *) list_nth(colnames, i);
				break;
			}
		}
		result = lappend(result, colname ? colname : (Node *) makeString(pstrdup("")));
	}
	return result;
}

static List *
renumber_intlist(List *cols, const AttrMap *map)
{
	List	   *result = NIL;

	foreach_int(attno, cols)
	{
		if (attno > 0 && attno <= map->maplen && map->attnums[attno - 1] > 0)
			attno = map->attnums[attno - 1];
		result = lappend_int(result, attno);
	}
	return result;
}

/* Join entries list the column numbers they take from each input. */
static void
renumber_join_columns(Query *query, Node *jtnode, int rtindex, const AttrMap *map)
{
	if (jtnode == NULL)
		return;
	if (IsA(jtnode, FromExpr))
	{
		foreach_ptr(Node, item, ((FromExpr *) jtnode)->fromlist)
			renumber_join_columns(query, item, rtindex, map);
	}
	else if (IsA(jtnode, JoinExpr))
	{
		JoinExpr   *join = (JoinExpr *) jtnode;

		if (join->rtindex > 0)
		{
			RangeTblEntry *jrte = rt_fetch(join->rtindex, query->rtable);

			if (IsA(join->larg, RangeTblRef) &&
				((RangeTblRef *) join->larg)->rtindex == rtindex)
				jrte->joinleftcols = renumber_intlist(jrte->joinleftcols, map);
			if (IsA(join->rarg, RangeTblRef) &&
				((RangeTblRef *) join->rarg)->rtindex == rtindex)
				jrte->joinrightcols = renumber_intlist(jrte->joinrightcols, map);
		}
		renumber_join_columns(query, join->larg, rtindex, map);
		renumber_join_columns(query, join->rarg, rtindex, map);
	}
}

/*
 * ON CONFLICT ON CONSTRAINT names a constraint of the template.  The temp
 * table's copy of it (LIKE may have given it another name) is the one whose
 * index constraint has the same kind and the same columns.
 */
static Oid
map_arbiter_constraint(Oid constraint, Oid temp_relid, const AttrMap *map)
{
	HeapTuple	tmplcon = SearchSysCache1(CONSTROID, ObjectIdGetDatum(constraint));
	Relation	temprel;
	Oid			result = constraint;

	if (!HeapTupleIsValid(tmplcon))
		return constraint;
	temprel = relation_open(temp_relid, NoLock);
	foreach_oid(indexoid, RelationGetIndexList(temprel))
	{
		Oid			candidate = get_index_constraint(indexoid);
		HeapTuple	tempcon;

		if (candidate == InvalidOid)
			continue;
		tempcon = SearchSysCache1(CONSTROID, ObjectIdGetDatum(candidate));
		if (!HeapTupleIsValid(tempcon))
			continue;
		if (constraint_keys_match(tmplcon, tempcon, map))
			result = candidate;
		ReleaseSysCache(tempcon);
		if (result != constraint)
			break;
	}
	relation_close(temprel, NoLock);
	ReleaseSysCache(tmplcon);
	return result;
}

static bool
constraint_keys_match(HeapTuple a, HeapTuple b, const AttrMap *map)
{
	Form_pg_constraint x = (Form_pg_constraint) GETSTRUCT(a);
	Form_pg_constraint y = (Form_pg_constraint) GETSTRUCT(b);
	ArrayType  *xkeys;
	ArrayType  *ykeys;
	int			n;

	if (x->contype != y->contype)
		return false;
	xkeys = DatumGetArrayTypeP(SysCacheGetAttrNotNull(CONSTROID, a, Anum_pg_constraint_conkey));
	ykeys = DatumGetArrayTypeP(SysCacheGetAttrNotNull(CONSTROID, b, Anum_pg_constraint_conkey));
	n = ArrayGetNItems(ARR_NDIM(xkeys), ARR_DIMS(xkeys));
	if (n != ArrayGetNItems(ARR_NDIM(ykeys), ARR_DIMS(ykeys)))
		return false;
	for (int i = 0; i < n; i++)
	{
		AttrNumber	attno = ((int16 *) ARR_DATA_PTR(xkeys))[i];

		if (map != NULL && attno > 0 && attno <= map->maplen)
			attno = map->attnums[attno - 1];
		if (attno != ((int16 *) ARR_DATA_PTR(ykeys))[i])
			return false;
	}
	return true;
}

/*
 * The creation text, with whatever clause the tablespace function gave,
 * must be one CREATE TABLE statement and nothing else: SPI_exec would run
 * every statement in the string.
 */
static bool
is_single_create(const char *sql)
{
	MemoryContext cxt = CurrentMemoryContext;
	List	   *volatile stmts = NIL;
	volatile bool parsed = true;

	PG_TRY();
	{
		stmts = raw_parser(sql, RAW_PARSE_DEFAULT);
	}
	PG_CATCH();
	{
		MemoryContextSwitchTo(cxt);
		FlushErrorState();
		parsed = false;
	}
	PG_END_TRY();

	return parsed && list_length(stmts) == 1 &&
		IsA(linitial_node(RawStmt, stmts)->stmt, CreateStmt);
}

/*
 * Create the session's temp table for a template and return its OID, or 0
 * after a WARNING.
 */
Oid
halvet_create_temp(Oid template_relid, bool on_commit_preserve)
{
	char	   *relname;
	char	   *nspname;
	char	   *tablespace = NULL;
	StringInfoData sql;
	Oid			temp_relid = InvalidOid;
	int			ret;

	relname = get_rel_name(template_relid);
	if (relname == NULL)
	{
		elog(WARNING, "halvet: template OID %u no longer exists", template_relid);
		return InvalidOid;
	}
	nspname = get_namespace_name(get_rel_namespace(template_relid));
	if (nspname == NULL)
	{
		elog(WARNING, "halvet: namespace for template %s (OID %u) not found",
			 relname, template_relid);
		return InvalidOid;
	}

	ret = SPI_connect();
	if (ret != SPI_OK_CONNECT)
	{
		elog(WARNING, "halvet: SPI_connect failed (ret=%d) creating temp for %s.%s",
			 ret, nspname, relname);
		return InvalidOid;
	}

	if (SPI_exec("SELECT public.get_temp_tablespace()", 1) == SPI_OK_SELECT &&
		SPI_processed >= 1)
	{
		char	   *value = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);

		if (value != NULL && value[0] != '\0')
			tablespace = pstrdup(value);
	}

	initStringInfo(&sql);
	appendStringInfo(&sql,
					 "CREATE TEMPORARY TABLE %s (LIKE %s.%s INCLUDING ALL) ON COMMIT %s ROWS",
					 quote_identifier(relname), quote_identifier(nspname),
					 quote_identifier(relname),
					 on_commit_preserve ? "PRESERVE" : "DELETE");
	if (tablespace != NULL)
	{
		appendStringInfo(&sql, " %s", tablespace);
		if (!is_single_create(sql.data))
			ereport(ERROR,
					(errcode(ERRCODE_SYNTAX_ERROR),
					 errmsg("halvet: public.get_temp_tablespace() returned a clause that is not valid for CREATE TABLE: \"%s\"",
							tablespace),
					 errdetail("The temporary table for %s.%s was not created; the clause must complete exactly one CREATE TABLE statement.",
							   nspname, relname)));
	}

	ret = SPI_exec(sql.data, 0);
	if (ret < 0)
	{
		elog(WARNING, "halvet: CREATE TEMP failed for %s.%s (SPI ret=%d)",
			 nspname, relname, ret);
		pfree(sql.data);
		SPI_finish();
		return InvalidOid;
	}
	elog(DEBUG1, "halvet: created temp table '%s' from %s.%s", relname, nspname, relname);

	resetStringInfo(&sql);
	appendStringInfo(&sql,
					 "SELECT c.oid FROM pg_catalog.pg_class c"
					 " WHERE c.relname OPERATOR(pg_catalog.=) %s"
					 " AND c.relnamespace OPERATOR(pg_catalog.=) pg_catalog.pg_my_temp_schema()",
					 quote_literal_cstr(relname));
	if (SPI_exec(sql.data, 1) == SPI_OK_SELECT && SPI_processed >= 1)
	{
		char	   *oidtext = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);

		if (oidtext != NULL)
			temp_relid = (Oid) strtoul(oidtext, NULL, 10);
	}
	if (temp_relid == InvalidOid)
		elog(WARNING, "halvet: temp table '%s' created but OID not found", relname);

	pfree(sql.data);
	SPI_finish();

	if (temp_relid != InvalidOid)
		CacheInvalidateRelcacheByRelid(template_relid);
	return temp_relid;
}
