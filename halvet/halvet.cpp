/*
 * halvet.cpp
 *		Module entry: the magic block, _PG_init, and the thin hooks that
 *		hand each statement to the module and chain to whatever was installed
 *		before.  The settings are defined in settings.cpp.
 *
 * Each ordinary statement passes the module twice, after parse analysis and
 * at planning.  Both hooks bring the template cache up to date and reroute
 * template references to the session's temporary tables, then hand the
 * statement on.  Plans taken from the plan cache pass neither: they depend
 * on the templates they were rerouted from, so the plan cache analyses
 * them again when a template or a session table changes.
 */
#include "settings.h"

#include "cache.h"
#include "firm_change.h"
#include "global_ddl.h"
#include "horizon.h"
#include "two_phase.h"
#include "matview.h"
#include "plans.h"
#include "prepare.h"
#include "privileges.h"
#include "registry.h"
#include "reroute.h"
#include "template_ddl.h"
#include "statistics.h"
#include "utility.h"

extern "C"
{
#include "fmgr.h"
#include "catalog/namespace.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "optimizer/planner.h"
#include "parser/analyze.h"
#include "utils/inval.h"
#include "utils/syscache.h"

PG_MODULE_MAGIC_EXT(.name = "halvet", .version = "1.2"
#ifdef USE_ASSERT_CHECKING
					"+cassert"
#else
					"+release"
#endif
					".pg" PG_VERSION);

PGDLLEXPORT void _PG_init(void);
}

namespace halvet
{

namespace
{

post_parse_analyze_hook_type prev_post_parse_analyze_hook = nullptr;
planner_hook_type prev_planner_hook = nullptr;
ExecutorStart_hook_type prev_ExecutorStart = nullptr;
ExecutorRun_hook_type prev_ExecutorRun = nullptr;
ExecutorFinish_hook_type prev_ExecutorFinish = nullptr;
fmgr_hook_type prev_fmgr_hook = nullptr;
ExecutorCheckPerms_hook_type prev_ExecutorCheckPerms = nullptr;

/*
 * The work both hooks do on an accepted statement: point its templates at
 * the session's tables, or, for a materialized view's query, fail if it
 * names one.  False when there was none to do (see halvet_has_work), which
 * is the case of nearly every statement of a session that names no
 * template.  The guard is cleared on every exit; an error leaves as it
 * came.
 */
bool
halvet_work(Query *query, Pass pass)
{
	int			saved;

	if (!halvet_has_work(query))
		return false;
	saved = begin_work();
	PG_TRY();
	{
		halvet_prepare(query);
		if (refusing_templates())
			refuse_templates(query);
		else if (cache_exists())
			halvet_reroute_query(query, pass);
	}
	PG_FINALLY();
	{
		end_work(saved);
	}
	PG_END_TRY();
	return true;
}

/*
 * The query of a CREATE VIEW is stored as written, naming its templates;
 * each use of the view is rerouted at planning.  A materialized view's
 * query must name none.
 */
void
halvet_post_parse_analyze(ParseState *pstate, Query *query, JumbleState *jstate)
{
	statement_seen = true;
	session_upkeep();
	if (halvet_enabled &&
		query != nullptr &&
		query->commandType != CMD_UTILITY &&
		IsTransactionState() &&
		!running_own_sql() &&
		!defining_view(pstate))
	{
		/*
		 * The analysis that has just built the range table in pstate took
		 * its locks; EXPLAIN, DECLARE and CREATE TABLE AS hand over a
		 * query analysed earlier, with a pstate of their own.
		 */
		(void) halvet_work(query,
						   pstate != nullptr && pstate->p_rtable == query->rtable ?
						   Pass::AfterLockingAnalysis : Pass::AfterAnalysis);
	}

	if (prev_post_parse_analyze_hook)
		prev_post_parse_analyze_hook(pstate, query, jstate);
}

PlannedStmt *
chain_planner(Query *parse, const char *query_string, int cursorOptions,
			  ParamListInfo boundParams)
{
	if (prev_planner_hook)
		return prev_planner_hook(parse, query_string, cursorOptions, boundParams);
	return standard_planner(parse, query_string, cursorOptions, boundParams);
}

/*
 * The planner inlines set-returning SQL functions into the statement after
 * this hook has rerouted it.  When the finished plan names a template, the
 * statement is planned again from a copy taken before, with those functions
 * called instead of inlined: their bodies then pass this hook themselves.
 */
PlannedStmt *
halvet_planner(Query *parse, const char *query_string, int cursorOptions,
			   ParamListInfo boundParams)
{
	Query	   *copy = nullptr;
	RangeTblEntry *dependencies[8];
	int			dependency_count = 0;
	PlannedStmt *result;

	statement_seen = true;
	if (halvet_enabled &&
		!running_own_sql() &&
		IsTransactionState() &&
		parse != nullptr &&
		parse->commandType != CMD_UTILITY)
	{
		/* A statement left alone calls no function that could be inlined. */
		bool		worked = halvet_work(parse, Pass::AtPlanning);

		dependency_count = set_dependencies_aside(parse, dependencies,
												  lengthof(dependencies));
		if (worked && may_inline_templates(parse))
			copy = (Query *) copyObject(parse);
		/* Outside the module's work: the analysis runs the table owner's code. */
		analyze_noted_tables();
	}

	result = chain_planner(parse, query_string, cursorOptions, boundParams);
	if (copy != nullptr && plan_names_template(result))
		result = plan_without_inlining(chain_planner, copy, query_string,
									   cursorOptions, boundParams);
	if (dependency_count > 0)
		keep_dependencies(result, dependencies, dependency_count);
	return result;
}

void
chain_executor_run(QueryDesc *queryDesc, ScanDirection direction, uint64 count)
{
	if (prev_ExecutorRun)
		prev_ExecutorRun(queryDesc, direction, count);
	else
		standard_ExecutorRun(queryDesc, direction, count);
}

void
chain_executor_finish(QueryDesc *queryDesc)
{
	if (prev_ExecutorFinish)
		prev_ExecutorFinish(queryDesc);
	else
		standard_ExecutorFinish(queryDesc);
}

/*
 * Cached plans run without passing the other two hooks; one made while a
 * table was no template yet may name it.  No plan may write a template's
 * own table while the module is on; while it is off, none may write one
 * that has no guard to refuse it.
 */
void
halvet_executor_start(QueryDesc *queryDesc, int eflags)
{
	session_upkeep();
	if (queryDesc->plannedstmt->resultRelations != NIL && !running_own_sql())
	{
		if (!halvet_enabled)
			refuse_unguarded_template_writes(queryDesc->plannedstmt);
		else if (cache_exists())
			halvet_refuse_template_writes(queryDesc->plannedstmt);
	}

	if (prev_ExecutorStart)
		prev_ExecutorStart(queryDesc, eflags);
	else
		standard_ExecutorStart(queryDesc, eflags);
}

/*
 * Statements nest while one executes: what it runs (functions, triggers)
 * is one level deeper, as pg_stat_statements counts it.  Only the module's
 * own work needs the count (running_own_sql): outside it no statement is
 * the module's own, whatever its depth, so a run started outside counts
 * nothing and needs no error frame.
 *
 * A statement that called set_config('halvet.schema', ...) switches firms
 * once it has run, before the next statement is parsed.
 */
void
halvet_executor_run(QueryDesc *queryDesc, ScanDirection direction, uint64 count)
{
	if (work_depth == 0)
		chain_executor_run(queryDesc, direction, count);
	else
	{
		nesting_level++;
		PG_TRY();
		{
			chain_executor_run(queryDesc, direction, count);
		}
		PG_FINALLY();
		{
			nesting_level--;
		}
		PG_END_TRY();
	}
	settle_firm_change(false);
}

/* AFTER triggers fire here, nested as in a run. */
void
halvet_executor_finish(QueryDesc *queryDesc)
{
	if (work_depth == 0)
	{
		chain_executor_finish(queryDesc);
		return;
	}
	nesting_level++;
	PG_TRY();
	{
		chain_executor_finish(queryDesc);
	}
	PG_FINALLY();
	{
		nesting_level--;
	}
	PG_END_TRY();
}

/*
 * A function with a SET clause has set it when it starts and set it back
 * when it returns (an error ends in the abort, which undoes the switch):
 * a SET halvet.schema clause switches firms at once, and back to the firm
 * loaded before the call.  The server calls this for every function with a
 * SET clause or SECURITY DEFINER; without a change of the firm it costs a
 * few comparisons.
 */
void
halvet_fmgr_hook(FmgrHookEventType event, FmgrInfo *flinfo, Datum *arg)
{
	if (prev_fmgr_hook)
		prev_fmgr_hook(event, flinfo, arg);
	if (event == FHET_START)
		settle_function_start();
	else if (event == FHET_END)
		settle_function_end();
}

/* Has this session a temporary schema, and so perhaps session tables? */
bool
has_temp_schema()
{
	Oid			temp_nsp;
	Oid			temp_toast_nsp;

	GetTempNamespaceState(&temp_nsp, &temp_toast_nsp);
	return OidIsValid(temp_nsp);
}

/*
 * Every execution, cached plans included, checks the templates behind the
 * session tables it uses; a session that has made no temporary table has
 * none.  The module's own template checks pass through.
 */
bool
halvet_executor_check_perms(List *rtable, List *perminfos, bool ereport_on_violation)
{
	if (checking_template_perms())
		return true;
	if (has_temp_schema() &&
		!check_session_table_perms(rtable, perminfos, ereport_on_violation))
		return false;
	if (prev_ExecutorCheckPerms)
		return prev_ExecutorCheckPerms(rtable, perminfos, ereport_on_violation);
	return true;
}

}								/* namespace */

}								/* namespace halvet */

using namespace halvet;

/*
 * halvet works per session: it is loaded by session_preload_libraries or
 * LOAD into the backends that use it.  Loaded at server start through
 * shared_preload_libraries it stays inert, defining nothing: the postmaster
 * has no sessions, and the module keeps no shared state for it to set up.
 */
void
_PG_init(void)
{
	if (process_shared_preload_libraries_in_progress)
		return;

	define_settings();

	prev_post_parse_analyze_hook = post_parse_analyze_hook;
	post_parse_analyze_hook = halvet_post_parse_analyze;
	prev_planner_hook = planner_hook;
	planner_hook = halvet_planner;
	prev_ExecutorStart = ExecutorStart_hook;
	ExecutorStart_hook = halvet_executor_start;
	prev_ExecutorRun = ExecutorRun_hook;
	ExecutorRun_hook = halvet_executor_run;
	prev_ExecutorFinish = ExecutorFinish_hook;
	ExecutorFinish_hook = halvet_executor_finish;
	prev_fmgr_hook = fmgr_hook;
	fmgr_hook = halvet_fmgr_hook;
	prev_ExecutorCheckPerms = ExecutorCheckPerms_hook;
	ExecutorCheckPerms_hook = halvet_executor_check_perms;
	install_utility_hook();
	install_template_ddl_hook();
	install_global_ddl_hooks();
	install_two_phase_hint();
	install_plan_hooks();
	install_statistics_hooks();

	/* Column checks and links must be redone when a template or table changes. */
	CacheRegisterRelcacheCallback(halvet_relcache_callback, (Datum) 0);
	/* A table found no template may have been registered since. */
	CacheRegisterRelcacheCallback(halvet_registry_relcache_callback, (Datum) 0);
	/* The template grants the permission check has seen, likewise. */
	install_privilege_memo();
	/* Which schema has a registry, and who may read it, may have changed. */
	CacheRegisterSyscacheCallback(NAMESPACEOID, halvet_registry_syscache_callback, (Datum) 0);
	CacheRegisterSyscacheCallback(RELOID, halvet_registry_syscache_callback, (Datum) 0);
	CacheRegisterSyscacheCallback(AUTHOID, halvet_registry_syscache_callback, (Datum) 0);
	CacheRegisterSyscacheCallback(AUTHMEMMEMROLE, halvet_registry_syscache_callback, (Datum) 0);
	/* The shared and firm schemas' OIDs, likewise. */
	install_schema_oids();
	RegisterSubXactCallback(halvet_subxact_callback, nullptr);
	RegisterXactCallback(halvet_xact_callback, nullptr);
	install_firm_change_callbacks();
	install_commit_watch();
	module_active = true;
}
