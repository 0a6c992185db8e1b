/*
 * plans.cpp
 *		Keeping plans off the templates' own tables: plans into which the
 *		planner inlined a SQL function that names a template, and the last
 *		check of every plan at executor start.
 *
 * The rerouting walk sees a statement before the planner runs.  What the
 * planner adds itself (the body of an inlined set-returning SQL function) and
 * cached plans made before their table was registered are the ways a
 * template could still reach a plan; this file closes them.
 */
#include "plans.h"

#include "cache.h"
#include "registry.h"
#include "temp_table.h"

extern "C"
{
#include "access/htup_details.h"
#include "catalog/pg_class.h"
#include "catalog/pg_language.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_trigger.h"
#include "commands/trigger.h"
#include "fmgr.h"
#include "nodes/nodeFuncs.h"
#include "parser/parsetree.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/relcache.h"
#include "utils/plancache.h"
#include "utils/syscache.h"
}

namespace halvet
{

namespace
{

needs_fmgr_hook_type prev_needs_fmgr_hook = nullptr;

/* True while a statement is planned again with SQL functions not inlined. */
bool		inlining_blocked = false;

bool		may_inline_in(Query *query);

/* Sub-selects in expressions; the range table and WITH are done already. */
bool
may_inline_walker(Node *node, void *context)
{
	if (node == nullptr)
		return false;
	if (IsA(node, Query))
		return may_inline_in((Query *) node);
	return expression_tree_walker(node, may_inline_walker, context);
}

/*
 * Function entries are looked for in the range tables of the Query and of
 * the Queries in it; its expressions are walked only when they hold
 * sub-selects, so that a plain statement costs one pass over its range
 * table.
 */
bool
may_inline_in(Query *query)
{
	foreach_node(RangeTblEntry, rte, query->rtable)
	{
		if (rte->rtekind == RTE_FUNCTION && calls_user_function(rte))
			return true;
		if (rte->rtekind == RTE_SUBQUERY && may_inline_in(rte->subquery))
			return true;
	}
	foreach_node(CommonTableExpr, cte, query->cteList)
	{
		if (IsA(cte->ctequery, Query) && may_inline_in((Query *) cte->ctequery))
			return true;
	}
	if (!query->hasSubLinks)
		return false;
	return query_tree_walker(query, may_inline_walker, nullptr,
							 QTW_IGNORE_RT_SUBQUERIES | QTW_IGNORE_CTE_SUBQUERIES);
}

/*
 * While a plan is made again, the planner must not inline set-returning SQL
 * functions: called through the function manager instead, their bodies are
 * planned on their own and rerouted like any statement.
 */
bool
halvet_needs_fmgr(Oid fn_oid)
{
	if (inlining_blocked)
	{
		HeapTuple	tuple = SearchSysCache1(PROCOID, ObjectIdGetDatum(fn_oid));

		if (HeapTupleIsValid(tuple))
		{
			Form_pg_proc proc = (Form_pg_proc) GETSTRUCT(tuple);
			bool		sql_srf = proc->prolang == SQLlanguageId && proc->proretset;

			ReleaseSysCache(tuple);
			if (sql_srf)
				return true;
		}
	}
	return prev_needs_fmgr_hook != nullptr && prev_needs_fmgr_hook(fn_oid);
}

}								/* namespace */

void
install_plan_hooks()
{
	prev_needs_fmgr_hook = needs_fmgr_hook;
	needs_fmgr_hook = halvet_needs_fmgr;
}

/* Does a range-table function entry call a function that users made? */
bool
calls_user_function(const RangeTblEntry *rte)
{
	foreach_node(RangeTblFunction, rtfunc, rte->functions)
	{
		if (rtfunc->funcexpr != nullptr && IsA(rtfunc->funcexpr, FuncExpr) &&
			((FuncExpr *) rtfunc->funcexpr)->funcid >= FirstNormalObjectId)
			return true;
	}
	return false;
}

/*
 * Could the planner inline, into this statement, a function whose body
 * names a template?  Only set-returning SQL functions in FROM are inlined
 * with their tables; built-in ones name no template.
 */
bool
may_inline_templates(Query *query)
{
	return may_inline_in(query);
}

/* Does a finished plan still name a template of the cache? */
bool
plan_names_template(const PlannedStmt *plan)
{
	foreach_node(RangeTblEntry, rte, plan->rtable)
	{
		if (rte->rtekind == RTE_RELATION && rte->relkind != RELKIND_COMPOSITE_TYPE &&
			rte->relkind != dependency_relkind &&
			(find_entry(rte->relid) != nullptr || is_registered(rte->relid)))
			return true;
	}
	return false;
}

/*
 * Plan a copy of the statement, made before the first planning, again
 * without inlining set-returning SQL functions.
 */
PlannedStmt *
plan_without_inlining(planner_hook_type planner, Query *parse,
					  const char *query_string, int cursorOptions,
					  ParamListInfo boundParams)
{
	PlannedStmt *result;

	inlining_blocked = true;
	PG_TRY();
	{
		result = planner(parse, query_string, cursorOptions, boundParams);
	}
	PG_FINALLY();
	{
		inlining_blocked = false;
	}
	PG_END_TRY();
	return result;
}

/*
 * The last check before a plan runs: with the module on, a plan that would
 * write the own table of a loaded template is refused.  That table is shared
 * by all sessions; every road to it is meant to be rerouted before here, so
 * this costs one cache look-up per result relation and nothing else.
 */
void
halvet_refuse_template_writes(const PlannedStmt *plan)
{
	foreach_int(rtindex, plan->resultRelations)
	{
		RangeTblEntry *rte = rt_fetch(rtindex, plan->rtable);
		TemplateCacheEntry *entry;

		/*
		 * A cached plan may be the transaction's first to name a table of a
		 * registry read afresh in each transaction: what it lists now decides.
		 */
		(void) read_registry_of(rte->relid);
		entry = find_entry(rte->relid);

		if (entry == nullptr)
			entry = enter_registered(rte->relid);
		if (entry == nullptr)
			continue;

		/* Should a cached plan have kept it, its next run plans it afresh. */
		ResetPlanCache();
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("halvet: refusing to write the shared table of template \"%s\"",
						entry->tmp_name),
				 errdetail("The plan was made without rerouting (while halvet.enabled was off, for instance) and names the template itself, not this session's table.")));
	}
}

}								/* namespace halvet */
