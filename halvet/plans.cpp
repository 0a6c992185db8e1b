/*
 * plans.cpp
 *		Keeping plans off the templates' own tables: plans into which the
 *		planner inlined a SQL function that names a template, the last
 *		check of every plan at executor start, and with the module off the
 *		refusal of writes to templates that have no guard.
 *
 * The rerouting walk sees a statement before the planner runs.  What the
 * planner adds itself (the body of an inlined set-returning SQL function) and
 * cached plans made before their table was registered are the ways a
 * template could still reach a plan; this file closes them.
 */
#include "plans.h"

#include "cache.h"
#include "carried_over.h"
#include "registry.h"
#include "temp_table.h"

extern "C"
{
#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_language.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_trigger.h"
#include "commands/trigger.h"
#include "fmgr.h"
#include "nodes/nodeFuncs.h"
#include "parser/parsetree.h"
#include "utils/builtins.h"
#include "utils/inval.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/relcache.h"
#include "utils/rls.h"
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
			(find_entry(rte->relid) != nullptr || listed_template(rte->relid)))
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

		/* A table this transaction found no template stays one. */
		if (entry == nullptr && !noted_no_template(rte->relid))
			entry = enter_listed(rte->relid);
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

namespace
{

/*
 * Does the table carry a write guard of the extension, enabled or not?  A
 * guard its owner disabled was disabled on purpose, and is the owner's
 * business.  Read from the relation cache's trigger list; the function's
 * name is asked once the list is read, as that look-up may rebuild the
 * entry.
 */
bool
has_guard(Relation rel)
{
	Oid			funcid = InvalidOid;

	for (int i = 0; rel->trigdesc != nullptr && i < rel->trigdesc->numtriggers; i++)
	{
		const Trigger *trigger = &rel->trigdesc->triggers[i];

		if (names_template_guard(trigger->tgname))
		{
			funcid = trigger->tgfoid;
			break;
		}
	}
	return funcid != InvalidOid && is_guard_function(funcid);
}

/*
 * With the module off, a write to a template its registry lists and that
 * carries no guard (a registry nobody adopted made it) would land in the
 * table every session shares: refuse it, as the guard would.  Only an
 * unlogged plain table without a guard asks its schema's registry, so a
 * write elsewhere costs one relation cache look-up.  No role is let
 * through: the guard lets none through either.
 */
void
refuse_unguarded_write(Oid relid)
{
	Relation	rel;
	bool		candidate;
	Oid			nsp;
	char	   *relname;
	bool		guarded;
	bool		preserve;

	/*
	 * A restore (pg_dump's output turns both settings off) loads each
	 * table's data before its triggers, the guard's among them: a template
	 * has no guard yet, and its data, empty, goes in as it would without
	 * the module.
	 */
	if (!check_function_bodies && !row_security)
		return;
	rel = RelationIdGetRelation(relid);
	if (rel == nullptr)
		return;
	candidate = rel->rd_rel->relkind == RELKIND_RELATION &&
		rel->rd_rel->relpersistence == RELPERSISTENCE_UNLOGGED;
	nsp = RelationGetNamespace(rel);
	relname = pstrdup(RelationGetRelationName(rel));
	guarded = candidate && has_guard(rel);
	RelationClose(rel);
	if (!candidate || guarded || !registry_lists(nsp, relname, &preserve))
		return;
	ereport(ERROR,
			(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
			 errmsg("halvet: refusing to write the shared table of template %s.%s",
					quote_identifier(get_namespace_name(nsp)), quote_identifier(relname)),
			 errdetail("halvet.enabled is off in this session, and the template has no write guard: its registry was not adopted.  The template's own table is shared by every session and holds no rows."),
			 errhint("Run SET halvet.enabled = on to work on this session's own rows of it.  Adopt the registry (SELECT hvadmin.halvet_setup_firm(%s), or CREATE EXTENSION halvet) so that its templates are guarded.",
					 quote_literal_cstr(get_namespace_name(nsp)))));
}

}								/* namespace */

/* The result relations of a plan run with the module off. */
void
refuse_unguarded_template_writes(const PlannedStmt *plan)
{
	foreach_int(rtindex, plan->resultRelations)
		refuse_unguarded_write(rt_fetch(rtindex, plan->rtable)->relid);
}

/* The same for TRUNCATE and COPY FROM, with the module off. */
void
refuse_unguarded_command(const Node *stmt)
{
	if (IsA(stmt, TruncateStmt))
	{
		foreach_node(RangeVar, rv, ((const TruncateStmt *) stmt)->relations)
			refuse_unguarded_write(RangeVarGetRelid(rv, NoLock, true));
	}
	else if (IsA(stmt, CopyStmt) && ((const CopyStmt *) stmt)->is_from &&
			 ((const CopyStmt *) stmt)->relation != nullptr)
		refuse_unguarded_write(RangeVarGetRelid(((const CopyStmt *) stmt)->relation,
												NoLock, true));
}

}								/* namespace halvet */
