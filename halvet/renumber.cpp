/*
 * renumber.cpp
 *		Column-number surgery on a Query.  A rerouted range-table entry keeps
 *		everything parse analysis resolved against the template.  Where the
 *		temp table numbers its columns differently (a template with dropped
 *		columns, say), the column references of the entry are renumbered so
 *		the statement still reads and writes exactly the columns it names.
 */
#include "renumber.h"

extern "C"
{
#include "access/relation.h"
#include "access/htup_details.h"
#include "access/sysattr.h"
#include "catalog/pg_constraint.h"
#include "catalog/pg_type.h"
#include "nodes/nodeFuncs.h"
#include "parser/analyze.h"
#include "parser/parse_relation.h"
#include "parser/parsetree.h"
#include "rewrite/rewriteManip.h"
#include "utils/array.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/syscache.h"
}

namespace halvet
{

namespace
{

/* Looks for column references that renumbering cannot carry over. */
struct RenumberCheck
{
	int			rtindex;
	int			sublevels_up;
	const AttrMap *map;
	bool		unsound;
};

/*
 * A reference to a column the map does not carry, or a whole-row variable
 * typed as an anonymous record, cannot be renumbered soundly.
 */
bool
renumber_check_walker(Node *node, RenumberCheck *check)
{
	if (node == nullptr)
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

void
renumber_tlist(List *tlist, const AttrMap *map)
{
	foreach_node(TargetEntry, tle, tlist)
	{
		if (!tle->resjunk && tle->resno > 0 && tle->resno <= map->maplen &&
			map->attnums[tle->resno - 1] > 0)
			tle->resno = map->attnums[tle->resno - 1];
	}
}

Bitmapset *
renumber_colset(const Bitmapset *cols, const AttrMap *map)
{
	Bitmapset  *result = nullptr;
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
List *
renumber_colnames(List *colnames, const AttrMap *map, int natts)
{
	List	   *result = NIL;

	for (int j = 1; j <= natts; j++)
	{
		Node	   *colname = nullptr;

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

List *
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
void
renumber_join_columns(Query *query, Node *jtnode, int rtindex, const AttrMap *map)
{
	if (jtnode == nullptr)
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

bool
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

		if (map != nullptr && attno > 0 && attno <= map->maplen)
			attno = map->attnums[attno - 1];
		if (attno != ((int16 *) ARR_DATA_PTR(ykeys))[i])
			return false;
	}
	return true;
}

}								/* namespace */

/*
 * Carry the entry's column references over to the temp table's numbering:
 * variables at every level, the target columns of INSERT, UPDATE, MERGE and
 * ON CONFLICT, the EXCLUDED pseudo-relation, join column lists, column
 * names and the permission entry's column sets.
 */
void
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
 * ON CONFLICT ON CONSTRAINT names a constraint of the template.  The temp
 * table's copy of it (LIKE may have given it another name) is the one whose
 * index constraint has the same kind and the same columns.
 */
Oid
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

}								/* namespace halvet */
